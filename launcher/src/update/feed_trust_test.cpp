// The checks a signed feed passes: which keys are trusted, signatures over
// the exact bytes, expiry, serials kept per document, and the feed a job
// installs from.
#include "update/feed_trust.h"

#include "testing/feed_signer.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_http_server.h"
#include "update/feed.h"
#include "update/feed_serials.h"
#include "update/feed_signature.h"
#include "update/location.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FeedSigner;
using testing::TempDir;
using testing::writeFile;

constexpr const char* future = "2999-01-01T00:00:00Z";
constexpr const char* past = "2001-01-01T00:00:00Z";

json latestDoc(uint64_t serial, const std::string& expires, const std::string& version = "1.2.0", int build = 3) {
  return {{"serial", serial},
          {"expires", expires},
          {"game",
           {{"version", version},
            {"build", build},
            {"manifest", "../manifests/m.json"},
            {"manifestSha256", std::string(64, 'a')},
            {"manifestSize", 100}}},
          {"launcher", {{"version", "2.0.0"}}}};
}

TEST(FeedTrust, KeysComeFromTheBuildUpdateJsonAndTheEnvironment) {
  FeedSigner a, b, c;
  testing::LogCapture log;
  FeedTrust trust = feedTrustFrom(a.publicKey(), json{{"feedKeys", {b.publicKey()}}}, " " + c.publicKey() + " ,");
  EXPECT_TRUE(trust.required);
  EXPECT_EQ(trust.keys.size(), 3u);
  EXPECT_TRUE(log.warnings().empty());

  trust = feedTrustFrom("", json{{"feed", "x"}}, "");
  EXPECT_FALSE(trust.required) << "nothing configured: the feed is read as it comes";
  EXPECT_TRUE(trust.keys.empty());
  EXPECT_FALSE(feedTrustFrom(" , ", json::array(), ",").required);

  // A key that cannot be read keeps the checks on: it verifies nothing.
  struct Case {
    const char* name;
    std::string builtIn;
    json config;
    std::string environment;
    size_t keys;
  };
  const Case cases[] = {
      {"garbage in the environment", "", json::object(), "not-a-key", 0},
      {"a short key beside a good one", "", json{{"feedKeys", {"BM9S", b.publicKey()}}}, "", 1},
      {"feedKeys not a list", "", json{{"feedKeys", b.publicKey()}}, "", 0},
      {"a number in feedKeys", "", json{{"feedKeys", {7}}}, "", 0},
      {"garbage built in", "%%%", json::object(), "", 0},
  };
  for (const Case& c : cases) {
    testing::LogCapture warned;
    trust = feedTrustFrom(c.builtIn, c.config, c.environment);
    EXPECT_TRUE(trust.required) << c.name;
    EXPECT_EQ(trust.keys.size(), c.keys) << c.name;
    EXPECT_EQ(warned.warnings().size(), 1u) << c.name;
  }
}

TEST(FeedTrust, LoadReadsUpdateJsonAndTheEnvironment) {
  FeedSigner a, b;
  TempDir dir;
  writeFile(dir / "update.json", json{{"feedKeys", {a.publicKey()}}}.dump());
  {
    testing::ScopedEnv env("VANTOR_FEED_KEYS", b.publicKey());
    const FeedTrust trust = loadFeedTrust(dir.path(), dir / "feeds.json");
    EXPECT_EQ(trust.keys.size(), 2u);
    EXPECT_EQ(trust.serialsFile, dir / "feeds.json");
  }
  testing::ScopedEnv unset("VANTOR_FEED_KEYS", std::nullopt);
  EXPECT_EQ(loadFeedTrust(dir.path(), {}).keys.size(), 1u);
  EXPECT_FALSE(loadFeedTrust(dir / "elsewhere", {}).required);
}

TEST(Rfc3339, ReadsUtcAndOffsetsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2025-01-31T12:00:00Z", true, 1738324800},
      {"2025-01-31t12:00:00z", true, 1738324800},
      {"2025-01-31T12:00:00.123456Z", true, 1738324800},
      {"2025-01-31T14:00:00+02:00", true, 1738324800},
      {"2025-01-31T07:30:00-04:30", true, 1738324800},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2016-12-31T23:59:60Z", true, 1483228800},
      {"2025-02-29T00:00:00Z", false, 0},
      {"2025-13-01T00:00:00Z", false, 0},
      {"2025-01-31T24:00:00Z", false, 0},
      {"2025-01-31T12:00:00", false, 0},
      {"2025-01-31 12:00:00Z", false, 0},
      {"2025-01-31T12:00:00.Z", false, 0},
      {"2025-01-31T12:00:00+0200", false, 0},
      {"2025-01-31T12:00:00Z ", false, 0},
      {"2025-1-31T12:00:00Z", false, 0},
      {"", false, 0},
      {"tomorrow", false, 0},
  };
  for (const Case& c : cases) {
    int64_t seconds = -1;
    EXPECT_EQ(parseRfc3339(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  EXPECT_FALSE(hasExpired("2025-01-31T12:00:01Z", 1738324800));
  EXPECT_TRUE(hasExpired("2025-01-31T12:00:00Z", 1738324800));
  EXPECT_TRUE(hasExpired("", 0)) << "no date is no promise of freshness";
  EXPECT_FALSE(hasExpired(future, unixNow()));
  EXPECT_TRUE(hasExpired(past, unixNow()));
}

class SignedFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trust.required = true;
    trust.keys = {point(signer.publicKey())};
    trust.serialsFile = dir / "data" / "feeds.json";
  }
  static std::string point(const std::string& text) {
    std::string out;
    EXPECT_TRUE(decodeFeedKey(text, out));
    return out;
  }
  fs::path latest(const std::string& channel = "stable") const { return dir / "feed" / channel / "latest.json"; }
  std::string url(const std::string& channel = "stable") const { return toUtf8(latest(channel)); }
  void publish(const json& doc, const std::string& channel = "stable") {
    signer.writeSigned(latest(channel), doc.dump(2) + "\n");
  }

  TempDir dir;
  FeedSigner signer;
  FeedTrust trust;
};

TEST_F(SignedFeedTest, ASignedFreshFeedIsVerifiedAndItsPinsRead) {
  publish(latestDoc(10, future));
  const Feed feed = fetchFeed(url(), trust);
  ASSERT_TRUE(feed.ok) << feed.error;
  EXPECT_TRUE(feed.verified);
  EXPECT_EQ(feed.serial, 10u);
  EXPECT_EQ(feed.expires, future);
  EXPECT_EQ(feed.gameManifestSha256, std::string(64, 'a'));
  EXPECT_EQ(feed.gameManifestSize, 100u);
  EXPECT_EQ(highestSerial(trust.serialsFile, url()), 10u);
  // Without a trusted key the same document is read, but not verified.
  const Feed plain = fetchFeed(url());
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.verified);
}

TEST_F(SignedFeedTest, EveryFaultIsRefusedWithItsText) {
  const std::string good = latestDoc(10, future).dump(2) + "\n";
  FeedSigner other;
  struct Case {
    const char* name;
    std::string document;
    std::string signature;  // the .sig's content; "-" for no .sig at all, "=" for a good one
    const char* error;
  };
  std::string tampered = good;
  tampered[tampered.find("1.2.0") + 2] = '3';  // one byte: 1.2.0 becomes 1.3.0
  const Case cases[] = {
      {"one byte of the document changed", tampered, signer.sign(good) + "\n", unsignedAnswerText},
      {"no .sig", good, "-", unsignedAnswerText},
      {"signed by a key not trusted", good, other.sign(good), unsignedAnswerText},
      {"a .sig that is not a signature", good, "hello", unsignedAnswerText},
      {"an empty .sig", good, "", unsignedAnswerText},
      {"a .sig of 2 KiB", good, std::string(2048, 'A'), unsignedAnswerText},
      {"expired", latestDoc(10, past).dump(), "=", expiredAnswerText},
      {"no expires", [] { json d = latestDoc(10, future); d.erase("expires"); return d.dump(); }(), "=",
       expiredAnswerText},
      {"expires not a date", latestDoc(10, "soon").dump(), "=", expiredAnswerText},
      {"signed, but not an object", "[1,2]", "=", expiredAnswerText},
  };
  for (const Case& c : cases) {
    writeFile(latest(), c.document);
    const fs::path sig = toWide(url() + ".sig");
    std::error_code ec;
    fs::remove(sig, ec);
    if (c.signature != "-") writeFile(sig, c.signature == "=" ? signer.sign(c.document) : c.signature);
    const Feed feed = fetchFeed(url(), trust);
    EXPECT_FALSE(feed.ok) << c.name;
    EXPECT_FALSE(feed.verified) << c.name;
    EXPECT_EQ(feed.error, c.error) << c.name;
    EXPECT_EQ(highestSerial(trust.serialsFile, url()), 0u) << c.name << ": a refused serial is never kept";
  }
}

TEST_F(SignedFeedTest, AnOlderSerialIsRefusedEvenAfterARestartAndEachChannelKeepsItsOwn) {
  publish(latestDoc(10, future));
  ASSERT_TRUE(fetchFeed(url(), trust).ok);
  publish(latestDoc(9, future, "1.3.0"));
  EXPECT_EQ(fetchFeed(url(), trust).error, olderReleaseText);
  // The same serial again is the same document fetched again.
  publish(latestDoc(10, future));
  EXPECT_TRUE(fetchFeed(url(), trust).ok);

  // Another channel has its own count: a lower serial there is no replay.
  publish(latestDoc(4, future, "2.0.0"), "beta");
  EXPECT_TRUE(fetchFeed(url("beta"), trust).ok);
  publish(latestDoc(3, future, "2.0.0"), "beta");
  EXPECT_EQ(fetchFeed(url("beta"), trust).error, olderReleaseText);

  // Kept on disk: a fresh read of the file (a restarted launcher) remembers.
  const json kept = json::parse(testing::readFile(trust.serialsFile));
  EXPECT_EQ(kept["serials"][url()], 10);
  EXPECT_EQ(kept["serials"][url("beta")], 4);
  publish(latestDoc(9, future));
  EXPECT_EQ(fetchFeed(url(), trust).error, olderReleaseText);
}

TEST_F(SignedFeedTest, KeptSerialsCarryNoPassword) {
  const fs::path file = dir / "serials.json";
  EXPECT_EQ(acceptSerial(file, "https://player:secret@example.com/stable/latest.json", 5), SerialCheck::Accepted);
  EXPECT_EQ(testing::readFile(file).find("secret"), std::string::npos);
  EXPECT_EQ(highestSerial(file, "https://example.com/stable/latest.json"), 5u);
  EXPECT_EQ(acceptSerial(file, "https://other:pw@example.com/stable/latest.json", 4), SerialCheck::Older);
}

testing::TestResponse answer(const std::string& body) {
  testing::TestResponse r;
  r.body = body;
  return r;
}

TEST_F(SignedFeedTest, ASignatureMidPublishIsFetchedOnceMore) {
  testing::TestHttpServer server;
  const std::string before = latestDoc(10, future, "1.0.0").dump();
  const std::string after = latestDoc(11, future, "1.1.0").dump();
  // The document was replaced and its .sig not yet: the first pair does not match.
  server.script("/stable/latest.json", {answer(before), answer(after)});
  server.serve("/stable/latest.json.sig", answer(signer.sign(after)));
  const Feed feed = fetchFeed(server.url("/stable/latest.json"), trust);
  ASSERT_TRUE(feed.ok) << feed.error;
  EXPECT_EQ(feed.gameVersion, "1.1.0");
  EXPECT_EQ(server.requestCount("/stable/latest.json"), 2);
  // It gives up after that.
  server.serve("/stable/latest.json", answer(before));
  EXPECT_EQ(fetchFeed(server.url("/stable/latest.json"), trust).error, unsignedAnswerText);
  EXPECT_EQ(server.requestCount("/stable/latest.json"), 4);
}

TEST_F(SignedFeedTest, ASignedCatalogueOffersOnlyPinnedEntries) {
  const json entry = {{"id", "pack"}, {"version", "1"}, {"manifest", "manifests/pack-1.json"}};
  json pinned = entry;
  pinned["id"] = "pinned";
  pinned["manifestSha256"] = std::string(64, 'b');
  pinned["manifestSize"] = 12;
  json badPin = pinned;
  badPin["id"] = "bad-pin";
  badPin["manifestSha256"] = std::string(64, 'B');
  const json catalog = {{"addons", {entry, pinned, badPin}}, {"serial", 3}, {"expires", future}};
  const fs::path file = dir / "feed" / "addons" / "catalog.json";
  signer.writeSigned(file, catalog.dump());
  std::vector<CatalogEntry> out;
  std::string error;
  ASSERT_TRUE(fetchCatalog(toUtf8(file), out, error, trust)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "pinned");
  EXPECT_EQ(out[0].manifestSha256, std::string(64, 'b'));
  EXPECT_EQ(out[0].manifestSize, 12u);
  // Unchecked, every entry is offered as before.
  ASSERT_TRUE(fetchCatalog(toUtf8(file), out, error)) << error;
  EXPECT_EQ(out.size(), 3u);
  // The catalogue's serial is its own, apart from every channel's.
  signer.writeSigned(file, json{{"addons", json::array()}, {"serial", 2}, {"expires", future}}.dump());
  EXPECT_FALSE(fetchCatalog(toUtf8(file), out, error, trust));
  EXPECT_EQ(error, olderReleaseText);
  writeFile(file, catalog.dump() + " ");
  EXPECT_FALSE(fetchCatalog(toUtf8(file), out, error, trust));
  EXPECT_EQ(error, unsignedAnswerText);
}

TEST_F(SignedFeedTest, AJobInstallsWhatThePageOfferedAndNeverOlder) {
  publish(latestDoc(10, future, "1.2.0", 3));
  const Feed offered = fetchFeed(url(), trust);
  ASSERT_TRUE(offered.verified);

  // Still good: used as it is, nothing fetched (the feed is gone meanwhile).
  fs::remove(latest());
  Feed feed = feedForJob(url(), offered, trust, FeedUse::Game);
  ASSERT_TRUE(feed.ok) << feed.error;
  EXPECT_EQ(feed.gameVersion, "1.2.0");

  // Expired since the check: fetched again and verified again.
  Feed stale = offered;
  stale.expires = past;
  publish(latestDoc(11, future, "1.1.9", 9));
  EXPECT_EQ(feedForJob(url(), stale, trust, FeedUse::Game).error, olderReleaseText)
      << "a newer serial naming an older game than offered";
  publish(latestDoc(12, future, "1.2.0", 4));
  feed = feedForJob(url(), stale, trust, FeedUse::Game);
  ASSERT_TRUE(feed.ok) << feed.error;
  EXPECT_EQ(feed.gameBuild, 4);
  EXPECT_TRUE(feed.verified);
  writeFile(latest(), latestDoc(13, future, "1.3.0").dump());  // unsigned
  EXPECT_EQ(feedForJob(url(), stale, trust, FeedUse::Game).error, unsignedAnswerText);

  // The launcher's own build is held to the launcher version offered.
  json doc = latestDoc(14, future);
  doc["launcher"]["version"] = "1.9.0";
  publish(doc);
  EXPECT_EQ(feedForJob(url(), stale, trust, FeedUse::Launcher).error, olderReleaseText);
  EXPECT_TRUE(feedForJob(url(), stale, trust, FeedUse::Game).ok);

  // Nothing offered, or offered for another channel: fetched, verified, no floor.
  publish(latestDoc(15, future, "0.9.0"));
  EXPECT_TRUE(feedForJob(url(), std::nullopt, trust, FeedUse::Game).ok);
  EXPECT_TRUE(feedForJob(url(), offered, trust, FeedUse::Game).ok) << "fresh and verified: used as it is";
  Feed otherChannel = offered;
  otherChannel.url = url("beta");
  EXPECT_EQ(feedForJob(url(), otherChannel, trust, FeedUse::Game).gameVersion, "0.9.0");

  // With a key trusted an unverified offer is never used as it is.
  Feed unverified = offered;
  unverified.verified = false;
  EXPECT_EQ(feedForJob(url(), unverified, trust, FeedUse::Game).error, olderReleaseText);
  // Without one it is, as the check found it.
  EXPECT_EQ(feedForJob(url(), unverified, FeedTrust{}, FeedUse::Game).gameVersion, "1.2.0");
}

}  // namespace
}  // namespace launcher
