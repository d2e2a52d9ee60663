#pragma once

// A lone Raft node on loopback that leads at once, for tests that commit
// mesh entries and read the replicated state in process.

#include <chrono>
#include <memory>
#include <string>

#include "mesh/raft/RaftWorker.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace orvex::testing {

struct LoneRaftNode {
  explicit LoneRaftNode(std::int32_t id = 1) {
    RaftWorker::Options options;
    options.raft_server_id = id;
    options.port = FreePort();
    options.endpoint = "127.0.0.1:" + std::to_string(options.port);
    options.data_dir = (folder.path() / "raft").string();
    raft->SetTiming({200, 40, 1000, 1000});
    started = raft->Start(options) && WaitUntil([&] { return raft->IsLeader(); }, std::chrono::seconds(10));
  }
  TempFolder folder;
  std::shared_ptr<RaftWorker> raft = std::make_shared<RaftWorker>();
  bool started = false;
};

}  // namespace orvex::testing
