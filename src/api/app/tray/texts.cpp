#include "app/tray/texts.h"

namespace {

const TrayTexts kEnglish = {
    {"", "Open console", "Copy API URL", "Start engine", "Stop engine", "View engine log", "View API log",
     "Open logs folder", "Quit"},
    "Tavrin engine\u00b7starting\u2026",
    "Tavrin engine\u00b7running (external)",
    "Tavrin engine\u00b7running",
    "Tavrin engine\u00b7exited",
    "Tavrin engine\u00b7stopped",
    "Engine ready",
    "Double-click the icon to open the console; right-click for more",
    "Engine exited",
    "exit code ",
    "\nRight-click the icon to view the engine log",
    "Engine starting",
    "A cold start can take a few minutes; you'll be notified when ready.",
    "Copied",
    "Failed to start the engine: ",
    "Failed to stop the engine: ",
    "Quitting stops the engine; any ongoing generation will be interrupted.\nQuit now?",
    "Tavrin started",
    "Double-click the icon to open the console; start the engine from the console or the right-click menu.",
    "Cannot create tray window, error ",
    "accept",
};

const TrayTexts kChinese = {
    {"", "打开控制台", "复制 API 地址", "启动引擎", "停止引擎", "查看引擎日志", "查看 API 日志", "打开日志文件夹",
     "退出"},
    "Tavrin引擎\u00b7启动中\u2026",
    "Tavrin引擎\u00b7运行中（外部）",
    "Tavrin引擎\u00b7运行中",
    "Tavrin引擎\u00b7已退出",
    "Tavrin引擎\u00b7已停止",
    "引擎已就绪",
    "双击图标打开控制台，右键查看更多",
    "引擎已退出",
    "退出码 ",
    "\n右键图标查看引擎日志",
    "引擎启动中",
    "冷启动可能要几分钟，就绪后会再提示。",
    "已复制",
    "启动引擎失败：",
    "停止引擎失败：",
    "退出会同时停止引擎，正在进行的生成会中断。\n确定退出？",
    "Tavrin 已启动",
    "双击图标打开控制台；引擎需在控制台或右键菜单中手动启动。",
    "无法创建托盘窗口，错误码 ",
    "接受率",
};

}  // namespace

std::u16string cut_units(const std::u16string& s, size_t max_units) {
  return s.size() <= max_units ? s : s.substr(0, max_units);
}

const TrayTexts& tray_texts(bool english) { return english ? kEnglish : kChinese; }

std::u16string tray_state_text(const EngineStatus& status, bool english) {
  const TrayTexts& t = tray_texts(english);
  const char* s = t.stopped;
  if (status.state == "starting") {
    s = t.starting;
  } else if (status.state == "running") {
    s = status.external ? t.running_external : t.running;
  } else if (status.state == "exited") {
    s = t.exited;
  }
  return utf8_to_wide(s);
}
