// The Responses event stream driven directly with parser events: order and
// numbering of events, output indexes, ignored orphan events, the end of a
// stream, failed sends, and the streaming callbacks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "endpoints/api_objects.h"
#include "endpoints/api_objects_internal.h"
#include "endpoints/responses_output.h"
#include "endpoints/responses_stream.h"
#include "engine/generation.h"
#include "support/recording_stream.h"

using nlohmann::ordered_json;

namespace {

// The fields are kind, index, id, name and text in that order; content events carry index 0 and an
// empty id and name.
ToolCallEvent content(const std::string& text) { return ToolCallEvent{ToolCallEvent::Kind::kContent, 0, "", "", text}; }
ToolCallEvent start(int64_t index, const std::string& id, const std::string& name) {
  return ToolCallEvent{ToolCallEvent::Kind::kCallStarted, index, id, name, ""};
}
ToolCallEvent args(int64_t index, const std::string& text) {
  return ToolCallEvent{ToolCallEvent::Kind::kArguments, index, "", "", text};
}
// Carries the parser's full argument text, which the done event reports in place of the joined
// deltas (see the "arguments" check below).
ToolCallEvent complete(int64_t index, const std::string& text) {
  return ToolCallEvent{ToolCallEvent::Kind::kCallCompleted, index, "", "", text};
}

// The rig is used in place: make_response captures this, so a copied rig would still build
// responses from the original's ctx.
struct StreamRig {
  RecordingStream stream;
  GenSpec spec;
  ResponseContext ctx;
  ResponsesStream rs;
  GenOutcome outcome;

  StreamRig() {
    // Runs before anything makes an id, so the ids of a run come from a fixed seed.
    reseed_object_ids_for_test(7);
    spec.prompt = {1, 2, 3};
    ctx.id = "resp_test";
    ctx.created_at = 1767225600;
    ctx.spec = &spec;
    rs.stream = &stream;
    // The stream calls this to build the response snapshots it embeds in the created, completed
    // and incomplete events.
    rs.make_response = [this](const std::string& status, const ordered_json& output, const GenOutcome* o) {
      return make_response_object(ctx, status, output, o);
    };
    // By default the generation finished with "stop" after 4 tokens; tests change finish_reason to
    // reach the incomplete paths.
    outcome.finish_reason = "stop";
    outcome.completion_tokens = 4;
  }

  // Parses every recorded event again on each call, so tests keep the result when they index it
  // repeatedly.
  std::vector<ordered_json> events() const {
    std::vector<ordered_json> out;
    for (const std::string& e : stream.events) out.push_back(ordered_json::parse(e));
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const ordered_json& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

// Returns keys in stored order, which lets tests check field order and not only field values.
std::vector<std::string> keys(const ordered_json& obj) {
  std::vector<std::string> out;
  for (auto& el : obj.items()) out.push_back(el.key());
  return out;
}

TEST(ResponsesStream, PlainTextNumbersEveryEventFromZero) {
  StreamRig r;
  // Three content events produce only two deltas in the expected types, so empty text sends no
  // delta.
  ASSERT_TRUE(send_response_parser_events(r.rs, {content("Hel"), content(""), content("lo")}));
  ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
  EXPECT_EQ(r.types(), (std::vector<std::string>{
                           "response.created", "response.output_item.added", "response.content_part.added",
                           "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                           "response.content_part.done", "response.output_item.done", "response.completed"}));
  auto ev = r.events();
  // Every event starts with type and then sequence_number, and the numbers run 0, 1, 2 with no
  // gap.
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(keys(ev[i])[0], "type");
    EXPECT_EQ(keys(ev[i])[1], "sequence_number");
    EXPECT_EQ(ev[i]["sequence_number"], i);
  }
  EXPECT_EQ(ev[0]["response"]["output"], ordered_json::array());
  EXPECT_TRUE(ev[0]["response"]["usage"].is_null());
  // The added item already holds one empty part.
  EXPECT_EQ(ev[1]["item"]["content"].size(), 1u);
  EXPECT_EQ(ev[1]["item"]["content"][0]["text"], "");
  // ev[5] is output_text.done, holding "Hel" + "lo" joined.
  EXPECT_EQ(ev[5]["text"], "Hello");
  const ordered_json& final_response = ev.back()["response"];
  ASSERT_EQ(final_response["output"].size(), 1u);
  EXPECT_EQ(final_response["output"][0]["content"][0]["text"], "Hello");
  // The final response reuses the item id announced in output_item.added.
  EXPECT_EQ(final_response["output"][0]["id"], ev[1]["item"]["id"]);
  EXPECT_FALSE(final_response.contains("incomplete_details"));
}

TEST(ResponsesStream, TextCallTextKeepsOneOutputIndexPerItem) {
  StreamRig r;
  ASSERT_TRUE(send_response_parser_events(r.rs, {content("a"), start(0, "call_1", "f"), args(0, "{\"x\""),
                                                 args(0, ":1"), complete(0, "{\"x\": 1}"), content("b")}));
  ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
  auto ev = r.events();
  // The expected items are message "a", the call, and message "b". Events carry either a whole
  // item or an item_id, and each output_index must map to one id in all of them.
  std::vector<std::string> item_ids(3);
  for (const ordered_json& e : ev) {
    if (!e.contains("output_index")) continue;
    int idx = e["output_index"].get<int>();
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, 3);
    std::string id = e.contains("item") ? e["item"]["id"].get<std::string>() : e["item_id"].get<std::string>();
    if (item_ids[idx].empty()) item_ids[idx] = id;
    EXPECT_EQ(item_ids[idx], id) << e.dump();
  }
  EXPECT_TRUE(item_ids[0].starts_with("msg_"));
  EXPECT_TRUE(item_ids[1].starts_with("fc_"));
  EXPECT_TRUE(item_ids[2].starts_with("msg_"));
  EXPECT_NE(item_ids[0], item_ids[2]);

  // The message is closed before the call's item is added.
  auto types = r.types();
  // Gives the position of the first event of a type; the first output_item.done belongs to the
  // message, and it must come before the call's first arguments delta.
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(std::find(types.begin(), types.end(), "response.output_item.done") - types.begin(),
            at("response.function_call_arguments.delta"));

  // arguments before name, holding the parser's complete text, not the deltas.
  const ordered_json* done = nullptr;
  for (const ordered_json& e : ev)
    if (e["type"] == "response.function_call_arguments.done") done = &e;
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(keys(*done),
            (std::vector<std::string>{"type", "sequence_number", "item_id", "output_index", "arguments", "name"}));
  EXPECT_EQ((*done)["arguments"], "{\"x\": 1}");

  const ordered_json& output = ev.back()["response"]["output"];
  ASSERT_EQ(output.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(output[i]["id"], item_ids[i]);
  EXPECT_EQ(output[1]["call_id"], "call_1");
  EXPECT_EQ(output[1]["status"], "completed");
  // The finished call item has no content array, and its fields come in this order.
  EXPECT_EQ(keys(output[1]), (std::vector<std::string>{"id", "type", "status", "call_id", "name", "arguments"}));
}

TEST(ResponsesStream, EventsOfACallNeverStartedAreIgnored) {
  StreamRig r;
  // Argument and completion events for index 2, which never started, and for index -1 send nothing
  // at all, not even response.created, and use no sequence number.
  ASSERT_TRUE(send_response_parser_events(r.rs, {args(2, "{}"), complete(2, "{}"), args(-1, "x"), complete(-1, "")}));
  EXPECT_TRUE(r.stream.events.empty());
  EXPECT_EQ(r.rs.sequence, 0);
  EXPECT_EQ(r.rs.output, ordered_json::array());
  // Nothing is left open either: the reply ends as an empty complete one.
  ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
  EXPECT_EQ(r.types().back(), "response.completed");
  // One item because the end still opens an empty message when nothing was streamed.
  EXPECT_EQ(r.events().back()["response"]["output"].size(), 1u);
}

TEST(ResponsesStream, CallOpenAtTheEndIsIncomplete) {
  struct Case {
    const char* finish;
    const char* reason;
  };
  // Finish "length" maps to max_output_tokens; "stop" with an open call maps to invalid_tool_call.
  for (const Case& c : {Case{"length", "max_output_tokens"}, Case{"stop", "invalid_tool_call"}}) {
    SCOPED_TRACE(c.finish);
    StreamRig r;
    r.outcome.finish_reason = c.finish;
    ASSERT_TRUE(send_response_parser_events(r.rs, {content("x"), start(0, "call_1", "f"), args(0, "{\"a\":")}));
    // `incomplete` false: the open call alone makes the reply incomplete.
    ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
    auto ev = r.events();
    ASSERT_GE(ev.size(), 2u);
    // The second to last event closes the open call and keeps its partial arguments as they were
    // streamed.
    const ordered_json& item_done = ev[ev.size() - 2];
    EXPECT_EQ(item_done["type"], "response.output_item.done");
    EXPECT_EQ(item_done["item"]["status"], "incomplete");
    EXPECT_EQ(item_done["item"]["arguments"], "{\"a\":");
    const ordered_json& last = ev.back();
    EXPECT_EQ(last["type"], "response.incomplete");
    EXPECT_EQ(last["response"]["status"], "incomplete");
    EXPECT_EQ(last["response"]["incomplete_details"]["reason"], c.reason);
    // The streamed message keeps "completed" inside an incomplete response.
    EXPECT_EQ(last["response"]["output"][0]["status"], "completed");
    EXPECT_EQ(last["response"]["output"][1]["status"], "incomplete");
  }
}

TEST(ResponsesStream, EmptyGenerationGivesOneEmptyMessage) {
  StreamRig r;
  // With no parser events at all, the end still sends created and a whole empty message, with a
  // text done but no delta.
  ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
  EXPECT_EQ(r.types(),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  // An incomplete empty reply gets no message at all.
  StreamRig cut;
  cut.outcome.finish_reason = "length";
  // Passing incomplete as true with nothing produced gives only created and incomplete, and no
  // items.
  ASSERT_TRUE(send_response_stream_end(cut.rs, true, cut.outcome));
  EXPECT_EQ(cut.types(), (std::vector<std::string>{"response.created", "response.incomplete"}));
  EXPECT_EQ(cut.events().back()["response"]["output"], ordered_json::array());
}

TEST(ResponsesStream, NothingFollowsAFailedSend) {
  // Every send of a full reply made to fail in turn.
  const std::vector<ToolCallEvent> script = {content("a"), start(0, "call_1", "f"), args(0, "{}"), complete(0, "{}"),
                                             content("b")};
  size_t total = 0;
  {
    StreamRig r;
    ASSERT_TRUE(send_response_parser_events(r.rs, script));
    ASSERT_TRUE(send_response_stream_end(r.rs, false, r.outcome));
    total = r.stream.sends();
    // The full script takes 18 sends; each k from 1 to 18 then makes the k-th send fail.
    ASSERT_EQ(total, 18u);
  }
  for (size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    StreamRig r;
    r.stream.fail_from = k;
    // && short-circuits, so the stream end is not attempted once the parser events fail.
    bool ok = send_response_parser_events(r.rs, script) && send_response_stream_end(r.rs, false, r.outcome);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.stream.sends(), k);                     // no send after the failed one
    // The sequence equals k: the failed send used up a number, and the k - 1 sends before it were
    // recorded.
    EXPECT_EQ(r.rs.sequence, static_cast<int64_t>(k));  // the failed event took its number
    EXPECT_EQ(r.stream.events.size(), k - 1);
    for (const std::string& t : r.types()) {
      EXPECT_NE(t, "response.completed");
      EXPECT_NE(t, "response.incomplete");
    }
    // A failed "response.created" is never sent again.
    EXPECT_TRUE(r.rs.created);
    size_t before = r.stream.sends();
    EXPECT_TRUE(ensure_response_created(r.rs));
    EXPECT_EQ(r.stream.sends(), before);
  }
}

TEST(ResponsesStream, FailedMessageAddSendsNoPart) {
  StreamRig r;
  // Send 1 delivers response.created and send 2, the output_item.added, fails; the
  // content_part.added is never attempted.
  r.stream.fail_from = 2;
  EXPECT_FALSE(begin_message_item(r.rs));
  EXPECT_EQ(r.stream.sends(), 2u);
  EXPECT_EQ(r.types(), std::vector<std::string>{"response.created"});
}

TEST(ResponsesCallbacks, KeepAliveIsARawCommentUntilTheClientLeaves) {
  RecordingStream s;
  // Each tick writes the raw 14 bytes ": keep-alive" plus two newlines (12 + 2) as an SSE comment,
  // not as an event.
  EXPECT_TRUE(responses_tick(&s));
  EXPECT_TRUE(responses_tick(&s));
  EXPECT_EQ(s.bytes, std::string(": keep-alive\n\n: keep-alive\n\n"));
  EXPECT_EQ(s.writes[0].size(), 14u);
  EXPECT_TRUE(s.events.empty());
  // Once the client is gone, the tick returns false and writes nothing.
  s.closed = true;
  EXPECT_FALSE(responses_tick(&s));
  EXPECT_EQ(s.writes.size(), 2u);

  // A null stream counts as alive.
  EXPECT_TRUE(responses_alive(nullptr));
  RecordingStream open;
  EXPECT_TRUE(responses_alive(&open));
  open.closed = true;
  EXPECT_FALSE(responses_alive(&open));
  EXPECT_TRUE(open.bytes.empty());
}

TEST(ResponsesCallbacks, TextCallbackDropsReasoningUnlessACallIsForced) {
  // Mode 0 drops the text up to </think> and the blank line after it, while mode 2 forwards all of
  // it unchanged.
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    StreamRig r;
    ToolSettings tools;
    tools.choice.mode = mode;
    ToolCallParser parser(tools.tools, responses_call_id, false, "xml", "");
    ReasoningFilter filter;
    ResponsesTextSink sink{&r.stream, &tools, &r.rs, &parser, &filter};
    EXPECT_TRUE(responses_on_text(sink, "plan"));
    // "plan" arrived in the earlier chunk yet is missing from the mode 0 text, so the filter holds
    // text across calls until </think> settles it.
    EXPECT_TRUE(responses_on_text(sink, " it</think>\n\nHi"));
    std::string text;
    for (const ordered_json& e : r.events())
      if (e["type"] == "response.output_text.delta") text += e["delta"].get<std::string>();
    EXPECT_EQ(text, mode == 0 ? "Hi" : "plan it</think>\n\nHi");
    r.stream.closed = true;
    size_t sends = r.stream.sends();
    // On a closed stream the callback returns false and makes no send.
    EXPECT_FALSE(responses_on_text(sink, "more"));
    EXPECT_EQ(r.stream.sends(), sends);
  }
}

TEST(ResponsesCallbacks, EveryCallIdIsNew) {
  std::string a = responses_call_id(), b = responses_call_id();
  EXPECT_TRUE(a.starts_with("call_"));
  // 29 characters: "call_" and 24 more.
  EXPECT_EQ(a.size(), 29u);
  EXPECT_NE(a, b);
}

}  // namespace
