/*
 * Runs a simulated inference server on the loopback address, with one loop accepting connections
 * and another advancing the model. Each accepted socket goes to a session, and work reaches the
 * model through submit, which starts the step loop if it is at rest. That loop begins a step,
 * waits out its duration and ends it, until the model is idle or the server stops; stepping_ keeps
 * a second loop from starting. The rest keeps prefix cache counts, decides which paths go silent
 * and renders the metrics and model list. The methods take no locks, so they and their handlers
 * must not run concurrently.
 */
#include "server.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "jsonval/jsonval.h"
#include "session.h"

namespace tavrin::sim_engine {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

// Returns null when TLS is off, and that null is what sessions then receive. A bad file throws
// before the constructor opens the port.
std::unique_ptr<asio::ssl::context> make_tls(const Config& config) {
  if (!config.tls()) return nullptr;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3);
  error_code ec;
  ctx->use_certificate_chain_file(config.tls_cert, ec);
  if (ec) throw std::runtime_error("cannot load TLS certificate " + config.tls_cert + ": " + ec.message());
  // Loaded after the certificate so that OpenSSL can compare the two: a key that does not belong
  // to the certificate fails here, at startup, rather than in a handshake.
  ctx->use_private_key_file(config.tls_key, asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot load TLS key " + config.tls_key + ": " + ec.message());
  return ctx;
}

// Escapes a label value for the Prometheus text format, where a raw quote would end the value and
// a raw newline the sample: a"b becomes a\"b.
std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes a metric's header lines and its single sample. `labels` goes in as it is, so callers must
// escape the values beforehand.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& labels, double value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name +
         "{" + labels + "} " + jsonval::dump_compact(value) + "\n";
}

}  // namespace

Server::Server(asio::io_context& io, const Config& config)
    : io_(io),
      config_(config),
      acceptor_(io),
      tls_(make_tls(config)),
      model_(config.model_params, config.delay_factor()),
      step_timer_(io),
      accept_retry_(io) {
  stats_.set_recording(!config.session_header.empty());
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), config.port);
  error_code ec;
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` still holds the first failure when
  // it is reported. Address reuse has to be set before bind to have an effect on it.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": " + ec.message());
  }
  // Read back from the socket because a configured port of 0 lets the system choose one.
  port_ = acceptor_.local_endpoint().port();
}

void Server::start() { accept(); }

// The flag is set before anything is cancelled, since closing the acceptor completes the pending
// accept with an error and its handler must not arm a retry. Sessions already started are not
// touched here.
void Server::stop() {
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  step_timer_.cancel();
  accept_retry_.cancel();
}

// One accept is pending at a time, and its handler arms the next. The server keeps no pointer to
// the session it starts. Handlers hold a bare `this`, so the server must outlive them.
void Server::accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) return on_accept_error();
    stats_.on_connection();
    make_session(*this, std::move(socket), tls_.get())->start();
    accept();
  });
}

// Out of descriptors or a transient failure: try again shortly instead of spinning.
void Server::on_accept_error() {
  accept_retry_.expires_after(std::chrono::milliseconds(10));
  accept_retry_.async_wait([this](const error_code& ec) {
    // A wait that had already expired when stop cancelled it arrives without an error, hence the
    // second test.
    if (!ec && !stopped_) accept();
  });
}

// The sequence is queued first, so a running loop finds it at a later step. With no loop running,
// steps start inside this call, and zero-delay ones may finish before it returns.
void Server::submit(std::shared_ptr<Sequence> seq) {
  model_.submit(std::move(seq));
  if (stepping_) return;
  stepping_ = true;
  // Restarts the clock, so that idle time since the last step does not count towards the new one.
  step_end_ = Clock::now();
  run_step();
}

void Server::run_step() {
  // Without delays, several steps run back to back before the loop turns to the sockets, so
  // each connection gets its events of those steps in one write.
  constexpr int kZeroDelayBurst = 8;
  for (int burst = 0;; ++burst) {
    if (model_.idle() || stopped_) {
      stepping_ = false;
      return;
    }
    auto duration = model_.begin_step();
    if (duration.count() > 0) return wait_step(duration);
    // Steps 0 to 7 of a burst end inline; the ninth is begun here and its end is posted, which
    // lets waiting socket handlers run. stepping_ stays true meanwhile, so a submit in between
    // only queues.
    if (burst == kZeroDelayBurst) {
      asio::post(io_, [this] { end_step(); });
      return;
    }
    model_.end_step();
  }
}

// Deadlines build on the planned end of the last step, so small timer delays do not add up: a 20
// ms step after one planned to end at 100 ms but handled at 101 ms ends at 120 ms. Handled at 110
// ms, beyond the 5 ms allowance, it ends at 130 ms.
void Server::wait_step(std::chrono::nanoseconds duration) {
  // Steps follow each other back to back; after a stall of the loop, time restarts from now
  // instead of bursting to catch up.
  auto now = Clock::now();
  if (now - step_end_ > std::chrono::milliseconds(5)) step_end_ = now;
  step_end_ += duration;
  step_timer_.expires_at(step_end_);
  step_timer_.async_wait([this](const error_code& ec) {
    if (!ec) end_step();
  });
}

// Completes a step that was timed or posted, then goes on with a fresh burst count.
void Server::end_step() {
  model_.end_step();
  run_step();
}

// The model name labels each metric except the last, whose labels are the cache configuration and
// whose value is a constant 1.
std::string Server::metrics_text() const {
  const std::string model = "model_name=\"" + label_value(config_.model) + "\"";
  const auto& m = config_.model_params;
  std::string out;
  metric(out, "vllm:num_requests_running", "gauge", "Number of requests in the model execution batch.",
         model, static_cast<double>(model_.running()));
  metric(out, "vllm:num_requests_waiting", "gauge", "Number of requests waiting to be processed.", model,
         static_cast<double>(model_.waiting()));
  // A fraction, not a percentage: 50 blocks used of 200 gives 0.25. The cast keeps the division
  // from truncating.
  const double kv_usage = static_cast<double>(model_.blocks_used()) / m.kv_blocks;
  metric(out, "vllm:kv_cache_usage_perc", "gauge", "KV-cache usage. 1 means 100 percent usage.", model,
         kv_usage);
  metric(out, "vllm:gpu_cache_usage_perc", "gauge", "KV-cache usage. 1 means 100 percent usage.", model,
         kv_usage);
  // Admission reserves a sequence's whole length, so nothing is ever preempted. Without a
  // prefix cache every prompt token admitted is looked up and missed.
  metric(out, "vllm:num_preemptions_total", "counter", "Cumulative number of preemptions.", model, 0.0);
  const bool cached = config_.prefix_cache;
  metric(out, "vllm:prefix_cache_queries_total", "counter", "Prefix cache queries, in tokens.", model,
         static_cast<double>(cached ? prefix_queries_ : model_.prompt_tokens_total()));
  metric(out, "vllm:prefix_cache_hits_total", "counter", "Prefix cache hits, in tokens.", model,
         static_cast<double>(cached ? prefix_hits_ : 0));
  metric(out, "vllm:prompt_tokens_total", "counter", "Number of prefill tokens processed.", model,
         static_cast<double>(model_.prompt_tokens_total()));
  metric(out, "vllm:generation_tokens_total", "counter", "Number of generation tokens processed.", model,
         static_cast<double>(stats_.lifetime_tokens()));
  metric(out, "vllm:request_received_total", "counter", "Number of completion requests received.", model,
         static_cast<double>(stats_.lifetime_requests()));
  std::string cache = "block_size=\"" + std::to_string(m.block_size) +
                      "\",cache_dtype=\"auto\",enable_prefix_caching=\"" +
                      (cached ? "True" : "False") + "\","
                      "gpu_memory_utilization=\"0.9\",num_cpu_blocks=\"0\",num_gpu_blocks=\"" +
                      std::to_string(m.kv_blocks) + "\",num_gpu_blocks_override=\"None\",sliding_window=\"None\"";
  metric(out, "vllm:cache_config_info", "gauge", "Information of the LLMEngine CacheConfig.", cache, 1.0);
  return out;
}

// The cache keeps at most this many blocks, and starts again empty beyond it.
constexpr std::size_t kPrefixCacheBlocks = std::size_t{1} << 22;

// Counts the unbroken run of known blocks from the start of the prompt, then records all its
// blocks for later requests. A 100-token prompt has 6 full blocks; if the first 3 are known, it
// adds 48 to the hits and 100 to the queries.
void Server::look_up_prefix(const CompletionRequest& request) {
  if (!config_.prefix_cache) return;
  std::uint64_t hits = 0;
  for (std::uint64_t key : request.prefix_blocks) {
    if (!prefix_blocks_.contains(key)) break;
    hits += kPrefixBlockTokens;
  }
  // As an engine does, the last prompt token is computed even when the whole prompt is cached.
  prefix_hits_ += std::min<std::uint64_t>(hits, request.prompt_tokens - 1);
  prefix_queries_ += request.prompt_tokens;
  // Tested after the lookup, so this request's hits still count when the cache is emptied. The sum
  // treats each key as new, so the limit holds even with no overlap.
  if (prefix_blocks_.size() + request.prefix_blocks.size() > kPrefixCacheBlocks) prefix_blocks_.clear();
  prefix_blocks_.insert(request.prefix_blocks.begin(), request.prefix_blocks.end());
}

// Asking has a side effect: completion paths are counted here, so call it once per request. With
// silent_after at 2, two completion requests pass, and from then on it returns true for any path
// outside /admin/. Paths silenced by the configuration itself return before the count.
bool Server::silent_on(std::string_view path) {
  if (config_.silent_on(path)) return true;
  if (!config_.silent_after || path.starts_with("/admin/")) return false;
  if (completions_seen_ >= *config_.silent_after) return true;
  if (path == "/v1/completions" || path == "/v1/chat/completions" || path == "/v1/responses" ||
      path == "/v1/messages") {
    ++completions_seen_;
  }
  return false;
}

std::string Server::models_json() const {
  nlohmann::json entry = {{"id", config_.model},
                          {"object", "model"},
                          {"owned_by", "tavrin-sim-engine"},
                          {"max_model_len", config_.model_params.max_model_len}};
  // The explicit array() keeps "data" a list of one; plain braces around a single JSON value can
  // be taken as a copy of it.
  return jsonval::dump_compact({{"object", "list"}, {"data", nlohmann::json::array({entry})}});
}

}  // namespace tavrin::sim_engine
