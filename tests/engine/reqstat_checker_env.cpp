// Runs the Python checker once, at the end of the program, over every
// directory the statistics tests queued.
#include <mutex>

#include <gtest/gtest.h>

#include "support/reqstat_test_util.h"

namespace reqstat_test {
namespace {

std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& queue() {
  static std::vector<std::string> q;
  return q;
}

class CheckerEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    std::string args;
    {
      std::lock_guard<std::mutex> lock(queue_mutex());
      for (const auto& d : queue()) args += " '" + d + "'";
    }
    if (args.empty()) return;
    const CheckerRun run = run_checker(args);
    if (run.available && run.rc != 0) ADD_FAILURE() << "reqstat_check.py:" << args << "\n" << run.output;
  }
};

testing::Environment* const env [[maybe_unused]] = testing::AddGlobalTestEnvironment(new CheckerEnvironment);

}  // namespace

void expect_checker_passes(const std::string& dir) {
  std::lock_guard<std::mutex> lock(queue_mutex());
  queue().push_back(dir);
}

}  // namespace reqstat_test
