#pragma once
// Linux: what is left of a process or a process group, read from /proc. A
// zombie counts as gone: an init that does not reap keeps zombies around.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proc_group {

// State letter and process group of a process; false when it does not exist.
inline bool stat_of(int pid, char* state, int* pgrp) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  int ppid = 0;
  return static_cast<bool>(rest >> *state >> ppid >> *pgrp);
}

inline bool gone_or_zombie(int pid) {
  char state = 0;
  int pgrp = 0;
  return !stat_of(pid, &state, &pgrp) || state == 'Z';
}

// Processes of group `pgid` that are neither gone nor zombies, by pid.
inline std::vector<int> live_members(int pgid) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    char state = 0;
    int pgrp = 0;
    if (pid > 0 && stat_of(pid, &state, &pgrp) && pgrp == pgid && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Processes other than zombies whose program is the file `exe`, by pid.
inline std::vector<int> live_running(const std::string& exe) {
  std::vector<int> out;
  char want[PATH_MAX];
  if (!realpath(exe.c_str(), want)) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    char got[PATH_MAX];
    ssize_t n = pid > 0 ? readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), got, sizeof got - 1) : -1;
    if (n <= 0) continue;
    got[n] = '\0';
    if (std::string(got) == want && !gone_or_zombie(pid)) out.push_back(pid);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Processes other than zombies whose environment holds the entry `entry`
// ("NAME=value"), by pid.
inline std::vector<int> live_with_env(const std::string& entry) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        if (!gone_or_zombie(pid)) out.push_back(pid);
        break;
      }
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Zombie children of this process, by pid.
inline std::vector<int> own_zombies() {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && state == 'Z' && ppid == getpid()) out.push_back(pid);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits up to `timeout_ms` for the group to have no live member.
inline bool group_ends(int pgid, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!live_members(pgid).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace proc_group
