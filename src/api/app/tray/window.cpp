// The window thread's side of the tray: icon, tooltip, balloons, the status
// update, the menu and its commands.
#include <cstdlib>
#include <utility>

#include "app/tray/icon.h"
#include "app/tray/texts.h"
#include "app/tray/tray_state.h"
#include "ops/engine_monitor.h"
#include "ops/engine_start.h"
#include "platform/message_box.h"
#include "platform/paths.h"

// Binds the tray to the supervisor's start, stop and status functions; tests give Tray their own.
TrayEngineOps supervisor_engine_ops() { return {engine_start, engine_stop, engine_status}; }

std::u16string tray_state_line(const Tray& t) { return tray_state_text(t.status, t.english); }

void tray_update_tip(Tray& t) {
  std::u16string text = tray_state_line(t);
  // The speed goes on a second line only while running, so a speed kept from an earlier run never
  // shows beside another state.
  if (t.status.state == EngineState::running && !t.speed.empty()) text += u"\n" + t.speed;
  // At most 127 UTF-16 units; stored even when no icon is shown, and sent to the shell only while
  // icon_added is 1.
  t.tip = cut_units(text, 127);
  if (t.icon_added.load() == 1) t.shell->modify_tip(t.tip);
}

bool tray_balloon(Tray& t, const std::string& title, const std::string& text) {
  // With no icon there is no balloon and the shell is not asked; the title is cut to 63 units and
  // the text to 255.
  if (t.icon_added.load() == 0) return false;
  return t.shell->balloon(cut_units(utf8_to_wide(title), 63), cut_units(utf8_to_wide(text), 255));
}

void tray_add_icon(Tray& t) {
  // The first tip is the state line alone; the next status update adds the speed.
  t.tip = cut_units(tray_state_line(t), 127);
  auto pick = [](int size) { return pick_icon_image(kTrayIcon, kTrayIconSize, size); };
  if (t.shell->add_icon(t.tip, pick)) t.icon_added.store(1);
}

void tray_remove_icon(Tray& t) {
  // exchange clears the flag and returns its old value in one step, so delete_icon runs at most
  // once per successful add.
  if (t.icon_added.exchange(0) == 1) t.shell->delete_icon();
}

void tray_taskbar_created(Tray& t) {
  // The shell may still hold the old icon, and then refuses a second add.
  t.icon_added.store(0);
  t.shell->delete_icon();
  tray_add_icon(t);
  t.icon_retry = t.icon_added.load() == 0;
}

void tray_status_update(Tray& t) {
  const TrayTexts& tx = tray_texts(t.english);
  // Taken before the hand-over so each transition compares the state last shown with the state
  // newly posted.
  EngineStatus prev = t.status;
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    // Several posted messages can arrive for one hand-over; only the first finds update_pending
    // set, and the rest return here.
    if (!t.update_pending) return;
    t.status = t.posted_status;
    t.speed = t.posted_speed;
    t.update_pending = false;
  }
  if (t.icon_retry) {
    t.icon_retry = false;
    tray_add_icon(t);
  }
  const EngineState now = t.status.state;
  // Only a change into running starts the 3 s timer; the ready balloon needs the step from
  // starting to running, so an engine found already running stays silent.
  if (now == EngineState::running && prev.state != EngineState::running) {
    t.shell->set_timer(kRunningTimerId, 3000);
    if (prev.state == EngineState::starting) tray_balloon(t, tx.ready_title, t.base_url + "/v1\n" + tx.ready_line);
  }
  // Leaving running stops that timer; the 2 s poll timer keeps going.
  if (now != EngineState::running && prev.state == EngineState::running) t.shell->kill_timer(kRunningTimerId);
  // After an external engine the supervisor's "exited" is an old exit of
  // ours: announcing it now would give a stale code.
  if (now == EngineState::exited && (prev.state == EngineState::starting || prev.state == EngineState::running) &&
      !prev.external) {
    std::string text = tx.exit_code + std::to_string(t.status.exit_code);
    // For example, exit code 3 with a detail gives "exit code 3 · <detail>", followed by the log
    // hint line.
    if (!t.status.detail.empty()) text += " \u00b7 " + t.status.detail;
    tray_balloon(t, tx.exited_title, text + tx.exited_end);
  }
  tray_update_tip(t);
}

std::vector<platform::TrayMenuItem> tray_menu_items(const Tray& t) {
  const TrayTexts& tx = tray_texts(t.english);
  const EngineState st = t.status.state;
  // Indexed by command id, with 0 unused: start only from stopped or exited, stop only for an
  // engine of ours that is starting or running, and log views only when a path is known.
  bool enabled[9] = {false,
                     true,
                     true,
                     st == EngineState::stopped || st == EngineState::exited,
                     st == EngineState::starting || (st == EngineState::running && !t.status.external),
                     !t.status.log.empty(),
                     !t.context.api_log_path.empty(),
                     true,
                     true};
  std::vector<platform::TrayMenuItem> items;
  items.push_back({0, tray_state_line(t), false});
  for (unsigned id = 1; id <= 8; ++id) {
    // A separator before id 1 and before ids 3, 5 and 8 gives four groups below the disabled
    // header: {1,2}, {3,4}, {5,6,7}, {8}.
    if (id == 3 || id == 5 || id == 8) items.push_back({});
    if (id == 1) items.push_back({});
    items.push_back({id, utf8_to_wide(tx.menu[id]), enabled[id]});
  }
  return items;
}

void tray_show_menu(Tray& t) {
  if (t.menu_open) return;
  unsigned chosen = 0;
  t.menu_open = true;
  bool shown = t.shell->track_menu(tray_menu_items(t), &chosen);
  t.menu_open = false;
  // A chosen id of 0 falls to the default case and does nothing.
  if (shown) tray_command(t, chosen);
}

void tray_open(Tray& t, const std::string& target) {
  // The shell's own handler comes first; a .log path it cannot open goes to Notepad, quoted.
  if (t.shell->open(target, "", t.start_dir)) return;
  if (target.size() >= 5 && target.compare(target.size() - 4, 4, ".log") == 0) {
    t.shell->open("notepad.exe", "\"" + target + "\"", t.start_dir);
  }
}

namespace {

bool quit_needs_confirm(const EngineStatus& s) {
  return s.state == EngineState::starting || (s.state == EngineState::running && !s.external);
}

}  // namespace

void tray_command(Tray& t, unsigned id) {
  const TrayTexts& tx = tray_texts(t.english);
  std::string api_url = t.base_url + "/v1";
  std::string err;
  switch (id) {
    case kCmdOpenConsole: tray_open(t, t.base_url + "/"); break;
    case kCmdCopyApiUrl:
      // The balloon only when the clipboard took the text.
      if (t.shell->set_clipboard(utf8_to_wide(api_url))) tray_balloon(t, tx.copied_title, api_url);
      break;
    case kCmdStartEngine: {
      // Without a snapshot function the engine starts from an empty configuration map.
      ConfMap conf = t.context.config_snapshot ? t.context.config_snapshot() : ConfMap();
      if (!t.engine.start(t.start_dir, conf, &err)) {
        platform::show_message_box(tx.start_failed + err, platform::kMbIconError);
        break;
      }
      tray_balloon(t, tx.starting_title, tx.starting_text);
      auto [host, port] = t.context.engine_address();
      // Setting t.status at once shows the new state without waiting for the poller, and makes the
      // poller's next running state a change from starting that brings the ready balloon.
      t.status = t.engine.status(host, port);
      tray_update_tip(t);
      tray_request_poll(t);
      break;
    }
    case kCmdStopEngine:
      // A successful stop shows nothing; the next poll shows the change of state.
      if (!t.engine.stop(&err)) platform::show_message_box(tx.stop_failed + err, platform::kMbIconError);
      break;
    case kCmdViewEngineLog:
      if (!t.status.log.empty()) tray_open(t, t.status.log);
      break;
    case kCmdViewApiLog:
      if (!t.context.api_log_path.empty()) tray_open(t, t.context.api_log_path);
      break;
    case kCmdOpenLogsFolder: tray_open(t, t.start_dir + platform::kPathSep + "logs"); break;
    case kCmdQuit:
      // Only an engine of ours that is starting or running needs a yes, and No is the default
      // button.
      if (quit_needs_confirm(t.status) &&
          platform::show_message_box(tx.quit_confirm, platform::kMbYesNo | platform::kMbIconQuestion |
                                                          platform::kMbDefButton2) != platform::kIdYes) {
        break;
      }
      tray_quit(t);
    default: break;
  }
}

void tray_quit(Tray& t) {
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    // quitting is set under the lock before the notify, so the poller's wait wakes and returns
    // instead of polling again.
    t.quitting = true;
  }
  t.cv.notify_one();
  tray_remove_icon(t);
  t.shell->exit_process(0);
  std::abort();  // not reached: a virtual call's noreturn is not seen by the compiler
}

platform::TrayEvents tray_events(Tray& t) {
  platform::TrayEvents ev;
  // Both timers, poll and running, only ask for a poll, and the request is dropped while another
  // is pending.
  ev.timer = [&t](unsigned) { tray_request_poll(t); };
  ev.status = [&t] { tray_status_update(t); };
  ev.menu = [&t] { tray_show_menu(t); };
  ev.double_click = [&t] { tray_command(t, kCmdOpenConsole); };
  ev.taskbar_created = [&t] { tray_taskbar_created(t); };
  // Ending the session quits without the confirmation the menu asks for.
  ev.end_session = [&t] { tray_quit(t); };
  return ev;
}
