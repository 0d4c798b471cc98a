// POST /v1/messages and tool calls: the Messages API's typed events, how a reply that offers
// tools is answered on chat and on messages, and the records a session header and tool
// results leave for tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Sends requests to a simulated engine over HTTP and checks the streams and records that come
// back. Small builders make the JSON bodies; for the Messages API, events_of splits a reply into
// named events and shape folds those into a short list that a table can state. Chat replies are
// read through their data lines instead. Faults are queued on the engine before the request they
// should affect, and what the engine counted or recorded is read after the replies.
const json kTools = json::array({{{"type", "function"},
                                  {"function", {{"name", "lookup"}, {"parameters", {{"type", "object"}}}}}}});
// The same tool in the Messages API's form: name and input_schema sit at the top level, with no
// "function" wrapper around them.
const json kMessageTools = json::array({{{"name", "lookup"}, {"input_schema", {{"type", "object"}}}}});

json messages_body(int max_tokens, json messages = json::array({{{"role", "user"}, {"content", "Hello there"}}})) {
  return {{"model", "m"}, {"messages", std::move(messages)}, {"max_tokens", max_tokens}, {"stream", true}};
}

// include_usage asks for a usage event, whose choices array is empty, so readers of this stream
// must skip such events before they index choices. ignore_eos leaves max_tokens as the bound on
// the reply's length.
json chat_body(int max_tokens, json messages = json::array({{{"role", "user"}, {"content", "Hello there"}}})) {
  return {{"model", "m"},          {"messages", std::move(messages)}, {"max_tokens", max_tokens},
          {"ignore_eos", true},    {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

// Takes the body by value, so a case table can wrap a freshly built one in place.
json with_tools(json body) {
  body["tools"] = kMessageTools;
  return body;
}

struct Event {
  std::string name;
  json data;
};

// The events of a typed stream; each "event:" line names its data's type.
std::vector<Event> events_of(const std::string& body) {
  std::vector<Event> out;
  // Kept across lines, so a data line without an "event:" line of its own is checked against the
  // previous event's name and fails if the types differ.
  std::string name;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t end = body.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and stops the loop.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("event: ", 0) == 0) name = line.substr(7);
    if (line.rfind("data: ", 0) != 0) continue;
    // A payload that is not valid JSON makes parse throw, which fails the test that called.
    out.push_back({name, json::parse(line.substr(6))});
    EXPECT_EQ(out.back().name, out.back().data["type"]);
  }
  return out;
}

// The types in order, a run of deltas of one kind folded into "<kind>*N".
std::vector<std::string> shape(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    std::string type = e.data["type"];
    // The block's type is added so that a text, a thinking and a tool_use block can be told apart
    // in the folded list.
    if (type == "content_block_start") type += ":" + e.data["content_block"]["type"].get<std::string>();
    const bool delta = type == "content_block_delta";
    if (delta) type = e.data["delta"]["type"];
    // A run is extended only while the last entry is the same kind of delta. For "text_delta*2",
    // the text after the star is "2", so the entry becomes "text_delta*3"; any other event in
    // between starts a new run at "*1".
    if (delta && !out.empty() && out.back().rfind(type + "*", 0) == 0) {
      out.back() = type + "*" + std::to_string(std::stoi(out.back().substr(type.size() + 1)) + 1);
    } else if (delta) {
      out.push_back(type + "*1");
    } else {
      out.push_back(type);
    }
  }
  return out;
}

using Shape = std::vector<std::string>;

TEST(SimEngineMessages, EventSequenceByReply) {
  SimEngine engine({"--no-delay"});
  struct Case {
    const char* name;
    json fault;
    json body;
    Shape shape;
    std::string stop;
  };
  // Reasoning counts towards the reply's tokens: 4 tokens with 2 of reasoning leave 2 text deltas.
  // The signature delta is no token but closes the thinking block. The tool call's first token
  // goes to opening the block, so 4 tokens give 3 argument deltas. A limit of 9 stays out of reach
  // in both cases, so the stop reason is not max_tokens.
  const std::vector<Case> cases = {
      {"text to the limit", json::object(), messages_body(3),
       {"message_start", "content_block_start:text", "text_delta*3", "content_block_stop", "message_delta",
        "message_stop"},
       "max_tokens"},
      {"thinking, then text", {{"reasoning_tokens", 2}, {"tokens", 4}}, messages_body(9),
       {"message_start", "content_block_start:thinking", "thinking_delta*2", "signature_delta*1",
        "content_block_stop", "content_block_start:text", "text_delta*2", "content_block_stop", "message_delta",
        "message_stop"},
       "end_turn"},
      {"tool call", {{"tokens", 4}}, with_tools(messages_body(9)),
       {"message_start", "content_block_start:tool_use", "input_json_delta*3", "content_block_stop",
        "message_delta", "message_stop"},
       "tool_use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token count is compared with this case's usage alone, so counts left by earlier cases
    // must go first. The reset comes before the fault is queued, so it can't touch that fault.
    engine.reset();
    engine.push_faults(json::array({c.fault}));
    const Fetched f = fetch(engine.base_url() + "/v1/messages", c.body.dump());
    ASSERT_EQ(f.status, 200) << f.body;
    const std::vector<Event> events = events_of(f.body);
    EXPECT_EQ(shape(events), c.shape);
    const json& start = events.front().data["message"];
    EXPECT_GT(start["usage"]["input_tokens"].get<int>(), 0);
    // The event before the closing message_stop is message_delta, which carries the stop reason
    // and the output count.
    const json& end = events[events.size() - 2].data;
    EXPECT_EQ(end["delta"]["stop_reason"], c.stop);
    EXPECT_EQ(end["usage"]["output_tokens"], engine.stats()["tokens"]);
  }
}

// A tool call invokes the first tool offered, under an id of its own; its argument pieces
// make one JSON object.
TEST(SimEngineMessages, ToolUseBlockAndArguments) {
  SimEngine engine({"--no-delay"});
  json body = messages_body(6);
  body["tools"] = kMessageTools;
  const std::vector<Event> events = events_of(fetch(engine.base_url() + "/v1/messages", body.dump()).body);
  ASSERT_GT(events.size(), 2u);
  // Event 0 is message_start, so the block opens at index 1; the size check above guards this
  // access.
  const json& block = events[1].data["content_block"];
  EXPECT_EQ(block["type"], "tool_use");
  EXPECT_EQ(block["name"], "lookup");
  EXPECT_TRUE(block["id"].get<std::string>().starts_with("toolu_"));
  std::string arguments;
  for (const Event& e : events) {
    // The call is the reply's one block, so each delta is expected to hold partial_json. A piece
    // need not be valid JSON by itself, so parsing waits until they are joined.
    if (e.data["type"] == "content_block_delta") arguments += e.data["delta"]["partial_json"].get<std::string>();
  }
  const json input = json::parse(arguments);
  EXPECT_TRUE(input.is_object()) << arguments;
}

TEST(SimEngineMessages, ErrorsAndRefusals) {
  SimEngine engine({"--no-delay"});
  engine.push_faults(json::array({{{"responses_error", "error"}, {"error_after_tokens", 2}}}));
  const std::vector<Event> events = events_of(fetch(engine.base_url() + "/v1/messages", messages_body(8).dump()).body);
  // An error after 2 tokens still closes the open text block, but the error event then takes the
  // place of message_delta and message_stop.
  EXPECT_EQ(shape(events), (Shape{"message_start", "content_block_start:text", "text_delta*2", "content_block_stop",
                                  "error"}));
  EXPECT_EQ(events.back().data["error"]["type"], "overloaded_error");

  // This API requires max_tokens, so a body without it must be refused, not given a default.
  json no_max = messages_body(8);
  no_max.erase("max_tokens");
  EXPECT_EQ(fetch(engine.base_url() + "/v1/messages", no_max.dump()).status, 400);
  // A system role inside messages is refused here too.
  const json system_role = messages_body(8, json::array({{{"role", "system"}, {"content", "x"}}}));
  EXPECT_EQ(fetch(engine.base_url() + "/v1/messages", system_role.dump()).status, 400);
}

// On chat, a request that offers tools is answered as engines do: the first delta holds the
// call's id, type and function name, the next ones its argument pieces, and the finish reason
// is tool_calls.
TEST(SimEngineToolCalls, ChatStreamShape) {
  SimEngine engine({"--no-delay"});
  json body = chat_body(5);
  body["tools"] = kTools;
  const Fetched f = fetch(engine.base_url() + "/v1/chat/completions", body.dump());
  ASSERT_EQ(f.status, 200) << f.body;
  std::vector<json> deltas;
  std::string finish;
  for (const std::string& line : data_lines(f.body)) {
    if (line == "[DONE]") continue;
    const json event = json::parse(line);
    // The usage event has no choice to read; indexing its empty array would be invalid.
    if (event["choices"].empty()) continue;
    const json& choice = event["choices"][0];
    if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    if (choice["delta"].contains("tool_calls")) deltas.push_back(choice["delta"]["tool_calls"][0]);
  }
  // Five tokens make five deltas: the opening one and four argument pieces. A wrong count must
  // stop the test here, since the checks below index into the list.
  ASSERT_EQ(deltas.size(), 5u);
  EXPECT_TRUE(deltas[0]["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(deltas[0]["type"], "function");
  EXPECT_EQ(deltas[0]["function"]["name"], "lookup");
  for (std::size_t i = 1; i < deltas.size(); ++i) {
    EXPECT_FALSE(deltas[i].contains("id")) << i;
    EXPECT_FALSE(deltas[i]["function"]["arguments"].get<std::string>().empty()) << i;
  }
  EXPECT_EQ(finish, "tool_calls");
}

// Whether a reply is a call follows the request: tool_choice, and the rounds of calls since
// the last user message against --tool-rounds.
TEST(SimEngineToolCalls, WhenARequestGetsACall) {
  // Two rounds of calls are allowed before the engine answers with text.
  SimEngine engine({"--no-delay", "--tool-rounds", "2"});
  const json user = {{"role", "user"}, {"content", "Hi"}};
  const json call = {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", json::array({{{"id", "call_1"}, {"type", "function"},
                                                  {"function", {{"name", "lookup"}, {"arguments", "{}"}}}}})}};
  const json result = {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "42"}};
  struct Case {
    const char* name;
    json messages;
    json choice;  // null: none given
    bool tools;
    bool called;
  };
  // A round is an assistant call after the latest user message. One round is below the limit of 2,
  // so another call follows; two reach it and text comes back. "required" overrides a spent limit
  // and "none" forbids a call even in the first round. A later user message sets the count back to
  // 0, though the old calls are still in the history.
  const std::vector<Case> cases = {
      {"no tools", json::array({user}), nullptr, false, false},
      {"first round", json::array({user}), nullptr, true, true},
      {"second round", json::array({user, call, result}), "auto", true, true},
      {"rounds spent", json::array({user, call, result, call, result}), nullptr, true, false},
      {"required, rounds spent", json::array({user, call, result, call, result}), "required", true, true},
      {"none", json::array({user}), "none", true, false},
      {"a new user turn starts again", json::array({user, call, result, call, result, user}), nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = chat_body(4, c.messages);
    if (c.tools) body["tools"] = kTools;
    // A null choice leaves the member out of the request instead of sending null.
    if (!c.choice.is_null()) body["tool_choice"] = c.choice;
    const Fetched f = fetch(engine.base_url() + "/v1/chat/completions", body.dump());
    ASSERT_EQ(f.status, 200) << f.body;
    // The search matches the exact bytes, so it relies on the engine writing JSON without spaces
    // after colons.
    EXPECT_EQ(f.body.find("\"finish_reason\":\"tool_calls\"") != std::string::npos, c.called);
  }
}

// With --session-header each request's record holds that header's value, the ids its tool
// results answer and the id of the call it got; without --record-bodies no body is kept.
TEST(SimEngineToolCalls, RecordsSessionAndToolResults) {
  SimEngine engine({"--no-delay", "--session-header", "X-Session-Id"});
  const json user = {{"role", "user"}, {"content", "Hi"}};
  json first = chat_body(4, json::array({user}));
  first["tools"] = kTools;
  FetchOptions lower;
  // Lower case here and mixed case in the second request: header names don't depend on case, so
  // both must end up as session "s-1".
  lower.headers = {"x-session-id: s-1"};
  const Fetched a = fetch(engine.base_url() + "/v1/chat/completions", first.dump(), lower);
  ASSERT_EQ(a.status, 200) << a.body;

  // This history already holds one finished round. No --tool-rounds is given, and the expected
  // reply is text although tools are offered, so its record has an answered id but no new call.
  json second = chat_body(4, json::array({user,
                                          {{"role", "assistant"},
                                           {"content", nullptr},
                                           {"tool_calls", json::array({{{"id", "call_1"}, {"type", "function"},
                                                                        {"function", {{"name", "lookup"}, {"arguments", "{}"}}}}})}},
                                          {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "42"}}}));
  second["tools"] = kTools;
  FetchOptions upper;
  upper.headers = {"X-Session-Id: s-1"};
  ASSERT_EQ(fetch(engine.base_url() + "/v1/chat/completions", second.dump(), upper).status, 200);

  // On messages a tool result is a content part of a user message and names its call by
  // tool_use_id. This request sends no session header and offers no tools.
  json answer = messages_body(4, json::array({{{"role", "user"}, {"content", "Hi"}},
                                              {{"role", "assistant"},
                                               {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_9"},
                                                                         {"name", "lookup"}, {"input", json::object()}}})}},
                                              {{"role", "user"},
                                               {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_9"},
                                                                         {"content", "42"}}})}}}));
  ASSERT_EQ(fetch(engine.base_url() + "/v1/messages", answer.dump()).status, 200);

  // Records are read in the order the requests were made, so the indices 0 to 2 match first,
  // second and answer.
  const json records = json::parse(engine.get("/admin/requests"))["requests"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["session"], "s-1");
  // No results gives an empty array, whereas a missing call or session is null.
  EXPECT_EQ(records[0]["tool_call_ids"], json::array());
  EXPECT_TRUE(records[0]["tool_call"].get<std::string>().starts_with("call_"));
  EXPECT_FALSE(records[0].contains("body"));
  EXPECT_EQ(records[1]["session"], "s-1");
  EXPECT_EQ(records[1]["tool_call_ids"], json::array({"call_1"}));
  EXPECT_TRUE(records[1]["tool_call"].is_null()) << "one round, then the answer";
  EXPECT_EQ(records[2]["path"], "/v1/messages");
  EXPECT_TRUE(records[2]["session"].is_null());
  EXPECT_EQ(records[2]["tool_call_ids"], json::array({"toolu_9"}));
}

}  // namespace
}  // namespace tavrin::testing
