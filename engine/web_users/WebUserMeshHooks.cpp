/*
 * Lists callbacks that are still empty by testing each std::function for a target, without calling
 * any.
 */
#include "web_users/WebUserMeshHooks.h"

#include "logging/WiringReport.h"

std::vector<std::string> WebUserMeshHooks::Unset(bool with_raft) const {
  std::vector<std::string> unset =
      orvex::WiringReport::Unset({{"coreId", bool(coreId)}, {"logicalCoreId", bool(logicalCoreId)}});
  if (!with_raft) return unset;
  // With only coreId bound, this adds three names to logicalCoreId, giving four.
  for (std::string& name :
       orvex::WiringReport::Unset({{"running", bool(running)}, {"commit", bool(commit)}, {"propose", bool(propose)}}))
    unset.push_back(std::move(name));
  return unset;
}
