#pragma once

// The process-wide registry of webcam streams: it validates webcam records,
// loads and unloads them, brings the loaded set in line with a configured
// list, lists them with or without their live status and lists the host's
// cameras with the webcam that uses each. The channel "webcam/" + session id
// stays registered after a removal while something watches it, so watchers
// stay attached across a reload; a channel nobody watches ends with its thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video/capture/WebcamStream.h"
#include "video_device.pb.h"

namespace orvex::video {

class Webcams {
 public:
  static Webcams& Instance();

  // For streams created afterwards.
  void UseOptions(WebcamStream::Options options);
  static std::string ValidationError(const audio_worker::Webcam& webcam);
  // An AudioActionStatus number: SUCCESS or INVALID. A camera that is absent
  // is no refusal: the stream keeps looking for it.
  int Add(const audio_worker::Webcam& webcam, std::string& error);
  bool Remove(std::uint32_t session_id);
  void StopAll();
  bool Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::Webcam>& webcams);
  // What Reconcile of the list would refuse beyond ValidationError, or an
  // empty text: a camera two of its webcams claim, or more webcams than this
  // core runs. Judged as Reconcile loads them, the last record of a session
  // id counting: the webcams it keeps loaded first (none when afresh, as
  // after a teardown), then the others in list order.
  std::string ReconcileProblem(const google::protobuf::RepeatedPtrField<audio_worker::Webcam>& webcams,
                               bool afresh) const;
  std::vector<audio_worker::Webcam> List(bool with_status) const;
  audio_worker::GetVideoDevicesResponse Devices() const;

 private:
  Webcams();
  ~Webcams();

  mutable std::mutex mutex_;
  WebcamStream::Options options_;
  std::map<std::uint32_t, std::unique_ptr<WebcamStream>> streams_;
};

}  // namespace orvex::video
