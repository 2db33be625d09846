#include "launch_plan.h"

#include "platform/paths.h"

LaunchPlan launch_plan(const std::string& exe_path, char sep) {
  size_t cut = exe_path.find_last_of("\\/");
  LaunchPlan plan;
  plan.dir = cut == std::string::npos ? "." : exe_path.substr(0, cut);
  plan.target = plan.dir + sep + "build" + sep + "tavrin-win" + platform::kExeSuffix;
  return plan;
}
