// What one event costs the kernel on this machine, whoever reads it: a bare reader (epoll, one
// recv per readiness, no HTTP library, no parsing beyond counting event lines) on the same
// streams as bench_point's regime (b), 20 ms between tokens. Its CPU per event is the floor
// under any client's figure here. It also times what it reads (time to first token from just
// before its send, gaps between token events), compared with what the engine reports it emitted:
// the fidelity a reader this bare gets here.
//
// Usage: bench_read_floor [gap=MS] [streams ...]   (default gap 20, streams 64 1024 4096)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.h"
#include "support/sim_engine.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Interpolates between the two nearest ranks of a sorted copy, so the caller's order is kept. For
// 5 values and p = 99 the rank is 3.96, giving v[3] + 0.96 * (v[4] - v[3]). v must not be empty,
// since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * double(v.size() - 1);
  const std::size_t lo = std::size_t(rank);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - double(lo));
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Conn {
  int fd = -1;
  std::string tail;  // an unterminated line's start, carried to the next read
  bool done = false;
  Clock::time_point sent_at, last_at;
  bool first = true;
};

void run(tavrin::testing::SimEngine& engine, int streams, int tokens, int gap_ms) {
  engine.reset();
  engine.push_faults(Json(std::vector<Json>(streams, {{"token_delay_ms", gap_ms}})));
  const std::string body = "{\"model\":\"m\",\"prompt\":\"floor\",\"max_tokens\":" +
                           std::to_string(tokens) + ",\"stream\":true}";
  const std::string request = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(engine.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(streams);
  // All connections are made before the CPU baseline below is taken, so handshakes are not charged
  // to the events.
  for (int i = 0; i < streams; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    conns[i].fd = fd;
  }
  const double cpu_before = cpu_seconds();
  for (int i = 0; i < streams; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index comes back with each readiness and finds the Conn, so conns must keep its size and
    // order while streams are open.
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    conns[i].sent_at = Clock::now();
    if (send(conns[i].fd, request.data(), request.size(), 0) != ssize_t(request.size())) {
      std::perror("send");
      std::exit(1);
    }
  }
  long events = 0, reads = 0, wakes = 0;
  std::vector<double> ttft, itl;
  int open = streams;
  char buf[16384];
  epoll_event ready[512];
  while (open > 0) {
    const int n = epoll_wait(ep, ready, 512, -1);
    ++wakes;
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[ready[k].data.u32];
      // The sockets are blocking, so recv runs just once per readiness. epoll is level-triggered
      // here: bytes that did not fit in buf make the socket ready again at the next wait.
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      // One instant serves every event of this read: if two arrive together, the second records a
      // gap of 0 ms.
      const Clock::time_point now = Clock::now();
      ++reads;
      if (got <= 0) {
        if (!c.done) {
          std::fprintf(stderr, "stream ended early\n");
          std::exit(1);
        }
        continue;
      }
      c.tail.append(buf, std::size_t(got));
      std::size_t start = 0, nl;
      while ((nl = c.tail.find('\n', start)) != std::string::npos) {
        // The view points into c.tail, so the buffer may be trimmed only after the loop over its
        // lines.
        const std::string_view line(c.tail.data() + start, nl - start);
        // Response headers and blank lines fail this test, which is how HTTP is passed over
        // without a parser.
        if (line.starts_with("data: ")) {
          if (line.starts_with("data: [DONE]")) {
            c.done = true;
          } else if (line.find("\"text\":\"\"") == std::string_view::npos) {
            // Only an event whose text is not empty counts. The test compares exact bytes, so it
            // relies on JSON without a space after the colon.
            ++events;
            (c.first ? ttft : itl).push_back(ms(now - (c.first ? c.sent_at : c.last_at)));
            // first and last_at change only after the line above has used them. Sent at 0 ms with
            // events at 30 and 50 ms, a stream gives a first-token time of 30 and one gap of 20.
            c.first = false;
            c.last_at = now;
          }
        }
        start = nl + 1;
      }
      // Drops the finished lines and keeps a partial one: after "data: [DO" the next read can add
      // "NE]" and its newline, and the line is then matched whole.
      c.tail.erase(0, start);
      if (c.done) {
        // A finished socket has to leave the set, or a close by the peer would keep waking the
        // loop. Its descriptor stays open until the end of run, outside the CPU figure.
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --open;
      }
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  std::printf("floor c=%-5d %8ld events  cpu %6.3f us/event  %.2f reads/event  %.2f wakes/event\n",
              streams, events, cpu * 1e6 / double(events), double(reads) / double(events),
              double(wakes) / double(events));
  const Json e = engine.stats();
  double mean_ttft = 0;
  for (double t : ttft) mean_ttft += t / double(ttft.size());
  const auto row = [](const char* name, double reader, double emitted) {
    std::printf("  %-11s reader %9.4f ms  engine %9.4f ms  diff %+8.4f ms\n", name, reader,
                emitted, reader - emitted);
  };
  row("median ITL", percentile(itl, 50), e["itl_ms"]["median"].get<double>());
  row("p99 ITL", percentile(itl, 99), e["itl_ms"]["p99"].get<double>());
  row("mean TTFT", mean_ttft, e["ttft_ms"]["mean"].get<double>());
  for (Conn& c : conns) close(c.fd);
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any socket is opened, since each stream holds a descriptor: 4096 of them at the
  // widest default size.
  tavrin::client::raise_open_file_limit();
  std::vector<int> sizes;
  int gap_ms = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "gap=", 4) == 0) {
      gap_ms = std::atoi(argv[i] + 4);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {64, 1024, 4096};
  // The engine's own step and prefill delays are 0, which leaves the token_delay_ms that run()
  // pushes to set the spacing.
  tavrin::testing::SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0",
                                     "--prefill-ms-per-1k", "0", "--batch-capacity", "8192",
                                     "--kv-blocks", "10000000"});
  // Wide runs ask for fewer tokens per stream: 4096 * 50 is 204,800 in all, 64 * 100 is 6,400. One
  // engine serves all sizes in turn, and run() resets it first so that its figures belong to one
  // size.
  for (const int streams : sizes) run(engine, streams, streams >= 1024 ? 50 : 100, gap_ms);
  return 0;
}
