#pragma once

#include <string_view>

#include "config/IniConfig.h"
#include "config/IpAddr.h"

namespace orvex::config {

// A bind address a settings file gives but the engine cannot read
// ("127.0.0.1x") leaves its server on this machine's loopback, 127.0.0.1,
// rather than on the default, every interface: a typo in an address meant to
// keep a server narrow must not open it to the network. The refusal stays in
// the report (logged, the file kept for it to be fixed); an empty or missing
// key still takes the default.

// The loopback text a refused bind address is listened on in its place.
inline constexpr std::string_view kRefusedBindAddressInUse = "127.0.0.1";

// Whether a refused text of the key is narrowed so: rpc_bind_address of
// "audio_mixing_engine.ini" and bind_address of "web_panel.ini".
bool NarrowedWhenRefused(KeyId key);

// Call after reading one of those keys into target.
void NarrowRefusedBindAddress(const ParseReport& report, KeyId key, IpAddr& target);

}  // namespace orvex::config
