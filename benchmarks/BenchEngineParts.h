#pragma once

// What the stream benchmarks share: an output transport that only counts the
// packets it is given, and in-memory default settings with the log quiet.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "OutputTransport/IOutputTransport.h"
#include "config/EngineConfigs.h"
#include "logging/Logging.h"

namespace bench_parts {

class CountingTransport final : public IOutputTransport {
 public:
  bool SendAudio(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool IsReady() const override { return true; }
  std::string GetLastError() const override { return {}; }
  std::string GetDescription() const override { return "counting"; }
  std::atomic<std::uint64_t> sent{0};
};

inline std::unique_ptr<orvex::EngineConfigs> QuietSettings() {
  orvex::log::InitializeLog();
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  return std::make_unique<orvex::EngineConfigs>(std::move(*settings));
}

}  // namespace bench_parts
