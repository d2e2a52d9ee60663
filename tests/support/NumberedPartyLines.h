#pragma once

// Party lines 1 to n, named "line 1" to "line n", added through the API of
// an engine, and how many party lines an engine answers with: the stored
// configuration of the restore cases and what a client reads back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "partyline.grpc.pb.h"
#include "support/RunningEngine.h"

namespace orvex::testing {

// True when every line was answered.
inline bool AddNumberedPartyLines(const std::shared_ptr<grpc::Channel>& channel, int n) {
  audio_worker::AddPartyLinesRequest request;
  for (int id = 1; id <= n; ++id) {
    auto* line = request.add_partylines();
    line->set_party_line_id(static_cast<std::uint32_t>(id));
    line->set_party_line_name("line " + std::to_string(id));
  }
  audio_worker::AddPartyLinesResponse response;
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(30));
  return audio_worker::PartyLineService::NewStub(channel)->AddPartyLines(&context, request, &response).ok() &&
         response.status_size() == n;
}

// -1 when the call failed.
inline int PartyLineCount(const std::shared_ptr<grpc::Channel>& channel) {
  audio_worker::GetPartyLinesResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  if (!audio_worker::PartyLineService::NewStub(channel)->GetPartyLines(&context, {}, &response).ok()) return -1;
  return response.partylines_size();
}

}  // namespace orvex::testing
