// The Windows tray shell: a hidden top-level window (never message-only, so
// the shell's "TaskbarCreated" and WM_ENDSESSION reach it), the notification
// icon, balloons, the popup menu, timers, the clipboard and ShellExecuteW.
#include "platform/tray_shell.h"

#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "platform/win32/wide.h"

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full NOTIFYICONDATAW with the balloon icon");

namespace platform {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
// Posted by post_status and turned into events_.status() by wnd_proc, so the handler runs inside
// run()'s loop.
constexpr UINT kStatusMessage = WM_APP + 2;

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class Win32Shell;
// Set by create_window before CreateWindowExW, so the messages sent during creation already find
// it.
Win32Shell* g_shell = nullptr;  // the one shell; its window procedure needs it

// create_window must run first, since every other call uses hwnd_; run() then pumps the messages
// that wnd_proc turns into TrayEvents callbacks.
class Win32Shell : public TrayShell {
 public:
  // On failure the GetLastError code goes to *error and hwnd_ stays null.
  bool create_window(const TrayEvents& events, uint32_t* error) override {
    events_ = events;
    g_shell = this;
    SetProcessDPIAware();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"gfx1151_tavrin_api";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, L"gfx1151_tavrin_api", L"Tavrin", 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (hwnd_ == nullptr) {
      *error = GetLastError();
      return false;
    }
    // The same string yields the same message id in every process; zero means registration failed,
    // and wnd_proc then skips the comparison.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    return true;
  }

  void register_identity(const std::string& icon_path) override {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Classes\\AppUserModelIDs\\Tavrin", 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
      const wchar_t name[] = L"Tavrin";
      // sizeof name counts the terminating null, so the stored REG_SZ includes it.
      RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
      const std::wstring w = to_wide(icon_path);
      if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // Wide characters times two plus two for the terminator; e.g. a 10-character path gives 22
        // bytes.
        RegSetValueExW(key, L"IconUri", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>(wcslen(w.c_str()) * 2 + 2));
      }
      RegCloseKey(key);
    }
    // Resolved at run time: older import libraries lack it.
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    // GetModuleHandleW does not load the DLL; if shell32 is not loaded or lacks the export, no ID
    // is set.
    if (HMODULE shell32 = GetModuleHandleW(L"shell32.dll")) {
      auto set_id = reinterpret_cast<SetAppId>(
          reinterpret_cast<void*>(GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
      if (set_id) set_id(L"Tavrin");
    }
  }

  // Icons are loaded from the picker only once; later calls reuse the handles and just rebuild
  // nid_, which the other icon calls keep using.
  bool add_icon(const std::u16string& tip, const IconPicker& pick) override {
    if (!icons_loaded_) {
      small_ = load_icon(pick, GetSystemMetrics(SM_CXSMICON));
      large_ = load_icon(pick, GetSystemMetrics(SM_CXICON));
      icons_loaded_ = true;
    }
    nid_.cbSize = sizeof nid_;
    nid_.hWnd = hwnd_;
    nid_.uID = 1;
    nid_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid_.uCallbackMessage = kIconMessage;
    nid_.hIcon = small_ ? small_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    nid_.hBalloonIcon = large_;
    // lstrcpynW copies at most 127 characters and always null-terminates, so a longer tip is cut
    // to fit szTip.
    lstrcpynW(nid_.szTip, wide(tip), 128);
    if (!Shell_NotifyIconW(NIM_ADD, &nid_)) return false;
    // Requested only after a successful add; wnd_proc then reads the mouse event from LOWORD(lp),
    // including WM_CONTEXTMENU.
    nid_.uVersion = 3;
    Shell_NotifyIconW(NIM_SETVERSION, &nid_);
    return true;
  }

  void modify_tip(const std::u16string& tip) override {
    nid_.uFlags = NIF_TIP;
    lstrcpynW(nid_.szTip, wide(tip), 128);
    Shell_NotifyIconW(NIM_MODIFY, &nid_);
  }

  bool balloon(const std::u16string& title, const std::u16string& text) override {
    nid_.uFlags = NIF_INFO;
    lstrcpynW(nid_.szInfoTitle, wide(title), 64);
    lstrcpynW(nid_.szInfo, wide(text), 256);
    nid_.dwInfoFlags = large_ ? (NIIF_USER | NIIF_LARGE_ICON) : NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &nid_) != FALSE;
  }

  void delete_icon() override { Shell_NotifyIconW(NIM_DELETE, &nid_); }

  // Blocks until the menu closes; *chosen gets the picked id, or 0 when the menu is dismissed, and
  // the call still returns true.
  bool track_menu(const std::vector<TrayMenuItem>& items, unsigned* chosen) override {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return false;
    for (const TrayMenuItem& item : items) {
      if (item.id == 0 && item.text.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), item.id, wide(item.text));
      }
    }
    POINT pt = {};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(hwnd_);
    // TPM_RETURNCMD makes the choice the return value and TPM_NONOTIFY sends no WM_COMMAND, so the
    // id reaches the caller only through *chosen.
    BOOL id = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    *chosen = static_cast<unsigned>(id);
    return true;
  }

  void set_timer(unsigned id, unsigned period_ms) override { SetTimer(hwnd_, id, period_ms, nullptr); }
  void kill_timer(unsigned id) override { KillTimer(hwnd_, id); }
  void post_status() override { PostMessageW(hwnd_, kStatusMessage, 0, 0); }

  // Bytes include the terminator, e.g. "ab" gives 6. Once SetClipboardData succeeds the system
  // owns mem, so it is freed here only when a step failed.
  bool set_clipboard(const std::u16string& text) override {
    if (!OpenClipboard(hwnd_)) return false;
    EmptyClipboard();
    bool ok = false;
    size_t bytes = (text.size() + 1) * 2;
    if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
      if (void* p = GlobalLock(mem)) {
        std::memcpy(p, text.c_str(), bytes);
        GlobalUnlock(mem);
        ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
      }
      if (!ok) GlobalFree(mem);
    }
    CloseClipboard();
    return ok;
  }

  bool open(const std::string& file, const std::string& params, const std::string& dir) override {
    const std::wstring wfile = to_wide(file), wparams = to_wide(params), wdir = to_wide(dir);
    HINSTANCE r = ShellExecuteW(nullptr, L"open", wfile.c_str(), wparams.empty() ? nullptr : wparams.c_str(),
                                wdir.c_str(), SW_SHOWNORMAL);
    // ShellExecuteW reports success with a value above 32; lower values are error codes.
    return reinterpret_cast<INT_PTR>(r) > 32;
  }

  // Ends on WM_QUIT (GetMessageW returns 0) or an error (-1); all timers and icon callbacks are
  // dispatched from here.
  void run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  [[noreturn]] void exit_process(int code) override { ExitProcess(static_cast<UINT>(code)); }

 private:
  // Asks the picker for image bytes at one pixel size; 0x30000 is the format version
  // CreateIconFromResourceEx expects. Null data yields a null icon, which add_icon and balloon
  // fall back from.
  static HICON load_icon(const IconPicker& pick, int size) {
    IconImage img = pick(size);
    if (img.data == nullptr) return nullptr;
    return CreateIconFromResourceEx(const_cast<PBYTE>(img.data), static_cast<DWORD>(img.size), TRUE, 0x30000, size,
                                    size, LR_DEFAULTCOLOR);
  }

  static LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Win32Shell* s = g_shell;
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_TIMER) {
      s->events_.timer(static_cast<unsigned>(wp));
      return 0;
    }
    if (msg == kStatusMessage) {
      s->events_.status();
      return 0;
    }
    if (msg == kIconMessage) {
      UINT mouse = LOWORD(lp);
      if (mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) {
        s->events_.menu();
      } else if (mouse == WM_LBUTTONDBLCLK) {
        s->events_.double_click();
      }
      return 0;
    }
    if (s->taskbar_created_ != 0 && msg == s->taskbar_created_) {
      s->events_.taskbar_created();
      return 0;
    }
    // A nonzero wParam means the session really ends; a cancelled shutdown raises no event, and
    // both still reach DefWindowProcW.
    if (msg == WM_ENDSESSION && wp != 0) s->events_.end_session();
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  TrayEvents events_;
  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  NOTIFYICONDATAW nid_ = {};
  bool icons_loaded_ = false;
  HICON small_ = nullptr;
  HICON large_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayShell> make_tray_shell() { return std::make_unique<Win32Shell>(); }

// Masking with 0x3FF keeps the primary-language bits of the LANGID, as PRIMARYLANGID does; e.g.
// 0x0409 gives 0x09.
unsigned ui_language_id() { return GetUserDefaultUILanguage() & 0x3FF; }

}  // namespace platform
