/*
 * Finds token indices of a rendered chat prompt that lie on turn boundaries. It renders growing
 * prefixes of the messages with the same options and keeps each byte length that the real prompt
 * begins with. It adds where the first "<|im_end|>" of a full render starts. It then maps each
 * byte length to the token that begins exactly there.
 */
#include "engine/snapshots.h"

#include <algorithm>

#include "image/vision_pads.h"

std::vector<int64_t> snapshot_positions(const nlohmann::ordered_json& messages, chat_template::RenderOptions opts,
                                        std::string_view prompt, const std::vector<int32_t>& ids,
                                        const std::vector<uint64_t>& offsets) {
  opts.add_generation_prompt = nullptr;
  std::vector<uint64_t> lengths;

  // Earlier turns: the first i messages rendered on their own.
  if (messages.is_array()) {
    nlohmann::ordered_json head = nlohmann::ordered_json::array();
    // Renders the first 1 to size - 1 messages. A render is kept only when the prompt starts with
    // it and is strictly longer.
    for (size_t i = 1; i < messages.size(); ++i) {
      head.push_back(messages[i - 1]);
      const auto r = chat_template::render(head, opts);
      if (r.ok && r.prompt.size() < prompt.size() && prompt.substr(0, r.prompt.size()) == r.prompt)
        lengths.push_back(r.prompt.size());
    }
  }
  // First turn: where the first end marker of the whole render starts.
  {
    const auto r = chat_template::render(messages, opts);
    if (r.ok && r.prompt.size() <= prompt.size() && prompt.substr(0, r.prompt.size()) == r.prompt &&
        r.prompt.size() >= 10) {
      const size_t at = r.prompt.find("<|im_end|>");
      if (at != std::string::npos) lengths.push_back(at);
    }
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  size_t limit = std::min(ids.size(), offsets.size());
  for (size_t i = 0; i < limit; ++i) {
    if (is_vision_pad(ids[i])) {
      limit = i;
      break;
    }
  }

  std::vector<int64_t> out;
  size_t j = 0;
  // Both lists ascend, so j only moves forward. A length counts only where a token starts exactly
  // on it, and never at token 0. Offsets [0, 5, 9, 14] with lengths [9, 12] give 2, while 12 falls
  // inside a token and is dropped.
  for (uint64_t len : lengths) {
    if (j >= limit) continue;
    while (j < limit && offsets[j] < len) ++j;
    if (j >= limit) continue;
    if (offsets[j] == len && j > 0) out.push_back(static_cast<int64_t>(j));
  }
  if (out.size() > 8) out.erase(out.begin(), out.end() - 8);
  return out;
}
