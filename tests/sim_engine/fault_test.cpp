// Every fault mode, one request each, checked on the wire as a client sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Equal minimum and maximum token counts, with ignore_eos, fix the length of the answer, so any
// other count in a stream comes from the fault.
std::string body_for(int max_tokens) {
  return json{{"model", "m"},
              {"prompt", "Hello"},
              {"max_tokens", max_tokens},
              {"min_tokens", max_tokens},
              {"ignore_eos", true},
              {"stream", true},
              {"stream_options", {{"include_usage", true}}}}
      .dump();
}

// What a client would gather from one stream, collected so that each case can check just the parts
// its fault should change.
struct Shape {
  std::vector<std::string> texts;                // content texts in order
  std::vector<std::string> finish_reasons;       // every non-null finish reason
  std::vector<long> usage;                       // every completion_tokens reported
  int done = 0;                                  // "[DONE]" lines
  bool content_after_done = false;
  std::vector<std::string> unparsed;             // data lines that are not JSON
};

// Goes through all data lines in order and does not stop at "[DONE]", because one fault sends
// events after it. Lines that are not JSON are kept aside instead of ending the scan.
Shape shape_of(const Fetched& f) {
  Shape s;
  for (const auto& line : data_lines(f.body)) {
    if (line == "[DONE]") {
      ++s.done;
      continue;
    }
    // With exceptions turned off, a bad line gives a discarded value instead of a throw.
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded()) {
      s.unparsed.push_back(line);
      continue;
    }
    // Read before the check for choices, since a usage event usually has an empty choices list and
    // would otherwise be skipped.
    if (e.contains("usage")) s.usage.push_back(e["usage"]["completion_tokens"].get<long>());
    if (e["choices"].empty()) continue;
    const json& c = e["choices"][0];
    // Empty texts are left out, so an event that carries only a finish reason does not count as
    // content.
    if (c.contains("text") && c["text"].is_string() && !c["text"].get<std::string>().empty()) {
      s.texts.push_back(c["text"]);
      if (s.done > 0) s.content_after_done = true;
    }
    if (c["finish_reason"].is_string()) s.finish_reasons.push_back(c["finish_reason"]);
  }
  return s;
}

struct Case {
  const char* name;
  json fault;
  int max_tokens;
  std::function<void(const Fetched&, const Shape&)> check;
};

// All tests of this fixture share one engine, started once. Its fault queue and statistics carry
// over from test to test, so a test must use up the faults it queues and call reset() before it
// checks absolute counts.
class SimEngineFaults : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the scale cuts the engine's delays to a tenth.
  static void SetUpTestSuite() { engine_ = new SimEngine({"--time-scale", "0.1"}); }
  static void TearDownTestSuite() { delete engine_; }
  // Queues one fault and then sends one request, which takes it. This holds only while the queue
  // is empty beforehand; an empty object stands for an ordinary answer.
  static Fetched run(const json& fault, int max_tokens, long timeout_ms = 20000) {
    engine_->push_faults(json::array({fault}));
    return fetch(engine_->base_url() + "/v1/completions", body_for(max_tokens), {"", timeout_ms});
  }
  static SimEngine* engine_;
};
SimEngine* SimEngineFaults::engine_ = nullptr;

TEST_F(SimEngineFaults, EachFaultShapesTheStream) {
  const std::vector<Case> cases = {
      {"normal", json::object(), 4,
       [](const Fetched& f, const Shape& s) {
         EXPECT_EQ(f.code, CURLE_OK);
         EXPECT_EQ(s.texts.size(), 4u);
         EXPECT_EQ(s.finish_reasons, std::vector<std::string>{"length"});
         EXPECT_EQ(s.usage, std::vector<long>{4});
         EXPECT_EQ(s.done, 1);
       }},
      {"fewer tokens stop", {{"tokens", 2}}, 5,
       [](const Fetched&, const Shape& s) {
         // Ending at 2 of 5 allowed tokens changes the finish reason from "length" to "stop", and
         // usage reports the 2 tokens really sent.
         EXPECT_EQ(s.texts.size(), 2u);
         EXPECT_EQ(s.finish_reasons, std::vector<std::string>{"stop"});
         EXPECT_EQ(s.usage, std::vector<long>{2});
       }},
      {"no tokens at all", {{"tokens", 0}}, 3,
       [](const Fetched&, const Shape& s) {
         // Even with no content the stream is complete: a finish reason, a usage of 0 and "[DONE]"
         // still arrive.
         EXPECT_TRUE(s.texts.empty());
         EXPECT_EQ(s.finish_reasons, std::vector<std::string>{"stop"});
         EXPECT_EQ(s.usage, std::vector<long>{0});
         EXPECT_EQ(s.done, 1);
       }},
      {"more tokens than asked", {{"tokens", 6}}, 3,
       [](const Fetched&, const Shape& s) { EXPECT_EQ(s.texts.size(), 6u); }},
      {"finish reason abort", {{"finish_reason", "abort"}}, 2,
       [](const Fetched&, const Shape& s) {
         EXPECT_EQ(s.finish_reasons, std::vector<std::string>{"abort"});
       }},
      {"no finish reason", {{"finish_reason", nullptr}}, 3,
       [](const Fetched&, const Shape& s) {
         EXPECT_EQ(s.texts.size(), 3u);
         EXPECT_TRUE(s.finish_reasons.empty());
         EXPECT_EQ(s.done, 1);
       }},
      {"no done", {{"no_done", true}}, 2,
       [](const Fetched& f, const Shape& s) {
         // The transfer itself ends properly, so only the content of the stream shows that the end
         // marker is absent.
         EXPECT_EQ(f.code, CURLE_OK);
         EXPECT_EQ(s.done, 0);
         EXPECT_EQ(s.usage.size(), 1u);
       }},
      {"no usage", {{"no_usage", true}}, 2,
       [](const Fetched&, const Shape& s) {
         EXPECT_TRUE(s.usage.empty());
         EXPECT_EQ(s.done, 1);
       }},
      {"usage reports another count", {{"usage_tokens", 7}}, 2,
       [](const Fetched&, const Shape& s) {
         // Only the reported number changes; two texts still arrive, so the two counts disagree.
         EXPECT_EQ(s.texts.size(), 2u);
         EXPECT_EQ(s.usage, std::vector<long>{7});
       }},
      {"end after tokens", {{"end_after_tokens", 2}}, 5,
       [](const Fetched& f, const Shape& s) {
         // The response body is closed in the regular way, so libcurl sees success although finish
         // reason, usage and "[DONE]" are all absent.
         EXPECT_EQ(f.code, CURLE_OK);
         EXPECT_EQ(s.texts.size(), 2u);
         EXPECT_TRUE(s.finish_reasons.empty());
         EXPECT_TRUE(s.usage.empty());
         EXPECT_EQ(s.done, 0);
       }},
      {"drop after tokens", {{"drop_after_tokens", 2}}, 5,
       [](const Fetched& f, const Shape& s) {
         // Here the connection is cut before the body is complete. libcurl reports a partial
         // transfer, and the tokens received up to then are kept.
         EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
         EXPECT_EQ(s.texts.size(), 2u);
         EXPECT_EQ(s.done, 0);
       }},
      {"drop before any token", {{"drop_after_tokens", 0}}, 5,
       [](const Fetched& f, const Shape& s) {
         // The head went out before the cut, so the status is 200 even though the transfer failed.
         EXPECT_EQ(f.status, 200);
         EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
         EXPECT_TRUE(s.texts.empty());
       }},
      {"events after done", {{"events_after_done", true}}, 2,
       [](const Fetched&, const Shape& s) { EXPECT_TRUE(s.content_after_done); }},
      {"non json lines", {{"non_json", true}}, 2,
       [](const Fetched&, const Shape& s) {
         EXPECT_EQ(s.texts.size(), 2u);
         EXPECT_EQ(s.unparsed, (std::vector<std::string>{"{not json", "{not json"}));
       }},
      {"finish on a separate event", {{"finish_mode", "separate"}}, 2,
       [](const Fetched& f, const Shape& s) {
         auto lines = data_lines(f.body);
         json last_token = json::parse(lines[1]);
         json finish = json::parse(lines[2]);
         EXPECT_TRUE(last_token["choices"][0]["finish_reason"].is_null());
         EXPECT_EQ(finish["choices"][0]["text"], "");
         EXPECT_EQ(s.finish_reasons, std::vector<std::string>{"length"});
       }},
      {"finish on the usage event", {{"finish_mode", "with_usage"}}, 2,
       [](const Fetched& f, const Shape& s) {
         json usage = json::parse(data_lines(f.body)[2]);
         EXPECT_EQ(usage["choices"][0]["finish_reason"], "length");
         EXPECT_EQ(usage["usage"]["completion_tokens"], 2);
         EXPECT_EQ(s.finish_reasons.size(), 1u);
       }},
      {"several tokens per event", {{"tokens_per_event", 3}}, 7,
       [](const Fetched&, const Shape& s) {
         EXPECT_EQ(s.texts.size(), 3u);  // 3 + 3 + 1
         EXPECT_EQ(s.usage, std::vector<long>{7});
       }},
  };
  for (const auto& c : cases) {
    // Puts the case name into every failure message, since the checks are shared lambdas that do
    // not name it.
    SCOPED_TRACE(c.name);
    Fetched f = run(c.fault, c.max_tokens);
    c.check(f, shape_of(f));
  }
}

TEST_F(SimEngineFaults, PlainStatusAnswersAndConnectionFaults) {
  Fetched big = run({{"status", 503}, {"body_bytes", 10000}}, 4);
  EXPECT_EQ(big.status, 503);
  EXPECT_EQ(big.body, std::string(10000, 'x'));

  Fetched text = run({{"status", 429}, {"body", "slow down"}}, 4);
  EXPECT_EQ(text.status, 429);
  EXPECT_EQ(text.body, "slow down");

  // The connection closes without a single byte of an answer, which libcurl reports as an empty
  // reply.
  EXPECT_EQ(run({{"connection", "refuse"}}, 4).code, CURLE_GOT_NOTHING);
  Fetched reset = run({{"connection", "reset"}}, 4);
  // Depending on when the reset reaches the client, libcurl reports a receive error or an empty
  // reply; both are accepted.
  EXPECT_TRUE(reset.code == CURLE_RECV_ERROR || reset.code == CURLE_GOT_NOTHING) << reset.code;
  EXPECT_EQ(reset.status, 0);
}

TEST_F(SimEngineFaults, StallKeepsTheConnectionOpenUntilTheClientLeaves) {
  // Clears the counts left by earlier tests on the shared engine, as the checks below compare
  // absolute numbers.
  engine_->reset();
  // A stalled stream does not end by itself, so the client's limit of 600 ms ends the transfer.
  Fetched f = run({{"stall_after_tokens", 2}}, 6, 600);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(shape_of(f).texts.size(), 2u);
  json stats = engine_->stats();
  EXPECT_EQ(stats["max_active_streams"], 1);
  EXPECT_EQ(stats["tokens"], 2);
}

TEST_F(SimEngineFaults, SplitWritesCarryTheSameStreamInSmallPieces) {
  Fetched whole = run(json::object(), 4);
  Fetched split = run({{"split_bytes", 7}, {"split_delay_ms", 5}}, 4);
  ASSERT_EQ(split.code, CURLE_OK);
  EXPECT_EQ(shape_of(split).texts, shape_of(whole).texts);
  // Chunk framing shares the 7-byte writes, so the client gets well over size/7 reads.
  EXPECT_GT(split.pieces.size(), split.body.size() / 14);
  // A busy client may take two writes in one read now and then, but not typically.
  std::vector<std::size_t> sizes;
  for (const auto& piece : split.pieces) sizes.push_back(piece.size());
  std::sort(sizes.begin(), sizes.end());
  // After sorting, the middle element is the median, so at least half of the pieces hold 7 bytes
  // or fewer, and a few merged reads do not matter.
  EXPECT_LE(sizes[sizes.size() / 2], 7u);
}

TEST_F(SimEngineFaults, LineFramingFaults) {
  Fetched crlf = run({{"crlf", true}}, 2);
  // A blank line in CRLF form is "\r\n\r\n", which never has two newlines side by side, so a match
  // would mean a bare line end slipped in.
  EXPECT_EQ(crlf.body.find("\n\n"), std::string::npos);
  EXPECT_NE(crlf.body.find("}\r\n\r\ndata: "), std::string::npos);
  EXPECT_EQ(shape_of(crlf).texts.size(), 2u);

  Fetched noise = run({{"noise", true}}, 2);
  for (const char* extra : {"\n: keep-alive comment\n", "\nevent: message\n", "\nid: 7\n", "\n\n\n"}) {
    // Each extra line is searched together with its line ends, so it must stand alone. data_lines
    // skips them all, which leaves the two texts intact.
    EXPECT_NE(noise.body.find(extra), std::string::npos) << extra;
  }
  EXPECT_EQ(shape_of(noise).texts.size(), 2u);
}

TEST_F(SimEngineFaults, MalformedLinesBeforeTheFirstToken) {
  Fetched oversize = run({{"oversize_line_bytes", 70000}}, 2);
  auto lines = data_lines(oversize.body);
  ASSERT_GE(lines.size(), 2u);
  // data_lines removes the 6 characters of "data: ", so 69994 remain. The requested size counts
  // the prefix but not the line end.
  EXPECT_EQ(lines[0].size() + 6, 70000u);
  EXPECT_EQ(shape_of(oversize).texts.size(), 2u);

  Fetched glued = run({{"oversize_line_bytes", 70000}, {"oversize_unterminated", true}}, 2);
  lines = data_lines(glued.body);
  ASSERT_EQ(lines.size(), 4u);  // filler+first token, second token, usage, [DONE]
  // With no line end after the filler, the first token's "data: " follows it directly. The 69994
  // filler characters end there, and the search string starts 3 earlier, at 69991.
  EXPECT_EQ(lines[0].find("xxxdata: {"), 70000u - 6 - 3);

  Fetched bad = run({{"invalid_utf8", true}}, 2);
  // The raw body is searched because the JSON parser rejects bytes that are not valid UTF-8.
  EXPECT_NE(bad.body.find("\"text\":\"\xff\xfe"), std::string::npos);
  EXPECT_LT(bad.body.find("\xff"), bad.body.find("\"text\":\" the\""));

  Fetched empty = run({{"empty_text_with_delta", true}}, 2);
  json first = json::parse(data_lines(empty.body)[0]);
  EXPECT_EQ(first["choices"][0]["text"], "");
  EXPECT_EQ(first["choices"][0]["delta"]["content"], "x");
}

TEST_F(SimEngineFaults, FaultsAreTakenInArrivalOrderAndTyposAreRefused) {
  // The empty object holds a place in the queue, so the second request is answered normally. The
  // fourth finds the queue empty and gets 200 as well.
  engine_->push_faults(json::array({{{"status", 500}}, json::object(), {{"status", 502}}}));
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i) {
    statuses.push_back(fetch(engine_->base_url() + "/v1/completions", body_for(1)).status);
  }
  EXPECT_EQ(statuses, (std::vector<long>{500, 200, 502, 200}));

  // An unknown key is refused with a message naming it, so a misspelled fault cannot pass for a
  // normal answer.
  Fetched typo = fetch(engine_->base_url() + "/admin/faults", R"({"faults":[{"stall_after":1}]})");
  EXPECT_EQ(typo.status, 400);
  EXPECT_NE(typo.body.find("stall_after"), std::string::npos);
  engine_->reset();
  EXPECT_EQ(fetch(engine_->base_url() + "/v1/completions", body_for(1)).status, 200);
}

}  // namespace
}  // namespace tavrin::testing
