// The registry of children and the sweep that ends the supervised children's
// trees, read from /proc.
//
// The SIGTERM/SIGINT handler, signal_safe::end_trees_then_die, runs
// end_supervised_children and, through it, everything in namespace
// signal_safe below: those functions, and only those, must stay
// async-signal-safe (fixed arrays, atomics, plain system calls; no locks,
// no allocation). The rest of this file runs on ordinary threads.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/process_internal.h"
#include "platform/process.h"

namespace platform {

namespace signal_safe {
namespace {

// The supervised children not yet reaped, each the leader of its own
// process group, and the children this process already had when it became
// the subreaper (started by whoever started it, as
// `sh -c 'helper & exec tavrin-win'` does; the first 64). Any other child
// of this process is an orphan handed to it.
constexpr int kMaxGroups = 64;
std::atomic<pid_t> live_groups[kMaxGroups];
constexpr int kMaxInherited = 64;
std::atomic<pid_t> inherited[kMaxInherited];

bool is_inherited(pid_t pid) {
  for (const std::atomic<pid_t>& slot : inherited) {
    if (slot.load() == pid) return true;
  }
  return false;
}

void kill_group(pid_t pgid) {
  if (::kill(-pgid, SIGKILL) != 0) ::kill(pgid, SIGKILL);
}

constexpr int kMaxTree = 1024;

struct PidSet {
  pid_t pids[kMaxTree];
  int n = 0;
  bool has(pid_t p) const {
    for (int i = 0; i < n; ++i) {
      if (pids[i] == p) return true;
    }
    return false;
  }
  bool add(pid_t p) {
    if (n == kMaxTree || has(p)) return false;
    pids[n++] = p;
    return true;
  }
};

// State letter and parent of a process; false when it is gone.
bool read_stat(pid_t pid, char* state, pid_t* ppid) {
  char path[32] = "/proc/";
  char digits[16];
  int nd = 0;
  for (unsigned v = static_cast<unsigned>(pid); v != 0 || nd == 0; v /= 10)
    digits[nd++] = static_cast<char>('0' + v % 10);
  int len = 6;
  while (nd > 0) path[len++] = digits[--nd];
  std::memcpy(path + len, "/stat", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the name may hold blanks and parentheses
  if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return false;
  *state = p[2];
  pid_t v = 0;
  for (p += 4; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  *ppid = v;
  return true;
}

bool alive(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return read_stat(pid, &state, &ppid) && state != 'Z' && state != 'X';
}

// Calls fn(pid, ppid) for every process.
template <class Fn>
void for_each_process(Fn fn) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  ssize_t n;
  while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      char state = 0;
      pid_t ppid = 0;
      if (pid > 0 && *c == '\0' && read_stat(pid, &state, &ppid)) fn(pid, ppid);
    }
  }
  ::close(dir);
}

// Adds to `tree` every process below its members and every orphan handed
// to this process. One rule, applied to each process as a scan reads it: it
// joins when its parent is in the tree, or when its parent is this process
// and it is neither supervised nor inherited. A process whose parent dies
// during the scan is read with the old parent or with this process, the
// subreaper, so it joins either way. Scans repeat until one adds nothing.
// Limit: an orphan of an inherited child's own tree also comes to this
// process, and cannot be told apart from the engine's.
void grow_tree(PidSet* tree) {
  const pid_t self = ::getpid();
  for (bool grew = true; grew;) {
    grew = false;
    for_each_process([&](pid_t pid, pid_t ppid) {
      const bool joins = tree->has(ppid) || (ppid == self && !is_supervised(pid) && !is_inherited(pid));
      if (joins && tree->add(pid)) grew = true;
    });
  }
}

void nap_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_supervised(pid_t pid) {
  for (const std::atomic<pid_t>& slot : live_groups) {
    if (slot.load() == pid) return true;
  }
  return false;
}

// Kills the groups of `leaders`, then, pass after pass, every live process
// below them and every orphan handed to this process: a killed parent's
// children come to this process, the subreaper, and the next pass finds
// them. Each pass builds the tree anew from the leaders (an ended member's
// id may be reused) and ends when it found nothing alive and nothing the
// pass before had not (at most 32 passes, and 2 s of waiting for the killed
// to end).
void end_trees(const pid_t* leaders, int count, void (*after_pass)()) {
  for (int i = 0; i < count; ++i) kill_group(leaders[i]);
  int waited = 0;
  PidSet last;
  for (int pass = 0; pass < 32; ++pass) {
    PidSet tree;
    for (int i = 0; i < count; ++i) tree.add(leaders[i]);
    grow_tree(&tree);
    bool added = false, killed = false;
    for (int i = 0; i < tree.n; ++i) {
      if (!last.has(tree.pids[i])) added = true;
      if (alive(tree.pids[i])) {
        ::kill(tree.pids[i], SIGKILL);
        killed = true;
      }
    }
    last = tree;
    // Wait until the killed ones have ended, so their children have been
    // handed to this process.
    for (; killed && waited < 2000; ++waited) {
      bool any = false;
      for (int i = 0; i < tree.n && !any; ++i) any = alive(tree.pids[i]);
      if (!any) break;
      nap_ms(1);
    }
    if (after_pass) after_pass();
    if (!added && !killed) return;
  }
}

// SIGTERM and SIGINT at their default action end this process: the trees
// first, then the signal's own end (the same exit status as before).
void end_trees_then_die(int sig) {
  end_supervised_children();
  ::raise(sig);  // the handler was reset on entry
}

}  // namespace signal_safe

using signal_safe::for_each_process;

void end_supervised_children() {
  pid_t leaders[signal_safe::kMaxGroups];
  int n = 0;
  for (std::atomic<pid_t>& slot : signal_safe::live_groups) {
    if (pid_t pgid = slot.load()) leaders[n++] = pgid;
  }
  signal_safe::end_trees(leaders, n, nullptr);
}

void remember_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : signal_safe::live_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void forget_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : signal_safe::live_groups) {
    pid_t was = pgid;
    slot.compare_exchange_strong(was, 0);
  }
}

void remember_inherited_children() {
  const pid_t self = ::getpid();
  int n = 0;
  for_each_process([&](pid_t pid, pid_t ppid) {
    if (ppid == self && n < signal_safe::kMaxInherited) signal_safe::inherited[n++].store(pid);
  });
}

void reap_unsupervised(pid_t pid) {
  int st;
  if (::waitpid(pid, &st, WNOHANG) != pid) return;
  // An inherited child's id may come back as an orphan's.
  for (std::atomic<pid_t>& slot : signal_safe::inherited) {
    pid_t was = pid;
    slot.compare_exchange_strong(was, 0);
  }
}

void reap_orphans() {
  const pid_t self = ::getpid();
  pid_t ended[signal_safe::kMaxTree];
  int n = 0;
  for_each_process([&](pid_t pid, pid_t ppid) {
    if (ppid == self && n < signal_safe::kMaxTree && !signal_safe::is_supervised(pid)) ended[n++] = pid;
  });
  for (int i = 0; i < n; ++i) reap_unsupervised(ended[i]);
}

}  // namespace platform
