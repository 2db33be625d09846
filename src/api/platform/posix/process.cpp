// A started child: its end, exit code, terminate and reaping; its output
// pipe.
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/posix/process_internal.h"

namespace platform {

namespace {

bool peek_end(pid_t pid, siginfo_t* info, bool block) {
  std::memset(info, 0, sizeof *info);
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
  while (r < 0 && errno == EINTR);
  return r == 0 && info->si_pid == pid;
}

}  // namespace

void reap_pid(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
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
  signal_safe::end_trees(&proc.state->pid, 1, reap_orphans);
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
std::FILE* open_private_write(const std::string& path) { return std::fopen(path.c_str(), "wbe"); }

}  // namespace platform
