/*
 * Checks that launch_plan cuts a launcher path at its last slash or backslash, whichever comes
 * later, and builds the target below that folder using the separator it is given.
 */
#include <gtest/gtest.h>

#include "launch_plan.h"
#include "platform/paths.h"

namespace {

TEST(LaunchPlan, FolderOfTheLauncher) {
  const std::string exe = platform::kExeSuffix;
  struct Case {
    const char* path;
    char sep;
    const char* dir;
  } cases[] = {
      {"C:\\Tavrin\\tavrin-launch.exe", '\\', "C:\\Tavrin"},
      {"/opt/tavrin/tavrin-launch", '/', "/opt/tavrin"},
      {"C:\\Tavrin/sub\\tavrin-launch.exe", '\\', "C:\\Tavrin/sub"},
      {"C:/Tavrin\\sub/tavrin-launch.exe", '\\', "C:/Tavrin\\sub"},
      {"tavrin-launch.exe", '\\', ""},
      {"", '/', ""},
  };
  for (const Case& c : cases) {
    LaunchPlan plan = launch_plan(c.path, c.sep);
    EXPECT_EQ(plan.dir, c.dir) << c.path;
    const std::string below = std::string("build") + c.sep + "tavrin-win" + exe;
    // With no folder, as for a bare file name or an empty path, the target is the relative build
    // path alone; otherwise it is dir, then the separator, then that path.
    EXPECT_EQ(plan.target, *c.dir ? c.dir + std::string(1, c.sep) + below : below) << c.path;
  }
}

}  // namespace
