#include <benchmark/benchmark.h>

#include "logging/Log.h"
#include "logging/LogSink.h"

namespace {

class NullSink : public orvex::log::LogSink {
 public:
  void Send(const orvex::log::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.text_message().size());
  }
};

// A LOG below the minimum level, as a disabled debug line costs on a hot path.
void BM_LogBelowMinimumLevel(benchmark::State& state) {
  orvex::log::InitializeLog();
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kWarning);
  for (auto _ : state) LOG(INFO) << "dropped " << 42;
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kInfo);
}
BENCHMARK(BM_LogBelowMinimumLevel);

// A formatted line delivered to one sink.
void BM_LogToOneSink(benchmark::State& state) {
  orvex::log::InitializeLog();
  orvex::log::SetStderrThreshold(orvex::log::LogSeverity::kFatal);
  NullSink sink;
  orvex::log::AddLogSink(&sink);
  for (auto _ : state) LOG(INFO) << "delivered " << 42;
  orvex::log::RemoveLogSink(&sink);
}
BENCHMARK(BM_LogToOneSink);

}  // namespace
