#include "game/launch.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using nlohmann::json;

TEST(HostPortTest, OnlyHostAndPortPass) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"play.example.com:7777", true},
      {"10.0.0.2:1", true},
      {"host-1:65535", true},
      {"[::1]:3000", true},
      {"[2001:db8::7]:443", true},
      {"[::ffff:10.0.0.1]:80", true},
      {"host:0", false},
      {"host:65536", false},
      {"host:123456", false},
      {"host:", false},
      {":3000", false},
      {"host", false},
      {"host:30a0", false},
      {"host:+80", false},
      {"ho st:80", false},
      {"host;rm -rf:80", false},
      {"user@host:80", false},
      {"host:80 --fullscreen", false},
      {"::1:3000", false},
      {"[::1]", false},
      {"[]:80", false},
      {"[::1:80", false},
      {"[zz::1]:80", false},
      {"hôst:80", false},
      {"", false},
      // The game would take these for options of its own.
      {"-oProxyCommand=x:80", false},
      {"--help:3000", false},
      {"-:1", false},
      {"a-b.example:80", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidHostPort(c.text), c.valid) << c.text;
}

TEST(FeedHostTest, DropsUserInformationPortAndPath) {
  EXPECT_EQ(feedHost("https://updates.example.com:8443/feed/stable"), "updates.example.com");
  EXPECT_EQ(feedHost("http://user:secret@h.example:81/x"), "h.example");
  EXPECT_EQ(feedHost("http://a@b@host/x"), "host");
  EXPECT_EQ(feedHost("http://[::1]:8080/feed"), "[::1]");
  EXPECT_EQ(feedHost("http://user@[2001:db8::1]/"), "[2001:db8::1]");
  EXPECT_EQ(feedHost("http://host?x=1"), "host");
  EXPECT_EQ(feedHost("http://[::1/feed"), "");
  EXPECT_EQ(feedHost("http://bad host/"), "");
  EXPECT_EQ(feedHost("http:///path"), "");
  EXPECT_EQ(feedHost("/srv/feed"), "");
  EXPECT_EQ(feedHost("file:///srv/feed"), "");
  EXPECT_EQ(feedHost("C:\\feed"), "");
  EXPECT_EQ(feedHost("https://-x.example/feed"), "");
}

TEST(JoinAddressTest, TheFourOnlineCasesAndTheFeedFallback) {
  const json withAddress{{"address", "play.example.com:7777"}, {"name", "Main"}};
  const json withoutAddress{{"name", "Main"}};
  const std::string feed = "https://updates.example.com:8443/feed";
  // Online with no server of the player's own: the status's address.
  EXPECT_EQ(chooseJoinAddress(true, "", withAddress, feed), "play.example.com:7777");
  // ... or the feed's host on the default game port.
  EXPECT_EQ(chooseJoinAddress(true, "", withoutAddress, feed), "updates.example.com:3000");
  // A server of the player's own: the game finds it itself.
  EXPECT_EQ(chooseJoinAddress(true, "my.server:1", withAddress, feed), "");
  // Offline: nothing, whatever the status says.
  EXPECT_EQ(chooseJoinAddress(false, "", withAddress, feed), "");
  // A local feed has no host.
  EXPECT_EQ(chooseJoinAddress(true, "", withoutAddress, "/srv/feed"), "");
  EXPECT_EQ(chooseJoinAddress(true, "", json::object(), "file:///srv/feed"), "");
}

TEST(JoinAddressTest, ServerTextIsCheckedBeforeUse) {
  const std::string feed = "http://user:pw@[::1]:8080/feed";
  for (const json& status : {json{{"address", "evil --exec x"}}, json{{"address", 7777}},
                             json{{"address", json::array({"a:1"})}}, json{{"address", ""}}, json("a:1"),
                             json(json::value_t::discarded)}) {
    EXPECT_EQ(chooseJoinAddress(true, "", status, feed), "[::1]:3000") << status.dump();
  }
}

TEST(SplitLaunchOptionsTest, SplitsLikeAShellAndExpandsNothing) {
  struct Case {
    const char* options;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"-windowed", {"-windowed"}},
      {"  -a   -b\t-c\n-d ", {"-a", "-b", "-c", "-d"}},
      {"--name \"Pilot One\"", {"--name", "Pilot One"}},
      {"--name 'Pilot One'", {"--name", "Pilot One"}},
      {"a'b c'd", {"ab cd"}},
      {"'it'\\''s'", {"it's"}},
      {"back\\ slash", {"back slash"}},
      {"\\\"quoted\\\"", {"\"quoted\""}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"a\\b\"", {"a\\b"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"\"\\$HOME\"", {"$HOME"}},
      {"'a\\b'", {"a\\b"}},
      {"\"\" ''", {"", ""}},
      {"x\"\"", {"x"}},
      {"$HOME ~ * ?(x) `id` $(id)", {"$HOME", "~", "*", "?(x)", "`id`", "$(id)"}},
      {"a;b|c&d>e<f", {"a;b|c&d>e<f"}},
      {"#not-a-comment", {"#not-a-comment"}},
      {"line\\\ncontinued", {"linecontinued"}},
      {"\"multi\nline\"", {"multi\nline"}},
      {"trailing\\", {"trailing\\"}},
      {"\\\\", {"\\"}},
      {"é \"ü ß\"", {"é", "ü ß"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"left over"};
    EXPECT_TRUE(splitLaunchOptions(c.options, words)) << c.options;
    EXPECT_EQ(words, c.words) << c.options;
  }
}

TEST(SplitLaunchOptionsTest, AnOpenQuoteFails) {
  for (const char* options : {"\"", "'", "--name \"Pilot", "'it's'", "a \"b\\\"", "\"a\" 'b"}) {
    std::vector<std::string> words{"left over"};
    EXPECT_FALSE(splitLaunchOptions(options, words)) << options;
    EXPECT_TRUE(words.empty()) << options;
  }
}

TEST(GameArgumentsTest, ExecutableThenConnectThenOptions) {
  std::vector<std::string> argv;
  ASSERT_TRUE(buildGameArguments("/games/Vantor", "h:3000", "-w \"x y\"", argv));
  EXPECT_EQ(argv, (std::vector<std::string>{"/games/Vantor", "--connect", "h:3000", "-w", "x y"}));
  ASSERT_TRUE(buildGameArguments("/games/Vantor", "", "", argv));
  EXPECT_EQ(argv, std::vector<std::string>{"/games/Vantor"});
  EXPECT_FALSE(buildGameArguments("/games/Vantor", "h:3000", "'", argv));
}

TEST(PlayDecisionTest, RefusalsInTheirOrder) {
  PlayRequest ready;
  ready.executableExists = true;
  EXPECT_TRUE(decidePlay(ready).start);

  PlayRequest r = ready;
  r.gameRunningFlag = true;
  r.executableExists = false;
  r.gameJobQueued = true;
  EXPECT_EQ(decidePlay(r).refusal, "The game is already running");
  r.gameRunningFlag = false;
  r.gameLockHeld = true;  // started by hand: only the lock tells
  EXPECT_EQ(decidePlay(r).refusal, "The game is already running");
  r.gameLockHeld = false;
  EXPECT_EQ(decidePlay(r).refusal, "The game isn't installed yet");
  r.executableExists = true;
  r.restoreRunning = true;
  EXPECT_EQ(decidePlay(r).refusal, "Wait for the game's update to finish");
  EXPECT_FALSE(decidePlay(r).start);
  r.gameJobQueued = false;
  EXPECT_EQ(decidePlay(r).refusal, "Wait for the restore to finish");
  r.restoreRunning = false;
  r.onlineEnabled = true;
  r.feedBase = "http://127.0.0.1:8080";
  PlayDecision d = decidePlay(r);
  EXPECT_TRUE(d.start);
  EXPECT_TRUE(d.refusal.empty());
  EXPECT_EQ(d.joinAddress, "127.0.0.1:3000");
}

TEST(AfterStartTest, CloseWithJobsLeftMinimisesInstead) {
  EXPECT_EQ(afterStartAction("close", 0), AfterStart::CloseLauncher);
  EXPECT_EQ(afterStartAction("close", 1), AfterStart::Minimize);  // e.g. a paused download
  EXPECT_EQ(afterStartAction("minimize", 0), AfterStart::Minimize);
  EXPECT_EQ(afterStartAction("stay", 3), AfterStart::Stay);
  EXPECT_EQ(afterStartAction("", 0), AfterStart::Minimize);
}

TEST(GameExitTest, OnlyZeroIsSilent) {
  EXPECT_EQ(gameExitToast(0), "");
  for (uint32_t code : {1u, 3u, 137u, 139u, 255u, 0xC0000005u}) {
    EXPECT_EQ(gameExitToast(code), "The game closed unexpectedly. Its log is in Data > Logs.") << code;
  }
}

}  // namespace
}  // namespace launcher
