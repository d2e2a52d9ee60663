#include "common/UnixSocketTarget.h"

#include <gtest/gtest.h>

namespace {

// A socket's path as gRPC's target: the URI signs of a folder's name, blanks
// and bytes past ASCII written as "%XX", the marks a path keeps as they are.
TEST(UnixSocketTargetTest, APathIsWrittenSoThatNoSignOfItReadsAsPartOfAUri) {
  EXPECT_EQ(orvex::UnixSocketTarget::Of("/a b/%?#/\xC3\xA9~-_."), "unix:/a%20b/%25%3F%23/%C3%A9~-_.");
  EXPECT_EQ(orvex::UnixSocketTarget::Of("/home/op/.local/share/OrvexCore/grpc.sock"),
            "unix:/home/op/.local/share/OrvexCore/grpc.sock");
}

}  // namespace
