// Starting children: the prepared child plan, the fork thread, the
// supervised spawn and the detached spawn.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/no_destructor.h"
#include "platform/posix/process_internal.h"
#include "platform/process.h"

namespace platform {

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

}  // namespace platform
