#pragma once
// The notification-area shell the tray application drives: a hidden window
// with a message loop, the icon, balloons, the popup menu, timers, the
// clipboard and opening files. Windows: the real shell. Elsewhere: a headless
// shell that writes each visible event as one "tavrin-api: tray: " line on
// stderr and ends its loop on SIGTERM or SIGINT.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What the window thread is told; every callback runs on that thread.
struct TrayEvents {
  std::function<void(unsigned timer_id)> timer;
  std::function<void()> status;           // a status post arrived
  std::function<void()> menu;             // right-button release or context key on the icon
  std::function<void()> double_click;     // left double-click on the icon
  std::function<void()> taskbar_created;  // the shell came back: add the icon again
  std::function<void()> end_session;      // the logon session ends
};

// One entry of an icon file's image, as bytes of that file.
struct IconImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
// The image for a requested pixel size; empty when there is none.
using IconPicker = std::function<IconImage(int size)>;

struct TrayMenuItem {
  unsigned id = 0;  // 0 with empty text: a separator
  std::u16string text;
  bool enabled = true;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  // Creates the hidden window that receives `events`; false with the system
  // error code otherwise.
  virtual bool create_window(const TrayEvents& events, uint32_t* error) = 0;
  // The process's identity in the shell: name, and the icon file when it exists.
  virtual void register_identity(const std::string& icon_path) = 0;
  // Texts arrive already cut to the shell's limits (127, 63 and 255 units).
  virtual bool add_icon(const std::u16string& tip, const IconPicker& pick) = 0;
  virtual void modify_tip(const std::u16string& tip) = 0;
  virtual bool balloon(const std::u16string& title, const std::u16string& text) = 0;
  virtual void delete_icon() = 0;
  // Shows the popup menu at the cursor; the chosen id, 0 for none. False
  // when no menu could be made.
  virtual bool track_menu(const std::vector<TrayMenuItem>& items, unsigned* chosen) = 0;
  virtual void set_timer(unsigned id, unsigned period_ms) = 0;
  virtual void kill_timer(unsigned id) = 0;
  // Queues a status message for the window thread; never blocks, any thread.
  virtual void post_status() = 0;
  virtual bool set_clipboard(const std::u16string& text) = 0;
  // Opens `file` with the shell (verb "open", `params` may be empty, working
  // directory `dir`); false when the shell could not.
  virtual bool open(const std::string& file, const std::string& params, const std::string& dir) = 0;
  // Runs the message loop; returns when it ends.
  virtual void run() = 0;
  // Ends the process at once with `code`: no destructors, no exit hooks; the
  // supervised children and what they started end with it.
  [[noreturn]] virtual void exit_process(int code) = 0;
};

// The shell of this platform.
std::unique_ptr<TrayShell> make_tray_shell();
// Primary language id of the user's UI language (Windows: low 10 bits of
// GetUserDefaultUILanguage; elsewhere 4 (Chinese) when the first non-empty of
// LC_ALL, LC_MESSAGES and LANG starts with "zh", else 9).
unsigned ui_language_id();

}  // namespace platform
