// Collecting image parts from messages: check order, limits, URL and base64
// forms, and the exact messages.
#include <optional>

#include <gtest/gtest.h>

#include "image/image_input.h"
#include "image_test_util.h"
#include "platform/env.h"

namespace {

// Sets TAVRIN_API_MAX_IMAGES for one scope and puts the old value back.
class MaxImagesEnv {
 public:
  // Reads the current value before setting the new one, so the destructor can restore it. A
  // nullopt argument means the variable is unset, not set to empty.
  explicit MaxImagesEnv(const std::optional<std::string>& value) : old_(platform::env_get(kName)) { set(value); }
  // If the variable was unset when the guard was built, it is unset again here rather than set to
  // an empty string.
  ~MaxImagesEnv() { set(old_); }

 private:
  static constexpr const char* kName = "TAVRIN_API_MAX_IMAGES";
  // Keeps "unset" and "set to empty" apart, which the limit table below tests as two different
  // cases.
  static void set(const std::optional<std::string>& v) {
    if (v) platform::env_set(kName, *v);
    else platform::env_unset(kName);
  }
  std::optional<std::string> old_;
};

// The search resumes at at + to.size(), past the inserted text, so that text is never rescanned.
// For example, replace_all("$S$S", "$S", "ab") finds 0, gives "ab$S", then finds 2 and gives
// "abab".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Each case sets the variable and then calls max_images(), so a cached value would fail the later
// rows. Unset, empty, zero, negative and trailing junk fall back to 8. Values above 256 clamp to
// 256. A leading space or plus sign is accepted, but a trailing space falls back to 8.
TEST(ImageLimit, ReadsEnvironmentOnEveryCall) {
  const struct {
    std::optional<std::string> value;
    int32_t limit;
  } cases[] = {
      {std::nullopt, 8}, {"", 8},    {"0", 8},     {"-3", 8},    {"12x", 8},           {"abc", 8},
      {"300", 256},      {"12", 12}, {" +12", 12}, {"256", 256}, {"99999999999", 256}, {"12 ", 8},
  };
  for (const auto& c : cases) {
    MaxImagesEnv env(c.value);
    // The failure message shows the value in quotes, or "unset", so rows with an empty value and
    // an unset value can be told apart.
    EXPECT_EQ(max_images(), c.limit) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(ImageExtract, CollectsPartsAndFailsWithExactMessages) {
  // 40 x 30 -> 320 x 224 (grid 14 x 20); 64 x 1024 keeps its size (grid 64 x 4).
  const std::string small =
      image_test::base64(image_test::rgb_png(40, 30, [](uint32_t x, uint32_t, int) { return x; }));
  const std::string tall =
      image_test::base64(image_test::rgb_png(64, 1024, [](uint32_t, uint32_t y, int) { return y; }));
  // Has "=" inside the payload, which the decoder refuses as padding before the last group. Cases
  // use it to show that collection and limit errors are reported before any decode happens.
  const std::string bad = "QUJD=QUJD";
  struct Case {
    const char* name;
    const char* messages;                    // $S = small, $T = tall, $B = bad base64
    std::vector<std::pair<int, int>> grids;  // expected grid_h, grid_w per image on success
    // Null means the call must succeed. A message ending in ": " is checked as a prefix only,
    // because decoder detail follows it.
    const char* error;
  };
  const Case cases[] = {
      {"not an array", R"({"role":"user"})", {}, nullptr},
      {"text parts, non-array content, non-object parts",
       R"([{"role":"user","content":"hi"},{"content":[{"type":"text","text":"x"},3,null]},5])",
       {},
       nullptr},
      {"image_url object, input_image text, text part with image, null file_id, in order",
       R"([{"content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,$S"}},
                       {"type":"input_image","image_url":"$T","file_id":null}]},
           {"content":[{"type":"text","text":"x","image":"$S"}]}])",
       {{14, 20}, {64, 4}, {14, 20}},
       nullptr},
      {"image_url wins over image", R"([{"content":[{"image_url":"$T","image":"$B"}]}])", {{64, 4}}, nullptr},
      {"video type", R"([{"content":[{"type":"video","image_url":"$S"}]}])", {}, "video input is not supported"},
      {"input_video type", R"([{"content":[{"type":"input_video"}]}])", {}, "video input is not supported"},
      {"video_url key on an image part",
       R"([{"content":[{"type":"image_url","image_url":"$S","video_url":1}]}])",
       {},
       "video input is not supported"},
      {"video key before a broken image_url",
       R"([{"content":[{"image_url":5,"video":null}]}])",
       {},
       "video input is not supported"},
      {"file_id",
       R"([{"content":[{"type":"input_image","file_id":"file-1","image_url":"$S"}]}])",
       {},
       "image file_id input is not supported; send an inline base64 image"},
      {"file_id counts only on input_image",
       R"([{"content":[{"type":"image","file_id":"f","image_url":"$S"}]}])",
       {{14, 20}},
       nullptr},
      {"image_url a number",
       R"([{"content":[{"type":"image_url","image_url":7}]}])",
       {},
       "image_url must be a string or an object with a string url"},
      {"image_url object without text url",
       R"([{"content":[{"image_url":{"url":null}}]}])",
       {},
       "image_url must be a string or an object with a string url"},
      {"image key a list",
       R"([{"content":[{"type":"text","image":["$S"]}]}])",
       {},
       "image_url must be a string or an object with a string url"},
      {"image type without url", R"([{"content":[{"type":"image"}]}])", {}, "image content requires image_url"},
      {"input_image type without url",
       R"([{"content":[{"type":"input_image","file_id":null}]}])",
       {},
       "image content requires image_url"},
      {"collection errors come before any decode",
       R"([{"content":[{"image":"$B"},{"type":"image"}]}])",
       {},
       "image content requires image_url"},
      {"nine bad images under a limit of 8",
       R"([{"content":[{"image":"$B"},{"image":"$B"},{"image":"$B"},
        {"image":"$B"},{"image":"$B"},{"image":"$B"},{"image":"$B"},{"image":"$B"},{"image":"$B"}]}])",
       {},
       "a request may contain at most 8 images"},
      {"http url",
       R"([{"content":[{"image_url":"http://example.com/a.png"}]}])",
       {},
       "http(s) image URLs are not fetched: this server makes no outbound requests. Send the image inline as a data: "
       "URL (data:image/png;base64,...) or as bare base64."},
      {"https url",
       R"([{"content":[{"image_url":{"url":"https://x/y"}}]}])",
       {},
       "http(s) image URLs are not fetched: this server makes no outbound requests. Send the image inline as a data: "
       "URL (data:image/png;base64,...) or as bare base64."},
      {"upper-case scheme is bare base64",
       R"([{"content":[{"image_url":"HTTP://x"}]}])",
       {},
       "invalid or oversized base64 image payload"},
      {"data url without base64",
       R"([{"content":[{"image_url":"data:image/png,$S"}]}])",
       {},
       "image data URLs must use base64 encoding"},
      {"data url without comma",
       R"([{"content":[{"image_url":"data:image/png;base64"}]}])",
       {},
       "image data URLs must use base64 encoding"},
      {"base64 flag after the comma",
       R"([{"content":[{"image_url":"data:image/png,;base64,$S"}]}])",
       {},
       "image data URLs must use base64 encoding"},
      {"data url with empty payload",
       R"([{"content":[{"image_url":"data:image/png;base64,"}]}])",
       {},
       "invalid or oversized base64 image payload"},
      {"second image fails to decode",
       R"([{"content":[{"image":"$S"},{"image":"aGVsbG8h"}]}])",
       {{14, 20}},
       "failed to decode image (PNG/JPEG): "},
  };
  for (const Case& c : cases) {
    // Each placeholder is swapped for its payload before parsing. The base64 alphabet has no "$",
    // so one replacement cannot create another placeholder.
    const std::string text = replace_all(replace_all(replace_all(c.messages, "$S", small), "$T", tall), "$B", bad);
    const auto messages = nlohmann::ordered_json::parse(text);
    // Starts with one element so each case sees the call clear it. After the "second image fails
    // to decode" case, out still holds the image decoded before the failure.
    std::vector<ImageInput> out(1);  // emptied by the call
    // Seeded with "stale" so that a successful call must reset err to "".
    std::string err = "stale";
    const bool ok = extract_images(messages, &out, &err);
    EXPECT_EQ(ok, c.error == nullptr) << c.name << ": " << err;
    if (c.error) {
      const std::string want = c.error;
      // For decode failures only the fixed prefix is known, for example "failed to decode image
      // (PNG/JPEG): ".
      if (want.ends_with(": ")) {
        EXPECT_TRUE(err.starts_with(want)) << c.name << ": " << err;
      } else {
        EXPECT_EQ(err, want) << c.name;
      }
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
    // ASSERT leaves the whole test on a count mismatch, so the loop below never indexes grids past
    // its end.
    ASSERT_EQ(out.size(), c.grids.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      // Still images always have a time grid of 1 here.
      EXPECT_EQ(out[i].grid_t, 1);
      EXPECT_EQ(out[i].grid_h, c.grids[i].first) << c.name << " image " << i;
      EXPECT_EQ(out[i].grid_w, c.grids[i].second) << c.name << " image " << i;
      // Expects 1536 values per grid cell. For the small image that is 14 * 20 * 1536 = 430,080,
      // and for the tall one 64 * 4 * 1536 = 393,216.
      EXPECT_EQ(out[i].pixel_values.size(), static_cast<size_t>(c.grids[i].first) * c.grids[i].second * 1536);
    }
  }
}

TEST(ImageExtract, LimitFollowsTheEnvironment) {
  // A 1 x 1 image keeps decoding cheap; only the count of three matters here.
  const std::string img = image_test::base64(image_test::rgb_png(1, 1, [](uint32_t, uint32_t, int) { return 0; }));
  const auto messages = nlohmann::ordered_json::parse(
      replace_all(R"([{"content":[{"image":"$I"},{"image":"$I"},{"image":"$I"}]}])", "$I", img));
  std::vector<ImageInput> out;
  std::string err;
  {
    // With a limit of 2, three images fail. out stays empty, so the limit is checked before
    // anything is decoded.
    MaxImagesEnv env("2");
    EXPECT_FALSE(extract_images(messages, &out, &err));
    EXPECT_EQ(err, "a request may contain at most 2 images");
    EXPECT_TRUE(out.empty());
  }
  // The same messages now pass, so extract_images reads the limit again on each call. The guard
  // restores the variable when the test ends.
  MaxImagesEnv env("3");
  EXPECT_TRUE(extract_images(messages, &out, &err)) << err;
  EXPECT_EQ(out.size(), 3u);
}

TEST(ImageBase64, StrictStandardAlphabetAndPadding) {
  struct Case {
    std::string payload;
    // A value is the exact decoded bytes; refusals must all give the same single message.
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const Case cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QR==", "A"},  // low bits outside the output are ignored
      {"QUJDRA==", "ABCD"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"", std::nullopt},
      {"QUJ", std::nullopt},       // not a multiple of 4
      {"QUJDR", std::nullopt},     // missing padding
      {"QQ==QUJD", std::nullopt},  // padding before the last group
      {"QUI=QUJD", std::nullopt},
      {"QU=D", std::nullopt},  // "=" third needs "=" fourth
      {"Q===", std::nullopt},  // second character must be a letter
      {"=QUJ", std::nullopt},
      {"QUJ D", std::nullopt},
      {"QUJD\nQUJD", std::nullopt},
      {"QUJD QUJ", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe letters
      {"QUJD====", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each payload is tried bare and inside a data URL, so both forms must follow the same
    // decoding rules.
    for (const std::string& url : {c.payload, "data:image/png;base64," + c.payload}) {
      std::vector<uint8_t> out;
      std::string err;
      const bool ok = image_bytes_from_url(url, &out, &err);
      // ASSERT stops at the first mismatch, so a refused case never reaches the compare of
      // *c.bytes.
      ASSERT_EQ(ok, c.bytes.has_value()) << "\"" << url << "\"";
      if (ok) {
        EXPECT_EQ(std::string(out.begin(), out.end()), *c.bytes) << url;
      } else {
        EXPECT_EQ(err, "invalid or oversized base64 image payload") << url;
      }
    }
  }
  // Length bounds: 89,478,487 characters at most, so 89,478,484 is the longest.
  std::vector<uint8_t> out;
  std::string err;
  // 89,478,484 characters make 22,369,621 groups of four, and 22,369,621 * 3 = 67,108,863 zero
  // bytes.
  EXPECT_TRUE(image_bytes_from_url(std::string(89478484, 'A'), &out, &err));
  EXPECT_EQ(out.size(), 67108863u);
  // 89,478,488 is the next multiple of four above the stated 89,478,487 maximum. It is refused on
  // length alone, though it is well-formed base64.
  EXPECT_FALSE(image_bytes_from_url(std::string(89478488, 'A'), &out, &err));
  EXPECT_EQ(err, "invalid or oversized base64 image payload");
}

}  // namespace
