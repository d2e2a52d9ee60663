#pragma once

// The SRT socket functions every SRT user shares: the text of the library's
// last error, applying SrtOptions to a socket, blocking modes, addresses, a
// caller connect that can be abandoned at any moment, link statistics and the
// pacing of reconnect loops. All SRT sockets run in live mode: one message is
// one media packet.

#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/ConnectionLiveStatus.h"
#include "config/SrtSettingsConfig.h"
#include "net/SrtCounterWidener.h"
#include "net/SrtLinkStats.h"
#include "net/SrtOptions.h"

namespace orvex::srt_transport {

// The library's default payload per live-mode packet, and the live-mode maximum.
inline constexpr int kDefaultPayloadSize = 1316;
inline constexpr int kMaxPayloadSize = kSrtMaxPayloadBytes;
// SRT error codes the transports tell apart.
inline constexpr int kErrorSendBufferFull = 6001;  // SRT_EASYNCSND
inline constexpr int kErrorNoDataYet = 6002;       // SRT_EASYNCRCV
inline constexpr int kErrorReceiveTimeout = 6003;  // SRT_ETIMEOUT
inline constexpr int kErrorConnectionLost = 2001;  // SRT_ECONNLOST

// name ": " the calling thread's last SRT error text " (code " code ")", then,
// when a system call under it failed, ": " and the system's text of its error.
// Call it on the failing thread right after the failure.
std::string LastErrorString(const char* name);

// Applies the options in a fixed order; false with the error of the failing step.
// caller: the socket will connect (only callers carry the stream id).
bool ConfigureSocket(int socket, const SrtOptions& options, bool caller, std::string& error);
bool SetSendBlocking(int socket, bool blocking);
// When blocking, also sets the receive time-out.
bool SetReceiveBlocking(int socket, bool blocking, int timeout_ms);

// An empty host gives 0.0.0.0; otherwise an IPv4 literal only.
bool MakeIpv4Address(const std::string& host, int port, sockaddr_in& address);
// A literal only (names are not resolved here). An empty host gives the
// wildcard: "::" when allowed and the engine started with IPv6, else 0.0.0.0.
bool MakeAddress(const std::string& host, int port, sockaddr_storage& address, bool allow_wildcard);
int SockaddrLength(const sockaddr_storage& address);
std::string FormatAddress(const sockaddr_storage& address);
std::string FormatAddress(const sockaddr_in& address);

// Connects a new caller socket to the destination; the connected socket, or -1
// with the error (and the code when given). Sees `stop` within about 110 ms.
// interface: the configured destination interface (name or address), empty for
// none; local_address: the local address resolved from it, empty when that failed.
int ConnectCancellable(const sockaddr_storage& destination, const SrtOptions& options,
                       const std::atomic<bool>& stop, std::string& error, orvex::ConnectionError* code,
                       const std::string& interface, const std::string& local_address);

// The totals of the connection, those the library counts in 32 bits widened
// by the connection's widener; false for socket -1 or when the library has none.
bool ReadSrtStats(int socket, SrtCounterWidener& widener, orvex::SrtLinkStats& stats);
// Logs the counters since the previous call for the socket.
void LogSrtStats(int socket, const std::string& label);

// The socket's payload size; 1316 when unknown.
int ConnectedPayloadSize(int socket);
// Whether the library still holds the socket's connection: false once the
// peer has gone quiet past the idle time-out, closed it or was never reached.
bool StillConnected(int socket);
void CloseSrtSocket(int& socket);

// Reconnect pacing by how long the peer has been down.
std::chrono::nanoseconds RetryInterval(std::chrono::nanoseconds down);
std::chrono::nanoseconds LogInterval(std::chrono::nanoseconds down);
// Whole seconds, truncated.
long long DownSeconds(std::chrono::nanoseconds down);

}  // namespace orvex::srt_transport
