// Prints the stream reader's cost per event (parse and bookkeeping, on recorded bytes) and the
// client's sustained content events per second against the simulated engine without delays,
// on one stream and on 1,024 concurrent streams.
#include <simdjson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "generator/point.h"
#include "generator/request.h"
#include "stream/stream.h"
#include "support/sim_engine.h"

namespace {

using namespace tavrin::generator;
using namespace tavrin::client;
using namespace tavrin::stream;
using Clock = std::chrono::steady_clock;

// A completions event the size an engine sends.
std::string event(int i) {
  // The number cycles through 0 to 96, so the text varies while events differ in size by one byte
  // at most.
  return "data: {\"id\":\"cmpl-5f0c2a4b9d1e4c7a8b3f\",\"object\":\"text_completion\","
         "\"created\":1765800000,\"model\":\"sim-model\",\"choices\":[{\"index\":0,\"text\":\" "
         "tok" + std::to_string(i % 97) + "\",\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}

// Feeds `events` recorded events to fresh readers in chunks of `per_chunk` events.
void reader_cost(int events, int per_chunk) {
  // Built before the clock starts, so that making the strings is not part of the measured cost.
  // With 4096 events, 32 per chunk gives 128 chunks.
  std::vector<std::string> chunks;
  for (int i = 0; i < events; i += per_chunk) {
    std::string c;
    for (int k = i; k < std::min(events, i + per_chunk); ++k) c += event(k);
    chunks.push_back(std::move(c));
  }
  // Shared by all rounds, so the parser's buffers are allocated once and reused.
  simdjson::dom::parser parser;
  constexpr int kRounds = 20;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    // A new reader for each round, as each round plays one whole response from its head to its
    // end.
    StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, events);
    reader.on_head(200);
    for (const std::string& c : chunks) reader.on_body(c);
    reader.on_body("data: [DONE]\n\n");
    const RequestSample s = reader.finish(StreamEnd::BodyEnded);
    if (!s.completed) std::fprintf(stderr, "reader did not complete\n");
  }
  // 4096 events over 20 rounds divide the time by 81,920. Setting up and finishing each reader is
  // in the time too, spread over its events.
  const double ns = duration_seconds(Clock::now() - start) * 1e9 / (double(events) * kRounds);
  std::printf("reader, %3d event(s) per chunk: %7.1f ns per event\n", per_chunk, ns);
}

std::uint64_t content_events(const std::vector<RequestSample>& samples) {
  std::uint64_t n = 0;
  // The gaps between events are one fewer than the events, so a first-token time and 3 gaps make 4
  // events. A sample without a first token adds none.
  for (const RequestSample& s : samples) n += s.ttft_ms ? s.itl_ms.size() + 1 : 0;
  return n;
}

void sustained(HttpClient& client, const std::string& base_url, std::uint32_t streams,
               std::uint32_t tokens) {
  std::vector<PreparedRequest> requests;
  for (std::uint32_t i = 0; i < streams; ++i) {
    const CompletionRequest r = completion_request(base_url, "m", "Hello", tokens, false, {});
    requests.push_back({r.url, tavrin::jsonval::dump_compact(r.body), tokens, 0, nullptr});
  }
  // There are as many requests as streams, so each stream carries a single request and none waits
  // for a place.
  const PointRun run = run_prepared(client, requests, ClosedLoop{streams});
  std::uint32_t completed = 0;
  for (const RequestSample& s : run.samples) completed += s.completed ? 1 : 0;
  // Includes the events of requests that did not complete; the completed count printed beside it
  // shows whether there were such requests.
  const std::uint64_t events = content_events(run.samples);
  std::printf("transport, %4u stream(s): %9.0f events/s (%llu events in %.2f s, %u/%u complete)\n",
              streams, double(events) / run.duration_s,
              static_cast<unsigned long long>(events), run.duration_s, completed, streams);
}

}  // namespace

int main() {
  // Must come before the run with 1024 streams, which are open at the same time.
  raise_open_file_limit();
  reader_cost(4096, 1);
  reader_cost(4096, 32);
  // The batch capacity lies above the 1024 streams and the length limit above the 200,000 tokens
  // used below, so neither bound is reached.
  tavrin::testing::SimEngine engine({"--no-delay", "--batch-capacity", "4096", "--max-model-len",
                                     "10000000", "--kv-blocks", "10000000"});
  auto client = HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().display().c_str());
    return 1;
  }
  // One long stream of 200,000 tokens, then 1024 streams of 2000, about two million tokens in all.
  sustained(**client, engine.base_url(), 1, 200000);
  sustained(**client, engine.base_url(), 1024, 2000);
  std::printf("engine: %s\n", engine.stats().dump().c_str());
  return 0;
}
