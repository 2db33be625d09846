#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/no_destructor.h"

namespace platform {

struct ProcessState {
  pid_t pid = 0;
  std::atomic<bool> terminated{false};
  std::atomic<uint32_t> terminate_code{1};
};

namespace {

// Everything the child uses, built before fork: after fork it only reads this
// and makes async-signal-safe calls.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int null_fd = -1;     // stdin; -1: none
  int out_fd = -1;      // stdout and stderr; -1: keep them
  int status_fd = -1;   // close-on-exec; gets errno when the exec fails
  pid_t parent = 0;     // supervised: the parent that must stay alive
  unsigned max_fd = 0;  // descriptor limit for the close loop
};

[[noreturn]] void child_fail(int status_fd) {
  int e = errno;
  ssize_t r;
  do r = ::write(status_fd, &e, sizeof e);
  while (r < 0 && errno == EINTR);
  _exit(127);
}

void close_span(unsigned lo, unsigned hi, unsigned max_fd) {
  if (lo > hi) return;
  if (::close_range(lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < max_fd; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const ChildPlan& p) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.parent != 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) _exit(127);
  } else {
    ::setsid();
  }
  if (p.null_fd >= 0) {
    if (::dup2(p.null_fd, 0) < 0) child_fail(p.status_fd);
  } else {
    ::close(0);
  }
  if (p.out_fd >= 0) {
    if (::dup2(p.out_fd, 1) < 0 || ::dup2(p.out_fd, 2) < 0) child_fail(p.status_fd);
  }
  if (p.cwd && *p.cwd && ::chdir(p.cwd) != 0) child_fail(p.status_fd);
  unsigned keep = static_cast<unsigned>(p.status_fd);
  close_span(3, keep - 1, p.max_fd);
  close_span(keep + 1, ~0U, p.max_fd);
  ::execve(p.exe, p.argv, p.envp);
  child_fail(p.status_fd);
}

// Moves a descriptor above 0-2 so the child's dup2 calls cannot clobber it.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Forks run on one thread that never ends: the parent death signal fires
// when the thread that forked exits, not the process.
struct Spawner {
  std::mutex call_mutex;  // one fork at a time
  std::mutex m;
  std::condition_variable cv;
  const std::function<void()>* task = nullptr;
  bool done = false;
};

Spawner& spawner() {
  static NoDestructor<Spawner> s;
  return *s;
}

void run_on_spawner(const std::function<void()>& fn) {
  Spawner& s = spawner();
  std::lock_guard<std::mutex> call(s.call_mutex);
  static std::once_flag started;
  std::call_once(started, [&s] {
    std::thread([&s] {
      for (;;) {
        std::unique_lock<std::mutex> lk(s.m);
        s.cv.wait(lk, [&s] { return s.task != nullptr; });
        (*s.task)();
        s.task = nullptr;
        s.done = true;
        s.cv.notify_all();
      }
    }).detach();
  });
  std::unique_lock<std::mutex> lk(s.m);
  s.task = &fn;
  s.done = false;
  s.cv.notify_all();
  s.cv.wait(lk, [&s] { return s.done; });
}

unsigned fd_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1u << 30) return 1u << 20;
  return static_cast<unsigned>(rl.rlim_cur);
}

// A child plan with the argv and envp arrays it points into (not copyable).
struct PreparedChild {
  std::vector<char*> argv, envp;
  ChildPlan plan;
  PreparedChild(const SpawnRequest& req, int status_fd) {
    argv.push_back(const_cast<char*>(req.exe.c_str()));
    for (const std::string& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    plan.exe = req.exe.c_str();
    plan.argv = argv.data();
    plan.envp = req.inherit_env ? environ : envp.data();
    plan.cwd = req.cwd.c_str();
    plan.null_fd = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    plan.status_fd = above_stdio(status_fd);
    plan.max_fd = fd_limit();
  }
  PreparedChild(const PreparedChild&) = delete;
  // The parent's copies of what only the child keeps.
  void close_child_ends() {
    ::close(plan.status_fd);
    if (plan.null_fd >= 0) ::close(plan.null_fd);
    if (plan.out_fd >= 0) ::close(plan.out_fd);
  }
};

// Reads the exec status: 0 when the exec succeeded, else the child's errno.
int read_status(int fd) {
  int code = 0;
  ssize_t r;
  do r = ::read(fd, &code, sizeof code);
  while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(sizeof code) ? code : 0;
}

void reap_pid(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

bool peek_end(pid_t pid, siginfo_t* info, bool block) {
  std::memset(info, 0, sizeof *info);
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
  while (r < 0 && errno == EINTR);
  return r == 0 && info->si_pid == pid;
}

// The supervised children not yet reaped, each the leader of its own
// process group, and the children this process already had when it became
// the subreaper (started by whoever started it, as
// `sh -c 'helper & exec tavrin-win'` does). Any other child of this process
// is an orphan handed to it. Read by the exit paths, a signal handler among
// them, so plain atomics.
constexpr int kMaxGroups = 64;
std::atomic<pid_t> live_groups[kMaxGroups];
constexpr int kMaxInherited = 64;
std::atomic<pid_t> inherited[kMaxInherited];

void remember_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : live_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void forget_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : live_groups) {
    pid_t was = pgid;
    slot.compare_exchange_strong(was, 0);
  }
}

void kill_group(pid_t pgid) {
  if (::kill(-pgid, SIGKILL) != 0) ::kill(pgid, SIGKILL);
}

bool is_supervised(pid_t pid) {
  for (const std::atomic<pid_t>& slot : live_groups) {
    if (slot.load() == pid) return true;
  }
  return false;
}

bool is_inherited(pid_t pid) {
  for (const std::atomic<pid_t>& slot : inherited) {
    if (slot.load() == pid) return true;
  }
  return false;
}

// After an inherited child was reaped: its id may come back as an orphan's.
void forget_inherited(pid_t pid) {
  for (std::atomic<pid_t>& slot : inherited) {
    pid_t was = pid;
    slot.compare_exchange_strong(was, 0);
  }
}

// Held from a fork until its child is registered, and by every sweep or reap
// of orphans, so neither takes a new child for an orphan.
std::mutex& children_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

// What is left of a tree, read from /proc. The SIGTERM/SIGINT handler
// (end_trees_then_die) runs end_supervised_children, end_trees without
// reaping, kill_group, grow_tree, for_each_process, read_stat, alive,
// nap_ms, is_supervised, is_inherited and PidSet: those, and only those,
// must stay async-signal-safe (fixed arrays, atomics, plain system calls).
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

// Reaps an ended child that is not supervised.
void reap_unsupervised(pid_t pid) {
  int st;
  if (::waitpid(pid, &st, WNOHANG) == pid) forget_inherited(pid);
}

// Reaps the orphans and inherited children that have ended. Under
// children_mutex.
void reap_orphans() {
  const pid_t self = ::getpid();
  pid_t ended[kMaxTree];
  int n = 0;
  for_each_process([&](pid_t pid, pid_t ppid) {
    if (ppid == self && n < kMaxTree && !is_supervised(pid)) ended[n++] = pid;
  });
  for (int i = 0; i < n; ++i) reap_unsupervised(ended[i]);
}

// Kills the groups of `leaders`, then, pass after pass, every live process
// below them and every orphan handed to this process: a killed parent's
// children come to this process, the subreaper, and the next pass finds
// them. Each pass builds the tree anew from the leaders (an ended member's
// id may be reused) and ends when it found nothing alive and nothing the
// pass before had not (at most 32 passes, and 2 s of waiting for the killed
// to end). `reap`: reap the orphans too (under children_mutex; not in a
// signal handler).
void end_trees(const pid_t* leaders, int count, bool reap) {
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
    if (reap) reap_orphans();
    if (!added && !killed) return;
  }
}

// Reaps ended orphans; a look without reaping first, so the common case
// (no child has ended) costs one call.
void reap_ended_orphans() {
  std::lock_guard<std::mutex> lock(children_mutex());
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (is_supervised(info.si_pid)) {
      reap_orphans();  // an unreaped supervised child hides the others from waitid
      return;
    }
    reap_unsupervised(info.si_pid);
  }
}

// This process becomes the subreaper of its orphaned descendants; the
// children it has by then are inherited. Those that end by themselves are
// reaped about once a second (if the thread starts); the sweeps reap the
// ones they kill at once.
void start_reaping_orphans() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::lock_guard<std::mutex> lock(children_mutex());
    const pid_t self = ::getpid();
    int n = 0;
    for_each_process([&](pid_t pid, pid_t ppid) {
      if (ppid == self && n < kMaxInherited) inherited[n++].store(pid);
    });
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

// SIGTERM and SIGINT at their default action end this process: the trees
// first, then the signal's own end (the same exit status as before).
void end_trees_then_die(int sig) {
  end_supervised_children();
  ::raise(sig);  // the handler was reset on entry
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
      sa.sa_handler = end_trees_then_die;
      sa.sa_flags = SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

std::string create_failed(const SpawnRequest& req, int code) {
  return "CreateProcess failed (" + req.exe + "), error " + std::to_string(static_cast<unsigned>(code));
}

}  // namespace

bool spawn(const SpawnRequest& req, ProcessHandle* proc, PipeHandle* output, std::string* err) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *err = "CreatePipe failed";
    return false;
  }
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    *err = create_failed(req, e);
    return false;
  }
  PreparedChild child(req, status[1]);
  ChildPlan& plan = child.plan;
  plan.out_fd = above_stdio(out[1]);
  plan.parent = ::getpid();

  start_reaping_orphans();
  end_trees_with_this_process();
  pid_t pid = -1;
  int fork_errno = 0;
  std::function<void()> task = [&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_errno = errno;
    if (pid > 0) remember_group(pid);
  };
  std::unique_lock<std::mutex> children(children_mutex());
  try {
    run_on_spawner(task);
  } catch (const std::system_error& e) {
    fork_errno = e.code().value();
  }
  children.unlock();
  child.close_child_ends();
  int code = pid > 0 ? read_status(status[0]) : fork_errno;
  ::close(status[0]);
  if (pid > 0 && code != 0) {
    forget_group(pid);
    reap_pid(pid);
  }
  if (pid <= 0 || code != 0) {
    ::close(out[0]);
    *err = create_failed(req, code);
    return false;
  }
  proc->state = new ProcessState;
  proc->state->pid = pid;
  output->value = out[0];
  return true;
}

bool spawn_detached(const SpawnRequest& req, uint32_t* error_code) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    *error_code = static_cast<uint32_t>(errno);
    return false;
  }
  PreparedChild child(req, status[1]);
  const ChildPlan& plan = child.plan;

  // The middle process exits at once, so nobody has to wait for the program;
  // it is reaped here, not taken for an orphan.
  std::unique_lock<std::mutex> children(children_mutex());
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t pid = ::_Fork();
    if (pid < 0) child_fail(plan.status_fd);
    if (pid > 0) _exit(0);
    run_child(plan);
  }
  int fork_errno = mid < 0 ? errno : 0;
  child.close_child_ends();
  int code = mid > 0 ? read_status(status[0]) : fork_errno;
  ::close(status[0]);
  if (mid > 0) reap_pid(mid);
  children.unlock();
  *error_code = static_cast<uint32_t>(code);
  return code == 0;
}

int32_t process_id(const ProcessHandle& proc) { return proc.state ? proc.state->pid : 0; }

bool has_ended(const ProcessHandle& proc) {
  siginfo_t info;
  return peek_end(proc.state->pid, &info, false);
}

void wait_ended(const ProcessHandle& proc) {
  siginfo_t info;
  while (!peek_end(proc.state->pid, &info, true)) {
    if (errno == ECHILD) return;
  }
}

bool exit_code(const ProcessHandle& proc, uint32_t* code) {
  siginfo_t info;
  if (!peek_end(proc.state->pid, &info, false)) return false;
  if (info.si_code == CLD_EXITED) {
    *code = static_cast<uint32_t>(info.si_status);
  } else if (proc.state->terminated.load()) {
    *code = proc.state->terminate_code.load();
  } else {
    *code = 128u + static_cast<uint32_t>(info.si_status);
  }
  return true;
}

// As on Windows, the first terminate sets the code and an ended child keeps
// its own. The whole tree is killed, also after the child itself ended: the
// unreaped child keeps the group's id from being reused.
bool terminate(const ProcessHandle& proc, uint32_t code) {
  const bool running = !has_ended(proc);
  if (running && !proc.state->terminated.load()) {
    proc.state->terminate_code.store(code);
    proc.state->terminated.store(true);
  }
  std::lock_guard<std::mutex> lock(children_mutex());
  end_trees(&proc.state->pid, 1, true);
  return running;
}

void reap(ProcessHandle* proc) {
  if (!proc->state) return;
  forget_group(proc->state->pid);
  reap_pid(proc->state->pid);
  delete proc->state;
  proc->state = nullptr;
}

long pipe_read(const PipeHandle& pipe, char* buf, size_t n) {
  ssize_t r;
  do r = ::read(static_cast<int>(pipe.value), buf, n);
  while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

void pipe_close(PipeHandle* pipe) {
  if (pipe->empty()) return;
  ::close(static_cast<int>(pipe->value));
  pipe->value = -1;
}

void end_supervised_children() {
  pid_t leaders[kMaxGroups];
  int n = 0;
  for (std::atomic<pid_t>& slot : live_groups) {
    if (pid_t pgid = slot.load()) leaders[n++] = pgid;
  }
  end_trees(leaders, n, false);
}

std::FILE* open_private_write(const std::string& path) { return std::fopen(path.c_str(), "wbe"); }

}  // namespace platform
