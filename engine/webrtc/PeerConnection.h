#pragma once

// One browser's WebRTC peer connection, answering side only: the browser
// offers, the engine answers as an ICE-lite host on the shared media port.
// setRemoteDescription checks the offer at once (throwing
// std::invalid_argument for one it cannot answer) and does the rest on the
// signalling thread: one Track per audio or video section (onTrack, whose
// edits of the track's description the answer then carries), the answer
// (onLocalDescription), the host candidates (onLocalCandidate) and the
// gathering states. State changes come from the packet thread through the
// signalling thread as well.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/Configuration.h"
#include "webrtc/Description.h"

namespace orvex::rtc {

class PeerTransport;
class Track;

class PeerConnection {
 public:
  enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
  enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

  // Opens (or shares) the port of config.portRangeBegin; throws
  // std::runtime_error when it cannot be opened.
  explicit PeerConnection(Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void setRemoteDescription(const Description& offer);
  // ICE-lite: the browser's candidates are checked for form and kept; the
  // browser's own checks find the path.
  void addRemoteCandidate(const Candidate& candidate);
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  State state() const;
  GatheringState gatheringState() const;
  void close();

  void onLocalDescription(std::function<void(Description)> callback);
  void onLocalCandidate(std::function<void(Candidate)> callback);
  void onStateChange(std::function<void(State)> callback);
  void onGatheringStateChange(std::function<void(GatheringState)> callback);
  void onTrack(std::function<void(std::shared_ptr<Track>)> callback);

  // Diagnostics and tests.
  std::uint16_t localPort() const;
  std::uint64_t refusedPackets() const;
  std::string failure() const;
  // The browser's checks arrive from one of its relayed candidates.
  bool remoteIsRelayed() const;
  std::vector<std::shared_ptr<Track>> tracks() const;
  // The local ICE credentials (fixed for the connection's life).
  const std::string& localUfrag() const;
  const std::string& localPwd() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The host addresses candidates are made for; tests may fix the list.
void SetHostAddressesForTests(std::vector<std::string> addresses);

}  // namespace orvex::rtc
