#pragma once

// What the automation engine may do to the engine it runs in. The engine fills
// these in when it has built its audio facade (the automation library does not
// link the facade: the facade's managers report their events to automation, so
// the two cannot depend on each other). A hook left empty makes its action do
// nothing.
//
// Each action's hook answers an empty text when it was done, else the
// sentence the run's report gives for it ("Recording 7 does not exist on this
// core"), so that a run whose action found no target is not told as a success.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/AutomationActionBodies.h"
#include "config/StoredChannelKey.h"
#include "config/ToneChannelConfig.h"

struct AutomationEngineHooks {
  using Outcome = std::string;
  std::function<Outcome(unsigned session_id, bool restart_if_playing)> play_file;
  std::function<Outcome(unsigned session_id)> stop_file;
  std::function<Outcome(long long recording_id)> start_recording;
  std::function<Outcome(long long recording_id)> stop_recording;
  // `code` is the panel's activation code (1 talk on, 4 talk off, 2 listen on,
  // 8 listen off).
  std::function<Outcome(int panel_id, unsigned key_position, std::uint32_t code)> change_panel_key;
  std::function<Outcome(const PartyLineActionConfig&)> join_party_line;
  std::function<Outcome(const PartyLineActionConfig&)> leave_party_line;
  std::function<Outcome(const ToneChannelConfig&)> start_tone;
  std::function<Outcome(unsigned session_id)> stop_tone;
  // A call from the SIP account of session_id to uri.
  std::function<Outcome(unsigned session_id, const std::string& uri)> sip_dial;
  std::function<Outcome(unsigned session_id)> sip_hangup;
  // The level (dBFS) an enabled channel carries now, -72 once its writer
  // stopped writing; none when no enabled channel has that key. Used when no
  // level source of the manager's own is set.
  std::function<std::optional<float>(const StoredChannelKey&)> channel_level;
  // Stores the running configuration now, returning once it is written: a
  // rule that runs once is stored as spent before its actions run.
  std::function<void()> save_configuration;
  // Told after each run counted: the rules' counts of runs moved, which the
  // next save stores, though no change of the configuration shows it.
  std::function<void()> runs_counted;

  // The members the running engine leaves empty (the start-up's wiring check):
  // every one is needed.
  std::vector<std::string> Unset() const;
};
