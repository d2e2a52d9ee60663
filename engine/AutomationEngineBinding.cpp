/*
 * Carries out automation actions on the audio facade and reports each outcome as text: an empty
 * string means done, anything else is the sentence to show. A hook that needs the facade locks its
 * weak pointer for the length of one call, so a late call ends with the stopping text or, for the
 * level query, with no value. A party-line action has two parts that belong together: the channels
 * join or leave through the facade, then the runtime members are updated to match.
 */
#include "AutomationEngineBinding.h"

#include "AES67Worker.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "sip/SipUserAgentManager.h"
#include "mesh_state.pb.h"
#include "shared.pb.h"

namespace {

// The facade takes this key form and ChannelMessage gives the protobuf form the runtime members
// take; both come from the same stored channel, so they name the same one.
AudioChannelKey ChannelKeyOf(const StoredChannelKey& channel) {
  return AudioChannelKey{MakeEntityKey(channel.session_id, channel.entity_type), channel.channel_index};
}

audio_worker::AudioChannel ChannelMessage(const StoredChannelKey& channel) {
  audio_worker::AudioChannel message;
  channel.ToProto(&message);
  return message;
}

// The sentences of an action whose target this core lacks, or that its
// target refused.
std::string Missing(const std::string& what, long long id) {
  return what + " " + std::to_string(id) + " does not exist on this core";
}

// Refused("Recording", 7, "started") gives "Recording 7 could not be started".
std::string Refused(const std::string& what, long long id, const std::string& doing) {
  return what + " " + std::to_string(id) + " could not be " + doing;
}

constexpr char kStopping[] = "the engine is stopping";

}  // namespace

std::string JoinedNoSide(std::uint32_t party_line_id) {
  return "Party line " + std::to_string(party_line_id) +
         ": neither of the action's channels could join it (the log says why)";
}

std::string PartyLineMissing(const std::shared_ptr<AES67Worker>& worker, std::uint32_t party_line_id) {
  return worker->GetPartyLines().contains(party_line_id) ? std::string{} : Missing("Party line", party_line_id);
}

AutomationEngineHooks MakeAutomationEngineHooks(std::weak_ptr<AES67Worker> weak) {
  AutomationEngineHooks hooks;
  // The spelled-out return type is needed: the returns mix a character array with std::string,
  // from which no single type could be deduced.
  hooks.play_file = [weak](unsigned session, bool restart) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    // Playing answers only true or false, so absence is tested first to tell a missing player from
    // one that refused.
    if (!worker->GetWavFileStreams().contains(session)) return Missing("Audio file player", session);
    // The result of the stop is dropped: a player that was not running must not fail a restart,
    // and the play below decides the outcome.
    if (restart) worker->StopWavFileStream(session);
    return worker->PlayWavFileStream(session) ? std::string{} : Refused("Audio file player", session, "played");
  };
  hooks.stop_file = [weak](unsigned session) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    // There is no separate lookup here, so a false from the stop is reported as a missing player.
    return worker->StopWavFileStream(session) ? std::string{} : Missing("Audio file player", session);
  };
  hooks.start_recording = [weak](long long id) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    if (!worker->HasAudioRecording(id)) return Missing("Recording", id);
    return worker->StartAudioRecording(id) ? std::string{} : Refused("Recording", id, "started");
  };
  hooks.stop_recording = [weak](long long id) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    if (!worker->HasAudioRecording(id)) return Missing("Recording", id);
    return worker->StopAudioRecording(id) ? std::string{} : Refused("Recording", id, "stopped");
  };
  hooks.change_panel_key = [weak](int panel_id, unsigned key_position, std::uint32_t code) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    // The key needs the id unsigned; the messages below keep the signed id as the action gave it.
    const EntityKey panel = MakeEntityKey(static_cast<std::uint32_t>(panel_id), kEntityTypePanel);
    if (!worker->GetPanelConfiguration(panel)) return Missing("Panel", panel_id);
    if (worker->ChangePanelKeyActivation(panel, key_position, code)) return {};
    return "Key " + std::to_string(key_position) + " of panel " + std::to_string(panel_id) + " could not be changed";
  };
  hooks.join_party_line = [weak](const PartyLineActionConfig& action) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    // Leaves before either side is touched, so an absent line changes no runtime member.
    if (std::string missing = PartyLineMissing(worker, action.party_line_id); !missing.empty()) return missing;
    const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
    const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
    // Both results are stored before they are tested. Joining inside one condition could skip the
    // listen side once the talk side had decided it. Each side is also handed the other channel's
    // key.
    const bool talking = worker->PartyLineJoinTalk(action.party_line_id, talk, listen.key, -1, {});
    const bool listening =
        worker->PartyLineJoinListen(action.party_line_id, listen, talk.key, action.listen_db_level, -1, false, {});
    // One side is enough: with talk joined and listen refused, the action succeeds and the member
    // below carries the talk channel only.
    if (!talking && !listening) return JoinedNoSide(action.party_line_id);
    // Recorded as a runtime member so that the mesh and the panels see it.
    audio_worker::RuntimePartyLineMember member;
    // Only the sides that joined are set, because a take-over's rejoin_member asks for exactly the
    // channels present in this message.
    member.set_party_line_id(action.party_line_id);
    if (talking) *member.mutable_talk_channel() = ChannelMessage(action.talk_channel);
    if (listening) {
      *member.mutable_listen_channel() = ChannelMessage(action.listen_channel);
      member.set_listen_db_level(action.listen_db_level);
    }
    RuntimePartyLineMembers::Instance().Join(member);
    return {};
  };
  hooks.leave_party_line = [weak](const PartyLineActionConfig& action) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    if (std::string missing = PartyLineMissing(worker, action.party_line_id); !missing.empty()) return missing;
    const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
    const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
    // Neither result is looked at: once the line exists, the hook reports success even if a
    // channel was not on it.
    worker->PartyLineLeaveTalk(action.party_line_id, talk, listen.key, -1);
    worker->PartyLineLeaveListen(action.party_line_id, listen, talk.key, -1);
    const audio_worker::AudioChannel talk_message = ChannelMessage(action.talk_channel);
    const audio_worker::AudioChannel listen_message = ChannelMessage(action.listen_channel);
    // Both channels are passed, whichever side had joined, since this hook doesn't know which one
    // that was.
    RuntimePartyLineMembers::Instance().Leave(action.party_line_id, &talk_message, &listen_message);
    return {};
  };
  hooks.start_tone = [weak](const ToneChannelConfig& tone) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    // Filled by the start when it has a reason to give; the sentence then ends in a colon and that
    // reason, otherwise it stops after "started".
    std::string problem;
    if (worker->StartToneGeneratorChannel(tone, &problem)) return {};
    return Refused("Tone channel", tone.session_id, "started") + (problem.empty() ? "" : ": " + problem);
  };
  hooks.stop_tone = [weak](unsigned session) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    return worker->StopToneGeneratorChannel(session) ? std::string{} : Missing("Tone channel", session);
  };
  hooks.sip_dial = [weak](unsigned session, const std::string& uri) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    const auto sip = worker->GetSipManager();
    // An engine without a SIP manager answers the same as one whose manager lacks the account.
    if (!sip || !sip->GetSipUserAgent(session)) return Missing("SIP account", session);
    return worker->SipDial(session, uri) ? std::string{} : "SIP account " + std::to_string(session) + " could not call " + uri;
  };
  hooks.sip_hangup = [weak](unsigned session) -> std::string {
    const auto worker = weak.lock();
    if (!worker) return kStopping;
    const auto sip = worker->GetSipManager();
    if (!sip || !sip->GetSipUserAgent(session)) return Missing("SIP account", session);
    worker->SipHangup(session);
    return {};
  };
  // No value means the level is unknown (engine gone, no channel manager, channel not found),
  // which a rule must not confuse with silence, itself a level.
  hooks.channel_level = [weak](const StoredChannelKey& key) -> std::optional<float> {
    const auto worker = weak.lock();
    const std::shared_ptr<AudioChannelManager> channels = worker ? worker->GetAudioChannelManager() : nullptr;
    AudioChannel* channel = nullptr;
    if (!channels || !channels->FindRemoteChannel(ChannelKeyOf(key), &channel)) return std::nullopt;
    // The level the channel carries now, as the panels and the API show it:
    // the last block's level while its writer writes, silence once the
    // writer stopped (a feed gone dead, a player at its end). The last block
    // alone kept a dead feed at its last loudness, so a silence rule never ran.
    return channel->get_reported_volume();
  };
  // This hook and the next go to the publisher's single instance and capture no facade, so they
  // don't depend on the lock the others take.
  hooks.save_configuration = [] { ConfigChangePublisher::Instance().SaveNow(); };
  hooks.runs_counted = [] { ConfigChangePublisher::Instance().MarkUnrevisedChange(); };
  return hooks;
}
