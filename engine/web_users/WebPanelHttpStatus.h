#pragma once

// The state of the browser panel's web server, as the panel status reports it.

#include <cstdint>
#include <string>

struct WebPanelHttpStatus {
  bool running = false;
  // The server is the HTTPS server (not the page explaining that TLS is missing).
  bool tls = false;
  // "web_panel", "core" or "environment"; empty without TLS.
  std::string certificateSource;
  std::string certificateFile;
  std::string bindAddress;
  std::uint16_t webPort = 0;
  std::uint16_t webrtcUdpPort = 0;
  // Unix seconds when listening began; 0 when stopped.
  std::int64_t startedAtSeconds = 0;
  // Why the panel is not served over HTTPS, or could not listen.
  std::string error;
  // The running redirect server's port; 0 when none runs.
  std::uint16_t httpRedirectPort = 0;
  std::string httpRedirectError;
};
