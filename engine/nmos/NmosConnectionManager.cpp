#include "nmos/NmosConnectionManager.h"

#include <cctype>
#include <climits>

#include "nmos/NmosResource.h"

namespace nmos {

namespace {

bool ReadDigits(const std::string& text, long long& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (value > (LLONG_MAX - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}
}  // namespace

bool ParseTaiTimestamp(const std::string& text, long long& nanoseconds) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  long long seconds = 0;
  long long fraction = 0;
  if (!ReadDigits(text.substr(0, colon), seconds) || !ReadDigits(text.substr(colon + 1), fraction)) return false;
  if (fraction >= kNanosecondsPerSecond || seconds > (LLONG_MAX - fraction) / kNanosecondsPerSecond) return false;
  nanoseconds = seconds * kNanosecondsPerSecond + fraction;
  return true;
}

NmosConnectionManager::NmosConnectionManager(std::shared_ptr<OutboundStreamManager> outbound,
                                             std::shared_ptr<InboundStreamManager> inbound,
                                             std::shared_ptr<NmosIdStore> ids)
    : outbound_(std::move(outbound)), inbound_(std::move(inbound)), ids_(std::move(ids)) {}

void NmosConnectionManager::Initialize(const std::string& host, std::uint8_t multicast_ttl) {
  host_ = host;
  multicast_ttl_ = multicast_ttl;
}

void NmosConnectionManager::RegisterRoutes(orvex::http::Server&) {}
void NmosConnectionManager::Refresh() {}
void NmosConnectionManager::ProcessDueActivations() {}

std::optional<NmosNodeManager::Subscription> NmosConnectionManager::SubscriptionFor(const std::string&) const {
  return std::nullopt;
}

void NmosConnectionManager::SetEventSenders(EventSenderProvider provider) { event_senders_ = std::move(provider); }
void NmosConnectionManager::SetOnActivated(Activated callback) { on_activated_ = std::move(callback); }

}  // namespace nmos
