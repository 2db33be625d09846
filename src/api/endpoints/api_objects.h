#pragma once
// Pieces of the generation replies: object ids, the text-completion head, the
// log-probability and usage objects, and one JSON value sent as one event.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"

struct GenOutcome;

// `prefix` followed by 24 lower-case hex digits from the thread's id engine.
std::string make_object_id(const std::string& prefix);

// {"id", "created", "model", "object": "text_completion"}.
nlohmann::ordered_json make_text_completion_header(const std::string& id, int64_t created);

// {"content": [{"token": null, "logprob", "bytes": null, "top_logprobs": []}, ...]}.
nlohmann::ordered_json make_logprobs_json(const std::vector<float>& logprobs);

// {"prompt_tokens", "completion_tokens", "total_tokens"}, then
// "prompt_tokens_details" and "clamped_from" when they are above 0.
nlohmann::ordered_json make_usage_json(const GenOutcome& outcome, const std::vector<int32_t>& prompt);

// Sends the spaced JSON text of `value` as one event; false when the stream is broken.
bool send_sse_json(http::Stream* stream, const nlohmann::ordered_json& value);
