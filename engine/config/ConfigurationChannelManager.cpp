/*
 * Converts between named sections of one JSON document and vectors of typed entries, pairing a
 * reader with a writer on the same section key. Apart from the automation rules, reading is handed
 * whole to config_section::Read, where the template argument picks the entry type and the key
 * picks the section. Automation rules are walked here entry by entry, so that a failure can be
 * logged with the rule it concerns. Writing goes through config_section::Write for every section,
 * and saving the HTTP auth profiles also moves the configuration generation on.
 */
#include "config/ConfigurationChannelManager.h"

#include "common/ConfigurationGeneration.h"

#include "audio_recording.pb.h"
#include "automation.pb.h"
#include "logging/Log.h"
#include "outbound_stream.pb.h"
#include "sip_user_agent.pb.h"
#include "tone_channel.pb.h"

using config_section::Read;
using config_section::Write;

std::vector<InboundChannelAssociationsConfig> ConfigurationChannelManager::GetInboundChannelAssociations(const json& document, Problems* problems) {
  return Read<InboundChannelAssociationsConfig>(document, "inboundChannelAssociations", problems);
}

// The key must stay the same text as in the reader above: with two different keys a saved list
// would not be found at the next read. The log line comes before the write, so it tells that a
// save began, not that it finished.
void ConfigurationChannelManager::SaveInboundChannelAssociationConfigs(json& document, const std::vector<InboundChannelAssociationsConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving InboundChannelAssociationConfigs...";
  Write(document, "inboundChannelAssociations", list);
}

std::vector<PartyLineConfig> ConfigurationChannelManager::GetPartyLines(const json& document, Problems* problems) {
  return Read<PartyLineConfig>(document, "partyLines", problems);
}

void ConfigurationChannelManager::SavePartyLineConfigs(json& document, const std::vector<PartyLineConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving PartyLines...";
  Write(document, "partyLines", list);
}

std::vector<PanelConfigurationConfig> ConfigurationChannelManager::GetPanelConfigurations(const json& document, Problems* problems) {
  return Read<PanelConfigurationConfig>(document, "panels", problems);
}

// The section is called "panels", shorter than the type and method names suggest. Renaming it to
// match them would leave the panels of documents already stored under a key that is no longer
// read.
void ConfigurationChannelManager::SavePanelConfigurationConfigs(json& document, const std::vector<PanelConfigurationConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Panels...";
  Write(document, "panels", list);
}

std::vector<AudioRecorderConfig> ConfigurationChannelManager::GetAudioRecorders(const json& document, Problems* problems) {
  return Read<AudioRecorderConfig>(document, "audioRecorders", problems);
}

void ConfigurationChannelManager::SaveAudioRecorderConfigs(json& document, const std::vector<AudioRecorderConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Audio Recorders...";
  Write(document, "audioRecorders", list);
}

std::vector<AudioFilesConfig> ConfigurationChannelManager::GetAudioFiles(const json& document, Problems* problems) {
  return Read<AudioFilesConfig>(document, "audioFiles", problems);
}

void ConfigurationChannelManager::SaveAudioFilesConfigs(json& document, const std::vector<AudioFilesConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Audio Files...";
  Write(document, "audioFiles", list);
}

std::vector<SipAccountConfig> ConfigurationChannelManager::GetSipAccounts(const json& document, Problems* problems) {
  return Read<SipAccountConfig>(document, "sipAccounts", problems);
}

void ConfigurationChannelManager::SaveSipAccountConfigs(json& document, const std::vector<SipAccountConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving SIP Accounts...";
  Write(document, "sipAccounts", list);
}

std::vector<SipCallChannelAssociationConfig> ConfigurationChannelManager::GetSipCallChannelAssociations(const json& document, Problems* problems) {
  return Read<SipCallChannelAssociationConfig>(document, "sipCallChannelAssociations", problems);
}

void ConfigurationChannelManager::SaveSipCallChannelAssociationConfigs(json& document, const std::vector<SipCallChannelAssociationConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving SIP Call Channel Associations...";
  Write(document, "sipCallChannelAssociations", list);
}

std::vector<ToneChannelConfig> ConfigurationChannelManager::GetToneChannels(const json& document, Problems* problems) {
  return Read<ToneChannelConfig>(document, "toneChannels", problems);
}

void ConfigurationChannelManager::SaveToneChannels(json& document, const std::vector<ToneChannelConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Tone Channels...";
  Write(document, "toneChannels", list);
}

std::vector<ToneChannelAssociationConfig> ConfigurationChannelManager::GetToneChannelAssociations(const json& document, Problems* problems) {
  return Read<ToneChannelAssociationConfig>(document, "toneChannelAssociations", problems);
}

// Tone channels and their associations are two sections, and this replaces only the second. A
// change that touches both needs SaveToneChannels as well, or the document holds new associations
// beside old channels.
void ConfigurationChannelManager::SaveToneChannelAssociations(json& document, const std::vector<ToneChannelAssociationConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Tone Channel Associations...";
  Write(document, "toneChannelAssociations", list);
}

// A rule that cannot be read is logged at ERROR with its position and, when
// it can be read, its id; the other rules are read on.
std::vector<AutomationRuleConfig> ConfigurationChannelManager::GetAutomationRules(const json& document, Problems* problems) {
  std::vector<AutomationRuleConfig> rules;
  // Holds the id text of each rule taken into the vector above, in the same order, for the
  // duplicate pass after the loop.
  std::vector<std::string> ids;
  const json* section = config_section::Find(document, "automationRules");
  // An absent section and one that is no array go to the shared reader, which settles their result
  // and count as for the other sections. The check also protects the loop: an object such as
  // {"rule_id": 7} has size 1, and indexing it by number throws outside the try block, which would
  // end the whole read.
  if (!section || !section->is_array()) return Read<AutomationRuleConfig>(document, "automationRules", problems);
  for (std::size_t i = 0; i < section->size(); ++i) {
    // A reference into the document, not a copy, so the document must not change while the loop
    // runs.
    const json& element = (*section)[i];
    try {
      rules.emplace_back(element);
      // Reached only once the rule was constructed. An entry whose constructor throws adds to
      // neither vector, so position n means the same rule in both.
      ids.push_back(config_section::StoredIdText(element, "rule_id"));
    } catch (const std::exception& e) {
      // The failed entry may be anything, even a bare string, so it is looked into only if it is
      // an object. The id is printed only if it is an unsigned number, as converting a text id
      // would throw again, this time out of the handler. With entry 2 holding rule_id 7 the log
      // names both entry 2 and rule 7; with rule_id "x" it names the position alone.
      const auto id = element.is_object() ? element.find("rule_id") : element.end();
      const bool named = element.is_object() && id != element.end() && id->is_number_unsigned();
      LOG(ERROR) << "ConfigManager: skipping entry " << i << " of \"automationRules\": " << e.what()
                 << (named ? "; rule " + std::to_string(id->get<std::uint32_t>()) + " is not restored" : std::string());
      // Adds to the caller's counter without resetting it, so the caller sets its starting value.
      // Without a counter the entry is still logged and skipped.
      if (problems) ++*problems;
    }
  }
  // Runs after the loop because which entry is the last of an id is known only when all were read.
  // It is told whether the caller counts problems but is not given the counter, so this step
  // leaves the count as the loop made it.
  config_section::KeepLastPerId(rules, ids, "automationRules", "rule_id", problems != nullptr);
  return rules;
}

void ConfigurationChannelManager::SaveAutomationRuleConfigs(json& document, const std::vector<AutomationRuleConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Automation Rules...";
  Write(document, "automationRules", list);
}

std::vector<IntermeshDeviceConfig> ConfigurationChannelManager::GetIntermeshDevices(const json& document, Problems* problems) {
  return Read<IntermeshDeviceConfig>(document, "intermeshDevices", problems);
}

void ConfigurationChannelManager::SaveIntermeshDeviceConfigs(json& document, const std::vector<IntermeshDeviceConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Intermesh Devices...";
  Write(document, "intermeshDevices", list);
}

std::vector<HttpAuthProfileConfig> ConfigurationChannelManager::GetHttpAuthProfiles(const json& document, Problems* problems) {
  return Read<HttpAuthProfileConfig>(document, "httpAuthProfiles", problems);
}

void ConfigurationChannelManager::SaveHttpAuthProfiles(json& document, const std::vector<HttpAuthProfileConfig>& list) {
  // Acts from its destructor, hence also when the write throws. It needs its name: an unnamed
  // temporary would be destroyed at the end of this statement, before the section had changed.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "ConfigManager: Saving HTTP auth profiles...";
  Write(document, "httpAuthProfiles", list);
}
