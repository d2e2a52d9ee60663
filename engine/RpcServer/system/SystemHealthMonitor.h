#pragma once

// The engine's watchdog over its own state. One thread looks once a second at
// PTP lock, the streams, packet forwarding, the media clocks shared by
// retimed streams, stream routing and SIP registrations, and every 5 seconds
// at the host (CPU, memory, disks, network interfaces) and the TLS
// certificate. What it finds it raises and clears in the SystemEventManager;
// each check owns one family of condition ids and sweeps the rest of its
// family after each pass. It reads the engine only through the callbacks of
// Sources; a check whose callback is empty does nothing, not even its sweep.
//
// Timed conditions need the bad reading on every pass for their hold time
// (PTP 5 s, a never-received stream 5 s, SIP 15 s, CPU and memory 30 s, a
// silent stream 30 s); a good reading restarts the count.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace audio_worker {
class GetInboundAudioStreamsResponse;
class GetOutboundAudioStreamsResponse;
class GetPacketForwardingStreamsResponse;
class GetOutgoingStreamsResponse;
class GetSystemInfoStreamResponse;
class PtpStatusResponse;
class RemoteAddress;
class RemoteConnectionLiveStatus;
class SipStatusUpdate;
}  // namespace audio_worker

class SystemHealthMonitor {
 public:
  // One packet forwarding stream retimed against a media clock.
  struct MediaClockBuffer {
    std::uint32_t session_id = 0;
    std::string stream_name;
    std::string clock_key;  // "source=<domain> local=<domain>"
    std::int32_t buffer_milliseconds = 0;
  };

  // The installed TLS certificate as the expiry check reads it.
  struct CertificateInfo {
    std::string subject;
    std::int64_t not_after_unix_ms = 0;
  };

  struct Sources {
    std::function<void(audio_worker::GetInboundAudioStreamsResponse*)> inbound_streams;
    std::function<void(audio_worker::GetOutboundAudioStreamsResponse*)> outbound_streams;
    std::function<void(audio_worker::GetPacketForwardingStreamsResponse*)> packet_forwarding_streams;
    std::function<std::vector<MediaClockBuffer>()> media_clock_buffers;
    std::function<void(audio_worker::GetOutgoingStreamsResponse*)> outgoing_streams;
    std::function<audio_worker::SipStatusUpdate()> sip_status;
    std::function<void(audio_worker::GetSystemInfoStreamResponse*)> system_info;
    std::function<audio_worker::PtpStatusResponse()> ptp_status;
    // The current certificate, nothing when none is installed.
    std::function<std::optional<CertificateInfo>()> certificate;

    // The members a running engine must set and left empty here: the host,
    // PTP and certificate always, the streams and SIP with the audio engine
    // (normal mode).
    std::vector<std::string> Unset(bool with_audio) const;
  };

  // The clocks of the passes; empty members read the real clocks.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<std::int64_t()> unix_ms;

    // A steady clock that runs `rate` times as fast as the real one from now
    // on (1: the real clock); the wall clock stays real.
    static Clock AtRate(int rate);
  };

  struct NicSample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t dropped = 0;  // rx_dropped + tx_dropped
    std::uint64_t errors = 0;   // rx_errors + tx_errors
  };

  explicit SystemHealthMonitor(Sources sources, Clock clock = {});
  ~SystemHealthMonitor();
  SystemHealthMonitor(const SystemHealthMonitor&) = delete;
  SystemHealthMonitor& operator=(const SystemHealthMonitor&) = delete;

  // Notes the start and runs the first pass at once, then one a second. A
  // second call while running does nothing.
  void Start();
  // Stops and joins the thread (it waits only for the pass in progress) and
  // notes the stop. A call while not running does nothing.
  void Stop();

  // One pass: PTP, the streams, SIP, and on the 5-second cadence the host and
  // the certificate. The thread calls it; tests call it with their clock.
  void Tick();

  // A configuration revision was published; a revision above the highest
  // seen is noted as a configuration change, except the publisher's first
  // (revision 1), the configuration the engine started with. Start
  // subscribes it to the process-wide configuration publisher, Stop
  // unsubscribes it.
  void ConfigurationRevision(std::uint64_t revision);

  // The network interfaces whose counter windows the monitor holds: those
  // sampled within the last five minutes.
  std::size_t InterfaceWindows() const;

 private:
  void Run();
  // The monitor's address: its id among the configuration publisher's subscribers.
  std::uint64_t SubscriberId() const { return reinterpret_cast<std::uintptr_t>(this); }
  void CheckPtp();
  static std::string OffClockText(const audio_worker::RemoteConnectionLiveStatus& status);
  // A sealed leg whose packets arrive but do not open plays nothing:
  // ": its 2254 packets do not open under this leg's key ...", or that they
  // came while it holds no key, else "".
  static std::string SealedText(const audio_worker::RemoteConnectionLiveStatus& status);
  // A stream of an independent clock whose packets are held until its media
  // clock offset is calibrated plays nothing meanwhile: "Calibrating ...,
  // at most 120 s ...", else "".
  static std::string CalibratingText(const audio_worker::RemoteConnectionLiveStatus& status);
  void CheckInbound();
  void CheckOutbound();
  void CheckPacketForwarding();
  void CheckMediaClockBuffers();
  void CheckStreamRouting();
  void CheckSip();
  void CheckHost();
  void CheckCertificates();
  void CheckConnection(const std::string& condition_id, const std::string& name,
                       const audio_worker::RemoteAddress& address, int entity_type, std::uint64_t session_id,
                       std::set<std::string>& keep);
  bool Held(const std::string& key, bool bad, std::chrono::nanoseconds hold);

  Sources sources_;
  Clock clock_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  // The steady time of the pass in progress.
  std::chrono::steady_clock::time_point now_{};
  std::map<std::string, std::chrono::steady_clock::time_point> held_since_;
  std::string last_grandmaster_;
  bool grandmaster_seen_ = false;
  // This core's own clock while PTP runs free, as last noted; empty while it
  // follows a grandmaster.
  std::string free_running_clock_;
  std::chrono::steady_clock::time_point next_host_check_{};
  std::map<std::string, std::vector<NicSample>> nic_history_;
  std::atomic<std::uint64_t> last_config_revision_{0};
};
