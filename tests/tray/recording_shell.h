/*
 * Every shell call that changes what is shown is appended to `log`, so a test compares the full
 * ordered log against the expected lines. Separate switches make window creation, icon adds,
 * clipboard and open calls fail. TrayFixture replaces the clock, engine address, config and engine
 * start, stop and status with stubs that append to `calls`. A test sets tray.status, calls update
 * or a tray function, then compares the log. exit_process throws instead of ending, so a quit can
 * be caught as QuitCalled.
 */
#pragma once
// A tray shell that records what it is asked to show, as UTF-8 lines, and a
// Tray wired to it with scripted engine operations.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/tray/tray_state.h"
#include "platform/wide_text.h"
#include "support/engine_state.h"

// Thrown by exit_process, carrying the exit code the tray asked for.
struct QuitCalled {
  int code;
};

class RecordingShell : public platform::TrayShell {
 public:
  std::vector<std::string> log;
  std::vector<platform::TrayMenuItem> last_menu;
  // Return values for create_window, add_icon, set_clipboard and open, in that order; setting one
  // to false simulates that shell call failing.
  bool window_ok = true;
  bool icon_ok = true;
  bool clipboard_ok = true;
  bool open_ok = true;
  // The command id that track_menu reports as chosen.
  unsigned menu_choice = 0;
  int menus = 0;                          // track_menu calls
  std::function<void()> while_menu_open;  // runs once inside track_menu, as the menu's message loop would
  // Counts post_status calls without logging them, so log comparisons are unaffected by polling.
  int posts = 0;

  // The error out-parameter is set to 1407 even when creation succeeds; the window-failure message
  // test expects that code.
  bool create_window(const platform::TrayEvents&, uint32_t* error) override {
    *error = 1407;
    return window_ok;
  }
  void register_identity(const std::string& icon) override { log.push_back("identity: " + icon); }
  bool add_icon(const std::u16string& tip, const platform::IconPicker&) override {
    log.push_back("icon: " + platform::wide_to_utf8(tip));
    return icon_ok;
  }
  void modify_tip(const std::u16string& tip) override { log.push_back("tip: " + platform::wide_to_utf8(tip)); }
  bool balloon(const std::u16string& title, const std::u16string& text) override {
    log.push_back("balloon: " + platform::wide_to_utf8(title) + " | " + platform::wide_to_utf8(text));
    return true;
  }
  void delete_icon() override { log.push_back("icon removed"); }
  bool track_menu(const std::vector<platform::TrayMenuItem>& items, unsigned* chosen) override {
    last_menu = items;
    ++menus;
    // std::exchange clears the hook before calling it, so it runs once even if it opens the menu
    // again.
    if (auto f = std::exchange(while_menu_open, nullptr)) f();
    *chosen = menu_choice;
    return true;
  }
  void set_timer(unsigned id, unsigned ms) override {
    log.push_back("timer " + std::to_string(id) + " " + std::to_string(ms));
  }
  void kill_timer(unsigned id) override { log.push_back("kill timer " + std::to_string(id)); }
  void post_status() override { ++posts; }
  bool set_clipboard(const std::u16string& text) override {
    log.push_back("clipboard: " + platform::wide_to_utf8(text));
    return clipboard_ok;
  }
  bool open(const std::string& file, const std::string& params, const std::string& dir) override {
    log.push_back("open: " + file + (params.empty() ? "" : " " + params) + " in " + dir);
    return open_ok;
  }
  void run() override {}
  // Throwing keeps the [[noreturn]] promise without ending the test process.
  [[noreturn]] void exit_process(int code) override { throw QuitCalled{code}; }
};

// Only state and external are set; every other field keeps its default.
inline EngineStatus engine_state(EngineState state, bool external = false) {
  EngineStatus s;
  s.state = state;
  s.external = external;
  return s;
}

// A tray on `shell` as run_tray leaves it after its start, icon shown.
struct TrayFixture {
  RecordingShell shell;
  Tray tray;
  std::vector<std::string> calls;
  std::string start_error;  // non-empty: engine start fails with it
  // The value the status stub returns to the tray.
  EngineStatus next_status = engine_state(EngineState::starting);

  explicit TrayFixture(bool english = true) {
    tray.shell = &shell;
    tray.english = english;
    tray.base_url = "http://127.0.0.1:8731";
    tray.start_dir = "/ws";
    tray.now_ms = [] { return uint64_t(0); };
    tray.context.engine_address = [] { return std::make_pair(std::string("127.0.0.1"), 8730); };
    tray.context.config_snapshot = [] { return ConfMap{{"MODEL", "m.gguf"}}; };
    tray.engine.start = [this](const std::string& base, const ConfMap& conf, std::string* err) {
      calls.push_back("start " + base + " " + conf.at("MODEL"));
      *err = start_error;
      return start_error.empty();
    };
    // Stop always fails with the same message, whether or not an engine was started.
    tray.engine.stop = [this](std::string* err) {
      calls.push_back("stop");
      *err = "engine not running";
      return false;
    };
    tray.engine.status = [this](const std::string& host, int32_t port) {
      calls.push_back("status " + host + ":" + std::to_string(port));
      return next_status;
    };
    // Marks the icon as already added, so updates change the tip instead of adding the icon.
    tray.icon_added = 1;
  }

  // Posts `s` as the poller would and runs the status update.
  void update(const EngineStatus& s, const std::u16string& speed = u"") {
    {
      // The posted fields are written under the mutex, as the poller thread does. The update then
      // runs after the lock is released.
      std::lock_guard<std::mutex> lk(tray.mutex);
      tray.posted_status = s;
      tray.posted_speed = speed;
      tray.update_pending = true;
    }
    tray_status_update(tray);
  }
};
