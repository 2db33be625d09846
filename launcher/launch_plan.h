#pragma once
// Where tavrin-launch finds the tray program: build/tavrin-win below its own folder.
#include <string>

struct LaunchPlan {
  std::string dir;     // the launcher's folder: the working directory of the start
  std::string target;  // dir + sep + "build" + sep + "tavrin-win" (+ ".exe" on Windows)
};

// `exe_path` up to its last backslash or slash. A path with neither (or none
// at all) gives no folder: "" and the target "build" + sep + "tavrin-win",
// which is never started from whatever the current folder is.
LaunchPlan launch_plan(const std::string& exe_path, char sep);
