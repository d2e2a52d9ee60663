#pragma once

#include <optional>
#include <shared_mutex>

#include "timing/PtpSockets.h"

namespace orvex {

// The PTP sockets over UDP/IPv4, or UDP/IPv6 per IEEE 1588 Annex E. Each
// descriptor sits in a cell with a reader/writer lock: receives and sends use it
// under the shared lock, open and close take the exclusive lock.
class PtpUdpSockets final : public PtpSockets {
 public:
  explicit PtpUdpSockets(PtpSocketConfig config);
  ~PtpUdpSockets() override;

  bool Open(PtpSocketKind kind, bool log_failures) override;
  bool IsOpen(PtpSocketKind kind) const override;
  bool Join(PtpSocketKind kind) override;
  void Leave(PtpSocketKind kind) override;
  long Receive(PtpSocketKind kind, std::uint8_t* buffer, std::size_t capacity, int& error) override;
  bool SendEvent(const std::uint8_t* data, std::size_t length, int& error) override;
  void Shutdown(PtpSocketKind kind) override;
  void Close(PtpSocketKind kind) override;

 private:
  struct Cell {
    mutable std::shared_mutex lock;
    std::optional<int> descriptor;
  };
  Cell& CellOf(PtpSocketKind kind) { return kind == PtpSocketKind::kGeneral ? general_ : event_; }
  const Cell& CellOf(PtpSocketKind kind) const {
    return kind == PtpSocketKind::kGeneral ? general_ : event_;
  }

  const PtpSocketConfig config_;
  Cell general_;
  Cell event_;
};

}  // namespace orvex
