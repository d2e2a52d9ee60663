#include "statistics/StatisticsResets.h"

#include <array>
#include <string_view>

#include "shared.pb.h"

namespace orvex {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Every counter of a connection's status. The sealed packets refused for want
// of a key or of a good seal count too: they are part of packets_dropped, and
// a part left counting from before the reset would outgrow the whole.
constexpr std::array<std::string_view, 17> kConnectionCounters = {
    "packets_received",  "bytes_received",     "packets_sent",           "bytes_sent",
    "packets_dropped",   "send_errors",        "unmatched_packets",      "rejected_connection_count",
    "filtered_sender_packets", "connect_count", "media_clock_offset_updates", "held_for_calibration",
    "packets_concealed", "concealed_then_arrived", "concealment_fades", "packets_unkeyed",
    "packets_undecryptable",
};
constexpr std::array<std::string_view, 7> kReceiveCounters = {
    "packets_received", "packets_lost", "packets_late", "packets_early",
    "packets_duplicated", "packets_reordered", "resyncs",
};
constexpr std::array<std::string_view, 12> kSrtCounters = {
    "packets_sent",          "packets_received",        "packets_retransmitted", "packets_send_lost",
    "packets_receive_lost",  "packets_send_dropped",    "packets_receive_dropped", "packets_fec_recovered",
    "packets_fec_unrecoverable", "packets_undecrypted", "bytes_sent",            "bytes_received",
};

// A counter field: signed values below 0 read as 0; other types read 0 and
// are never written.
std::uint64_t ReadCounter(const Message& message, const FieldDescriptor& field) {
  const auto* reflection = message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto v = reflection->GetInt32(message, &field);
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto v = reflection->GetInt64(message, &field);
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    case FieldDescriptor::CPPTYPE_UINT32:
      return reflection->GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return reflection->GetUInt64(message, &field);
    default:
      return 0;
  }
}

void WriteCounter(Message& message, const FieldDescriptor& field, std::uint64_t value) {
  const auto* reflection = message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(&message, &field, static_cast<std::int32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(&message, &field, static_cast<std::int64_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(&message, &field, static_cast<std::uint32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection->SetUInt64(&message, &field, value);
      break;
    default:
      break;
  }
}

// live -= baseline over the listed counters; when any live counter is below
// the baseline's, the source started again: the baseline's counters become 0,
// live stays as it is, and false is returned.
template <std::size_t N>
bool SubtractCounters(Message& live, Message& baseline, const std::array<std::string_view, N>& names) {
  const auto* descriptor = live.GetDescriptor();
  bool restarted = false;
  for (const auto name : names) {
    const auto* field = descriptor->FindFieldByName(std::string(name));
    if (field != nullptr && ReadCounter(live, *field) < ReadCounter(baseline, *field)) restarted = true;
  }
  for (const auto name : names) {
    const auto* field = descriptor->FindFieldByName(std::string(name));
    if (field == nullptr) continue;
    if (restarted) {
      WriteCounter(baseline, *field, 0);
    } else {
      WriteCounter(live, *field, ReadCounter(live, *field) - ReadCounter(baseline, *field));
    }
  }
  return !restarted;
}

// The receive statistics of status and snapshot; max_late_ms counts only when
// it grew beyond the baseline's.
bool SubtractReceive(audio_worker::ReceiveStatistics& live, audio_worker::ReceiveStatistics& baseline) {
  if (SubtractCounters(live, baseline, kReceiveCounters)) {
    if (!(live.max_late_ms() > baseline.max_late_ms())) live.set_max_late_ms(0);
    return true;
  }
  baseline.set_max_late_ms(0);
  return false;
}

}  // namespace

StatisticsResets& StatisticsResets::Instance() {
  static StatisticsResets instance;
  return instance;
}

void StatisticsResets::Request(std::set<Target> targets, bool all_streams, std::int64_t reset_unix_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_ = std::move(targets);
  all_streams_ = all_streams;
  reset_unix_ms_ = reset_unix_ms;
}

void StatisticsResets::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.clear();
  all_streams_ = false;
}

std::optional<std::int64_t> StatisticsResets::Pending(StreamKind kind, std::uint32_t session_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (all_streams_ || targets_.contains({kind, session_id})) return reset_unix_ms_;
  return std::nullopt;
}

void ApplyStatisticsBaseline(StreamKind kind, std::uint32_t session_id, const std::string& key,
                             StatisticsBaselines& baselines, audio_worker::RemoteConnectionLiveStatus* status) {
  if (status == nullptr) return;
  if (const auto reset = StatisticsResets::Instance().Pending(kind, session_id)) {
    audio_worker::RemoteConnectionLiveStatus copy = *status;
    copy.clear_errors();
    copy.clear_peers();
    StatisticsBaselines::Baseline baseline{copy.SerializeAsString(), *reset};
    std::lock_guard<std::mutex> lock(baselines.mutex_);
    baselines.baselines_[key] = std::move(baseline);
  }

  StatisticsBaselines::Baseline baseline;
  {
    std::lock_guard<std::mutex> lock(baselines.mutex_);
    const auto found = baselines.baselines_.find(key);
    if (found == baselines.baselines_.end()) return;
    baseline = found->second;
  }
  audio_worker::RemoteConnectionLiveStatus snapshot;
  if (!snapshot.ParseFromString(baseline.snapshot)) {
    std::lock_guard<std::mutex> lock(baselines.mutex_);
    baselines.baselines_.erase(key);
    return;
  }

  bool changed = false;
  // The connection that was up at the reset counts as one, where the
  // transport counts its connections at all: a UDP sender is connected with a
  // count of 0, and a reset must not show it a connection it never counted.
  const bool was_counted_connected = snapshot.connected() && snapshot.connect_count() > 0;
  if (!SubtractCounters(*status, snapshot, kConnectionCounters)) {
    snapshot.set_connected(false);
    changed = true;
  } else if (was_counted_connected) {
    status->set_connect_count(status->connect_count() + 1);
  }

  if (status->has_receive_statistics() || snapshot.has_receive_statistics()) {
    if (!SubtractReceive(*status->mutable_receive_statistics(), *snapshot.mutable_receive_statistics())) {
      changed = true;
    }
  }
  if (status->has_combined_receive_statistics()) {
    if (!snapshot.has_combined_receive_statistics()) {
      // These count from the first report that carries them after the reset.
      *snapshot.mutable_combined_receive_statistics() = status->combined_receive_statistics();
      changed = true;
    }
    if (!SubtractReceive(*status->mutable_combined_receive_statistics(),
                         *snapshot.mutable_combined_receive_statistics())) {
      changed = true;
    }
  }
  if (status->has_srt_statistics() || snapshot.has_srt_statistics()) {
    if (!SubtractCounters(*status->mutable_srt_statistics(), *snapshot.mutable_srt_statistics(), kSrtCounters)) {
      changed = true;
    }
  }

  if (changed) {
    std::lock_guard<std::mutex> lock(baselines.mutex_);
    baselines.baselines_[key] = StatisticsBaselines::Baseline{snapshot.SerializeAsString(), baseline.reset_unix_ms};
  }
  status->set_statistics_reset_unix_ms(baseline.reset_unix_ms);
}

}  // namespace orvex
