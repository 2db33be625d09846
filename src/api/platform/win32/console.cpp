/*
 * Gives the program a console only when its standard output is not redirected to a file or pipe.
 * It joins the parent's console or opens a new one, then points the Win32 standard handles and the
 * C streams at it. console_pause_if_own holds the window open at exit when no other process shares
 * that console.
 */
#include "platform/console.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

void console_attach() {
  DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return;
  bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
  if (!attached && !AllocConsole()) return;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  // Inheritable, so children started with handle inheritance get the same console handles.
  sa.bInheritHandle = TRUE;
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
  }
  if (in != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, in);
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
  (void)std::freopen("CONIN$", "r", stdin);
  SetConsoleOutputCP(65001);
  // Output starts on a fresh line after what the parent's console already shows.
  if (attached) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
}

void console_pause_if_own() {
  if (GetConsoleWindow() == nullptr) return;
  DWORD ids[8];
  DWORD count = GetConsoleProcessList(ids, 8);
  // More than one process means the console is shared, even past the eight ids fetched, since the
  // count is still above one.
  if (count > 1) return;
  std::fflush(stdout);
  std::fflush(stderr);
  (void)std::system("pause");
}

}  // namespace platform
