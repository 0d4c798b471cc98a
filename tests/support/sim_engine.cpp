/*
 * Starts the engine binary as a child process, learns its port from the first line it prints and
 * talks to it over HTTP with libcurl. Standard output is needed only for that line, while the
 * standard error pipe stays open until stop() drains it. The admin methods and get() share call(),
 * which throws on transport failures and leaves the HTTP status to its callers. stop() ends the
 * child, and the destructor and a failed start go through it too.
 */
#include "support/sim_engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace tavrin::testing {

namespace {

void init_curl() {
  static std::once_flag once;
  // Global initialisation is not thread-safe in every libcurl build, so it runs once, before the
  // first handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reads whatever `fd` holds until EOF or until `deadline_ms` passes.
std::string drain(int fd, int deadline_ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  char buf[4096];
  while (true) {
    // The time left is recomputed each round, so a child that trickles output cannot stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one line from `fd` (up to 10 s); empty when none came.
std::string read_line(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    // End of file before the newline discards the partial line, so callers never mistake a
    // fragment for a full one.
    if (read(fd, &c, 1) != 1) return {};
    line += c;
  }
  return line;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl aborts the transfer when the callback reports fewer bytes than it was given.
  return size * count;
}

}  // namespace

SimEngine::SimEngine(std::vector<std::string> args) {
  init_curl();
  tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
  std::vector<std::string> argv_text = {TAVRIN_SIM_ENGINE_PATH, "--port", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change until the spawn is done.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as
  // descriptors 1 and 2 stay open there.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or reading the pipes would never reach end of file.
  close(out[1]);
  close(err[1]);
  stderr_fd_ = err[0];
  if (rc != 0) {
    close(out[0]);
    close(stderr_fd_);
    throw std::runtime_error(std::string("cannot start ") + TAVRIN_SIM_ENGINE_PATH);
  }
  std::string line = read_line(out[0]);
  close(out[0]);
  unsigned port = 0;
  // For "port 43121" the offset 5 skips "port ". An empty line, from a timeout or an early exit,
  // fails the prefix test.
  if (line.rfind("port ", 0) != 0 || std::sscanf(line.c_str() + 5, "%u", &port) != 1 || port == 0) {
    // The destructor does not run when a constructor throws, so the child is ended here, which
    // also yields its stderr for the message.
    Exit e = stop();
    throw std::runtime_error("the simulated engine did not start: " + e.stderr_text);
  }
  port_ = static_cast<std::uint16_t>(port);
}

SimEngine::~SimEngine() { stop(); }

SimEngine::Exit SimEngine::stop() {
  Exit e;
  // A second call finds pid_ at -1 and returns a default Exit, so the destructor may follow an
  // explicit stop().
  if (pid_ <= 0) return e;
  kill(pid_, SIGTERM);
  // Draining comes before waiting because a child blocked on a full pipe could not exit.
  e.stderr_text = drain(stderr_fd_, 10000);
  int status = 0;
  // Waits about 2 s, 200 rounds of 10 ms. If this loop reaps the child, the next waitpid returns
  // -1 instead of 0 and the kill is skipped.
  for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(stderr_fd_);
  pid_ = -1;
  stderr_fd_ = -1;
  return e;
}

std::string SimEngine::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

SimEngine::Reply SimEngine::call(const std::string& method, const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  Reply reply;
  std::string url = base_url() + path;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `body` must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked after the cleanup, so throwing leaks neither the handle nor the header list.
  if (rc != CURLE_OK) {
    throw std::runtime_error(method + " " + url + " failed: " + curl_easy_strerror(rc));
  }
  return reply;
}

void SimEngine::push_faults(const nlohmann::json& faults_array) {
  Reply r = call("POST", "/admin/faults", nlohmann::json{{"faults", faults_array}}.dump());
  if (r.status != 200) throw std::runtime_error("/admin/faults refused: " + r.body);
}

void SimEngine::reset() {
  Reply r = call("POST", "/admin/reset", "{}");
  if (r.status != 200) throw std::runtime_error("/admin/reset refused: " + r.body);
}

nlohmann::json SimEngine::stats() { return nlohmann::json::parse(call("GET", "/admin/stats", "").body); }

std::string SimEngine::get(const std::string& path) { return call("GET", path, "").body; }

}  // namespace tavrin::testing
