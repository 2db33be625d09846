#pragma once
// Every text the tray shows, in English and Chinese.
#include <cstddef>
#include <string>

#include "ops/supervisor.h"
#include "platform/wide_text.h"

using platform::utf8_to_wide;

// The first `max_units` UTF-16 units of `s`.
std::u16string cut_units(const std::u16string& s, size_t max_units);

struct TrayTexts {
  const char* menu[9];  // by command id; [0] unused
  const char* starting;
  const char* running_external;
  const char* running;
  const char* exited;
  const char* stopped;
  const char* ready_title;
  const char* ready_line;
  const char* exited_title;
  const char* exit_code;
  const char* exited_end;
  const char* starting_title;
  const char* starting_text;
  const char* copied_title;
  const char* start_failed;
  const char* stop_failed;
  const char* quit_confirm;
  const char* started_title;
  const char* started_line;
  const char* window_failed;
  const char* accept;  // inside the speed text
};

const TrayTexts& tray_texts(bool english);
// The state line for `status` (menu header and first tooltip line).
std::u16string tray_state_text(const EngineStatus& status, bool english);
