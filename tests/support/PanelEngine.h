#pragma once

// The engine program with its browser panel on one free port (HTTPS and the
// WebRTC port share the number), a self-signed certificate for "panel.test",
// and the WebRTC port advertising only 127.0.0.1. `extra` is appended to
// "web_panel.ini" and `engine_ini` to "audio_mixing_engine.ini";
// `users_file`, when given, is the users file the engine starts with.
// launcher, when given, starts the engine (as RunningEngine's), and with a
// network namespace's name the engine runs inside it.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

struct PanelEngine {
  explicit PanelEngine(const std::string& extra = "", const std::vector<std::string>& launcher = {},
                       const std::string& network_namespace = "", const std::string& users_file = "",
                       const std::string& engine_ini = "")
      : port(FreePort()),
        engine(engine_ini, network_namespace, launcher, 0, [&](const TempFolder& data) {
          files = MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
          std::ofstream(data.file("web_panel.ini"))
              << "[web_panel]\nweb_port = " << port << "\nwebrtc_udp_port = " << port
              << "\n[certificates]\ncertificate_file = " << files.certificate << "\nprivate_key_file = " << files.key
              << "\n[webrtc]\nadvertised_addresses = 127.0.0.1\nadvertise_local_addresses = false\n"
              << "advertise_connected_address = false\n"
              << extra;
          if (!users_file.empty()) std::ofstream(data.file("web_users.json")) << users_file;
          return std::vector<std::string>{};
        }) {}
  // The base64 sha-256 of the certificate's public key, as a browser pins it.
  std::string Spki() const { return SpkiOf(files.certificate); }
  // One mono 16-bit WAV of a sine at a quarter of full scale per frequency,
  // in the engine's data folder, for the pages' fake microphones; empty when
  // sox failed.
  std::vector<std::string> MicrophoneTones(std::initializer_list<int> frequencies, int seconds) {
    return MicrophoneToneFiles(engine.data().path().string(), frequencies, seconds);
  }
  static std::vector<std::string> MicrophoneToneFiles(const std::string& folder, std::initializer_list<int> frequencies,
                                                      int seconds) {
    std::vector<std::string> wavs;
    for (const int hz : frequencies) {
      wavs.push_back(folder + "/microphone-" + std::to_string(hz) + ".wav");
      if (RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + ShellQuoted(wavs.back()) + " synth " +
                          std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.25")
              .code != 0)
        return {};
    }
    return wavs;
  }
  // Why headless Chromium pages cannot run here, or empty.
  static std::string BrowserMissing() {
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver"))
      return "chromium and chromium-driver are not installed";
    if (RunShellCommand("/usr/bin/python3 -c 'import selenium, websocket'").code != 0)
      return "python3-selenium and python3-websocket are needed";
    return "";
  }
  // A browser's listen stream is kept out of the stream listings: once the
  // engine logs that it made it, its id and the browser's connection ("<stream>
  // <connection>") are left in the data folder's "listen_stream" for a client.
  void WriteListenStream() {
    const std::string created = "[Track] Created OutboundStream ";
    if (!engine.WaitForLog(created, std::chrono::seconds(60))) return;
    const std::string log = engine.LogThroughMarker();
    std::istringstream line(log.substr(log.find(created) + created.size()));
    std::string stream, forWord, userWord, user;  // "<stream> for user <connection>"
    line >> stream >> forWord >> userWord >> user;
    std::ofstream(engine.data().file("listen_stream.tmp")) << stream << ' ' << user << '\n';
    std::filesystem::rename(engine.data().file("listen_stream.tmp"), engine.data().file("listen_stream"));
  }
  int port;
  CertificateFiles files;
  RunningEngine engine;
};

}  // namespace orvex::testing
