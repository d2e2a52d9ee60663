#pragma once

// Tests' hand on a connection record of the browser panel service.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "panel/WebAudioService.h"

struct WebAudioServiceAccess {
  static void Edit(WebAudioService& service, std::uint32_t id, const std::function<void(AudioConnection&)>& edit) {
    std::unique_lock hold(service.connectionsLock_);
    edit(service.connections_.at(id));
  }
  // Runs on the thread of a connection's ML-KEM hello between storing its
  // keys and sending "orvex.mlkem_key".
  static void OnKeysStored(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.keysStoredForTests_ = std::move(hook);
  }
  // Runs on a closing connection's thread between its leaving the table and
  // the release of its lines, streams and camera.
  static void OnConnectionLeft(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.connectionLeftForTests_ = std::move(hook);
  }
  // Runs on an accepting socket's thread between its looks at the reload and
  // the shutdown and the making of its record.
  static void OnAcceptChecked(WebAudioService& service, std::function<void()> hook) {
    service.acceptCheckedForTests_ = std::move(hook);
  }
  // Runs on the thread applying a connection's media profile between
  // resolving it and storing and sending it.
  static void OnMediaProfileResolved(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.mediaProfileResolvedForTests_ = std::move(hook);
  }
  // Runs on the thread of a connection's "orvex.get_video_sources" between
  // building its list and keeping and sending it.
  static void OnVideoSourcesBuilt(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.videoSourcesBuiltForTests_ = std::move(hook);
  }
  // Runs on the thread of a connection's "orvex.video_subscribe" between
  // finding the source in its list and subscribing the window.
  static void OnVideoSubscribeAllowed(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.videoSubscribeAllowedForTests_ = std::move(hook);
  }
  // Runs on the thread that opens a connection's video track between the
  // check whether its role may share a camera and the track's adding.
  static void OnCameraShareChecked(WebAudioService& service, std::function<void(std::uint32_t)> hook) {
    service.cameraShareCheckedForTests_ = std::move(hook);
  }
  // Whether no thread holds the key lock, judged from a thread of its own (so
  // that a caller holding it learns so too).
  static bool KeyLockFree(WebAudioService& service) {
    bool free = false;
    std::thread([&] {
      free = service.keyMutex_.try_lock();
      if (free) service.keyMutex_.unlock();
    }).join();
    return free;
  }
};
