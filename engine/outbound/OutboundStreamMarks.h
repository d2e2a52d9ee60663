#pragma once

// What the engine opened an outbound stream for, given when the stream is
// started (OutboundStreamManager::StartOutboundStream). A stream is seen by
// the listings, the configuration snapshot and the mesh router from the
// moment it is registered, so marks set on it afterwards would let one of
// them list, store or export it as a client's stream meanwhile.
struct OutboundStreamMarks {
  // Opened by the engine for its own purpose: kept out of the outbound-stream
  // listings and the stored configuration.
  bool infrastructure = false;
  // A browser panel's own listen stream: its routes and activators are still
  // reported by the route views.
  bool browser_listen = false;
  // Its routes are those of what opened it (a mesh send).
  bool routes_owned = false;
};
