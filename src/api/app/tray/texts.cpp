/*
 * Holds the tray's fixed English and Chinese texts as two tables of UTF-8 literals and maps an
 * engine status to its state line; callers convert to UTF-16 and cut to the shell's limits.
 */
#include "app/tray/texts.h"

namespace {

// String literals have static storage, so the plain const char* pointers in this table stay valid
// for the whole process.
const TrayTexts kEnglish = {
    .menu = {"", "Open console", "Copy API URL", "Start engine", "Stop engine", "View engine log", "View API log",
             "Open logs folder", "Quit"},
    .starting = "Tavrin engine\u00b7starting\u2026",
    .running_external = "Tavrin engine\u00b7running (external)",
    .running = "Tavrin engine\u00b7running",
    .exited = "Tavrin engine\u00b7exited",
    .stopped = "Tavrin engine\u00b7stopped",
    .ready_title = "Engine ready",
    .ready_line = "Double-click the icon to open the console; right-click for more",
    .exited_title = "Engine exited",
    .exit_code = "exit code ",
    .exited_end = "\nRight-click the icon to view the engine log",
    .starting_title = "Engine starting",
    .starting_text = "A cold start can take a few minutes; you'll be notified when ready.",
    .copied_title = "Copied",
    .start_failed = "Failed to start the engine: ",
    .stop_failed = "Failed to stop the engine: ",
    .quit_confirm = "Quitting stops the engine; any ongoing generation will be interrupted.\nQuit now?",
    .started_title = "Tavrin started",
    .started_line =
        "Double-click the icon to open the console; start the engine from the console or the right-click menu.",
    .window_failed = "Cannot create tray window, error ",
    .accept = "accept",
};

// Field for field the same layout as kEnglish; a field added to TrayTexts and left out here would
// be a null pointer.
const TrayTexts kChinese = {
    .menu = {"", "打开控制台", "复制 API 地址", "启动引擎", "停止引擎", "查看引擎日志", "查看 API 日志",
             "打开日志文件夹", "退出"},
    .starting = "Tavrin引擎\u00b7启动中\u2026",
    .running_external = "Tavrin引擎\u00b7运行中（外部）",
    .running = "Tavrin引擎\u00b7运行中",
    .exited = "Tavrin引擎\u00b7已退出",
    .stopped = "Tavrin引擎\u00b7已停止",
    .ready_title = "引擎已就绪",
    .ready_line = "双击图标打开控制台，右键查看更多",
    .exited_title = "引擎已退出",
    .exit_code = "退出码 ",
    .exited_end = "\n右键图标查看引擎日志",
    .starting_title = "引擎启动中",
    .starting_text = "冷启动可能要几分钟，就绪后会再提示。",
    .copied_title = "已复制",
    .start_failed = "启动引擎失败：",
    .stop_failed = "停止引擎失败：",
    .quit_confirm = "退出会同时停止引擎，正在进行的生成会中断。\n确定退出？",
    .started_title = "Tavrin 已启动",
    .started_line = "双击图标打开控制台；引擎需在控制台或右键菜单中手动启动。",
    .window_failed = "无法创建托盘窗口，错误码 ",
    .accept = "接受率",
};

}  // namespace

std::u16string cut_units(const std::u16string& s, size_t max_units) {
  // Counts UTF-16 units, so a character outside the basic plane counts as two; for example, a
  // limit of 95 keeps units 0 to 94.
  return s.size() <= max_units ? s : s.substr(0, max_units);
}

const TrayTexts& tray_texts(bool english) { return english ? kEnglish : kChinese; }

std::u16string tray_state_text(const EngineStatus& status, bool english) {
  const TrayTexts& t = tray_texts(english);
  // Stopped is the default, so any state other than starting, running and exited shows as stopped.
  const char* s = t.stopped;
  if (status.state == EngineState::starting) {
    s = t.starting;
  } else if (status.state == EngineState::running) {
    s = status.external ? t.running_external : t.running;
  } else if (status.state == EngineState::exited) {
    s = t.exited;
  }
  return utf8_to_wide(s);
}
