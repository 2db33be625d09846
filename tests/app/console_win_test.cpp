// Console-mode start of tavrin-win.exe as a child process: output that goes
// to a file stays there, a parent's console is shared, and a console of its
// own waits at "pause" after a failed start (where the console has a window).
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The program of this build tree (tests run in <build>/testrun/<dir>).
fs::path program() { return fs::absolute(fs::path("..") / ".." / "src" / "api" / "app" / "tavrin-win.exe"); }

// The usage line as a text-mode stream writes it.
std::string usage_for(const std::string& argv0) {
  return "usage: " + argv0 +
         " [--tokenizer DIR] [--engine H:P] [--listen H:P] [--port N] [--host H] [--context N] [--model NAME] "
         "[--overrides FILE] [--service-conf FILE] [--console]\r\n";
}

struct Child {
  PROCESS_INFORMATION pi{};
  bool started = false;
  ~Child() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Exit code, or -1 when still running after `ms`.
  long wait(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
};

// Starts `tavrin-win.exe --console --bogus` (a usage failure: exit 2) with the
// given standard handles (null: none) and creation flags.
bool start(Child& c, const std::string& argv0, HANDLE out, DWORD flags) {
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  std::string cmd = "\"" + argv0 + "\" --console --bogus";
  c.started =
      CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, out != nullptr, flags, nullptr, nullptr, &si, &c.pi) != 0;
  return c.started;
}

// Text of the calling process's console screen buffer, rows joined by '\n'
// with trailing blanks cut; none when the console has no readable screen
// buffer (Wine's console without a display).
std::optional<std::string> console_text() {
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info;
  std::optional<std::string> text;
  if (GetConsoleScreenBufferInfo(out, &info)) {
    text.emplace();
    std::string row(static_cast<size_t>(info.dwSize.X), ' ');
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
      DWORD got = 0;
      ReadConsoleOutputCharacterA(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
      std::string line = row.substr(0, got);
      line.erase(line.find_last_not_of(' ') + 1);
      *text += line + "\n";
    }
  }
  CloseHandle(out);
  return text;
}

TEST(ConsoleStart, OutputToAFileStaysThere) {
  if (!fs::exists(program())) GTEST_SKIP() << "tavrin-win.exe not built";
  const std::string argv0 = program().string();
  const ScratchDir scratch;
  const std::string path = fs::absolute(scratch / "console-out.txt").string();
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  Child c;
  bool ok = start(c, argv0, f, DETACHED_PROCESS);
  CloseHandle(f);
  ASSERT_TRUE(ok) << GetLastError();
  EXPECT_EQ(c.wait(30000), 2);  // no pause: the output is not a console
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), usage_for(argv0));
}

TEST(ConsoleStart, SharesTheParentsConsole) {
  if (!fs::exists(program())) GTEST_SKIP() << "tavrin-win.exe not built";
  const std::string argv0 = program().string();
  // A console of our own (leaving whatever we had), while our standard
  // handles stay as they are: the test runner reads them. It is kept to the
  // end of the process: freeing it also ends our redirected output under Wine.
  HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  FreeConsole();
  bool allocated = AllocConsole() != 0;
  SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  ASSERT_TRUE(allocated) << GetLastError();

  Child c;
  ASSERT_TRUE(start(c, argv0, nullptr, 0)) << GetLastError();
  long code = c.wait(30000);  // a shared console never pauses
  std::optional<std::string> text = console_text();
  EXPECT_EQ(code, 2);
  // The child attached, wrote its blank line and then the usage line.
  if (text) {
    EXPECT_NE(text->find("\n" + usage_for(argv0).substr(0, 60)), std::string::npos) << *text;
  }
}

TEST(ConsoleStart, OwnConsoleWaitsForAKeyWhenItHasAWindow) {
  if (!fs::exists(program())) GTEST_SKIP() << "tavrin-win.exe not built";
  Child c;
  // No console to attach to: the child allocates one of its own.
  ASSERT_TRUE(start(c, program().string(), nullptr, DETACHED_PROCESS)) << GetLastError();
  long code = c.wait(5000);
  if (code == -1) {
    // Waiting at "pause" in its console window: press a key there.
    FreeConsole();
    ASSERT_TRUE(AttachConsole(c.pi.dwProcessId)) << GetLastError();
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD keys[2]{};
    for (int i = 0; i < 2; ++i) {
      keys[i].EventType = KEY_EVENT;
      keys[i].Event.KeyEvent.bKeyDown = i == 0;
      keys[i].Event.KeyEvent.wRepeatCount = 1;
      keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
      keys[i].Event.KeyEvent.uChar.AsciiChar = '\r';
    }
    DWORD written = 0;
    WriteConsoleInputA(in, keys, 2, &written);
    CloseHandle(in);
    FreeConsole();
    code = c.wait(30000);
  }
  EXPECT_EQ(code, 2);
}

}  // namespace
#endif
