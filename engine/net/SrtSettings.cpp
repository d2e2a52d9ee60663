#include "net/SrtSettings.h"

#include "config/ServiceUtils.h"
#include "logging/Log.h"

namespace orvex::srt_transport {
namespace {

constexpr std::int32_t kTcpRoleListen = 2;
}  // namespace

bool ValidateSrtSettings(const SrtSettingsConfig& settings, std::string& error) {
  error = settings.Problem();
  return error.empty();
}

std::string BuildFecFilter(const SrtFecConfig& fec) {
  if (fec.cols == 0) return {};
  std::string text = "fec,cols:" + std::to_string(fec.cols);
  if (fec.rows != 0) text += ",rows:" + std::to_string(fec.rows);
  if (fec.layout == 1) text += ",layout:even";
  if (fec.layout == 2) text += ",layout:staircase";
  if (fec.arq == 1) text += ",arq:onreq";
  if (fec.arq == 2) text += ",arq:always";
  if (fec.arq == 3) text += ",arq:never";
  return text;
}

SrtOptions MakeSrtOptions(const SrtSettingsConfig& settings, const orvex::SystemConfigCertificates& certificates,
                          std::uint8_t dscp) {
  SrtOptions options;
  options.dscp = dscp;
  if (settings.latency_ms > 0) options.latency_ms = settings.latency_ms;
  if (settings.connect_timeout_ms > 0) options.connect_timeout_ms = settings.connect_timeout_ms;
  if (settings.peer_idle_timeout_ms > 0) options.peer_idle_timeout_ms = settings.peer_idle_timeout_ms;
  if (settings.payload_size > 0) options.payload_size = settings.payload_size;
  options.packet_filter = BuildFecFilter(settings.fec);
  options.passphrase = settings.passphrase;
  options.pbkey_len = settings.pbkey_len;
  options.stream_id = settings.stream_id;
  options.dtls = settings.dtls;
  if (settings.dtls) {
    if (certificates.tls) {
      options.certificate_file = certificates.tls->certificate_file.string();
      options.private_key_file = certificates.tls->private_key_file.string();
    }
    if (certificates.ca_cert_file) options.ca_cert_file = certificates.ca_cert_file->string();
  }
  return options;
}

bool CanShareSrtInboundTransport(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                                 std::string& reason, std::string& warning) {
  const std::string port = std::to_string(joiner.port);
  const bool opener_listens = opener.tcp_role == kTcpRoleListen;
  const bool joiner_listens = joiner.tcp_role == kTcpRoleListen;
  if (opener_listens != joiner_listens) {
    reason = "port " + port + " is already an SRT " + (opener_listens ? "listener" : "caller") +
             "; a stream that needs an SRT " + (joiner_listens ? "listener" : "caller") + " must use a different port";
    return false;
  }
  if (!opener_listens &&
      ServiceUtils::getIpAddress(opener.ip_address) != ServiceUtils::getIpAddress(joiner.ip_address)) {
    reason = "port " + port + " already has an SRT caller connected to " + opener.ip_address +
             "; it cannot also connect to " + joiner.ip_address + ". Use a different port for each SRT caller";
    return false;
  }
  // The receiver of the port decrypts with the opener's pass phrase and DTLS
  // setting alone: a joiner asking for encryption would take its sender's
  // media in the clear, and one without would never be connected. The text
  // never names a pass phrase.
  if (opener.srt_settings.passphrase != joiner.srt_settings.passphrase ||
      opener.srt_settings.dtls != joiner.srt_settings.dtls) {
    reason = "port " + port +
             " already receives SRT with another srt_settings.passphrase or dtls; one SRT transport serves the whole "
             "port and decrypts with the first stream's, so a stream with its own must use a different port";
    return false;
  }
  if (!(opener.srt_settings == joiner.srt_settings))
    warning = "SRT stream from " + joiner.ip_address + " on port " + port +
              " has different srt_settings from the stream that opened the port; one SRT transport serves the whole "
              "port, so the first stream's settings apply";
  return true;
}

void WarnIfFecOnListener(const RemoteAddressConfig& endpoint, const char* direction) {
  if (endpoint.tcp_role != kTcpRoleListen || endpoint.srt_settings.fec.cols == 0) return;
  // The library hands a listener's grid to a caller that has none of its own
  // (the caller then sends FEC too), and refuses a caller with another grid:
  // a listener's FEC is never without effect.
  LOG(WARNING) << "SRT " << direction << " on port " << endpoint.port
               << " listens with FEC: a caller with no FEC of its own takes this grid, and a caller proposing "
                  "another grid is refused";
}

}  // namespace orvex::srt_transport
