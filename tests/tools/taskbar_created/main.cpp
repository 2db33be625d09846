// Broadcasts the shell's "TaskbarCreated" to every top-level window, as a
// restarted Explorer does; for the Wine tray test. Exit code 0 once sent.
#include <windows.h>

int main() {
  UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  if (msg == 0) return 1;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0 ? 0 : 1;
}
