#pragma once

// Seals every packet of one encrypted leg, and its source clock identity
// messages, before the real sender. Sealing and sending happen under one
// mutex (a channel's sealing context is not thread-safe) into a scratch
// buffer that only grows, so the steady path allocates nothing. The last
// identity is kept: a connection the sender makes anew gets it, freshly
// sealed, ahead of its first packet (a copy sealed before would fall behind
// the receiver's replay window).

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "net/TcpFramer.h"
#include "stream_security/LegSecurity.h"
#include "OutputTransport/IOutputTransport.h"

class SecureOutputTransport : public IOutputTransport {
 public:
  SecureOutputTransport(std::shared_ptr<IOutputTransport> inner, std::shared_ptr<LegSecurity> leg);

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool SendPtpMaster(const orvex::SourceClockIdentity& identity) override;
  bool SendsSourceClockIdentity() const override { return inner_->SendsSourceClockIdentity(); }
  bool IsReady() const override { return inner_->IsReady(); }
  bool HandlesRtpPacketization() const override { return inner_->HandlesRtpPacketization(); }
  std::uint32_t GetDesiredJitterMs() const override { return inner_->GetDesiredJitterMs(); }
  std::string GetLastError() const override { return inner_->GetLastError(); }
  std::string GetDescription() const override;
  std::uint64_t GetDroppedPackets() const override;
  bool ReconnectsAutomatically() const override { return inner_->ReconnectsAutomatically(); }
  std::string StartRefusal() const override { return inner_->StartRefusal(); }
  std::optional<std::uint8_t> MulticastTtl() const override { return inner_->MulticastTtl(); }
  std::optional<std::uint16_t> SourcePort() const override { return inner_->SourcePort(); }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

  const std::shared_ptr<LegSecurity>& leg() const { return leg_; }

 private:
  // The pseudo-RTP form of a clock identity message before sealing.
  static constexpr std::size_t kPseudoRtpBytes = 12 + TcpFramer::kClockIdentityBodySize;  // 46

  // Mutex held: seals the kept identity and sends it to every connection, or
  // as the greeting of those made anew.
  bool SendSealedIdentity(bool greeting);

  std::shared_ptr<IOutputTransport> inner_;
  std::shared_ptr<LegSecurity> leg_;
  std::mutex mutex_;
  std::vector<std::uint8_t> scratch_;
  // The last identity in its pseudo-RTP form; guarded by the mutex.
  std::array<std::uint8_t, kPseudoRtpBytes> identity_{};
  bool identity_known_ = false;
};

// The sender wrapped for the leg, or the sender itself when either is empty.
std::shared_ptr<IOutputTransport> SecureLeg(std::shared_ptr<IOutputTransport> sender,
                                            const std::shared_ptr<LegSecurity>& leg);
