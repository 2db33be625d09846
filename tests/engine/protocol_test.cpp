/*
 * Checks the text wire format that the engine client speaks. format_gen_line turns an
 * EngineRequest into one "GEN" line, and format_float writes the floats in it. image_frame_header
 * and images_valid cover the binary image payload, while parse_reply_line and parse_info_reply
 * read the engine's "T", "D" and "I" lines back. Each test compares against exact strings or
 * fields, so any change to spacing, field order or number formatting fails here. A GEN line reads:
 * id, max_new, stop count and ids, prompt count and ids, then the optional sections in a fixed
 * order.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "engine/protocol.h"

namespace {

// Fills the fields that every GEN line carries; the two stop ids appear after their count 2, and
// callers add the optional parts.
EngineRequest base_request(int64_t id, int32_t budget, std::vector<int32_t> prompt) {
  EngineRequest r;
  r.id = id;
  r.max_new = budget;
  r.stop_ids = {248046, 248044};
  r.prompt = std::move(prompt);
  return r;
}

// sampled=true adds the SAMPLE section as temperature, top_k, top_p, min_p and seed. 0.7f prints
// as 0.699999988 because floats are written with nine significant digits of their exact value.
TEST(GenLine, SampledRequestWithoutOptions) {
  EngineRequest r = base_request(7, 100, {9707, 11, 1879});
  r.sampling.sampled = true;
  r.sampling.temperature = 0.7f;
  r.sampling.top_k = 20;
  r.sampling.top_p = 0.95f;
  r.sampling.min_p = 0.0f;
  r.sampling.seed = 42;
  EXPECT_EQ(format_gen_line(r), "GEN 7 100 2 248046 248044 3 9707 11 1879 SAMPLE 0.699999988 20 0.949999988 0 42\n");
}

// Sets every optional part at once to pin their order: SAMPLE, PENALTY (presence then frequency),
// BIAS, LOGPROBS, MROPE, VIMG, SNAPS, CKPT. The one grid {1,2,2} has 4 patches, and 4 × 1536 =
// 6144 values, which is the image's size. VIMG carries only the image count, not the pixels.
TEST(GenLine, EveryElementInOrder) {
  EngineRequest r = base_request(12, 64, {5, 6, 7, 8});
  r.sampling.sampled = true;
  r.sampling.temperature = 1.0f;
  r.sampling.top_k = 20;
  r.sampling.top_p = 0.95f;
  r.sampling.seed = 7;
  r.sampling.presence_penalty = 0.5f;
  r.sampling.logit_bias = {{100, -1.5f}};
  r.sampling.logprobs = true;
  r.grids = {{1, 2, 2}};
  r.images = {ImagePixels(6144, 0.25f)};
  r.snaps = {2};
  r.ckpt = {100, 200};
  EXPECT_EQ(format_gen_line(r),
            "GEN 12 64 2 248046 248044 4 5 6 7 8 SAMPLE 1 20 0.949999988 0 7 PENALTY 0.5 0 BIAS 1 100 -1.5 "
            "LOGPROBS MROPE 1 1 2 2 VIMG 1 SNAPS 1 2 CKPT 2 100 200\n");
}

// Each case starts from a bare request (no stops, prompt {1}) and changes one thing, so the text
// after "GEN -3 0 0 1 1" isolates a single optional section.
TEST(GenLine, OptionalElementsTable) {
  struct Case {
    const char* what;
    void (*set)(EngineRequest&);
    const char* tail;  // what follows the prompt ids
  };
  // PENALTY is sent when either penalty compares unequal to zero. -0.0 compares equal and is
  // dropped, while NaN compares unequal and is sent as "nan".
  const Case cases[] = {
      {"nothing optional", [](EngineRequest&) {}, ""},
      {"negative zero penalty sends none", [](EngineRequest& r) { r.sampling.presence_penalty = -0.0f; }, ""},
      {"NaN penalty counts as set",
       [](EngineRequest& r) { r.sampling.presence_penalty = std::numeric_limits<float>::quiet_NaN(); },
       " PENALTY nan 0"},
      {"frequency only", [](EngineRequest& r) { r.sampling.frequency_penalty = -2.0f; }, " PENALTY 0 -2"},
      {"biases",
       [](EngineRequest& r) {
         r.sampling.logit_bias = {{5, 100.0f}, {-3, -0.5f}};
       },
       " BIAS 2 5 100 -3 -0.5"},
      {"two images",
       [](EngineRequest& r) {
         r.grids = {{1, 4, 6}, {1, 2, 2}};
         r.images = {ImagePixels(24 * 1536, 0.0f), ImagePixels(4 * 1536, 0.0f)};
       },
       " MROPE 2 1 4 6 1 2 2 VIMG 2"},
      {"logprobs only", [](EngineRequest& r) { r.sampling.logprobs = true; }, " LOGPROBS"},
      {"large snapshot positions",
       [](EngineRequest& r) {
         // 9000000000 exceeds int32, so snapshot positions must be written as 64-bit values.
         r.snaps = {1, 9000000000LL};
       },
       " SNAPS 2 1 9000000000"},
  };
  for (const Case& c : cases) {
    EngineRequest r = base_request(-3, 0, {1});
    r.stop_ids.clear();
    c.set(r);
    EXPECT_EQ(format_gen_line(r), std::string("GEN -3 0 0 1 1") + c.tail + "\n") << c.what;
  }
  // An empty prompt still writes its count 0, and the line ends there.
  EngineRequest empty = base_request(1, 5, {});
  EXPECT_EQ(format_gen_line(empty), "GEN 1 5 2 248046 248044 0\n");
}

// Fixed texts that format_float must produce. They cover signed zero, large exponents, integers
// above 2^24 rounding to the nearest float (123456789 becomes 123456792) and the smallest
// subnormal.
TEST(FormatFloat, KnownTexts) {
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.699999988"},
      {0.95f, "0.949999988"},
      {1.0f, "1"},
      {1e-05f, "9.99999975e-06"},
      {100.0f, "100"},
      {-0.5f, "-0.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e30f, "1.00000002e+30"},
      {123456789.0f, "123456792"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
  };
  for (auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << text;
}

// Feeds 200000 pseudo-random 32-bit patterns through format_float, reaching NaNs, infinities and
// subnormals. The fixed seed makes every run see the same patterns.
TEST(FormatFloat, RoundTripsRandomBitPatterns) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    std::string s = format_float(f);
#if !defined(_WIN32)
    // Outside Windows the text must equal printf "%.9g" of the value widened to double. Nine
    // significant digits are enough for any float to read back to the same bits.
    char ref[32];
    std::snprintf(ref, sizeof ref, "%.9g", static_cast<double>(f));
    ASSERT_EQ(s, ref) << bits;
#endif
    if (std::isnan(f)) continue;
    // The longest %.9g float text is a sign, nine digits, a point and a four-character exponent,
    // which fits in 16.
    ASSERT_LE(s.size(), 16u) << s;
    float back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    if (std::isinf(f)) continue;  // from_chars does not read "inf" here on every library
    ASSERT_TRUE(r.ec == std::errc()) << s;
    uint32_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Comparing bits rather than values also catches a lost sign on -0.
    ASSERT_EQ(back_bits, bits) << s;
  }
}

// Compares the header for a 6144-value image with a fixed 16-byte expectation, in which multi-byte
// counts appear least significant byte first.
TEST(ImageFrame, HeaderBytesAreLittleEndian) {
  auto h = image_frame_header(6144);
  const unsigned char want[16] = {0x31, 0x4D, 0x49, 0x56, 4, 0, 0, 0, 0x00, 0x60, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(h.data(), want, 16));
}

// images_valid needs one grid per image and positive dimensions. Grid {1,2,2} needs 4 × 1536
// values, and one fewer fails. The last two cases show the patch product is checked for overflow
// rather than allowed to wrap.
TEST(ImageFrame, Checks) {
  using G = std::vector<ImageGrid>;
  using I = std::vector<ImagePixels>;
  EXPECT_TRUE(images_valid(G{}, I{}));
  EXPECT_TRUE(images_valid(G{{1, 2, 2}}, I{ImagePixels(4 * 1536)}));
  EXPECT_FALSE(images_valid(G{{1, 2, 2}}, I{}));                           // counts differ
  EXPECT_FALSE(images_valid(G{{1, 2, 2}}, I{ImagePixels(4 * 1536 - 1)}));  // short
  EXPECT_FALSE(images_valid(G{{0, 2, 2}}, I{ImagePixels()}));              // zero dimension
  EXPECT_FALSE(images_valid(G{{1, -2, -2}}, I{ImagePixels(4 * 1536)}));    // negatives multiply to 4
  EXPECT_FALSE(images_valid(G{{65536, 65536, 1}}, I{ImagePixels()}));      // 2^32 patches
  EXPECT_FALSE(images_valid(G{{2147483647, 2147483647, 2147483647}}, I{ImagePixels()}));
}

// Holds one expected outcome per reply line; token and logprob are compared only when the kind is
// token.
struct ReplyCase {
  const char* line;
  ReplyKind kind;
  int32_t token;
  float logprob;
};

// Token lines are "T <id> <token> [logprob]" and must carry the requested id 7. A logprob that is
// missing, unreadable or not finite becomes 0, and one past float range clamps to the float
// maximum. A token that does not fit int32 rejects the whole line. Leading blanks, tabs, repeated
// spaces and a trailing CR are accepted, but the tag must be exactly "T".
TEST(ReplyLines, TokenLines) {
  const ReplyCase cases[] = {
      {"T 7 151 -0.25", ReplyKind::token, 151, -0.25f},
      {"T 7 151", ReplyKind::token, 151, 0.0f},
      {"T 7 151 garbage", ReplyKind::token, 151, 0.0f},
      {"T 7 151 nan", ReplyKind::token, 151, 0.0f},
      {"T 7 151 -inf", ReplyKind::token, 151, 0.0f},
      {"T\t7  -4 -1.5e1 extra\r", ReplyKind::token, -4, -15.0f},
      {"T 7 151 1e300", ReplyKind::token, 151, std::numeric_limits<float>::max()},
      {"T 8 151", ReplyKind::other, 0, 0},
      {"TT 7 151", ReplyKind::other, 0, 0},
      {"t 7 151", ReplyKind::other, 0, 0},
      {"T 7", ReplyKind::other, 0, 0},
      {"T 7 x", ReplyKind::other, 0, 0},
      {"T 7 2147483648", ReplyKind::other, 0, 0},
      {"T x 151", ReplyKind::other, 0, 0},
      {"T 7x 151", ReplyKind::other, 0, 0},
      {"", ReplyKind::other, 0, 0},
      {" T 7 9", ReplyKind::token, 9, 0.0f},
  };
  for (const ReplyCase& c : cases) {
    // The -99 sentinels show whether the parser wrote its outputs; a token line must never mark
    // the result done.
    int32_t tok = -99;
    float lp = -99;
    EngineResult res;
    ReplyKind k = parse_reply_line(c.line, 7, &tok, &lp, &res);
    EXPECT_EQ(k, c.kind) << c.line;
    EXPECT_FALSE(res.done) << c.line;
    if (k == ReplyKind::token) {
      EXPECT_EQ(tok, c.token) << c.line;
      EXPECT_EQ(lp, c.logprob) << c.line;
    }
  }
}

// Done lines are "D <id> <finish>" followed by nine numbers in this order: prompt_tokens,
// gen_tokens, prefill_ms, decode_ms, drafter, mtp_rounds, mtp_commit, cached_tokens, mtp_proposed.
TEST(ReplyLines, DoneLines) {
  EngineResult r;
  int32_t tok;
  float lp;
  ASSERT_EQ(parse_reply_line("D 7 length 120 50 33.5 210.25 1 12 30 80 40", 7, &tok, &lp, &r), ReplyKind::done);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.finish, "length");
  EXPECT_EQ(r.prompt_tokens, 120);
  EXPECT_EQ(r.gen_tokens, 50);
  EXPECT_EQ(r.prefill_ms, 33.5);
  EXPECT_EQ(r.decode_ms, 210.25);
  EXPECT_EQ(r.drafter, 1);
  EXPECT_EQ(r.mtp_rounds, 12);
  EXPECT_EQ(r.mtp_commit, 30);
  EXPECT_EQ(r.cached_tokens, 80);
  EXPECT_EQ(r.mtp_proposed, 40);

  // Field 10 needs ten words after the id; words past it are ignored.
  EngineResult nine;
  // With eight numbers, cached_tokens gets the last one (8) and mtp_proposed keeps its default 0.
  parse_reply_line("D 7 done 1 2 3 4 5 6 7 8", 7, &tok, &lp, &nine);
  EXPECT_EQ(nine.cached_tokens, 8);
  EXPECT_EQ(nine.mtp_proposed, 0);
  EngineResult eleven;
  parse_reply_line("D 7 done 1 2 3 4 5 6 7 8 9 10", 7, &tok, &lp, &eleven);
  EXPECT_EQ(eleven.mtp_proposed, 9);

  EngineResult bare;
  // A done line with no finish word still ends the request and reports finish "error".
  parse_reply_line("D 7", 7, &tok, &lp, &bare);
  EXPECT_TRUE(bare.done);
  EXPECT_EQ(bare.finish, "error");
  EXPECT_EQ(bare.prompt_tokens, 0);

  EngineResult five;
  parse_reply_line("D 7 done 5", 7, &tok, &lp, &five);
  EXPECT_EQ(five.finish, "done");
  EXPECT_EQ(five.prompt_tokens, 5);
  EXPECT_EQ(five.gen_tokens, 0);

  EngineResult other;
  // A wrong id or a wrong tag leaves the result untouched and not done.
  EXPECT_EQ(parse_reply_line("D 8 done 5", 7, &tok, &lp, &other), ReplyKind::other);
  EXPECT_EQ(parse_reply_line("DD 7 done 5", 7, &tok, &lp, &other), ReplyKind::other);
  EXPECT_FALSE(other.done);
}

// Each word lands in three fields: "D 1 done W 0 0 W W" puts W into prompt_tokens (int64),
// decode_ms (double) and drafter (int32). A leading number is read and trailing junk is ignored
// ("7abc" gives 7). Integer fields truncate fractions toward zero, and values past a type's range
// saturate at its limits. inf, nan and hex forms read as 0.
TEST(ReplyLines, DoneNumbersReadLikeAtofAndSaturate) {
  constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
  constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
  constexpr int32_t i32max = std::numeric_limits<int32_t>::max();
  constexpr int32_t i32min = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* word;
    int64_t as_i64;
    int32_t as_i32;
    double as_double;
  };
  const Case cases[] = {
      {"12", 12, 12, 12.0},
      {"12.9", 12, 12, 12.9},
      {"-5", -5, -5, -5.0},
      {"-5.7", -5, -5, -5.7},
      {"+3", 3, 3, 3.0},
      {"1e30", i64max, i32max, 1e30},
      {"-1e30", i64min, i32min, -1e30},
      {"1e400", i64max, i32max, std::numeric_limits<double>::max()},
      {"-1e400", i64min, i32min, -std::numeric_limits<double>::max()},
      {"1e-400", 0, 0, 0.0},
      {"inf", 0, 0, 0.0},
      {"-inf", 0, 0, 0.0},
      {"nan", 0, 0, 0.0},
      {"infinity", 0, 0, 0.0},
      {"abc", 0, 0, 0.0},
      {"7abc", 7, 7, 7.0},
      {"2.5e", 2, 2, 2.5},
      {".5", 0, 0, 0.5},
      {"--5", 0, 0, 0.0},
      {"0x10", 0, 0, 0.0},
      {"3000000000", 3000000000LL, i32max, 3e9},
      {"99999999999999999999", i64max, i32max, 1e20},
  };
  for (const Case& c : cases) {
    std::string line = std::string("D 1 done ") + c.word + " 0 0 " + c.word + " " + c.word;
    EngineResult r;
    int32_t tok;
    float lp;
    ASSERT_EQ(parse_reply_line(line, 1, &tok, &lp, &r), ReplyKind::done) << c.word;
    EXPECT_EQ(r.prompt_tokens, c.as_i64) << c.word;
    EXPECT_EQ(r.decode_ms, c.as_double) << c.word;
    EXPECT_EQ(r.drafter, c.as_i32) << c.word;
  }
}

// parse_info_reply counts the numeric words after "I" and stops at the first non-number, so "x"
// leaves count 4. Word 3 is context_len, word 10 is slots and word 14 is kv_pool. Each is kept
// only when in range: 0, negatives and values past int32 give no value, and slots must lie in
// 1..64 (65 is dropped).
TEST(InfoReply, WordsAndRanges) {
  struct Case {
    const char* line;
    size_t count;
    std::optional<int32_t> ctx, slots, pool;
  };
  const Case cases[] = {
      {"I 1 2 65536", 3, 65536, {}, {}},
      {"I 1 2", 2, {}, {}, {}},
      {"I", 0, {}, {}, {}},
      {"I 0 0 4096 0 x 0 0 0 0 4", 4, 4096, {}, {}},
      {"I 0 0 4096 0 0 0 0 0 0 4 0 0 0 100000", 14, 4096, 4, 100000},
      {"I 0 0 4096 0 0 0 0 0 0 64", 10, 4096, 64, {}},
      {"I 0 0 4096 0 0 0 0 0 0 65", 10, 4096, {}, {}},
      {"I 0 0 4096 0 0 0 0 0 0 0 0 0 0 0", 14, 4096, {}, {}},
      {"I 0 0 4096 0 0 0 0 0 0 2 0 0 0 -5", 14, 4096, 2, {}},
      {"I 0 0 0", 3, {}, {}, {}},
      {"I 0 0 -1", 3, {}, {}, {}},
      {"I 0 0 4294967297", 3, {}, {}, {}},
      {"I 0 0 2147483647\r", 3, 2147483647, {}, {}},
      {"I 0 0 8192 0 0 0 0 0 0 2 0 0 0 2147483648", 14, 8192, 2, {}},
  };
  for (const Case& c : cases) {
    InfoValues v = parse_info_reply(c.line);
    EXPECT_EQ(v.count, c.count) << c.line;
    EXPECT_EQ(v.context_len, c.ctx) << c.line;
    EXPECT_EQ(v.slots, c.slots) << c.line;
    EXPECT_EQ(v.kv_pool, c.pool) << c.line;
  }
}

}  // namespace
