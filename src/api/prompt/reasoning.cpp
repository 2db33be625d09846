/*
 * Splits model output into reasoning, which is the text before a closing think tag, and content,
 * which is the text after it. split_reasoning works on a finished text. ReasoningFilter works on a
 * stream: it keeps all input in buf and offsets of what was already handed out. It holds back any
 * tail that could still become a tag, the line feeds before that tail, and a cut-off character.
 * Call feed for each piece in order, then call flush once to release what was held.
 */
#include "prompt/reasoning.h"

#include <algorithm>

#include "text/utf8.h"

namespace {

constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kThinkingClose = "</thinking>";

std::string_view trim_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// Example: "<think>a\n</think>\n\nHi" gives reasoning "a" and content "Hi". Without any closing
// tag, the whole text minus trailing line feeds is reasoning and content is empty.
void split_reasoning(std::string_view text, bool thinking, std::string* reasoning, std::string* content) {
  if (!thinking) {
    reasoning->clear();
    content->assign(text);
    return;
  }
  static constexpr std::string_view kTags[] = {"</think>", "</thinking>", "</ think>", "</think >"};
  size_t best = std::string_view::npos, best_len = 0;
  for (std::string_view tag : kTags) {
    size_t p = text.find(tag);
    if (p != std::string_view::npos && (best == std::string_view::npos || p < best)) {
      best = p;
      best_len = tag.size();
    }
  }
  if (best == std::string_view::npos) {
    reasoning->assign(trim_trailing_lf(text));
    content->clear();
    return;
  }
  std::string_view r = text.substr(0, best);
  // Only the text before the closing tag is searched. "<thinking>" is tried only when "<think>" is
  // absent, and everything up to and including the opening tag is dropped.
  size_t open = r.find("<think>");
  if (open != std::string_view::npos) {
    r.remove_prefix(open + 7);
  } else if ((open = r.find("<thinking>")) != std::string_view::npos) {
    r.remove_prefix(open + 10);
  }
  reasoning->assign(trim_trailing_lf(r));
  std::string_view c = text.substr(best + best_len);
  while (!c.empty() && c.front() == '\n') c.remove_prefix(1);
  content->assign(c);
}

void ReasoningFilter::feed(std::string_view piece, std::string* reasoning, std::string* content) {
  buf.append(piece);
  const size_t len = buf.size();
  if (!closed) {
    // No tag started before the previous length minus the longest tag's
    // length less one, so the searches resume there.
    size_t from = searched_len_ > 10 ? searched_len_ - 10 : 0;
    searched_len_ = len;
    size_t q = std::string::npos, tag_len = 0;
    if (len >= 8) {
      q = buf.find(kThinkClose, from);
      if (q != std::string::npos) tag_len = 8;
    }
    if (len >= 11) {
      size_t q2 = buf.find(kThinkingClose, from);
      if (q2 != std::string::npos && (q == std::string::npos || q2 < q)) {
        q = q2;
        tag_len = 11;
      }
    }
    // Reasoning ends before the line feeds that precede the tag, and content starts right after
    // the tag. The code below this branch hands out both in the same call.
    if (q != std::string::npos) {
      closed = true;
      size_t end = q;
      while (end > 0 && buf[end - 1] == '\n') --end;
      reasoning_end = end;
      content_start = q + tag_len;
    } else {
      // k is the length of the longest tail of buf, at most 7 bytes, that is a prefix of
      // "</think>". Those bytes are held because the next piece may complete the tag. Example: a
      // buf ending in "ok</th" holds 4 bytes.
      size_t k = 0;
      for (size_t n = std::min<size_t>(7, len); n >= 1; --n) {
        if (std::string_view(buf).substr(len - n) == kThinkClose.substr(0, n)) {
          k = n;
          break;
        }
      }
      // Start of the run of line feeds directly before the held part. The
      // position only grows from piece to piece, so a walk that reaches the
      // previous position takes over its result.
      size_t p = len - k;
      size_t s = p;
      while (s > 0 && buf[s - 1] == '\n') {
        if (lf_walk_valid_ && s == lf_walk_from_) {
          s = lf_walk_to_;
          break;
        }
        --s;
      }
      lf_walk_valid_ = true;
      lf_walk_from_ = p;
      lf_walk_to_ = s;
      size_t e = s < reasoning_sent ? reasoning_sent : s;
      if (e < len) {
        // Walking below reasoning_sent cannot make e exceed it, so stop there.
        size_t x = e;
        // Backs off over bytes that utf8::is_continuation accepts. The character they belong to is
        // then handed out by a later call, not split across two.
        while (x > reasoning_sent && utf8::is_continuation(buf[x])) {
          if (cont_walk_valid_ && x == cont_walk_from_) {
            x = cont_walk_to_ < reasoning_sent ? reasoning_sent : cont_walk_to_;
            break;
          }
          --x;
        }
        cont_walk_valid_ = true;
        cont_walk_from_ = e;
        cont_walk_to_ = x;
        e = x;
      }
      if (e > reasoning_sent) {
        reasoning->assign(buf, reasoning_sent, e - reasoning_sent);
        reasoning_sent = e;
      }
      return;
    }
  }
  if (reasoning_sent < reasoning_end) {
    reasoning->assign(buf, reasoning_sent, reasoning_end - reasoning_sent);
    reasoning_sent = reasoning_end;
  }
  // Line breaks right after the tag are skipped. If nothing else has arrived yet, the call returns
  // and waits, so content never begins with them.
  if (!content_started) {
    while (content_start < len && (buf[content_start] == '\n' || buf[content_start] == '\r')) ++content_start;
    if (content_start >= len) return;
    content_started = true;
  }
  if (content_start < len) {
    content->assign(buf, content_start, len - content_start);
    content_start = len;
  }
}

// Without a closing tag, everything left goes out as reasoning, even a held partial tag, minus
// trailing line feeds. After a tag, an empty feed releases the rest of the content.
void ReasoningFilter::flush(std::string* reasoning, std::string* content) {
  if (closed) {
    feed({}, reasoning, content);
    return;
  }
  size_t end = buf.size();
  while (end > 0 && buf[end - 1] == '\n') --end;
  if (end > reasoning_sent) {
    reasoning->assign(buf, reasoning_sent, end - reasoning_sent);
    reasoning_sent = end;
  }
}
