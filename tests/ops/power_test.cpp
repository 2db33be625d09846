// Power readings: slot choice and adapter choice through a fake library, and
// the real loader where no display library exists.
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "ops/power.h"

namespace {

using Slots = std::map<int, std::pair<int32_t, int32_t>>;  // slot -> (supported, value)

// A library with up to eight adapters; each query answers from `adapters`.
struct FakeLibrary {
  bool create_ok = true;
  std::map<int32_t, Slots> adapters;  // an adapter not listed fails its query
  int creates = 0;
  std::vector<int32_t> queried;
  int32_t fail_reading = -1;  // the next query of this adapter fails once

  PowerApi api() {
    return PowerApi{[this] {
                      ++creates;
                      return create_ok;
                    },
                    [this](int32_t adapter, PmLogData* block) -> int32_t {
                      queried.push_back(adapter);
                      EXPECT_EQ(block->size, 2052);
                      for (const auto& s : block->sensors) EXPECT_TRUE(s.supported == 0 && s.value == 0);
                      if (adapter == fail_reading) {
                        fail_reading = -1;
                        return -1;
                      }
                      auto it = adapters.find(adapter);
                      if (it == adapters.end()) return -1;
                      for (const auto& [slot, sv] : it->second) block->sensors[slot] = {sv.first, sv.second};
                      return 0;
                    }};
  }
};

std::string text(const PowerReading& r) {
  return std::to_string(r.available) + " " + std::to_string(r.socket_watts) + " " + std::to_string(r.gfx_watts) + " " +
         std::to_string(r.cpu_watts);
}

TEST(Power, SlotsOfOneReading) {
  struct Case {
    const char* name;
    Slots slots;
    const char* want;  // available socket gfx cpu
  } cases[] = {
      {"all three", {{23, {1, 80}}, {30, {1, 50}}, {33, {1, 20}}}, "1 80 50 20"},
      {"negative package falls back to 46", {{23, {1, -1}}, {46, {1, 45}}}, "1 45 -1 -1"},
      {"73 when 23 and 46 unsupported", {{30, {1, 7}}, {73, {1, 120}}}, "1 120 7 -1"},
      {"73 taken with any sign", {{30, {1, 7}}, {46, {1, -4}}, {73, {1, -9}}}, "1 -9 7 -1"},
      {"only cpu at zero", {{23, {0, 99}}, {30, {0, 0}}, {33, {1, 0}}}, "1 -1 -1 0"},
      {"negative values are not readings", {{30, {1, -3}}, {33, {1, -1}}}, "0 -1 -3 -1"},
      {"zero from 46 counts", {{30, {0, 0}}, {23, {0, 0}}, {46, {1, 0}}}, "1 0 -1 -1"},
  };
  for (const Case& c : cases) {
    FakeLibrary lib;
    lib.adapters[0] = c.slots;
    PowerLink link{1, 0};  // adapter 0 already chosen
    EXPECT_EQ(text(read_power_with(link, lib.api())), c.want) << c.name;
  }
}

TEST(Power, AdapterChoiceAndRetries) {
  FakeLibrary lib;
  lib.adapters[0] = {{33, {1, 5}}};   // answers, but none of 23, 30, 46
  lib.adapters[2] = {{30, {1, 60}}};  // adapter 1 fails its query
  PowerLink link;
  EXPECT_EQ(text(read_power_with(link, lib.api())), "1 -1 60 -1");
  EXPECT_EQ(link.adapter, 2);
  EXPECT_EQ(lib.queried, (std::vector<int32_t>{0, 1, 2, 2}));

  // A failed reading is empty but the link stays ready and asks again.
  lib.fail_reading = 2;
  EXPECT_EQ(text(read_power_with(link, lib.api())), "0 -1 -1 -1");
  EXPECT_EQ(text(read_power_with(link, lib.api())), "1 -1 60 -1");
  EXPECT_EQ(lib.creates, 1);
  EXPECT_EQ(link.state, 1);
}

TEST(Power, GivesUpForGood) {
  FakeLibrary no_create;
  no_create.create_ok = false;
  FakeLibrary no_adapter;
  no_adapter.adapters[3] = {{33, {1, 5}}};
  for (FakeLibrary* lib : {&no_create, &no_adapter}) {
    PowerLink link;
    EXPECT_EQ(text(read_power_with(link, lib->api())), "0 -1 -1 -1");
    size_t queries = lib->queried.size();
    EXPECT_EQ(text(read_power_with(link, lib->api())), "0 -1 -1 -1");
    EXPECT_EQ(lib->creates, 1);
    EXPECT_EQ(lib->queried.size(), queries);
    EXPECT_EQ(link.state, -1);
  }
  EXPECT_EQ(no_adapter.queried.size(), 8u);
}

// No display library on this machine (Linux, or Windows under Wine).
TEST(Power, NoLibraryAnswersNulls) {
  http::Request req;
  http::Response res;
  handle_power(req, &res, nullptr);
  handle_power(req, &res, nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.empty());
  EXPECT_EQ(res.body, R"({"available":false,"socket_watts":null,"gfx_watts":null,"cpu_watts":null})");
}

}  // namespace
