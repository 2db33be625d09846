// The window thread's status update: timers, balloons and the tooltip by
// previous and new state.
#include <gtest/gtest.h>

#include "tray/recording_shell.h"

namespace {

// An exited status carrying an exit code and a detail text.
EngineStatus exited(uint32_t code, const std::string& detail) {
  EngineStatus s = engine_state(EngineState::exited);
  s.exit_code = code;
  s.detail = detail;
  return s;
}

// The cases pin the order of effects: timer, then balloon, then tip. Timer 2 is set to 3000 ms on
// entering running and killed on leaving it. The ready balloon appears only from starting to a
// running engine that is not external. An exit balloon appears only when the previous state was
// starting, or running without external. The speed line is added to the tip only while running.
TEST(TrayStatusUpdate, TimersBalloonsAndTipByTransition) {
  const EngineStatus starting = engine_state(EngineState::starting);
  const EngineStatus running = engine_state(EngineState::running);
  const EngineStatus stopped = engine_state(EngineState::stopped);
  const EngineStatus external = engine_state(EngineState::running, true);
  struct Case {
    const char* name;
    EngineStatus prev;
    EngineStatus next;
    std::u16string speed;
    std::vector<std::string> want;
  } cases[] = {
      {"starting to running: ready balloon, running timer",
       starting,
       running,
       u"tg 42.2 tok/s",
       {"timer 2 3000",
        "balloon: Engine ready | http://127.0.0.1:8731/v1\nDouble-click the icon to open the console; right-click for "
        "more",
        "tip: Tavrin engine\u00b7running\ntg 42.2 tok/s"}},
      {"stopped to running external: timer, no balloon",
       stopped,
       external,
       u"",
       {"timer 2 3000", "tip: Tavrin engine\u00b7running (external)"}},
      {"running stays running: nothing but the tip", running, running, u"", {"tip: Tavrin engine\u00b7running"}},
      {"start timeout",
       starting,
       exited(1, "start timeout (300s)"),
       u"",
       {"balloon: Engine exited | exit code 1 \u00b7 start timeout (300s)\nRight-click the icon to view the engine log",
        "tip: Tavrin engine\u00b7exited"}},
      {"crash while running: unsigned code, no detail, timer killed",
       running,
       exited(3221225477u, ""),
       u"",
       {"kill timer 2", "balloon: Engine exited | exit code 3221225477\nRight-click the icon to view the engine log",
        "tip: Tavrin engine\u00b7exited"}},
      {"external engine gone, our old exit shows: no balloon",
       external,
       exited(3, ""),
       u"",
       {"kill timer 2", "tip: Tavrin engine\u00b7exited"}},
      {"stop: no balloon", running, stopped, u"", {"kill timer 2", "tip: Tavrin engine\u00b7stopped"}},
      {"exited seen again: no second balloon", exited(3, ""), exited(3, ""), u"", {"tip: Tavrin engine\u00b7exited"}},
      {"speed not shown unless running",
       starting,
       starting,
       u"tg 1.0 tok/s",
       {"tip: Tavrin engine\u00b7starting\u2026"}},
  };
  // prev is placed directly in tray.status, so each case starts from that state without running an
  // earlier update.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    f.tray.status = c.prev;
    f.update(c.next, c.speed);
    // The whole log is compared, so an extra or reordered shell call fails the case.
    EXPECT_EQ(f.shell.log, c.want);
    EXPECT_EQ(f.tray.status.state, c.next.state);
  }
}

// posted_status changes but update_pending stays false, so the update must leave the state and the
// shell untouched.
TEST(TrayStatusUpdate, NothingPendingChangesNothing) {
  TrayFixture f;
  f.tray.status = engine_state(EngineState::starting);
  {
    std::lock_guard<std::mutex> lk(f.tray.mutex);
    f.tray.posted_status = engine_state(EngineState::running);
  }
  tray_status_update(f.tray);
  EXPECT_TRUE(f.shell.log.empty());
  EXPECT_EQ(f.tray.status.state, EngineState::starting);
}

// Without an icon only the timer reaches the shell. The tip text is still stored in tray.tip, so a
// later add can show it.
TEST(TrayStatusUpdate, WithoutIconTheTipIsKeptAndBalloonsDropped) {
  TrayFixture f;
  f.tray.icon_added = 0;
  f.tray.status = engine_state(EngineState::starting);
  f.update(engine_state(EngineState::running));
  EXPECT_EQ(f.shell.log, std::vector<std::string>{"timer 2 3000"});
  EXPECT_EQ(platform::wide_to_utf8(f.tray.tip), "Tavrin engine\u00b7running");
}

// After an Explorer restart the shell may still know the old icon.
TEST(TrayTaskbarCreated, DeletesTheOldIconThenAdds) {
  TrayFixture f;
  f.tray.status = engine_state(EngineState::running);
  tray_taskbar_created(f.tray);
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{"icon removed", "icon: Tavrin engine\u00b7running"}));
  EXPECT_EQ(f.tray.icon_added.load(), 1);
  f.shell.log.clear();
  f.update(exited(3, ""));
  EXPECT_EQ(f.shell.log,
            (std::vector<std::string>{
                "kill timer 2", "balloon: Engine exited | exit code 3\nRight-click the icon to view the engine log",
                "tip: Tavrin engine\u00b7exited"}));
}

// A refused add is tried once more on the next status update, not given up.
TEST(TrayTaskbarCreated, FailedAddIsRetriedOnceOnTheNextUpdate) {
  // Runs once with the retried add succeeding and once with it refused again.
  for (bool retry_ok : {true, false}) {
    SCOPED_TRACE(retry_ok ? "retry succeeds" : "retry fails too");
    TrayFixture f;
    f.tray.status = engine_state(EngineState::starting);
    // A refused add leaves icon_added at 0.
    f.shell.icon_ok = false;
    tray_taskbar_created(f.tray);
    EXPECT_EQ(f.tray.icon_added.load(), 0);
    f.shell.icon_ok = retry_ok;
    f.shell.log.clear();
    f.update(engine_state(EngineState::running));
    // The retry is the first shell call of the update, before the timer. The balloon and tip
    // follow only if the retry succeeded.
    std::vector<std::string> want{"icon: Tavrin engine\u00b7running", "timer 2 3000"};
    if (retry_ok) {
      want.push_back(
          "balloon: Engine ready | http://127.0.0.1:8731/v1\nDouble-click the icon to open the console; right-click "
          "for more");
      want.push_back("tip: Tavrin engine\u00b7running");
    }
    EXPECT_EQ(f.shell.log, want);
    EXPECT_EQ(f.tray.icon_added.load(), retry_ok ? 1 : 0);
    // Only once: later updates do not add again.
    f.shell.icon_ok = true;
    f.shell.log.clear();
    // The add is not tried again even though it would now succeed; after a failed retry only the
    // timer line appears.
    f.update(engine_state(EngineState::stopped));
    EXPECT_EQ(f.shell.log, retry_ok ? (std::vector<std::string>{"kill timer 2", "tip: Tavrin engine\u00b7stopped"})
                                    : std::vector<std::string>{"kill timer 2"});
  }
}

}  // namespace
