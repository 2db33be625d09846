/*
 * Defines the engine-link globals declared in the header. Each lives in a NoDestructor in this
 * file and is reached through a reference, so none of them is ever destroyed. ensure_connected
 * puts every connect under one global mutex.
 */
#include "engine/settings.h"

#include <optional>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "platform/env.h"

namespace {
NoDestructor<std::string> engine_addr_value(host_port(kDefaultEngineHost, kDefaultEnginePort));
NoDestructor<const std::vector<int32_t>> stop_token_ids_value(std::vector<int32_t>{248046, 248044});
NoDestructor<std::vector<int32_t>> ckpt_token_ids_value;
NoDestructor<EngineClient> control_client_value;
NoDestructor<std::vector<std::unique_ptr<EngineClient>>> engine_clients_value;
}  // namespace

std::string& engine_addr = *engine_addr_value;
int32_t context_len = kDefaultContextLen;
int32_t slot_limit = 1;
int32_t kv_pool_tokens = 0;
const std::vector<int32_t>& kStopTokenIds = *stop_token_ids_value;
std::vector<int32_t>& ckpt_token_ids = *ckpt_token_ids_value;

EngineClient& control_client = *control_client_value;
std::vector<std::unique_ptr<EngineClient>>& engine_clients = *engine_clients_value;
Mutex engine_connect_mutex;

bool ensure_connected(EngineClient& client, const std::string& addr, std::string* err) {
  // Runs before the lock is taken. connected() is checked again under the lock, so when two
  // callers race for one client only the first one connects.
  client.close_if_dropped();
  MutexLock lk(engine_connect_mutex);
  if (client.connected()) return true;
  return client.connect(addr, err, 0);
}

void drop_engine_connections() {
  // The pool is fixed once start-up has filled it.
  for (const std::unique_ptr<EngineClient>& client : engine_clients) client->drop_connection();
  control_client.drop_connection();
}

std::vector<int32_t> make_ckpt_token_ids(const std::function<int32_t(const std::string&)>& added_token_id) {
  std::vector<int32_t> ids;
  std::optional<std::string> flag = platform::env_get("TAVRIN_CKPT_TOKENS");
  // Only the exact text "0" turns the ids off. An unset variable or any other value keeps them,
  // and an empty lookup function yields none.
  if (flag && *flag == "0") return ids;
  if (!added_token_id) return ids;
  for (const char* name : {"<tool_call>", "</think>"}) {
    int32_t id = added_token_id(name);
    // A negative id means the name was not found and is left out, so the list holds zero, one or
    // both ids, in this order.
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}
