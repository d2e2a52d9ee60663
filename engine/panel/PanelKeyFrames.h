#pragma once

// Small pieces every panel key operation shares: the key error frame and the
// conversions of key volumes and levels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class BrowserSocket;
struct KeyChannel;
struct PanelKeyDef;
struct AudioChannelKey;

// {"error", "keyId" (only with a key), "status": "error", "type"}; nothing
// without a socket.
void SendKeyError(const std::shared_ptr<BrowserSocket>& socket, const std::string& type,
                  std::optional<std::uint32_t> keyId, const std::string& message);

// A key volume (0..1) as a listen level: round(84 log10(1 + 9 v) - 72) dB,
// halves away from zero; 1 gives +12, 0.5 gives -10, 0 gives -72.
std::int32_t KeyListenLevelDb(double volume);

// A level in dB as a key meter's 0..1, in hundredths: -72 dB and below give
// 0, -36 dB 0.5, 0 dB and above 1. Computed in single precision.
float KeyMeterLevel(float db);

// A key target's channel as a local channel key: another core's channel only
// to listen to (open: a receive session may be opened for it, else only an
// existing one is found), a duplex stream's send half to talk and receive
// half to listen; false with the reason (which may be empty) otherwise.
bool ResolveKeyChannel(const KeyChannel& channel, bool isTalk, bool open, AudioChannelKey* key, std::string* error);

// What a key does: its kind and targets, nothing of how it looks.
std::string KeySignature(const PanelKeyDef& key);
