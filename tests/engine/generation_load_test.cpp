// Many runs at once against one and four slots: a mix of normal runs,
// give-ups while queued, stop strings, gone clients and engine faults, with a
// watcher checking the slot counts the way the health route reads them.
// TAVRIN_GEN_LOAD_S lengthens each round (seconds; default 2).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "generation_test_util.h"
#include "platform/parse_int.h"
#include "support/reqstat_test_util.h"

namespace gen_test {
namespace {

enum Kind { kNormal, kStop, kTextGone, kGiveUp, kEngineError, kClose, kSilent, kKinds };

json reply_for(int32_t kind) {
  switch (kind) {
    case kStop: return json{{"tokens", ids_of("abSTOPcdef")}};
    case kTextGone: return json{{"flood", {{"count", 2000}}}, {"gap_ms", 1}};
    case kGiveUp: return json{{"flood", {{"count", 200}}}, {"gap_ms", 1}};
    case kEngineError: return json{{"tokens", json::array()}, {"finish", "error"}};
    case kClose: return json{{"tokens", {65, 66, 67}}, {"fault", {{"close", "after_tokens"}, {"tokens", 1}}}};
    case kSilent: return json{{"silent", true}};
    default: return json{{"tokens", ids_of("hello there")}, {"gap_ms", 1}};
  }
}

double load_seconds() {
  auto v = platform::env_get("TAVRIN_GEN_LOAD_S");
  int32_t s = v ? platform::parse_int32(*v).value : 0;
  return s > 0 ? s : 2.0;
}

struct Tally {
  std::atomic<int64_t> ok{0}, gave_up{0}, err400{0}, err502{0}, err504{0}, other{0};
};

// One run of `kind` on the calling thread.
void one_run(int32_t kind, Tally& t) {
  GenSpec s;
  s.prompt = {kind, 65, 66};
  if (kind == kStop) s.stop = {"STOP"};
  int pieces = 0;
  GenTextFn on_text = [&](const std::string&) { return kind != kTextGone || ++pieces < 3; };
  int ticks = 0;
  GenAliveFn alive = [&] { return kind != kGiveUp || ++ticks < 2; };
  try {
    GenOutcome out = run_generation(s, on_text, "load", alive);
    // A run that ended with the engine's "D" line has its counts (the
    // stand-in engine reports the prompt's 3 ids) and a record; one whose
    // client left before that has neither.
    if (out.prompt_tokens > 0) {
      ++t.ok;
    } else {
      ++t.gave_up;
    }
  } catch (const http::Error& e) {
    if (e.status == 400) ++t.err400;
    else if (e.status == 502) ++t.err502;
    else if (e.status == 504) ++t.err504;
    else ++t.other;
  }
}

void check_end_state(int32_t slots) {
  MutexLock lk(slot_mutex);
  EXPECT_EQ(slots_active, 0);
  EXPECT_EQ(slots_queued, 0);
  std::set<EngineClient*> pool, idle(free_engine_clients.begin(), free_engine_clients.end());
  for (auto& c : engine_clients) pool.insert(c.get());
  EXPECT_EQ(idle.size(), static_cast<size_t>(slots));
  EXPECT_EQ(free_engine_clients.size(), static_cast<size_t>(slots));
  EXPECT_EQ(idle, pool);
}

class GenLoad : public GenFixture {
 protected:
  void expect_every_slot_in_flight(FakeEngine& fe, int32_t slots);
};

// Every slot carries a run at once: the engine holds each GEN until `slots`
// of them are waiting, with runs patient enough never to give up meanwhile.
void GenLoad::expect_every_slot_in_flight(FakeEngine& fe, int32_t slots) {
  std::mutex mu;
  std::condition_variable cv;
  int32_t waiting = 0;
  fe.set_on_gen([&](const json&) -> std::optional<json> {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return waiting >= slots; });
    return json{{"tokens", ids_of("ok")}};
  });
  Allowances patient;
  patient.first_reply_s = 60;
  make_pool(slots, fe.addr(), patient);
  Tally t;
  std::vector<std::thread> runs;
  for (int32_t i = 0; i < slots; ++i) runs.emplace_back([&] { one_run(kNormal, t); });
  for (auto& th : runs) th.join();
  fe.set_on_gen(nullptr);
  EXPECT_EQ(waiting, slots);
  EXPECT_EQ(t.ok.load(), slots);
}

TEST_F(GenLoad, MixedRunsKeepTheSlotCountsWhole) {
  for (int32_t slots : {1, 4}) {
    SCOPED_TRACE(slots);
    FakeEngine fe;
    expect_every_slot_in_flight(fe, slots);
    fe.set_on_gen([](const json& f) -> std::optional<json> { return reply_for(f["prompt"][0].get<int32_t>()); });
    Allowances a;
    a.first_reply_s = 0.2;
    a.next_reply_s = 0.2;
    a.alive_poll_s = 0.02;
    a.cancel_grace_s = 0.5;
    make_pool(slots, fe.addr(), a);
    {
      MutexLock lk(token_cache.mutex);
      token_cache.path = gen_runs() + "/load_tcache.bin";
      token_cache.save_interval_s = 0;
    }
    const uint64_t seq0 = req_seq.load();

    std::atomic<bool> stop{false};
    std::atomic<int64_t> bad{0};
    std::thread watcher([&] {
      while (!stop.load()) {
        {
          MutexLock lk(slot_mutex);
          const bool fine = slots_active >= 0 && slots_active <= slot_limit && slots_queued >= 0 &&
                            slots_active + static_cast<int32_t>(free_engine_clients.size()) == slot_limit;
          if (!fine) ++bad;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });

    Tally t;
    const double until = mono_seconds() + load_seconds();
    std::vector<std::thread> threads;
    const double started = mono_seconds();
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; mono_seconds() < until || n == 0; ++n) one_run((i + n) % kKinds, t);
      });
    }
    for (auto& th : threads) th.join();
    const double took = mono_seconds() - started;
    stop = true;
    watcher.join();

    EXPECT_EQ(bad.load(), 0);
    // notify_all wakes waiters in no order: bound the time only.
    EXPECT_LT(took, load_seconds() + 30.0);
    check_end_state(slots);
    const fake::Counters c = fe.counters();
    EXPECT_LE(c.peak_inflight_gens, slots);
    // The stand-in engine marks a connection idle only after writing its "D"
    // line, so a GEN right behind a cancelled run can be flagged busy.
    for (const json& v : fe.records("violation"))
      if (v["what"] != "GEN on a busy connection") ADD_FAILURE() << v.dump();
    EXPECT_GT(t.ok.load(), 0);
    EXPECT_GT(t.err400.load() + t.err502.load() + t.err504.load(), 0);
    EXPECT_EQ(t.other.load(), 0);

    // Numbers: unique, and each finished run left exactly one record.
    std::set<int64_t> ids;
    for (const json& r : fe.records("gen")) EXPECT_TRUE(ids.insert(r["fields"]["id"].get<int64_t>()).second);
    std::vector<reqstat::QEntry> all;
    reqstat::tail(1000000, &all);
    std::map<uint64_t, int> per_seq;
    for (const auto& e : all)
      if (e.req_seq > seq0) ++per_seq[e.req_seq];
    EXPECT_EQ(static_cast<int64_t>(per_seq.size()), t.ok.load());
    for (const auto& [seq, n] : per_seq) {
      EXPECT_EQ(n, 1) << seq;
      EXPECT_TRUE(ids.count(static_cast<int64_t>(seq))) << seq;
    }

    // The cache file reads back.
    TokenCache back;
    back.path = gen_runs() + "/load_tcache.bin";
    back.load();
    EXPECT_GT(back.entries.size(), 0u);
    MutexLock lk(token_cache.mutex);
    token_cache.path.clear();
  }
  EXPECT_CHECKER_PASSES(kStatsDir);
}

TEST_F(GenLoad, EngineRestartCostsAtMostOneRunPerClient) {
  constexpr int32_t kSlots = 4;
  FakeEngine fe(json{{"default", {{"tokens", ids_of("abcdef")}, {"gap_ms", 2}}}});
  make_pool(kSlots, fe.addr());
  Tally t;
  std::atomic<int64_t> lost_after{0};
  std::atomic<bool> restarted{false};
  std::atomic<int64_t> ok_after{0};
  const double until = mono_seconds() + load_seconds();
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      while (mono_seconds() < until) {
        GenSpec s = spec_of({65, 66});
        const bool after = restarted.load();  // started once the engine listens again
        try {
          run_generation(s, nullptr, "restart", nullptr);
          if (after) ++ok_after;
        } catch (const http::Error& e) {
          if (e.message == "engine connection lost" && after) ++lost_after;
          else ++t.other;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds() / 3));
  ASSERT_TRUE(fe.restart());
  restarted = true;
  for (auto& th : threads) th.join();
  // Each idle pooled client still looks connected: its first run is lost, the
  // next one reconnects.
  EXPECT_LE(lost_after.load(), kSlots);
  EXPECT_GT(ok_after.load(), 0);
  check_end_state(kSlots);
}

}  // namespace
}  // namespace gen_test
