// Kernel receive stamps on a loopback connection, mapped onto the monotonic clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transport/stamp.h"
#include "transport/tcp_pair.h"

namespace tavrin::transport {
namespace {

using namespace std::chrono_literals;

// Data that waited in the socket keeps the instant it arrived, not the instant it was read.
TEST(Stamps, ReadsCarryTheArrivalNotTheRead) {
  // The kernel turns stamping on a moment after the first socket asks (deferred work); with no
  // other stamped socket open (this test runs alone), the first data could arrive unstamped.
  ASSERT_TRUE(keep_receive_stamps_on());
  TcpPair pair;
  ASSERT_TRUE(enable_receive_stamps(pair.client));
  ClockMap map;
  const Clock::time_point before_send = Clock::now();
  ASSERT_EQ(send(pair.server, "abc", 3, 0), 3);
  const Clock::time_point after_send = Clock::now();
  std::this_thread::sleep_for(30ms);
  char buffer[16];
  const Received r = receive_stamped(pair.client, buffer, sizeof buffer);
  const Clock::time_point read_at = Clock::now();
  ASSERT_EQ(r.bytes, 3);
  ASSERT_TRUE(r.stamp);
  const Clock::time_point arrived = map.to_steady(*r.stamp, read_at, before_send - 1s);
  EXPECT_GE(arrived, before_send - 1ms);
  EXPECT_LE(arrived, after_send + 1ms);
  EXPECT_GE(read_at - arrived, 25ms);

  // Without stamps asked for, there are none; at the end of input, no bytes.
  TcpPair plain;
  ASSERT_EQ(send(plain.server, "x", 1, 0), 1);
  std::this_thread::sleep_for(5ms);
  const Received unstamped = receive_stamped(plain.client, buffer, sizeof buffer);
  EXPECT_EQ(unstamped.bytes, 1);
  EXPECT_FALSE(unstamped.stamp);
  shutdown(plain.server, SHUT_WR);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(receive_stamped(plain.client, buffer, sizeof buffer).bytes, 0);
  EXPECT_EQ(receive_stamped(pair.client, buffer, sizeof buffer).error, EAGAIN);
}

// A mapped stamp never falls after its read nor before the given floor.
TEST(Stamps, MappingIsClampedToTheRead) {
  ClockMap map;
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds far_future = std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(map.to_steady(far_future, now, now - 1s), now);
  EXPECT_EQ(map.to_steady(std::chrono::nanoseconds(1), now, now - 1s), now - 1s);
}

}  // namespace
}  // namespace tavrin::transport
