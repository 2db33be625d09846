#pragma once
// Child processes: a supervised spawn with its output on a pipe, has-ended,
// wait, exit code, terminate (of the child's whole tree) and release; a
// detached spawn for programs that must outlive their starter.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

struct ProcessState;  // per platform

// A child started by `spawn`; empty until then and again after `reap`.
struct ProcessHandle {
  ProcessState* state = nullptr;
  bool empty() const { return state == nullptr; }
};

// Read end of a child's output pipe; empty until `spawn`.
struct PipeHandle {
  intptr_t value = -1;
  bool empty() const { return value == -1; }
};

struct SpawnRequest {
  std::string exe;                // program path, also the first element of the command line
  std::vector<std::string> args;  // arguments after the program
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::string cwd;                // working directory
  bool inherit_env = false;       // true: this process's own environment as it is, `env` unused
};

// Starts a supervised child: stdin from the null device (none when it cannot
// be opened), stdout and stderr into one pipe whose read end goes to `output`,
// no other handle inherited. The child and what it starts die with this
// process. Windows: the child starts in a kill-on-close job of its own
// (outside any job when none can be made). POSIX: the child leads a process
// group of its own and gets a parent death signal; this process becomes the
// subreaper of its orphaned descendants, reaps those that end and ends the
// rest through `terminate` and `end_supervised_children`. The children this
// process already had by then (started by its own starter) are left alone,
// also by those. Errors:
// "CreatePipe failed", or "CreateProcess failed (<exe>), error <code>" with
// the system error code.
bool spawn(const SpawnRequest& req, ProcessHandle* proc, PipeHandle* output, std::string* err);

// Starts a child in its own session with stdin from the null device, never
// waited for and not tied to this process. On failure `error_code` holds the
// system error code (POSIX: errno of the exec). POSIX: in a process that has
// used `spawn`, the program is handed to it as an orphan, and the next
// `terminate` ends it.
bool spawn_detached(const SpawnRequest& req, uint32_t* error_code);

int32_t process_id(const ProcessHandle& proc);
bool has_ended(const ProcessHandle& proc);
// Waits until the child has ended; it stays unreaped (its id is not reused)
// until `reap`.
void wait_ended(const ProcessHandle& proc);
// Exit code of an ended child: its exit status; the code given to `terminate`
// when that killed it; 128 + signal for any other signal (POSIX).
// False while it runs or when it cannot be read.
bool exit_code(const ProcessHandle& proc, uint32_t* code);
// Kills the child and everything it started, and returns once they have
// ended (bounded). Windows: the child's job; POSIX: the child's process
// group, then every remaining descendant and every orphan handed to this
// process, pass after pass until none is left. The child's exit code becomes
// `code`. True when the child was still running. After the child ended by
// itself it still ends what the child left running, and the exit code stays
// the child's own.
bool terminate(const ProcessHandle& proc, uint32_t code);
// Reaps an ended child (POSIX) or closes its handle, and empties `proc`.
void reap(ProcessHandle* proc);

// POSIX: kills the tree of every supervised child not yet reaped and every
// orphan handed to this process, as `terminate` does; async-signal-safe. It
// runs by itself when this process ends through exit() or through a SIGTERM
// or SIGINT left at its default action; an end that skips those (`_exit`)
// calls it first. Windows: nothing, the kill-on-close jobs end the children's
// trees with this process.
void end_supervised_children();

// Reads up to `n` bytes; 0 at the end of the output, -1 on an error.
long pipe_read(const PipeHandle& pipe, char* buf, size_t n);
void pipe_close(PipeHandle* pipe);

// Opens `path` for binary writing, truncating it, readable by others
// meanwhile and never inherited by children; nullptr on failure.
std::FILE* open_private_write(const std::string& path);

}  // namespace platform
