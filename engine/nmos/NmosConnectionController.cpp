/*
 * Changes and reads a remote receiver's connection by combining registry lookups with HTTP calls
 * to the devices themselves. Connect and Disconnect take the receiver from the Query API's list,
 * follow its device_id to that device's connection address, and finish in PatchStaged, whose
 * result they return. Connect also asks the sender's device for its transport file on the way.
 * ActiveSenderId stays with the registry and contacts no device.
 */
#include "nmos/NmosConnectionController.h"

#include "logging/Log.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosQueryClient.h"

namespace nmos {

namespace {

// A missing member and one of another type, such as a null sender_id, both read as empty, so
// callers test only for an empty string.
std::string TextMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json ImmediateActivation() { return {{"mode", "activate_immediate"}}; }

}  // namespace

std::string JoinHref(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  if (base.back() == '/') return base + relative;
  return base + "/" + relative;
}

NmosConnectionController::NmosConnectionController(std::shared_ptr<NmosQueryClient> query) : query_(std::move(query)) {}

// Goes from resource to device to address: the first entry with this id decides, and its device_id
// is the key into hrefs. A list that is not an array, an unlisted id and a device without an href
// all give an empty string, which callers take as not reachable.
std::string NmosConnectionController::ConnectionBaseForResource(const nlohmann::json& resources, const std::string& id,
                                                                const std::map<std::string, std::string>& hrefs) {
  if (!resources.is_array()) return {};
  for (const nlohmann::json& resource : resources) {
    if (!resource.is_object() || TextMember(resource, "id") != id) continue;
    const auto href = hrefs.find(TextMember(resource, "device_id"));
    return href == hrefs.end() ? std::string() : href->second;
  }
  return {};
}

bool NmosConnectionController::PatchStaged(const std::string& connection_base, const std::string& kind,
                                           const std::string& id, const nlohmann::json& body) {
  const std::string url = JoinHref(connection_base, "single/" + kind + "/" + NmosQueryClient::PathSegment(id) + "/staged");
  std::string base;
  std::string path;
  if (!NmosQueryClient::SplitUrl(url, base, path)) {
    LOG(ERROR) << "NMOS controller cannot parse staged URL: " << url;
    return false;
  }
  // Replacing invalid UTF-8 matters because the body may carry text fetched from another device;
  // the default strict dump would throw on it.
  const HttpAnswer answer =
      HttpCall("PATCH", base, path, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  if (!answer.responded) {
    LOG(ERROR) << "NMOS controller PATCH " << url << " no response";
    return false;
  }
  // Any 2xx counts as success, so 200 and 202 pass while 302 and 404 fail.
  if (answer.status < 200 || answer.status > 299) {
    LOG(ERROR) << "NMOS controller PATCH " << url << " status " << answer.status << " body " << answer.body;
    return false;
  }
  return true;
}

bool NmosConnectionController::Connect(const std::string& receiver_id, const std::string& sender_id) {
  if (!query_) return false;
  const nlohmann::json senders = query_->GetSenders();
  const nlohmann::json receivers = query_->GetReceivers();
  const auto hrefs = query_->BuildConnectionHrefMap();
  const std::string sender_base = ConnectionBaseForResource(senders, sender_id, hrefs);
  const std::string receiver_base = ConnectionBaseForResource(receivers, receiver_id, hrefs);
  // Both addresses are required before anything is sent, although only the receiver is patched:
  // the sender's is where the transport file comes from.
  if (sender_base.empty() || receiver_base.empty()) {
    LOG(ERROR) << "NMOS controller connect: missing connection API for sender " << sender_id << " or receiver "
               << receiver_id;
    return false;
  }
  std::string transport_file;
  const std::string file_url = JoinHref(sender_base, "single/senders/" + NmosQueryClient::PathSegment(sender_id) + "/transportfile");
  std::string base;
  std::string path;
  if (NmosQueryClient::SplitUrl(file_url, base, path)) {
    const HttpAnswer answer = HttpCall("GET", base, path);
    if (answer.responded && answer.status >= 200 && answer.status <= 299) {
      transport_file = answer.body;
    } else {
      LOG(WARNING) << "NMOS controller could not fetch transport file at " << file_url
                   << " (continuing with sender_id only)";
    }
  }
  nlohmann::json body = {{"sender_id", sender_id}, {"master_enable", true}, {"activation", ImmediateActivation()}};
  // A failed fetch and an empty answer both leave the member out, so the receiver gets no empty
  // SDP.
  if (!transport_file.empty()) body["transport_file"] = {{"data", transport_file}, {"type", "application/sdp"}};
  const bool patched = PatchStaged(receiver_base, "receivers", receiver_id, body);
  if (patched) LOG(INFO) << "NMOS controller connected receiver " << receiver_id << " to sender " << sender_id;
  return patched;
}

bool NmosConnectionController::Disconnect(const std::string& receiver_id) {
  if (!query_) return false;
  const nlohmann::json receivers = query_->GetReceivers();
  const std::string receiver_base = ConnectionBaseForResource(receivers, receiver_id, query_->BuildConnectionHrefMap());
  if (receiver_base.empty()) {
    LOG(ERROR) << "NMOS controller disconnect: missing connection API for receiver " << receiver_id;
    return false;
  }
  // The null is sent explicitly: a member absent from a staged PATCH keeps its earlier value, so
  // the old sender would stay staged.
  const nlohmann::json body = {{"sender_id", nullptr}, {"master_enable", false}, {"activation", ImmediateActivation()}};
  const bool patched = PatchStaged(receiver_base, "receivers", receiver_id, body);
  if (patched) LOG(INFO) << "NMOS controller disconnected receiver " << receiver_id;
  return patched;
}

// This is the registry's view, which can trail a PATCH just accepted by the device.
std::string NmosConnectionController::ActiveSenderId(const std::string& receiver_id) {
  if (!query_) return {};
  const nlohmann::json receiver = query_->GetResource("receivers", receiver_id);
  const auto subscription = receiver.find("subscription");
  if (subscription == receiver.end() || !subscription->is_object()) return {};
  return TextMember(*subscription, "sender_id");
}

}  // namespace nmos
