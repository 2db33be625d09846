#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "ops/conf_rewrite.h"
#include "ops/fake_env.h"
#include "ops/service_conf.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const char* kMarker = "# start_win: weights=";
using Updates = std::map<std::string, std::string>;

std::string slurp(const std::string& path) {
  std::string s;
  read_file_bytes(path, &s);
  return s;
}

TEST(ConfRewrite, Goldens) {
  struct Case {
    const char* name;
    std::string old_text;
    Updates updates;
    const char* marker;
    std::string marker_value;
    std::string want;
  } cases[] = {
      {"crlf becomes lf", "A=1\r\n# c\r\nB=2\r\n", {{"B", "3"}}, nullptr, "", "A=1\n# c\nB=\"${B:-3}\"\n"},
      {"no final lf before appended key", "A=1", {{"C", "x"}}, nullptr, "", "A=1\nC=\"${C:-x}\"\n"},
      {"indented key with comment",
       "  MAX_CONTEXT = 4096 # old\n",
       {{"MAX_CONTEXT", "131072"}},
       nullptr,
       "",
       "  MAX_CONTEXT=\"${MAX_CONTEXT:-131072}\"\n"},
      {"every line of a key", "K=1\nX=0\nK=2\n", {{"K", "9"}}, nullptr, "", "K=\"${K:-9}\"\nX=0\nK=\"${K:-9}\"\n"},
      {"comment and export lines are not assignments",
       "# K=1\nexport K=2\n",
       {{"K", "3"}},
       nullptr,
       "",
       "# K=1\nexport K=2\nK=\"${K:-3}\"\n"},
      {"appended in key order",
       "",
       {{"MAX_CONTEXT", "1"}, {"API_PORT", "2"}},
       nullptr,
       "",
       "API_PORT=\"${API_PORT:-2}\"\nMAX_CONTEXT=\"${MAX_CONTEXT:-1}\"\n"},
      {"empty-value forms",
       "",
       {{"VISION_FILE", ""}, {"TOKENIZER_DIR", ""}, {"GGUF_MTP_FILE", ""}},
       nullptr,
       "",
       "GGUF_MTP_FILE=\"${GGUF_MTP_FILE-}\"\nTOKENIZER_DIR=\"${TOKENIZER_DIR:-}\"\nVISION_FILE=\"${VISION_FILE-}\"\n"},
      {"value written unchanged",
       "",
       {{"NGRAM_FILE", "$MODEL_FILE"}},
       nullptr,
       "",
       "NGRAM_FILE=\"${NGRAM_FILE:-$MODEL_FILE}\"\n"},
      {"marker replaced once",
       "# start_win: weights=v1\nA=1\n# start_win: weights=v2\n",
       {},
       kMarker,
       "gguf",
       "# start_win: weights=gguf\nA=1\n# start_win: weights=v2\n"},
      {"marker appended", "A=1", {}, kMarker, "gguf", "A=1\n# start_win: weights=gguf\n"},
      {"no marker handling", "# start_win: weights=v1\n", {}, nullptr, "", "# start_win: weights=v1\n"},
      {"missing file", "", {{"A", "1"}}, kMarker, "v2", "A=\"${A:-1}\"\n# start_win: weights=v2\n"},
      // An indented marker is the line the reader finds: it is replaced in place.
      {"indented marker", "A=1\n  # start_win: weights=v1\n", {}, kMarker, "v2", "A=1\n  # start_win: weights=v2\n"},
      {"marker inside a longer comment",
       "# note # start_win: weights=v1 tail\n",
       {},
       kMarker,
       "v2",
       "# note # start_win: weights=v2\n"},
      // A stray CR before '=' is still the key's line for the reader, so it is replaced.
      {"stray cr before equals", "\tK\r=1\n", {{"K", "2"}}, nullptr, "", "\tK=\"${K:-2}\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_service_conf_text(c.old_text, c.updates, c.marker, c.marker_value), c.want) << c.name;
  }
}

TEST(ConfRewrite, SaveKeepsBackupAndCreatesMissingFile) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  std::string path = dir + "/service.conf";
  std::string err;
  ASSERT_TRUE(save_service_conf(path, {{"A", "1"}}, &err, kMarker, "v2"));
  EXPECT_EQ(slurp(path), "A=\"${A:-1}\"\n# start_win: weights=v2\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  std::ofstream(path, std::ios::binary) << "A=1\r\nB=2\r\n";
  ASSERT_TRUE(save_service_conf(path, {{"B", "3"}}, &err, nullptr, ""));
  EXPECT_EQ(slurp(path + ".bak"), "A=1\r\nB=2\r\n");
  EXPECT_EQ(slurp(path), "A=1\nB=\"${B:-3}\"\n");
  // The next save replaces the backup whole (a rename over it, also on Windows).
  ASSERT_TRUE(save_service_conf(path, {{"B", "4"}}, &err, nullptr, ""));
  EXPECT_EQ(slurp(path + ".bak"), "A=1\nB=\"${B:-3}\"\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".bak.tmp"));
}

TEST(ConfRewrite, UnwritablePathReportsAndKeepsNothingHalfDone) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  std::string err;
  EXPECT_FALSE(save_service_conf(dir, {{"A", "1"}}, &err, nullptr, ""));
  EXPECT_EQ(err, "cannot write " + dir);
}

#ifndef _WIN32
TEST(ConfRewrite, ShortWritePutsTheOldBytesBack) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  std::string path = dir + "/service.conf";
  std::string old_text(1000, '#');
  old_text += "\nA=1\n";
  std::ofstream(path, std::ios::binary) << old_text;
  Updates big{{"A", std::string(100000, 'x')}};
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = 4096;  // between the old and the new size
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string err;
    bool ok = save_service_conf(path, big, &err, nullptr, "");
    _exit(!ok && err == "cannot write " + path ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A save killed at any point leaves the old text or the new one, never a
// cut or empty file, and a backup that is one of them too. The child saves
// two settings in turn and reports each save on a pipe; it is killed after a
// varying number of them.
TEST(ConfRewrite, KilledSavesLeaveAWholeFile) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  std::string path = dir + "/service.conf";
  const std::string pad(20000, '#');  // long enough for a write to be caught halfway
  const std::string text_a = pad + "\nA=\"${A:-1}\"\n", text_b = pad + "\nA=\"${A:-2}\"\n";
  std::ofstream(path, std::ios::binary) << text_a;
  for (int round = 0; round < 50; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (int i = 0;; ++i) {
        save_service_conf(path, {{"A", i % 2 ? "1" : "2"}}, nullptr, nullptr, "");
        if (write(fds[1], "s", 1) != 1) _exit(1);
      }
    }
    close(fds[1]);
    char c;
    for (int i = 0; i < 1 + round % 4; ++i) ASSERT_EQ(read(fds[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    const std::string now = slurp(path);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    const std::string bak = slurp(path + ".bak");
    ASSERT_TRUE(bak == text_a || bak == text_b) << "round " << round << ": .bak " << bak.size() << " bytes";
  }
}

// A link is followed: the file it leads to gets the text and keeps its
// permission bits, the link stays a link.
TEST(ConfRewrite, SaveThroughALinkKeepsTheLinkAndTheMode) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string real = dir + "/real.conf", link = dir + "/service.conf";
  std::ofstream(real, std::ios::binary) << "A=1\n";
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.conf", link.c_str()), 0);
  std::string err;
  ASSERT_TRUE(save_service_conf(link, {{"A", "2"}}, &err, nullptr, ""));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(real), "A=\"${A:-2}\"\n");
  EXPECT_EQ(slurp(link + ".bak"), "A=1\n");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(real + ".tmp"));
}

// A link whose target is missing stays a link; the save makes its target,
// also through a second link, and a link loop is not written through.
TEST(ConfRewrite, SaveThroughADanglingLinkMakesTheTarget) {
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  std::filesystem::create_directories(dir + "/sub");
  const std::string link = dir + "/service.conf";
  ASSERT_EQ(symlink("middle.conf", link.c_str()), 0);
  ASSERT_EQ(symlink("sub/real.conf", (dir + "/middle.conf").c_str()), 0);
  std::string err;
  ASSERT_TRUE(save_service_conf(link, {{"A", "1"}}, &err, nullptr, ""));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/middle.conf"));
  EXPECT_EQ(slurp(dir + "/sub/real.conf"), "A=\"${A:-1}\"\n");
  EXPECT_FALSE(std::filesystem::exists(link + ".bak"));

  const std::string loop = dir + "/loop.conf";
  ASSERT_EQ(symlink("loop.conf", loop.c_str()), 0);
  EXPECT_FALSE(save_service_conf(loop, {{"A", "1"}}, &err, nullptr, ""));
  EXPECT_EQ(err, "cannot write " + loop);
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
}
#endif

namespace fs = std::filesystem;

// What a folder holds, entry by entry: a link as its target, a file as its bytes.
std::map<std::string, std::string> folder_entries(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] = e.is_symlink() ? "link to " + fs::read_symlink(e.path()).string() : slurp(e.path().string());
  }
  return out;
}

// Runs `save` as an ordinary user would: when this process is root (which
// writes past permission bits), in a child that has given up root for uid
// and gid 65534 and owns the folder and what it holds. The result of `save`,
// or nullopt when root's rights could not be given up.
std::optional<bool> save_as_user(const std::string& dir, const std::function<bool()>& save) {
#ifdef _WIN32
  (void)dir;
  return save();
#else
  if (geteuid() != 0) return save();
  constexpr uid_t kUser = 65534;
  if (lchown(dir.c_str(), kUser, kUser) != 0) return std::nullopt;
  for (const auto& e : fs::directory_iterator(dir))
    if (lchown(e.path().c_str(), kUser, kUser) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0 || geteuid() == 0) _exit(2);
    _exit(save() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 1;
#endif
}

// A save beside things it must not replace or write through: it either
// refuses with "cannot write" and changes nothing, or writes service.conf
// and its backup as files of their own; every other entry of the folder
// keeps its bytes (or its link target), and no temporary file is left.
TEST(ConfRewrite, SaveLeavesProtectedFilesAndPlantedNamesAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& conf)> prepare;
    bool saved;
  };
  std::vector<Case> cases = {
      // Read-only to its owner (the Windows read-only attribute): kept with its bytes and mode.
      {"read-only file",
       [](const std::string& conf) {
         fs::permissions(conf, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       false},
      {"stale temporary files",
       [](const std::string& conf) {
         std::ofstream(conf + ".tmp", std::ios::binary) << "stale";
         std::ofstream(conf + ".bak.tmp", std::ios::binary) << "stale backup";
       },
       true},
#ifndef _WIN32
      {"links planted at the temporary names",
       [](const std::string& conf) {
         const std::string dir = fs::path(conf).parent_path().string();
         std::ofstream(dir + "/outside", std::ios::binary) << "outside";
         std::ofstream(dir + "/outside-bak", std::ios::binary) << "outside backup";
         fs::create_symlink("outside", conf + ".tmp");
         fs::create_symlink("outside-bak", conf + ".bak.tmp");
       },
       true},
      {"dangling link planted at the temporary name",
       [](const std::string& conf) { fs::create_symlink("nowhere", conf + ".tmp"); }, true},
#endif
  };
  for (const Case& c : cases) {
    const ScratchDir scratch;
    const std::string dir = scratch.path();
    const std::string conf = dir + "/service.conf";
    std::ofstream(conf, std::ios::binary) << "A=1\n";
    c.prepare(conf);
    auto before = folder_entries(dir);
    const fs::perms mode = fs::status(conf).permissions();
    // True when the save went as the row says.
    std::optional<bool> as_meant = save_as_user(dir, [&] {
      std::string err;
      const bool ok = save_service_conf(conf, {{"A", "2"}}, &err, nullptr, "");
      return c.saved ? ok : !ok && err == "cannot write " + conf;
    });
    if (!as_meant) GTEST_SKIP() << "cannot give up root's rights to save as an ordinary user";
    EXPECT_TRUE(*as_meant) << c.name;
    EXPECT_EQ(fs::status(conf).permissions(), mode) << c.name;
    EXPECT_FALSE(fs::is_symlink(conf)) << c.name;
    if (c.saved) {
      before["service.conf"] = "A=\"${A:-2}\"\n";
      before["service.conf.bak"] = "A=1\n";
      EXPECT_FALSE(fs::is_symlink(conf + ".bak")) << c.name;
    }
    EXPECT_EQ(folder_entries(dir), before) << c.name;
    fs::permissions(conf, fs::perms::owner_write, fs::perm_options::add);
  }
}

// Saving then loading gives every updated value and leaves every other key.
TEST(ConfRewrite, RoundTripProperty) {
  FakeEnv env;
  uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* keys[] = {"A", "B", "C_1", "MODEL_FILE", "VISION_FILE", "X"};
  const char* value_bytes = "ab \t\"'}{=#\r\\:-x9";
  for (int iter = 0; iter < 3000; ++iter) {
    std::string old_text;
    int lines = pick(8);
    for (int i = 0; i < lines; ++i) {
      switch (pick(6)) {
        case 0: old_text += "# comment " + std::to_string(i); break;
        case 1: old_text += std::string(pick(3), ' ') + keys[pick(6)] + " = v" + std::to_string(i); break;
        case 2: old_text += std::string("export ") + keys[pick(6)] + "=e"; break;
        case 3: old_text += "# start_win: weights=v1"; break;
        case 4: old_text += std::string(keys[pick(6)]) + "='q" + std::to_string(i) + "'"; break;
        default: break;
      }
      old_text += pick(2) ? "\r\n" : "\n";
    }
    Updates updates;
    int nup = pick(4);
    for (int i = 0; i < nup; ++i) {
      std::string v;
      int len = pick(6);
      for (int j = 0; j < len; ++j) v += value_bytes[pick(static_cast<int>(strlen(value_bytes)))];
      updates[keys[pick(6)]] = v;
    }
    bool with_marker = pick(2);
    std::string mv = with_marker ? std::string("v") + std::to_string(pick(3)) : "";
    std::string new_text = rewrite_service_conf_text(old_text, updates, with_marker ? kMarker : nullptr, mv);

    ConfMap before, after;
    apply_service_conf_text(old_text, before);
    apply_service_conf_text(new_text, after);
    for (const auto& [k, v] : updates) {
      // The reader trims and strips one quote pair; values with those at the
      // edges or holding '$' are out of the property's range.
      bool plain = v.find('$') == std::string::npos && trim_ws(v) == v;
      if (plain) {
        EXPECT_EQ(after[k], v) << "seed " << seed << " key " << k;
      }
    }
    for (const auto& [k, v] : before) {
      if (!updates.count(k)) {
        EXPECT_EQ(after[k], v) << "seed " << seed << " key " << k;
      }
    }
    if (with_marker) {
      EXPECT_EQ(marker_value_in(new_text, kMarker), mv) << "seed " << seed;
    }
  }
}

}  // namespace
