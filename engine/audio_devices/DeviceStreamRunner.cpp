/*
 * Keeps one device stream alive on the calling thread until it is told to stop. Each pass of the
 * loop creates a back end, resolves the device in its list, opens it and then polls it until
 * something ends the stream. The library's messages reach the loop through a shared FailureWatch,
 * and each outcome goes to the DeviceAvailability. Every path closes and destroys its back end
 * before the next pass creates another.
 */
#include "audio_devices/DeviceStreamRunner.h"

#include <mutex>
#include <thread>

#include "audio_devices/DeviceList.h"
#include "audio_devices/RtAudioBackend.h"
#include "logging/Log.h"

namespace orvex::audio_devices {
namespace {

using namespace std::chrono_literals;

// Shared by the retry loop and the library's error callback.
struct FailureWatch {
  std::mutex lock;
  std::string text;
  // Atomic, so the polling loop can test it without taking the lock.
  std::atomic<bool> failed{false};

  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    text.clear();
    failed = false;
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock);
    return text;
  }
};

std::string WithDetail(const std::string& text, const std::string& detail) {
  return detail.empty() ? text : text + ": " + detail;
}

void CloseBackend(AudioBackend& backend) {
  if (backend.isStreamRunning()) backend.abortStream();
  if (backend.isStreamOpen()) backend.closeStream();
}

enum class WaitEnd { kStop, kProviderChanged, kElapsed };

}  // namespace

DeviceLoopClock DeviceLoopClock::Steady() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

void RunDeviceStream(const DeviceStreamRequest& request, DeviceAvailability& availability,
                     const std::atomic<bool>& stop, const DeviceOpenFunction& open) {
  // The now function alone decides, so a clock that sets it must set sleep as well.
  const DeviceLoopClock clock = request.clock.now ? request.clock : DeviceLoopClock::Steady();
  const AudioBackendFactory backends = request.backends ? request.backends : AudioBackendFactory(&CreateRtAudio);
  // The error callback holds its own reference, so the watch lives as long as either side needs
  // it.
  auto watch = std::make_shared<FailureWatch>();
  const std::string label = request.label;

  auto generation_moved = [&](uint64_t generation) {
    return request.selection != nullptr && request.selection->Generation() != generation;
  };
  // At most 3 s, polling every 20 ms.
  auto wait = [&](uint64_t generation) {
    const auto start = clock.now();
    while (clock.now() - start < std::chrono::seconds(DeviceAvailability::kRetrySeconds)) {
      if (stop) return WaitEnd::kStop;
      if (generation_moved(generation)) return WaitEnd::kProviderChanged;
      clock.sleep(20ms);
    }
    // A stop raised during the last sleep still wins over the elapsed time.
    return stop ? WaitEnd::kStop : WaitEnd::kElapsed;
  };

  auto list = [&](AudioBackend& backend) {
    std::vector<DeviceDescriptor> devices = Enumerate(backend);
    if (request.direction == Direction::kInput && SupportsLoopback(backend)) {
      devices = WithLoopbackInputs(std::move(devices));
    }
    return devices;
  };
  // A back end of its own lists the devices, leaving the running stream's
  // alone. A listing that sees no device at all (a sound server busy or
  // going) proves nothing: a server that ends stops the stream by itself.
  auto device_gone = [&](const std::string& provider, const Resolution& opened) {
    auto lister = backends(provider);
    // Failing to create the second back end says nothing about the device, so the stream is left
    // running.
    if (!lister) return false;
    const std::vector<DeviceDescriptor> devices = list(**lister);
    return !devices.empty() && !StillListed(opened, request.direction, devices);
  };

  while (!stop) {
    availability.Opening();
    watch->Reset();
    std::string provider = request.providerName;
    uint64_t generation = 0;
    if (request.selection != nullptr) {
      // A change made after this read moves the generation past the kept value, which ends the
      // waits and the polling below.
      const auto current = request.selection->Get();
      provider = current.name;
      generation = current.generation;
    }
    auto created = backends(provider);
    if (!created) {
      availability.Unavailable(request.ref, WithDetail("the audio back end could not be opened", created.error()));
      // A provider change and an elapsed wait both lead to a new pass, which reads the selection
      // again.
      if (wait(generation) == WaitEnd::kStop) return;
      continue;
    }
    AudioBackendPtr backend = std::move(*created);
    // Set before the listing and the opening, so that errors from both are recorded. Warnings are
    // logged but do not mark the stream as failed.
    backend->setErrorCallback([watch, label](BackendResult type, const std::string& text) {
      if (type == BackendResult::kWarning) {
        LOG(WARNING) << label << ": RtAudio warning: " << text;
        return;
      }
      if (type == BackendResult::kNoError) return;
      LOG(ERROR) << label << ": RtAudio error: " << text;
      std::lock_guard<std::mutex> guard(watch->lock);
      watch->text = text;
      watch->failed = true;
    });
    const Resolution resolution = Resolve(request.ref, request.direction, request.channels, list(*backend));
    if (!resolution.found) {
      availability.Unavailable(request.ref, resolution.error);
      // Released before the wait, so no back end is held between attempts.
      backend.reset();
      if (wait(generation) == WaitEnd::kStop) return;
      continue;
    }
    if (open(*backend, resolution.number) != BackendResult::kNoError) {
      // Copied before closing, so a message raised by the close cannot replace the cause.
      const std::string detail = watch->Text();
      CloseBackend(*backend);
      backend.reset();
      availability.Unavailable(request.ref, WithDetail(Quoted(resolution.name) + " could not be opened", detail));
      if (wait(generation) == WaitEnd::kStop) return;
      continue;
    }
    // An error while listing some other device may have set the flag, which would end the loop
    // below on its first check.
    watch->Reset();
    availability.Opened(request.ref, resolution);
    const bool look_for_device = !backend->reportsDeviceLoss();
    // The back end actually opened, which the default provider leaves to the library.
    const std::string opened_provider = look_for_device ? backend->providerName() : std::string();
    auto looked = clock.now();
    while (!stop && !watch->failed && backend->isStreamRunning() && !generation_moved(generation)) {
      clock.sleep(10ms);
      if (look_for_device && clock.now() - looked >= kDeviceLookInterval) {
        if (device_gone(opened_provider, resolution)) break;
        // Taken after the listing, so a slow one does not eat into the next interval.
        looked = clock.now();
      }
    }
    const std::string detail = watch->Text();
    CloseBackend(*backend);
    backend.reset();
    // The back end is already destroyed here, which is what lets the receiver rely on no further
    // stream callbacks.
    if (request.closed) request.closed();
    if (stop) return;
    // A provider change reopens at once, without reporting the device unavailable or waiting.
    if (generation_moved(generation)) continue;
    availability.Unavailable(request.ref, detail.empty() ? Quoted(resolution.name) + " stopped: the device went away"
                                                         : WithDetail(Quoted(resolution.name) + " stopped", detail));
    if (wait(generation) == WaitEnd::kStop) return;
  }
}

}  // namespace orvex::audio_devices
