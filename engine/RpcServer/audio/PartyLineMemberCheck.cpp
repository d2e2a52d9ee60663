#include "RpcServer/audio/PartyLineMemberCheck.h"

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "devices/OutputDeviceAudioStream.h"
#include "outbound/OutboundStream.h"
#include "partylines/PartyLine.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "sip/SipUserAgentManager.h"
#include "partyline.pb.h"
#include "shared.pb.h"

namespace {

AudioChannelKey MemberKey(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

// "ENTITYTYPE_TONE_CHANNEL 77 channel_index 0", in the request's own terms.
std::string DescribeMember(const AudioChannelKey& key) {
  return audio_worker::EntityType_Name(static_cast<audio_worker::EntityType>(ApiEntityTypeOf(EntityKeyType(key.key)))) +
         " " + std::to_string(EntityKeySession(key.key)) + " channel_index " + std::to_string(key.channel_index);
}

PartyLineMemberCheck::Finding RefusedMember(PartyLineMemberCheck::Verdict verdict, std::string reason) {
  return {verdict, std::move(reason)};
}

// A channel whose session id lies in a band a line reads as another core's
// member (the mesh's sends and receives) or a scheduled event's: the line
// would take it so, leave it out of every listing and of the stored
// configuration, and keep it from the listeners that refuse remote talkers,
// so a client's join of one is refused rather than answered as made. The
// mesh router and the events join their own channels past this check.
std::string RemoteBandProblem(const char* side, const AudioChannelKey& key) {
  if (!PartyLine::IsMeshMember(key)) return {};
  const std::uint32_t session = EntityKeySession(key.key);
  const char* band = session >= 0xF0000000u ? "scheduled events' own streams (0xF0000000 and up)"
                     : EntityKeyType(key.key) == kEntityTypeOutboundChannel
                         ? "the mesh's sends (0x70000000 to 0x70FFFFFF)"
                         : "the mesh's receives (0x71000000 to 0x71FFFFFF)";
  return std::string("the ") + side + " " + DescribeMember(key) + " has a session id in the band of " + band +
         ", whose channels a line takes for another core's or an event's members; a stream a line's member "
         "uses takes an id outside it";
}

}  // namespace

PartyLineMemberCheck::Finding PartyLineMemberCheck::Check(const AES67Worker& worker,
                                                          const audio_worker::JoinPartyLineRequest& request) {
  if (request.has_talk_channel()) {
    if (Finding talker = Talker(worker, MemberKey(request.talk_channel())); talker.verdict != Verdict::kUsable)
      return talker;
  }
  if (request.has_listen_channel()) return Listener(worker, MemberKey(request.listen_channel()));
  return {};
}

PartyLineMemberCheck::Finding PartyLineMemberCheck::Shape(const audio_worker::JoinPartyLineRequest& request) {
  if (request.has_talk_channel()) {
    if (Finding talker = TalkerShape(MemberKey(request.talk_channel())); talker.verdict != Verdict::kUsable)
      return talker;
  }
  if (request.has_listen_channel()) return ListenerShape(MemberKey(request.listen_channel()));
  return {};
}

PartyLineMemberCheck::Finding PartyLineMemberCheck::TalkerShape(const AudioChannelKey& key) {
  switch (EntityKeyType(key.key)) {
    case kEntityTypeInputDevice:
    case kEntityTypeInboundChannel:
    case kEntityTypeAudioFileChannel:
    case kEntityTypeToneChannel:
    case kEntityTypeSipChannel:
    case kEntityTypeWebRtcChannel:
      break;
    default:
      return RefusedMember(Verdict::kInvalid, "the talker " + DescribeMember(key) +
                                            " is not an audio source (a talker is an inbound stream, tone, audio "
                                            "file, input device, SIP call or browser channel)");
  }
  if (key.channel_index < 0)
    return RefusedMember(Verdict::kInvalid,
                         "the talker " + DescribeMember(key) + " names no channel (channel_index counts from 0)");
  if (std::string problem = RemoteBandProblem("talker", key); !problem.empty())
    return RefusedMember(Verdict::kInvalid, std::move(problem));
  return {};
}

PartyLineMemberCheck::Finding PartyLineMemberCheck::ListenerShape(const AudioChannelKey& key) {
  switch (EntityKeyType(key.key)) {
    case kEntityTypeOutboundChannel:
    case kEntityTypeOutputDevice:
    case kEntityTypeSipChannel:
      break;
    default:
      return RefusedMember(Verdict::kInvalid, "the listener " + DescribeMember(key) +
                                            " is not an audio destination (a listener is an outbound stream, "
                                            "output device or SIP call channel)");
  }
  if (key.channel_index < 0)
    return RefusedMember(Verdict::kInvalid,
                         "the listener " + DescribeMember(key) + " names no channel (channel_index counts from 0)");
  if (EntityKeyType(key.key) == kEntityTypeOutboundChannel) {
    if (std::string problem = RemoteBandProblem("listener", key); !problem.empty())
      return RefusedMember(Verdict::kInvalid, std::move(problem));
  }
  return {};
}

PartyLineMemberCheck::Finding PartyLineMemberCheck::Talker(const AES67Worker& worker, const AudioChannelKey& key) {
  if (Finding shape = TalkerShape(key); shape.verdict != Verdict::kUsable) return shape;
  const auto channels = worker.GetAudioChannelManager();
  if (!channels || !channels->FindRemoteChannel(key, nullptr))
    return RefusedMember(Verdict::kMissing, "the talker " + DescribeMember(key) + " is not running on this core");
  return {};
}

PartyLineMemberCheck::Finding PartyLineMemberCheck::Listener(const AES67Worker& worker, const AudioChannelKey& key) {
  if (Finding shape = ListenerShape(key); shape.verdict != Verdict::kUsable) return shape;
  const std::uint32_t session = EntityKeySession(key.key);
  const std::string missing = "the listener " + DescribeMember(key) + " is not running on this core";
  switch (EntityKeyType(key.key)) {
    case kEntityTypeOutboundChannel: {
      const auto streams = worker.GetOutboundStreams();
      const auto found = streams.find(session);
      if (found == streams.end() || !found->second) return RefusedMember(Verdict::kMissing, missing);
      if (key.channel_index >= found->second->get_channel_count())
        return RefusedMember(Verdict::kMissing, "the listener " + DescribeMember(key) + " is past the stream's " +
                                              std::to_string(found->second->get_channel_count()) + " channels");
      return {};
    }
    case kEntityTypeOutputDevice: {
      const auto devices = worker.GetOutputDeviceAudioStreams();
      const auto found = devices.find(static_cast<std::int32_t>(session));
      if (found == devices.end() || !found->second ||
          static_cast<std::uint32_t>(key.channel_index) >= found->second->channel_count())
        return RefusedMember(Verdict::kMissing, missing);
      return {};
    }
    default: {  // a SIP call's send side
      const auto sip = worker.GetSipManager();
      if (!sip || !sip->HasSendChannel(key)) return RefusedMember(Verdict::kMissing, missing);
      return {};
    }
  }
}
