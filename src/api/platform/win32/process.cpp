/*
 * Starts and supervises child processes. spawn runs a child with input from NUL and both output
 * streams into one pipe, inside a kill-on-close job when one can be made, so the whole tree it
 * starts can be stopped together. The returned ProcessHandle owns a heap ProcessState that reap
 * closes and frees, and the PipeHandle carries the pipe's read end for pipe_read. spawn_detached
 * starts a process that is not tracked and inherits no handles.
 */
#include "platform/process.h"

#include <windows.h>

#include "platform/command_line.h"
#include "platform/win32/wide.h"

namespace platform {

// The handles behind a ProcessHandle, owned by it until reap.
struct ProcessState {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE job = nullptr;  // kill-on-close, holds the child and what it starts; null: none
};

namespace {

std::string create_failed(const SpawnRequest& req, DWORD code) {
  return "CreateProcess failed (" + req.exe + "), error " + std::to_string(static_cast<unsigned long>(code));
}

// "NAME=value\0...\0\0" in UTF-16, as CreateProcessW reads it with
// CREATE_UNICODE_ENVIRONMENT.
std::wstring env_block(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += to_wide(e);
    block += L'\0';
  }
  // Two terminators end the block even for an empty list: {} gives "\0\0", and {"A=1"} gives
  // "A=1\0\0".
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The command line as CreateProcessW may change it in place; the quoting is
// done on the UTF-8 text first.
std::wstring command_line(const SpawnRequest& req) { return to_wide(build_command_line(req.exe, req.args)); }

// The environment block and its creation flag: none of our own (nullptr)
// passes this process's environment on as it is.
struct ChildEnv {
  std::wstring block;
  void* data() { return block.empty() ? nullptr : block.data(); }
  DWORD flags() const { return block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT; }
};
// With inherit_env the block stays empty, so data() is null and this process's environment passes
// on; otherwise even an empty env list gives a non-empty block and the child gets no variables.
ChildEnv child_env(const SpawnRequest& req) { return {req.inherit_env ? std::wstring() : env_block(req.env)}; }

// nullptr: the working directory of this process.
const wchar_t* cwd_or_null(const std::wstring& cwd) { return cwd.empty() ? nullptr : cwd.c_str(); }

HANDLE handle_of(const PipeHandle& pipe) { return reinterpret_cast<HANDLE>(pipe.value); }

// A job whose closing kills every process in it; null when none can be made.
HANDLE kill_on_close_job() {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (!h) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

// Waits until no process of the job runs, up to 5 s.
void wait_job_empty(HANDLE job) {
  // Polls once a millisecond; a failed query or the passed deadline ends the wait as if the job
  // were empty.
  const ULONGLONG until = GetTickCount64() + 5000;
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
        info.ActiveProcesses == 0 || GetTickCount64() > until)
      return;
    Sleep(1);
  }
}

}  // namespace

bool spawn(const SpawnRequest& req, ProcessHandle* proc, PipeHandle* output, std::string* err) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE rd = nullptr, wr = nullptr;
  // Asks for a 1 MiB pipe buffer; the handles are made inheritable by sa.
  if (!CreatePipe(&rd, &wr, &sa, 1 << 20)) {
    *err = "CreatePipe failed";
    return false;
  }
  // Only the write end stays inheritable; the read end belongs to this process alone.
  if (!SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0)) {
    CloseHandle(rd);
    CloseHandle(wr);
    *err = "CreatePipe failed";
    return false;
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  // Without NUL the child starts with no standard input handle.
  if (nul == INVALID_HANDLE_VALUE) nul = nullptr;

  // Only these two handles reach the child, whatever else is inheritable.
  HANDLE inherit[2];
  DWORD count = 0;
  if (nul) inherit[count++] = nul;
  inherit[count++] = wr;
  SIZE_T size = 0;
  // This first call only reports the size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size ? size : 1);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  PROCESS_INFORMATION pi{};
  DWORD code = 0;
  bool ok = false;
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    code = GetLastError();
  } else {
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      code = GetLastError();
    } else {
      STARTUPINFOEXW si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = nul;
      si.StartupInfo.hStdOutput = wr;
      si.StartupInfo.hStdError = wr;
      si.lpAttributeList = attrs;
      std::wstring cmd = command_line(req);
      ChildEnv env = child_env(req);
      const std::wstring cwd = to_wide(req.cwd);
      // Suspended until it is in its job, so nothing it starts escapes the job.
      ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | env.flags(), env.data(),
                          cwd_or_null(cwd), &si.StartupInfo, &pi) != 0;
      if (!ok) code = GetLastError();
    }
    DeleteProcThreadAttributeList(attrs);
  }
  if (nul) CloseHandle(nul);
  // The parent's copy of the write end is closed, so pipe_read sees the end once every process
  // holding that end has closed it.
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    *err = create_failed(req, code);
    return false;
  }
  HANDLE job = kill_on_close_job();
  // A child that cannot join the job still runs, without one; terminate then stops only that
  // process.
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  // The child starts running here; its thread handle is not kept.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  proc->state = new ProcessState{pi.hProcess, pi.dwProcessId, job};
  output->value = reinterpret_cast<intptr_t>(rd);
  return true;
}

bool spawn_detached(const SpawnRequest& req, uint32_t* error_code) {
  std::wstring cmd = command_line(req);
  ChildEnv env = child_env(req);
  const std::wstring cwd = to_wide(req.cwd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // FALSE: no handle of this process is inherited by the detached child.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, env.flags(), env.data(), cwd_or_null(cwd), &si,
                      &pi)) {
    *error_code = GetLastError();
    return false;
  }
  CloseHandle(pi.hThread);
  // Both handles are closed at once, since nothing of the detached process is tracked.
  CloseHandle(pi.hProcess);
  *error_code = 0;
  return true;
}

int32_t process_id(const ProcessHandle& proc) { return proc.state ? static_cast<int32_t>(proc.state->pid) : 0; }

// has_ended, wait_ended, exit_code and terminate need a handle not yet reaped; only process_id
// accepts a null state.
bool has_ended(const ProcessHandle& proc) { return WaitForSingleObject(proc.state->process, 0) == WAIT_OBJECT_0; }

void wait_ended(const ProcessHandle& proc) { WaitForSingleObject(proc.state->process, INFINITE); }

bool exit_code(const ProcessHandle& proc, uint32_t* code) {
  DWORD c = 0;
  // A running process gives false, so STILL_ACTIVE is never taken for an exit code.
  if (!has_ended(proc) || !GetExitCodeProcess(proc.state->process, &c)) return false;
  *code = c;
  return true;
}

bool terminate(const ProcessHandle& proc, uint32_t code) {
  // Returns whether the child was running before this call, not whether the kill took effect.
  const bool running = !has_ended(proc);
  if (!proc.state->job) {
    TerminateProcess(proc.state->process, code);
    return running;
  }
  // The job kills the child and everything it started; the wait gives them up to 5 s to be gone.
  TerminateJobObject(proc.state->job, code);
  wait_job_empty(proc.state->job);
  return running;
}

void reap(ProcessHandle* proc) {
  if (!proc->state) return;
  // Closing the job handle kills any process still in the job.
  if (proc->state->job) CloseHandle(proc->state->job);
  CloseHandle(proc->state->process);
  delete proc->state;
  proc->state = nullptr;
}

long pipe_read(const PipeHandle& pipe, char* buf, size_t n) {
  DWORD got = 0;
  DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
  // A broken pipe means every writer is gone and is reported as 0, end of data; other failures
  // give -1.
  if (!ReadFile(handle_of(pipe), buf, want, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(got);
}

void pipe_close(PipeHandle* pipe) {
  if (pipe->empty()) return;
  CloseHandle(handle_of(*pipe));
  pipe->value = -1;
}

// Empty here; a child in a job is killed when reap closes the job handle.
void end_supervised_children() {}

// "N": not inherited by child processes.
std::FILE* open_private_write(const std::string& path) { return _wfopen(to_wide(path).c_str(), L"wbN"); }

}  // namespace platform
