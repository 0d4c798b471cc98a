// Where the sampler's reads take the key and the job's headers: only to the engine's own
// origin, unless the job says otherwise.
#include "engine_metrics/sampler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/raw_server.h"

namespace tavrin::engine_metrics {
namespace {

using testing::RawServer;

// A metrics endpoint that keeps the head of every request it gets.
class Endpoint {
 public:
  Endpoint()
      : server_([this](int fd, const std::atomic<bool>&) {
          std::string head;
          char c = 0;
          while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
            head.push_back(c);
          }
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
          }
          const std::string body = "vllm:num_requests_running 1\n";
          RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
        }) {}

  std::string url() const { return server_.base_url() + "/metrics"; }
  std::string heads() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& h : heads_) all += h;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heads_;
  RawServer server_;
};

TEST(SamplerHeaders, CredentialsGoOnlyToTheEnginesOrigin) {
  const std::vector<std::string> credentials = {"User-Agent: job-agent/1",
                                                "Authorization: Bearer sk-metrics-key",
                                                "X-Token: tok-123456"};
  const struct {
    bool everywhere;
    bool foreign_gets_them;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.everywhere);
    Endpoint engine, other;
    SamplerOptions options;
    options.urls = {engine.url(), other.url()};  // another port: another origin
    options.interval = std::chrono::milliseconds(2000);
    options.headers = credentials;
    options.foreign_headers = {"User-Agent: harness/1"};
    // baseUrl as a job may write it: credentials and all.
    const std::string host_port = engine.url().substr(7, engine.url().rfind("/metrics") - 7);
    options.origin = c.everywhere ? "" : "http://user:pw@" + host_port + "/v1";
    {
      Sampler sampler(options);
      sampler.read_once("before");
    }
    const std::string own = engine.heads();
    const std::string foreign = other.heads();
    ASSERT_NE(own.find("GET /metrics"), std::string::npos) << own;
    ASSERT_NE(foreign.find("GET /metrics"), std::string::npos) << foreign;
    for (const char* value : {"sk-metrics-key", "tok-123456", "job-agent/1"}) {
      EXPECT_NE(own.find(value), std::string::npos) << own;
      EXPECT_EQ(foreign.find(value) != std::string::npos, c.foreign_gets_them) << foreign;
    }
    EXPECT_EQ(foreign.find("harness/1") != std::string::npos, !c.foreign_gets_them) << foreign;
  }
}

TEST(SameOrigin, SchemeHostAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://h:8000/metrics", "http://h:8000", true},
      {"http://H:8000/metrics", "HTTP://h:8000/v1", true},
      {"http://user:pw@h:8000/metrics", "http://h:8000", true},
      {"http://h/metrics", "http://h:80", true},
      {"https://h/metrics", "https://h:443", true},
      {"http://[::1]:8000/metrics", "http://[::1]:8000", true},
      {"http://h:8001/metrics", "http://h:8000", false},
      {"https://h:8000/metrics", "http://h:8000", false},
      {"http://h.evil:8000/metrics", "http://h:8000", false},
      {"http://h:8000@evil:8000/metrics", "http://h:8000", false},
      {"http://[::1]/metrics", "http://[::1]:8000", false},
      {"http://evil/h:8000", "http://h:8000", false},
      {"h:8000/metrics", "h:8000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace tavrin::engine_metrics
