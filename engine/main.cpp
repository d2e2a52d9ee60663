#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "logging/Log.h"

namespace {
std::atomic<bool> g_running{true};
void OnStopSignal(int) { g_running.store(false); }
}  // namespace

int main() {
  orvex::log::InitializeLog();
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  LOG(INFO) << "OrvexCoreEngine started";
  while (g_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  LOG(INFO) << "OrvexCoreEngine stopped";
  return 0;
}
