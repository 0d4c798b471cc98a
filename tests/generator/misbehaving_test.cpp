// The client against engines that misbehave on purpose (a small server inside the test, on
// 127.0.0.1): every wait and every buffer ends within its bound, and an early answer is read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "generator/client.h"
#include "client/http_client.h"
#include "generator/point.h"
#include "support/capture.h"
#include "support/raw_server.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using Reason = RequestFailureReason;

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kEvent = "data: {\"choices\":[{\"text\":\"x\"}]}\n\n";

// `text` as one chunk of a chunked body.
std::string chunk(std::string_view text) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + std::string(text) + "\r\n";
}

std::vector<PreparedRequest> requests(const std::string& base_url, std::size_t n,
                                      std::uint32_t max_tokens = 8) {
  return std::vector<PreparedRequest>(
      n, PreparedRequest{base_url + "/v1/completions", "{}", max_tokens, 0, nullptr, 0, {}});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The engine answers 413 while a 16 MB body is still going out, then closes: both read paths
// record the answer, not a broken connection.
TEST(Misbehaving, EarlyAnswerToALargeBodyIsRead) {
  RawServer server([](int fd, const std::atomic<bool>&) {
    if (!RawServer::read_head(fd)) return;
    RawServer::write_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n"
                             "Connection: close\r\n\r\ntoo large");
    std::this_thread::sleep_for(200ms);
  });
  auto client = make_client();
  const std::string body(16 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    const RequestSample s = stream_with_options(*client, server.base_url() + "/v1/completions",
                                                jsonval::Json{{"prompt", body}},
                                                StreamOptions{2s, std::nullopt, 8, std::nullopt});
    EXPECT_EQ(s.failure_reason, Reason::HttpError);
    EXPECT_EQ(s.http_status, 413);
  }
}

// Comments a few times a second are not progress: the point ends as the engine stopped
// answering within about two idle windows, not one window per request.
TEST(Misbehaving, TricklingCommentsDoNotHoldAPoint) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::read_head(fd) || !RawServer::write_all(fd, kStreamHead)) return;
    while (!stopping && RawServer::write_all(fd, chunk(": keep-alive\n\n"))) {
      std::this_thread::sleep_for(50ms);
    }
  });
  auto client = make_client();
  const auto list = requests(server.base_url(), 20);
  const auto idle = 400ms;
  const Clock::time_point t0 = Clock::now();
  const PointRun run = run_prepared(*client, list, ClosedLoop{1}, idle);
  EXPECT_TRUE(run.engine_stopped);
  EXPECT_LT(seconds(Clock::now() - t0), seconds(idle) * 4);
  ASSERT_EQ(run.samples.size(), 20u);
  for (const RequestSample& s : run.samples) EXPECT_EQ(s.failure_reason, Reason::FirstTokenTimeout);
}

// Output without end, far past max_tokens, without a finish or [DONE]: each request is ended at
// its bound and fails, and the cause is said once.
TEST(Misbehaving, OutputPastMaxTokensIsEndedAndSaidOnce) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::read_head(fd) || !RawServer::write_all(fd, kStreamHead)) return;
    while (!stopping && RawServer::write_all(fd, chunk(kEvent))) {
    }
  });
  auto client = make_client();
  const auto list = requests(server.base_url(), 3, 16);
  PointRun run;
  const std::string err = testing::captured_stderr([&] { run = run_prepared(*client, list, ClosedLoop{3}, 5s); });
  ASSERT_EQ(run.samples.size(), 3u);
  for (const RequestSample& s : run.samples) {
    EXPECT_EQ(s.failure_reason, Reason::InvalidCompletion);
    EXPECT_FALSE(s.completed);
    EXPECT_LE(s.itl_ms.size(), 2 * 16 + RUNAWAY_MARGIN);
  }
  EXPECT_LT(run.duration_s, 4.0);
  const std::string line = "[bench] the engine ignored max_tokens: a stream asked for 16 tokens";
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

// An engine that answers the first requests of a rate point, then goes silent: the schedule is
// ended about two idle windows later, not kept to its end, and the rest is not sent.
TEST(Misbehaving, SilenceEndsARatePoint) {
  std::atomic<int> answered{0};
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    while (!stopping && RawServer::read_head(fd)) {
      if (answered.fetch_add(1) >= 5) {
        while (!stopping) std::this_thread::sleep_for(20ms);
        return;
      }
      RawServer::write_all(fd, std::string(kStreamHead) + chunk(kEvent) +
                                   chunk("data: {\"choices\":[{\"text\":\"y\",\"finish_reason\":"
                                         "\"length\"}]}\n\ndata: [DONE]\n\n") + "0\r\n\r\n");
    }
  });
  auto client = make_client();
  const auto list = requests(server.base_url(), 200, 2);
  std::vector<std::chrono::nanoseconds> offsets;
  for (int i = 0; i < 200; ++i) offsets.push_back(i * 50ms);  // 10 s of schedule
  const auto idle = 500ms;
  const Clock::time_point t0 = Clock::now();
  const PointRun run = run_prepared(*client, list, Schedule{offsets, 4}, idle);
  EXPECT_TRUE(run.engine_stopped);
  EXPECT_LT(seconds(Clock::now() - t0), 0.25 + seconds(idle) * 4);
  ASSERT_EQ(run.samples.size(), 200u);
  std::size_t completed = 0;
  for (const RequestSample& s : run.samples) completed += s.completed ? 1 : 0;
  EXPECT_EQ(completed, 5u);
  EXPECT_LT(answered.load(), 20);
}

// A chunk header that never ends: the request fails at the framer's bound, at once, instead of
// holding its memory and the loop until a window ends.
TEST(Misbehaving, EndlessChunkHeaderFailsTheRequest) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::read_head(fd) || !RawServer::write_all(fd, std::string(kStreamHead) + "5;ext=")) {
      return;
    }
    const std::string filler(4096, 'x');
    while (!stopping && RawServer::write_all(fd, filler)) {
    }
  });
  auto client = make_client();
  const Clock::time_point t0 = Clock::now();
  const RequestSample s = stream_with_options(*client, server.base_url() + "/v1/completions",
                                              jsonval::Json{{"prompt", "p"}},
                                              StreamOptions{3s, std::nullopt, 8, std::nullopt});
  EXPECT_TRUE(s.failure_reason.has_value());
  EXPECT_FALSE(s.timed_out);
  EXPECT_LT(seconds(Clock::now() - t0), 2.5);
}

}  // namespace
}  // namespace tavrin::generator
