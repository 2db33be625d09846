#pragma once
// One generation for the generation routes: waits for a slot, takes a pooled
// engine connection, sends the request, streams the text to the route's
// callback, updates the token cache, logs and records the run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "engine/engine_client.h"
#include "engine/protocol.h"
#include "image/image_input.h"

// One generation's input, filled by the routes.
struct GenSpec {
  std::vector<int32_t> prompt;  // image placeholders already expanded
  int32_t max_tokens = 0;       // 0 or less: as much as the context allows
  Sampling sampling;
  std::vector<std::string> stop;  // none empty
  std::vector<ImageGrid> image_grids;
  std::vector<ImagePixels> image_pixels;  // moved out by run_generation
  std::vector<int64_t> snapshot_positions;
};

// One generation's result.
struct GenOutcome {
  std::string text;
  std::string finish_reason;  // "stop" or "length"
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
  double ttft_ms = 0;
  int32_t cached_tokens = 0;
  int32_t mtp_rounds = 0;
  int32_t mtp_commit = 0;
  int32_t mtp_proposed = 0;
  int32_t max_tokens = 0;    // budget sent to the engine
  int32_t clamped_from = 0;  // the asked budget when it was cut to fit, else 0
  std::vector<float> logprobs;
  bool stopped = false;
  bool client_gone = false;
};

// Slot state, guarded by slot_mutex (req_seq is atomic). The lock is
// released before any engine I/O.
extern Mutex slot_mutex ACQUIRED_AFTER(image_input_mutex) ACQUIRED_BEFORE(engine_connect_mutex);
extern int32_t slots_active GUARDED_BY(slot_mutex);
extern int32_t slots_queued GUARDED_BY(slot_mutex);
extern int64_t slots_busy_since_ns GUARDED_BY(slot_mutex);  // steady clock; when slots_active last left 0
extern std::condition_variable& slot_cv;
// The pooled clients no run holds; changes together with slots_active.
extern std::vector<EngineClient*>& free_engine_clients GUARDED_BY(slot_mutex);
extern std::atomic<uint64_t> req_seq;
// Longest wait on slot_cv between liveness calls while queued, in seconds.
extern double slot_wait_s;

// The slot counters as one reading, taken under slot_mutex, for readers on
// other threads.
struct SlotCounts {
  int32_t limit = 0;
  int32_t active = 0;
  int32_t queued = 0;
  int64_t busy_since_ns = 0;
};
SlotCounts slot_counts() EXCLUDES(slot_mutex);

// A run's hold on its slot: gives the slot and the client back when it ends.
struct SlotLease {
  bool held = false;
  EngineClient* client = nullptr;

  SlotLease() = default;
  SlotLease(SlotLease&& other) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease();
};

// The 400 refusal of a prompt the engine cannot take (too long for the
// context, or no ids at all).
extern const char kEngineRejectedMessage[];

using GenTextFn = std::function<bool(const std::string&)>;  // false: client gone
using GenAliveFn = std::function<bool()>;                   // false: client gone
// Runs before each wait (for a slot, the connection, the engine's lines) and
// once the engine's part ends, so that output the callbacks made can leave.
using GenWaitFn = std::function<void()>;

// Runs one generation. Moves spec.image_pixels out. Failures are raised as
// http::Error. Callbacks run on the calling thread.
GenOutcome run_generation(GenSpec& spec, const GenTextFn& on_text, const std::string& req_id, const GenAliveFn& alive,
                          const GenWaitFn& before_wait = nullptr);
