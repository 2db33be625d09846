#pragma once
// Separates a model's reasoning (the open think block) from its answer, for a
// finished text and for a text that arrives in pieces.
#include <cstddef>
#include <string>
#include <string_view>

// With `thinking` false everything is content. Otherwise the text is split at
// the earliest closing tag ("</think>", "</thinking>", "</ think>", "</think >").
void split_reasoning(std::string_view text, bool thinking, std::string* reasoning, std::string* content);

// Streaming form: knows "</think>" and "</thinking>". Outputs are assigned only
// when there is something to hand out.
struct ReasoningFilter {
  std::string buf;               // every piece fed so far
  size_t reasoning_sent = 0;     // bytes of buf handed out as reasoning
  size_t reasoning_end = 0;      // once closed: end of the reasoning
  size_t content_start = 0;      // once closed: first byte not yet handed out as content
  bool closed = false;           // closing tag found, or no think block
  bool content_started = false;  // opening line breaks of the content skipped

  void feed(std::string_view piece, std::string* reasoning, std::string* content);
  void flush(std::string* reasoning, std::string* content);

 private:
  // Keep every piece linear in its own size: where the tag searches resume, and
  // the last backward walks over line feeds and UTF-8 continuation bytes.
  size_t searched_len_ = 0;
  size_t lf_walk_from_ = 0, lf_walk_to_ = 0;
  size_t cont_walk_from_ = 0, cont_walk_to_ = 0;
  bool lf_walk_valid_ = false, cont_walk_valid_ = false;
};
