#pragma once

// One run of a panel client script in headless Chromium against a fresh
// engine, shared by the panel's process suites. The including suite defines
// ORVEX_PANEL_WEB_ARTEFACTS and ORVEX_PANEL_WEB_DIST.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "support/PanelEngine.h"
#include "support/PythonClient.h"

namespace panel_web_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// Runs the client script in `mode` against a fresh engine; returns the engine's log.
inline std::string RunClient(const std::string& mode, const std::string& script = "panelweb/panel_web_client.py") {
  PanelEngine panel;
  auto& engine = panel.engine;
  EXPECT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto wavs = panel.MicrophoneTones({440, 600}, 120);
  EXPECT_EQ(wavs.size(), 2u) << "sox could not write the microphones' tones";
  if (wavs.size() != 2u) return engine.Log();
  const std::filesystem::path artefacts = ORVEX_PANEL_WEB_ARTEFACTS;
  std::filesystem::create_directories(artefacts);
  const auto run = PythonClient::Run(script,
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), panel.Spki(), wavs[0], wavs[1], artefacts.string(),
                                      ORVEX_PANEL_WEB_DIST, mode},
                                     300s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  return log;
}

}  // namespace panel_web_process_test
