// Prints what masking the key and a header value costs on an error body as the client keeps it
// (a 5 KB JSON body of a 503), for a header value of 8 bytes and of 16 KB of random base64url
// characters, and the same for a line written through the console: processor time per body.
#include <time.h>

#include <cstdio>
#include <random>
#include <string>

#include "client/transport_notes.h"
#include "console/secret.h"

namespace {

std::string random_base64url(std::size_t n, std::mt19937_64& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out(n, ' ');
  for (char& c : out) c = kAlphabet[rng() % 64];
  return out;
}

// A gateway's 503 of about `size` bytes: JSON whose text is mostly letters and digits, the
// characters a base64url value is made of.
std::string error_body(std::size_t size, std::mt19937_64& rng) {
  std::string body = "{\"error\":{\"code\":503,\"type\":\"overloaded\",\"message\":\"";
  while (body.size() + 40 < size) body += "upstream busy " + random_base64url(16, rng) + "; ";
  return body + "\"}}";
}

// Processor time of this thread, so that a loaded machine shows the cost and not the wait.
double thread_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double micros_per_call(int rounds, auto&& call) {
  const double start = thread_micros();
  for (int i = 0; i < rounds; ++i) call();
  return (thread_micros() - start) / rounds;
}

void measure(std::size_t value_bytes, std::mt19937_64& rng) {
  const std::string value = random_base64url(value_bytes, rng);
  const std::string body = error_body(5 * 1024, rng);
  tavrin::client::TransportNotes notes("sk-" + random_base64url(48, rng), [](std::string_view) {});
  notes.add_secret(value);
  const int rounds = value_bytes > 1024 ? 20 : 2000;
  const double kept = micros_per_call(rounds, [&] {
    std::string copy = body;
    notes.redact_error_body(copy);
  });
  tavrin::console::add_secret(value);
  const double line = micros_per_call(rounds, [&] {
    std::string copy = body;
    tavrin::console::mask_secrets(copy);
  });
  std::printf("header value %6zu B, body %zu B: error body kept %10.1f us, "
              "console line %10.1f us\n",
              value_bytes, body.size(), kept, line);
}

}  // namespace

int main() {
  std::mt19937_64 rng(37);
  measure(8, rng);
  measure(16 * 1024, rng);
  return 0;
}
