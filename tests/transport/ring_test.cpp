// Reads through the io_uring: kernel stamps, the end of input, forgotten sockets and many
// sockets in one wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "transport/ring.h"
#include "transport/tcp_pair.h"

namespace tavrin::transport {
namespace {

using namespace std::chrono_literals;

// Everything the ring reports until `quiet` passes with nothing new, by token.
std::map<std::uint64_t, std::vector<RecvRing::Read>> collect(
    RecvRing& ring, std::map<std::uint64_t, std::string>* text = nullptr) {
  std::map<std::uint64_t, std::vector<RecvRing::Read>> out;
  for (;;) {
    const auto& reads = ring.wait(50);
    if (reads.empty()) return out;
    for (const RecvRing::Read& r : reads) {
      out[r.token].push_back(r);
      if (text) (*text)[r.token].append(r.data);
    }
  }
}

class Ring : public testing::Test {
 protected:
  void SetUp() override {
    keep_receive_stamps_on();
    ring = RecvRing::open();
    if (!ring) GTEST_SKIP() << "io_uring is not available here";
  }
  std::unique_ptr<RecvRing> ring;
};

// Data that waited in the socket keeps the instant it arrived; the end of input ends reading.
TEST_F(Ring, ReadsCarryTheArrivalAndTheEnd) {
  TcpPair pair(true);
  ring->read(pair.client, 7);
  ClockMap map;
  const Clock::time_point before_send = Clock::now();
  ASSERT_EQ(send(pair.server, "abc", 3, 0), 3);
  const Clock::time_point after_send = Clock::now();
  std::this_thread::sleep_for(30ms);
  const auto& reads = ring->wait(1000);
  const Clock::time_point read_at = Clock::now();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].token, 7u);
  EXPECT_EQ(reads[0].data, "abc");
  EXPECT_TRUE(reads[0].reading);
  ASSERT_TRUE(reads[0].got.stamp);
  const Clock::time_point arrived = map.to_steady(*reads[0].got.stamp, read_at, before_send - 1s);
  EXPECT_GE(arrived, before_send - 1ms);
  EXPECT_LE(arrived, after_send + 1ms);

  shutdown(pair.server, SHUT_WR);
  const auto end = collect(*ring);
  ASSERT_EQ(end.at(7).size(), 1u);
  EXPECT_EQ(end.at(7)[0].got.bytes, 0);
  EXPECT_FALSE(end.at(7)[0].reading);
}

// A forgotten socket says nothing more, even when it is closed at once and its number is taken
// by the next one.
TEST_F(Ring, AForgottenSocketIsSilent) {
  auto first = std::make_unique<TcpPair>(true);
  ring->read(first->client, 1);
  ring->forget(1);
  close(first->client);
  first->client = -1;
  // The ring still holds the socket until its read is cancelled: bytes may reach it.
  [[maybe_unused]] const ssize_t late = send(first->server, "late", 4, MSG_NOSIGNAL);
  TcpPair second(true);
  ring->read(second.client, 2);
  ASSERT_EQ(send(second.server, "x", 1, 0), 1);
  const auto seen = collect(*ring);
  EXPECT_EQ(seen.count(1), 0u);
  EXPECT_EQ(seen.at(2).size(), 1u);
}

// Many sockets with more waiting on them than the ring's buffers hold at once: the sockets that
// found no buffer are read again, and every byte arrives in order.
TEST_F(Ring, ManySocketsMoreThanTheBuffers) {
  constexpr int kSockets = 128;
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < kSockets; ++i) {
    pairs.push_back(std::make_unique<TcpPair>(true));
    ring->read(pairs.back()->client, static_cast<std::uint64_t>(i) + 1);
  }
  std::string expected;
  for (int n = 0; expected.size() < 100'000; ++n) expected += std::to_string(n) + ",";
  std::vector<std::size_t> sent(kSockets, 0);
  std::map<std::uint64_t, std::string> text;
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < kSockets; ++i) {
      const ssize_t n = send(pairs[i]->server, expected.data() + sent[i], expected.size() - sent[i],
                             MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      more = more || sent[i] < expected.size();
    }
    for (const RecvRing::Read& r : ring->wait(0)) text[r.token].append(r.data);
  }
  collect(*ring, &text);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kSockets));
  for (const auto& [token, got] : text) EXPECT_EQ(got, expected) << token;
}

}  // namespace
}  // namespace tavrin::transport
