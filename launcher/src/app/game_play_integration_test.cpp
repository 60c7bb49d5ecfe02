// PLAY through handleCommand, with the stand-in game as the installed game:
// the command line it gets, the refusals, what the window does, and what the
// launcher does when the watched game ends. The application runs headless
// with the test pumping its UI queue; the watcher thread is real.
#include "app/launcher_app.h"

#include "data/paths.h"
#include "platform/platform.h"
#include "testing/app_harness.h"
#include "testing/child_process.h"
#include "testing/folder_faults.h"
#include "testing/game_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppHarness;
using testing::ExecBits;

constexpr const char* crashText = "The game closed unexpectedly. Its log is in Data > Logs.";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A job that runs until released, or until it is paused or cancelled.
class BlockingJob {
 public:
  Job make(AppHarness& h, const std::string& kind) {
    Job job;
    job.kind = kind;
    job.label = kind;
    job.body = [this, &h] {
      while (!release_.load() && !h.app().jobs().cancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return h.app().jobs().cancelRequested() ? std::string("Cancelled") : std::string();
    };
    return job;
  }
  void release() { release_ = true; }

 private:
  std::atomic<bool> release_{false};
};

class GlueThreadsPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::installStandInGame(VANTOR_FAKEGAME_EXE, game(), ExecBits::Present));
  }

  fs::path launcherFolder() const { return dir_ / "launcher"; }
  fs::path game() const { return dir_ / "launcher" / "game"; }

  static void setPrefs(AppHarness& h, const json& prefs) { h.command({{"cmd", "setPrefs"}, {"prefs", prefs}}); }
  static void setOnline(AppHarness& h, bool enabled, const std::string& server) {
    h.command({{"cmd", "setSettings"}, {"settings", {{"online", {{"enabled", enabled}, {"server", server}}}}}});
  }

  // Sends "play": the pid of the game it started, from the launcher's log
  // line, or -1 when it started none.
  int play(AppHarness& h) {
    const size_t before = log_.messages("info").size();
    h.command({{"cmd", "play"}});
    const auto info = log_.messages("info");
    for (size_t i = before; i < info.size(); ++i) {
      if (info[i].rfind("Game started (pid ", 0) == 0) return std::stoi(info[i].substr(18));
    }
    return -1;
  }

  // How the game with this pid was started, as it recorded it.
  static json record(int pid) { return testing::waitForGameRecord(logsFolder(), pid); }

  // Pumps until the game's end has reached the UI thread (which brings the
  // window back), then once more for the toast and the push it posted.
  static bool waitForGameEnd(AppHarness& h, int restoresBefore) {
    const bool ended = h.pumpUntil([&] { return h.shell().restores > restoresBefore; });
    h.pump();
    h.pump();
    return ended;
  }

  // The toasts shown after the first `from`.
  static std::vector<std::string> toastsSince(AppHarness& h, size_t from) {
    const auto all = h.shell().toasts();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
};

TEST_F(GlueThreadsPlayTest, CommandLineWithAndWithoutConnect) {
  AppHarness h(launcherFolder(), std::string("http://pilot:secret@localhost:8080/feed"));
  setPrefs(h, {{"onPlay", "stay"}});
  struct Case {
    const char* what;
    bool online;
    const char* server;
    json status;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"online: the status's address", true, "", {{"address", "127.0.0.1:7777"}}, {"--connect", "127.0.0.1:7777"}},
      {"online, no address: the feed's host on port 3000", true, "", json::object(), {"--connect", "localhost:3000"}},
      {"online, an address that is no host:port: the feed's host", true, "", {{"address", "evil host:1; x"}},
       {"--connect", "localhost:3000"}},
      {"online with a server of the player's own", true, "my.server:1", {{"address", "127.0.0.1:7777"}}, {}},
      {"offline", false, "", {{"address", "127.0.0.1:7777"}}, {}},
  };
  for (const Case& c : cases) {
    LauncherAppProbe::setServerStatus(h.app(), c.status);
    setOnline(h, c.online, c.server);
    const int restores = h.shell().restores;
    const int pid = play(h);
    ASSERT_GT(pid, 0) << c.what << ": " << ::testing::PrintToString(h.shell().toasts());
    const json r = record(pid);
    ASSERT_TRUE(r.is_object()) << c.what << ": the game left no record";
    EXPECT_EQ(r["args"].get<std::vector<std::string>>(), c.args) << c.what;
    EXPECT_EQ(r["argv0"], (game() / gameExecutableName).string());
    EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::canonical(game()));
    ASSERT_TRUE(waitForGameEnd(h, restores)) << c.what;
  }
  const auto info = log_.messages("info");
  EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& line) {
    return line.rfind("Game started (pid ", 0) == 0 && line.find(") joining localhost:3000") != std::string::npos;
  }));
  EXPECT_EQ(info.back(), "Game exited with code 0");
}

TEST_F(GlueThreadsPlayTest, LaunchOptionsAreSplitIntoWordsAndAnOpenQuoteFails) {
  AppHarness h(launcherFolder());
  setPrefs(h, {{"onPlay", "stay"}, {"launchOptions", R"(-windowed --name "Pilot One" 'it'\''s' back\ slash "")"}});
  int restores = h.shell().restores;
  int pid = play(h);
  ASSERT_GT(pid, 0);
  json r = record(pid);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-windowed", "--name", "Pilot One", "it's", "back slash", ""}));
  ASSERT_TRUE(waitForGameEnd(h, restores));

  setPrefs(h, {{"launchOptions", R"(--name "Pilot)"}});
  const size_t toasts = h.shell().toasts().size();
  EXPECT_EQ(play(h), -1);
  h.pump();
  EXPECT_EQ(toastsSince(h, toasts), std::vector<std::string>{"Couldn't start the game"});
  ASSERT_FALSE(log_.messages("error").empty());
  EXPECT_EQ(log_.messages("error").back(), "Starting the game failed (22)");
  EXPECT_FALSE(LauncherAppProbe::gameRunningFlag(h.app())) << "a failed start leaves the game not running";
  EXPECT_EQ(h.app().buildState()["game"]["status"], "ready");
}

TEST_F(GlueThreadsPlayTest, AGameStartedByHandIsAlreadyRunning) {
  AppHarness h(launcherFolder());
  const fs::path go = dir_ / "go";
  testing::ChildProcess byHand({(game() / gameExecutableName).string(), "--wait-for", go.string()});
  ASSERT_TRUE(byHand.started()) << byHand.error();
  ASSERT_TRUE(testing::waitForGameRecord(logsFolder(), byHand.pid()).is_object()) << byHand.err();
  EXPECT_EQ(play(h), -1);
  h.pump();
  EXPECT_EQ(h.shell().toasts(), std::vector<std::string>{"The game is already running"});
  EXPECT_EQ(h.app().buildState()["game"]["status"], "running");
  testing::writeFile(go, "");
  EXPECT_EQ(byHand.wait(20000), 0);
  const int restores = h.shell().restores;
  ASSERT_GT(play(h), 0) << "once it has ended the game starts";
  ASSERT_TRUE(waitForGameEnd(h, restores));
}

TEST_F(GlueThreadsPlayTest, AGameJobOrARunningRestoreInTheQueueRefusesPlay) {
  AppHarness h(launcherFolder());
  struct Case {
    const char* kind;
    bool pause;  // paused (held) while the game's update waits
    const char* toast;
  };
  const Case cases[] = {{"game", false, "Wait for the game's update to finish"},
                        {"repair", false, "Wait for the game's update to finish"},
                        {"game", true, "Wait for the game's update to finish"},
                        {"restore", false, "Wait for the restore to finish"}};
  for (const Case& c : cases) {
    BlockingJob blocking;
    ASSERT_TRUE(h.app().jobs().enqueue(blocking.make(h, c.kind), QueuePosition::Back));
    const json running = h.waitForState([](const json& s) { return s["task"].is_object(); });
    ASSERT_FALSE(running.is_null());
    if (c.pause) {
      h.command({{"cmd", "pause"}});
      ASSERT_FALSE(h.waitForState([](const json& s) {
                      return s["task"].is_null() && s["queue"].size() == 1 && s["queue"][0]["paused"] == true;
                    }).is_null());
    }
    const size_t toasts = h.shell().toasts().size();
    EXPECT_EQ(play(h), -1) << c.kind;
    h.pump();
    EXPECT_EQ(toastsSince(h, toasts), std::vector<std::string>{c.toast}) << c.kind;
    EXPECT_FALSE(LauncherAppProbe::gameRunningFlag(h.app()));
    blocking.release();
    h.command({{"cmd", "cancel"}, {"id", running["task"]["id"]}});
    ASSERT_TRUE(h.waitForIdleQueue());
  }
  // A restore that only waits may be overtaken: it checks for the game itself.
  const int restores = h.shell().restores;
  ASSERT_GT(play(h), 0);
  ASSERT_TRUE(waitForGameEnd(h, restores));
}

TEST_F(GlueThreadsPlayTest, OnPlayMinimiseStayAndClose) {
  AppHarness h(launcherFolder());
  // "minimize": the window goes down and comes back when the game ends.
  setPrefs(h, {{"onPlay", "minimize"}});
  int restores = h.shell().restores;
  ASSERT_GT(play(h), 0);
  EXPECT_EQ(h.shell().minimizes, 1);
  EXPECT_TRUE(LauncherAppProbe::watcherJoinable(h.app()));
  ASSERT_TRUE(waitForGameEnd(h, restores));
  EXPECT_EQ(h.shell().closes, 0);

  // "stay": the window is not touched at the start.
  setPrefs(h, {{"onPlay", "stay"}});
  restores = h.shell().restores;
  ASSERT_GT(play(h), 0);
  EXPECT_EQ(h.shell().minimizes, 1);
  ASSERT_TRUE(waitForGameEnd(h, restores));

  // "close" with a paused download: it minimises instead, so the work can finish.
  BlockingJob download;
  ASSERT_TRUE(h.app().jobs().enqueue(download.make(h, "addon"), QueuePosition::Back));
  const json downloading = h.waitForState([](const json& s) { return s["task"].is_object(); });
  ASSERT_FALSE(downloading.is_null());
  h.command({{"cmd", "pause"}});
  ASSERT_FALSE(h.waitForState([](const json& s) { return s["task"].is_null() && s["queue"].size() == 1; }).is_null());
  setPrefs(h, {{"onPlay", "close"}});
  restores = h.shell().restores;
  ASSERT_GT(play(h), 0);
  h.pump();
  EXPECT_EQ(h.shell().minimizes, 2);
  EXPECT_EQ(h.shell().closes, 0);
  ASSERT_TRUE(waitForGameEnd(h, restores)) << "the game is watched";
  h.command({{"cmd", "cancel"}, {"id", downloading["task"]["id"]}});
  download.release();
  ASSERT_TRUE(h.waitForIdleQueue());
}

// "close" with an empty queue: the launcher closes, after the command, and
// leaves the game running unwatched. A fresh launcher, so that no watcher
// thread of an earlier game exists: none may appear for this one, and only a
// watcher would bring the window back or clear the running flag.
TEST_F(GlueThreadsPlayTest, OnPlayCloseWithAnEmptyQueueLeavesTheGameUnwatched) {
  AppHarness h(launcherFolder());
  const fs::path go = dir_ / "let the game end";
  setPrefs(h, {{"onPlay", "close"}, {"launchOptions", "--wait-for '" + go.string() + "'"}});
  ASSERT_FALSE(LauncherAppProbe::watcherJoinable(h.app()));
  const int pid = play(h);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(h.shell().closes, 0);
  h.pump();
  EXPECT_EQ(h.shell().closes, 1);
  EXPECT_EQ(h.shell().minimizes, 0);
  ASSERT_TRUE(record(pid).is_object());
  EXPECT_TRUE(isGameRunning());
  EXPECT_FALSE(LauncherAppProbe::watcherJoinable(h.app())) << "a watcher was started for a game left unwatched";
  const int restores = h.shell().restores;
  testing::writeFile(go, "");
  // Nobody watches a game the launcher left: its end is ours to collect.
  EXPECT_EQ(testing::reapChild(pid, 20000), 0);
  h.pump();
  EXPECT_FALSE(LauncherAppProbe::watcherJoinable(h.app()));
  EXPECT_EQ(h.shell().restores, restores);
  EXPECT_TRUE(LauncherAppProbe::gameRunningFlag(h.app())) << "only a watcher clears the flag";
}

TEST_F(GlueThreadsPlayTest, ExitCodeZeroIsSilentCrashesToastAndWhatTheGameChangedIsReadAgain) {
  AppHarness h(launcherFolder());
  setPrefs(h, {{"onPlay", "stay"}});
  struct Case {
    const char* options;
    uint32_t code;
  };
  for (const Case& c : {Case{"", 0}, Case{"--exit-code 3", 3}, Case{"--signal 9", 137}, Case{"--exit-code 255", 255}}) {
    setPrefs(h, {{"launchOptions", c.options}});
    const size_t toasts = h.shell().toasts().size();
    const int restores = h.shell().restores;
    const int pid = play(h);
    ASSERT_GT(pid, 0) << c.options;
    ASSERT_TRUE(waitForGameEnd(h, restores)) << c.options;
    EXPECT_EQ(toastsSince(h, toasts), c.code == 0 ? std::vector<std::string>{} : std::vector<std::string>{crashText})
        << c.options;
    EXPECT_TRUE(contains(log_.messages("info"), "Game exited with code " + std::to_string(c.code))) << c.options;
    EXPECT_FALSE(LauncherAppProbe::gameRunningFlag(h.app()));
  }

  // The game rewrote settings.json and wrote a save: both show once it ends.
  // It stays up until the test lets it end, so "running" is what it is.
  EXPECT_EQ(h.app().buildState()["saves"]["files"], 0);
  const fs::path go = dir_ / "let the game end";
  setPrefs(h, {{"launchOptions", R"(--set-setting 'online.name="Ace"' --write-save 'slot 1.sav=progress' --wait-for ')" +
                                     go.string() + "'"}});
  const int restores = h.shell().restores;
  const int pid = play(h);
  ASSERT_GT(pid, 0);
  h.pump();
  EXPECT_EQ(h.shell().lastState()["game"]["status"], "running");
  ASSERT_TRUE(record(pid).is_object()) << "the game never started";
  EXPECT_EQ(h.app().buildState()["game"]["status"], "running") << "the game holds its lock";
  EXPECT_EQ(h.shell().restores, restores);
  testing::writeFile(go, "");
  ASSERT_TRUE(waitForGameEnd(h, restores));
  const json after = h.latestStateWhen([](const json& s) { return s["settings"]["online"]["name"] == "Ace"; });
  ASSERT_FALSE(after.is_null()) << "the settings were not read again";
  EXPECT_EQ(after["saves"]["files"], 1);
  EXPECT_EQ(after["saves"]["bytes"], 8u);
  EXPECT_EQ(after["game"]["status"], "ready");
  // And the launcher's next save keeps what the game wrote.
  h.command({{"cmd", "setSettings"}, {"settings", {{"online", {{"enabled", true}}}}}});
  EXPECT_EQ(loadGameSettings(settingsPath()).online.name, "Ace");
}

// The saves are counted again when the game ends, over every backup: that
// walk happens on the watcher's thread, never on the UI thread. Here the
// count is held half-way while the test, the UI thread, does not pump.
TEST_F(GlueThreadsPlayTest, SavesAreCountedOffTheUiThreadWhenTheGameEnds) {
  AppHarness h(launcherFolder());
  setPrefs(h, {{"onPlay", "stay"}, {"launchOptions", "--write-save 'slot 1.sav=progress'"}});
  EXPECT_EQ(h.app().buildState()["saves"]["files"], 0);
  const int restores = h.shell().restores;
  {
    testing::FolderReadGate gate(savesFolder());
    ASSERT_GT(play(h), 0);
    EXPECT_TRUE(gate.waitUntilHeld(30000)) << "the count did not start without the UI thread";
    bool ran = false;
    ASSERT_TRUE(h.app().postToUi([&] { ran = true; }));
    h.pump();
    EXPECT_TRUE(ran) << "the UI thread is free while the count runs";
    gate.release();
    ASSERT_TRUE(waitForGameEnd(h, restores));
    EXPECT_FALSE(gate.timedOut());
  }
  const json after = h.latestStateWhen([](const json& s) { return s["saves"]["files"] == 1; });
  EXPECT_FALSE(after.is_null()) << "the new save was not counted";
}

}  // namespace
}  // namespace launcher
