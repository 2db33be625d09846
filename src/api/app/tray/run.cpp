// run_tray: the tray's start on the main thread, then its message loop.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/tray/language.h"
#include "app/tray/texts.h"
#include "app/tray/tray_state.h"
#include "base/no_destructor.h"
#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/paths.h"

namespace {

// The whole file in binary; empty when it cannot be opened.
std::string read_bytes(const std::string& path) {
  std::ifstream in(platform::narrow_path(path), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t wall_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int run_tray_with(Tray& t, const TrayContext& ctx, std::function<void()> serve) {
  const char sep = platform::kPathSep;
  t.context = ctx;
  t.start_dir = platform::current_dir();
  // A test may set its own clock first; only an unset one takes the wall clock.
  if (!t.now_ms) t.now_ms = wall_ms;
  // Always the start directory's file, whatever configuration main read.
  t.english = choose_tray_language(read_bytes(t.start_dir + sep + "service.conf"), platform::env_value("UI_LANG"),
                                   platform::ui_language_id());
  t.shell->register_identity(t.start_dir + sep + "src" + sep + "launch_win.ico");
  t.base_url = tray_base_url(ctx.host, ctx.port);
  uint32_t error = 0;
  // Nothing else has started when this fails, so returning 1 leaves no thread, icon or timer
  // behind.
  if (!t.shell->create_window(tray_events(t), &error)) {
    platform::show_message_box(tray_texts(t.english).window_failed + std::to_string(error), platform::kMbIconError);
    return 1;
  }
  // Neither the server nor the poller is joined; tray_quit ends the process under them.
  std::thread(std::move(serve)).detach();
  std::thread(tray_poll_thread, std::ref(t)).detach();
  tray_add_icon(t);
  // A first poll right away, so the icon does not wait 2 s for the timer before showing the
  // engine's state.
  tray_request_poll(t);
  t.shell->set_timer(kPollTimerId, 2000);
  const TrayTexts& tx = tray_texts(t.english);
  tray_balloon(t, tx.started_title, t.base_url + "/\n" + tx.started_line);
  // Returns when the message loop ends; tray_quit then ends the process, so no return value
  // follows.
  t.shell->run();
  tray_quit(t);
}

int run_tray(http::Server& server, const TrayContext& ctx) {
  // Used by detached threads until the process ends: never destroyed.
  static NoDestructor<Tray> tray;
  static NoDestructor<std::unique_ptr<platform::TrayShell>> shell(platform::make_tray_shell());
  tray->shell = shell->get();
  tray->engine = supervisor_engine_ops();
  return run_tray_with(*tray, ctx, [&server] { server.run(); });
}
