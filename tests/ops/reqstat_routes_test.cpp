/*
 * Tests the request-statistics HTTP handlers on stores written into scratch directories: a summary
 * over a day range, a tail of the newest records, and offset/limit pages counted back from the
 * newest. Each test writes records with the shared helpers and points the readers at the directory
 * through a ReadFrom guard. It then calls a handler through call() and checks the JSON body, which
 * body_of also ties to status 200 and a single no-store Cache-Control header. Parameter errors
 * come back as messages through refusal(). A final test compares all three routes with an
 * independent checker's reading of the same store, which has one damaged record.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ops/routes_reqstat.h"
#include "support/reqstat_test_util.h"
#include "support/request_error.h"
#include "text/json_writer.h"

namespace {

using json = nlohmann::ordered_json;
using namespace reqstat_test;
using reqstat::QEntry;

// One UTC day in milliseconds; kJan15 + kDay - 1 is the last millisecond of that day, which the
// inclusive day bounds below expect as to_ms.
constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kJan15 = 1'705'276'800'000;  // 2024-01-15 00:00 UTC

// Runs a handler on a bare GET with only the query string set and returns whatever response it
// filled; refusal wraps this call to collect a parameter error message instead.
http::Response call(http::Handler h, const std::string& query) {
  http::Request req;
  req.method = "GET";
  req.query = query;
  http::Response res;
  h(req, &res, nullptr);
  return res;
}

// Every successful reply must be 200 and carry exactly one header, Cache-Control: no-store; the
// 500 test below expects the opposite, an empty header set.
json body_of(const http::Response& res) {
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers, (decltype(res.headers){{"Cache-Control", "no-store"}}));
  return json::parse(res.body);
}

// Returns the message of the request error the handler raised, or an empty string when it accepted
// the query, which is how the case tables encode success.
std::string refusal(http::Handler h, const std::string& query) {
  return request_error_of([&] { call(h, query); });
}

// Points the readers at `dir` for the life of the object.
struct ReadFrom {
  explicit ReadFrom(const std::string& dir) { env.set("TAVRIN_REQSTAT_DIR", dir); }
  EnvGuard env;
};

// A bare record at time ts; by the summary expectations, the default flags of 1 count as finish
// stop and drafter serial.
QEntry rec(uint64_t ts, uint32_t flags = 1) {
  QEntry e;
  e.ts_ms = ts;
  e.flags = flags;
  return e;
}

// Collects req_seq in reply order, so comparing with iota also checks that records come oldest
// first.
std::vector<uint64_t> seqs(const json& records) {
  std::vector<uint64_t> v;
  for (const auto& r : records) v.push_back(r["req_seq"]);
  return v;
}
// ---- day parsing -----------------------------------------------------------

TEST(ReqstatDay, StartAndEndOfDayMatchPythonDatetime) {
  // Each text is parsed twice, once as start of day and once as end (start + kDay - 1); days
  // before 1970 and non-positive years clamp both outputs to 0 instead of being refused.
  struct Case {
    const char* text;
    uint64_t start, end;
  } cases[] = {
      // values from Python's datetime (UTC)
      {"1970-01-01", 0, 86399999},
      {"2024-01-15", 1705276800000, 1705363199999},
      {"2000-02-29", 951782400000, 951868799999},
      {"2024-02-30", 1709251200000, 1709337599999},  // rolls over to March 1
      {"2024-02-31", 1709337600000, 1709423999999},
      {"2100-12-31", 4133894400000, 4133980799999},
      {"9999-12-31", 253402214400000, 253402300799999},
      {"1969-12-31", 0, 0},
      {"0001-01-01", 0, 0},
      {"-2024-01-15", 0, 0},
      // tolerated forms
      {"2024-1-5", 1704412800000, 1704499199999},
      {"2024-01-15x", 1705276800000, 1705363199999},
      {" 2024- 01-\t15", 1705276800000, 1705363199999},
      {"+2024-+01-+15", 1705276800000, 1705363199999},
  };
  for (const auto& c : cases) {
    // Seeded with 7 so that a success which never wrote the output would show up.
    uint64_t start = 7, end = 7;
    EXPECT_TRUE(parse_day_ms(c.text, false, &start)) << c.text;
    EXPECT_TRUE(parse_day_ms(c.text, true, &end)) << c.text;
    EXPECT_EQ(start, c.start) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

// Refused: missing parts, a space before a dash, a sign after a dash, zero or too-large month and
// day, leading junk, and years that overflow; each must leave the output at its seed of 7.
TEST(ReqstatDay, RefusedTextsLeaveTheOutputAlone) {
  for (const char* text : {"", "2024", "2024-01", "2024 -01-15", "2024-01 -15", "2024-00-10", "2024-13-10",
                           "2024-01-00", "2024-01-32", "2024--1-15", "2024-01--5", "- 2024-01-15", "x2024-01-15",
                           "99999999999-01-01", "2147483648-01-01", "2024-4294967297-01"}) {
    uint64_t ms = 7;
    EXPECT_FALSE(parse_day_ms(text, false, &ms)) << text;
    EXPECT_EQ(ms, 7u) << text;
  }
  // The last day whose start still fits in int64; its end does not.
  uint64_t ms = 0;
  // 9223372036828800000 is 25975807 ms below the int64 maximum, less than a day, so this day's
  // start fits but adding kDay - 1 overflows; the next day's start already overflows.
  EXPECT_TRUE(parse_day_ms("292278994-08-17", false, &ms));
  EXPECT_EQ(ms, 9223372036828800000u);
  EXPECT_FALSE(parse_day_ms("292278994-08-17", true, &ms));
  EXPECT_FALSE(parse_day_ms("292278994-08-18", false, &ms));
  EXPECT_FALSE(parse_day_ms("2147483647-01-01", false, &ms));
}

// ---- summary ---------------------------------------------------------------

TEST(ReqstatSummary, EmptyStoreReply) {
  // A directory that does not exist reads as an empty store, not an error: zero counts, null rates
  // and to_ms, and empty finish and drafter maps.
  ReadFrom at(fresh_dir() + "/missing");
  const http::Response res = call(handle_reqstat_summary, "");
  body_of(res);
  EXPECT_EQ(res.body,
            R"({"from_ms":0,"to_ms":null,"requests":0,"input_tokens":0,"cached_tokens":0,"output_tokens":0,)"
            R"("cache_hit_rate":null,"prefill_seconds":0.0,"prefill_tok_per_s":null,"decode_seconds":0.0,)"
            R"("decode_tok_per_s":null,"ttft":null,"finish":{},"drafters":{},"files_total":0,"files_scanned":0,)"
            R"("bad_crc":0})");
}

TEST(ReqstatSummary, TotalsRatesAndNamesInByteOrder) {
  const std::string dir = fresh_dir();
  std::vector<QEntry> v;
  // Every finish and drafter name once; the mtp record carries the speculative counters.
  const uint32_t flags[] = {0x11, 0x02, 0x23, 0x34, 0x47, 0x90, 0x01};
  // Each of the seven records has 100 input, 40 cached and 10 output tokens, 0.5 s prefill and
  // 0.25 s decode, so the totals below are seven times these.
  for (size_t i = 0; i < std::size(flags); ++i) {
    QEntry e = rec(kJan15 + i, flags[i]);
    e.prompt_tokens = 100;
    e.cached_tokens = 40;
    e.output_tokens = 10;
    e.prefill_us = 500000;
    e.decode_us = 250000;
    // Samples of 1 to 6 ms for i = 0..5; a zero counts as no sample, so the ttft count is 6, not
    // 7.
    e.ttft_us = i == 6 ? 0 : 1000 * static_cast<uint32_t>(i + 1);  // the last one has no sample
    // For this mtp record, accepted = commit - rounds = 5 - 2 = 3 out of 8 proposed, so acceptance
    // is 3/8 = 0.375.
    if (i == 0) e.proposed = 8, e.commit = 5, e.rounds = 2;
    if (i == 1) e.proposed = 0, e.commit = 9, e.rounds = 1;  // adds nothing: nothing proposed
    v.push_back(e);
  }
  ASSERT_TRUE(write_store(dir, v));
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_summary, "from=2024-01-15"));
  EXPECT_EQ(r["from_ms"], kJan15);
  EXPECT_TRUE(r["to_ms"].is_null());
  EXPECT_EQ(r["requests"], 7);
  EXPECT_EQ(r["input_tokens"], 700);
  EXPECT_EQ(r["cached_tokens"], 280);
  EXPECT_EQ(r["output_tokens"], 70);
  // 280 cached of 700 input gives 0.4; the prefill rate of 120 is the 420 uncached tokens over 3.5
  // s, and the decode rate of 40 is 70 output tokens over 1.75 s.
  EXPECT_EQ(r["cache_hit_rate"], 0.4);
  EXPECT_EQ(r["prefill_seconds"], 3.5);
  EXPECT_EQ(r["prefill_tok_per_s"], 120.0);
  EXPECT_EQ(r["decode_seconds"], 1.75);
  EXPECT_EQ(r["decode_tok_per_s"], 40.0);
  // The samples sorted are 1..6 ms; here and in Percentiles the results fit taking index floor(p *
  // count), so floor(3) gives 4 ms and floor(5.7) gives 6 ms.
  EXPECT_EQ(json_dumps(r["ttft"], false), R"({"count":6,"p50_ms":4.0,"p95_ms":6.0})");
  // Names come in byte order; both code 0 (flags 0x90) and code 7 (flags 0x47) count as other.
  EXPECT_EQ(json_dumps(r["finish"], false), R"({"cancel":1,"error":1,"length":1,"other":2,"stop":2})");
  // Each drafter's rate is its own output over its own decode time: 10 / 0.25 s = 40 for one
  // record, and 20 / 0.5 s = 40 for the two serial records.
  EXPECT_EQ(json_dumps(r["drafters"], false),
            R"({"chain":{"requests":1,"accepted":0,"proposed":0,"acceptance":null,"decode_tok_per_s":40.0},)"
            R"("dflash2":{"requests":1,"accepted":0,"proposed":0,"acceptance":null,"decode_tok_per_s":40.0},)"
            R"("mtp":{"requests":1,"accepted":3,"proposed":8,"acceptance":0.375,"decode_tok_per_s":40.0},)"
            R"("ngram":{"requests":1,"accepted":0,"proposed":0,"acceptance":null,"decode_tok_per_s":40.0},)"
            R"("other":{"requests":1,"accepted":0,"proposed":0,"acceptance":null,"decode_tok_per_s":40.0},)"
            R"("serial":{"requests":2,"accepted":0,"proposed":0,"acceptance":null,"decode_tok_per_s":40.0}})");
  EXPECT_EQ(r["files_total"], 1);
  EXPECT_EQ(r["files_scanned"], 1);
  EXPECT_EQ(r["bad_crc"], 0);
}

// With commit below rounds, acceptance clamps at 0.0 instead of going negative; with every input
// token cached and no decode time, both rates come back null.
TEST(ReqstatSummary, CommitBelowRoundsAndAllCachedInput) {
  const std::string dir = fresh_dir();
  QEntry e = rec(kJan15, 0x11);
  e.proposed = 8, e.commit = 2, e.rounds = 5;
  e.prompt_tokens = e.cached_tokens = 50;
  e.prefill_us = 100;
  ASSERT_TRUE(write_store(dir, {e}));
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_summary, ""));
  EXPECT_EQ(r["cache_hit_rate"], 1.0);
  EXPECT_TRUE(r["prefill_tok_per_s"].is_null());
  EXPECT_TRUE(r["decode_tok_per_s"].is_null());
  EXPECT_EQ(json_dumps(r["drafters"]["mtp"], false),
            R"({"requests":1,"accepted":0,"proposed":8,"acceptance":0.0,"decode_tok_per_s":null})");
}

TEST(ReqstatSummary, Percentiles) {
  auto down_from = [](uint32_t n) {  // n, n-1, ..., 1 ms
    std::vector<uint32_t> v;
    for (uint32_t i = n; i >= 1; --i) v.push_back(i * 1000);
    return v;
  };
  struct Case {
    std::vector<uint32_t> samples;
    const char* ttft;
  } cases[] = {
      {{1500}, R"({"count":1,"p50_ms":1.5,"p95_ms":1.5})"},
      {{300, 100, 200}, R"({"count":3,"p50_ms":0.2,"p95_ms":0.3})"},
      {down_from(20), R"({"count":20,"p50_ms":11.0,"p95_ms":20.0})"},  // p95 is the largest
      {down_from(21), R"({"count":21,"p50_ms":11.0,"p95_ms":20.0})"},  // the twentieth smallest
  };
  // Each case gets its own directory so earlier stores do not mix in. With 3 samples, floor(1.5) =
  // 1 and floor(2.85) = 2 pick 0.2 and 0.3 ms. With 20 or 21 samples, index 10 gives 11 ms and
  // index 19 gives 20 ms, which is the largest of 20 but not of 21.
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = fresh_dir(std::to_string(++n));
    std::vector<QEntry> v;
    for (uint32_t s : c.samples) {
      v.push_back(rec(kJan15 + v.size()));
      v.back().ttft_us = s;
    }
    ASSERT_TRUE(write_store(dir, v));
    ReadFrom at(dir);
    EXPECT_EQ(json_dumps(body_of(call(handle_reqstat_summary, ""))["ttft"], false), c.ttft) << n;
  }
}

// Four records straddle the day by one millisecond on each side; only the middle two fall between
// 00:00 and 23:59:59.999 inclusive.
TEST(ReqstatSummary, DayBoundsAreInclusive) {
  const std::string dir = fresh_dir();
  ASSERT_TRUE(write_store(dir, {rec(kJan15 - 1), rec(kJan15), rec(kJan15 + kDay - 1), rec(kJan15 + kDay)}));
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_summary, "from=2024-01-15&to=2024-01-15"));
  EXPECT_EQ(r["from_ms"], kJan15);
  EXPECT_EQ(r["to_ms"], kJan15 + kDay - 1);
  EXPECT_EQ(r["requests"], 2);
  // Pre-1970 days are 0 on both bounds; an empty parameter is absent.
  const json old = body_of(call(handle_reqstat_summary, "from=1969-12-31&to=1969-12-31"));
  // For a pre-1970 day both bounds clamp to 0, so the range is the single millisecond 0 and no
  // record matches.
  EXPECT_EQ(old["from_ms"], 0);
  EXPECT_EQ(old["to_ms"], 0);
  EXPECT_EQ(old["requests"], 0);
  // An empty from or to counts as not given: from_ms falls back to 0, to_ms stays null, and all
  // four records count.
  const json open = body_of(call(handle_reqstat_summary, "from=&to="));
  EXPECT_EQ(open["from_ms"], 0);
  EXPECT_TRUE(open["to_ms"].is_null());
  EXPECT_EQ(open["requests"], 4);
}

// The from error wins even when to is also bad, and the order check runs only when both are given,
// so a far-future from on its own is accepted.
TEST(ReqstatSummary, ParameterRefusals) {
  ReadFrom at(fresh_dir());
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"from=2024-13-01", "from must be YYYY-MM-DD (UTC)"},
      {"from=99999999999-01-01&to=x", "from must be YYYY-MM-DD (UTC)"},
      {"to=2024-01-32", "to must be YYYY-MM-DD (UTC)"},
      {"from=2024-03-02&to=2024-03-01", "from is after to"},
      {"from=2024-03-01&to=2024-03-02", ""},
      {"from=2999-01-01", ""},  // the order is checked only against a given "to"
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(handle_reqstat_summary, c.query), c.message) << c.query;
}

TEST(ReqstatSummary, UnlistableDirectoryIs500WithoutCacheControl) {
  const std::string file = fresh_dir() + "/plain";
  std::ofstream(file) << "x";
  // Pointing the reader at a plain file makes listing fail; every route then answers 500 with an
  // error body naming the path and, unlike a success, no Cache-Control header.
  ReadFrom at(file);
  const std::pair<http::Handler, std::string> routes[] = {{handle_reqstat_summary, "reqstat scan failed: "},
                                                          {handle_reqstat_tail, "reqstat read failed: "},
                                                          {handle_reqstat_page, "reqstat read failed: "}};
  for (const auto& [h, prefix] : routes) {
    const http::Response res = call(h, "");
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.headers.empty());
    EXPECT_EQ(res.body, http::error_body(prefix + "cannot enumerate " + file, "server_error", "server_error"));
  }
}

// With 159 records per file and 159 records per day, each file holds exactly one day, so a one-day
// range should open just one of the hundred files.
TEST(ReqstatSummary, OneDayOfHundredDayFilesReadsOneFile) {
  const std::string dir = fresh_dir();
  {
    StoreWriter w(dir, "0.01");  // 159 records per file
    for (uint64_t day = 0; day < 100; ++day)
      for (uint64_t k = 0; k < 159; ++k) w.append(rec(kJan15 + day * kDay + k * 1000));
    ASSERT_TRUE(w.ok());
  }
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_summary, "from=2024-02-03&to=2024-02-03"));  // day 19
  EXPECT_EQ(r["requests"], 159);
  EXPECT_EQ(r["files_total"], 100);
  EXPECT_EQ(r["files_scanned"], 1);
}

// ---- record routes -----------------------------------------------------------

TEST(ReqstatRecords, RecordJson) {
  // By the expected JSON, flags 0x112 mean finish length, drafter mtp and vision true; microsecond
  // fields turn into milliseconds, so ttft 1234 us becomes 1.234.
  QEntry e = rec(kJan15, 0x112);
  e.req_seq = 9;
  e.prompt_tokens = 1, e.cached_tokens = 2, e.output_tokens = 3;
  e.ttft_us = 1234, e.prefill_us = 500, e.decode_us = 2000;
  e.proposed = 8, e.commit = 5, e.rounds = 2;
  EXPECT_EQ(json_dumps(qentry_to_json(e), false),
            R"({"ts_ms":1705276800000,"req_seq":9,"finish":"length","drafter":"mtp","vision":true,)"
            R"("prompt_tokens":1,"cached_tokens":2,"output_tokens":3,"ttft_ms":1.234,"prefill_ms":0.5,)"
            R"("decode_ms":2.0,"proposed":8,"commit":5,"rounds":2,"acceptance":0.375})");
  // A zeroed record gives finish other, drafter serial, zero times printed as 0.0, and a null
  // acceptance because nothing was proposed.
  const json zero = qentry_to_json(QEntry{});
  EXPECT_EQ(zero["finish"], "other");
  EXPECT_EQ(zero["drafter"], "serial");
  EXPECT_EQ(zero["vision"], false);
  EXPECT_EQ(json_dumps(zero["ttft_ms"], false), "0.0");
  EXPECT_TRUE(zero["acceptance"].is_null());
  e.commit = 2, e.rounds = 5;
  EXPECT_EQ(json_dumps(qentry_to_json(e)["acceptance"], false), "0.0");
  // Finish codes with no name, and drafter code 9, map to other; the drafter code sits from bit 4
  // up, so 4 << 4 reads as chain.
  for (uint32_t code : {5u, 7u, 15u}) EXPECT_STREQ(finish_name(code), "other");
  EXPECT_STREQ(drafter_name(9 << 4), "other");
  EXPECT_STREQ(drafter_name(4 << 4), "chain");
}

class ReqstatRecordRoutes : public testing::Test {
 protected:
  // Builds one 1100-record store per suite, in a fixed directory under runs_root that is cleared
  // first, and shares its path through dir_; each test then points the readers at it through its
  // at_ member.
  static void SetUpTestSuite() {
    dir_ = new std::string(runs_root() + "/record_routes_1100");
    fs::remove_all(*dir_);
    ASSERT_TRUE(write_store(*dir_, series(0, 1100)));
  }
  ReadFrom at_{*dir_};
  static std::string* dir_;
};
std::string* ReqstatRecordRoutes::dir_ = nullptr;

// n defaults to 20 when absent or empty, accepts a leading + or spaces (percent-encoded too) and
// caps at 1000; zero, negatives, trailing junk and a trailing space are refused.
TEST_F(ReqstatRecordRoutes, TailCount) {
  struct Case {
    const char* query;
    size_t records;  // 0: refused
  } cases[] = {
      {"", 20},         {"n=", 20},       {"n=7", 7},       {"n=%2B5", 5},           {"n=+5", 5},
      {"n=%20%205", 5}, {"n=1001", 1000}, {"n=1000", 1000}, {"n=99999999999", 1000}, {"n=0", 0},
      {"n=-3", 0},      {"n=abc", 0},     {"n=5x", 0},      {"n=5%20", 0},           {"n=-99999999999", 0},
  };
  for (const auto& c : cases) {
    if (c.records == 0) {
      EXPECT_EQ(refusal(handle_reqstat_tail, c.query), "n must be a positive integer") << c.query;
      continue;
    }
    const json r = body_of(call(handle_reqstat_tail, c.query));
    // The tail is the newest n records, oldest first, so n=7 gives seqs 1093 to 1099.
    EXPECT_EQ(seqs(r["records"]), iota(1100 - c.records, 1100)) << c.query;
  }
}

// Empty offset and limit fall back to 0 and 20, and limit caps at 1000; an offset past the store
// is accepted and echoed as given.
TEST_F(ReqstatRecordRoutes, PageParameters) {
  struct Case {
    const char* query;
    const char* message;
    int64_t offset, limit;
  } cases[] = {
      {"", "", 0, 20},
      {"offset=&limit=", "", 0, 20},
      {"limit=5000", "", 0, 1000},
      {"offset=99999999999&limit=3", "", 99999999999, 3},
      {"offset=-1&limit=0", "offset must be a non-negative integer", 0, 0},
      {"offset=1x", "offset must be a non-negative integer", 0, 0},
      {"limit=0", "limit must be a positive integer", 0, 0},
      {"limit=%2B", "limit must be a positive integer", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(handle_reqstat_page, c.query), c.message) << c.query;
    if (*c.message) continue;
    const json r = body_of(call(handle_reqstat_page, c.query));
    EXPECT_EQ(r["offset"], c.offset) << c.query;
    EXPECT_EQ(r["limit"], c.limit) << c.query;
    EXPECT_EQ(r["total"], 1100) << c.query;
    // Offset counts back from the newest: the page ends before position total - offset and starts
    // limit records earlier, floored at 0, so offset 0 with limit 20 gives seqs 1080 to 1099.
    const uint64_t end = c.offset >= 1100 ? 0 : 1100 - c.offset;
    EXPECT_EQ(seqs(r["records"]), iota(end > uint64_t(c.limit) ? end - c.limit : 0, end)) << c.query;
  }
}

// On 45 records, offset 40 with limit 20 ends at 5 and is cut back to 0..4, while offset 45
// reaches past the oldest and gives an empty page.
TEST(ReqstatPage, PositionsCountBackFromTheNewest) {
  const std::string dir = fresh_dir();
  ASSERT_TRUE(write_store(dir, series(0, 45)));
  ReadFrom at(dir);
  struct Case {
    const char* query;
    uint64_t from, to;
  } cases[] = {{"offset=0&limit=20", 25, 45}, {"offset=40&limit=20", 0, 5}, {"offset=45&limit=20", 0, 0}};
  for (const auto& c : cases) {
    const json r = body_of(call(handle_reqstat_page, c.query));
    EXPECT_EQ(seqs(r["records"]), iota(c.from, c.to)) << c.query;
    EXPECT_EQ(r["total"], 45) << c.query;
  }
  // An empty page still reports how many files exist, but scans none of them.
  EXPECT_EQ(call(handle_reqstat_page, "offset=45").body,
            R"({"records":[],"total":45,"offset":45,"limit":20,"files_total":1,"files_scanned":0,"bad_crc":0})");
  // A damaged record drops out of its page but still counts in the total.
  damage(dir + "/reqstat.bin", 30);
  const json r = body_of(call(handle_reqstat_page, "offset=0&limit=20"));
  std::vector<uint64_t> want = iota(25, 45);
  // Index 5 of seqs 25..44 is seq 30, the damaged record; it leaves the page, but total still
  // counts it and bad_crc records it.
  want.erase(want.begin() + 5);
  EXPECT_EQ(seqs(r["records"]), want);
  EXPECT_EQ(r["total"], 45);
  EXPECT_EQ(r["bad_crc"], 1);
}

// The store splits into seqs 0..158 and 159..199; offset 40 with limit 20 asks for 140..159, which
// crosses that split, so both files are read.
TEST(ReqstatPage, PageSpanningTwoFiles) {
  const std::string dir = fresh_dir();
  ASSERT_TRUE(write_store(dir, series(0, 200), "0.01"));  // 159 + 41 records
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_page, "offset=40&limit=20"));
  EXPECT_EQ(seqs(r["records"]), iota(140, 160));
  EXPECT_EQ(r["files_total"], 2);
  EXPECT_EQ(r["files_scanned"], 2);
}

// Asking for more records than exist returns all 30, still oldest first, with ts_ms matching what
// entry() built for that seq.
TEST(ReqstatTail, FewerRecordsThanAskedComeOldestFirst) {
  const std::string dir = fresh_dir();
  ASSERT_TRUE(write_store(dir, series(0, 30)));
  ReadFrom at(dir);
  const json r = body_of(call(handle_reqstat_tail, "n=50"));
  EXPECT_EQ(seqs(r["records"]), iota(0, 30));
  EXPECT_EQ(r["records"][7]["ts_ms"], entry(7).ts_ms);
}

// The routes against the independent checker's reading of one store: three
// files, a damaged record in the middle one.
TEST(ReqstatRoutesChecker, SameRecordsAsTheChecker) {
  if (!checker_available()) GTEST_SKIP() << "the checker runs in the native build";
  const std::string dir = fresh_dir();
  std::vector<QEntry> v;
  // Record i lands at kJan15 - 200 min + i min - i ms, so i = 200 falls 200 ms before midnight and
  // the day range starts at i = 201.
  for (uint64_t i = 0; i < 400; ++i) v.push_back(entry(i, kJan15 - 200 * 60000 + i * 60000 - i));
  ASSERT_TRUE(write_store(dir, v, "0.01"));
  bool listed = false;
  const auto files = reqstat::list_files(dir, nullptr, &listed);
  ASSERT_EQ(files.size(), 3u);
  // The record at position 10 of the middle file is damaged, so the routes and the checker must
  // both skip it and count it in bad_crc.
  damage(files[1].path, 10);
  ReadFrom at(dir);

  const uint64_t from = kJan15, to = kJan15 + kDay - 1;
  const CheckerRun run =
      run_checker("'" + dir + "' --tail 250 --page 100 120 --range " + std::to_string(from) + " " + std::to_string(to));
  ASSERT_EQ(run.rc, 0) << run.output;
  std::istringstream lines(run.output);
  std::string tail_line, page_line, range_line;
  std::getline(lines, tail_line);
  std::getline(lines, page_line);
  std::getline(lines, range_line);
  const json want_tail = json::parse(tail_line), want_page = json::parse(page_line),
             want_range = json::parse(range_line);

  auto same = [](const json& route, const json& checker) {
    ASSERT_EQ(route["records"].size(), checker["records"].size());
    for (size_t i = 0; i < route["records"].size(); ++i) {
      const json& a = route["records"][i];
      const json& b = checker["records"][i];
      EXPECT_EQ(a["ts_ms"], b["ts_ms"]);
      EXPECT_EQ(a["req_seq"], b["req_seq"]);
      EXPECT_EQ(a["output_tokens"], b["output_tokens"]);
      // The checker reports ttft in microseconds, while the routes report milliseconds.
      EXPECT_EQ(a["ttft_ms"], b["ttft_us"].get<double>() / 1e3);
    }
    for (const char* k : {"files_total", "files_scanned", "bad_crc"}) EXPECT_EQ(route[k], checker["info"][k]) << k;
  };
  same(body_of(call(handle_reqstat_tail, "n=250")), want_tail);
  const json page = body_of(call(handle_reqstat_page, "offset=100&limit=120"));
  same(page, want_page);
  EXPECT_EQ(page["total"], want_page["total"]);

  const json summary = body_of(call(handle_reqstat_summary, "from=2024-01-15&to=2024-01-15"));
  // The summary is compared with the checker's range only on request count, output tokens and the
  // file counters.
  EXPECT_EQ(summary["requests"], want_range["records"].size());
  uint64_t out = 0;
  for (const auto& r : want_range["records"]) out += r["output_tokens"].get<uint64_t>();
  EXPECT_EQ(summary["output_tokens"], out);
  for (const char* k : {"files_total", "files_scanned", "bad_crc"}) EXPECT_EQ(summary[k], want_range["info"][k]) << k;
}

}  // namespace
