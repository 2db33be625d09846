#include "engine/settings.h"

#include <optional>

#include "config/settings.h"
#include "platform/env.h"

std::string& engine_addr = *new std::string(host_port(kDefaultEngineHost, kDefaultEnginePort));
int32_t context_len = kDefaultContextLen;
int32_t slot_limit = 1;
int32_t kv_pool_tokens = 0;
const std::vector<int32_t>& kStopTokenIds = *new const std::vector<int32_t>{248046, 248044};
std::vector<int32_t>& ckpt_token_ids = *new std::vector<int32_t>();

EngineClient& control_client = *new EngineClient();
std::vector<std::unique_ptr<EngineClient>>& engine_clients = *new std::vector<std::unique_ptr<EngineClient>>();
std::vector<EngineClient*>& free_engine_clients = *new std::vector<EngineClient*>();
std::mutex& engine_connect_mutex = *new std::mutex();

bool ensure_connected(EngineClient& client, const std::string& addr, std::string* err) {
  std::lock_guard<std::mutex> lk(engine_connect_mutex);
  if (client.connected()) return true;
  return client.connect(addr, err, 0);
}

std::vector<int32_t> make_ckpt_token_ids(const std::function<int32_t(const std::string&)>& added_token_id) {
  std::vector<int32_t> ids;
  std::optional<std::string> flag = platform::env_get("TAVRIN_CKPT_TOKENS");
  if (flag && *flag == "0") return ids;
  if (!added_token_id) return ids;
  for (const char* name : {"<tool_call>", "</think>"}) {
    int32_t id = added_token_id(name);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}
