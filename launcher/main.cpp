// tavrin-launch: starts build/tavrin-win from the launcher's own folder, with
// that folder as working directory, and exits without waiting.
#include <filesystem>
#include <string>

#include "launch_plan.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

int fail(const std::string& text) {
  platform::show_message_box(text, platform::kMbIconError, "tavrin-launch");
  return 1;
}

}  // namespace

int main() {
  uint32_t code = 0;
  LaunchPlan plan = launch_plan(platform::self_exe_path(&code), platform::kPathSep);
  // Without its own folder the launcher would start whatever lies below the
  // caller's current folder.
  if (plan.dir.empty()) return fail("Failed to start " + plan.target + ", error " + std::to_string(code));
  std::error_code ec;
  if (!std::filesystem::exists(platform::narrow_path(plan.target), ec)) {
    return fail(
        "Missing build\\tavrin-win.exe — build the project first (build_win.bat).\n"
        "缺少 build\\tavrin-win.exe —— 请先编译（build_win.bat）。");
  }
  platform::SpawnRequest req;
  req.exe = plan.target;
  req.inherit_env = true;
  req.cwd = plan.dir;
  if (!platform::spawn_detached(req, &code)) {
    return fail("Failed to start " + plan.target + ", error " + std::to_string(code));
  }
  return 0;
}
