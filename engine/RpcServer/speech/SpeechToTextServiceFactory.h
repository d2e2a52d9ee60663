#pragma once

// What the RPC thread needs of audio_worker.SpeechToTextService, without the
// generated API: the class is in SpeechToTextService.h.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

namespace orvex::stt {
class TranscriberManager;
}  // namespace orvex::stt

std::unique_ptr<grpc::Service> MakeSpeechToTextService(std::shared_ptr<orvex::stt::TranscriberManager> manager);
