#pragma once
// Peak resident size of this process (VmHWM), in kB; -1 when unreadable.
#include <fstream>
#include <string>

inline long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
