#pragma once
// Process-wide values of the engine link. Start-up code writes them before
// serving; request threads read them without locks. All of them are never
// destroyed: detached connection threads may still read them at exit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "engine/engine_client.h"

inline constexpr int32_t kDefaultContextLen = 262144;

// "host:port" of the engine for generation and the INFO, MEM and CSTAT commands
// (kDefaultEngineHost and kDefaultEnginePort until start-up sets it).
extern std::string& engine_addr;
// Per-slot context length in tokens.
extern int32_t context_len;
// Number of generation slots (set once before serving; 1..64).
extern int32_t slot_limit;
// Shared KV pool of the engine in tokens from INFO; 0 while unknown.
extern int32_t kv_pool_tokens;
// First id list of every "GEN" line: 248046, 248044.
extern const std::vector<int32_t>& kStopTokenIds;
// Checkpoint ids sent with every request ("<tool_call>", "</think>" as known).
extern std::vector<int32_t>& ckpt_token_ids;

// The control connection (INFO at start-up, MEM and CSTAT for the routes).
extern EngineClient& control_client;
// One client per slot, owned here for the life of the process (the idle ones
// are free_engine_clients in engine/generation.h).
extern std::vector<std::unique_ptr<EngineClient>>& engine_clients;

// Connects `client` to `addr` (blocking connect) under engine_connect_mutex
// when it is closed or its connection was dropped. True when the client is
// connected afterwards.
bool ensure_connected(EngineClient& client, const std::string& addr, std::string* err) EXCLUDES(engine_connect_mutex);

// Ends every connection to the engine, pooled and control, once the engine
// this server started has ended, without waiting for any exchange: a run
// sending or waiting on one ends as a lost connection at its next wait round,
// and the next user connects anew.
void drop_engine_connections();

// Checkpoint ids: empty when TAVRIN_CKPT_TOKENS is exactly "0"; otherwise the
// ids of "<tool_call>" and "</think>" that `added_token_id` finds (>= 0).
std::vector<int32_t> make_ckpt_token_ids(const std::function<int32_t(const std::string&)>& added_token_id);
