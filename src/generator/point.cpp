#include "generator/point.h"

#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include <queue>

#include "corpus/corpus.h"
#include "generator/chat.h"
#include "generator/point_stats.h"
#include "generator/wait_limits.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;

namespace {

using Offset = std::chrono::nanoseconds;
using chat::Chat;

// How long before a due instant the pacer stops sleeping and watches the clock: a sleep wakes
// up tens of microseconds late, a watched clock does not.
constexpr std::chrono::microseconds kPacerSpin{40};

// Sets the calling thread's timer slack (how late the kernel may end its sleeps) while alive,
// then puts the previous value back.
class TimerSlack {
 public:
  explicit TimerSlack(unsigned long ns) : before_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0);
  }
  ~TimerSlack() {
    if (before_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before_), 0, 0, 0);
  }
  TimerSlack(const TimerSlack&) = delete;
  TimerSlack& operator=(const TimerSlack&) = delete;

 private:
  long before_;
};

void wait_until(Clock::time_point due) {
  if (due - Clock::now() > kPacerSpin) std::this_thread::sleep_until(due - kPacerSpin);
  while (Clock::now() < due) {
  }
}

// The state of one point while it runs. Requests become due (all at the start in a closed
// loop, each at its instant in an open one) and are sent in list order while fewer than the
// point's slots are in flight; a due request that finds every slot taken is sent by the
// completion that frees one. The later turns of a chat keep its slot and follow its turns'
// completions. Completions arrive on the client's loop threads, one at a time; the caller's
// thread keeps the schedule, or only waits for the last sample.
class PointLoop {
 public:
  PointLoop(HttpClient& client, std::span<const PreparedRequest> requests,
            std::chrono::nanoseconds idle_timeout, PointProgress* progress)
      : client_(client),
        requests_(requests),
        idle_timeout_(idle_timeout),
        progress_(progress),
        expected_(planned_requests(requests)) {
    samples_.reserve(expected_);
    origins_.reserve(expected_);
  }

  PointRun run(const LoadShape& shape) {
    std::optional<Clock::time_point> first_instant;
    if (const auto* closed = std::get_if<ClosedLoop>(&shape)) {
      slots_ = std::max<std::size_t>(closed->concurrency, 1);
    } else {
      const Schedule& schedule = std::get<Schedule>(shape);
      slots_ = std::max<std::size_t>(schedule.max_in_flight, 1);
      first_instant = schedule.first_instant;
      requests_ = requests_.first(std::min(requests_.size(), schedule.offsets.size()));
      offsets_ = schedule.offsets.first(requests_.size());
      expected_ = planned_requests(requests_);
      open_ = true;
      dispatched_at_.resize(requests_.size());
      waited_.resize(requests_.size());
    }
    // A closed loop keeps every slot busy from its first instant: each slot gets its connection
    // before the clock starts. A schedule's needs are not known ahead; its pool only shrinks.
    const std::size_t keep = std::min(slots_, std::max<std::size_t>(requests_.size(), 1));
    client_.settle_connections(keep, open_ || requests_.empty() ? "" : requests_.front().url);
    PointRun out;
    const std::vector<std::chrono::nanoseconds> cpu_before = client_.loop_cpu_times();
    out.start = Clock::now();
    start_ = first_instant.value_or(out.start);
    out.start = std::max(out.start, start_);
    if (open_) {
      pace();
    } else {
      release_all();
    }
    {
      std::unique_lock lock(mutex_);
      wait_or_stop(lock);
      out.engine_stopped = stopped_;
      out.unanswered = unanswered_;
      out.end = requests_.empty() ? Clock::now() : end_;
      out.samples = std::move(samples_);
      out.origins = std::move(origins_);
    }
    end_pauses();
    const std::vector<std::chrono::nanoseconds> cpu_after = client_.loop_cpu_times();
    out.client_busy = busiest_share(cpu_before, cpu_after, Clock::now() - out.start);
    out.duration_s = std::max(duration_seconds(out.end - out.start), 1e-9);
    return out;
  }

 private:
  // A chat waiting out its pause before its next request.
  struct Paused {
    Clock::time_point due;
    std::shared_ptr<Chat> chat;
    bool operator>(const Paused& other) const { return due > other.due; }
  };

  StreamOptions options(std::uint32_t max_tokens, bool keep_text, std::string headers = {}) const {
    StreamOptions o;
    o.idle_timeout = idle_timeout_;
    o.expected_tokens = max_tokens;
    o.keep_text = keep_text;
    o.extra_headers = std::move(headers);
    return o;
  }

  // Closed loop: every request is due now; the first slots' worth goes out at once.
  void release_all() {
    const std::size_t initial = std::min(slots_, requests_.size());
    {
      std::lock_guard lock(mutex_);
      due_ = requests_.size();
      next_ = initial;
      in_flight_ = initial;
      busy_since_ = start_;
    }
    for (std::size_t i = 0; i < initial; ++i) start(i);
  }

  // Open loop, on the caller's thread: each request at its instant, or into the wait for a slot.
  // Silence is watched meanwhile too: an engine that stops answering ends the schedule.
  void pace() {
    const TimerSlack slack(1);
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (!wait_for_instant(start_ + offsets_[i])) return;
      bool send = false;
      {
        std::lock_guard lock(mutex_);
        due_ = i + 1;
        if (next_ == i && in_flight_ < slots_) {
          next_ = i + 1;
          if (in_flight_ == 0) busy_since_ = Clock::now();
          ++in_flight_;
          dispatched_at_[i] = Clock::now();
          send = true;
        }
      }
      if (send) start(i);
    }
  }

  void start(std::size_t index) {
    const PreparedRequest& r = requests_[index];
    const auto request = static_cast<std::uint32_t>(index);
    std::string headers = chat::session_line(r.session_header, r.session);
    if (!r.later_turns) {
      const SampleOrigin origin{request, 0, r.session, 0, std::nullopt, std::nullopt};
      client_.start_stream(r.url, r.body, options(r.max_tokens, false, std::move(headers)),
                           [this, origin](RequestSample&& s) {
                             on_done(std::move(s), origin, nullptr);
                           });
      return;
    }
    auto chat = std::make_shared<Chat>();
    chat->turns = r.later_turns.get();
    chat->request = request;
    chat->session = r.session;
    chat->headers = headers;
    chat->max_tokens = r.max_tokens;
    chat->messages = r.later_turns->first_messages;
    chat->turn_sent = Clock::now();
    client_.start_stream(r.url, r.body, options(r.max_tokens, true, std::move(headers)),
                         [this, chat](RequestSample&& s) mutable {
                           const SampleOrigin origin = chat::origin_of(*chat);
          on_done(std::move(s), origin, std::move(chat));
                         });
  }

  void start_turn(std::shared_ptr<Chat> chat) {
    Chat& c = *chat;
    if (c.round == 0) {
      c.turn_sent = Clock::now();
      c.turn_paused_ms = 0;
    } else {
      c.turn_paused_ms += c.pause_ms.value_or(0);
    }
    client_.start_stream(
        c.turns->url, c.body, options(c.max_tokens, true, c.headers),
        [this, chat = std::move(chat)](RequestSample&& s) mutable {
          const SampleOrigin origin = chat::origin_of(*chat);
          on_done(std::move(s), origin, std::move(chat));
        });
  }

  // The agent's turn time of a user turn whose final answer is `sample` (see SampleOrigin).
  static std::optional<double> agent_turn_ms(const Chat& chat, const RequestSample& sample) {
    if (!chat.turns->tools || !sample.completed || !sample.e2el_ms) return std::nullopt;
    const double sent_ms = duration_ms(sample.started_at - chat.turn_sent);
    return std::max(sent_ms + *sample.e2el_ms - chat.turn_paused_ms, 0.0);
  }

  // Sends the chat's next request after its pause, from the pauses' thread; at once without one.
  void after_pause(std::shared_ptr<Chat> chat) {
    const double ms = chat->pause_ms.value_or(0);
    if (!(ms > 0)) {
      start_turn(std::move(chat));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++thinking_;
    }
    std::lock_guard lock(pause_mutex_);
    if (!pause_thread_.joinable()) pause_thread_ = std::thread([this] { pause_loop(); });
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(ms));
    paused_.push({Clock::now() + wait, std::move(chat)});
    pause_cv_.notify_one();
  }

  void pause_loop() {
    std::unique_lock lock(pause_mutex_);
    while (!pauses_over_) {
      if (paused_.empty()) {
        pause_cv_.wait(lock);
        continue;
      }
      const Clock::time_point due = paused_.top().due;
      if (!flush_pauses_ && Clock::now() < due) {
        pause_cv_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<Chat> chat = paused_.top().chat;
      paused_.pop();
      lock.unlock();
      resume(std::move(chat));
      lock.lock();
    }
  }

  // A pause is over: the chat's request goes out, unless the point was stopped meanwhile (its
  // request and later turns are then not sent).
  void resume(std::shared_ptr<Chat> chat) {
    {
      std::lock_guard lock(mutex_);
      if (thinking_ == in_flight_) busy_since_ = Clock::now();
      --thinking_;
      if (stopped_) {
        expected_ -= 1 + (chat->turns->later.size() - chat->turn);
        --in_flight_;
        if (samples_.size() == expected_) end_ = Clock::now();
        done_cv_.notify_all();
        return;
      }
      done_cv_.notify_all();
    }
    start_turn(std::move(chat));
  }

  void end_pauses() {
    {
      std::lock_guard lock(pause_mutex_);
      pauses_over_ = true;
      pause_cv_.notify_all();
    }
    if (pause_thread_.joinable()) pause_thread_.join();
  }

  // The schedule's view of a finished first turn (open loop only; under the lock).
  void stamp(std::size_t index, RequestSample& sample) const {
    const Clock::time_point due = start_ + offsets_[index];
    const Clock::time_point sent =
        sample.started_at != Clock::time_point{} ? sample.started_at : dispatched_at_[index];
    sample.scheduled_ms = duration_ms(offsets_[index]);
    sample.send_lag_ms = duration_ms(sent - due);
    sample.queue_wait_ms = waited_[index] ? duration_ms(dispatched_at_[index] - due) : 0.0;
  }


  // When the engine will have been silent for the idle window, unless it makes progress first:
  // the idle window after its last progress (see HttpClient::last_response_at), the point's
  // start, or the moment requests went in flight again, whichever is latest. Under the lock.
  // Never while every request in flight is a chat waiting out its pause: nothing is on the wire.
  Clock::time_point silent_at() const {
    if (in_flight_ > 0 && thinking_ == in_flight_) return Clock::time_point::max();
    return std::max({start_, client_.last_response_at(), busy_since_}) + idle_timeout_;
  }

  // Sleeps until `due` (open loop). False when, meanwhile, the engine was silent for the idle
  // window with requests in flight: the point is stopped then.
  bool wait_for_instant(Clock::time_point due) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return false;
      const Clock::time_point silent = silent_at();
      if (in_flight_ == 0 || due <= silent) break;  // also while every chat pauses
      if (Clock::now() >= silent) {
        stop_sending();
        return false;
      }
      done_cv_.wait_until(lock, silent);
    }
    lock.unlock();
    wait_until(due);
    return true;
  }

  // Waits for every sample. When no request has made progress (an output event, an answer) for
  // the idle window while requests were in flight, the engine has stopped answering (see
  // stop_sending); the ones in flight end by their own windows, at most one idle window later.
  void wait_or_stop(std::unique_lock<std::mutex>& lock) {
    while (samples_.size() < expected_ && !stopped_) {
      const Clock::time_point due = silent_at();
      if (due == Clock::time_point::max()) {
        done_cv_.wait(lock);
        continue;
      }
      if (Clock::now() < due) {
        done_cv_.wait_until(lock, due);
        continue;
      }
      stop_sending();
    }
    done_cv_.wait(lock, [&] { return samples_.size() == expected_; });
  }

  // The engine stopped answering: no further request or chat turn is sent, and the requests
  // not sent yet count as first_token_timeout. Under the lock.
  void stop_sending() {
    const std::size_t total = requests_.size();
    unanswered_ = in_flight_;
    stopped_ = true;
    for (std::size_t i = next_; i < total; ++i) {
      const ChatTurns* turns = requests_[i].later_turns.get();
      expected_ -= turns != nullptr ? turns->later.size() : 0;
      RequestSample sample = not_sent_sample();
      if (progress_ != nullptr) count(sample);
      samples_.push_back(std::move(sample));
      origins_.push_back(SampleOrigin{static_cast<std::uint32_t>(i), 0, requests_[i].session, 0,
                                      std::nullopt, std::nullopt});
    }
    next_ = total;
    if (samples_.size() == expected_) end_ = Clock::now();
    // The chats waiting out a pause end now, not when it is over.
    std::lock_guard lock(pause_mutex_);
    flush_pauses_ = true;
    pause_cv_.notify_all();
  }

  static RequestSample not_sent_sample() {
    RequestSample sample;
    sample.no_first_token = true;
    sample.timed_out = true;
    sample.failure_reason = RequestFailureReason::FirstTokenTimeout;
    return sample;
  }

  // Runs on a loop thread: record the sample, and hand its slot to the chat's next turn or to
  // the next due request.
  void on_done(RequestSample&& sample, SampleOrigin origin, std::shared_ptr<Chat> chat) {
    // After the last sample is in, run() may return at once: touch no member past the lock.
    const std::size_t total = requests_.size();
    std::size_t next = total;
    if (progress_ != nullptr) count(sample);
    std::shared_ptr<Chat> going_on;
    std::size_t not_sent = 0;  // the turns of a chat that ended early
    std::size_t left = 0;      // the turns of this chat after the one that just finished
    std::size_t rounds = 0;    // a round of tool results follows: a request beyond the planned
    if (chat) {
      left = chat->turns->later.size() - chat->turn;
      const chat::Next next_step = chat::advance(*chat, sample);
      if (next_step != chat::Next::Round) origin.agent_turn_ms = agent_turn_ms(*chat, sample);
      if (next_step == chat::Next::End) {
        not_sent = left;
      } else {
        rounds = next_step == chat::Next::Round ? 1 : 0;
        going_on = std::move(chat);
      }
      sample.reply_text.clear();
      sample.tool_calls.clear();
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_ && going_on) {
        not_sent = left;
        rounds = 0;
        going_on.reset();
      }
      expected_ += rounds;
      if (open_ && origin.turn == 0) stamp(origin.request, sample);
      if (progress_ != nullptr && progress_->keep_samples) {
        std::lock_guard kept(progress_->kept.mutex);
        progress_->kept.samples.push_back(sample);
        progress_->kept.origins.push_back(origin);
      }
      expected_ -= not_sent;
      if (going_on) {
        // The chat keeps its slot.
      } else if (next_ < due_) {
        next = next_++;
        if (open_) {
          dispatched_at_[next] = Clock::now();
          waited_[next] = true;
        }
      } else {
        --in_flight_;
      }
      samples_.push_back(std::move(sample));
      origins_.push_back(origin);
      if (samples_.size() == expected_) {
        end_ = Clock::now();
        done_cv_.notify_all();
      }
    }
    if (going_on) {
      after_pause(std::move(going_on));
    } else if (next < total) {
      start(next);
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
  std::span<const Offset> offsets_;
  std::chrono::nanoseconds idle_timeout_;
  PointProgress* progress_;
  bool open_ = false;
  std::size_t slots_ = 1;
  Clock::time_point start_;
  std::mutex mutex_;           // guards everything below
  std::size_t expected_;       // samples still to come in, counted from the start
  std::size_t next_ = 0;       // requests handed to the client so far (a prefix of the list)
  std::size_t due_ = 0;        // requests whose instant has come (a prefix of the list)
  std::size_t in_flight_ = 0;  // slots taken: handed to the client, its chat not over yet
  std::vector<Clock::time_point> dispatched_at_;  // open loop: when each was handed over
  std::vector<bool> waited_;                      // open loop: whether each waited for a slot
  bool stopped_ = false;  // the engine stopped answering: send nothing more
  std::size_t unanswered_ = 0;  // with stopped_: requests in flight when it was found
  Clock::time_point busy_since_;  // when requests last went in flight from none
  std::condition_variable done_cv_;
  std::vector<RequestSample> samples_;
  std::vector<SampleOrigin> origins_;
  Clock::time_point end_;
  std::size_t thinking_ = 0;  // of in_flight_, chats waiting out a pause
  // The chats waiting out a pause, soonest first, and the thread that sends them on.
  std::mutex pause_mutex_;  // guards the members below; taken after mutex_, never before
  std::condition_variable pause_cv_;
  std::priority_queue<Paused, std::vector<Paused>, std::greater<>> paused_;
  bool flush_pauses_ = false;  // the point stopped: end every pause now
  bool pauses_over_ = false;
  std::thread pause_thread_;
};

}  // namespace

std::size_t planned_requests(std::span<const PreparedRequest> requests) {
  std::size_t n = 0;
  for (const PreparedRequest& r : requests) n += 1 + (r.later_turns ? r.later_turns->later.size() : 0);
  return n;
}

SharedText share_text(std::string text, SharedText& memo) {
  if (memo.str() != text) memo = SharedText(std::move(text));
  return memo;
}

std::vector<PreparedRequest> prepare_requests(std::uint32_t num_prompts,
                                              std::span<const std::string> prompts,
                                              std::span<const std::uint32_t> output_lens,
                                              std::uint32_t fixed_len, const RequestBuilder& build,
                                              Share share) {
  std::vector<PreparedRequest> out;
  out.reserve(num_prompts / std::max<std::uint32_t>(share.count, 1) + 1);
  std::vector<SharedText> last(std::min<std::size_t>(prompts.size(), num_prompts));
  std::size_t place = 0;
  for (std::uint32_t i = 0; i < num_prompts; ++i) {
    const std::uint32_t len = output_lens.empty() ? fixed_len : output_lens[i % output_lens.size()];
    Expected<CompletionRequest> r = build(prompts[i % prompts.size()], len);
    if (!r) continue;
    if (!share.keeps(place++)) continue;
    SharedText body = share_text(jsonval::dump_compact(r->body), last[i % last.size()]);
    out.push_back({std::move(r->url), std::move(body), len, 0, nullptr, 0, {}});
  }
  return out;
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
                      const LoadShape& shape, std::chrono::nanoseconds idle_timeout,
                      PointProgress* progress) {
  PointLoop loop(client, requests, idle_timeout, progress);
  return loop.run(shape);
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
