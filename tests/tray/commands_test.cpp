// The menu (items, enabling) and its commands, and run_tray's start.
#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "platform/paths.h"
#include "tray/recording_shell.h"

namespace {

// Captures every message box while it is alive, returning `answer` as the user's choice, and
// removes the hook when destroyed so later tests see real boxes again.
struct Boxes {
  std::vector<std::pair<std::string, unsigned>> shown;
  int answer = 1;
  Boxes() {
    platform::set_message_box_hook([this](const std::string& text, unsigned flags) {
      shown.emplace_back(text, flags);
      return answer;
    });
  }
  ~Boxes() { platform::set_message_box_hook(nullptr); }
};

// "id:enabled" for the command items, in menu order.
std::string enabling(const Tray& t) {
  // Separators and the title have id 0 and are left out, so only the eight command ids 1 to 8
  // appear, in menu order.
  std::string out;
  for (const auto& item : tray_menu_items(t)) {
    if (item.id != 0) out += std::to_string(item.id) + (item.enabled ? "+" : "-");
  }
  return out;
}

TEST(TrayMenu, ItemsAndEnablingByState) {
  TrayFixture f;
  auto items = tray_menu_items(f.tray);
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.text.empty() ? "-" : platform::wide_to_utf8(item.text));
  EXPECT_EQ(texts, (std::vector<std::string>{"Tavrin engine\u00b7stopped", "-", "Open console", "Copy API URL", "-",
                                             "Start engine", "Stop engine", "-", "View engine log", "View API log",
                                             "Open logs folder", "-", "Quit"}));
  // The title line shows the engine state and is never clickable.
  EXPECT_FALSE(items[0].enabled);

  struct Case {
    EngineStatus status;
    std::string log;
    std::string api_log;
    std::string want;
  } cases[] = {
      {engine_state(EngineState::stopped), "", "", "1+2+3+4-5-6-7+8+"},
      {engine_state(EngineState::exited), "logs/e.log", "logs/api.log", "1+2+3+4-5+6+7+8+"},
      {engine_state(EngineState::starting), "", "", "1+2+3-4+5-6-7+8+"},
      {engine_state(EngineState::running), "", "", "1+2+3-4+5-6-7+8+"},
      {engine_state(EngineState::running, true), "", "", "1+2+3-4-5-6-7+8+"},
  };
  for (auto& c : cases) {
    c.status.log = c.log;
    f.tray.status = c.status;
    f.tray.context.api_log_path = c.api_log;
    EXPECT_EQ(enabling(f.tray), c.want) << name(c.status.state);
  }
}

TEST(TrayCommand, QuitConfirmsOnlyForAnEngineOfOurs) {
  struct Case {
    EngineStatus status;
    int answer;
    bool asks;
    bool quits;
  } cases[] = {
      {engine_state(EngineState::starting), platform::kIdYes, true, true},
      {engine_state(EngineState::starting), 7, true, false},  // No keeps running
      {engine_state(EngineState::running), 7, true, false},
      {engine_state(EngineState::running, true), 7, false, true},
      {engine_state(EngineState::stopped), 7, false, true},
      {engine_state(EngineState::exited), 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.status.state) + std::string(c.status.external ? " external" : ""));
    TrayFixture f;
    Boxes boxes;
    boxes.answer = c.answer;
    f.tray.status = c.status;
    bool quit = false;
    try {
      // A quit leaves tray_command by throwing QuitCalled, after the icon is removed.
      tray_command(f.tray, kCmdQuit);
    } catch (const QuitCalled& q) {
      quit = true;
      EXPECT_EQ(q.code, 0);
      EXPECT_TRUE(f.tray.quitting);
      EXPECT_EQ(f.shell.log.back(), "icon removed");
    }
    EXPECT_EQ(quit, c.quits);
    ASSERT_EQ(boxes.shown.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(boxes.shown[0].first,
                "Quitting stops the engine; any ongoing generation will be interrupted.\nQuit now?");
      EXPECT_EQ(boxes.shown[0].second, 0x4u | 0x20u | 0x100u);
    }
  }
}

TEST(TrayCommand, StartFailureShowsPrefixedBoxAndKeepsStatus) {
  // A failed start shows the error with a prefix, while the status, the shell log and the poll
  // request stay untouched.
  TrayFixture f(false);
  Boxes boxes;
  f.start_error = "engine is already starting";
  tray_command(f.tray, kCmdStartEngine);
  EXPECT_EQ(f.calls, std::vector<std::string>{"start /ws m.gguf"});
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].first, "启动引擎失败：engine is already starting");
  EXPECT_EQ(boxes.shown[0].second, platform::kMbIconError);
  EXPECT_EQ(f.tray.status.state, EngineState::stopped);
  EXPECT_TRUE(f.shell.log.empty());
  EXPECT_FALSE(f.tray.poll_requested);
}

TEST(TrayCommand, StartSuccessShowsStartingAtOnceAndPolls) {
  TrayFixture f;
  tray_command(f.tray, kCmdStartEngine);
  // A successful start shows "starting" at once and asks for a status poll, without waiting for
  // the next timer.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"start /ws m.gguf", "status 127.0.0.1:8730"}));
  EXPECT_EQ(f.shell.log,
            (std::vector<std::string>{"balloon: Engine starting | A cold start can take a few minutes; you'll be "
                                      "notified when ready.",
                                      "tip: Tavrin engine\u00b7starting\u2026"}));
  EXPECT_EQ(f.tray.status.state, EngineState::starting);
  EXPECT_TRUE(f.tray.poll_requested);
  // Characters 4 to 7 of "1+2+3-4+..." cover items 3 and 4: Start is disabled and Stop is enabled.
  EXPECT_EQ(enabling(f.tray).substr(4, 4), "3-4+");
}

TEST(TrayCommand, StopFailureShowsPrefixedBox) {
  TrayFixture f;
  Boxes boxes;
  tray_command(f.tray, kCmdStopEngine);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].first, "Failed to stop the engine: engine not running");
}

TEST(TrayCommand, CopiedBalloonOnlyWhenTheClipboardTookIt) {
  for (bool ok : {true, false}) {
    TrayFixture f;
    f.shell.clipboard_ok = ok;
    tray_command(f.tray, kCmdCopyApiUrl);
    std::vector<std::string> want{"clipboard: http://127.0.0.1:8731/v1"};
    // The clipboard write is always attempted; the "Copied" balloon shows only when it succeeded.
    if (ok) want.push_back("balloon: Copied | http://127.0.0.1:8731/v1");
    EXPECT_EQ(f.shell.log, want);
  }
}

TEST(TrayCommand, OpenTargetsAndTheNotepadFallback) {
  struct Case {
    unsigned id;
    bool open_ok;
    std::string engine_log;
    std::vector<std::string> want;
  } cases[] = {
      {kCmdOpenConsole, true, "", {"open: http://127.0.0.1:8731/ in /ws"}},
      {kCmdOpenConsole, false, "", {"open: http://127.0.0.1:8731/ in /ws"}},
      {kCmdOpenLogsFolder, true, "", {std::string("open: /ws") + platform::kPathSep + "logs in /ws"}},
      {kCmdViewEngineLog, false, "x.log", {"open: x.log in /ws", "open: notepad.exe \"x.log\" in /ws"}},
      {kCmdViewEngineLog, false, "x.LOG", {"open: x.LOG in /ws"}},
      {kCmdViewEngineLog, false, ".log", {"open: .log in /ws"}},
      {kCmdViewEngineLog, true, "", {}},
      {kCmdViewApiLog, true, "", {}},
      {0, true, "", {}},
      {9, true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.engine_log);
    TrayFixture f;
    f.shell.open_ok = c.open_ok;
    f.tray.status.log = c.engine_log;
    tray_command(f.tray, c.id);
    EXPECT_EQ(f.shell.log, c.want);
  }
}

TEST(TrayCommand, MenuRunsTheChosenCommand) {
  TrayFixture f;
  f.shell.menu_choice = kCmdOpenConsole;
  tray_events(f.tray).menu();
  EXPECT_EQ(f.shell.last_menu.size(), 13u);
  EXPECT_EQ(f.shell.log, std::vector<std::string>{"open: http://127.0.0.1:8731/ in /ws"});
}

TEST(TrayCommand, MenuRequestWhileTheMenuIsOpenIsDropped) {
  // The shell sends the context-menu message right after the button release;
  // it arrives inside the open menu's loop.
  TrayFixture f;
  // The same handler object is called again from inside the open menu, as the shell would do.
  platform::TrayEvents ev = tray_events(f.tray);
  f.shell.menu_choice = kCmdOpenConsole;
  f.shell.while_menu_open = [&ev] { ev.menu(); };
  ev.menu();
  // The nested request is dropped rather than opening a second menu.
  EXPECT_EQ(f.shell.menus, 1);
  EXPECT_EQ(f.shell.log, std::vector<std::string>{"open: http://127.0.0.1:8731/ in /ws"});
  // Closed again: the next click opens it.
  ev.menu();
  EXPECT_EQ(f.shell.menus, 2);
}

TEST(TrayRun, WindowFailureShowsTheErrorAndStartsNothing) {
  RecordingShell shell;
  shell.window_ok = false;
  Boxes boxes;
  Tray t;
  t.shell = &shell;
  TrayContext ctx;
  ctx.port = 8731;
  bool served = false;
  // The serve callback runs only after the window exists, so it must not run here; the function
  // returns 1.
  EXPECT_EQ(run_tray_with(t, ctx, [&served] { served = true; }), 1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  std::string text = boxes.shown[0].first;
  // The error text may come in either of two languages, so both are accepted.
  EXPECT_TRUE(text == "Cannot create tray window, error 1407" || text == "无法创建托盘窗口，错误码 1407") << text;
  EXPECT_EQ(boxes.shown[0].second, platform::kMbIconError);
  EXPECT_EQ(shell.log.size(), 1u);  // the identity only: no icon, no timer
  EXPECT_FALSE(served);
  EXPECT_FALSE(t.poll_requested);
}

}  // namespace
