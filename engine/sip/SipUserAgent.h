#pragma once

// One SIP account of the engine with at most one call at a time: the account
// and its URIs, registration (or peer-to-peer operation), outgoing calls, the
// answers to an incoming INVITE, answering by Call-ID, hang-up, and the call's
// media: Opus audio and telephone events over RTP, the caller's voice written
// into the account's receive channel at the media-clock index, and a per-call
// sending thread that mixes the channels routed into the call at the playout
// point and sends them as Opus.
//
// Every libre object of the agent lives on the process's libre loop
// (net/LibreLoop): the loop thread runs every SIP and RTP callback; other
// threads hand their SIP work to it (RunInLoop). The sending thread never
// touches libre: it writes its RTP packets straight to the RTP socket's
// descriptor from buffers made before the call.
//
// RTP is taken from the remote address the SDP named, with the payload numbers
// negotiated for Opus and telephone events. When nothing has come from that
// address, the call latches once onto the first source that sends the
// negotiated Opus number (symmetric RTP: a phone behind NAT or a media relay)
// and sends there too. Everything else is dropped, counted in the call's
// statistics, and logged once per call.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioMixer.h"
#include "config/SipAccountConfig.h"
#include "timing/RtpStreamStats.h"
#include "sip/SipDialogLogBudget.h"

class AudioChannel;
class AudioFormatConverter;
class AutomationManager;

namespace orvex {
class AudioTuning;
}

struct sip;
struct sipsess;
struct sipsess_sock;
struct sipreg;
struct sip_msg;
struct sdp_session;
struct sdp_media;
struct rtp_sock;
struct rtp_header;
struct rtcp_msg;
struct tmr;
struct mbuf;
struct sa;

class SipUserAgent {
 public:
  using IncomingCallCallback = std::function<void(std::uint32_t session_id, const std::string& from_uri,
                                                  const std::string& from_display_name, const std::string& call_id)>;
  using DtmfCallback = std::function<void(std::uint32_t session_id, char key, std::uint32_t duration_ms)>;
  // (gain dB, source) pairs of one send channel, the mixer's source list.
  using SendList = std::vector<std::pair<float, AudioChannel*>>;

  // Registration states; the SIP service reports each one higher.
  static constexpr std::uint32_t kNotRegistered = 0;
  static constexpr std::uint32_t kRegistering = 1;
  static constexpr std::uint32_t kRegistered = 2;
  static constexpr std::uint32_t kRegistrationFailed = 3;
  static constexpr std::uint32_t kNoRegistrar = 5;

  // Local payload numbers of the offer; a peer's own numbers replace them once negotiated.
  static constexpr std::uint8_t kOpusPayload = 96;
  static constexpr std::uint8_t kTelephoneEventPayload = 101;
  // Telephone events on an 8 kHz clock, the only rate many phones and soft
  // clients take beside Opus.
  static constexpr std::uint8_t kTelephoneEvent8kPayload = 102;
  static constexpr std::uint32_t kNarrowEventRate = 8000;
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kFramesPer20Ms = 960;
  // The longest Opus packet a peer may send (120 ms at 48 kHz): what the call
  // decodes, whatever packet time it sends itself.
  static constexpr std::uint32_t kMaxOpusFrames = 5760;
  // The sending thread re-bases its timestamps beyond these gaps (packets).
  static constexpr std::int32_t kMaxBehindPackets = 100;
  static constexpr std::int32_t kMaxAheadPackets = 2;
  // Packets one wake-up of the sending thread may send.
  static constexpr int kMaxBurst = 100;
  // Packets of one telephone event: three growing, then the end packet three times.
  static constexpr int kEventPackets = 6;

  // The ringing incoming call that waits for an answer.
  struct PendingCall {
    std::string call_id;
    std::string from_uri;
    std::string from_display_name;
    bool had_offer = false;
  };

  // The current call's details, read by the SIP service.
  struct CallInfo {
    std::string call_id;
    std::string from_uri;
    std::string from_display_name;
    std::string to_uri;
    std::string to_display_name;
    std::chrono::steady_clock::time_point start_time{};
    bool incoming = false;
    bool established = false;
  };

  // The call's Opus buffers and the receive decoder (made on the first audio packet).
  class OpusCodec {
   public:
    static constexpr std::size_t kEncodeBytes = 4000;
    std::array<std::uint8_t, kEncodeBytes> encode_buffer{};
    std::array<float, kMaxOpusFrames> decode_buffer{};
    std::unique_ptr<AudioFormatConverter> decoder;
  };

  // The call's send channels (only index 0: calls are mono), their lock and the
  // mixer (made anew for the packet size of each call's sending thread).
  class AudioData {
   public:
    AudioData() : mixer(kSampleRate, kFramesPer20Ms) {}
    std::vector<SendList> send_channels;
    std::mutex send_lock;
    AudioMixer mixer;
  };

  // Counters of received packets the current call refused.
  struct DropCounters {
    std::atomic<std::uint64_t> foreign_source{0};   // not from the call's peer
    std::atomic<std::uint64_t> foreign_payload{0};  // a payload number that was not negotiated
    std::atomic<std::uint64_t> undecodable{0};      // audio from the peer that did not decode as Opus
    std::uint64_t total() const { return foreign_source.load() + foreign_payload.load() + undecodable.load(); }
    void reset() {
      foreign_source = 0;
      foreign_payload = 0;
      undecodable = 0;
    }
  };

  // One telephone-event payload (RFC 4733) of packet k (0..5) of an event at F frames per packet.
  static std::array<std::uint8_t, 4> TelephoneEventPayload(std::uint8_t event, int k, std::uint32_t frames);
  // The event code of a key (0-9, *, #, A-D, a-d); none for any other key.
  static std::optional<std::uint8_t> DtmfEventOf(char key);
  // The key of a received event code ('?' beyond 15).
  static char DtmfKeyOf(std::uint8_t event);
  // Whether a caller is admitted by the allow list (see the agent's rules).
  static bool CallerMatchesAllowList(const std::vector<std::string>& allow_list, const std::string& caller);
  // The media-clock index the sending thread sends next at a PTP time: the
  // last whole packet boundary less the playout delay rounded up to packets.
  static std::uint32_t TargetTimestamp(std::int64_t ptp_seconds, std::int64_t ptp_nanoseconds, std::uint32_t rate,
                                       std::uint32_t frames, std::int64_t delay_ms);

  // Runs libre work on the loop thread (at once when already there or inside
  // such work) and waits for it.
  static void RunInLoop(const std::function<void()>& work);

  SipUserAgent(const SipAccountConfig& account, std::shared_ptr<orvex::AudioTuning> tuning);
  ~SipUserAgent();
  SipUserAgent(const SipUserAgent&) = delete;
  SipUserAgent& operator=(const SipUserAgent&) = delete;

  void setSipStack(struct sip* stack) { sip_stack_ = stack; }
  void setSessionSocket(struct sipsess_sock* socket) { session_socket_ = socket; }
  void setAutomationManager(std::shared_ptr<AutomationManager> automation) { automation_ = std::move(automation); }
  void setIncomingCallCallback(IncomingCallCallback callback);
  void setDtmfCallback(DtmfCallback callback);
  // Called (with the session id) once the end of a call has emptied the send
  // channels, so that routes held beyond one call (party lines, panel keys:
  // the manager's activator table) are put back for the next one.
  using SendRoutesClearedCallback = std::function<void(std::uint32_t session_id)>;
  void setSendRoutesClearedCallback(SendRoutesClearedCallback callback);

  // On the loop: the RTP socket and the local SDP; 0 or an error number.
  int initialize();
  // On the loop: REGISTER (nothing for a peer-to-peer account); 0 or an error number.
  int registerAccount();
  // Any thread: places a call; 0, EBUSY or an error number.
  int call(const std::string& destination_uri);
  // On the loop: a new INVITE addressed to this account.
  void handleIncomingInvite(const struct sip_msg* request);
  // Whether an INVITE may reach this account at all: one from its registrar
  // (the address and port its registration was last accepted from), from a
  // caller its allow_list names, or, on a peer-to-peer account with an empty
  // list, from anyone. Any other is answered as an INVITE for an unknown user is, so that
  // the answers name no account.
  bool admitsInvite(const struct sip_msg* request) const;
  // On the loop: answers the ringing call with this Call-ID.
  bool answerCall(const std::string& call_id);
  // Any thread.
  void hangup();
  void shutdown();
  bool getCallInfo(CallInfo& out) const;
  bool hasPendingCall() const;
  std::string getPendingCallId() const;
  // Whether a call session exists (ringing, calling or established).
  bool hasCallSession() const { return call_session_.load() != nullptr; }
  const std::string& getSipUri() const { return sip_uri_; }
  void setUsername(const std::string& username);
  void setPassword(const std::string& password);
  void setDomain(const std::string& domain);

  // Media operations. A refused key gives its reason when one is asked for.
  bool sendDtmf(char key, std::string* reason = nullptr);
  bool add_send_channel(unsigned index, AudioChannel* channel, float gain_db);
  bool remove_send_channel(unsigned index, AudioChannel* channel);
  bool adjust_send_channel_gain(unsigned index, AudioChannel* channel, float gain_db);
  bool remove_send_source(const AudioChannel* channel);
  std::vector<SendList> get_send_channels();
  void add_receive_channel(AudioChannel* channel);
  std::vector<AudioChannel*> get_receive_channels();
  void release_receive_channels();

  std::uint8_t channel_count() const { return channels_; }
  std::uint32_t registration_state() const { return registration_state_.load(); }
  const orvex::RtpStreamStats& receive_statistics() const { return receive_stats_; }
  const DropCounters& drop_counters() const { return drops_; }
  const SipAccountConfig& account() const { return account_; }
  std::uint32_t session_id() const { return account_.session_id; }
  const std::string& username() const { return account_.username; }

  // One received RTP packet (the libre handler's work, also reached by tests).
  void HandleRtp(const sockaddr_storage& from, bool marker, std::uint8_t payload_type, std::uint16_t sequence,
                 std::uint32_t timestamp, const std::uint8_t* payload, std::size_t size, std::uint32_t ssrc = 0);
  // One received RTCP packet: from the peer's host, it shows the peer is there.
  void HandleRtcp(const sockaddr_storage& from);
  // Test seams: the call's negotiated peer without SIP, a packet sink in place
  // of the RTP socket, and the sending thread started as an established call starts it.
  using PacketSink = std::function<void(const std::uint8_t* packet, std::size_t size, const sockaddr_storage& to)>;
  void SetNegotiatedForTesting(const sockaddr_storage& remote, std::uint8_t opus_payload,
                               std::uint8_t event_payload, std::uint32_t frames_per_packet,
                               std::uint32_t event_rate = kSampleRate);
  void SetPacketSinkForTesting(PacketSink sink) { packet_sink_ = std::move(sink); }
  void StartSendingForTesting() { start_sending(); }
  void StopSendingForTesting() { stop_sending(); }
  // Runs on call()'s own thread once the INVITE has left and the loop is free
  // again, before call() returns: a test holds the caller there while the
  // peer's answer is handled on the loop.
  void SetInviteSentHookForTesting(std::function<void()> hook) { invite_sent_hook_ = std::move(hook); }

  // How long a call may ring unanswered before the agent ends it: an
  // incoming one with 480 to the caller, an outgoing one with a CANCEL to the
  // callee. A call nobody answers, a caller that never cancels or a callee
  // gone after its provisional answer (the SIP stack waits for its final
  // answer for ever) holds the account's one call for no longer. The
  // environment variable ORVEX_SIP_RING_MS gives every agent another (a test
  // that judges the end of a ringing call in seconds); tests of the agent set
  // it on one. Takes effect from the next ringing call.
  static constexpr std::chrono::milliseconds kRingLimit{60'000};
  void setRingLimit(std::chrono::milliseconds limit) { ring_limit_ms_ = limit.count(); }
  // How long an established call may hear nothing from its peer, neither
  // RTP nor RTCP, before the agent ends it (BYE): a peer that vanished
  // without a BYE (power cut, network gone) would otherwise keep the call
  // shown as connected, and the account answering every other caller 486,
  // until someone hung up by hand. A peer holding the call still sends RTCP.
  // ORVEX_SIP_MEDIA_SILENCE_MS gives every agent another (tests); takes
  // effect from the next established call.
  static constexpr std::chrono::milliseconds kMediaSilenceLimit{60'000};
  // How long after a registrar granted no binding (0 s) the account asks again.
  static constexpr std::chrono::milliseconds kRegistrationRetry{30'000};
  void setMediaSilenceLimit(std::chrono::milliseconds limit) { media_silence_limit_ms_ = limit.count(); }

 private:
  // Negotiated media of the current call, read by the sending thread and the receive path.
  struct Remote {
    sockaddr_storage address{};  // where the call's RTP goes: the SDP's address, or the latched source
    bool known = false;
    bool negotiated = false;     // a call's media was negotiated
    sockaddr_storage sdp_address{};
    bool sdp_known = false;
    bool latched = false;        // address is the source the call latched onto
    bool sends = true;           // the negotiated direction lets us send (not on hold: sendonly or inactive)
    std::uint8_t opus_payload = kOpusPayload;
    std::uint8_t event_payload = kTelephoneEventPayload;
    std::uint32_t event_rate = kSampleRate;  // the negotiated clock of telephone events
  };
  struct EventState {
    bool active = false;
    std::uint8_t code = 0;
    int k = 0;
    std::uint32_t timestamp = 0;
  };

  // libre handlers.
  static int auth_handler_static(char** user, char** pass, const char* realm, void* arg);
  static void register_handler_static(int err, const struct sip_msg* msg, void* arg);
  static int offer_handler_static(struct mbuf** desc, const struct sip_msg* msg, void* arg);
  static int answer_handler_static(const struct sip_msg* msg, void* arg);
  static void progress_handler_static(const struct sip_msg* msg, void* arg);
  static void establish_handler_static(const struct sip_msg* msg, void* arg);
  static void close_handler_static(int err, const struct sip_msg* msg, void* arg);
  static void rtp_handler_static(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg);
  static void rtcp_handler_static(const struct sa* src, struct rtcp_msg* msg, void* arg);

  void connect_handler(const struct sip_msg* request);
  int offer_handler(struct mbuf** desc, const struct sip_msg* msg);
  int answer_handler(const struct sip_msg* msg);
  void establish_handler(const struct sip_msg* msg);
  void close_handler(int err, const struct sip_msg* msg);
  // Decodes the peer's session description (an offer or an answer) into the
  // call's SDP session, its Opus formats read as opus/48000/2.
  int decode_remote(struct mbuf* body, bool offer);
  void update_media();
  void setup_audio_format_from_sdp();
  void refresh_remote_addr();
  bool remote_offers_opus() const;
  // Why the peer's audio cannot be carried (the SDP puts it where the call's
  // one RTP socket cannot reach, an IPv6 address, or refuses it with port 0),
  // else empty.
  std::string unusable_remote_media() const;
  void process_incoming_audio(std::uint16_t sequence, std::uint32_t timestamp, const std::uint8_t* payload,
                              std::size_t size);
  void dtmf_handler(std::uint8_t event, std::uint32_t duration_samples, std::uint32_t event_rate);
  void reset_call_state();
  // Drops the call's details; automation hears of the end of every session
  // that existed, connected or not.
  void forget_call(bool session_existed);
  // The sender check of one received packet; false drops it (loop thread).
  bool accept_sender(const sockaddr_storage& from, std::uint8_t payload_type, Remote& remote);
  void terminate();
  void start_sending();
  void stop_sending();
  void sending_thread_func();
  // One wake-up of the sending thread at target timestamp T.
  void send_due(std::uint32_t target, std::uint32_t frames, std::uint32_t rate, AudioFormatConverter& encoder);
  void send_rtp(const Remote& remote, bool marker, std::uint8_t payload_type, std::uint32_t timestamp,
                const std::uint8_t* payload, std::size_t size);
  std::uint32_t playout_delay_samples(std::uint32_t rate) const;
  std::string tag() const;

  // The account's URI and the user part of its Contact from its username
  // and domain (the username escaped as a URI's user part).
  void set_uris();

  SipAccountConfig account_;
  std::shared_ptr<orvex::AudioTuning> tuning_;
  // The username as its URIs carry it (orvex::sip::UriUser).
  std::string uri_user_;
  std::string sip_uri_;
  std::string registrar_uri_;
  std::shared_ptr<AutomationManager> automation_;
  struct sipsess_sock* session_socket_ = nullptr;
  struct sdp_session* sdp_ = nullptr;
  struct sdp_media* sdp_media_ = nullptr;
  std::atomic<struct sipsess*> call_session_{nullptr};
  struct sipreg* registration_ = nullptr;
  struct sip* sip_stack_ = nullptr;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex pending_lock_;
  std::unique_ptr<PendingCall> pending_call_;
  std::mutex callback_lock_;
  IncomingCallCallback incoming_callback_;
  DtmfCallback dtmf_callback_;
  SendRoutesClearedCallback send_routes_cleared_callback_;
  mutable std::mutex call_info_lock_;
  // The transport, address and port ("UDP a.b.c.d:port") the last accepted
  // registration came back over: where the registrar or proxy sends this
  // account's calls from. Empty until one did. Guarded by call_info_lock_.
  std::string registrar_address_;
  bool fromRegistrar(const struct sip_msg* request) const;
  // An answered call whose ACK has not come: ended when it does not come
  // within kAckWait (loop thread).
  static void ack_timeout_static(void* arg);
  void ack_timeout();
  struct tmr* ack_timer_ = nullptr;
  std::string awaiting_ack_call_id_;
  // A ringing call nobody answers, either way: ended at ring_limit_ (loop thread).
  static void ring_timeout_static(void* arg);
  void ring_timeout();
  struct tmr* ring_timer_ = nullptr;
  // An established call whose peer has gone silent: ended at
  // media_silence_limit_ (loop thread). last_heard_ms_ is the loop's clock
  // (tmr_jiffies) at the peer's last RTP or RTCP packet.
  static void media_silence_static(void* arg);
  void media_silence();
  struct tmr* media_timer_ = nullptr;
  std::uint64_t last_heard_ms_ = 0;
  // The call's peer has sent RTCP in this call (loop thread): one that does
  // goes on sending it while it holds the call, so its silence then counts.
  bool rtcp_heard_ = false;
  std::atomic<std::int64_t> media_silence_limit_ms_{kMediaSilenceLimit.count()};
  // Ends the current dialog, one its peer has not confirmed with an ACK, with
  // a BYE (loop thread); an established one ends with the session's release.
  void send_bye(const char* to_whom);
  // The registration's granted lifetime, restarted by every accepted
  // REGISTER: when it runs out first, the account is no longer registered
  // (loop thread).
  static void registration_lapsed_static(void* arg);
  struct tmr* registration_timer_ = nullptr;
  // A registrar that accepts the REGISTER but grants our binding 0 s keeps
  // none, and the SIP stack would refresh it at once, thousands of times a
  // second: the registration is given up (loop thread) and asked for again
  // after kRegistrationRetry.
  static void registration_retry_static(void* arg);
  struct tmr* registration_retry_timer_ = nullptr;
  std::uint64_t registration_retry_ms_ = kRegistrationRetry.count();
  bool registration_given_up_ = false;
  bool grants_no_binding(const struct sip_msg* response) const;
  std::atomic<std::int64_t> ring_limit_ms_;
  // What the current dialog may make the agent log (loop thread).
  SipDialogLogBudget dialog_log_;
  bool dialog_up_ = false;  // the call is established: what comes now is budgeted
  bool dialog_line(SipDialogLogBudget::Kind kind, std::string* note);
  std::atomic<std::uint32_t> registration_state_{kNotRegistered};
  std::unique_ptr<CallInfo> call_info_;

  // Media.
  std::mutex receive_lock_;
  std::vector<AudioChannel*> receive_channels_;
  struct rtp_sock* rtp_ = nullptr;
  int rtp_fd_ = -1;
  std::uint32_t ssrc_ = 0;
  std::uint16_t sequence_ = 0;
  // Keys waiting to be sent, a fixed ring: the sending thread takes them without allocating.
  static constexpr std::size_t kDtmfQueueSize = 64;
  std::mutex dtmf_lock_;
  std::array<std::uint8_t, kDtmfQueueSize> dtmf_queue_{};
  std::size_t dtmf_head_ = 0;   // next to send
  std::size_t dtmf_count_ = 0;  // queued
  std::atomic<bool> media_active_{false};
  mutable std::mutex remote_lock_;
  Remote remote_;
  OpusCodec codec_;
  AudioData audio_;
  std::uint8_t channels_ = 1;
  // Written by negotiation on the loop, read by gRPC threads and the sending thread's start.
  std::atomic<std::uint32_t> sample_rate_{kSampleRate};
  std::atomic<std::uint32_t> frames_per_packet_{kFramesPer20Ms};
  // Receive placement (loop thread only).
  bool placed_ = false;
  std::int32_t offset_ = 0;
  std::int64_t window_start_ns_ = 0;
  std::int32_t window_min_ = 0;
  orvex::RtpStreamStats receive_stats_;
  DropCounters drops_;
  // Per call, loop thread only: whether the SDP's address has sent, and
  // whether a foreign sender, a foreign payload number, a packet that did not
  // decode and one of an unexpected length were logged (the peer sends as
  // many as it likes: each is logged once a call, then only counted).
  bool heard_sdp_source_ = false;
  bool foreign_source_logged_ = false;
  bool foreign_payload_logged_ = false;
  bool undecodable_logged_ = false;
  bool odd_length_logged_ = false;
  // The SSRC of the call's received audio (loop thread only, per call).
  bool audio_source_known_ = false;
  std::uint32_t audio_ssrc_ = 0;
  bool source_change_logged_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{true};
  std::thread sending_thread_;
  bool dtmf_reported_ = false;
  std::uint32_t last_dtmf_timestamp_ = 0;
  // Sending thread only: the packet being built and the event in progress.
  std::array<float, kFramesPer20Ms> mix_buffer_{};
  std::array<std::uint8_t, 12 + OpusCodec::kEncodeBytes> packet_buffer_{};
  std::uint32_t next_timestamp_ = 0;
  EventState event_;
  int wakeups_ = 0;
  PacketSink packet_sink_;
  std::function<void()> invite_sent_hook_;
};
