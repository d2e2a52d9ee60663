#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "system/SocketHelpers.h"

namespace orvex {
namespace {

TEST(SocketHelpersTest, TimeoutsBlockingAndPolling) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(SetReceiveTimeout(pair[0], 2500));
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);

  ASSERT_TRUE(SetSocketBlocking(pair[0], false));
  EXPECT_TRUE(::fcntl(pair[0], F_GETFL) & O_NONBLOCK);
  char byte;
  EXPECT_LT(::recv(pair[0], &byte, 1, 0), 0);
  EXPECT_TRUE(IsReceiveTimeout(LastSocketError()));
  EXPECT_FALSE(IsReceiveTimeout(ECONNRESET));
  ASSERT_TRUE(SetSocketBlocking(pair[0], true));
  EXPECT_FALSE(::fcntl(pair[0], F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(SetSocketBlocking(-1, true));

  EXPECT_EQ(WaitForReadable(pair[0], 0), 0);
  EXPECT_GT(WaitForWritable(pair[0], 0), 0);
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  EXPECT_GT(WaitForReadable(pair[0], 100), 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(SocketHelpersTest, WakeBlockedSocketEndsABlockedReceive) {
  WakeBlockedSocket(-1);  // nothing happens
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ssize_t got = 1;
  std::thread reader([&] {
    char byte;
    got = ::recv(pair[0], &byte, 1, 0);
  });
  // The reader may or may not be blocked yet; shutdown makes recv return 0 either way.
  WakeBlockedSocket(pair[0]);
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_GE(::fcntl(pair[0], F_GETFD), 0);  // still open
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace orvex
