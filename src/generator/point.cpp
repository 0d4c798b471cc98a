#include "generator/point.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "corpus/corpus.h"
#include "generator/point_stats.h"
#include "generator/wait_limits.h"

namespace tavrin::generator {

namespace {

// The state of one point while it runs. Completions arrive on the client's loop thread, one
// at a time; the caller's thread only waits for the last one.
class ClosedLoop {
 public:
  ClosedLoop(HttpClient& client, std::span<const PreparedRequest> requests,
             std::chrono::nanoseconds idle_timeout, PointProgress* progress)
      : client_(client),
        requests_(requests),
        idle_timeout_(idle_timeout),
        progress_(progress),
        expected_(planned_requests(requests)) {
    samples_.reserve(expected_);
    origins_.reserve(expected_);
  }

  PointRun run(std::uint32_t concurrency) {
    const std::size_t workers = std::max<std::size_t>(concurrency, 1);
    client_.settle_connections(workers);
    PointRun out;
    const std::vector<std::chrono::nanoseconds> cpu_before = client_.loop_cpu_times();
    out.start = Clock::now();
    // Workers beyond the number of requests have nothing to send.
    const std::size_t initial = std::min(workers, requests_.size());
    {
      std::lock_guard lock(mutex_);
      next_ = initial;
      in_flight_ = initial;
    }
    for (std::size_t i = 0; i < initial; ++i) start(i);
    {
      std::unique_lock lock(mutex_);
      wait_or_stop(lock, out);
      out.end = requests_.empty() ? Clock::now() : end_;
      out.samples = std::move(samples_);
      out.origins = std::move(origins_);
    }
    const std::vector<std::chrono::nanoseconds> cpu_after = client_.loop_cpu_times();
    out.client_busy = busiest_share(cpu_before, cpu_after, Clock::now() - out.start);
    out.duration_s = std::max(duration_seconds(out.end - out.start), 1e-9);
    return out;
  }

 private:
  // A chat in progress: the conversation so far and the body of the turn in flight.
  struct Chat {
    const ChatTurns* turns = nullptr;
    std::uint32_t request = 0;
    std::uint32_t turn = 0;
    jsonval::Json messages;
    std::string body;
  };

  StreamOptions options(std::uint32_t max_tokens, bool keep_text) const {
    StreamOptions o{idle_timeout_, std::nullopt, max_tokens, std::nullopt};
    o.keep_text = keep_text;
    return o;
  }

  void start(std::size_t index) {
    const PreparedRequest& r = requests_[index];
    const auto request = static_cast<std::uint32_t>(index);
    if (!r.later_turns) {
      client_.start_stream(r.url, r.body, options(r.max_tokens, false),
                           [this, request](RequestSample&& s) {
                             on_done(std::move(s), SampleOrigin{request, 0}, nullptr);
                           });
      return;
    }
    auto chat = std::make_shared<Chat>();
    chat->turns = r.later_turns.get();
    chat->request = request;
    chat->messages = r.later_turns->first_messages;
    client_.start_stream(r.url, r.body, options(r.max_tokens, true),
                         [this, chat](RequestSample&& s) mutable {
                           const SampleOrigin origin{chat->request, 0};
                           on_done(std::move(s), origin, std::move(chat));
                         });
  }

  void start_turn(std::shared_ptr<Chat> chat) {
    const ChatTurn& turn = chat->turns->later[chat->turn - 1];
    const bool more = chat->turn < chat->turns->later.size();
    Chat& c = *chat;
    client_.start_stream(
        c.turns->url, c.body, options(turn.max_tokens, more),
        [this, chat = std::move(chat)](RequestSample&& s) mutable {
          const SampleOrigin origin{chat->request, chat->turn};
          on_done(std::move(s), origin, std::move(chat));
        });
  }

  // The chat with its next turn ready to send, or null when it is over: after its last turn,
  // or after a turn that did not complete.
  static std::shared_ptr<Chat> next_turn(std::shared_ptr<Chat> chat, RequestSample& sample) {
    if (!sample.completed || chat->turn >= chat->turns->later.size()) return nullptr;
    const ChatTurn& turn = chat->turns->later[chat->turn];
    chat->messages.push_back({{"role", "assistant"}, {"content", std::move(sample.reply_text)}});
    chat->messages.push_back({{"role", "user"}, {"content", turn.text}});
    sample.reply_text.clear();
    jsonval::Json body = chat->turns->body;
    body["max_tokens"] = turn.max_tokens;
    body["min_tokens"] = turn.max_tokens;
    body["messages"] = chat->messages;
    chat->body = jsonval::dump_compact(body);
    ++chat->turn;
    return chat;
  }

  // Waits for every sample. When no byte of any response has arrived for the idle window
  // while requests were in flight, the engine has stopped answering: no further request or
  // chat turn is sent, the requests not sent yet count as first_token_timeout, and the ones in
  // flight end by their own windows, at most one idle window later.
  void wait_or_stop(std::unique_lock<std::mutex>& lock, PointRun& out) {
    const std::size_t total = requests_.size();
    while (samples_.size() < expected_) {
      const Clock::time_point quiet_since = std::max(out.start, client_.last_response_at());
      const Clock::time_point due = quiet_since + idle_timeout_;
      if (Clock::now() < due) {
        done_cv_.wait_until(lock, due);
        continue;
      }
      out.engine_stopped = true;
      out.unanswered = in_flight_;
      stopped_ = true;
      for (std::size_t i = next_; i < total; ++i) {
        const ChatTurns* turns = requests_[i].later_turns.get();
        expected_ -= turns != nullptr ? turns->later.size() : 0;
        RequestSample sample = not_sent_sample();
        if (progress_ != nullptr) count(sample);
        samples_.push_back(std::move(sample));
        origins_.push_back(SampleOrigin{static_cast<std::uint32_t>(i), 0});
      }
      next_ = total;
      if (samples_.size() == expected_) end_ = Clock::now();
      done_cv_.wait(lock, [&] { return samples_.size() == expected_; });
    }
  }

  static RequestSample not_sent_sample() {
    RequestSample sample;
    sample.no_first_token = true;
    sample.timed_out = true;
    sample.failure_reason = RequestFailureReason::FirstTokenTimeout;
    return sample;
  }

  // Runs on the loop thread: record the sample and keep the loop closed.
  void on_done(RequestSample&& sample, SampleOrigin origin, std::shared_ptr<Chat> chat) {
    // After the last sample is in, run() may return at once: touch no member past the lock.
    const std::size_t total = requests_.size();
    std::size_t index = total;
    if (progress_ != nullptr) count(sample);
    std::shared_ptr<Chat> going_on;
    std::size_t not_sent = 0;  // the turns of a chat that ended early
    std::size_t left = 0;      // the turns of this chat after the one that just finished
    if (chat) {
      left = chat->turns->later.size() - chat->turn;
      going_on = next_turn(std::move(chat), sample);
      sample.reply_text.clear();
      if (!going_on) not_sent = left;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_ && going_on) {
        not_sent = left;
        going_on.reset();
      }
      expected_ -= not_sent;
      if (!going_on && next_ < total) index = next_++;
      in_flight_ = in_flight_ - 1 + ((going_on || index < total) ? 1 : 0);
      samples_.push_back(std::move(sample));
      origins_.push_back(origin);
      if (samples_.size() == expected_) {
        end_ = Clock::now();
        done_cv_.notify_all();
      }
    }
    if (going_on) {
      start_turn(std::move(going_on));
    } else if (index < total) {
      start(index);
    }
  }

  void count(const RequestSample& sample) {
    progress_->finished.fetch_add(1, std::memory_order_relaxed);
    if (sample.failure_reason) progress_->failed.fetch_add(1, std::memory_order_relaxed);
    if (sample.completed) {
      progress_->output_tokens.fetch_add(sample.output_tokens, std::memory_order_relaxed);
    }
  }

  HttpClient& client_;
  std::span<const PreparedRequest> requests_;
  std::chrono::nanoseconds idle_timeout_;
  PointProgress* progress_;
  std::size_t expected_;  // samples still to come in, counted from the start
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;  // requests and chat turns sent and not finished
  bool stopped_ = false;       // the engine stopped answering: send nothing more
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::vector<RequestSample> samples_;
  std::vector<SampleOrigin> origins_;
  Clock::time_point end_;
};

}  // namespace

std::size_t planned_requests(std::span<const PreparedRequest> requests) {
  std::size_t n = 0;
  for (const PreparedRequest& r : requests) n += 1 + (r.later_turns ? r.later_turns->later.size() : 0);
  return n;
}

std::vector<PreparedRequest> prepare_requests(std::uint32_t num_prompts,
                                              std::span<const std::string> prompts,
                                              std::span<const std::uint32_t> output_lens,
                                              std::uint32_t fixed_len,
                                              const RequestBuilder& build) {
  std::vector<PreparedRequest> out;
  out.reserve(num_prompts);
  for (std::uint32_t i = 0; i < num_prompts; ++i) {
    const std::uint32_t len = output_lens.empty() ? fixed_len : output_lens[i % output_lens.size()];
    Expected<CompletionRequest> r = build(prompts[i % prompts.size()], len);
    if (!r) continue;
    out.push_back({std::move(r->url), jsonval::dump_compact(r->body), len, 0, nullptr});
  }
  return out;
}

std::vector<PreparedRequest> prepare_point(const corpus::Corpus& corpus, std::string_view base_url,
                                           std::string_view model, std::uint32_t num_prompts) {
  const std::span<const std::uint32_t> lens =
      corpus.output_lens ? std::span<const std::uint32_t>(*corpus.output_lens)
                         : std::span<const std::uint32_t>();
  return prepare_requests(num_prompts, corpus.prompts, lens, fixed_output_len(corpus.profile),
                          [&](std::string_view prompt, std::uint32_t max_tokens) {
                            return request(corpus, base_url, model, prompt, max_tokens);
                          });
}

double busiest_share(std::span<const std::chrono::nanoseconds> before,
                     std::span<const std::chrono::nanoseconds> after,
                     std::chrono::nanoseconds wall) {
  if (wall.count() <= 0) return 0.0;
  std::chrono::nanoseconds most{0};
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    most = std::max(most, after[i] - before[i]);
  }
  const double share = static_cast<double>(most.count()) / static_cast<double>(wall.count());
  return std::clamp(share, 0.0, 1.0);
}

std::optional<double> judged_client_busy(const PointRun& run) {
  const bool measured = std::any_of(run.samples.begin(), run.samples.end(),
                                    [](const RequestSample& s) { return s.completed; });
  const double min_seconds = duration_seconds(CLIENT_LOAD_MIN_DURATION);
  if (!measured || run.duration_s < min_seconds) return std::nullopt;
  return run.client_busy;
}

PointRun run_prepared(HttpClient& client, std::span<const PreparedRequest> requests,
                      std::uint32_t concurrency, std::chrono::nanoseconds idle_timeout,
                      PointProgress* progress) {
  ClosedLoop loop(client, requests, idle_timeout, progress);
  return loop.run(concurrency);
}

PointRun run_point_timed(HttpClient& client, std::string_view base_url, std::string_view model,
                         const corpus::Corpus& corpus, std::uint32_t concurrency,
                         std::uint32_t num_prompts, PointProgress* progress) {
  const std::vector<PreparedRequest> requests = prepare_point(corpus, base_url, model, num_prompts);
  return run_prepared(client, requests, concurrency, point_idle_window(), progress);
}

jsonval::Json run_point(HttpClient& client, std::string_view base_url, std::string_view model,
                        const corpus::Corpus& corpus, std::uint32_t concurrency,
                        std::uint32_t num_prompts) {
  const PointRun run = run_point_timed(client, base_url, model, corpus, concurrency, num_prompts);
  return reduce_point(run.samples, num_prompts, run.duration_s);
}

std::vector<std::string> warmup_prompts() {
  std::vector<std::string> prompts;
  for (std::uint32_t i = 0; i < WARMUP_REQUESTS; ++i) {
    prompts.push_back("Warmup request " + std::to_string(i) + ".");
  }
  return prompts;
}

std::optional<std::chrono::nanoseconds> warmup(HttpClient& client, std::string_view base_url,
                                               std::string_view model, const corpus::Corpus& corpus,
                                               std::chrono::nanoseconds answer_limit) {
  return warmup(
      client,
      [&](std::string_view prompt, std::uint32_t max_tokens) {
        return request(corpus, base_url, model, prompt, max_tokens);
      },
      answer_limit);
}

std::optional<std::chrono::nanoseconds> warmup(HttpClient& client, const RequestBuilder& build,
                                               std::chrono::nanoseconds answer_limit) {
  StreamOptions options;
  options.expected_tokens = WARMUP_MAX_TOKENS;
  options.answer_limit = answer_limit;
  for (const std::string& prompt : warmup_prompts()) {
    Expected<CompletionRequest> r = build(prompt, WARMUP_MAX_TOKENS);
    if (!r) continue;
    const Clock::time_point start = Clock::now();
    const RequestSample sample = stream_with_options(client, r->url, r->body, options);
    if (sample.failure_reason == RequestFailureReason::FirstTokenTimeout) {
      return Clock::now() - start;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::generator
