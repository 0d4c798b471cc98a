// tavrin-sim-engine: a simulated OpenAI-compatible streaming engine for tests and demos.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "config.h"
#include "jsonval/jsonval.h"
#include "server.h"

namespace {

// Thousands of streams need thousands of descriptors: take all the system allows.
void raise_descriptor_limit() {
  rlimit lim{};
  // Only the soft limit is raised, up to the hard one, which needs no privilege. A failure is
  // ignored and the program runs on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::sim_engine;
  auto parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << usage_text();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "tavrin-sim-engine: " << parsed.error << "\n" << usage_text();
    return 2;
  }
  raise_descriptor_limit();
  // Without this, a write to a connection the client has closed could kill the process instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io(1);
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(io, parsed.config);
  } catch (const std::exception& e) {
    std::cerr << "tavrin-sim-engine: " << e.what() << "\n";
    return 1;
  }
  // Printed once the server exists, so the port is known; the flush matters when stdout is a pipe,
  // where the line would otherwise stay buffered.
  std::printf("port %u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // A cancelled wait also calls this handler, with ec set, and must not stop the server.
    if (ec) return;
    std::cerr << tavrin::jsonval::dump_compact(server->stats().to_json()) << "\n" << std::flush;
    server->stop();
    io.stop();
  });
  server->start();
  io.run();
  return 0;
}
