/*
 * Checks that build_command_line quotes the program and every argument, even empty ones. Quotes
 * are escaped, and the backslashes that run up to a quote or the closing quote are doubled, so the
 * line parses back into the same list; other backslashes stay single.
 */
#include <gtest/gtest.h>

#include "platform/command_line.h"

TEST(CommandLine, QuotesEveryElementSoItParsesBackUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, R"("C:\e\x.exe")"},
      {{"plain", ""}, R"("C:\e\x.exe" "plain" "")"},
      {{R"(models\solvik.vwt)", "0.0.0.0"}, R"("C:\e\x.exe" "models\solvik.vwt" "0.0.0.0")"},
      {{R"(ho"st)"}, R"("C:\e\x.exe" "ho\"st")"},
      {{R"(a\"b)"}, R"("C:\e\x.exe" "a\\\"b")"},
      {{R"(dir\)", R"(dir\\)"}, R"("C:\e\x.exe" "dir\\" "dir\\\\")"},
      {{R"(a\\b c)"}, R"("C:\e\x.exe" "a\\b c")"},
      {{R"(""")"}, R"("C:\e\x.exe" "\"\"\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::build_command_line(R"(C:\e\x.exe)", c.args), c.line);
}
