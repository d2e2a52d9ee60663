#include "RpcServer/system/SystemInfoSampler.h"

#include <algorithm>
#include <chrono>

#include "system.pb.h"
#include "system/LinuxHostReader.h"

SystemInfoSampler::SystemInfoSampler(orvex::HostReaderPtr reader)
    : reader_(reader ? std::move(reader) : std::make_unique<orvex::LinuxHostReader>()) {
  previous_cpu_ = reader_->Read().cpu;
}

SystemInfoSampler::~SystemInfoSampler() = default;

void SystemInfoSampler::Sample(audio_worker::GetSystemInfoStreamResponse* response) {
  response->Clear();
  response->set_timestamp_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  const orvex::HostReading reading = reader_->Read();

  auto* cpu = response->mutable_cpu();
  cpu->set_logical_core_count(reading.cpu_count);
  if (reading.cpu && previous_cpu_ && reading.cpu->total > previous_cpu_->total &&
      reading.cpu->busy >= previous_cpu_->busy) {
    const double busy = static_cast<double>(reading.cpu->busy - previous_cpu_->busy);
    const double total = static_cast<double>(reading.cpu->total - previous_cpu_->total);
    cpu->set_usage_percent(std::min(busy * 100.0 / total, 100.0));
  }
  if (reading.cpu) previous_cpu_ = reading.cpu;

  auto* memory = response->mutable_memory();
  memory->set_total_bytes(reading.memory_total_bytes);
  memory->set_available_bytes(std::min(reading.memory_available_bytes, reading.memory_total_bytes));
  memory->set_used_bytes(reading.memory_total_bytes - memory->available_bytes());
  if (reading.memory_total_bytes > 0) {
    memory->set_used_percent(static_cast<double>(memory->used_bytes()) * 100.0 /
                             static_cast<double>(reading.memory_total_bytes));
  }

  for (const auto& d : reading.disks) {
    auto* disk = response->add_disks();
    disk->set_mount_point(d.mount_point);
    disk->set_filesystem_type(d.type);
    disk->set_total_bytes(d.total_bytes);
    disk->set_free_bytes(d.free_bytes);
    disk->set_used_bytes(d.used_bytes);
    disk->set_used_percent(d.used_percent);
  }

  for (const auto& n : reading.interfaces) {
    if (n.name == "lo") continue;  // the loopback carries no media
    auto* nic = response->add_network_interfaces();
    nic->set_interface_name(n.name);
    nic->set_rx_bytes(n.rx_bytes);
    nic->set_tx_bytes(n.tx_bytes);
    nic->set_rx_packets(n.rx_packets);
    nic->set_tx_packets(n.tx_packets);
    nic->set_rx_errors(n.rx_errors);
    nic->set_tx_errors(n.tx_errors);
    nic->set_rx_dropped(n.rx_dropped);
    nic->set_tx_dropped(n.tx_dropped);
  }
}
