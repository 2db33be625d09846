#pragma once
// The tray application's state, shared by the window thread and the poller
// thread, and what each of them does with it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/tray.h"
#include "ops/service_conf.h"
#include "ops/supervisor.h"
#include "platform/tray_shell.h"

inline constexpr unsigned kPollTimerId = 1;     // 2 s, for the life of the process
inline constexpr unsigned kRunningTimerId = 2;  // 3 s, while the shown state is "running"

// The engine operations the tray calls; the supervisor's unless a test
// replaces them.
struct TrayEngineOps {
  std::function<bool(const std::string& base, const ConfMap& conf, std::string* err)> start;
  std::function<bool(std::string* err)> stop;
  std::function<EngineStatus(const std::string& host, int32_t port)> status;
};
TrayEngineOps supervisor_engine_ops();

struct Tray {
  platform::TrayShell* shell = nullptr;
  TrayEngineOps engine;
  std::function<uint64_t()> now_ms;  // wall clock, ms since the Unix epoch

  // Written before the other threads start, read without a lock afterwards.
  TrayContext context;
  std::string start_dir;  // the current directory at start, UTF-8, any length
  std::string base_url;
  bool english = false;

  // Window thread only.
  std::atomic<int32_t> icon_added{0};
  EngineStatus status;
  std::u16string speed;
  std::u16string tip;       // the tooltip as last set, shown or not
  bool icon_retry = false;  // the add after "TaskbarCreated" failed: one more try on the next status update
  bool menu_open = false;   // a popup menu is being tracked

  // Poller hand-over, under `mutex`; `cv` wakes the poller.
  std::mutex mutex;
  std::condition_variable cv;
  EngineStatus posted_status;
  std::u16string posted_speed;
  bool update_pending = false;
  bool poll_requested = false;
  bool quitting = false;
};

// Menu command ids.
enum TrayCommand : unsigned {
  kCmdOpenConsole = 1,
  kCmdCopyApiUrl,
  kCmdStartEngine,
  kCmdStopEngine,
  kCmdViewEngineLog,
  kCmdViewApiLog,
  kCmdOpenLogsFolder,
  kCmdQuit,
};

// Window thread.
std::u16string tray_state_line(const Tray& t);
void tray_update_tip(Tray& t);
bool tray_balloon(Tray& t, const std::string& title, const std::string& text);
void tray_add_icon(Tray& t);
void tray_remove_icon(Tray& t);
// The shell's "TaskbarCreated": the old icon deleted (whatever the result),
// then added anew.
void tray_taskbar_created(Tray& t);
void tray_status_update(Tray& t);
std::vector<platform::TrayMenuItem> tray_menu_items(const Tray& t);
// Shows the menu and runs the chosen command. A request while the menu is
// open is dropped: the menu's modal loop dispatches the icon's messages, and
// the shell follows the button release with a context-menu message.
void tray_show_menu(Tray& t);
void tray_command(Tray& t, unsigned id);
void tray_open(Tray& t, const std::string& target);
[[noreturn]] void tray_quit(Tray& t);
platform::TrayEvents tray_events(Tray& t);

// Any thread: asks the poller for a poll; dropped while one is pending.
void tray_request_poll(Tray& t);
// Poller thread: one poll (status, speed snapshot, post), and the loop.
void tray_poll_once(Tray& t);
void tray_poll_thread(Tray& t);
// "SNAP\n" to the engine_connect_host of a dotted IPv4 host and port with
// 500 ms send and receive time-outs; the first reply bytes (at most 255),
// empty on any failure.
std::string fetch_snap(const std::string& host, int32_t port);

// The tray's start: language, identity, window, server and poller threads,
// icon, first poll, start balloon, message loop. Returns 1 when the window
// cannot be made; otherwise ends the process through tray_quit.
int run_tray_with(Tray& t, const TrayContext& ctx, std::function<void()> serve);
