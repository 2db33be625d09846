// This process as the subreaper of its orphaned descendants: the children
// lock, the reaper thread, and the hooks that end the supervised children's
// trees with this process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/no_destructor.h"
#include "platform/posix/process_internal.h"
#include "platform/process.h"

namespace platform {

namespace {

// Reaps ended orphans; a look without reaping first, so the common case
// (no child has ended) costs one call.
void reap_ended_orphans() {
  std::lock_guard<std::mutex> lock(children_mutex());
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (signal_safe::is_supervised(info.si_pid)) {
      reap_orphans();  // an unreaped supervised child hides the others from waitid
      return;
    }
    reap_unsupervised(info.si_pid);
  }
}

}  // namespace

std::mutex& children_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

// Those that end by themselves are reaped about once a second (if the
// thread starts); the sweeps reap the ones they kill at once.
void start_reaping_orphans() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::lock_guard<std::mutex> lock(children_mutex());
    remember_inherited_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          reap_ended_orphans();
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  });
}

void end_trees_with_this_process() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    std::atexit(end_supervised_children);
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction old;
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = signal_safe::end_trees_then_die;
      sa.sa_flags = SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace platform
