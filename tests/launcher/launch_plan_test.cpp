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
      {"tavrin-launch.exe", '\\', "."},
      {"", '/', "."},
  };
  for (const Case& c : cases) {
    LaunchPlan plan = launch_plan(c.path, c.sep);
    EXPECT_EQ(plan.dir, c.dir) << c.path;
    EXPECT_EQ(plan.target, std::string(c.dir) + c.sep + "build" + c.sep + "tavrin-win" + exe) << c.path;
  }
}

}  // namespace
