#pragma once
// GET /reqstat/summary, /reqstat/tail and /reqstat/page: read-only views of
// the request statistics files.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/reqstat.h"
#include "http/types.h"

// Names of a record's finish code (flag bits 0-3) and drafter id (bits 4-7).
const char* finish_name(uint32_t flags);
const char* drafter_name(uint32_t flags);

// "YYYY-MM-DD" (sign on the year, blanks before each number, one-digit
// fields and trailing text allowed) as UTC milliseconds: the day's start, or
// its last millisecond when `end_of_day`. Days before 1970 give 0. False, with
// *ms unchanged, for a refused text or a value beyond int64.
bool parse_day_ms(const std::string& text, bool end_of_day, uint64_t* ms);

nlohmann::ordered_json qentry_to_json(const reqstat::QEntry& e);

void handle_reqstat_summary(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_reqstat_tail(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_reqstat_page(const http::Request& req, http::Response* res, http::Stream* stream);
