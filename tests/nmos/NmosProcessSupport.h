#pragma once

// What the NMOS engine tests share: the settings of an engine whose NMOS node
// serves on a port of the test's choosing, certificates for host names, and
// one channel of the big-endian
// 24-bit samples a GStreamer L24 receiver writes.

#include <cstdint>
#include <string>
#include <vector>

#include "support/RtpPacket.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

inline std::string NmosSettings(const std::string& address, int port, int events_port) {
  return "audio_interface_address = " + address + "\nptp_interface_address = " + address +
         "\nmdns_enabled = false\n[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(port) +
         "\nnmos_events_port = " + std::to_string(events_port) + "\n";
}

// A self-signed certificate and key for that host name (subject and
// subject alternative name), made by openssl as <folder>/<name>.crt and
// <name>.key; empty when made, else openssl's output.
inline std::string MakeHostCertificate(const std::string& folder, const std::string& name, const std::string& host) {
  const auto made = RunShellCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                    "-subj /CN=" + host + " -addext subjectAltName=DNS:" + host + " -keyout " + folder +
                                    "/" + name + ".key -out " + folder + "/" + name + ".crt 2>&1");
  return made.code == 0 ? std::string() : made.out;
}

inline std::vector<float> L24Channel(const std::string& bytes, unsigned channels, unsigned channel) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 3 * channels <= bytes.size(); i += 3 * channels)
    out.push_back(L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data() + i + 3 * channel)));
  return out;
}

}  // namespace orvex::testing
