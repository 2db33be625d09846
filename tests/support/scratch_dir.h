#pragma once
// A folder of one test's own in the working directory: made empty when the
// object is made, removed with everything in it when the object goes, also
// when the test fails, so a run leaves the working directory as it found it.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

class ScratchDir {
 public:
  // `name` is one folder name; by default "<suite>.<test>" of the running test.
  explicit ScratchDir(std::string name = current_test_name()) : path_(std::move(name)) {
    remove(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { remove(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Relative to the working directory, as given.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static std::string current_test_name() {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : "scratch";
  }

 private:
  // Also what a test made read-only.
  static void remove(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
    const auto open_up = [](const fs::path& p) {
      std::error_code ignored;
      if (!fs::is_symlink(p, ignored)) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    open_up(path);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      open_up(it->path());
    }
    fs::remove_all(path, ec);
  }

  std::string path_;
};
