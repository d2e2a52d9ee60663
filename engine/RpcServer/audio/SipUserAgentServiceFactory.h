#pragma once

// What the RPC thread needs to build audio_worker.SipUserAgentService, without
// the generated API: the class is in SipUserAgentService.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class AES67Worker;
class AudioChannelManager;
class SipUserAgent;

namespace audio_worker {
class SipAccount;
class SipStatusUpdate;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

// `accounts_added` is told the session ids of the accounts each AddSipAccounts
// call added (the configured party-line members on their channels join then).
using SipAccountsAdded = std::function<void(const std::set<std::uint32_t>&)>;
std::unique_ptr<grpc::Service> MakeSipUserAgentService(std::shared_ptr<AES67Worker> worker,
                                                       std::shared_ptr<AudioChannelManager> channels,
                                                       SipAccountsAdded accounts_added);
// The SIP status of every account, for the health monitor (the service must outlive the reader).
std::function<audio_worker::SipStatusUpdate()> SipStatusReaderOf(grpc::Service& service);
// Fills one account of the full configuration from its user agent.
bool ExtractSipAccount(std::uint32_t session_id, const std::shared_ptr<SipUserAgent>& agent,
                       audio_worker::SipAccount* account);
