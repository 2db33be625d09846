/*
 * Splits the launcher's path at its last slash or backslash and puts the tray program below that
 * folder.
 */
#include "launch_plan.h"

#include "platform/paths.h"

LaunchPlan launch_plan(const std::string& exe_path, char sep) {
  size_t cut = exe_path.find_last_of("\\/");
  LaunchPlan plan;
  const std::string below = std::string("build") + sep + "tavrin-win" + platform::kExeSuffix;
  if (cut == std::string::npos) {
    plan.target = below;
    return plan;
  }
  plan.dir = exe_path.substr(0, cut);
  plan.target = plan.dir + sep + below;
  return plan;
}
