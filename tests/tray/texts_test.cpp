// Tray texts as UTF-16 units, the language choice, the base address and the
// cuts to the shell's limits.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/tray/language.h"
#include "app/tray/texts.h"
#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "support/scratch_dir.h"
#include "tray/recording_shell.h"

namespace {

// Texts are compared as UTF-16 units, the form the shell receives.
TEST(TrayTexts, StateLinesAsUtf16Units) {
  EXPECT_EQ(tray_state_text(engine_state(EngineState::starting), true), u"Tavrin engine\u00b7starting\u2026");
  EXPECT_EQ(tray_state_text(engine_state(EngineState::starting), false),
            u"Tavrin\u5f15\u64ce\u00b7\u542f\u52a8\u4e2d\u2026");
  EXPECT_EQ(tray_state_text(engine_state(EngineState::running, true), false),
            u"Tavrin\u5f15\u64ce\u00b7\u8fd0\u884c\u4e2d\uff08\u5916\u90e8\uff09");
  EXPECT_EQ(tray_state_text(engine_state(EngineState::stopped), true), u"Tavrin engine\u00b7stopped");
  // Counts UTF-16 units, not UTF-8 bytes, of the Chinese text.
  EXPECT_EQ(utf8_to_wide(tray_texts(false).quit_confirm).size(), 27u);
}

// A four-byte UTF-8 character becomes a surrogate pair. Each bad byte gives its own U+FFFD: the
// two-byte cut sequence gives two, and so does the two-byte overlong form.
TEST(TrayTexts, Utf8ToWide) {
  EXPECT_EQ(utf8_to_wide(""), u"");
  EXPECT_EQ(utf8_to_wide("a\xc2\xb7\xf0\x9f\x98\x80"), u"a\u00b7\U0001F600");
  // Each invalid byte: a lone continuation, a cut sequence, an overlong form.
  EXPECT_EQ(utf8_to_wide("\x80x\xe5\xbc"
                         "y\xc0\xaf"),
            u"\uFFFDx\uFFFD\uFFFDy\uFFFD\uFFFD");
}

// The exit detail is 300 'd' characters, so the balloon text must be cut.
TEST(TrayTexts, CutsToTheShellLimits) {
  TrayFixture f;
  std::string long_detail(300, 'd');
  EngineStatus gone = engine_state(EngineState::exited);
  gone.detail = long_detail;
  f.tray.status = engine_state(EngineState::starting);
  f.update(gone, u"");
  ASSERT_EQ(f.shell.log.size(), 2u);
  std::u16string balloon = utf8_to_wide(f.shell.log[0]);
  // "balloon: " + title + " | " + text cut to 255 units.
  EXPECT_EQ(balloon.size(), 9 + 13 + 3 + 255u);

  // A 70-character title is cut to 63.
  EXPECT_TRUE(tray_balloon(f.tray, std::string(70, 't'), "x"));
  EXPECT_EQ(f.shell.log.back(), "balloon: " + std::string(63, 't') + " | x");

  f.tray.status = engine_state(EngineState::running);
  f.tray.speed = std::u16string(200, u'\u00b7');
  // Two hundred units of speed text still give a tip of 127 units.
  tray_update_tip(f.tray);
  EXPECT_EQ(f.tray.tip.size(), 127u);
}

// A marker in the config wins wherever it appears, with spaces, tabs and CR trimmed from its
// value. It is matched case-sensitively: "ZH", "fr" or an empty value fall through. UI_LANG comes
// next and ignores case ("EN", "Zh"). Last comes the system language id, using only its low 10
// bits: 0x0804 & 0x3FF = 4.
TEST(TrayLanguage, MarkerThenUiLangThenSystem) {
  struct Case {
    const char* conf;
    const char* ui_lang;
    unsigned langid;
    bool english;
  } cases[] = {
      {"# start_win: lang=zh  \n", "en", 9, false},
      {"# start_win: lang=\ten\r\nX=1", "zh", 4, true},
      {"# start_win: lang=ZH\n", "", 4, false},  // case-sensitive: falls through to the system
      {"# start_win: lang=ZH\n", "", 9, true},
      {"X=1 ## note # start_win: lang=en", "zh", 4, true},  // found mid-line
      {"# start_win: lang=fr", "EN", 4, true},
      {"", "fr", 0x0804, false},  // low 10 bits: Chinese
      {"", "", 0x0409, true},
      {"# start_win: lang=", "Zh", 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_tray_language(c.conf, c.ui_lang, c.langid), c.english) << c.conf << "|" << c.ui_lang;
  }
}

TEST(TrayLanguage, BaseUrl) {
  EXPECT_EQ(tray_base_url("0.0.0.0", 8731), "http://127.0.0.1:8731");
  EXPECT_EQ(tray_base_url("", 1), "http://127.0.0.1:1");
  EXPECT_EQ(tray_base_url("::", 80), "http://127.0.0.1:80");
  EXPECT_EQ(tray_base_url("192.168.1.5", 8731), "http://192.168.1.5:8731");
}

// The marker is read from service.conf in the current directory, whatever
// configuration file the program uses; the window-failure box shows the
// language chosen.
TEST(TrayLanguage, MarkerComesFromTheStartDirectory) {
  namespace fs = std::filesystem;
  const ScratchDir scratch;
  const fs::path dir = fs::current_path() / scratch.path();
  // The marker asks for Chinese, while UI_LANG below asks for English; the Chinese result shows
  // the marker won.
  std::ofstream(dir / "service.conf") << "# start_win: lang=zh\n";
  std::string old_dir = platform::current_dir();
  ASSERT_TRUE(platform::change_dir(dir.string()));
  platform::env_set("UI_LANG", "en");
  std::string shown;
  // The hook captures the message box text and returns 1 instead of showing a box.
  platform::set_message_box_hook([&shown](const std::string& text, unsigned) {
    shown = text;
    return 1;
  });
  RecordingShell shell;
  // Window creation fails, so run_tray_with returns 1 after choosing the language and showing the
  // failure box.
  shell.window_ok = false;
  Tray t;
  t.shell = &shell;
  EXPECT_EQ(run_tray_with(t, TrayContext{}, [] {}), 1);
  // Restores the hook, the environment and the working directory before the checks below.
  platform::set_message_box_hook(nullptr);
  platform::env_unset("UI_LANG");
  platform::change_dir(old_dir);
  EXPECT_EQ(shown, "无法创建托盘窗口，错误码 1407");
  EXPECT_FALSE(t.english);
  EXPECT_EQ(t.start_dir, dir.string());
}

}  // namespace
