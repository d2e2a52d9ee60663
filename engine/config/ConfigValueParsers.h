#pragma once

// Parsers of settings values: each turns one value's text into a typed value or
// refuses it with a ConfigValueError. None logs, throws or uses the network;
// none depends on the C locale.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/AddressFamilyPreference.h"
#include "common/AuthMode.h"
#include "config/AudioProvider.h"
#include "config/ConfigValueError.h"
#include "config/Endpoint.h"
#include "config/IpAddr.h"
#include "config/InterfaceAddress.h"
#include "config/Ipv4Addr.h"
#include "config/Uuid.h"
#include "logging/LogSeverity.h"

namespace orvex {

template <typename T>
using Parsed = std::expected<T, ConfigValueError>;

Parsed<std::int64_t> parseInteger(std::string_view text, std::int64_t min, std::int64_t max);
Parsed<bool> parseBoolean(std::string_view text);
Parsed<double> parseReal(std::string_view text);
// A positive finite number, as a settings file can hold it: 0, less, not a
// number and infinity are OutOfRange. For a value that arrives as a number.
Parsed<double> checkPositiveReal(double value);
Parsed<InterfaceAddress> parseInterfaceAddress(std::string_view text);
// An address a server binds to, IPv4 or IPv6; the unspecified one is every
// address. A zone naming an interface not on this machine is kept by its name
// (IpAddr::zoneMissing), and the server does not listen until it is there.
Parsed<IpAddr> parseBindAddress(std::string_view text);
Parsed<Ipv4Addr> parseMulticastIpv4(std::string_view text);
Parsed<std::string> parseHost(std::string_view text);
Parsed<Endpoint> parseEndpoint(std::string_view text);
Parsed<std::string> parseHostname(std::string_view text);
// A DNS-SD instance name (mdns_service_name): any text but the ASCII control
// characters (0x00-0x1F, 0x7F), which RFC 6763 4.1.1 keeps out of instance
// names; empty stays empty.
Parsed<std::string> parseServiceInstanceName(std::string_view text);
Parsed<std::filesystem::path> parseFilePath(std::string_view text);
Parsed<std::filesystem::path> parseWritableFilePath(std::string_view text);
// A file the data folder holds of its own (the certificate store's): the
// settings files name it relative to the data folder, so a data folder
// restored at another path names its own files, not those of the folder it
// was saved from. A relative text is read against the data folder; a path in
// the data folder is written relative to it (in full when the settings file
// would not give the relative text back), any other as it is.
Parsed<std::filesystem::path> parseDataFolderFilePath(std::string_view text);
std::string dataFolderPathText(const std::filesystem::path& path);
// A writable file path that is none of the files and folders the engine keeps
// its own data in, in its data folder: a log appended there would corrupt it.
Parsed<std::filesystem::path> parseLogFilePath(std::string_view text);
Parsed<std::filesystem::path> parseFileName(std::string_view text);
Parsed<AudioProvider> parseAudioProvider(std::string_view text);
Parsed<log::LogSeverity> parseLogLevel(std::string_view text);
Parsed<Uuid> parseUuid(std::string_view text);
// Whether the NMOS node and its device were given one id, which no peer could
// tell apart; the one judge of the settings file and the API.
bool sameNodeAndDeviceId(const std::optional<Uuid>& node_id, const std::optional<Uuid>& device_id);
// A stun_servers list as the API takes it: every entry a STUN URL
// (StunUrl::ListProblem), empty and "none" included; the text as it is.
Parsed<std::string> parseStunServerList(std::string_view text);
Parsed<AuthMode> parseAuthMode(std::string_view text);
Parsed<AddressFamilyPreference> parseAddressFamilyPreference(std::string_view text);

}  // namespace orvex
