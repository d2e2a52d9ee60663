// A start with a stored configuration: grpc.health.v1.Health/Check answers
// NOT_SERVING until the configuration is restored, so that from its first
// SERVING on every read sees the whole configuration. The stored document
// comes through a named pipe, so the restore waits as long as the test needs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "support/HealthCheck.h"
#include "support/NumberedPartyLines.h"
#include "support/PipeFeed.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace restore_health_process_test {

using orvex::testing::AddNumberedPartyLines;
using orvex::testing::CheckHealth;
using orvex::testing::Health;
using orvex::testing::PartyLineCount;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kLines = 300;

// Gives the text to the next reader of the named pipe at path, once one
// opens it (within the limit); false when none did.
bool FeedNextReader(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  return orvex::testing::PipeFeed(path, limit).Give(text);
}

TEST(RestoreHealthProcessTest, FromTheFirstServingOnEveryReadSeesTheWholeRestoredConfiguration) {
  RunningEngine engine;
  ASSERT_TRUE(AddNumberedPartyLines(engine.Channel(), kLines));
  // The stop saves what is pending.
  ASSERT_EQ(engine.Stop(), 0) << engine.FinalLog();

  // The stored document comes through a named pipe, so the test decides
  // when the restore may read it: the start's first read gets it at once,
  // the restore's only once the engine has been asked while it waits.
  const std::string document = engine.data().file("default.config.json");
  const std::string stored = orvex::testing::ReadWholeFile(document);
  ASSERT_NE(stored.find("line 300"), std::string::npos);
  ASSERT_EQ(::unlink(document.c_str()), 0);
  ASSERT_EQ(::mkfifo(document.c_str(), 0600), 0);
  std::thread first([&] { EXPECT_TRUE(FeedNextReader(document, stored, 30s)); });
  engine.Restart();
  first.join();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string target = "127.0.0.1:" + std::to_string(engine.port());
  const auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Health health = Health::kNoAnswer;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return (health = CheckHealth(channel)) != Health::kNoAnswer; }, 30s));
  // Waiting for the document: NOT_SERVING, while the API answers with what
  // it has so far.
  EXPECT_EQ(health, Health::kNotServing) << engine.Log();
  EXPECT_EQ(PartyLineCount(channel), 0);
  EXPECT_EQ(CheckHealth(channel), Health::kNotServing);

  ASSERT_TRUE(FeedNextReader(document, stored, 30s)) << engine.Log();
  int not_serving = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && (health = CheckHealth(channel)) != Health::kServing) {
    EXPECT_EQ(health, Health::kNotServing);
    ++not_serving;
  }
  ASSERT_EQ(health, Health::kServing) << engine.Log();
  for (int read = 0; read < 20; ++read) EXPECT_EQ(PartyLineCount(channel), kLines) << "read " << read + 1;
  EXPECT_EQ(CheckHealth(channel), Health::kServing);
  std::cout << "NOT_SERVING answered " << not_serving << " more time(s) after the document was given" << std::endl;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace restore_health_process_test
