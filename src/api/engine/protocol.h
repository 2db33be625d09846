#pragma once
// The engine's line protocol: the "GEN" request line, image frame headers,
// number formats, and the reading of "T", "D" and "INFO" reply lines.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image_pixels.h"

// Patch grid of one image.
struct ImageGrid {
  int32_t t = 0;
  int32_t h = 0;
  int32_t w = 0;
};

// How a generation picks its tokens: the routes' defaults, greedy until
// `sampled` is set.
struct Sampling {
  bool sampled = false;
  float temperature = 1.0f;
  int32_t top_k = 20;
  float top_p = 0.95f;
  float min_p = 0.0f;
  uint64_t seed = 0;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::vector<std::pair<int32_t, float>> logit_bias;
  bool logprobs = false;
};

// One generation request as sent to the engine.
struct EngineRequest {
  int64_t id = 0;
  int32_t max_new = 0;
  std::vector<int32_t> stop_ids;
  std::vector<int32_t> prompt;
  Sampling sampling;
  std::vector<ImageGrid> grids;
  std::vector<ImagePixels> images;
  std::vector<int64_t> snaps;
  std::vector<int32_t> ckpt;
};

// Outcome of one generation.
struct EngineResult {
  bool done = false;
  bool timed_out = false;
  std::string finish;
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;
  int64_t prompt_tokens = 0;
  int64_t gen_tokens = 0;
  double prefill_ms = 0.0;
  double decode_ms = 0.0;
  int32_t drafter = 0;
  int32_t mtp_rounds = 0;
  int32_t mtp_commit = 0;
  int32_t cached_tokens = 0;
  int32_t mtp_proposed = 0;
};

// Floats per image patch, and the frame magic (bytes "1MIV" on the wire).
inline constexpr size_t kFloatsPerPatch = 1536;
inline constexpr uint32_t kImageFrameMagic = 0x56494D31u;
inline constexpr size_t kImageFrameHeaderSize = 16;

// The "GEN" line including its "\n". Formats only; the image checks are the
// caller's. The second form writes it over `*out`, reusing its capacity.
std::string format_gen_line(const EngineRequest& req);
void format_gen_line(const EngineRequest& req, std::string* out);

// A float widened to double and written like "%.9g" (two-digit exponents on
// every platform), so it reads back to the same float.
std::string format_float(float value);

// The 16-byte little-endian header of an image frame with `float_count` floats.
std::array<unsigned char, kImageFrameHeaderSize> image_frame_header(size_t float_count);

// Whether the grids and images may be sent: as many grids as images, every
// t, h, w at least 1, t*h*w at most 2^32-1, and exactly t*h*w*1536 floats each.
bool images_valid(const std::vector<ImageGrid>& grids, const std::vector<ImagePixels>& images);

// Splits at runs of whitespace (space, tab, CR, LF, VT, FF).
std::vector<std::string_view> split_words(std::string_view line);

// A number read the way atof reads one: the longest leading decimal number,
// 0 when there is none. "inf"/"nan" words give 0; values beyond the double
// range saturate to +-DBL_MAX.
double read_number(std::string_view word);

// A whole word as a signed integer ("+" allowed), or nullopt.
std::optional<int64_t> read_int64(std::string_view word);

enum class ReplyKind { other, token, done };

// Reads one received line for request `id`. A "T" line of that request gives
// `token` with `*token` and `*logprob` set (logprob 0 when absent, unreadable
// or not finite); a "D" line gives `done` with `result`'s done flag, finish
// word and counters filled (tokens untouched). Anything else gives `other`.
ReplyKind parse_reply_line(std::string_view line, int64_t id, int32_t* token, float* logprob, EngineResult* result);

// The values start-up takes from an "INFO" reply. Words after the first are
// read as integers up to the first that is not one; `count` is how many were
// read. Each value is set only when present and in range: context length
// (word 2) and KV pool (word 13) in 1..2147483647, slots (word 9) in 1..64.
struct InfoValues {
  size_t count = 0;
  std::optional<int32_t> context_len;
  std::optional<int32_t> slots;
  std::optional<int32_t> kv_pool;
};
InfoValues parse_info_reply(std::string_view line);
