#pragma once

// Tests' hand on a connection record of the browser panel service.

#include <functional>
#include <mutex>

#include "panel/WebAudioService.h"

struct WebAudioServiceAccess {
  static void Edit(WebAudioService& service, std::uint32_t id, const std::function<void(AudioConnection&)>& edit) {
    std::unique_lock hold(service.connectionsLock_);
    edit(service.connections_.at(id));
  }
};
