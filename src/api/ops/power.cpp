/*
 * Reads power sensors through a dynamically loaded display library. adl_create loads the library,
 * resolves the context-creation and log-query functions, and makes a context; adl_query forwards
 * to the resolved query function. read_power_with drives any PowerApi: on first use it probes
 * adapters for one that reports usable slots and remembers it in a PowerLink, and on later calls
 * it reads only that adapter. read_power binds the real functions and serialises all access under
 * adl_mutex.
 */
#include "ops/power.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "platform/dynlib.h"
#include "text/json_writer.h"

namespace {

// Indices into PmLogData::sensors. The socket reading has three candidate slots, which are tried
// in the order below.
constexpr int kSlotSocket = 23, kSlotSocket2 = 46, kSlotSocket3 = 73, kSlotGfx = 30, kSlotCpu = 33;
constexpr int32_t kAdapters = 8;

using AdlMalloc = void* (*)(int32_t);
using AdlCreate = int (*)(AdlMalloc, int, void**);
using AdlQueryPmLog = int (*)(void*, int, PmLogData*);

Mutex adl_mutex;
PowerLink adl_link GUARDED_BY(adl_mutex);
// Set only by adl_create and read by adl_query; both are reached only through read_power, under
// adl_mutex.
void* adl_module = nullptr;
void* adl_context = nullptr;
AdlQueryPmLog adl_query_pmlog = nullptr;

void* adl_malloc(int32_t size) { return std::malloc(static_cast<size_t>(size)); }

bool adl_create() {
  adl_module = platform::dynlib_open("atiadlxx.dll");
  // The second library name is tried only when the first cannot be opened.
  if (!adl_module) adl_module = platform::dynlib_open("atiadlxy.dll");
  if (!adl_module) return false;
  auto create = reinterpret_cast<AdlCreate>(platform::dynlib_symbol(adl_module, "ADL2_Main_Control_Create"));
  adl_query_pmlog = reinterpret_cast<AdlQueryPmLog>(platform::dynlib_symbol(adl_module, "ADL2_New_QueryPMLogData_Get"));
  if (!create || !adl_query_pmlog) return false;
  // Success needs both a zero return and a non-null context.
  return create(adl_malloc, 1, &adl_context) == 0 && adl_context != nullptr;
}

int32_t adl_query(int32_t adapter, PmLogData* block) { return adl_query_pmlog(adl_context, adapter, block); }

int32_t query(const PowerApi& api, int32_t adapter, PmLogData* block) {
  // Zeroing first means any slot the library leaves untouched reads as unsupported.
  std::memset(block, 0, sizeof *block);
  block->size = sizeof *block;
  return api.query(adapter, block);
}

bool supported(const PmLogData& block, int slot) { return block.sensors[slot].supported != 0; }

}  // namespace

PowerReading read_power_with(PowerLink& link, const PowerApi& api) {
  PowerReading r;
  if (link.state < 0) return r;
  PmLogData block;
  if (link.state == 0) {
    // Marking the link unavailable before trying makes any failure below permanent; only finding
    // an adapter sets it to 1.
    link.state = -1;
    if (!api.create()) return r;
    for (int32_t a = 0; a < kAdapters; ++a) {
      // An adapter qualifies only through the first socket, gfx or second socket slot; CPU or the
      // third socket slot alone does not qualify it.
      if (query(api, a, &block) == 0 &&
          (supported(block, kSlotSocket) || supported(block, kSlotGfx) || supported(block, kSlotSocket2))) {
        link.adapter = a;
        link.state = 1;
        break;
      }
    }
    if (link.state < 0) return r;
  }
  // A failed query on a ready link returns an empty reading but keeps the link, so the next call
  // tries again.
  if (query(api, link.adapter, &block) != 0) return r;
  auto value = [&](int slot) { return block.sensors[slot].value; };
  // Socket falls through three slots: the first supported one with a non-negative value, else the
  // third if it is supported, whatever its value.
  if (supported(block, kSlotSocket) && value(kSlotSocket) >= 0) {
    r.socket_watts = value(kSlotSocket);
  } else if (supported(block, kSlotSocket2) && value(kSlotSocket2) >= 0) {
    r.socket_watts = value(kSlotSocket2);
  } else if (supported(block, kSlotSocket3)) {
    r.socket_watts = value(kSlotSocket3);
  }
  if (supported(block, kSlotGfx)) r.gfx_watts = value(kSlotGfx);
  if (supported(block, kSlotCpu)) r.cpu_watts = value(kSlotCpu);
  // A negative value from a slot leaves its field below 0, so it neither counts here nor appears
  // as a number in the reply.
  r.available = r.socket_watts >= 0 || r.gfx_watts >= 0 || r.cpu_watts >= 0;
  return r;
}

PowerReading read_power() {
  // Built once; NoDestructor keeps it alive through process exit.
  static const NoDestructor<PowerApi> api(PowerApi{adl_create, adl_query});
  MutexLock lk(adl_mutex);
  return read_power_with(adl_link, *api);
}

void handle_power(const http::Request&, http::Response* res, http::Stream*) {
  PowerReading r = read_power();
  // Negative watts become JSON null.
  auto watts = [](int32_t w) { return w >= 0 ? nlohmann::ordered_json(w) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["available"] = r.available;
  doc["socket_watts"] = watts(r.socket_watts);
  doc["gfx_watts"] = watts(r.gfx_watts);
  doc["cpu_watts"] = watts(r.cpu_watts);
  res->body = json_dumps(doc, false);
}
