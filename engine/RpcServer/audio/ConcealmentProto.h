#pragma once

// The concealment part of a stream's message, shared by the outbound streams
// and the output devices: the settings when they are on or differ from the
// defaults, and the counters when the stream has a concealment engine.
// A template over the message type, so that this header needs no generated API.

#include "audio/SourceConcealment.h"
#include "config/PacketLossConcealmentConfig.h"

namespace orvex {

template <typename Stream, typename Message>
void ExtractConcealment(const Stream& stream, Message* out) {
  const PacketLossConcealmentConfig& c = stream.concealment();
  const PacketLossConcealmentConfig defaults;
  if (c.enabled || c.fade_after_lost_packets != defaults.fade_after_lost_packets ||
      c.restore_after_packets != defaults.restore_after_packets || c.fade_milliseconds != defaults.fade_milliseconds ||
      c.ltc_enabled != defaults.ltc_enabled || c.ltc_channel != defaults.ltc_channel) {
    auto* p = out->mutable_packet_loss_concealment();
    p->set_enabled(c.enabled);
    p->set_fade_after_lost_packets(c.fade_after_lost_packets);
    p->set_restore_after_packets(c.restore_after_packets);
    p->set_fade_milliseconds(c.fade_milliseconds);
    p->set_ltc_enabled(c.ltc_enabled);
    p->set_ltc_channel(c.ltc_channel);
  }
  if (const SourceConcealment* engine = stream.source_concealment()) {
    const SourceConcealment::Totals totals = engine->GetTotals();
    auto* s = out->mutable_concealment_status();
    s->set_packets_concealed(totals.packets_concealed);
    s->set_concealed_then_arrived(totals.concealed_then_arrived);
    s->set_fades(totals.fades);
    s->set_muted(totals.muted);
    s->set_ltc_locked(totals.ltc_locked);
  }
}

}  // namespace orvex
