// The rebuild and save of the running configuration: what the publisher does
// 100 ms after a burst of changes (and every 2 s while it has listeners), for
// a large engine of 256 outbound streams with two destinations and two routes
// each, 64 party lines with a member each and 64 panels of 16 keys. The budget beside it is the publisher's own
// settle interval: a rebuild and save must stay far below it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/configuration/RunningConfigurationStore.h"
#include "config/ConfigurationManager.h"
#include "logging/Logging.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace {

constexpr double kSettleBudgetMs = 100.0;

audio_worker::GetFullConfigurationResponse LargeConfiguration(int generation) {
  audio_worker::GetFullConfigurationResponse configuration;
  configuration.set_configuration_name("benchmark");
  configuration.set_configuration_version(generation);
  for (int s = 0; s < 256; ++s) {
    auto* stream = configuration.add_outbound_streams();
    stream->set_session_id(1000 + s);
    stream->set_stream_name("Program " + std::to_string(s));
    stream->set_number_of_channels(8);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    for (int d = 0; d < 2; ++d) {
      auto* destination = stream->add_destination_addresses();
      destination->set_ip_address("239.10." + std::to_string(s) + "." + std::to_string(d + 1));
      destination->set_port(5004);
      destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    }
    stream->mutable_concealment_status()->set_packets_concealed(7);  // live, stripped
  }
  for (int s = 0; s < 256; ++s) {
    for (int c = 0; c < 2; ++c) {
      auto* route = configuration.add_outbound_channel_associations();
      route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      route->mutable_source_channel()->set_session_id(1 + c);
      route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      route->mutable_destination_channel()->set_session_id(1000 + s);
      route->mutable_destination_channel()->set_channel_index(c);
      route->set_gain(-6);
    }
  }
  for (int l = 0; l < 64; ++l) {
    auto* member = configuration.add_party_line_members();
    member->set_party_line_id(l + 1);
    member->mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    member->mutable_talk_channel()->set_session_id(1000 + l);
    member->mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    member->mutable_listen_channel()->set_session_id(1000 + l);
    member->mutable_listen_channel()->set_channel_index(1);
    member->set_listen_db_level(-6);
  }
  for (int l = 0; l < 64; ++l) {
    auto* line = configuration.add_party_lines();
    line->set_party_line_id(l + 1);
    line->set_party_line_name("Line " + std::to_string(l + generation));
    line->set_page("Main");
    line->add_categories("Show");
  }
  for (int p = 0; p < 64; ++p) {
    auto* panel = configuration.add_panels();
    panel->set_panel_id(p + 1);
    panel->set_panel_name("Panel " + std::to_string(p));
    panel->set_talk_channel_count(1);
    panel->set_talk_sample_rate(48000);
    panel->set_talk_codec(audio_worker::CODEC_OPUS);
    panel->set_listen_channel_count(2);
    panel->set_listen_sample_rate(48000);
    panel->set_listen_codec(audio_worker::CODEC_OPUS);
    for (int k = 0; k < 16; ++k) {
      auto* key = panel->add_key_configurations();
      key->set_key_position(k);
      key->set_label("K" + std::to_string(k));
      auto* talk = key->add_talk_channels();
      talk->set_entity_type(audio_worker::ENTITYTYPE_PARTYLINE);
      talk->set_session_id((k % 64) + 1);
    }
  }
  return configuration;
}

struct Folder {
  Folder() {
    path = std::filesystem::temp_directory_path() / ("orvex-config-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    OrvexCoreUtilities::setStorageFolderOverride(path.string());
  }
  ~Folder() {
    OrvexCoreUtilities::setStorageFolderOverride("");
    std::filesystem::remove_all(path);
  }
  std::filesystem::path path;
};

const StoredSections kEverySection{true, true, true, true, true, true, true, true, true, true, true};

// A changed configuration: rebuild, strip, compare, publish, convert to
// records and write the document; with the argument 1, the change journalled
// (as a document past ConfigurationManager::kJournalFromBytes is).
void BM_RebuildAndSave(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  Folder folder;
  ConfigurationManager manager(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
  if (state.range(0) == 1) manager.SetJournalFrom(1);
  // The thread's own refreshes never come: every refresh runs on this thread.
  ConfigChangePublisher publisher({std::chrono::hours(1), std::chrono::hours(1)});
  int generation = 0;
  publisher.Start([&](audio_worker::GetFullConfigurationResponse* response) { *response = LargeConfiguration(generation); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++generation;
    publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse& configuration) {
      manager.SaveAndWrite(
          [&](ConfigurationManager& m) { RunningConfigurationStore::Replace(m, configuration, kEverySection); });
    });
    publisher.StopSaving();  // the refresh and save run here, on this thread
  }
  bytes = std::filesystem::file_size(folder.path / ConfigurationManager::kFileName);
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.counters["budget_ms"] = kSettleBudgetMs;
  publisher.Stop();
}
BENCHMARK(BM_RebuildAndSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nothing changed: the periodic rebuild and comparison, no revision, no save.
void BM_RebuildUnchanged(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  ConfigChangePublisher publisher({std::chrono::hours(1), std::chrono::hours(1)});
  const auto configuration = LargeConfiguration(0);
  publisher.Start([&](audio_worker::GetFullConfigurationResponse* response) { *response = configuration; });
  publisher.Subscribe(1, [](const ConfigChangePublisher::Snapshot&) {});
  for (auto _ : state) benchmark::DoNotOptimize(publisher.Subscribe(1, [](const ConfigChangePublisher::Snapshot&) {}));
  state.counters["budget_ms"] = kSettleBudgetMs;
  publisher.Stop();
}
BENCHMARK(BM_RebuildUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
