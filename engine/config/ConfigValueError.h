#pragma once

#include <cstdint>
#include <string_view>

namespace orvex {

// Why a settings value was refused. describe() gives the predicate phrase that
// log lines write after the key and the quoted text.
enum class ConfigValueError : std::uint8_t {
  Empty = 0,
  NotANumber = 1,
  TrailingCharacters = 2,
  OutOfRange = 3,
  NotBoolean = 4,
  InvalidIpv4 = 5,
  Ipv6NotSupported = 6,
  Ipv6Disabled = 7,
  Ipv6WithoutBrackets = 8,
  NotIpv4OrInterface = 9,
  NotMulticast = 10,
  InvalidHost = 11,
  InvalidHostPort = 12,
  InvalidHostname = 13,
  InvalidFilePath = 14,
  UnknownAudioProvider = 15,
  AsioNotSupported = 16,
  InvalidUuid = 17,
  NotAuthMode = 18,
  NotAddressFamily = 19,
  IsDirectory = 20,
  DirectoryMissing = 21,
  NotPlainFileName = 22,
  CertificatePairIncomplete = 23,
  UnknownSetting = 24,
  // Set by the settings services: a text that the settings file would give
  // back otherwise (white space at either end, a ';' after white space, a
  // blank line, a carriage return or a NUL byte), refused where it arrives.
  NotKeptInFile = 25,
  // A log file named at one of the files or folders the engine keeps its own
  // data in (a settings file, the stored configuration, the keys), which the
  // log would corrupt.
  EngineOwnFile = 26,
  // A stun_servers list with an entry that is no STUN URL, which the API
  // refuses too (StunUrl::ListProblem).
  NotStunServerList = 27,
  // A device_id equal to the node_id: the NMOS node and its device would be
  // two resources of one id, which registries and controllers keep apart by
  // id alone (sameNodeAndDeviceId).
  SameAsNodeId = 28,
  // An mDNS service name holding a control character (a tab, a line
  // feed), which no DNS-SD instance name may hold (RFC 6763 4.1.1): browsers
  // drop or mangle the instance (parseServiceInstanceName).
  NotServiceInstanceName = 29,
  // An IPv6 zone that is not a network interface on this machine and cannot
  // be kept by its name (IpAddrErr::UnknownZone).
  UnknownZone = 30,
};

std::string_view describe(ConfigValueError error);

}  // namespace orvex
