#pragma once

// The record of one browser connection of the browser panel service: its
// token, the sign-in it is bound to with the role's allowance, its websocket
// and WebRTC peer, what its audio track brought (microphone channel, listen
// stream), the party lines it joined, and the offer it may hold until it is
// bound. Copyable; every field is guarded by the service's connection lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "web_users/ClientCapabilities.h"
#include "web_users/PanelConnectionPath.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/PanelKeys.h"
#include "panel/PanelProtocol.h"
#include "common/PanelMediaProfiles.h"
#include "net/IceAddresses.h"

class AudioChannel;
class BrowserSocket;

namespace orvex {
class ListenPacing;
class PanelVideo;
}
struct DecoderContext;

namespace orvex::rtc {
class PeerConnection;
class Track;
}  // namespace orvex::rtc

// The connected-address list of one connection: the endpoints a browser is
// told first, recomputed when its offer says where it reached the core.
class ConnectedEndpointsCell {
 public:
  ConnectedEndpointsCell(std::string host, std::uint16_t port);
  std::vector<orvex::IceEndpoint> get() const;
  std::vector<orvex::IceEndpoint> learnBrowser(const std::string& browserHost, std::optional<std::uint16_t> browserPort);

 private:
  const std::string host_;
  const std::uint16_t port_;
  mutable std::mutex mutex_;
  std::vector<orvex::IceEndpoint> endpoints_;
};

struct AudioConnection {
  std::uint32_t connectionId = 0;
  // Whether this connection's own lines are written (the panel sockets'
  // budget per remote address, taken when it opened).
  bool logged = true;
  std::string token;
  std::string userName;
  bool allPartyLines = false;
  std::unordered_set<std::uint32_t> allowedPartyLines;
  std::uint32_t roleId = 0;
  std::shared_ptr<BrowserSocket> socket;
  std::shared_ptr<orvex::rtc::PeerConnection> peer;
  std::shared_ptr<ConnectedEndpointsCell> connectedEndpoints;
  std::shared_ptr<orvex::rtc::Track> audioTrack;
  // What of the listen stream goes out to the audio track, and its timestamps.
  std::shared_ptr<orvex::ListenPacing> listenPacing;
  EntityKey micEntity = 0;
  AudioChannel* micChannel = nullptr;
  std::shared_ptr<DecoderContext> decoder;
  std::uint32_t listenStreamId = 0;
  // A track's open handler is making the listen stream: the tracks of an
  // offer with more than one audio section open at once, and one stream is
  // made for the connection, not one per track.
  bool listenStreamStarting = false;
  std::unordered_set<std::uint32_t> listenLines;
  std::unordered_set<std::uint32_t> talkLines;
  // Of those, the lines the panel joined with its own join messages. A line
  // that a key and such a join both hold stays joined until both let go: a
  // key's release leaves the panel's own join in place, and the panel's leave
  // leaves a held key talking or listening.
  std::unordered_set<std::uint32_t> joinedListenLines;
  std::unordered_set<std::uint32_t> joinedTalkLines;
  bool levelsEnabled = false;
  bool transcriptsEnabled = false;
  bool transcriptPartials = true;
  bool isMonitor = false;
  std::string monitorLabel;
  AudioChannelKey monitorSource{};
  bool monitorListening = false;
  std::string sessionTag;
  std::shared_ptr<const PanelKeySet> keySet;
  bool keysRequested = false;
  bool audioReady = false;
  std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
  bool keyRestoreSent = false;
  std::string clientKind;
  // What the page calls its device ("orvex.get_keys" "device"), shown on the
  // user's other panels when this one talks; empty when it gave none.
  std::string deviceName;
  ClientCapabilities capabilities;
  std::string lastKeysFrame;
  // Counts the keys frames that went out to the page, each counted once it
  // was handed to the socket: the page forgets its meters at every one, so
  // key levels built before it are sent again after it.
  std::uint64_t keysFramesSent = 0;
  std::string rolesSignature;
  // The party-line list the last push sent this socket, and the lists other
  // paths sent it (the page asking, a role switch), counted after each went
  // out: a push sends a list only when it differs from the one the page
  // holds, so a change of a line the page does not show sends it nothing.
  std::shared_ptr<const std::string> pushedPartyLines;
  const BrowserSocket* pushedPartyLinesTo = nullptr;
  std::uint64_t partyListsSentElsewhere = 0;
  // The remote mic kills asked in the current window (at most 3 a second).
  std::chrono::steady_clock::time_point rmkWindowStart{};
  std::uint32_t rmkCount = 0;
  std::unordered_map<std::uint32_t, KeyRuntime> keyRuntime;
  // Set, under the key lock, once the close has taken the connection's key
  // routes away: no key makes a route for it or to it from then on, as
  // nothing would take that route away again, and no call reaches it or
  // starts from it.
  bool closing = false;
  std::optional<orvex::PanelOffer> heldOffer;
  std::vector<orvex::PanelCandidate> heldCandidates;
  // Candidates came past the most a hold keeps (logged once a hold).
  bool heldCandidatesDropped = false;
  std::chrono::steady_clock::time_point holdDeadline{};
  bool offerHoldUsed = false;
  std::optional<orvex::panel_media::Resolved> mediaProfile;
  // The video codec the last profile frame named. It follows the panel
  // encryption as well as the profile: a role whose encryption is switched
  // changes it alone, and the panel is told that too.
  orvex::panel_media::VideoCodec mediaProfileCodec = orvex::panel_media::VideoCodec::vp8;
  std::uint32_t sendPtimeMs = 10;
  std::uint8_t sendCodec = 0;  // 0 Opus, 1 PCMU, 2 PCMA
  std::uint32_t sendClockRate = 48000;
  orvex::PanelConnectionPath path;
  // Panel encryption: the keys of the ML-KEM exchange and what was decided.
  std::optional<orvex::panel_crypto::PanelCryptoKeys> cryptoKeys;
  bool mediaCryptoRequested = false;
  bool encryptionDecisionDue = false;  // the audio track opened: a required role refuses from now
  bool encryptionAnnounced = false;
  // Held while the encryption is decided and announced, by whichever of the
  // hello, the sign-in and the audio track comes first: the others wait, so
  // the ready frame always follows the announcement. The hello holds it from
  // storing the keys until "orvex.mlkem_key" is sent, which therefore always
  // precedes "orvex.encryption".
  std::shared_ptr<std::mutex> encryptionDecision = std::make_shared<std::mutex>();
  bool textCryptoOn = false;
  // Texts on keys: reception asked by the panel, and the one-second send window.
  bool textMessagesEnabled = false;
  std::chrono::steady_clock::time_point textRateWindowStart{};
  std::uint32_t textRateCount = 0;
  // Calls on keys: the one-second window of calls started.
  std::chrono::steady_clock::time_point callRateWindowStart{};
  std::uint32_t callRateCount = 0;
  std::shared_ptr<orvex::panel_crypto::MediaCryptoState> mediaCrypto =
      std::make_shared<orvex::panel_crypto::MediaCryptoState>();
  // Video: the connection's windows and camera, whether it asked for the
  // source list, and the last source list sent to it.
  std::shared_ptr<orvex::PanelVideo> video;
  bool videoSourcesWanted = false;
  std::string lastVideoSourcesFrame;
};
