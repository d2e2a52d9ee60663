/*
 * Tells the start-up check which hooks are still empty, by pairing each hook's name with whether
 * its std::function holds a target and handing the pairs to WiringReport.
 */
#include "automation/AutomationEngineHooks.h"

#include "logging/WiringReport.h"

// The list is kept by hand: a hook added to the struct needs its own pair here, under its member
// name, or the check can't notice that it was left empty.
std::vector<std::string> AutomationEngineHooks::Unset() const {
  return orvex::WiringReport::Unset({{"play_file", bool(play_file)},
                                     {"stop_file", bool(stop_file)},
                                     {"start_recording", bool(start_recording)},
                                     {"stop_recording", bool(stop_recording)},
                                     {"change_panel_key", bool(change_panel_key)},
                                     {"join_party_line", bool(join_party_line)},
                                     {"leave_party_line", bool(leave_party_line)},
                                     {"start_tone", bool(start_tone)},
                                     {"stop_tone", bool(stop_tone)},
                                     {"sip_dial", bool(sip_dial)},
                                     {"sip_hangup", bool(sip_hangup)},
                                     {"channel_level", bool(channel_level)},
                                     {"save_configuration", bool(save_configuration)},
                                     {"runs_counted", bool(runs_counted)}});
}
