// Runs the bundled simulated engine as a child process for the duration of a test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

class SimEngine {
 public:
  // Starts the engine with `--port 0` and `args`, and waits (up to 10 s) for its "port <n>"
  // line. Throws std::runtime_error with the engine's stderr if it does not come up.
  explicit SimEngine(std::vector<std::string> args = {});
  // Sends SIGTERM and reaps the process unless stop() already did.
  ~SimEngine();
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>", or https when the engine was started with --tls-cert.
  std::string base_url() const;
  // The CA file that admin calls verify an HTTPS engine against.
  void set_ca_file(std::string path) { ca_file_ = std::move(path); }

  // POST /admin/faults {"faults": faults_array}; throws unless the engine answers 200.
  void push_faults(const nlohmann::json& faults_array);
  // POST /admin/reset: clears the fault queue and the statistics.
  void reset();
  // GET /admin/stats, parsed.
  nlohmann::json stats();
  // GET `path`; the body whatever the status. Throws on a transport failure.
  std::string get(const std::string& path);

  struct Exit {
    int status = -1;          // exit status, or -1 when the engine died by a signal
    std::string stderr_text;  // everything it wrote to stderr
  };
  // SIGTERM, then waits for the exit and collects stderr.
  Exit stop();

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string ca_file_;
};

}  // namespace tavrin::testing
