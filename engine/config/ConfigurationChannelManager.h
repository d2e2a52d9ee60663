/*
 * Declares a stateless set of static functions that turn sections of a caller's JSON document into
 * vectors and put vectors back. A change runs in three steps: read the full list, alter the
 * vector, save the full list. Since entries that cannot be read are missing from the returned
 * vector, saving that vector drops them from the document too. A caller that means to write back
 * should therefore pass a problem counter and look at it first.
 */
#pragma once

// The readers and writers of the channel, intercom, recorder, file, SIP,
// tone, automation and mesh device sections of the stored configuration
// document. No state: the document's owner calls them under its lock. Readers
// skip (and count) the entries they cannot read; writers log the section and
// replace it whole.

#include <vector>

#include <nlohmann/json.hpp>

#include "config/AudioFilesConfig.h"
#include "config/AudioRecorderConfig.h"
#include "config/AutomationRuleConfig.h"
#include "config/ConfigSection.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/IntermeshDeviceConfig.h"
#include "config/PanelConfigurationConfig.h"
#include "config/PartyLineConfig.h"
#include "config/SipAccountConfig.h"
#include "config/SipCallChannelAssociationConfig.h"
#include "config/ToneChannelAssociationConfig.h"
#include "config/ToneChannelConfig.h"

// Serves as a named group of functions and needs no instance. Readers take the document as const
// and writers take it by mutable reference, so the signature shows which calls alter it.
class ConfigurationChannelManager {
 public:
  using Problems = config_section::Problems;
  using json = nlohmann::json;

  static std::vector<InboundChannelAssociationsConfig> GetInboundChannelAssociations(const json& document,
                                                                                     Problems* problems = nullptr);
  // Takes the complete list, not an addition: saving one association where the document held five
  // leaves one.
  static void SaveInboundChannelAssociationConfigs(json& document,
                                                   const std::vector<InboundChannelAssociationsConfig>& list);
  static std::vector<PartyLineConfig> GetPartyLines(const json& document, Problems* problems = nullptr);
  static void SavePartyLineConfigs(json& document, const std::vector<PartyLineConfig>& list);
  static std::vector<PanelConfigurationConfig> GetPanelConfigurations(const json& document,
                                                                      Problems* problems = nullptr);
  static void SavePanelConfigurationConfigs(json& document, const std::vector<PanelConfigurationConfig>& list);
  static std::vector<AudioRecorderConfig> GetAudioRecorders(const json& document, Problems* problems = nullptr);
  static void SaveAudioRecorderConfigs(json& document, const std::vector<AudioRecorderConfig>& list);
  static std::vector<AudioFilesConfig> GetAudioFiles(const json& document, Problems* problems = nullptr);
  static void SaveAudioFilesConfigs(json& document, const std::vector<AudioFilesConfig>& list);
  static std::vector<SipAccountConfig> GetSipAccounts(const json& document, Problems* problems = nullptr);
  static void SaveSipAccountConfigs(json& document, const std::vector<SipAccountConfig>& list);
  static std::vector<SipCallChannelAssociationConfig> GetSipCallChannelAssociations(const json& document,
                                                                                   Problems* problems = nullptr);
  static void SaveSipCallChannelAssociationConfigs(json& document,
                                                   const std::vector<SipCallChannelAssociationConfig>& list);
  // Returns the channels alone; what they are associated with comes from
  // GetToneChannelAssociations, read separately.
  static std::vector<ToneChannelConfig> GetToneChannels(const json& document, Problems* problems = nullptr);
  static void SaveToneChannels(json& document, const std::vector<ToneChannelConfig>& list);
  static std::vector<ToneChannelAssociationConfig> GetToneChannelAssociations(const json& document,
                                                                             Problems* problems = nullptr);
  static void SaveToneChannelAssociations(json& document, const std::vector<ToneChannelAssociationConfig>& list);
  // Unlike the other readers it builds the entries itself, to name the rule in the log when one
  // fails. Of three rules with the second unreadable, two are returned in document order and the
  // counter, if given, goes up by one.
  static std::vector<AutomationRuleConfig> GetAutomationRules(const json& document, Problems* problems = nullptr);
  static void SaveAutomationRuleConfigs(json& document, const std::vector<AutomationRuleConfig>& list);
  // Read only when the section is an array; anything else is no devices.
  static std::vector<IntermeshDeviceConfig> GetIntermeshDevices(const json& document, Problems* problems = nullptr);
  // Changes the document only; unlike SaveHttpAuthProfiles it does not move the configuration
  // generation on.
  static void SaveIntermeshDeviceConfigs(json& document, const std::vector<IntermeshDeviceConfig>& list);
  // Read only when the section is an array; anything else is no profiles.
  static std::vector<HttpAuthProfileConfig> GetHttpAuthProfiles(const json& document, Problems* problems = nullptr);
  // The one writer here that also moves the configuration generation on, after the section was
  // replaced. Code that writes "httpAuthProfiles" into the document by another way would skip that
  // step.
  static void SaveHttpAuthProfiles(json& document, const std::vector<HttpAuthProfileConfig>& list);
};
