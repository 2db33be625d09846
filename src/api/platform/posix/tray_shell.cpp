// Headless tray shell: a message queue with steady-clock timers on the
// window thread; what a desktop would show goes to stderr (the API log) as
// one "tavrin-api: tray: " line per event. SIGTERM and SIGINT end the loop.
#include "platform/tray_shell.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Line feeds are written as "\n" so each event stays one line.
std::string one_line(const std::u16string& text) {
  std::string out;
  for (char c : wide_to_utf8(text)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void log_event(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "tavrin-api: tray: %s: %s\n", what.c_str(), text.c_str());
  std::fflush(stderr);
}

class HeadlessShell : public TrayShell {
 public:
  bool create_window(const TrayEvents& events, uint32_t*) override {
    events_ = events;
    // The signals go to one waiting thread; the threads made after this
    // inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      int sig = 0;
      sigwait(&set, &sig);
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
      cv_.notify_one();
    }).detach();
    return true;
  }
  void register_identity(const std::string&) override {}
  bool add_icon(const std::u16string& tip, const IconPicker&) override {
    tip_ = tip;
    log_event("icon", one_line(tip));
    return true;
  }
  // Only changes: the tip is rewritten on every poll.
  void modify_tip(const std::u16string& tip) override {
    if (tip == tip_) return;
    tip_ = tip;
    log_event("tip", one_line(tip));
  }
  bool balloon(const std::u16string& title, const std::u16string& text) override {
    log_event("balloon", one_line(title) + " | " + one_line(text));
    return true;
  }
  void delete_icon() override { log_event("icon", "removed"); }
  bool track_menu(const std::vector<TrayMenuItem>&, unsigned* chosen) override {
    *chosen = 0;
    return false;
  }
  void set_timer(unsigned id, unsigned period_ms) override {
    timers_[id] = {std::chrono::milliseconds(period_ms), Clock::now() + std::chrono::milliseconds(period_ms)};
  }
  void kill_timer(unsigned id) override { timers_.erase(id); }
  void post_status() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++posted_;
    cv_.notify_one();
  }
  bool set_clipboard(const std::u16string& text) override {
    log_event("clipboard", one_line(text));
    return true;
  }
  bool open(const std::string& file, const std::string& params, const std::string&) override {
    log_event("open", params.empty() ? file : file + " " + params);
    return true;
  }
  void run() override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (ended_) return;
      if (posted_ > 0) {
        --posted_;
        lk.unlock();
        events_.status();
        lk.lock();
        continue;
      }
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, timer] : timers_) next = std::min(next, timer.due);
      if (next <= Clock::now()) {
        for (auto& [id, timer] : timers_) {
          if (timer.due > Clock::now()) continue;
          timer.due = Clock::now() + timer.period;
          unsigned fired = id;
          lk.unlock();
          events_.timer(fired);
          lk.lock();
          break;  // the handler may have changed the timers
        }
        continue;
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, next);
      }
    }
  }
  // As ExitProcess with the engine's job: what the engine started ends too.
  [[noreturn]] void exit_process(int code) override {
    end_supervised_children();
    std::fflush(stderr);
    _exit(code);
  }

 private:
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
  };
  TrayEvents events_;
  std::u16string tip_;                // window thread only
  std::map<unsigned, Timer> timers_;  // window thread only
  std::mutex mu_;
  std::condition_variable cv_;
  int posted_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<TrayShell> make_tray_shell() { return std::make_unique<HeadlessShell>(); }

unsigned ui_language_id() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env_value(name);
    if (!v.empty()) return v.starts_with("zh") ? 4 : 9;
  }
  return 9;
}

}  // namespace platform
