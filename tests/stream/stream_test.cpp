// The stream reader driven by recorded bytes: no network, no engine.
#include "stream/stream.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::stream {
namespace {

using namespace std::chrono_literals;
using Reason = RequestFailureReason;

std::string text_event(std::string_view text, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"index\":0,\"text\":\"" + std::string(text) +
         "\",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
}
std::string usage_event(std::string_view n) {
  return "data: {\"choices\":[],\"usage\":{\"completion_tokens\":" + std::string(n) + "}}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

struct Recorded {
  std::vector<std::string> chunks;
  std::uint32_t expected = 3;
  std::uint16_t status = 200;
  StreamEnd end = StreamEnd::BodyEnded;
};

RequestSample replay(const Recorded& r) {
  simdjson::dom::parser parser;
  StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, r.expected);
  reader.on_head(r.status);
  for (const std::string& c : r.chunks) reader.on_body(c);
  return reader.finish(r.end);
}

std::string three_tokens() {
  return text_event("a") + text_event("b") + text_event("c");
}

TEST(StreamVerdictTest, Table) {
  struct Case {
    std::optional<std::string> finish;
    bool done;
    std::uint32_t produced, expected;
    StreamVerdict want;
  };
  using V = StreamVerdict;
  const Case cases[] = {
      {std::nullopt, false, 3, 3, V::Invalid},
      {std::nullopt, true, 3, 3, V::Complete},
      {std::nullopt, true, 2, 3, V::Invalid},
      {"stop", false, 3, 3, V::Complete},
      {"stop", true, 2, 3, V::ShortStop},
      {"eos_token", true, 1, 3, V::ShortStop},
      {"stop_sequence", true, 1, 3, V::ShortStop},
      {"stop", true, 0, 3, V::Invalid},
      {"stop", true, 4, 3, V::Invalid},
      {"length", true, 3, 3, V::Complete},
      {"length", true, 2, 3, V::Invalid},
      {"abort", true, 3, 3, V::Invalid},
  };
  for (const Case& c : cases) {
    StreamTally tally;
    tally.finish_reason = c.finish;
    tally.saw_done = c.done;
    EXPECT_EQ(verdict(tally, c.produced, c.expected), c.want)
        << c.finish.value_or("none") << " done=" << c.done << " " << c.produced << "/"
        << c.expected;
  }
}

// Scans chunks into a shared buffer, keeping every line handed out.
struct LineCollector {
  LineBuffer buffer;
  std::vector<std::string> lines;
  void scan(std::string_view chunk) {
    scan_lines(buffer, chunk, [this](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
  }
};

TEST(ScanLinesTest, SplitsAcrossChunksAndKeepsTheRemainder) {
  LineCollector c;
  c.scan("da");
  c.scan("ta: 1\r\nda");
  c.scan("ta: 2\n\nrest");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"data: 1\r", "data: 2", ""}));
  EXPECT_EQ(c.buffer.bytes, "rest");
}

TEST(ScanLinesTest, DropsOversizeLinesToTheirEnd) {
  LineCollector c;
  // No LF at all: kept up to the limit, then dropped with the rest of its line.
  c.scan(std::string(LINE_BUFFER_LIMIT, 'x'));
  EXPECT_EQ(c.buffer.bytes.size(), LINE_BUFFER_LIMIT);
  c.scan("y");
  EXPECT_TRUE(c.buffer.bytes.empty());
  c.scan("tail\ndata: next\n");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"data: next"}));
  // A remainder after the last LF that exceeds the limit is dropped to its end too.
  c.scan("a\n" + std::string(LINE_BUFFER_LIMIT + 1, 'z'));
  EXPECT_TRUE(c.buffer.bytes.empty());
  c.scan("zz\nb\n");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"data: next", "a", "b"}));
}

// An over-long line reads the same whatever the transport cut it into: dropped when it is
// longer than the limit, kept when it is exactly the limit, and never handled in parts.
TEST(ScanLinesTest, OverLongLineIsJudgedTheSameHoweverSplit) {
  // A line of `size` bytes: `head`, padding, then `tail`.
  const auto line_of = [](std::string_view head, std::size_t size, std::string_view tail) {
    return std::string(head) + std::string(size - head.size() - tail.size(), 'x') +
           std::string(tail);
  };
  const std::string_view event = "data: {\"choices\":[{\"text\":\"";
  struct Case {
    const char* name;
    std::string line;  // without its LF
    std::uint32_t content_chunks;
    bool saw_done;
  };
  const Case cases[] = {
      // A comment whose tail looks like the end of the stream is still one comment.
      {"comment", line_of(": ", 70000, "data: [DONE]"), 3, false},
      {"event", line_of(event, 70000, "\"}]}"), 3, false},
      {"event one past the limit", line_of(event, LINE_BUFFER_LIMIT + 1, "\"}]}"), 3, false},
      {"event at the limit", line_of(event, LINE_BUFFER_LIMIT, "\"}]}"), 4, false},
      {"event at the limit with its CR", line_of(event, LINE_BUFFER_LIMIT, "\"}]}\r"), 4, false},
  };
  for (const Case& c : cases) {
    const std::string body =
        text_event("a") + text_event("b") + c.line + "\n" + text_event("c") + ": keep-alive\n";
    const std::size_t at = body.find(c.line);
    const std::size_t end = at + c.line.size();
    const std::vector<std::vector<std::size_t>> splits = {
        {},
        {at},
        {at + 1},
        {at + LINE_BUFFER_LIMIT},
        {end - 1},
        {end},
        {end + 1},
        {at + LINE_BUFFER_LIMIT + 1},
        {at + 100, at + LINE_BUFFER_LIMIT + 100},
        {at + 1, end - 1, end},
    };
    for (const auto& cuts : splits) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + ::testing::PrintToString(cuts));
      simdjson::dom::parser parser;
      StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 3);
      reader.on_head(200);
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        cut = std::clamp(cut, from, body.size());
        reader.on_body(std::string_view(body).substr(from, cut - from));
        from = cut;
      }
      reader.on_body(std::string_view(body).substr(from));
      EXPECT_EQ(reader.tally().content_chunks, c.content_chunks);
      EXPECT_EQ(reader.tally().saw_done, c.saw_done);
    }
  }
}

TEST(ScanLinesTest, StopsWhenTheHandlerSaysSo) {
  LineBuffer buffer;
  int calls = 0;
  scan_lines(buffer, "a\nb\nc\n", [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// The summary of outcomes for a 2xx stream with content, by usage report and ending.
TEST(StreamReaderTest, CompletionOutcomes) {
  struct Case {
    const char* name;
    Recorded rec;
    std::optional<Reason> reason;
    bool short_stop;
    std::uint32_t tokens;
  };
  const std::string stop = text_event("", "\"stop\"");
  const Case cases[] = {
      {"usage 3", {{three_tokens() + usage_event("3") + stop + kDone}}, std::nullopt, false, 3},
      {"usage 2", {{three_tokens() + usage_event("2") + stop + kDone}}, std::nullopt, true, 2},
      {"usage 4",
       {{three_tokens() + usage_event("4") + stop + kDone}},
       Reason::InvalidCompletion,
       false,
       4},
      {"usage 0",
       {{three_tokens() + usage_event("0") + stop + kDone}},
       Reason::InvalidCompletion,
       false,
       0},
      {"usage after finish wins",
       {{three_tokens() + stop + usage_event("3") + kDone}},
       std::nullopt,
       false,
       3},
      {"float usage ignored",
       {{three_tokens() + usage_event("2.0") + stop + kDone}},
       std::nullopt,
       false,
       3},
      {"length without usage",
       {{text_event("a", "\"length\"") + kDone}, 7},
       std::nullopt,
       false,
       7},
      {"done, no finish, exact", {{three_tokens() + kDone}}, std::nullopt, false, 3},
      {"done, no finish, short",
       {{three_tokens() + kDone}, 4},
       Reason::InvalidCompletion,
       false,
       3},
      {"unknown finish reason",
       {{three_tokens() + text_event("", "\"abort\"") + kDone}},
       Reason::InvalidCompletion,
       false,
       3},
      {"ended early", {{three_tokens()}}, Reason::ConnectionInterrupted, false, 3},
      {"broke off",
       {{three_tokens()}, 3, 200, StreamEnd::TransportError},
       Reason::ConnectionInterrupted,
       false,
       3},
      {"stalled", {{three_tokens()}, 3, 200, StreamEnd::TimedOut}, Reason::DecodeTimeout, false, 3},
      {"stalled after finish",
       {{three_tokens() + stop}, 3, 200, StreamEnd::TimedOut},
       std::nullopt,
       false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestSample s = replay(c.rec);
    EXPECT_EQ(s.failure_reason, c.reason);
    EXPECT_EQ(s.completed, !c.reason);
    EXPECT_EQ(s.short_stop, c.short_stop);
    EXPECT_EQ(s.output_tokens, c.tokens);
    // Latencies are kept whatever the verdict.
    ASSERT_TRUE(s.ttft_ms && s.e2el_ms);
    EXPECT_LE(*s.ttft_ms, *s.e2el_ms);
    EXPECT_EQ(s.tpot_ms.has_value(), c.tokens >= 2);
    EXPECT_FALSE(s.no_first_token || s.timed_out || s.http_status);
  }
}

TEST(StreamReaderTest, ItlAndTpotFollowTheContentEvents) {
  const RequestSample s =
      replay({{three_tokens() + usage_event("3") + text_event("", "\"stop\"") + kDone}});
  ASSERT_EQ(s.itl_ms.size(), 2u);
  EXPECT_GE(s.itl_ms[0], 0.0);
  EXPECT_DOUBLE_EQ(*s.tpot_ms, (*s.e2el_ms - *s.ttft_ms) / 2);
}

// Content events that came in one read of the response (chunks given one arrival instant)
// count once, however the framing cut that read into chunks; without an arrival instant each
// chunk is a read of its own.
TEST(StreamReaderTest, CountsTheReadsThatCarriedContent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> chunks;
    std::uint32_t reads;
  };
  const std::string tail = usage_event("3") + text_event("", "\"stop\"") + kDone;
  const Case cases[] = {
      {"one chunk", {{three_tokens() + tail, std::nullopt}}, 1},
      {"a chunk each",
       {{text_event("a"), std::nullopt}, {text_event("b"), std::nullopt},
        {text_event("c") + tail, std::nullopt}},
       3},
      {"chunks of one read",
       {{text_event("a"), 7}, {text_event("b"), 7}, {text_event("c"), 7}, {tail, 8}},
       1},
      {"two reads", {{text_event("a"), 7}, {text_event("b"), 7}, {text_event("c") + tail, 9}}, 2},
      {"a read without content between",
       {{text_event("a"), 1}, {": keep-alive\n\n", 2}, {text_event("b"), 2}, {text_event("c"), 2},
        {tail, 3}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simdjson::dom::parser parser;
    StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 3);
    reader.on_head(200);
    const Clock::time_point base = Clock::now();
    for (const auto& [chunk, read] : c.chunks) {
      if (read) {
        reader.on_body(chunk, base + std::chrono::microseconds(*read));
      } else {
        reader.on_body(chunk);
      }
    }
    const RequestSample s = reader.finish(StreamEnd::BodyEnded);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.content_reads, c.reads);
  }
}

// Lines that are not content events, each in a stream of otherwise three tokens.
TEST(StreamReaderTest, IgnoresWhatIsNotAContentEvent) {
  const std::string cases[] = {
      "data: {\"choices\":[{\"text\":\"\",\"delta\":{\"content\":\"x\"}}]}\n",
      "data: {\"choices\":[{\"text\":null,\"delta\":{\"content\":\"x\"}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",
      "data: {\"choices\":[{\"text\":\"\xff\xfe\"}]}\n",
      "data: {not json\n",
      "data: {\"choices\":[{\"text\":\"x\"}]} trailing\n",
      "data: {\"choices\":[]}\n",
      "data: {\"choices\":{\"text\":\"x\"}}\n",
      ": comment\nevent: message\nid: 7\n\n\n",
      "data:\n",
      "dat\n",
      "DATA: {\"choices\":[{\"text\":\"x\"}]}\n",
  };
  for (const std::string& noise : cases) {
    SCOPED_TRACE(noise);
    const RequestSample s = replay({{noise + three_tokens() + noise + kDone}});
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.output_tokens, 3u);
    EXPECT_EQ(s.itl_ms.size(), 2u);
  }
}

TEST(StreamReaderTest, ReadsChatDeltasCrlfAndSplitLines) {
  const std::string chat =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"length\"}]}\r\n"
      "\u3000data: [DONE]\u00a0\r\n";
  // Every split position of the stream gives the same result.
  for (std::size_t cut = 0; cut <= chat.size(); ++cut) {
    const RequestSample s = replay({{chat.substr(0, cut), chat.substr(cut)}, 2});
    ASSERT_TRUE(s.completed) << cut;
    ASSERT_EQ(s.itl_ms.size(), 1u) << cut;
  }
}

// A chat reply's tool calls as an engine streams them (two calls, the first delta of each
// with its id and name, the arguments in pieces, split across reads): kept with the reply's
// text, and only when the text is.
TEST(StreamReaderTest, KeepsToolCallsWithTheText) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\","
      "\"type\":\"function\",\"function\":{\"name\":\"get_weather\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
      "{\"arguments\":\"{\\\"city\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\","
      "\"function\":{\"name\":\"get_time\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
      "{\"arguments\":\"\\\"Oslo\\\"}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n" +
      usage_event("4") + std::string(kDone);
  for (const bool keep : {true, false}) {
    simdjson::dom::parser parser;
    StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 4);
    if (keep) reader.keep_text();
    reader.on_head(200);
    for (std::size_t at = 0; at < body.size(); at += 37) reader.on_body(body.substr(at, 37));
    const RequestSample s = reader.finish(StreamEnd::BodyEnded);
    EXPECT_TRUE(s.completed);
    EXPECT_TRUE(s.saw_tool_calls);
    if (!keep) {
      EXPECT_TRUE(s.tool_calls.empty());
      continue;
    }
    ASSERT_EQ(s.tool_calls.size(), 2u);
    EXPECT_EQ(s.tool_calls[0].id, "call_a");
    EXPECT_EQ(s.tool_calls[0].name, "get_weather");
    EXPECT_EQ(s.tool_calls[0].arguments, "{\"city\":\"Oslo\"}");
    EXPECT_EQ(s.tool_calls[1].id, "call_b");
    EXPECT_EQ(s.tool_calls[1].name, "get_time");
    EXPECT_EQ(s.tool_calls[1].arguments, "{}");
  }
}

// An engine cannot make a conversation's tool calls grow without bound: a reply whose calls
// carry more than 256 KiB (in events each under the line bound), or a call index beyond 127,
// keeps none of them (nothing to answer), while the reply itself still counts.
TEST(StreamReaderTest, ToolCallsBeyondTheBoundAreNotKept) {
  const auto call = [](std::uint64_t index, std::size_t argument_bytes) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" +
           std::to_string(index) + ",\"id\":\"c\",\"function\":{\"name\":\"f\",\"arguments\":\"" +
           std::string(argument_bytes, 'a') + "\"}}]}}]}\n\n";
  };
  const struct {
    const char* name;
    std::string events;
    std::size_t kept;
  } cases[] = {
      {"within the bound", call(0, 1000) + call(1, 1000), 2},
      {"arguments past 256 KiB",
       call(0, 60000) + call(0, 60000) + call(0, 60000) + call(0, 60000) + call(0, 60000) +
           call(1, 10),
       0},
      {"an index past 127", call(0, 10) + call(500, 10), 0},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 4);
    reader.keep_text();
    reader.on_head(200);
    reader.on_body(c.events + usage_event("4") + std::string(kDone));
    const RequestSample s = reader.finish(StreamEnd::BodyEnded);
    EXPECT_TRUE(s.completed) << c.name;
    EXPECT_TRUE(s.saw_tool_calls) << c.name;
    EXPECT_EQ(s.tool_calls.size(), c.kept) << c.name;
  }
}

TEST(StreamReaderTest, IgnoresEverythingAfterDone) {
  simdjson::dom::parser parser;
  StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 3);
  reader.on_head(200);
  reader.on_body(three_tokens() + kDone + text_event("d") + usage_event("9"));
  EXPECT_FALSE(reader.wants_more());
  reader.on_body(text_event("e"));
  const RequestSample s = reader.finish(StreamEnd::BodyEnded);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.output_tokens, 3u);
}

TEST(StreamReaderTest, StreamsWithoutContent) {
  struct Case {
    const char* name;
    Recorded rec;
    Reason reason;
    bool timed_out;
  };
  const Case cases[] = {
      {"ended", {{usage_event("3")}}, Reason::EmptyResponse, false},
      {"only malformed, then done", {{"data: {bad\n" + kDone}}, Reason::EmptyResponse, false},
      {"broke", {{""}, 3, 200, StreamEnd::TransportError}, Reason::ConnectionInterrupted, false},
      {"silent", {{""}, 3, 200, StreamEnd::TimedOut}, Reason::FirstTokenTimeout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestSample s = replay(c.rec);
    EXPECT_EQ(s.failure_reason, c.reason);
    EXPECT_TRUE(s.no_first_token);
    EXPECT_EQ(s.timed_out, c.timed_out);
    EXPECT_FALSE(s.ttft_ms || s.e2el_ms || s.tpot_ms);
    EXPECT_EQ(s.output_tokens, 0u);
  }
}

TEST(StreamReaderTest, BeforeTheHead) {
  simdjson::dom::parser parser;
  StreamReader late(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 3);
  const RequestSample timed_out = late.finish(StreamEnd::TimedOut);
  EXPECT_EQ(timed_out.failure_reason, Reason::FirstTokenTimeout);
  EXPECT_TRUE(timed_out.no_first_token && timed_out.timed_out);

  StreamReader failed(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, 3);
  const RequestSample broke = failed.finish(StreamEnd::TransportError);
  EXPECT_EQ(broke.failure_reason, Reason::ConnectionFailed);
  EXPECT_FALSE(broke.no_first_token || broke.timed_out);
}

// The reader keeps a little more than the client keeps, so the client can mask a key across
// the cut before cutting.
TEST(StreamReaderTest, ErrorStatusKeepsTheFirstBytesOfTheBody) {
  const RequestSample s = replay({{std::string(3000, 'x'), std::string(7000, 'y')}, 3, 503});
  EXPECT_EQ(s.http_status, 503);
  EXPECT_EQ(s.failure_reason, Reason::HttpError);
  ASSERT_TRUE(s.error_body);
  EXPECT_EQ(*s.error_body, std::string(3000, 'x') + std::string(ERROR_BODY_READ_LIMIT - 3000, 'y'));
  EXPECT_FALSE(s.completed || s.no_first_token || s.timed_out || s.ttft_ms);

  // A body that ended in time is complete; a timeout while reading it is not an error.
  const RequestSample timed_out = replay({{"{\"error\":"}, 3, 404, StreamEnd::TimedOut});
  EXPECT_EQ(timed_out.http_status, 404);
  EXPECT_EQ(timed_out.error_body, "{\"error\":");
  EXPECT_EQ(timed_out.failure_reason, Reason::HttpError);
  // 300 is outside 200..299 too.
  EXPECT_EQ(replay({{three_tokens() + kDone}, 3, 300}).failure_reason, Reason::HttpError);
}

TEST(StreamReaderTest, DeadlinesFollowContentOnly) {
  simdjson::dom::parser parser;
  const Clock::time_point start = Clock::now();
  StreamReader reader(parser, start, 10s, std::chrono::milliseconds(2000), 3);
  EXPECT_EQ(reader.deadline(), start + 2500ms);  // the cap plus its grace, before the window
  reader.on_head(200);
  reader.on_body("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n");
  EXPECT_EQ(reader.deadline(), start + 2500ms);  // a role-only delta is not content
  reader.on_body(text_event("a"));
  const Clock::time_point after_content = reader.deadline();
  EXPECT_GE(after_content, start + 10s);  // the cap no longer applies
  reader.on_body(usage_event("1") + ": keep-alive\n");
  EXPECT_EQ(reader.deadline(), after_content);  // nor do usage reports and comments extend it

  StreamReader long_cap(parser, start, 10s, std::chrono::seconds(60), 3);
  EXPECT_EQ(long_cap.deadline(), start + 10s);  // the window is shorter than the cap
}

TEST(DurationTest, MillisecondsFromWholeSecondsAndNanoseconds) {
  EXPECT_DOUBLE_EQ(duration_ms(std::chrono::nanoseconds(2'500'000'001)), 2500.000001);
  EXPECT_DOUBLE_EQ(duration_seconds(std::chrono::milliseconds(1500)), 1.5);
}

}  // namespace
}  // namespace tavrin::stream
