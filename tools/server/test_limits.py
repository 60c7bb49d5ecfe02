#!/usr/bin/env python3
"""What keeps the server standing under abuse: rate limits per client
network and per account (429 with Retry-After, windows moved by the test's
clock), client networks (an IPv6 /64 is one client), the trusted proxy's
address header, the password hash's cost and its upgrade, the bound on
stored events; on SQLite and on PostgreSQL."""

import io
import os
import sqlite3
import threading
import unittest
from contextlib import redirect_stderr
from unittest import mock

import testing_support as ts
from vantor_server import api, credentials, limits, network
from vantor_server.config import Config, ConfigError

# Each case: the limit, how to make one request that counts against it
# (varying everything but its subject), and the start of the refusal.
SIGN_IN = "/api/account/signin"
CREATE = "/api/account/create"
EVENT = "/api/event"


def only(name, count=3, period=60):
    """Every limit off but `name`."""
    text = ",".join(f"{other}=off" for other in limits.DEFAULTS if other != name)
    return limits.parse(f"{text},{name}={count}/{period}")


class LimitsTest(ts.BackendTest):
    def setUp(self):
        super().setUp()
        self.counter = 0

    def unique(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    # The requests of each kind. `same` is the subject the limit counts
    # (a network or an account); everything else differs between calls.
    def sign_in_from_one_network(self, server):
        return server.post(SIGN_IN, {"username": self.unique("Nobody"), "password": "some password"},
                           remote="198.51.100.7")

    def sign_in_to_one_account(self, server):
        return server.post(SIGN_IN, {"username": "Target", "password": self.unique("guess ")},
                           remote=f"198.51.100.{self.counter + 1}")

    def create_from_one_network(self, server):
        return server.post(CREATE, {"username": self.unique("Pilot"), "password": "correct horse", "ref": ""},
                           remote="2001:db8:5:6::1")

    def create_with_one_referrer(self, server):
        return server.post(CREATE, {"username": self.unique("Pilot"), "password": "correct horse",
                                    "ref": " farmcode "}, remote=f"2001:db8:{self.counter}::1")

    def event_from_one_network(self, server):
        return server.post(EVENT, {"event": self.unique("start"), "ref": "", "version": "1"},
                           remote="192.0.2.44")

    def event_with_one_referrer(self, server):
        return server.post(EVENT, {"event": "install", "ref": "FARMCODE", "version": "1"},
                           remote=f"192.0.2.{self.unique('')}")

    CASES = [
        ("signin-network", sign_in_from_one_network, api.TOO_MANY_SIGN_INS),
        ("signin-account", sign_in_to_one_account, api.TOO_MANY_SIGN_INS),
        ("create-network", create_from_one_network, api.TOO_MANY_ACCOUNTS),
        ("create-referrer", create_with_one_referrer, api.TOO_MANY_ACCOUNTS),
        ("event-network", event_from_one_network, api.TOO_MANY_EVENTS),
        ("event-referrer", event_with_one_referrer, api.TOO_MANY_EVENTS),
    ]

    def test_each_limit_refuses_with_429_and_the_exact_wait_then_lets_one_through(self):
        for name, request, refusal in self.CASES:
            with self.subTest(limit=name):
                server = self.new_server(self.new_database(), limits=only(name, 3, 60))
                for _ in range(3):
                    answer = request(self, server)
                    self.assertNotEqual(answer.status, 429, answer)
                refused = request(self, server)
                # 3 per 60 s: one request's allowance comes back every 20 s.
                self.assertEqual(refused.status, 429, refused)
                self.assertEqual(refused.headers["retry-after"], "20")
                self.assertEqual(refused.error, f"{refusal} Try again in 20 seconds.")
                self.assertTrue(refused.headers["content-type"].startswith("application/json"))
                self.clock.now += 19
                self.assertEqual(request(self, server).headers.get("retry-after"), "1")
                self.clock.now += 1
                self.assertNotEqual(request(self, server).status, 429)
                self.assertEqual(request(self, server).headers.get("retry-after"), "20")
                self.clock.now += 60  # a whole period: the full allowance again
                for _ in range(3):
                    self.assertNotEqual(request(self, server).status, 429)
                self.assertEqual(request(self, server).status, 429)

    def test_a_refused_request_is_not_carried_out(self):
        server = self.new_server(limits=only("create-network", 1, 3600))
        self.assertEqual(self.create_from_one_network(server).status, 200)
        self.assertEqual(self.create_from_one_network(server).status, 429)
        server = self.new_server(limits=only("event-network", 1, 3600))
        self.assertEqual(self.event_from_one_network(server).status, 200)
        self.assertEqual(self.event_from_one_network(server).status, 429)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM accounts"), [(1,)])
        self.assertEqual(self.rows("SELECT COUNT(*) FROM events"), [(1,)])
        # A refused sign-in spends no password hash either.
        server = self.new_server(limits=only("signin-network", 1, 3600))
        self.assertEqual(self.sign_in_from_one_network(server).status, 401)
        with mock.patch.object(credentials, "_scrypt", side_effect=AssertionError("hashed")):
            self.assertEqual(self.sign_in_from_one_network(server).status, 429)

    def test_a_successful_sign_in_does_not_use_up_its_accounts_attempts(self):
        server = self.new_server(limits=only("signin-account", 3, 600))
        self.assertEqual(server.post(CREATE, {"username": "Target", "password": "right password"}).status, 200)

        def sign_in(password):
            return server.post(SIGN_IN, {"username": "TARGET", "password": password}).status

        self.assertEqual([sign_in("wrong one"), sign_in("wrong two"), sign_in("right password"),
                          sign_in("wrong three")], [401, 401, 200, 401])
        # Three failures: the account is closed to everyone for a while, the
        # right password too (that is the price of stopping the guessing).
        self.assertEqual(sign_in("right password"), 429)
        self.assertEqual(server.post(SIGN_IN, {"username": "target", "password": "x" * 8},
                                     remote="203.0.113.200").status, 429)
        # Another account is not affected.
        self.assertEqual(server.post(SIGN_IN, {"username": "Other", "password": "x" * 8}).status, 401)
        self.clock.now += 200
        self.assertEqual(sign_in("right password"), 200)

    def test_servers_sharing_a_database_share_the_limits(self):
        first = self.new_server(limits=only("event-network", 3, 3600))
        second = self.new_server(limits=only("event-network", 3, 3600))
        statuses = [self.event_from_one_network(server).status for server in (first, second, first, second)]
        self.assertEqual(statuses, [200, 200, 200, 429])

    def test_concurrent_requests_pass_exactly_the_allowance(self):
        server = self.new_server(limits=only("event-network", 5, 3600))
        statuses = []
        lock = threading.Lock()

        def send():
            answer = server.post(EVENT, {"event": "start", "ref": "", "version": "1"}, remote="192.0.2.9")
            with lock:
                statuses.append(answer.status)

        threads = [threading.Thread(target=send) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(statuses), [200] * 5 + [429] * 7)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM events"), [(5,)])

    def test_rows_of_limits_that_are_full_again_are_swept(self):
        server = self.new_server(limits=only("event-network", 3, 60))
        for i in range(10):
            server.post(EVENT, {"event": "start"}, remote=f"192.0.2.{i}")
        self.assertEqual(self.rows("SELECT COUNT(*) FROM rate_limits"), [(10,)])
        self.clock.now += 120
        server.post(EVENT, {"event": "start"}, remote="192.0.2.200")
        self.assertEqual(self.rows("SELECT key FROM rate_limits"), [("event-network:192.0.2.200",)])

    # --- client networks

    def test_an_ipv6_64_is_one_client_and_every_ipv4_address_is_one(self):
        cases = [
            # (first address, second address, one client?)
            ("2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", True),
            ("2001:db8:1:2::1", "2001:DB8:1:2:0:0:0:7", True),
            ("2001:db8:1:2::1", "2001:db8:1:3::1", False),
            ("fe80::1%eth0", "fe80::2", True),
            ("192.0.2.1", "::ffff:192.0.2.1", True),
            ("192.0.2.1", "192.0.2.2", False),
            ("192.0.2.1", "2001:db8::1", False),
        ]
        for first, second, same in cases:
            with self.subTest(first=first, second=second):
                server = self.new_server(self.new_database(), limits=only("event-network", 1, 3600))
                self.assertEqual(server.post(EVENT, {"event": "start"}, remote=first).status, 200)
                self.assertEqual(server.post(EVENT, {"event": "start"}, remote=second).status, 429 if same else 200)

    def test_install_credits_count_once_per_client_network(self):
        server = self.new_server()
        owner = server.post(CREATE, {"username": "Owner", "password": "correct horse"}).json()
        code = owner["profile"]["referralCode"]

        def credited(remote):
            return server.post(EVENT, {"event": "install", "ref": code, "version": "1"}, remote=remote).json()["credited"]

        self.assertEqual([credited(a) for a in ("2001:db8:7:8::1", "2001:db8:7:8::2", "2001:db8:7:9::1",
                                                "::ffff:192.0.2.5", "192.0.2.5", "192.0.2.6")],
                         [True, False, True, True, False, True])
        profile = server.get("/api/account/me", token=owner["token"]).json()["profile"]
        self.assertEqual(profile["installs"], 4)
        # Every event keeps the address it came from.
        self.assertIn(("2001:db8:7:8::2",), self.rows("SELECT client FROM events"))

    def test_the_client_address_comes_from_the_proxy_only_when_the_connection_is_the_proxy(self):
        cases = [
            # (trust_proxy, trusted proxies, connection's address, headers, client recorded)
            (False, "", "192.0.2.1", {"X-Real-IP": "203.0.113.5"}, "192.0.2.1"),
            (False, "", "", {"X-Real-IP": "203.0.113.5"}, "unknown"),
            (True, "", "", {"X-Real-IP": "203.0.113.5"}, "203.0.113.5"),  # our nginx on the Unix socket
            (True, "", "", {"X-Real-IP": "2001:DB8::5"}, "2001:db8::5"),
            (True, "", "", {"X-Real-IP": "unix:"}, "unix:"),  # nginx's own address on a Unix socket
            (True, "", "127.0.0.1", {"X-Real-IP": "203.0.113.5"}, "127.0.0.1"),  # any local user could
            (True, "", "192.0.2.1", {"X-Real-IP": "203.0.113.5"}, "192.0.2.1"),
            (True, "10.0.0.0/8, 127.0.0.1", "10.1.2.3", {"X-Real-IP": "203.0.113.5"}, "203.0.113.5"),
            (True, "10.0.0.0/8, 127.0.0.1", "127.0.0.1", {"X-Real-IP": "203.0.113.5"}, "203.0.113.5"),
            (True, "10.0.0.0/8", "192.0.2.1", {"X-Real-IP": "203.0.113.5"}, "192.0.2.1"),
            (True, "10.0.0.0/8", "10.1.2.3", {}, "10.1.2.3"),
            # X-Forwarded-For is the client's own list: never read.
            (True, "", "", {"X-Forwarded-For": "203.0.113.9"}, "unknown"),
            (True, "10.0.0.0/8", "10.1.2.3", {"X-Forwarded-For": "203.0.113.9"}, "10.1.2.3"),
        ]
        for trust, proxies, remote, headers, client in cases:
            with self.subTest(trust=trust, proxies=proxies, remote=remote, headers=headers):
                database = self.new_database()
                server = self.new_server(database, trust_proxy=trust, trusted_proxies=network.parse_proxies(proxies))
                with redirect_stderr(io.StringIO()):
                    answer = server.post(EVENT, {"event": "start"}, remote=remote, headers=headers)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(self.rows("SELECT client FROM events", database=database), [(client,)])

    # --- stored events

    def test_the_events_table_keeps_the_newest_and_drops_the_oldest(self):
        server = self.new_server(max_events=5)
        owner = server.post(CREATE, {"username": "Owner", "password": "correct horse"}).json()
        code = owner["profile"]["referralCode"]
        self.assertTrue(server.post(EVENT, {"event": "install", "ref": code}, remote="192.0.2.1").json()["credited"])
        for i in range(8):
            self.assertEqual(server.post(EVENT, {"event": f"e{i}"}, remote=f"192.0.2.{10 + i}").status, 200)
        self.assertEqual([name for (name,) in self.rows("SELECT name FROM events ORDER BY id")],
                         ["e3", "e4", "e5", "e6", "e7"])
        # A credit outlives the event that earned it, and still counts once.
        self.assertEqual(server.get("/api/account/me", token=owner["token"]).json()["profile"]["installs"], 1)
        self.assertFalse(server.post(EVENT, {"event": "install", "ref": code}, remote="192.0.2.1").json()["credited"])

    # --- password hashes

    def test_new_passwords_are_hashed_with_scrypt_n_2_17(self):
        server = self.new_server(scrypt_n=credentials.SCRYPT_N)
        self.assertEqual(credentials.SCRYPT_N, 1 << 17)
        self.assertEqual(server.post(CREATE, {"username": "Pilot", "password": "correct horse"}).status, 200)
        (stored,), = self.rows("SELECT password FROM accounts")
        self.assertRegex(stored, r"^scrypt\$131072\$8\$1\$[0-9a-f]{32}\$[0-9a-f]{64}$")
        self.assertEqual(server.post(SIGN_IN, {"username": "pilot", "password": "correct horse"}).status, 200)

    def test_a_hash_of_an_older_cost_verifies_and_is_upgraded_at_the_next_sign_in(self):
        # Made as the server did before: N = 2^14.
        old_server = self.new_server(scrypt_n=1 << 14)
        self.assertEqual(old_server.post(CREATE, {"username": "Veteran", "password": "old password"}).status, 200)
        (old_hash,), = self.rows("SELECT password FROM accounts")
        self.assertTrue(old_hash.startswith("scrypt$16384$8$1$"))

        server = self.new_server(scrypt_n=credentials.SCRYPT_N)
        self.assertEqual(server.post(SIGN_IN, {"username": "Veteran", "password": "wrong password"}).status, 401)
        self.assertEqual(self.rows("SELECT password FROM accounts"), [(old_hash,)])  # a wrong one changes nothing
        self.assertEqual(server.post(SIGN_IN, {"username": "Veteran", "password": "old password"}).status, 200)
        (new_hash,), = self.rows("SELECT password FROM accounts")
        self.assertTrue(new_hash.startswith("scrypt$131072$8$1$"), new_hash)
        self.assertEqual(server.post(SIGN_IN, {"username": "Veteran", "password": "old password"}).status, 200)
        self.assertEqual(self.rows("SELECT password FROM accounts"), [(new_hash,)])  # upgraded once

    def test_stored_hashes_that_would_cost_too_much_or_are_damaged_never_verify(self):
        hasher = credentials.Hasher(n=1 << 10)
        good = hasher.hash("correct horse")
        salt, key = good.split("$")[4:]
        cases = [
            (good, True),
            (good.replace("$1024$", "$2048$", 1), False),  # another cost: another key
            (f"scrypt$1048576$8$1${salt}${key}", False),  # 1 GiB: refused before any work
            (f"scrypt$1000$8$1${salt}${key}", False),  # not a power of two
            (f"scrypt$1024$8$1${salt}${key[:-2]}", False),
            (f"bcrypt$1024$8$1${salt}${key}", False),
            ("", False),
        ]
        for stored, verifies in cases:
            with self.subTest(stored=stored[:30]):
                self.assertEqual(hasher.verify("correct horse", stored), verifies)

    def test_at_most_the_configured_number_of_hashes_run_at_once(self):
        hasher = credentials.Hasher(n=1 << 10, slots=2, wait=0)
        inside = threading.Semaphore(0)
        release = threading.Event()
        real = credentials._scrypt

        def held(*args):
            inside.release()
            release.wait(60)
            return real(*args)

        with mock.patch.object(credentials, "_scrypt", held):
            threads = [threading.Thread(target=hasher.hash, args=("correct horse",)) for _ in range(2)]
            for t in threads:
                t.start()
            for _ in threads:
                self.assertTrue(inside.acquire(timeout=60))
            # Both slots are taken: a third does not start a third 128 MiB.
            with self.assertRaises(credentials.HashBusy):
                hasher.hash("correct horse")
            release.set()
            for t in threads:
                t.join()
        self.assertTrue(hasher.hash("correct horse").startswith("scrypt$1024$"))

    def test_no_free_hashing_slot_is_a_503_with_retry_after(self):
        server = self.new_server()
        with mock.patch.object(credentials.Hasher, "_run", side_effect=credentials.HashBusy()), \
                redirect_stderr(io.StringIO()):
            answer = server.post(CREATE, {"username": "Pilot", "password": "correct horse"})
        self.assertEqual((answer.status, answer.headers["retry-after"]), (503, "1"))
        self.assertEqual(self.rows("SELECT COUNT(*) FROM accounts"), [(0,)])


PostgresLimitsTest = ts.on_postgres(LimitsTest)


class SettingsTest(unittest.TestCase):
    def test_limits_text(self):
        cases = [
            ("", dict(limits.DEFAULTS)),
            ("signin-network=5/60", {**limits.DEFAULTS, "signin-network": limits.Limit(5, 60)}),
            (" event-network = off , create-network=1/1 ",
             {k: v for k, v in {**limits.DEFAULTS, "create-network": limits.Limit(1, 1)}.items()
              if k != "event-network"}),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(limits.parse(text), expected)
        for bad in ("signin=5/60", "signin-network", "signin-network=5", "signin-network=0/60",
                    "signin-network=5/0", "signin-network=-1/60", "signin-network=5/1.5", "signin-network=٥/60"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                limits.parse(bad)

    def test_waits_in_words(self):
        cases = [(1, "a second"), (20, "20 seconds"), (59, "59 seconds"), (60, "a minute"), (61, "2 minutes"),
                 (720, "12 minutes"), (7140, "119 minutes"), (7199, "2 hours"), (7200, "2 hours"), (9000, "3 hours")]
        for seconds, words in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(limits.in_words(seconds), words)
        self.assertEqual([limits.retry_after(w) for w in (0.001, 1.0, 1.0000001, 19.5, 20.0)], [1, 1, 2, 20, 20])

    def test_settings_from_the_environment(self):
        config = Config.from_env({"VANTOR_SERVER_DATABASE": "postgresql://vantor@/db?host=/run/pg",
                                  "VANTOR_SERVER_LIMITS": "event-network=off",
                                  "VANTOR_SERVER_TRUSTED_PROXIES": "10.0.0.0/8,::1",
                                  "VANTOR_SERVER_MAX_EVENTS": "10", "VANTOR_SERVER_HASH_SLOTS": "1"})
        self.assertEqual(config.database, "postgresql://vantor@/db?host=/run/pg")
        self.assertNotIn("event-network", config.limits)
        self.assertEqual([str(n) for n in config.trusted_proxies], ["10.0.0.0/8", "::1/128"])
        self.assertEqual((config.max_events, config.hash_slots), (10, 1))
        bad = [
            {},  # neither a data folder nor a database
            {"VANTOR_SERVER_DATA": "/x", "VANTOR_SERVER_DATABASE": "mysql://db"},
            {"VANTOR_SERVER_DATA": "/x", "VANTOR_SERVER_LIMITS": "everything=1/1"},
            {"VANTOR_SERVER_DATA": "/x", "VANTOR_SERVER_TRUSTED_PROXIES": "nginx.local"},
            {"VANTOR_SERVER_DATA": "/x", "VANTOR_SERVER_MAX_EVENTS": "0"},
            {"VANTOR_SERVER_DATA": "/x", "VANTOR_SERVER_HASH_SLOTS": "0"},
        ]
        for env in bad:
            with self.subTest(env=env), self.assertRaises(ConfigError):
                Config.from_env(env)

    def test_database_urls_in_messages_leave_the_password_out(self):
        from vantor_server.backends import redact
        self.assertEqual(redact("postgresql://vantor:s3cret@db.example:5432/vantor"),
                         "postgresql://vantor:***@db.example:5432/vantor")
        self.assertEqual(redact("postgresql://db.example/vantor"), "postgresql://db.example/vantor")


class SqliteUpgradeTest(ts.TempDirTest):
    OLD_SCHEMA = """
    CREATE TABLE accounts (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
      password TEXT NOT NULL, referral_code TEXT NOT NULL UNIQUE, referred_by INTEGER REFERENCES accounts(id),
      created_at INTEGER NOT NULL);
    CREATE TABLE tokens (digest TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
      created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL) WITHOUT ROWID;
    CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, ref TEXT NOT NULL, version TEXT NOT NULL,
      client TEXT NOT NULL, credited INTEGER NOT NULL, at INTEGER NOT NULL);
    CREATE TABLE install_credits (account_id INTEGER NOT NULL REFERENCES accounts(id), client TEXT NOT NULL,
      at INTEGER NOT NULL, PRIMARY KEY (account_id, client)) WITHOUT ROWID;
    PRAGMA user_version = 1;
    """

    def test_a_database_of_the_previous_version_is_brought_up_to_date(self):
        old_hash = credentials.Hasher(n=1 << 14).hash("old password")
        conn = sqlite3.connect(os.path.join(self.tmp, "server.db"))
        conn.executescript(self.OLD_SCHEMA)
        conn.execute("INSERT INTO accounts VALUES (1, 'Veteran', ?, 'VETERAN2', NULL, 1)", (old_hash,))
        # Credits kept per address then: two of one IPv6 /64, one IPv4.
        conn.executemany("INSERT INTO install_credits VALUES (1, ?, 1)",
                         [("2001:db8:1:2::1",), ("2001:db8:1:2::2",), ("192.0.2.1",)])
        conn.commit()
        conn.close()

        server = ts.InProcessServer(self.tmp)
        self.assertEqual(ts.database_rows(self.tmp, "PRAGMA user_version"), [(2,)])
        signed_in = server.post(SIGN_IN, {"username": "veteran", "password": "old password"})
        self.assertEqual(signed_in.status, 200, signed_in)
        self.assertEqual(signed_in.json()["profile"]["installs"], 2)
        self.assertEqual(sorted(ts.database_rows(self.tmp, "SELECT client FROM install_credits")),
                         [("192.0.2.1",), ("2001:db8:1:2::/64",)])
        credited = server.post(EVENT, {"event": "install", "ref": "VETERAN2"}, remote="2001:db8:1:2::3")
        self.assertFalse(credited.json()["credited"])
        # Opening it again changes nothing more.
        ts.InProcessServer(self.tmp)
        self.assertEqual(len(ts.database_rows(self.tmp, "SELECT * FROM install_credits")), 2)


if __name__ == "__main__":
    unittest.main()
