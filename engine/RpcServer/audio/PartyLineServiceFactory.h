#pragma once

// What the RPC thread needs of audio_worker.PartyLineService, without the
// generated API: the service itself lives in PartyLineService.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "config/PartyLineConfig.h"

class AES67Worker;
class AudioChannelManager;
class PartyLine;

namespace orvex::stt {
class PartyLineTranscriptionManager;
}  // namespace orvex::stt

namespace audio_worker {
class AudioChannel;
class JoinPartyLineRequest;
class PartyLine;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

// Told of every leave made through the service (line, talk channel or null, listen channel or null).
using PartyLineLeaveHook = std::function<void(std::uint32_t, const audio_worker::AudioChannel*,
                                              const audio_worker::AudioChannel*)>;

// Told of every line removed through the service.
using PartyLineRemovedHook = std::function<void(std::uint32_t)>;

// Told of every line added through the service.
using PartyLineAddedHook = std::function<void(std::uint32_t)>;

// Joins and leaves are recorded in RuntimePartyLineMembers; each leave is also
// told to on_leave, each removed line to on_remove, each added line to on_add.
std::unique_ptr<grpc::Service> MakePartyLineService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channels,
                                                    PartyLineLeaveHook on_leave = {},
                                                    PartyLineRemovedHook on_remove = {},
                                                    PartyLineAddedHook on_add = {});

// Joins a member's talk and listen channels, as present, to its party line
// (PartyLineService::JoinPartyLine) and records the member as joined at run
// time; a channel the line can't use now is refused. what starts its log lines.
enum class PartyLineJoin { kJoined, kInvalid, kFailed };
PartyLineJoin JoinPartyLineMember(const std::shared_ptr<AES67Worker>& worker,
                                  const audio_worker::JoinPartyLineRequest& request,
                                  const char* what = "JoinPartyLine");

// Whether every side the request names is a member of its party line already.
bool PartyLineMemberJoined(const std::shared_ptr<AES67Worker>& worker,
                           const audio_worker::JoinPartyLineRequest& request);

// Why a line (to add or to update) is refused, as AddPartyLines and
// UpdatePartyLines refuse it, or an empty text.
std::string PartyLineProblem(const audio_worker::PartyLine& line);

// Adds a line from its message (PartyLineService::SendPartyLineToAes67Worker): true when it was added.
bool SendPartyLineToAes67Worker(const std::shared_ptr<AES67Worker>& worker, const audio_worker::PartyLine& line);

// Changes a running line's name, page, categories and mesh line uuid to the
// message's, as UpdatePartyLines does (judged with its transcription settings
// as a new line is): true when it was changed.
bool UpdatePartyLineOnAes67Worker(const std::shared_ptr<AES67Worker>& worker, const audio_worker::PartyLine& line);

// Running lines as their messages, members (not those of the mesh) included
// (PartyLineService::ExtractAes67WorkerPartyLine), each added to `out`; what
// every line's reading needs (the enabled channels, the event owners, the
// shares, the transcription settings) is taken once for all of them.
void ExtractAes67WorkerPartyLines(const std::shared_ptr<AudioChannelManager>& channels,
                                  const std::vector<std::shared_ptr<PartyLine>>& lines,
                                  google::protobuf::RepeatedPtrField<audio_worker::PartyLine>* out);

// The stored party lines restored at start-up (PartyLineService::ApplyConfig):
// each record becomes a line without members; a refused record is skipped.
void ApplyPartyLineConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PartyLineConfig>& records);

// The party-line transcription manager the service, the stored configuration
// and the configuration apply hand each line's settings to
// (PartyLineService::SetTranscriptions and Transcriptions), process-wide; an
// empty pointer detaches it, and lines then carry no transcription.
void SetPartyLineTranscriptions(std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> manager);
std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> PartyLineTranscriptions();
