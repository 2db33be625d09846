#include "endpoints/generation_hook.h"

#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "endpoints/generation_hook_internal.h"
#include "http/io.h"

namespace {

Mutex& hook_mutex() {
  static Mutex m;  // never destroyed: detached threads may run at exit
  return m;
}
GenerationRunner& runner_slot() {
  static NoDestructor<GenerationRunner> r;
  return *r;
}
std::function<int64_t()>& clock_slot() {
  static NoDestructor<std::function<int64_t()>> c;
  return *c;
}

}  // namespace

GenOutcome run_generation_hooked(GenSpec& spec, const GenTextFn& on_text, const std::string& req_id,
                                 const GenAliveFn& alive) {
  GenerationRunner runner;
  {
    MutexLock lock(hook_mutex());
    runner = runner_slot();
  }
  if (runner) return runner(spec, on_text, req_id, alive);
  // The event-stream writes made for the lines of one engine receive leave
  // together: held by the batch, sent before each wait for the engine.
  http::SendBatch batch;
  return run_generation(spec, on_text, req_id, alive, [] { http::SendBatch::flush(); });
}

int64_t created_now() {
  std::function<int64_t()> clock;
  {
    MutexLock lock(hook_mutex());
    clock = clock_slot();
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_generation_runner_for_test(GenerationRunner runner) {
  MutexLock lock(hook_mutex());
  runner_slot() = std::move(runner);
}

void set_created_clock_for_test(std::function<int64_t()> clock) {
  MutexLock lock(hook_mutex());
  clock_slot() = std::move(clock);
}
