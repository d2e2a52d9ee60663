#pragma once

// The engine program with its browser panel on one free port (HTTPS and the
// WebRTC port share the number), a self-signed certificate for "panel.test",
// and the WebRTC port advertising only 127.0.0.1. `extra` is appended to
// "web_panel.ini".

#include <fstream>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

struct PanelEngine {
  explicit PanelEngine(const std::string& extra = "")
      : port(FreePort()),
        engine("", "", {}, 0, [&](const TempFolder& data) {
          files = MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
          std::ofstream(data.file("web_panel.ini"))
              << "[web_panel]\nweb_port = " << port << "\nwebrtc_udp_port = " << port
              << "\n[certificates]\ncertificate_file = " << files.certificate << "\nprivate_key_file = " << files.key
              << "\n[webrtc]\nadvertised_addresses = 127.0.0.1\nadvertise_local_addresses = false\n"
              << "advertise_connected_address = false\n"
              << extra;
          return std::vector<std::string>{};
        }) {}
  // The base64 sha-256 of the certificate's public key, as a browser pins it.
  std::string Spki() const {
    return RunShellCommand("openssl x509 -in " + ShellQuoted(files.certificate) +
                           " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64")
        .out;
  }
  int port;
  CertificateFiles files;
  RunningEngine engine;
};

}  // namespace orvex::testing
