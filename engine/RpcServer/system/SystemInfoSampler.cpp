/*
 * Turns two successive host readings into one system info response. Memory, disks and raw counters
 * come straight from the fresh reading, while CPU shares and network rates are differences against
 * the baseline that the previous reading left behind. The constructor takes the first baseline, so
 * the first Sample already has something to compare with, and each Sample ends by making its own
 * reading the next one. Sample takes no lock itself and replaces that baseline, so calls must not
 * overlap, and a second caller would shorten the interval the first one measures.
 */
#include "RpcServer/system/SystemInfoSampler.h"

#include <algorithm>
#include <chrono>

#include "system.pb.h"
#include "system/ContainerEnvironment.h"
#include "system/LinuxHostReader.h"
#include "system/RunState.h"

namespace {

// The busy share of the ticks between two readings, at most 100; 0 unless the
// total grew and the busy ticks did not shrink.
double BusyPercent(const orvex::load_files::CpuTicks& before, const orvex::load_files::CpuTicks& now) {
  // This check also keeps the divisor above zero. With total going from 1000 to 1400 and busy from
  // 200 to 300, the result is 100 * 100 / 400 = 25.
  if (now.total <= before.total || now.busy < before.busy) return 0;
  const double busy = static_cast<double>(now.busy - before.busy);
  const double total = static_cast<double>(now.total - before.total);
  return std::min(busy * 100.0 / total, 100.0);
}

}  // namespace

// A null reader falls back to the Linux host reader and an empty clock to the steady clock, so
// both can be replaced separately. The host facts are read here once and repeated in every
// response.
SystemInfoSampler::SystemInfoSampler(orvex::HostReaderPtr reader, Clock clock)
    : reader_(reader ? std::move(reader) : std::make_unique<orvex::LinuxHostReader>()),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
  facts_ = reader_->Facts();
  Remember(reader_->Read());
  previous_at_ = clock_();
}

SystemInfoSampler::~SystemInfoSampler() = default;

void SystemInfoSampler::Remember(const orvex::HostReading& reading) {
  // A reading without CPU ticks keeps the older ones. The next share then covers the longer gap
  // and still holds, because busy and total ticks both span it.
  if (reading.cpu) previous_cpu_ = reading.cpu;
  // Replaced even when empty, so the sample after an empty reading has no per-core shares.
  previous_cpus_ = reading.cpus;
  if (reading.process_cpu_ns) previous_process_ns_ = reading.process_cpu_ns;
  // An interface that went is forgotten; a new one has rates from its second sample on.
  previous_interfaces_.clear();
  // Interfaces that are down are remembered too, so one that comes up between two samples has
  // rates at once.
  for (const auto& nic : reading.interfaces) previous_interfaces_[nic.counters.name] = nic.counters;
}

void SystemInfoSampler::Sample(audio_worker::GetSystemInfoStreamResponse* response) {
  const auto now = clock_();
  const double elapsed = std::chrono::duration<double>(now - previous_at_).count();
  // Disks, interfaces and per-core shares are appended below, so a reused message would grow
  // without this. Values skipped below stay at their defaults.
  response->Clear();
  const auto unix_now = std::chrono::system_clock::now().time_since_epoch();
  response->set_timestamp_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(unix_now).count());
  const orvex::HostReading reading = reader_->Read();
  const std::uint32_t ncpu = std::max(reading.cpu_count, 1u);

  auto* os = response->mutable_os();
  os->set_os_name(facts_.os_name);
  os->set_os_version(facts_.os_version);
  os->set_kernel_version(facts_.kernel_version);
  os->set_hostname(facts_.hostname);
  os->set_architecture(facts_.architecture);
  const std::int64_t unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(unix_now).count();
  // A boot time that is missing, zero or not in the past leaves the uptime unset.
  if (reading.boot_time_unix_s && *reading.boot_time_unix_s > 0 && *reading.boot_time_unix_s < unix_seconds)
    os->set_system_uptime_seconds(static_cast<std::uint64_t>(unix_seconds - *reading.boot_time_unix_s));
  const orvex::ContainerEnvironment& container = orvex::GetContainerEnvironment();
  os->set_in_container(container.inContainer);
  os->set_container_host_os(container.hostOs);
  os->set_container_host_network(container.hostNetwork);
  os->set_cloud_platform(orvex::GetCloudPlatform());

  auto* cpu = response->mutable_cpu();
  cpu->set_model_name(facts_.cpu_model);
  cpu->set_logical_core_count(ncpu);
  if (reading.cpu && previous_cpu_) cpu->set_usage_percent(BusyPercent(*previous_cpu_, *reading.cpu));
  // Cores are paired by index, so a changed count, say 8 to 6, leaves the list empty for one
  // sample.
  if (!reading.cpus.empty() && reading.cpus.size() == previous_cpus_.size()) {
    for (std::size_t i = 0; i < reading.cpus.size(); ++i)
      cpu->add_per_core_usage_percent(BusyPercent(previous_cpus_[i], reading.cpus[i]));
  }
  if (reading.load_average) {
    cpu->set_load_average_1m((*reading.load_average)[0]);
    cpu->set_load_average_5m((*reading.load_average)[1]);
    cpu->set_load_average_15m((*reading.load_average)[2]);
  }

  auto* memory = response->mutable_memory();
  memory->set_total_bytes(reading.memory_total_bytes);
  // Capped at the total so that the used bytes on the next line cannot fall below zero.
  memory->set_available_bytes(std::min(reading.memory_available_bytes, reading.memory_total_bytes));
  memory->set_used_bytes(reading.memory_total_bytes - memory->available_bytes());
  if (reading.memory_total_bytes > 0) {
    memory->set_used_percent(static_cast<double>(memory->used_bytes()) * 100.0 /
                             static_cast<double>(reading.memory_total_bytes));
  }
  memory->set_swap_total_bytes(reading.swap_total_bytes);
  // The same cap for swap: free above total counts as nothing used.
  memory->set_swap_used_bytes(reading.swap_total_bytes - std::min(reading.swap_free_bytes, reading.swap_total_bytes));

  for (const auto& d : reading.disks) {
    auto* disk = response->add_disks();
    disk->set_mount_point(d.mount_point);
    disk->set_filesystem_type(d.type);
    disk->set_total_bytes(d.total_bytes);
    disk->set_free_bytes(d.free_bytes);
    disk->set_used_bytes(d.used_bytes);
    disk->set_used_percent(d.used_percent);
  }

  for (const auto& interface : reading.interfaces) {
    // Only what can carry media: up, and not the loopback.
    if (!interface.up || interface.loopback || interface.counters.name == "lo") continue;
    const auto& n = interface.counters;
    auto* nic = response->add_network_interfaces();
    nic->set_interface_name(n.name);
    nic->set_link_speed_bps(interface.link_speed_bps);
    nic->set_rx_bytes(n.rx_bytes);
    nic->set_tx_bytes(n.tx_bytes);
    nic->set_rx_packets(n.rx_packets);
    nic->set_tx_packets(n.tx_packets);
    nic->set_rx_errors(n.rx_errors);
    nic->set_tx_errors(n.tx_errors);
    nic->set_rx_dropped(n.rx_dropped);
    nic->set_tx_dropped(n.tx_dropped);
    const auto before = previous_interfaces_.find(n.name);
    // Rates divide by the measured time, not an assumed period: 3,000,000 bytes over 2 s give
    // 1,500,000 per second.
    if (elapsed > 0 && before != previous_interfaces_.end()) {
      // A counter that went back (the interface was reset) gives no rate.
      if (n.rx_bytes >= before->second.rx_bytes)
        nic->set_rx_bytes_per_second(static_cast<double>(n.rx_bytes - before->second.rx_bytes) / elapsed);
      if (n.tx_bytes >= before->second.tx_bytes)
        nic->set_tx_bytes_per_second(static_cast<double>(n.tx_bytes - before->second.tx_bytes) / elapsed);
    }
  }

  auto* process = response->mutable_process();
  if (elapsed > 0 && reading.process_cpu_ns && previous_process_ns_ &&
      *reading.process_cpu_ns >= *previous_process_ns_) {
    const double used = static_cast<double>(*reading.process_cpu_ns - *previous_process_ns_);
    // A share of the whole host, not of one core: 2 s of CPU time within 1 s on 8 cores is 25
    // percent.
    process->set_cpu_usage_percent(std::min(used * 100.0 / (elapsed * 1e9 * ncpu), 100.0));
  }
  process->set_resident_memory_bytes(reading.process_resident_bytes);
  process->set_thread_count(reading.process_threads);
  process->set_uptime_seconds(orvex::serverUptimeSeconds());

  // Must stay after all the differences above, which need the old baseline.
  Remember(reading);
  previous_at_ = now;
}
