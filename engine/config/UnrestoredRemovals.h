#pragma once

// How a remove call reaches the stored entries that the start-up restore
// could not bring back (kept in the stored document, not running): the
// service that keeps them installs its forgetter here, and every remove call
// of the API asks it for the ids it removes, running or not. An id it forgot
// is no longer stored, and the call answers as for a running one. Without a
// forgetter (no such service, or before it is made) nothing is forgotten.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class UnrestoredRemovals {
 public:
  // The kinds of entry a remove call names by id.
  enum class Kind {
    kTone,
    kInboundStream,
    kOutboundStream,
    kInputDevice,
    kOutputDevice,
    kPartyLine,
    kPanel,
    kRecorder,
    kAudioFile,
    kPacketForwarder,
    kSipAccount,
    kRoutingIncoming,
    kRoutingOutgoing,
    kDuplexStream,
    kVideoInboundStream,
    kVideoOutboundStream,
    kVideoRecording,
    kTranscriber,
    kVideoFile,
    kWebcam,
    kAutomationRule,
  };
  // Forgets the kept entry of the kind and id (and what is kept on its
  // channels) and stores the document without it; true when one was kept.
  using Forgetter = std::function<bool(Kind, std::int64_t)>;
  // The same for the inbound streams, which a remove call names by their
  // source address and port.
  using InboundForgetter = std::function<bool(const std::string& address, std::int32_t port)>;

  static UnrestoredRemovals& Instance();

  void Install(Forgetter forgetter, InboundForgetter inbound);
  // Waits for a forget in progress; none runs afterwards.
  void Uninstall();
  bool Forget(Kind kind, std::int64_t id);
  // A remove call's outcome for one id: whether the running entity went
  // (running_removed) or a kept one of the id did. The kept one is asked for
  // either way, so an entry added again and removed before a save leaves no
  // kept copy behind to come back.
  bool Removed(Kind kind, std::int64_t id, bool running_removed);
  bool RemovedInbound(const std::string& address, std::int32_t port, bool running_removed);

 private:
  std::mutex mutex_;
  Forgetter forgetter_;
  InboundForgetter inbound_;
};
