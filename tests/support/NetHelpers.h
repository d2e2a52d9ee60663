#pragma once

// Small helpers of the network suites.

#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/IpAddr.h"

namespace orvex::testing {

// The address of a text the test knows to be valid.
inline IpAddr Addr(const char* text) { return *IpAddr::parse(text); }

// An int socket option as the kernel reports it (-1 when it cannot be read).
inline int ReadInt(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// Runs a shell command with its output discarded; true when it succeeded.
inline bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orvex::testing
