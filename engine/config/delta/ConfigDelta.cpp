#include "config/delta/ConfigDelta.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/delta/ProtoEquals.h"
#include "logging/Log.h"

namespace config_delta {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

constexpr std::string_view kTransportProtocolType = "audio_worker.TransportProtocol";
constexpr std::string_view kUdpValueName = "TRANSPORT_PROTOCOL_UDP";
constexpr std::string_view kForwardingStreamType = "audio_worker.PacketForwardingStream";
constexpr std::string_view kInboundStreamType = "audio_worker.InboundAudioStream";
constexpr std::string_view kOutboundStreamType = "audio_worker.OutboundAudioStream";
constexpr std::string_view kDirectOutType = "audio_worker.InputDirectOut";
constexpr std::string_view kRemoteAddressType = "audio_worker.RemoteAddress";
constexpr std::string_view kPartyLineType = "audio_worker.PartyLine";
constexpr std::string_view kSrtSettingsType = "audio_worker.SrtSettings";
constexpr std::string_view kSrtValueName = "TRANSPORT_PROTOCOL_SRT";
constexpr std::string_view kAvbValueName = "MEDIA_TRANSPORT_AVB";
constexpr std::string_view kConcealmentType = "audio_worker.PacketLossConcealment";

bool IsRuntimeField(const FieldDescriptor& field) {
  return IsLiveField(field) || std::find(kRuntimeFullFieldNames.begin(), kRuntimeFullFieldNames.end(),
                                         field.full_name()) != kRuntimeFullFieldNames.end();
}

std::string KeyText(const Message& item, std::string_view key_path) {
  const Message* current = &item;
  std::string_view rest = key_path;
  while (true) {
    const auto dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    const bool last = dot == std::string_view::npos;
    const auto* field = current->GetDescriptor()->FindFieldByName(part);
    if (field == nullptr || field->is_repeated()) return {};
    const auto* reflection = current->GetReflection();
    if (!last) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return {};
      // An unset sub-message reads as its default instance.
      current = &reflection->GetMessage(*current, field);
      rest = rest.substr(dot + 1);
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(reflection->GetInt32(*current, field));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(reflection->GetInt64(*current, field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(reflection->GetUInt32(*current, field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(reflection->GetUInt64(*current, field));
      case FieldDescriptor::CPPTYPE_ENUM:
        return std::to_string(reflection->GetEnumValue(*current, field));
      case FieldDescriptor::CPPTYPE_BOOL:
        return reflection->GetBool(*current, field) ? "true" : "false";
      case FieldDescriptor::CPPTYPE_STRING:
        return reflection->GetString(*current, field);
      default:  // float, double, message
        return {};
    }
  }
}

// A forwarding stream that gives its buffer through the older jitter field
// compares equal to one that gives it through the buffer field.
void FoldForwardingBuffer(Message* copy) {
  if (copy->GetDescriptor()->full_name() != kForwardingStreamType) return;
  const auto* buffer = copy->GetDescriptor()->FindFieldByName("buffer_milliseconds");
  const auto* jitter = copy->GetDescriptor()->FindFieldByName("jitter_milliseconds");
  if (buffer == nullptr || jitter == nullptr) return;
  const auto* reflection = copy->GetReflection();
  if (!reflection->HasField(*copy, buffer))
    reflection->SetInt32(copy, buffer, reflection->GetInt32(*copy, jitter));
  reflection->ClearField(copy, jitter);
}

// The lists of endpoints a stream sends to: an outbound stream's, an input
// device's direct out's and a forwarding stream's destinations.
bool IsSentToList(const FieldDescriptor& field) {
  if (field.name() != "destination_addresses") return false;
  const std::string& owner = field.containing_type()->full_name();
  return owner == kOutboundStreamType || owner == kDirectOutType || owner == kForwardingStreamType;
}

// What only a receiver reads of an endpoint: the clock its source keeps and
// the one sender it takes. An endpoint sent to keeps neither, lists neither
// and stores neither, so a destination given them compares as one without:
// else every apply after a restart (when what was applied last is
// forgotten) counted such a stream changed and made it again.
void ClearReceiverSettings(Message* endpoint) {
  if (endpoint->GetDescriptor()->full_name() != kRemoteAddressType) return;
  for (const char* name : {"clock_reference", "multicast_sender_ip"})
    if (const auto* field = endpoint->GetDescriptor()->FindFieldByName(name); field != nullptr)
      endpoint->GetReflection()->ClearField(endpoint, field);
}

// What an endpoint keeps of what it is given, as every endpoint's record
// does (RemoteAddressConfig and the services' extracts): SRT settings only
// for an SRT transport, AVB settings only for an AVB one, security only when
// it encrypts, SRT FEC only with
// columns. The rest does nothing and is neither stored nor answered, so an
// endpoint given it compares as one given without it. At any depth.
void FoldEndpoints(Message* message) {
  const auto* descriptor = message->GetDescriptor();
  const auto* reflection = message->GetReflection();
  const auto enum_value = [&](const Message& of, const char* name) {
    const auto* field = of.GetDescriptor()->FindFieldByName(name);
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_ENUM || field->is_repeated()) return -1;
    return of.GetReflection()->GetEnumValue(of, field);
  };
  const auto clear_unless = [&](const char* name, const auto& keeps) {
    const auto* field = descriptor->FindFieldByName(name);
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated() ||
        !reflection->HasField(*message, field))
      return;
    if (!keeps(reflection->GetMessage(*message, field))) reflection->ClearField(message, field);
  };
  if (descriptor->full_name() == kRemoteAddressType) {
    const auto* transport = descriptor->FindFieldByName("transport_protocol");
    const bool srt = transport != nullptr && transport->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
                     reflection->GetEnum(*message, transport)->name() == kSrtValueName;
    clear_unless("srt_settings", [&](const Message&) { return srt; });
    const auto* media = descriptor->FindFieldByName("media_transport");
    const bool avb = media != nullptr && media->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && !media->is_repeated() &&
                     reflection->GetEnum(*message, media)->name() == kAvbValueName;
    clear_unless("avb_settings", [&](const Message&) { return avb; });
    clear_unless("security", [&](const Message& security) { return enum_value(security, "encryption") != 0; });
  } else if (descriptor->full_name() == kSrtSettingsType) {
    clear_unless("fec", [&](const Message& fec) {
      const auto* cols = fec.GetDescriptor()->FindFieldByName("cols");
      return cols == nullptr || cols->cpp_type() != FieldDescriptor::CPPTYPE_INT32 ||
             fec.GetReflection()->GetInt32(fec, cols) != 0;
    });
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    if (field->is_repeated()) {
      const bool sent_to = IsSentToList(*field);
      for (int j = 0; j < reflection->FieldSize(*message, field); ++j) {
        Message* endpoint = reflection->MutableRepeatedMessage(message, field, j);
        FoldEndpoints(endpoint);
        if (sent_to) ClearReceiverSettings(endpoint);
      }
    } else if (reflection->HasField(*message, field)) {
      FoldEndpoints(reflection->MutableMessage(message, field));
    }
  }
}

// What an item keeps of its concealment settings, as it runs and is listed
// (PacketLossConcealmentConfig, the forwarder's own): a stream, a device and
// a recording take no codec nor channel count of them (their own are used),
// and settings that are off and at the defaults are listed as none given.
// So an item given them compares as one given without: else every apply
// after a restart (when what was applied last is forgotten) counted such an
// item changed and made it again.
void FoldConcealment(Message* item) {
  const auto* descriptor = item->GetDescriptor();
  const auto* reflection = item->GetReflection();
  const auto* field = descriptor->FindFieldByName("packet_loss_concealment");
  if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated() ||
      field->message_type()->full_name() != kConcealmentType || !reflection->HasField(*item, field))
    return;
  Message* settings = reflection->MutableMessage(item, field);
  const auto* settings_descriptor = settings->GetDescriptor();
  const auto* settings_reflection = settings->GetReflection();
  if (descriptor->full_name() != kForwardingStreamType)
    for (const char* name : {"codec", "number_of_channels"})
      if (const auto* kept_elsewhere = settings_descriptor->FindFieldByName(name); kept_elsewhere != nullptr)
        settings_reflection->ClearField(settings, kept_elsewhere);
  // Off and at the defaults: each field at its default, the three counts at theirs.
  const std::pair<const char*, std::uint32_t> kCounts[] = {
      {"fade_after_lost_packets", kConcealmentFadeAfterLostPackets},
      {"restore_after_packets", kConcealmentRestoreAfterPackets},
      {"fade_milliseconds", kConcealmentFadeMilliseconds}};
  std::unique_ptr<Message> defaults(settings->New());
  for (const auto& [name, value] : kCounts) {
    const auto* count = settings_descriptor->FindFieldByName(name);
    if (count == nullptr || count->cpp_type() != FieldDescriptor::CPPTYPE_UINT32 || count->is_repeated()) return;
    defaults->GetReflection()->SetUInt32(defaults.get(), count, value);
  }
  if (proto_equals::DeterministicBytes(*settings) == proto_equals::DeterministicBytes(*defaults))
    reflection->ClearField(item, field);
}

// What the engine fills in of an item given without it, as the item runs: an
// inbound stream left without a name runs under the name it is stored with; a
// video forwarder that rewrites the media clock and has no sample rate runs at
// the video clock rate; a party line's transcription settings that are off and
// name no model run as none.
void FillEngineDefaults(Message* copy) {
  const auto* descriptor = copy->GetDescriptor();
  const auto* reflection = copy->GetReflection();
  if (descriptor->full_name() == kPartyLineType) {
    // A line's transcription settings are shown, and so stored, only while
    // on or while they name a model (PartyLineService): others compare as
    // none, as the line runs on after a restart.
    const auto* settings = descriptor->FindFieldByName("transcription");
    if (settings == nullptr || settings->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || settings->is_repeated() ||
        !reflection->HasField(*copy, settings))
      return;
    const Message& transcription = reflection->GetMessage(*copy, settings);
    const auto* enabled = transcription.GetDescriptor()->FindFieldByName("enabled");
    const auto* model = transcription.GetDescriptor()->FindFieldByName("model_id");
    if (enabled == nullptr || enabled->cpp_type() != FieldDescriptor::CPPTYPE_BOOL || model == nullptr ||
        model->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
      return;
    if (!transcription.GetReflection()->GetBool(transcription, enabled) &&
        transcription.GetReflection()->GetString(transcription, model).empty())
      reflection->ClearField(copy, settings);
    return;
  }
  if (descriptor->full_name() == kInboundStreamType) {
    const auto* name = descriptor->FindFieldByName("stream_name");
    if (name == nullptr || name->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return;
    if (reflection->GetString(*copy, name).empty())
      reflection->SetString(copy, name, std::string(kUnnamedInboundStream));
    return;
  }
  if (descriptor->full_name() != kForwardingStreamType) return;
  const auto* kind = descriptor->FindFieldByName("kind");
  const auto* rewrites = descriptor->FindFieldByName("update_media_clock_on_send");
  const auto* rate = descriptor->FindFieldByName("sample_rate");
  if (kind == nullptr || kind->cpp_type() != FieldDescriptor::CPPTYPE_ENUM || rewrites == nullptr ||
      rewrites->cpp_type() != FieldDescriptor::CPPTYPE_BOOL || rate == nullptr ||
      rate->cpp_type() != FieldDescriptor::CPPTYPE_INT32)
    return;
  constexpr int kVideoKind = 2;  // PACKET_FORWARDING_KIND_VIDEO
  if (reflection->GetEnumValue(*copy, kind) == kVideoKind && reflection->GetBool(*copy, rewrites) &&
      reflection->GetInt32(*copy, rate) == 0)
    reflection->SetInt32(copy, rate, kVideoForwardingClockRate);
}

// Fields a request may leave at zero for the engine to fill in from what it
// loads: a player runs its file's channel count.
constexpr std::array<std::string_view, 1> kFilledFieldNames = {"audio_worker.AudioFile.channel_count"};

// The running items' fingerprint as the desired items ask: a field that every
// desired item leaves for the engine to fill in is left out of what runs.
std::string RunningFingerprint(const std::vector<const Message*>& desired, const std::vector<const Message*>& running) {
  std::vector<std::unique_ptr<Message>> copies;
  std::vector<const Message*> compared;
  for (const auto* item : running) {
    std::unique_ptr<Message> copy(item->New());
    copy->CopyFrom(*item);
    const auto* descriptor = copy->GetDescriptor();
    for (const auto name : kFilledFieldNames) {
      const auto dot = name.rfind('.');
      if (descriptor->full_name() != name.substr(0, dot)) continue;
      const auto* field = descriptor->FindFieldByName(std::string(name.substr(dot + 1)));
      if (field == nullptr || field->is_repeated()) continue;
      const bool left = std::all_of(desired.begin(), desired.end(), [field](const Message* asked) {
        return asked->GetDescriptor() != field->containing_type() || !asked->GetReflection()->HasField(*asked, field);
      });
      if (left) copy->GetReflection()->ClearField(copy.get(), field);
    }
    compared.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  return GroupFingerprint(compared);
}

}  // namespace

bool IsLiveField(const FieldDescriptor& field) {
  return std::find(kLiveFieldNames.begin(), kLiveFieldNames.end(), field.name()) != kLiveFieldNames.end() ||
         std::find(kLiveFullFieldNames.begin(), kLiveFullFieldNames.end(), field.full_name()) !=
             kLiveFullFieldNames.end();
}

ItemIndex IndexItems(const Message& configuration, const EntitySection& section) {
  ItemIndex index;
  const auto* field = configuration.GetDescriptor()->FindFieldByName(std::string(section.name));
  if (field == nullptr || !field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
    return index;
  const auto* reflection = configuration.GetReflection();
  const int size = reflection->FieldSize(configuration, field);
  for (int i = 0; i < size; ++i) {
    const Message& item = reflection->GetRepeatedMessage(configuration, field, i);
    index[KeyText(item, section.key_path)].push_back(&item);
  }
  return index;
}

void StripRuntimeFields(Message* message) {
  const auto* descriptor = message->GetDescriptor();
  const auto* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (IsRuntimeField(*field)) {
      reflection->ClearField(message, field);
      continue;
    }
    // A transport left unset runs as UDP, in an address as in a SIP account.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && !field->is_repeated() &&
        field->enum_type()->full_name() == kTransportProtocolType) {
      if (reflection->GetEnum(*message, field)->name() == kUdpValueName) reflection->ClearField(message, field);
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(*message, field);
      for (int j = 0; j < size; ++j) StripRuntimeFields(reflection->MutableRepeatedMessage(message, field, j));
    } else if (reflection->HasField(*message, field)) {
      auto* inner = reflection->MutableMessage(message, field);
      StripRuntimeFields(inner);
      // An empty settings message runs as an absent one (a forwarder lists
      // its video formats whether they were given or not); one chosen in a
      // oneof says which member is chosen, and stays.
      if (field->containing_oneof() == nullptr && inner->ByteSizeLong() == 0) reflection->ClearField(message, field);
    }
  }
}

std::string GroupFingerprint(const std::vector<const Message*>& items) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const auto* item : items) {
    std::unique_ptr<Message> copy(item->New());
    copy->CopyFrom(*item);
    // What a newer client sends that this engine does not know is neither
    // run, kept nor listed: an item differing only in it is the same item
    // (else every apply after a restart made such an item again).
    copy->DiscardUnknownFields();
    FoldEndpoints(copy.get());
    FoldConcealment(copy.get());
    StripRuntimeFields(copy.get());
    FoldForwardingBuffer(copy.get());
    FillEngineDefaults(copy.get());
    parts.push_back(proto_equals::DeterministicBytes(*copy));
  }
  std::sort(parts.begin(), parts.end());
  std::string fingerprint;
  for (const auto& part : parts) {
    fingerprint += std::to_string(part.size());
    fingerprint += ':';
    fingerprint += part;
  }
  return fingerprint;
}

std::string AppliedKey(const EntitySection& section, std::string_view key) {
  std::string applied(section.name);
  applied += ':';
  applied += key;
  return applied;
}

SectionDiff Diff(const Message& desired, const Message& running, const EntitySection& section,
                 const AppliedFingerprints& applied) {
  SectionDiff diff{section, IndexItems(desired, section), IndexItems(running, section), {}, {}, {}, {}};
  for (const auto& [key, items] : diff.running)
    if (!diff.desired.contains(key)) diff.removes.push_back(key);
  for (const auto& [key, items] : diff.desired) {
    const auto found = diff.running.find(key);
    if (found == diff.running.end()) {
      diff.adds.push_back(key);
      continue;
    }
    const auto desired_print = GroupFingerprint(items);
    const auto running_print = RunningFingerprint(items, found->second);
    if (desired_print == running_print) {
      diff.keeps.push_back(key);
      continue;
    }
    // Applied before and neither side has moved since: applying it again
    // would not bring the running form any closer.
    const auto remembered = applied.find(AppliedKey(section, key));
    if (remembered != applied.end() && remembered->second.first == desired_print &&
        remembered->second.second == running_print) {
      diff.keeps.push_back(key);
    } else {
      diff.changes.push_back(key);
    }
  }
  if (!diff.changes.empty() || !diff.adds.empty() || !diff.removes.empty())
    LOG(INFO) << "FullConfiguration: " << section.name << " keeps " << diff.keeps.size() << ", changes "
              << diff.changes.size() << ", adds " << diff.adds.size() << ", removes " << diff.removes.size();
  return diff;
}

AppliedFingerprints Fingerprints(const Message& desired, const Message& running) {
  AppliedFingerprints applied;
  for (const auto& section : kSections) {
    const auto desired_index = IndexItems(desired, section);
    const auto running_index = IndexItems(running, section);
    for (const auto& [key, items] : desired_index) {
      const auto found = running_index.find(key);
      if (found == running_index.end()) continue;
      applied[AppliedKey(section, key)] = {GroupFingerprint(items), RunningFingerprint(items, found->second)};
    }
  }
  return applied;
}

}  // namespace config_delta
