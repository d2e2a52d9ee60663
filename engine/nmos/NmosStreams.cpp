/*
 * Builds value snapshots of the live streams held by the two managers. CatalogOf returns a
 * callable that copies the full views on each call, while SessionsOf gathers just the ids. Both
 * take a null manager as having no streams and skip null entries by the same test, so ids and
 * views line up as long as the streams don't change in between.
 */
#include "nmos/NmosStreams.h"

#include <map>
#include <mutex>

#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "common/AudioPayloadFormat.h"
#include "config/delta/ConfigDelta.h"

namespace nmos {

namespace {
// The payload format code of 32-bit linear PCM.
constexpr std::uint64_t kPayloadL32 = 8;
// The media transport of an AVB endpoint.
constexpr std::int32_t kMediaTransportAvb = 1;
}  // namespace

bool IsLinearPcm(std::uint64_t payload_format) {
  return payload_format == kPayloadL16 || payload_format == kPayloadL24 || payload_format == kPayloadL32;
}

StreamCatalog CatalogOf(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound) {
  // Captured by value, the shared pointers keep both managers alive as long as a copy of the
  // catalog exists.
  return [outbound, inbound] {
    StreamViews views;
    views.has_outbound = outbound != nullptr;
    views.has_inbound = inbound != nullptr;
    if (outbound) {
      // Copying the map takes a reference to each stream, so one removed after the lock is
      // released stays valid for the getters below, which run without the manager's lock.
      std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
      {
        std::lock_guard hold(outbound->mutex());
        streams = outbound->streams();
      }
      for (const auto& [session_id, stream] : streams) {
        if (!stream) continue;
        OutboundStreamView view;
        view.session_id = session_id;
        view.name = stream->session_info().name;
        view.channels = stream->get_channel_count();
        view.payload_format = stream->audio_format();
        view.sample_rate = stream->sample_rate();
        // session_info() returns a copy, and the loop keeps that temporary alive until it ends.
        for (const auto& destination : stream->session_info().destinations) {
          view.destinations.push_back(destination.ip_address);
          // One AVB destination among several is enough to set the flag.
          if (destination.media_transport == kMediaTransportAvb) view.has_avb_destination = true;
        }
        view.infrastructure = stream->infrastructure.load();
        view.sending = stream->rtp_sending_enabled.load();
        views.outbound.push_back(std::move(view));
      }
    }
    if (inbound) {
      for (const auto& [key, stream] : inbound->GetInboundStreams()) {
        if (!stream) continue;
        InboundStreamView view;
        view.session_id = stream->session_id();
        // A stream added without a name keeps the placeholder as its name;
        // the node labels it by its session id, as a nameless one.
        view.name = stream->stream_name() == config_delta::kUnnamedInboundStream ? std::string() : stream->stream_name();
        view.channels = stream->channel_count();
        view.payload_format = stream->audio_format();
        view.remote_address = stream->remote_address().ip_address;
        view.avb = stream->remote_address().media_transport == kMediaTransportAvb;
        view.receive_off = stream->receive_off();
        views.inbound.push_back(std::move(view));
      }
    }
    return views;
  };
}

StreamSessions SessionsOf(const std::shared_ptr<OutboundStreamManager>& outbound,
                          const std::shared_ptr<InboundStreamManager>& inbound) {
  StreamSessions sessions;
  if (outbound) {
    // The lock is held for the whole loop here: copying ids is short, so the map itself need not
    // be copied.
    std::lock_guard hold(outbound->mutex());
    for (const auto& [session_id, stream] : outbound->streams())
      if (stream) sessions.outbound.push_back(session_id);
  }
  if (inbound) {
    for (const auto& [key, stream] : inbound->GetInboundStreams())
      if (stream) sessions.inbound.push_back(stream->session_id());
  }
  return sessions;
}

}  // namespace nmos
