/*
 * Encrypts each packet with the leg's cipher and hands the sealed bytes to the wrapped sender.
 * Packets refused for want of a key, or because sealing failed, are counted on the leg, so that
 * count does not end with the sender. The first clock identity switches the wrapped sender to
 * greetings from above, and from then on SendAudio asks before each packet whether a new
 * connection is owed one.
 */
#include "OutputTransport/SecureOutputTransport.h"

#include "crypto/MlkemChannel.h"
#include "net/TcpFramer.h"

namespace {
// The pseudo-RTP form of a clock identity message before sealing: magic
// 5E AF 00 D6, BE32 body length, four zero bytes, then the 34-byte body.
constexpr std::uint8_t kSealedClockIdentityMagic[4] = {0x5E, 0xAF, 0x00, 0xD6};
}  // namespace

SecureOutputTransport::SecureOutputTransport(std::shared_ptr<IOutputTransport> inner,
                                             std::shared_ptr<LegSecurity> leg)
    : inner_(std::move(inner)), leg_(std::move(leg)) {
  scratch_.resize(1500 + MlkemChannel::kSealOverhead);
}

bool SecureOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                                      std::uint16_t sequence) {
  auto& cipher = leg_->cipher();
  if (!cipher.Ready()) {
    leg_->packets_unkeyed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The greeting goes first because the SRT sender withholds audio from a connection whose
  // greeting is due: sent after the packet, it would cost that connection the packet.
  if (identity_known_ && inner_->GreetingDue()) SendSealedIdentity(true);
  const std::size_t capacity = size + MlkemChannel::kSealOverhead;
  if (scratch_.size() < capacity) scratch_.resize(capacity);
  const std::size_t sealed = cipher.Seal(data, size, scratch_.data(), capacity);
  if (sealed == 0) {
    leg_->packets_unkeyed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return inner_->SendAudio(scratch_.data(), sealed, rtp_timestamp, sequence);
}

bool SecureOutputTransport::SendPtpMaster(const orvex::SourceClockIdentity& identity) {
  if (!inner_->SendsSourceClockIdentity()) return false;
  std::uint8_t encoded[TcpFramer::kClockIdentityMessageSize];
  TcpFramer::Framer::EncodeSourceClockIdentityInto(identity, encoded);
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept also while unkeyed or unconnected: the connections made later get it.
  identity_.fill(0);
  // Magic fills bytes 0 to 3, the length 4 to 7, zeros 8 to 11 and the body 12 to 45; the framer's
  // own header is left out.
  std::copy(std::begin(kSealedClockIdentityMagic), std::end(kSealedClockIdentityMagic), identity_.begin());
  TcpFramer::WriteBE32(identity_.data() + 4, static_cast<std::uint32_t>(sizeof(encoded) - TcpFramer::kHeaderSize));
  std::copy(encoded + TcpFramer::kHeaderSize, encoded + sizeof(encoded), identity_.begin() + 12);
  // Asked for once, before the first identity goes out, so that connections made later wait for a
  // copy sealed here.
  if (!identity_known_) inner_->GreetFromAbove();
  identity_known_ = true;
  return SendSealedIdentity(false);
}

bool SecureOutputTransport::SendSealedIdentity(bool greeting) {
  auto& cipher = leg_->cipher();
  if (!cipher.Ready()) return false;
  const std::size_t capacity = kPseudoRtpBytes + MlkemChannel::kSealOverhead;
  if (scratch_.size() < capacity) scratch_.resize(capacity);
  const std::size_t sealed = cipher.Seal(identity_.data(), identity_.size(), scratch_.data(), capacity);
  if (sealed == 0) return false;
  // Outside a greeting the identity travels as an ordinary packet, so the SRT sender counts it
  // among the packets sent.
  return greeting ? inner_->SendGreeting(scratch_.data(), sealed) : inner_->SendAudio(scratch_.data(), sealed, 0, 0);
}

std::string SecureOutputTransport::GetDescription() const {
  return inner_->GetDescription() + " (" + leg_->MethodName() + ")";
}

std::uint64_t SecureOutputTransport::GetDroppedPackets() const {
  return inner_->GetDroppedPackets() + leg_->packets_unkeyed.load(std::memory_order_relaxed);
}

orvex::ConnectionLiveStatus SecureOutputTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
  auto status = inner_->GetLiveStatus(destination);
  leg_->ApplyStatus(status);
  return status;
}

std::shared_ptr<IOutputTransport> SecureLeg(std::shared_ptr<IOutputTransport> sender,
                                            const std::shared_ptr<LegSecurity>& leg) {
  if (!sender || !leg) return sender;
  return std::make_shared<SecureOutputTransport>(std::move(sender), leg);
}
