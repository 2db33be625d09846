#pragma once
// Request bodies for the heap benchmarks.
#include <cstddef>
#include <cstdint>
#include <string>

// A streaming chat body: a system turn, then a user turn with text and one
// base64 PNG data URL filling the body up to `bytes`.
inline std::string chat_with_image(std::size_t bytes) {
  std::string head = R"({"model":"m","stream":true,"messages":[{"role":"system","content":"You are helpful."},)"
                     R"({"role":"user","content":[{"type":"text","text":"What is in this picture?"},)"
                     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)";
  std::string tail = R"("}}]}],"temperature":0.7,"max_tokens":512})";
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = head;
  std::size_t fill = bytes - head.size() - tail.size();
  body.reserve(bytes);
  uint32_t x = 12345;
  for (std::size_t i = 0; i < fill; ++i) {
    x = x * 1664525u + 1013904223u;
    body += kB64[x >> 26];
  }
  return body + tail;
}
