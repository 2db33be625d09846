#pragma once
// Child processes: a supervised spawn with its output on a pipe, has-ended,
// wait, exit code, terminate and release; a kill-on-close job; a detached
// spawn for programs that must outlive their starter.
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

// Kill-on-close group for supervised children; empty until `job_create`.
struct JobHandle {
  intptr_t value = 0;
  bool empty() const { return value == 0; }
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
// no other handle inherited. The child dies with this process (POSIX: parent
// death signal, and its process group through `end_supervised_children`;
// Windows: through the job). Errors: "CreatePipe failed", or
// "CreateProcess failed (<exe>), error <code>" with the system error code.
bool spawn(const SpawnRequest& req, ProcessHandle* proc, PipeHandle* output, std::string* err);

// Starts a child in its own session with stdin from the null device, never
// waited for and not tied to this process. On failure `error_code` holds the
// system error code (POSIX: errno of the exec).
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
// Kills the child (POSIX: its whole process group, whatever the child started
// in it); its exit code becomes `code`. True when the child was still running.
// Harmless once it has ended.
bool terminate(const ProcessHandle& proc, uint32_t code);
// Reaps an ended child (POSIX) or closes its handle, and empties `proc`.
void reap(ProcessHandle* proc);

// POSIX: kills the process group of every supervised child not yet reaped;
// async-signal-safe. It runs by itself when this process ends through exit()
// or through a SIGTERM or SIGINT left at its default action; an end that
// skips those (`_exit`) calls it first. Windows: nothing, the kill-on-close
// job ends the children's trees with this process.
void end_supervised_children();

// Reads up to `n` bytes; 0 at the end of the output, -1 on an error.
long pipe_read(const PipeHandle& pipe, char* buf, size_t n);
void pipe_close(PipeHandle* pipe);

// A job whose closing kills every child in it. POSIX has no such object: the
// parent death signal set by `spawn` does that job, so this always succeeds.
bool job_create(JobHandle* job);
void job_assign(const JobHandle& job, const ProcessHandle& proc);

// Opens `path` for binary writing, truncating it, readable by others
// meanwhile and never inherited by children; nullptr on failure.
std::FILE* open_private_write(const std::string& path);

}  // namespace platform
