// POST /v1/responses: the typed event stream, how it ends, its errors, its faults and the
// whole-document answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Checks the Responses endpoint's event stream against exact sequences of event types.
// typed_events splits a body into named JSON events, sequence_of verifies their shared framing and
// folds runs of deltas, and seq puts the two opening events before an expected tail. Each fault
// queued on the engine applies to one request, in order, so tests queue first and then fetch.
// Further tests compare the final response with the deltas before it, and check framing faults,
// token counts and refusals.
json responses_body(int max_output_tokens, json input = "Hello there") {
  return {{"model", "m"},
          {"input", std::move(input)},
          {"max_output_tokens", max_output_tokens},
          {"ignore_eos", true},
          {"stream", true}};
}

struct TypedEvent {
  std::string name;  // of the "event:" line
  json data;
};

// Splits a stream into its events, lines ending in LF or CRLF; anything else fails the test.
std::vector<TypedEvent> typed_events(const std::string& body) {
  std::vector<TypedEvent> out;
  // Gathers an event until its data line arrives. A data line without an "event:" line leaves the
  // name empty, which the name check in sequence_of then reports.
  TypedEvent current;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    // Drops the CR of a CRLF ending, so the crlf fault yields the same events as plain LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("event: ", 0) == 0) {
      current.name = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      current.data = json::parse(line.substr(6));
      out.push_back(std::move(current));
      // A moved-from event has unspecified contents, so it is cleared before the next one is read.
      current = {};
    } else {
      // Blank lines separate events and are fine; any other text is reported, but reading goes on.
      EXPECT_TRUE(line.empty()) << line;
    }
  }
  return out;
}

// Event types with the token deltas of a run folded into one "*N" entry, e.g.
// "response.output_text.delta*3"; checks the framing every event shares on the way.
std::vector<std::string> sequence_of(const std::vector<TypedEvent>& events) {
  std::vector<std::string> out;
  std::string last;
  int run = 0;
  // Writes out a pending run, such as "response.output_text.delta*3", and does nothing when no
  // delta is waiting.
  auto flush = [&] {
    if (run > 0) out.push_back(last + "*" + std::to_string(run));
    run = 0;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string type = events[i].data["type"];
    EXPECT_EQ(events[i].name, type);
    // Numbers start at 0 and rise by one with every event, deltas included, so a lost or repeated
    // event fails here even though runs are folded.
    EXPECT_EQ(events[i].data["sequence_number"], i) << type;
    if (type.ends_with(".delta")) {
      // A delta of another type ends the current run, so two kinds in a row give two entries.
      if (type != last) flush();
      last = type;
      ++run;
      continue;
    }
    flush();
    last.clear();
    out.push_back(type);
  }
  // A stream cut right after a delta has no later event to end the run; without this its last
  // entry would be missing.
  flush();
  return out;
}

// These two events open each expected stream, even one that fails before its first token.
constexpr const char* kOpen[] = {"response.created", "response.in_progress"};

std::vector<std::string> seq(std::initializer_list<std::string> tail) {
  std::vector<std::string> out(std::begin(kOpen), std::end(kOpen));
  out.insert(out.end(), tail);
  return out;
}

// The events of one message item with exactly three answer tokens. Cases that reuse it must come
// to three, for example 5 tokens of which 2 are reasoning.
const std::vector<std::string> kMessage3 = {"response.output_item.added", "response.content_part.added",
                                            "response.output_text.delta*3", "response.output_text.done",
                                            "response.content_part.done", "response.output_item.done"};

TEST(SimEngineResponses, EventSequenceByFault) {
  SimEngine engine({"--no-delay"});
  struct Case {
    const char* name;
    json fault;
    int max_tokens;
    std::vector<std::string> sequence;
  };
  // Reaching the limit ends in response.incomplete, while stopping earlier ends in
  // response.completed. A tool call's 3 tokens all become argument deltas here, whereas on chat
  // the first goes to the opening delta. An error_after_tokens of 9 with a limit of 2 still fails,
  // once both tokens are out. With no tokens at all, no item is opened.
  const std::vector<Case> cases = {
      {"answer to the limit", json::object(), 3,
       seq({"response.output_item.added", "response.content_part.added", "response.output_text.delta*3",
            "response.output_text.done", "response.content_part.done", "response.output_item.done",
            "response.incomplete"})},
      {"answer that stops", {{"tokens", 3}}, 5,
       seq({kMessage3[0], kMessage3[1], kMessage3[2], kMessage3[3], kMessage3[4], kMessage3[5],
            "response.completed"})},
      {"reasoning then answer", {{"reasoning_tokens", 2}, {"tokens", 5}}, 8,
       seq({"response.output_item.added", "response.reasoning_text.delta*2", "response.reasoning_text.done",
            "response.output_item.done", kMessage3[0], kMessage3[1], kMessage3[2], kMessage3[3], kMessage3[4],
            kMessage3[5], "response.completed"})},
      {"all reasoning", {{"reasoning_tokens", 9}}, 3,
       seq({"response.output_item.added", "response.reasoning_text.delta*3", "response.reasoning_text.done",
            "response.output_item.done", "response.incomplete"})},
      {"tool call", {{"tool_call", true}, {"tokens", 3}}, 5,
       seq({"response.output_item.added", "response.function_call_arguments.delta*3",
            "response.function_call_arguments.done", "response.output_item.done", "response.completed"})},
      {"failed after two tokens", {{"responses_error", "failed"}, {"error_after_tokens", 2}}, 5,
       seq({"response.output_item.added", "response.content_part.added", "response.output_text.delta*2",
            "response.failed"})},
      {"failed at the last token", {{"responses_error", "failed"}, {"error_after_tokens", 9}}, 2,
       seq({"response.output_item.added", "response.content_part.added", "response.output_text.delta*2",
            "response.failed"})},
      {"error before any token", {{"responses_error", "error"}}, 5, seq({"error"})},
      {"ended early", {{"end_after_tokens", 1}}, 5,
       seq({"response.output_item.added", "response.content_part.added", "response.output_text.delta*1"})},
      {"no finish reason", {{"finish_reason", nullptr}, {"tokens", 3}}, 5,
       seq({kMessage3[0], kMessage3[1], kMessage3[2], kMessage3[3], kMessage3[4], kMessage3[5]})},
      {"no tokens", {{"tokens", 0}}, 5, seq({"response.completed"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.push_faults(json::array({c.fault}));
    const Fetched f = fetch(engine.base_url() + "/v1/responses", responses_body(c.max_tokens).dump());
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(sequence_of(typed_events(f.body)), c.sequence);
    // This stream ends with a typed event and has no [DONE] line as chat does.
    EXPECT_EQ(f.body.find("[DONE]"), std::string::npos);
  }
}

TEST(SimEngineResponses, FinalResponseCarriesOutputAndUsage) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/responses";
  engine.push_faults(json::array({{{"reasoning_tokens", 2}, {"tokens", 5}}, {{"reasoning_tokens", 2}}}));
  std::vector<TypedEvent> events = typed_events(fetch(url, responses_body(8).dump()).body);
  // Points into events, so it may be used only until events is assigned again below.
  const json& done = events.back().data["response"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["object"], "response");
  EXPECT_EQ(done["model"], "m");
  EXPECT_TRUE(done["incomplete_details"].is_null());
  // Reasoning is part of the output count: 2 + 3 = 5 output tokens, and 3 + 5 = 8 in total.
  EXPECT_EQ(done["usage"], json::parse(R"({"input_tokens":3,"output_tokens":5,"total_tokens":8,
                                           "output_tokens_details":{"reasoning_tokens":2}})"));
  ASSERT_EQ(done["output"].size(), 2u);
  EXPECT_EQ(done["output"][0]["type"], "reasoning");
  EXPECT_EQ(done["output"][0]["content"][0]["text"], " the engine");
  EXPECT_EQ(done["output"][1]["type"], "message");
  EXPECT_EQ(done["output"][1]["content"][0]["text"], " streams tokens at");
  // The deltas add up to the item's text; each names its item and place.
  std::string answer;
  for (const auto& e : events) {
    if (e.data["type"] != "response.output_text.delta") continue;
    EXPECT_EQ(e.data["item_id"], done["output"][1]["id"]);
    // The reasoning item has index 0, so the message is item 1; its text is that item's first
    // content part.
    EXPECT_EQ(e.data["output_index"], 1);
    EXPECT_EQ(e.data["content_index"], 0);
    answer += e.data["delta"].get<std::string>();
  }
  EXPECT_EQ(answer, " streams tokens at");

  // The second fault sets no token count, so the limit of 4 ends this reply after 2 reasoning and
  // 2 answer tokens. The assignment replaces the old events, and done must not be read from here
  // on.
  events = typed_events(fetch(url, responses_body(4).dump()).body);
  const json& cut = events.back().data;
  EXPECT_EQ(cut["type"], "response.incomplete");
  EXPECT_EQ(cut["response"]["status"], "incomplete");
  EXPECT_EQ(cut["response"]["incomplete_details"]["reason"], "max_output_tokens");
  EXPECT_EQ(cut["response"]["usage"]["output_tokens"], 4);
  EXPECT_EQ(cut["response"]["usage"]["output_tokens_details"]["reasoning_tokens"], 2);
}

TEST(SimEngineResponses, ToolCallAndErrorEventsCarryTheirFields) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/responses";
  // One fault for each of the three requests below, used in this order.
  engine.push_faults(json::array({{{"tool_call", true}, {"tokens", 2}},
                                  {{"responses_error", "failed"}, {"error_after_tokens", 1}},
                                  {{"responses_error", "error"}, {"error_after_tokens", 1}}}));
  std::vector<TypedEvent> call = typed_events(fetch(url, responses_body(5).dump()).body);
  // Events 0 and 1 open the stream, so the item is added at 2. Its two argument deltas are 3 and
  // 4, and 5 is the event with the whole arguments.
  const json& added = call[2].data["item"];
  EXPECT_EQ(added["type"], "function_call");
  EXPECT_EQ(added["name"], "get_weather");
  // The item starts out empty; the text " the engine" builds up through the deltas and is repeated
  // whole at the end.
  EXPECT_EQ(added["arguments"], "");
  EXPECT_EQ(added["call_id"].get<std::string>().rfind("call_", 0), 0u);
  EXPECT_EQ(call[3].data["item_id"], added["id"]);
  EXPECT_EQ(call[5].data["arguments"], " the engine");  // function_call_arguments.done

  // Copies the last event's data, since the list it comes from is gone after this statement.
  const json failed = typed_events(fetch(url, responses_body(5).dump()).body).back().data;
  EXPECT_EQ(failed["response"]["status"], "failed");
  EXPECT_EQ(failed["response"]["error"], json({{"code", "server_error"}, {"message", "simulated failure"}}));
  const json error = typed_events(fetch(url, responses_body(5).dump()).body).back().data;
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["code"], "server_error");
  EXPECT_EQ(error["message"], "simulated failure");
  // The call sent 2 tokens and each failing reply 1 before its error: 2 + 1 + 1 = 4.
  EXPECT_EQ(engine.stats()["tokens"], 4);
}

// Framing faults reach this endpoint's events too; the stream reads the same.
TEST(SimEngineResponses, FramingFaultsKeepTheEvents) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/responses";
  // Fetched with no fault queued, as the sequence that the altered streams must match.
  const auto plain = sequence_of(typed_events(fetch(url, responses_body(4).dump()).body));
  // The first three change how bytes are cut, ended or grouped, not which events are sent. Writes
  // of 5 bytes split events in the middle of a line, so the events must survive being put together
  // again.
  for (const json& fault : {json{{"split_bytes", 5}, {"split_delay_ms", 0}}, json{{"crlf", true}},
                            json{{"events_per_write", 3}}, json{{"tokens_per_event", 2}}}) {
    SCOPED_TRACE(fault.dump());
    engine.push_faults(json::array({fault}));
    const Fetched f = fetch(url, responses_body(4).dump());
    ASSERT_EQ(f.code, CURLE_OK);
    auto seen = sequence_of(typed_events(f.body));
    if (fault.contains("tokens_per_event")) {
      // Two tokens per event turn 4 tokens into 2 deltas, so this reply can't equal plain. Index 4
      // follows the two opening events, the added item and the added part.
      EXPECT_EQ(seen[4], "response.output_text.delta*2");
    } else {
      EXPECT_EQ(seen, plain);
    }
  }
  // The first reply fails with a plain HTTP status. The second loses its connection after one
  // token, so curl reports an incomplete body, unlike end_after_tokens, where the body ends
  // normally.
  engine.push_faults(json::array({{{"status", 503}, {"body", "busy"}}, {{"drop_after_tokens", 1}}}));
  EXPECT_EQ(fetch(url, responses_body(4).dump()).status, 503);
  EXPECT_EQ(fetch(url, responses_body(4).dump()).code, CURLE_PARTIAL_FILE);
}

std::string tiny_png_url() {
  // A PNG signature and an IHDR of 56 x 28 pixels: two image tokens.
  return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAADgAAAAcCAIAAAAAAAAA";
}

TEST(SimEngineResponses, InputFormsCountPromptTokensAndBadOnesAreRefused) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/responses";
  // Mixes a message whose content is a plain string with one whose content is a list of parts;
  // both texts and the image must reach the prompt count.
  const json parts = json::array(
      {{{"role", "system"}, {"content", "Be brief"}},
       {{"role", "user"},
        {"content", json::array({{{"type", "input_text"}, {"text", "What is it?"}},
                                 {{"type", "input_image"}, {"image_url", tiny_png_url()}}})}}});
  json body = responses_body(2, parts);
  // Without streaming the same response object comes back as a single JSON document, with no
  // events around it.
  body["stream"] = false;
  const Fetched whole = fetch(url, body.dump());
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json doc = json::parse(whole.body);
  EXPECT_EQ(doc["object"], "response");
  EXPECT_EQ(doc["status"], "incomplete");
  EXPECT_EQ(doc["output"][0]["content"][0]["text"], " the engine");
  // "Be brief" + "What is it?" is 19 characters: 5 tokens, and 2 for the image.
  EXPECT_EQ(doc["usage"]["input_tokens"], 7);
  EXPECT_EQ(doc["usage"]["output_tokens"], 2);

  struct Bad {
    json body;
    const char* says;
  };
  // In order: no input at all, an empty list, a part type this endpoint doesn't take (it expects
  // input_image), an image that would have to be fetched, and a limit of zero. Each text is a
  // fragment that the error must contain, which shows that the request was refused for the
  // intended reason.
  const std::vector<Bad> bad = {
      {{{"model", "m"}, {"max_output_tokens", 2}}, "missing"},
      {responses_body(2, json::array()), "must be a string or a non-empty array"},
      {responses_body(2, json::array({{{"content", json::array({{{"type", "image_url"}}})}}})),
       "unsupported content part type"},
      {responses_body(2, json::array({{{"content", json::array({{{"type", "input_image"},
                                                                 {"image_url", "https://x.invalid/a.png"}}})}}})),
       "only data URLs"},
      {responses_body(0), "max_output_tokens"},
  };
  for (const Bad& b : bad) {
    const Fetched f = fetch(url, b.body.dump());
    EXPECT_EQ(f.status, 400) << b.says;
    EXPECT_NE(f.body.find(b.says), std::string::npos) << f.body;
  }
  // The fault's value is the status to answer with. The same parts were accepted above, so the
  // image's presence is what now turns 200 into 415.
  engine.push_faults(json::array({{{"reject_images", 415}}}));
  EXPECT_EQ(fetch(url, responses_body(2, parts).dump()).status, 415);
}

}  // namespace
}  // namespace tavrin::testing
