#pragma once

// An engine in the host's namespace listens on fixed default ports beside its
// rpc_port: the mesh's Raft port (50151), the panel's HTTPS and WebRTC port
// (8443) and SIP's (5060). Two engines of a parallel run would take each
// other's: one serves the other's callers, the other runs without. Every
// test engine in the host's namespace takes these from the allocator instead:
// ListenerPorts writes the panel's and the mesh's settings files into the
// data folder and gives the lines for the engine settings file's
// [system_config], except for what the test's own settings text names (the
// test sets those itself) and a file the folder holds already (an engine's
// earlier run, or the test's own, keeps its ports). A test that writes one
// of the files afterwards replaces what it holds. The files are owner-only,
// as the engine writes its settings files.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "support/FreePort.h"

namespace orvex::testing {

namespace engine_listeners_detail {

inline bool NamesAny(const std::string& settings, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (settings.find(key) != std::string::npos) return true;
  return false;
}

inline void WriteOwnerOnly(const std::filesystem::path& path, const std::string& text) {
  if (std::filesystem::exists(path)) return;
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace engine_listeners_detail

// settings: the text the test adds to the engine settings file.
inline std::string ListenerPorts(const std::filesystem::path& data, const std::string& settings = "") {
  using engine_listeners_detail::NamesAny;
  using engine_listeners_detail::WriteOwnerOnly;
  if (!NamesAny(settings, {"raft_", "intermesh_device_name"}) && !std::filesystem::exists(data / "intramesh.ini"))
    WriteOwnerOnly(data / "intramesh.ini", "[intramesh]\nraft_endpoint = :" + std::to_string(FreePort()) + "\n");
  if (!NamesAny(settings, {"web_port", "webrtc_udp_port", "[webrtc]"}) && !std::filesystem::exists(data / "web_panel.ini")) {
    const std::string panel = std::to_string(FreePort());
    WriteOwnerOnly(data / "web_panel.ini", "[web_panel]\nweb_port = " + panel + "\nwebrtc_udp_port = " + panel + "\n");
  }
  // SIP over TLS takes the port after SIP's: a block holds it too.
  if (NamesAny(settings, {"sip_port"})) return "";
  return "sip_port = " + std::to_string(FreePortBlock(1)) + "\n";
}

}  // namespace orvex::testing
