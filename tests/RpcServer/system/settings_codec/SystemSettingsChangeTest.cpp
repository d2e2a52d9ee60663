// A settings request stored while another writer changes the engine record:
// the other writer's field survives, the request changes only the fields it
// carries, and what the audio streams are told follows the stored record.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "RpcServer/system/settings_codec/SystemSettingsChange.h"
#include "system.pb.h"

namespace system_settings_change_test {

using namespace std::chrono_literals;

struct ConcurrentWriter {
  const char* name;
  std::function<void(audio_worker::SystemSettings&)> request;
  std::function<void(orvex::EngineConfigs&)> writer;  // runs after the request was read, before it is stored
  std::chrono::milliseconds playoutDelay;             // stored and told to the streams afterwards
  bool ipv6Enabled;
};

TEST(SystemSettingsChangeTest, AConcurrentWriterKeepsItsFieldAndTheRequestChangesOnlyItsOwn) {
  const std::vector<ConcurrentWriter> cases = {
      {"the engine raises the playout delay", [](audio_worker::SystemSettings& m) { m.set_forwarding_lead_ms(7); },
       [](orvex::EngineConfigs& c) { ASSERT_TRUE(c.audioTuning->raisePlayoutDelay(40ms)); }, 40ms, false},
      {"the network settings change", [](audio_worker::SystemSettings& m) { m.set_forwarding_lead_ms(7); },
       [](orvex::EngineConfigs& c) { c.system.write()->data.ipv6_enabled = true; }, 10ms, true},
      {"the request sets the playout delay the engine raised",
       [](audio_worker::SystemSettings& m) {
         m.set_forwarding_lead_ms(7);
         m.set_playout_delay_ms(20);
       },
       [](orvex::EngineConfigs& c) { ASSERT_TRUE(c.audioTuning->raisePlayoutDelay(40ms)); }, 20ms, false},
  };
  for (const ConcurrentWriter& writer : cases) {
    SCOPED_TRACE(writer.name);
    orvex::SystemConfigData data;
    data.audio_tuning.playout_delay_ms = 10ms;
    data.audio_tuning.playout_delay_auto = true;
    data.audio_tuning.forwarding_lead_ms = 2ms;
    data.ipv6_enabled = false;
    auto configs = orvex::EngineConfigs::inMemory(data, {}, {});
    ASSERT_TRUE(configs.has_value());
    audio_worker::SystemSettings message;
    writer.request(message);

    const orvex::SystemSettingsChange change =
        orvex::changeSystemSettings(*configs, message, [&] { writer.writer(*configs); });
    ASSERT_TRUE(change.stored()) << (change.refusals.empty() ? change.portClash : change.refusals.front());
    configs->publishAudioTuning();

    const orvex::SystemConfigData stored = configs->system.read()->data;
    EXPECT_EQ(stored.audio_tuning.playout_delay_ms, writer.playoutDelay);
    EXPECT_EQ(stored.audio_tuning.forwarding_lead_ms, 7ms);
    EXPECT_EQ(stored.ipv6_enabled, writer.ipv6Enabled);
    EXPECT_EQ(change.after.system, stored);
    EXPECT_EQ(configs->audioTuning->playoutDelay.load(), writer.playoutDelay);
    EXPECT_EQ(configs->audioTuning->forwardingLead.load(), 7ms);
  }
}

}  // namespace system_settings_change_test
