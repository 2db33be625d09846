// The stand-in engine's strict reading of what the client sends: if it let
// malformed requests through, every test built on it would prove nothing.
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_client.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/gen_check.h"
#include "fake_engine/tokenize.h"
#include "support/real_tokenizer.h"

namespace {

using fake::FakeEngine;
using fake::json;

// Only the first violation of each line is compared. The passing lines show that 0.699999988 is
// accepted where 0.7 is not, so a number must be written in the exact text that round-trips. -0
// counts as zero for the PENALTY check.
TEST(GenChecker, FlagsMalformedLines) {
  struct Case {
    const char* line;
    const char* violation;  // expected first violation; "" for none
  };
  const Case cases[] = {
      {"GEN 7 100 2 248046 248044 3 9707 11 1879 SAMPLE 0.699999988 20 0.949999988 0 42", ""},
      {"GEN 12 64 2 248046 248044 4 5 6 7 8 SAMPLE 1 20 0.949999988 0 7 PENALTY 0.5 0 BIAS 1 100 -1.5 LOGPROBS "
       "MROPE 1 1 2 2 VIMG 1 SNAPS 1 2 CKPT 2 100 200",
       ""},
      {"GEN -1 0 0 0 PENALTY nan 0", ""},
      {"GEN 1 5 0 1 5 PENALTY 0 0", "PENALTY with both values 0"},
      {"GEN 1 5 0 1 5 PENALTY -0 0", "PENALTY with both values 0"},
      {"GEN 1 5 0 1 5 LOGPROBS SAMPLE 1 20 1 0 1", "SAMPLE out of order or repeated"},
      {"GEN 1 5 0 1 5 LOGPROBS LOGPROBS", "LOGPROBS out of order or repeated"},
      {"GEN 1 5 0 2 5", "missing prompt id"},
      {"GEN 1 5 0 1 5 6", "unknown element '6'"},
      {"GEN 1 5 3 1 2 0", "missing prompt count"},
      {"GEN 1 5 0 1 5 SAMPLE 0.7 20 0.949999988 0 1", "temperature text '0.7' does not round-trip"},
      {"GEN 1 5 0 1 5 BIAS 1 3 1.0", "bias text '1.0' does not round-trip"},
      {"GEN 1 5 0 1 5  LOGPROBS", "empty field (extra space)"},
      {"GEN 1 5 0 1 5 ", "empty field (extra space)"},
      {"GEN 1 5 0 1 05", "bad prompt id '05'"},
      {"GEN 1 5 0 1 +5", "bad prompt id '+5'"},
      {"GEN 1 5 0 1 5 BIAS 0", "BIAS with no pairs"},
      {"GEN 1 5 0 1 5 MROPE 1 1 2 2", "MROPE without VIMG"},
      {"GEN 1 5 0 1 5 MROPE 1 1 2 2 VIMG 2", "VIMG count differs from MROPE count"},
      {"GEN 1 5 0 1 5 MROPE 1 0 2 2 VIMG 1", "grid dimension below 1"},
      {"GEN 1 5 0 1 5 SNAPS 0", "SNAPS with no positions"},
      {"GEN 1 5 0 1 5 CKPT 1", "missing checkpoint id"},
      {"GEN 1 5 0 1 5\r", "line ends with CR"},
      {"GEN x", "bad id 'x'"},
  };
  for (const Case& c : cases) {
    fake::GenCheck g = fake::check_gen_line(c.line);
    if (*c.violation == '\0') {
      EXPECT_TRUE(g.violations.empty()) << c.line << ": " << json(g.violations).dump();
    } else {
      ASSERT_FALSE(g.violations.empty()) << c.line;
      EXPECT_EQ(g.violations[0], c.violation) << c.line;
    }
  }
  // A valid line's fields land in req. A top_k of -1 is kept, and the seed 18446744073709551615,
  // the largest uint64_t, parses without overflow.
  fake::GenCheck ok = fake::check_gen_line("GEN 3 9 0 2 1 2 SAMPLE 0.5 -1 1 0 18446744073709551615");
  EXPECT_EQ(ok.req.id, 3);
  EXPECT_EQ(ok.req.prompt, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(ok.req.sampling.top_k, -1);
  EXPECT_EQ(ok.req.sampling.seed, 18446744073709551615ull);
}

// The 16-byte header is written little-endian: magic in bytes 0-3, patch count in 4-7, frame
// length in 8-15. The valid case gives 24576 / 4 = 6144 bytes per patch, so 24572 fails the length
// check. Five patches with 30720 = 5 * 6144 bytes pass the length check but still fail against the
// grid {1, 2, 2}.
TEST(GenChecker, FrameHeaders) {
  ImageGrid grid{1, 2, 2};
  struct Case {
    uint32_t magic, patches;
    uint64_t bytes;
    int64_t result;
    const char* violation;
  };
  const Case cases[] = {
      {kImageFrameMagic, 4, 24576, 24576, ""},
      {0x31564D49, 4, 24576, -1, "bad frame magic"},
      {kImageFrameMagic, 4, 24572, -1, "frame length 24572 does not match 4 patches"},
      {kImageFrameMagic, 5, 30720, 30720, "frame patch count 5 does not match its grid"},
  };
  for (const Case& c : cases) {
    unsigned char h[16];
    for (int i = 0; i < 4; ++i) h[i] = static_cast<unsigned char>(c.magic >> (8 * i));
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(c.patches >> (8 * i));
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<unsigned char>(c.bytes >> (8 * i));
    std::vector<std::string> v;
    EXPECT_EQ(fake::check_frame_header(h, &grid, &v), c.result) << c.violation;
    // A bad magic or length returns -1. A length that fits its patch count is returned even when
    // the grid check records a violation.
    EXPECT_EQ(v.empty() ? "" : v[0], std::string(c.violation));
  }
}

// Raw bytes through a client connection, as a broken client would send them.
TEST(GenChecker, ViolationsOnTheWireAreRecordedAndCounted) {
  // The 300 ms first delay keeps request 1 running when request 2 arrives on the same connection.
  FakeEngine fe(json{{"default", {{"tokens", {1}}, {"first_delay_ms", 300}}}});
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  // A second GEN while the first is still running.
  std::string two = "GEN 1 5 0 1 5\nGEN 2 5 0 1 5\n";
  ASSERT_TRUE(c.send_all(two.data(), two.size()));
  ASSERT_TRUE(fe.wait_records("violation", 1, 2.0));
  EXPECT_EQ(fe.records("violation")[0]["what"], "GEN on a busy connection");

  // A frame whose length does not fit its patch count: the engine drops the connection.
  std::string bad = "GEN 3 5 0 1 5 MROPE 1 1 1 1 VIMG 1\n";
  // A header for one patch with a frame length of 16 bytes, far below the 6144 bytes per patch
  // that the header test accepts. It goes on a fresh connection because c is still busy.
  std::string hdr = "1MIV";
  hdr += std::string("\x01\x00\x00\x00", 4);
  hdr += std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8);
  EngineClient d;
  ASSERT_TRUE(d.connect(fe.addr(), nullptr, 1.0));
  bad += hdr;
  ASSERT_TRUE(d.send_all(bad.data(), bad.size()));
  ASSERT_TRUE(fe.wait_records("violation", 2, 2.0));
  EXPECT_EQ(fe.records("violation")[1]["what"], "frame length 16 does not match 1 patches");
  std::string line;
  // read_line failing without timed_out set shows that the engine closed the connection instead of
  // leaving it waiting.
  EXPECT_FALSE(d.read_line(line, 2.0));
  EXPECT_FALSE(d.timed_out);
  // Both violations, from two different connections, land in the one counter.
  EXPECT_EQ(fe.counters().violations, 2);
}

TEST(FakeEngineText, TextRepliesAndRulesUseTheTokenizer) {
  REQUIRE_REAL_TOKENIZER(tok);
  fake::Encoder enc = [tok](const std::string& text) { return tok->encode(text); };
  std::vector<int32_t> hello = enc("Hello, world!");
  ASSERT_FALSE(hello.empty());
  fake::Options o;
  o.encode = enc;
  o.decode = [tok](const std::vector<int32_t>& ids) { return tok->decode(ids, false); };
  // The rule is keyed on prompt text and both replies are given as text, so the engine needs the
  // supplied encoder and decoder to work in ids.
  o.script = json{{"rules", {{{"match", {{"prompt_text", "weather"}}}, {"reply", {{"text", "Sunny."}}}}}},
                  {"default", {{"text", "Hello, world!"}}}};
  FakeEngine fe(o);
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  EngineRequest r;
  r.id = 1;
  r.max_new = 50;
  r.prompt = {1, 2};
  // The prompt ids {1, 2} do not match the rule, so the default text comes back encoded.
  EXPECT_EQ(c.generate(r, nullptr, nullptr).tokens, hello);
  r.id = 2;
  r.prompt = enc("What is the weather like?");
  // This prompt's text holds "weather", so the rule's reply is used.
  EXPECT_EQ(c.generate(r, nullptr, nullptr).tokens, enc("Sunny."));
  // Echo of the last prompt ids, cut to the budget with finish "length".
  fe.push(json{{"echo", 3}});
  r.id = 3;
  r.max_new = 2;
  r.prompt = {4, 5, 6, 7};
  // With echo 3 the reply is the last three prompt ids, {5, 6, 7}, and max_new = 2 cuts them to
  // {5, 6}.
  EngineResult e = c.generate(r, nullptr, nullptr);
  EXPECT_EQ(e.tokens, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(e.finish, "length");
}

}  // namespace
