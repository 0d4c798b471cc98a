/*
 * Checks the exact bytes an Emitter writes: one compact JSON object per line, keys sorted, newline
 * last. The helper captured runs a callback against a temporary sink and returns the text, which
 * is compared with a literal. Two tests open sinks of their own, a pipe without a reader and a
 * file watched by a LineObserver, because they depend on what happens while lines are written.
 */
#include "protocol/emitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using tavrin::jsonval::Json;
using tavrin::protocol::Emitter;

// Everything written to a temporary sink by `write`.
template <class Write>
std::string captured(Write write) {
  std::FILE* sink = std::tmpfile();
  write(Emitter(sink));
  // Must come before fclose, because closing a tmpfile stream deletes the file.
  std::string text = tavrin::testing::read_all(sink);
  std::fclose(sink);
  return text;
}

TEST(Emitter, PhaseLine) {
  EXPECT_EQ(captured([](const Emitter& e) { e.phase("warmup"); }),
            "{\"event\":\"phase\",\"phase\":\"warmup\"}\n");
}

TEST(Emitter, PointLineSortsKeysAtEveryLevel) {
  Json summary = Json::object();
  summary["b"] = 1;
  summary["a"] = 2;
  EXPECT_EQ(captured([&](const Emitter& e) { e.point("ladder", 4, 120, summary); }),
            "{\"concurrency\":4,\"event\":\"point\",\"num_prompts\":120,\"phase\":\"ladder\","
            "\"summary\":{\"a\":2,\"b\":1}}\n");
}

TEST(Emitter, ResultLineKeyOrderIgnoresArgumentOrder) {
  const std::string text = captured([](const Emitter& e) {
    e.result("ok", "bench-v2:balanced:abc", Json{{"z", nullptr}, {"a", 1.5}}, Json{{"schema", 6}});
  });
  EXPECT_EQ(text,
            "{\"bench_version\":\"bench-v2:balanced:abc\",\"columns\":{\"a\":1.5,\"z\":null},"
            "\"event\":\"result\",\"metrics\":{\"schema\":6},\"status\":\"ok\"}\n");
}

TEST(Emitter, LinesKeepCallOrderAndInvalidTextIsReplaced) {
  const std::string text = captured([](const Emitter& e) {
    e.phase("probe");
    // The byte 0xff cannot occur in UTF-8, so U+FFFD (EF BF BD) takes its place; the phase lines
    // around it show that bad text costs neither a line nor the order.
    e.write_line(Json{{"event", "x"}, {"t", std::string("a\xff")}});
    e.phase("ladder");
  });
  EXPECT_EQ(text,
            "{\"event\":\"phase\",\"phase\":\"probe\"}\n"
            "{\"event\":\"x\",\"t\":\"a\xEF\xBF\xBD\"}\n"
            "{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
}

// The program ignores SIGPIPE; with that, a reader that went away must not end the run.
TEST(Emitter, ClosedPipeIsIgnored) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no read end left, a write that reaches the pipe fails with EPIPE, as SIGPIPE is ignored.
  close(fds[0]);
  std::FILE* sink = fdopen(fds[1], "w");
  ASSERT_NE(sink, nullptr);
  const Emitter emitter(sink);
  for (int i = 0; i < 100; ++i) emitter.phase("ladder");
  std::fclose(sink);

  // Still running, and a healthy sink still gets whole lines.
  EXPECT_EQ(captured([](const Emitter& e) { e.phase("capacity"); }),
            "{\"event\":\"phase\",\"phase\":\"capacity\"}\n");
}

// The observer sees each line, object and exact text, before the sink does.
TEST(Emitter, ObserverSeesEveryLineBeforeTheSink) {
  struct Recorder : tavrin::protocol::LineObserver {
    std::FILE* sink = nullptr;
    std::vector<std::string> texts;
    std::vector<long> sink_size_then;
    void on_line(const Json& object, std::string_view text) override {
      EXPECT_TRUE(object.contains("event"));
      texts.emplace_back(text);
      // ftell also counts bytes still in the stream's buffer, so the recorded size does not depend
      // on flushing.
      sink_size_then.push_back(std::ftell(sink));
    }
  } recorder;
  std::FILE* sink = std::tmpfile();
  recorder.sink = sink;
  const Emitter emitter(sink, &recorder);
  emitter.phase("ladder");
  emitter.point("ladder", 1, 2, Json::object());
  EXPECT_EQ(recorder.texts,
            (std::vector<std::string>{
                "{\"event\":\"phase\",\"phase\":\"ladder\"}\n",
                "{\"concurrency\":1,\"event\":\"point\",\"num_prompts\":2,\"phase\":\"ladder\","
                "\"summary\":{}}\n"}));
  // The sink is empty at the first call and holds just the first line, 35 bytes, at the second.
  EXPECT_EQ(recorder.sink_size_then,
            (std::vector<long>{0, static_cast<long>(recorder.texts[0].size())}));
  std::fclose(sink);
}

}  // namespace
