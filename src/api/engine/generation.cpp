#include "engine/generation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include "base/no_destructor.h"
#include "engine/reqstat.h"
#include "engine/settings.h"
#include "engine/text_stream.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "tokenizer/tokenizer.h"

int32_t slots_active = 0;
int32_t slots_queued = 0;
int64_t slots_busy_since_ns = 0;
namespace {
NoDestructor<std::condition_variable> slot_cv_value;
NoDestructor<std::vector<EngineClient*>> free_engine_clients_value;
}  // namespace

Mutex slot_mutex;
std::condition_variable& slot_cv = *slot_cv_value;
std::vector<EngineClient*>& free_engine_clients = *free_engine_clients_value;
std::atomic<uint64_t> req_seq{0};
double slot_wait_s = 1.0;

const char kEngineRejectedMessage[] =
    "the engine rejected this request. Check /health for what this build supports, and that the prompt fits "
    "the context.";

namespace {

const char kRejectLong[] =
    "the engine rejected this request. Check /health for what this build supports, and that the prompt fits "
    "the context; the context is shared by concurrent requests, so it may also be full right now (retry "
    "later).";
const char kAbortedShared[] =
    "the engine aborted this request: concurrent requests filled the shared context (earlier requests keep "
    "it). Retry when the server is less busy.";

// One line, formatted into one buffer and written with one call so that the
// lines of concurrent runs never interleave.
void log_line(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    std::fwrite(small, 1, static_cast<size_t>(n), stderr);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  std::fwrite(big.data(), 1, static_cast<size_t>(n), stderr);
}

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Microseconds or counts to a record field: NaN and negatives 0, large values the maximum.
uint32_t sat(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return kU32Max;
  return static_cast<uint32_t>(v);
}

uint32_t clamp_u32(int64_t v) {
  if (v <= 0) return 0;
  if (v >= static_cast<int64_t>(kU32Max)) return kU32Max;
  return static_cast<uint32_t>(v);
}

// Restores slots_queued when a queued run leaves the admission loop other
// than by admission (a give-up or an exception from the liveness callback).
struct QueuedGuard {
  bool counted = false;
  ~QueuedGuard() {
    if (!counted) return;
    {
      MutexLock lk(slot_mutex);
      --slots_queued;
    }
    slot_cv.notify_all();
  }
};

}  // namespace

SlotCounts slot_counts() {
  MutexLock lk(slot_mutex);
  return SlotCounts{slot_limit, slots_active, slots_queued, slots_busy_since_ns};
}

SlotLease::SlotLease(SlotLease&& other) noexcept : held(other.held), client(other.client) {
  other.held = false;
  other.client = nullptr;
}

SlotLease::~SlotLease() {
  if (!held) return;
  {
    MutexLock lk(slot_mutex);
    free_engine_clients.push_back(client);
    --slots_active;
  }
  // Woken waiters find the mutex free (slot_cv is never destroyed).
  slot_cv.notify_all();
}

namespace {

// Waits for a free slot and takes a pooled client. While queued, `alive_tick`
// runs at once and after each wait of up to slot_wait_s; a false result gives
// up (the lease comes back not held).
SlotLease admit(const GenAliveFn& alive_tick, const GenWaitFn& before_wait) {
  SlotLease lease;
  QueuedGuard queued;
  MutexLock lk(slot_mutex);
  if (slots_active >= slot_limit) {
    ++slots_queued;
    queued.counted = true;
  }
  while (slots_active >= slot_limit) {
    if (!alive_tick) {
      while (slots_active >= slot_limit) slot_cv.wait(lk.native());
      break;
    }
    lk.unlock();
    bool ok = alive_tick();
    if (ok && before_wait) before_wait();
    lk.lock();
    if (!ok) return lease;  // the guard restores the queue count (after lk is released)
    if (slots_active >= slot_limit) {
      slot_cv.wait_for(lk.native(), std::chrono::duration<double>(slot_wait_s));
    }
  }
  if (queued.counted) {
    --slots_queued;
    queued.counted = false;
  }
  if (slots_active++ == 0) slots_busy_since_ns = steady_now_ns();
  lease.client = free_engine_clients.back();
  free_engine_clients.pop_back();
  lease.held = true;
  return lease;
}

// The GEN request for run `id`: the budget is what the context leaves after
// the prompt (400 when nothing), cut to the asked max_tokens. Moves the prompt
// ids (the run hands them back) and the image pixels out of `spec`; records
// the budget in `out`.
EngineRequest make_engine_request(GenSpec& spec, int64_t id, GenOutcome* out) {
  const int64_t room = static_cast<int64_t>(context_len) - static_cast<int64_t>(spec.prompt.size());
  if (room <= 0) http::fail(400, kEngineRejectedMessage, "invalid_request_error", "null");
  const int32_t max_new =
      spec.max_tokens > 0 ? static_cast<int32_t>(std::min<int64_t>(spec.max_tokens, room)) : static_cast<int32_t>(room);

  EngineRequest req;
  req.id = id;
  req.max_new = max_new;
  req.stop_ids = kStopTokenIds;
  req.prompt = std::move(spec.prompt);
  req.sampling = spec.sampling;
  req.grids = spec.image_grids;
  req.images = std::move(spec.image_pixels);
  spec.image_pixels.clear();
  req.snaps = spec.snapshot_positions;
  req.ckpt = ckpt_token_ids;

  out->max_tokens = max_new;
  if (max_new < spec.max_tokens) out->clamped_from = spec.max_tokens;
  return req;
}

// Token cache: the prompt and every generated id, also those after a cancel,
// up to the first id outside the vocabulary (the cache file holds no others).
void update_token_cache(const std::vector<int32_t>& prompt, const std::vector<int32_t>& generated) {
  const int32_t vocab = tokenizer.vocab_size();
  const auto gen_end =
      std::find_if(generated.begin(), generated.end(), [vocab](int32_t t) { return t < 0 || t >= vocab; });
  std::vector<int32_t> ids;
  ids.reserve(prompt.size() + static_cast<size_t>(gen_end - generated.begin()));
  ids.insert(ids.end(), prompt.begin(), prompt.end());
  ids.insert(ids.end(), generated.begin(), gen_end);
  if (token_cache.budget > 0 && !ids.empty() && ids.size() <= token_cache.budget) {
    std::shared_ptr<TokenCache::Entry> entry = TokenCache::make_entry(std::move(ids));
    {
      MutexLock lk(token_cache.mutex);
      token_cache.insert(std::move(entry));
    }
    if (!token_cache.path.empty()) {
      try {
        token_cache.save();
      } catch (...) {
      }
    }
  }
}

void log_run_end(int64_t id, const GenOutcome& out) {
  log_line("REQ %lld end finish=%s prompt=%lld gen=%lld ttft=%.0fms prefill=%.0fms decode=%.0fms cached=%d%s\n",
           static_cast<long long>(id), out.finish_reason.c_str(), static_cast<long long>(out.prompt_tokens),
           static_cast<long long>(out.completion_tokens), out.ttft_ms, out.prefill_ms, out.decode_ms, out.cached_tokens,
           out.stopped ? " (stop)" : (out.client_gone ? " (client gone)" : ""));
  if (out.mtp_rounds > 0) {
    double acc =
        out.mtp_proposed != 0 ? (static_cast<double>(out.mtp_commit) - out.mtp_rounds) * 100.0 / out.mtp_proposed : 0.0;
    log_line("REQ %lld mtp rounds=%d commit=%d proposed=%d acc=%.1f%%\n", static_cast<long long>(id), out.mtp_rounds,
             out.mtp_commit, out.mtp_proposed, acc);
  }
}

// The statistics record of a finished run; a store failure is not the request's.
void record_run(int64_t id, const GenOutcome& out, const EngineResult& res, bool with_images) {
  reqstat::QEntry e;
  e.ts_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  e.req_seq = static_cast<uint64_t>(id);
  e.prompt_tokens = clamp_u32(out.prompt_tokens);
  e.cached_tokens = clamp_u32(out.cached_tokens);
  e.output_tokens = clamp_u32(out.completion_tokens);
  e.proposed = clamp_u32(out.mtp_proposed);
  e.commit = clamp_u32(out.mtp_commit);
  e.rounds = clamp_u32(out.mtp_rounds);
  e.prefill_us = sat(out.prefill_ms * 1000.0);
  e.decode_us = sat(out.decode_ms * 1000.0);
  e.ttft_us = sat(out.ttft_ms * 1000.0);
  uint32_t code = reqstat::kFinishStop;
  if (out.client_gone || res.finish == "cancel") {
    code = reqstat::kFinishCancel;
  } else if (out.finish_reason == "length") {
    code = reqstat::kFinishLength;
  }
  e.flags = code | (static_cast<uint32_t>(res.drafter & reqstat::kDrafterMask) << reqstat::kDrafterShift) |
            (with_images ? reqstat::kImagesFlag : 0u);
  try {
    reqstat::append(e);
  } catch (...) {
  }
}

}  // namespace

GenOutcome run_generation(GenSpec& spec, const GenTextFn& on_text, const std::string& req_id, const GenAliveFn& alive,
                          const GenWaitFn& before_wait) {
  GenOutcome out;
  // A run cut short because its client left ends as a cancel does.
  out.finish_reason = "stop";
  GenAliveFn alive_tick;
  if (alive) {
    alive_tick = [&out, &alive]() {
      bool ok = alive();
      if (!ok) out.client_gone = true;
      return ok;
    };
  }

  SlotLease lease = admit(alive_tick, before_wait);
  if (!lease.held) return out;
  EngineClient& client = *lease.client;
  if (before_wait) before_wait();

  // Connect; a pooled connection that the engine closed since its last run
  // (an engine restart) is dropped first and made anew.
  {
    client.close_if_peer_closed();
    std::string err;
    if (!ensure_connected(client, engine_addr, &err)) {
      log_line("REQ %s 502 engine connect failed: %s\n", req_id.c_str(), err.c_str());
      http::fail(502, "engine not reachable: " + err, "server_error", "server_error");
    }
  }

  const int64_t id = static_cast<int64_t>(++req_seq);
  EngineRequest req = make_engine_request(spec, id, &out);

  TextStream ts(
      spec.stop, [](int32_t tok) { return tokenizer.decode_bytes({tok}, false); }, on_text);

  log_line("REQ %lld start %s prompt=%zu max=%d %s\n", static_cast<long long>(id), req_id.c_str(), req.prompt.size(),
           out.max_tokens, spec.sampling.sampled ? "sampled" : "greedy");

  EngineResult res = client.generate(
      req, [&ts](int32_t tok, float lp) { return ts.on_engine_token(tok, lp); }, alive_tick, before_wait);
  spec.prompt = std::move(req.prompt);
  if (before_wait) before_wait();

  if (!res.done) {
    // A client that left (also during the upload) is owed nothing: no error
    // reply, no end line, no statistics record.
    if (out.client_gone || ts.client_gone) {
      out.client_gone = true;
      return out;
    }
    if (res.timed_out) http::fail(504, "engine timed out while generating", "server_error", "server_error");
    http::fail(502, "engine connection lost", "server_error", "server_error");
  }

  if (res.finish != "error") update_token_cache(spec.prompt, res.tokens);

  if (ts.client_gone) out.client_gone = true;
  out.stopped = ts.stopped;
  if (!out.stopped && !out.client_gone) ts.final_flush();
  if (ts.client_gone) out.client_gone = true;

  out.text = std::move(ts.released);
  out.ttft_ms = ts.ttft_ms;
  out.prompt_tokens = res.prompt_tokens;
  out.prefill_ms = res.prefill_ms;
  out.decode_ms = res.decode_ms;
  out.cached_tokens = res.cached_tokens;
  out.mtp_rounds = res.mtp_rounds;
  out.mtp_commit = res.mtp_commit;
  out.mtp_proposed = res.mtp_proposed;
  out.completion_tokens = res.gen_tokens > 0 ? res.gen_tokens : ts.tokens_seen;
  out.logprobs = std::move(res.logprobs);

  if (res.finish == "error") {
    if (ts.tokens_seen > 0) {
      log_line("REQ %lld aborted by the engine after %lld tokens (shared KV context full)\n",
               static_cast<long long>(id), static_cast<long long>(ts.tokens_seen));
      http::fail(503, kAbortedShared, "server_error", "server_error");
    }
    http::fail(400, slot_limit >= 2 ? kRejectLong : kEngineRejectedMessage, "invalid_request_error", "null");
  }

  if (out.stopped) {
    out.finish_reason = "stop";
  } else if (res.finish == "length") {
    out.finish_reason = "length";
  } else {
    out.finish_reason = "stop";
  }

  log_run_end(id, out);
  record_run(id, out, res, !spec.image_grids.empty());
  return out;
}
