// What one event costs the kernel on this machine, whoever reads it: a bare reader (epoll, one
// recv per readiness, no HTTP library, no parsing beyond counting event lines) on the same
// streams as bench_point's regime (b), 20 ms between tokens. Its CPU per event is the floor
// under any client's figure here.
//
// Usage: bench_read_floor [streams ...]   (default 64 1024 4096)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generator/http_client.h"
#include "support/sim_engine.h"

namespace {

using Json = nlohmann::json;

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
};

void run(tavrin::testing::SimEngine& engine, int streams, int tokens) {
  engine.reset();
  engine.push_faults(Json(std::vector<Json>(streams, {{"token_delay_ms", 20}})));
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
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    if (send(conns[i].fd, request.data(), request.size(), 0) != ssize_t(request.size())) {
      std::perror("send");
      std::exit(1);
    }
  }
  long events = 0, reads = 0, wakes = 0;
  int open = streams;
  char buf[16384];
  epoll_event ready[512];
  while (open > 0) {
    const int n = epoll_wait(ep, ready, 512, -1);
    ++wakes;
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[ready[k].data.u32];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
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
        const std::string_view line(c.tail.data() + start, nl - start);
        if (line.starts_with("data: ")) {
          if (line.starts_with("data: [DONE]")) {
            c.done = true;
          } else {
            ++events;
          }
        }
        start = nl + 1;
      }
      c.tail.erase(0, start);
      if (c.done) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --open;
      }
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  std::printf("floor c=%-5d %8ld events  cpu %6.3f us/event  %.2f reads/event  %.2f wakes/event\n",
              streams, events, cpu * 1e6 / double(events), double(reads) / double(events),
              double(wakes) / double(events));
  for (Conn& c : conns) close(c.fd);
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::generator::raise_open_file_limit();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {64, 1024, 4096};
  tavrin::testing::SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0",
                                     "--prefill-ms-per-1k", "0", "--batch-capacity", "8192",
                                     "--kv-blocks", "10000000"});
  for (const int streams : sizes) run(engine, streams, streams >= 1024 ? 50 : 100);
  return 0;
}
