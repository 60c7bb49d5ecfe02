#!/usr/bin/env python3
"""Tests of the publishing tools, run against real folders."""

import base64
import datetime
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import release_lib as lib  # noqa: E402

EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def pattern(length, seed=1):
    """Bytes that differ from chunk to chunk, so equal digests mean equal content."""
    out = bytearray()
    block = 0
    while len(out) < length:
        out += hashlib.sha256(f"{seed}-{block}".encode()).digest()
        block += 1
    return bytes(out[:length])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def load(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def tool(name, *args):
    return subprocess.run([sys.executable, os.path.join(HERE, name), *args],
                          capture_output=True, text=True)


def reference_weak(data):
    """CRC-32 (reflected 0xEDB88320, bit by bit) and Adler-32 (by definition),
    written out here rather than taken from zlib, as 16 hex digits."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    a, b = 1, 0
    for byte in data:
        a = (a + byte) % 65521
        b = (b + a) % 65521
    return f"{crc ^ 0xFFFFFFFF:08x}{(b << 16) | a:08x}"


def all_files(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.source = os.path.join(self.root, "game")
        self.feed = os.path.join(self.root, "feed")
        os.makedirs(self.source)

    def tearDown(self):
        self._tmp.cleanup()

    def release(self, *extra, version="1.0.0", build="1"):
        result = tool("make_release.py", self.source, self.feed, "--version", version, "--build", build,
                      *extra)
        return result

    def release_ok(self, *extra, **kw):
        result = self.release(*extra, **kw)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def manifest(self, name="1.0.0-1.json"):
        return load(os.path.join(self.feed, "manifests", name))

    def object_bytes(self, digest):
        with open(os.path.join(self.feed, "objects", digest[:2], digest), "rb") as f:
            return f.read()

    def test_chunks_split_at_chunk_boundaries_and_reassemble(self):
        sizes = {"one_byte": 1, "exact_two": 8192, "two_and_a_half": 10240, "just_over": 4097}
        for name, size in sizes.items():
            write(os.path.join(self.source, name), pattern(size, seed=size))
        self.release_ok("--chunk-size", "4096")
        manifest = self.manifest()
        self.assertEqual(manifest["chunkSize"], 4096)
        expected_counts = {"one_byte": 1, "exact_two": 2, "two_and_a_half": 3, "just_over": 2}
        for entry in manifest["files"]:
            data = pattern(sizes[entry["path"]], seed=sizes[entry["path"]])
            self.assertEqual(len(entry["chunks"]), expected_counts[entry["path"]], entry["path"])
            self.assertEqual(entry["size"], len(data))
            self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
            for i, digest in enumerate(entry["chunks"]):
                piece = data[i * 4096:(i + 1) * 4096]
                self.assertEqual(digest, hashlib.sha256(piece).hexdigest())
                self.assertEqual(self.object_bytes(digest), piece)

    def test_every_chunk_has_its_weak_checksum_and_the_kind_is_named_once(self):
        sizes = {"one_byte": 1, "exact_two": 8192, "two_and_a_half": 10240, "zeros": 0}
        for name, size in sizes.items():
            data = bytes(5000) if name == "zeros" else pattern(size, seed=size)
            write(os.path.join(self.source, name), data)
        self.release_ok("--chunk-size", "4096")
        manifest = self.manifest()
        self.assertEqual(manifest["weakKind"], "crc32+adler32")
        for entry in manifest["files"]:
            with open(os.path.join(self.source, entry["path"]), "rb") as f:
                data = f.read()
            self.assertEqual(len(entry["weak"]), len(entry["chunks"]), entry["path"])
            for i, weak in enumerate(entry["weak"]):
                self.assertEqual(weak, reference_weak(data[i * 4096:(i + 1) * 4096]), entry["path"])
        # Known values, so the reference itself is checked too.
        self.assertEqual(reference_weak(b"123456789"), "cbf43926091e01de")
        self.assertEqual(lib.weak_text(0xcbf43926, 0x091e01de), "cbf43926091e01de")

    def test_large_chunks_are_spooled_with_the_same_result_and_no_leftovers(self):
        size = lib.SPOOL_LIMIT + 3 * 1048576 + 5
        write(os.path.join(self.source, "big"), pattern(size))
        chunk = lib.SPOOL_LIMIT + 1048576
        self.release_ok("--chunk-size", str(chunk))
        entry = self.manifest()["files"][0]
        data = pattern(size)
        self.assertEqual(entry["chunks"], [hashlib.sha256(data[:chunk]).hexdigest(),
                                           hashlib.sha256(data[chunk:]).hexdigest()])
        # zlib here: the reference is too slow for 12 MiB, and agrees with zlib above.
        self.assertEqual(entry["weak"], [f"{zlib.crc32(p):08x}{zlib.adler32(p):08x}"
                                         for p in (data[:chunk], data[chunk:])])
        self.assertEqual(self.object_bytes(entry["chunks"][1]), data[chunk:])
        leftovers = [f for f in all_files(os.path.join(self.feed, "objects")) if f.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_empty_file_gets_one_chunk_whose_object_is_written(self):
        write(os.path.join(self.source, "empty"), b"")
        self.release_ok()
        entry = self.manifest()["files"][0]
        self.assertEqual(entry, {"path": "empty", "size": 0, "sha256": EMPTY_DIGEST, "chunks": [EMPTY_DIGEST],
                                 "weak": ["0000000000000001"]})
        self.assertEqual(self.object_bytes(EMPTY_DIGEST), b"")

    def test_paths_sorted_slash_separated_and_only_top_level_records_skipped(self):
        for rel in ["b.txt", "a/z.txt", "a/b/c.txt", "manifest.json", ".staging/chunks/x",
                    "data/manifest.json", "data/.staging"]:
            write(os.path.join(self.source, *rel.split("/")), rel.encode())
        self.release_ok()
        paths = [f["path"] for f in self.manifest()["files"]]
        self.assertEqual(paths, ["a/b/c.txt", "a/z.txt", "b.txt", "data/.staging", "data/manifest.json"])

    def test_rerun_writes_no_new_objects(self):
        write(os.path.join(self.source, "a"), pattern(20000))
        write(os.path.join(self.source, "b"), pattern(20000))  # same content: stored once
        first = self.release_ok("--chunk-size", "4096")
        self.assertIn("5 new objects written, 0 objects reused", first.stdout)
        objects = os.path.join(self.feed, "objects")
        before = {f: os.stat(os.path.join(objects, f)).st_mtime_ns for f in all_files(objects)}
        second = self.release_ok("--chunk-size", "4096")
        self.assertIn("0 new objects written, 5 objects reused", second.stdout)
        after = {f: os.stat(os.path.join(objects, f)).st_mtime_ns for f in all_files(objects)}
        self.assertEqual(before, after)

    def test_object_of_wrong_size_in_the_store_is_replaced(self):
        data = pattern(5000)
        write(os.path.join(self.source, "a"), data)
        digest = hashlib.sha256(data).hexdigest()
        write(os.path.join(self.feed, "objects", digest[:2], digest), b"truncated")
        self.release_ok()
        self.assertEqual(self.object_bytes(digest), data)

    def test_latest_json_keeps_launcher_entry_and_other_members(self):
        launcher_entry = {"version": "1.0.3", "url": "../launcher/VantorLauncher-1.0.3", "sha256": "ab" * 32,
                          "size": 123}
        write(os.path.join(self.feed, "beta", "latest.json"),
              json.dumps({"launcher": launcher_entry, "motd": "hello", "game": {"version": "0.9"}}).encode())
        write(os.path.join(self.source, "a"), b"x")
        self.release_ok("--channel", "beta", "--notes", "First line", "Second line", "--released", "2025-03-01",
                        version="1.2.0", build="7")
        latest = load(os.path.join(self.feed, "beta", "latest.json"))
        self.assertEqual(latest["launcher"], launcher_entry)
        self.assertEqual(latest["motd"], "hello")
        with open(os.path.join(self.feed, "manifests", "1.2.0-7.json"), "rb") as f:
            manifest_bytes = f.read()
        self.assertEqual(latest["game"], {"version": "1.2.0", "build": 7, "manifest": "../manifests/1.2.0-7.json",
                                          "manifestSha256": hashlib.sha256(manifest_bytes).hexdigest(),
                                          "manifestSize": len(manifest_bytes),
                                          "size": 1, "released": "2025-03-01",
                                          "notes": ["First line", "Second line"]})
        self.assertTrue(os.path.isfile(os.path.join(self.feed, "manifests", "1.2.0-7.json")))
        self.assertEqual(self.manifest("1.2.0-7.json")["objects"], "../objects/")
        self.assertEqual(self.manifest("1.2.0-7.json")["schema"], 2)

    def test_damaged_latest_json_stops_before_anything_is_written(self):
        write(os.path.join(self.feed, "stable", "latest.json"), b'{"launcher": ')
        write(os.path.join(self.source, "a"), b"x")
        result = self.release()
        self.assertEqual(result.returncode, 1)
        self.assertIn("latest.json is not valid JSON", result.stderr)
        self.assertEqual(all_files(self.feed), {os.path.join("stable", "latest.json")})

    def test_republishing_a_build_with_other_content_is_refused(self):
        write(os.path.join(self.source, "a"), b"first")
        self.release_ok()
        write(os.path.join(self.source, "a"), b"second")
        result = self.release()
        self.assertEqual(result.returncode, 1)
        self.assertIn("already exists with other content", result.stderr)
        self.assertEqual(self.manifest()["files"][0]["sha256"], hashlib.sha256(b"first").hexdigest())
        self.release_ok("--replace")
        self.assertEqual(self.manifest()["files"][0]["sha256"], hashlib.sha256(b"second").hexdigest())

    def test_bad_arguments_fail_with_a_message(self):
        write(os.path.join(self.source, "a"), b"x")
        cases = [
            (["--chunk-size", "4095"], {}, "chunk size must be at least 4096"),
            ([], {"version": "../1"}, "version '../1' is not usable"),
            (["--channel", "a/b"], {}, "channel 'a/b' is not usable"),
            ([], {"build": "-1"}, "build number must lie between"),
        ]
        for extra, kw, message in cases:
            with self.subTest(message=message):
                result = self.release(*extra, **kw)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.feed, "manifests")))

    def test_names_the_launcher_would_refuse_stop_the_publish(self):
        for name in ["..\\x", "a\\..\\..\\b", "C:x"]:
            with self.subTest(name=name):
                self.assertIsNotNone(lib.manifest_path_problem(name))
        for name in ["a/b", "a\\b", "a..b", ".hidden"]:
            with self.subTest(name=name):
                self.assertIsNone(lib.manifest_path_problem(name))
        write(os.path.join(self.source, "..\\evil"), b"x")
        result = self.release()
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot publish", result.stderr)

    def test_release_the_launcher_would_refuse_is_never_published(self):
        cases = [
            (["manifest.json.tmp"], "manifest.json.tmp", "keeps this name"),
            ([".staging/x"], ".staging/x", "keeps this name"),
            (["a", "a/b"], "a/b", "cannot also be a folder"),
            (["x/./y", "x/y"], "x/y", "same file"),
            (["a\\..\\..\\b"], "a\\..\\..\\b", "leaves the folder"),
        ]
        for paths, offender, why in cases:
            with self.subTest(paths=paths):
                found = lib.release_paths_problem(paths)
                self.assertIsNotNone(found)
                self.assertEqual(found[0], offender)
                self.assertIn(why, found[1])
        for paths in (["a/b", "a/c"], ["manifest.json.bak"], ["sub/manifest.json.tmp"], ["a.b", "a/b"]):
            with self.subTest(paths=paths):
                self.assertIsNone(lib.release_paths_problem(paths))
        # A leftover of a failed manifest write in the folder stops the publish
        # before anything is written, naming it.
        write(os.path.join(self.source, "data.bin"), b"x")
        write(os.path.join(self.source, "manifest.json.tmp"), b"{}")
        result = self.release()
        self.assertEqual(result.returncode, 1)
        self.assertIn("'manifest.json.tmp'", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.feed, "manifests")))
        self.assertFalse(os.path.exists(os.path.join(self.feed, "objects")))

    def test_feed_inside_the_source_is_refused(self):
        write(os.path.join(self.source, "a"), b"x")
        result = tool("make_release.py", self.source, os.path.join(self.source, "feed"), "--version", "1",
                      "--build", "1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("must not lie inside", result.stderr)


class AddonTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.feed = os.path.join(self.root, "feed")

    def tearDown(self):
        self._tmp.cleanup()

    def make_addon(self, folder_name, info, content=b"content"):
        folder = os.path.join(self.root, folder_name)
        write(os.path.join(folder, "addon.json"), json.dumps(info).encode())
        write(os.path.join(folder, "maps", "arena.map"), content)
        return folder

    def catalog(self):
        return load(os.path.join(self.feed, "addons", "catalog.json"))

    def test_publish_writes_manifest_and_catalog_entry(self):
        info = {"id": "arena-pack", "name": "Arena Pack", "version": "1.0.0", "author": "Ana",
                "description": "Three arenas."}
        result = tool("make_addon.py", self.make_addon("arena", info), self.feed)
        self.assertEqual(result.returncode, 0, result.stderr)
        manifest = load(os.path.join(self.feed, "addons", "manifests", "arena-pack-1.0.0.json"))
        self.assertEqual(manifest["objects"], "../../objects/")
        self.assertEqual([f["path"] for f in manifest["files"]], ["addon.json", "maps/arena.map"])
        total = sum(f["size"] for f in manifest["files"])
        with open(os.path.join(self.feed, "addons", "manifests", "arena-pack-1.0.0.json"), "rb") as f:
            manifest_bytes = f.read()
        catalog = self.catalog()
        self.assertEqual(set(catalog), {"addons", "serial", "expires"})
        self.assertEqual(catalog["addons"], [dict(info, manifest="manifests/arena-pack-1.0.0.json",
                                                  manifestSha256=hashlib.sha256(manifest_bytes).hexdigest(),
                                                  manifestSize=len(manifest_bytes), size=total)])
        for f in manifest["files"]:
            for digest in f["chunks"]:
                self.assertTrue(os.path.isfile(os.path.join(self.feed, "objects", digest[:2], digest)))
        # Add-ons get the weak checksums too, so their updates find moved content.
        self.assertEqual(manifest["weakKind"], "crc32+adler32")
        self.assertEqual(manifest["files"][1]["weak"], [reference_weak(b"content")])

    def test_new_version_replaces_its_entry_and_keeps_the_others(self):
        other = {"id": "other", "name": "Other", "version": "3", "manifest": "manifests/other-3.json", "size": 9}
        write(os.path.join(self.feed, "addons", "catalog.json"),
              json.dumps({"addons": [other], "note": "kept"}).encode())
        base = {"id": "pack", "name": "Pack", "author": "", "description": ""}
        for version in ["1.0", "1.1"]:
            folder = self.make_addon("pack-" + version, dict(base, version=version), content=version.encode())
            result = tool("make_addon.py", folder, self.feed)
            self.assertEqual(result.returncode, 0, result.stderr)
        catalog = self.catalog()
        self.assertEqual(catalog["note"], "kept")
        self.assertEqual([e["id"] for e in catalog["addons"]], ["other", "pack"])
        self.assertEqual(catalog["addons"][0], other)  # its manifest is not in this feed: left unpinned
        self.assertEqual(catalog["addons"][1]["version"], "1.1")
        self.assertEqual(catalog["addons"][1]["manifest"], "manifests/pack-1.1.json")

    def test_catalog_in_array_form_is_kept_and_name_defaults_to_id(self):
        write(os.path.join(self.feed, "addons", "catalog.json"),
              json.dumps([{"id": "old", "manifest": "manifests/old-1.json"}]).encode())
        result = tool("make_addon.py", self.make_addon("x", {"id": "x_1", "version": "2"}), self.feed)
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = self.catalog()["addons"]
        self.assertEqual([e["id"] for e in entries], ["old", "x_1"])
        self.assertEqual(entries[1]["name"], "x_1")

    def test_bad_addon_json_fails_and_writes_nothing(self):
        cases = [
            ({"id": "My-Pack", "version": "1"}, "is not valid"),
            ({"id": "my.pack", "version": "1"}, "is not valid"),
            ({"id": "", "version": "1"}, "is not valid"),
            ({"id": "a" * 65, "version": "1"}, "is not valid"),
            ({"version": "1"}, "is not valid"),
            ({"id": "pack", "version": 2}, '"version" must be a string'),
            ({"id": "pack"}, '"version" is missing'),
            ([], "must hold a JSON object"),
        ]
        for index, (info, message) in enumerate(cases):
            with self.subTest(info=info):
                folder = self.make_addon(f"bad{index}", info)
                result = tool("make_addon.py", folder, self.feed)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.feed))

    def test_addon_with_a_reserved_name_is_never_published(self):
        folder = self.make_addon("pack", {"id": "pack", "version": "1.0.0"})
        write(os.path.join(folder, "manifest.json.tmp"), b"{}")
        result = tool("make_addon.py", folder, self.feed)
        self.assertEqual(result.returncode, 1)
        self.assertIn("'manifest.json.tmp'", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.feed, "addons", "catalog.json")))

    def test_missing_addon_json_fails(self):
        folder = os.path.join(self.root, "empty")
        os.makedirs(folder)
        result = tool("make_addon.py", folder, self.feed)
        self.assertEqual(result.returncode, 1)
        self.assertIn("addon.json is missing", result.stderr)

    def test_template_publishes(self):
        result = tool("make_addon.py", os.path.join(HERE, "addon_template"), self.feed)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.catalog()["addons"][0]["id"], "my-first-pack")



def verify_signature(point_text, data, signature_text):
    """Checks a .sig the way the launcher does, with the cryptography package:
    raw r and s over the exact bytes, a key given as its uncompressed point."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(point_text))
    raw = base64.b64decode(signature_text.strip(), validate=True)
    if len(raw) != 64:
        return False
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def parse_utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


class SigningTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.source = os.path.join(self.root, "game")
        self.feed = os.path.join(self.root, "feed")
        self.key = os.path.join(self.root, "keys", "feed.pem")
        os.makedirs(os.path.dirname(self.key))
        write(os.path.join(self.source, "Vantor"), pattern(5000))
        made = tool("make_key.py", self.key)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.public = made.stdout.strip()

    def tearDown(self):
        self._tmp.cleanup()

    def release(self, *extra, version="1.0.0", build="1", channel="stable"):
        result = tool("make_release.py", self.source, self.feed, "--version", version, "--build", build,
                      "--channel", channel, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return os.path.join(self.feed, channel, "latest.json")

    def test_make_key_writes_a_private_key_only_its_owner_reads_and_prints_the_point(self):
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)
        self.assertTrue(read_bytes(self.key).startswith(b"-----BEGIN PRIVATE KEY-----"))
        point = base64.b64decode(self.public, validate=True)
        self.assertEqual(len(point), 65)
        self.assertEqual(point[0], 4)
        self.assertEqual(lib.public_key_text(lib.load_signing_key(self.key)), self.public)
        self.assertNotIn("\n", self.public)

    def test_make_key_never_replaces_a_file_or_writes_through_a_link(self):
        before = read_bytes(self.key)
        again = tool("make_key.py", self.key)
        self.assertEqual(again.returncode, 1)
        self.assertIn("already exists", again.stderr)
        self.assertEqual(again.stdout, "")
        self.assertEqual(read_bytes(self.key), before)
        target = os.path.join(self.root, "elsewhere")
        link = os.path.join(self.root, "keys", "link.pem")
        os.symlink(target, link)
        self.assertEqual(tool("make_key.py", link).returncode, 1)
        self.assertFalse(os.path.exists(target))

    def test_signed_release_pins_the_manifest_and_signs_the_exact_bytes(self):
        started = parse_utc(lib.expiry_text(1)) - datetime.timedelta(days=1, seconds=1)
        latest_path = self.release("--signing-key", self.key, "--expires-days", "7")
        data = read_bytes(latest_path)
        signature = read_bytes(latest_path + ".sig").decode("ascii")
        self.assertTrue(signature.endswith("\n"))
        self.assertEqual(len(base64.b64decode(signature.strip())), 64)
        self.assertTrue(verify_signature(self.public, data, signature))
        tampered = bytearray(data)
        tampered[data.index(b'"version"') + 13] ^= 1
        self.assertFalse(verify_signature(self.public, bytes(tampered), signature))
        latest = json.loads(data)
        manifest_bytes = read_bytes(os.path.join(self.feed, "manifests", "1.0.0-1.json"))
        self.assertEqual(latest["game"]["manifestSha256"], hashlib.sha256(manifest_bytes).hexdigest())
        self.assertEqual(latest["game"]["manifestSize"], len(manifest_bytes))
        expires = parse_utc(latest["expires"])
        self.assertGreaterEqual(expires, started + datetime.timedelta(days=7))
        self.assertLessEqual(expires, started + datetime.timedelta(days=7, seconds=120))
        self.assertIsInstance(latest["serial"], int)

    def test_serial_grows_with_every_publish_of_a_channel_and_from_what_is_there(self):
        first = load(self.release("--signing-key", self.key))["serial"]
        second = load(self.release("--signing-key", self.key, version="1.0.1", build="2"))["serial"]
        self.assertGreater(second, first)
        # Another channel counts on its own; a serial ahead of the clock still grows by one.
        write(os.path.join(self.feed, "beta", "latest.json"), json.dumps({"serial": 9_000_000_000}).encode())
        self.assertEqual(load(self.release(channel="beta", version="2.0.0", build="3"))["serial"], 9_000_000_001)
        self.assertEqual(load(os.path.join(self.feed, "stable", "latest.json"))["serial"], second)
        # A feed rebuilt from nothing starts at the clock, above anything published before it.
        self.assertGreaterEqual(lib.next_serial({}, now=1_700_000_000), 1_700_000_000)
        self.assertEqual(lib.next_serial({"serial": "7"}, now=5), 5)

    def test_signing_warns_about_a_launcher_build_without_pins(self):
        for entry, warned in [({"version": "2.0", "url": "../l"}, True),
                              ({"version": "2.0", "url": "../l", "sha256": "ab" * 32, "size": 10}, False)]:
            with self.subTest(entry=entry):
                write(os.path.join(self.feed, "stable", "latest.json"), json.dumps({"launcher": entry}).encode())
                result = tool("make_release.py", self.source, self.feed, "--version", "1.0.0", "--build", "1",
                              "--signing-key", self.key)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("will not update themselves" in result.stderr, warned, result.stderr)

    def test_unsigned_publish_removes_a_signature_that_could_no_longer_match(self):
        latest_path = self.release("--signing-key", self.key)
        self.assertTrue(os.path.isfile(latest_path + ".sig"))
        result = tool("make_release.py", self.source, self.feed, "--version", "1.0.1", "--build", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("was not signed", result.stderr)
        self.assertFalse(os.path.exists(latest_path + ".sig"))
        self.assertIn("serial", load(latest_path))

    def test_bad_key_or_expiry_stops_the_publish_before_anything_is_written(self):
        write(os.path.join(self.root, "notakey.pem"), b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        other_curve = ec.generate_private_key(ec.SECP384R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        write(os.path.join(self.root, "p384.pem"), other_curve)
        cases = [
            (["--signing-key", os.path.join(self.root, "missing.pem")], "cannot read the signing key"),
            (["--signing-key", os.path.join(self.root, "notakey.pem")], "not an unencrypted PEM private key"),
            (["--signing-key", os.path.join(self.root, "p384.pem")], "not a P-256 key"),
            (["--signing-key", self.key, "--expires-days", "0"], "--expires-days must be more than 0"),
            (["--expires-days", "-3"], "--expires-days must be more than 0"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = tool("make_release.py", self.source, self.feed, "--version", "1", "--build", "1", *args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.feed))

    def test_signed_catalog_pins_every_entry_and_old_entries_get_their_pins(self):
        folder = os.path.join(self.root, "pack")
        write(os.path.join(folder, "addon.json"), json.dumps({"id": "pack", "version": "1.0"}).encode())
        write(os.path.join(folder, "maps", "a.map"), b"map")
        # An entry published before pins existed, whose manifest this feed holds, in the old array form.
        write(os.path.join(self.feed, "addons", "manifests", "old-1.json"), b'{"files": []}\n')
        write(os.path.join(self.feed, "addons", "catalog.json"),
              json.dumps([{"id": "old", "version": "1", "manifest": "manifests/old-1.json"}]).encode())
        result = tool("make_addon.py", folder, self.feed, "--signing-key", self.key)
        self.assertEqual(result.returncode, 0, result.stderr)
        catalog_path = os.path.join(self.feed, "addons", "catalog.json")
        data = read_bytes(catalog_path)
        self.assertTrue(verify_signature(self.public, data, read_bytes(catalog_path + ".sig").decode()))
        catalog = json.loads(data)
        self.assertIsInstance(catalog["serial"], int)
        parse_utc(catalog["expires"])
        by_id = {e["id"]: e for e in catalog["addons"]}
        for addon_id, manifest in [("old", "old-1.json"), ("pack", "pack-1.0.json")]:
            manifest_bytes = read_bytes(os.path.join(self.feed, "addons", "manifests", manifest))
            self.assertEqual(by_id[addon_id]["manifestSha256"], hashlib.sha256(manifest_bytes).hexdigest())
            self.assertEqual(by_id[addon_id]["manifestSize"], len(manifest_bytes))

    def test_refresh_renews_serial_expiry_and_signature_and_nothing_else(self):
        latest_path = self.release("--signing-key", self.key, "--expires-days", "1")
        # A document from before pins: refresh pins its manifest from the feed's files.
        before = load(latest_path)
        del before["game"]["manifestSha256"], before["game"]["manifestSize"]
        write(latest_path, json.dumps(before).encode())
        result = tool("refresh_feed.py", self.feed, "--signing-key", self.key, "--expires-days", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        after = load(latest_path)
        self.assertGreater(after["serial"], before["serial"])
        self.assertGreater(parse_utc(after["expires"]), parse_utc(before["expires"]))
        manifest_bytes = read_bytes(os.path.join(self.feed, "manifests", "1.0.0-1.json"))
        self.assertEqual(after["game"]["manifestSha256"], hashlib.sha256(manifest_bytes).hexdigest())
        for member in ("serial", "expires"):
            del before[member], after[member]
        del after["game"]["manifestSha256"], after["game"]["manifestSize"]
        self.assertEqual(after, before)
        self.assertTrue(verify_signature(self.public, read_bytes(latest_path),
                                         read_bytes(latest_path + ".sig").decode()))
        unsigned = tool("refresh_feed.py", self.feed)
        self.assertEqual(unsigned.returncode, 1)
        self.assertIn("--signing-key is required", unsigned.stderr)


if __name__ == "__main__":
    unittest.main()
