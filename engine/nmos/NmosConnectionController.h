#pragma once

// The controller side of AMWA IS-05: connects a remote device's receiver to
// a sender (of another or the same remote device), disconnects it, and reads
// which sender it takes, finding the resources and their devices' Connection
// APIs through the Query API client. A receiver is changed by one PATCH of
// its staged endpoint with an immediate activation. Nothing is cached: every
// call reads the Query API afresh. Called from one thread at a time.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nmos {

class NmosQueryClient;

// base + relative with exactly one "/" between (relative never starts with one).
std::string JoinHref(const std::string& base, const std::string& relative);

class NmosConnectionController {
 public:
  explicit NmosConnectionController(std::shared_ptr<NmosQueryClient> query);

  bool Connect(const std::string& receiver_id, const std::string& sender_id);
  bool Disconnect(const std::string& receiver_id);
  // The sender id of the receiver's subscription; empty when none.
  std::string ActiveSenderId(const std::string& receiver_id);

  bool PatchStaged(const std::string& connection_base, const std::string& kind, const std::string& id,
                   const nlohmann::json& body);
  // The IS-05 href of the device owning the resource of that id; empty when unknown.
  static std::string ConnectionBaseForResource(const nlohmann::json& resources, const std::string& id,
                                               const std::map<std::string, std::string>& hrefs);

 private:
  std::shared_ptr<NmosQueryClient> query_;
};

}  // namespace nmos
