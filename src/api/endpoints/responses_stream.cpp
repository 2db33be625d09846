/*
 * Writes a streamed Responses reply as typed server-sent events through one ResponsesStream.
 * responses_on_text passes generated text to the tool-call parser, and send_response_parser_events
 * turns the parser's events into text deltas of a message item or into function-call items. At
 * most one message item is open at a time, and starting a call closes it first. Every event takes
 * the next sequence number, and "response.created" goes out lazily before the first item. Finished
 * items are stored in rs.output at their output index, and send_response_stream_end closes what is
 * left open and sends that array in the final event.
 */
#include "endpoints/responses_stream.h"

#include <utility>

#include "endpoints/api_objects.h"
#include "endpoints/generation_request.h"
#include "endpoints/responses_output.h"
#include "engine/generation.h"

using nlohmann::ordered_json;

namespace {

ordered_json text_fields(const std::string& item_id, int32_t output_index) {
  ordered_json f = ordered_json::object();
  f["item_id"] = item_id;
  f["output_index"] = output_index;
  // Always 0, since every message item here has exactly one content part.
  f["content_index"] = 0;
  return f;
}

ordered_json item_fields(int32_t output_index, ordered_json item) {
  ordered_json f = ordered_json::object();
  f["output_index"] = output_index;
  f["item"] = std::move(item);
  return f;
}

// {"response": the response object}, for "response.created" and the final event.
ordered_json response_fields(ResponsesStream& rs, const std::string& status, const ordered_json& output,
                             const GenOutcome* outcome) {
  ordered_json f = ordered_json::object();
  f["response"] = rs.make_response(status, output, outcome);
  return f;
}

bool start_call(ResponsesStream& rs, ResponsesCallRecord& rec, const ToolCallEvent& ev) {
  // A call closes any open message first, so text after a call opens a fresh message item at a
  // later output index.
  if (!finish_message_item(rs)) return false;
  if (!ensure_response_created(rs)) return false;
  rec.open = true;
  // Output indexes are handed out in order of starting and are shared between messages and calls.
  rec.output_index = rs.next_output_index++;
  rec.item_id = make_object_id("fc_");
  rec.call_id = ev.id;
  rec.name = ev.name;
  rec.arguments.clear();
  return send_response_event(
      rs, "response.output_item.added",
      item_fields(rec.output_index, make_function_call_item(rec.item_id, rec.call_id, "in_progress", rec.name, "")));
}

bool complete_call(ResponsesStream& rs, ResponsesCallRecord& rec, const std::string& arguments) {
  // The completion event's text becomes the final arguments, replacing whatever the deltas built
  // up.
  rec.arguments = arguments;
  ordered_json done = ordered_json::object();
  done["item_id"] = rec.item_id;
  done["output_index"] = rec.output_index;
  done["arguments"] = rec.arguments;
  done["name"] = rec.name;
  if (!send_response_event(rs, "response.function_call_arguments.done", std::move(done))) return false;
  ordered_json item = make_function_call_item(rec.item_id, rec.call_id, "completed", rec.name, rec.arguments);
  if (!send_response_event(rs, "response.output_item.done", item_fields(rec.output_index, item))) return false;
  // The item enters rs.output only after both done events were sent.
  set_output_item(rs.output, rec.output_index, std::move(item));
  rec.open = false;
  return true;
}

}  // namespace

bool send_response_event(ResponsesStream& rs, const char* type, ordered_json fields) {
  ordered_json ev = ordered_json::object();
  ev["type"] = type;
  // The number advances before the send, so a failed send still uses up its number.
  ev["sequence_number"] = rs.sequence++;
  for (auto& el : fields.items()) ev[el.key()] = std::move(el.value());
  return send_sse_json(rs.stream, ev);
}

bool ensure_response_created(ResponsesStream& rs) {
  if (rs.created) return true;
  rs.created = true;  // before the send: a failed "response.created" is not sent again
  return send_response_event(rs, "response.created",
                             response_fields(rs, "in_progress", ordered_json::array(), nullptr));
}

bool begin_message_item(ResponsesStream& rs) {
  ResponsesMessageState& m = rs.message;
  if (m.open) return true;
  if (!ensure_response_created(rs)) return false;
  m.open = true;
  m.output_index = rs.next_output_index++;
  m.item_id = make_object_id("msg_");
  // Clears text left over from a message item that was closed earlier.
  m.text.clear();
  if (!send_response_event(rs, "response.output_item.added",
                           item_fields(m.output_index, make_message_item(m.item_id, "in_progress", ""))))
    return false;
  ordered_json f = text_fields(m.item_id, m.output_index);
  f["part"] = make_output_text_part("");
  // The item starts with its single empty text part, so later deltas and the done events refer to
  // content_index 0.
  return send_response_event(rs, "response.content_part.added", std::move(f));
}

bool finish_message_item(ResponsesStream& rs) {
  ResponsesMessageState& m = rs.message;
  if (!m.open) return true;
  ordered_json f = text_fields(m.item_id, m.output_index);
  f["text"] = m.text;
  f["logprobs"] = ordered_json::array();
  if (!send_response_event(rs, "response.output_text.done", std::move(f))) return false;
  f = text_fields(m.item_id, m.output_index);
  f["part"] = make_output_text_part(m.text);
  if (!send_response_event(rs, "response.content_part.done", std::move(f))) return false;
  ordered_json item = make_message_item(m.item_id, "completed", m.text);
  if (!send_response_event(rs, "response.output_item.done", item_fields(m.output_index, item))) return false;
  set_output_item(rs.output, m.output_index, std::move(item));
  // Cleared only after all three sends succeed; a failed send leaves the item marked open.
  m.open = false;
  return true;
}

bool send_response_parser_events(ResponsesStream& rs, const std::vector<ToolCallEvent>& events) {
  for (const ToolCallEvent& ev : events) {
    if (ev.kind == ToolCallEvent::Kind::kContent) {
      // Empty pieces are skipped so they never open an empty message item.
      if (ev.text.empty()) continue;
      if (!begin_message_item(rs)) return false;
      ResponsesMessageState& m = rs.message;
      m.text += ev.text;
      ordered_json f = text_fields(m.item_id, m.output_index);
      f["delta"] = ev.text;
      f["logprobs"] = ordered_json::array();
      if (!send_response_event(rs, "response.output_text.delta", std::move(f))) return false;
      continue;
    }
    if (ev.index < 0) continue;
    // The record list grows to the largest call index seen. Gaps stay default records: closed,
    // with output_index -1.
    if (static_cast<uint64_t>(ev.index) >= rs.calls.size()) rs.calls.resize(static_cast<size_t>(ev.index) + 1);
    ResponsesCallRecord& rec = rs.calls[static_cast<size_t>(ev.index)];
    bool ok = true;
    if (ev.kind == ToolCallEvent::Kind::kCallStarted) {
      ok = start_call(rs, rec, ev);
    } else if (ev.kind == ToolCallEvent::Kind::kArguments || ev.kind == ToolCallEvent::Kind::kCallCompleted) {
      if (rec.output_index < 0) continue;  // its start never reached the stream
      if (ev.kind == ToolCallEvent::Kind::kArguments) {
        rec.arguments += ev.text;
        ordered_json f = ordered_json::object();
        f["item_id"] = rec.item_id;
        f["output_index"] = rec.output_index;
        f["delta"] = ev.text;
        ok = send_response_event(rs, "response.function_call_arguments.delta", std::move(f));
      } else {
        ok = complete_call(rs, rec, ev.text);
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool send_response_stream_end(ResponsesStream& rs, bool incomplete, const GenOutcome& outcome) {
  if (!finish_message_item(rs)) return false;
  if (!ensure_response_created(rs)) return false;
  // A call still open at the end goes out as an "incomplete" item and makes the whole reply
  // incomplete.
  for (ResponsesCallRecord& rec : rs.calls) {
    if (!rec.open) continue;
    ordered_json item = make_function_call_item(rec.item_id, rec.call_id, "incomplete", rec.name, rec.arguments);
    if (!send_response_event(rs, "response.output_item.done", item_fields(rec.output_index, item))) return false;
    set_output_item(rs.output, rec.output_index, std::move(item));
    rec.open = false;
    incomplete = true;
  }
  // A complete reply with no items gets one empty message item, so a completed response lists at
  // least one item.
  if (!incomplete && rs.output.empty()) {
    if (!begin_message_item(rs) || !finish_message_item(rs)) return false;
  }
  const char* status = incomplete ? "incomplete" : "completed";
  return send_response_event(rs, incomplete ? "response.incomplete" : "response.completed",
                             response_fields(rs, status, rs.output, &outcome));
}

bool responses_alive(http::Stream* stream) { return stream == nullptr || !stream->client_closed(); }

bool responses_tick(http::Stream* stream) {
  if (stream->client_closed()) return false;
  return stream->write(kResponsesKeepAlive);
}

bool responses_on_text(const ResponsesTextSink& sink, const std::string& piece) {
  if (sink.stream->client_closed()) return false;
  // With a forced call the raw piece skips the reasoning filter, so any reasoning text reaches the
  // parser too.
  if (forces_call(sink.tools->choice)) return send_response_parser_events(*sink.rs, sink.parser->feed(piece));
  std::string reasoning, content;
  sink.filter->feed(piece, &reasoning, &content);  // the reasoning part is not sent
  return send_response_parser_events(*sink.rs, sink.parser->feed(content));
}

std::string responses_call_id() { return make_object_id("call_"); }
