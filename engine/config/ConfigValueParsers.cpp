#include "config/ConfigValueParsers.h"

#include <array>
#include <charconv>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include "config/HostText.h"
#include "config/IniDocument.h"
#include "config/IpAddr.h"
#include "config/StunUrl.h"
#include "system/DataFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool onlyDigitsAndDots(std::string_view text) {
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

AudioProvider platformAudioProvider() {
#if defined(__APPLE__)
  return AudioProvider::MACOSX_CORE;
#elif defined(_WIN32)
  return AudioProvider::WINDOWS_WASAPI;
#elif defined(ORVEX_RTAUDIO_HAS_PULSE)
  return AudioProvider::LINUX_PULSE;
#else
  return AudioProvider::LINUX_ALSA;
#endif
}

std::optional<AudioProvider> audioProviderFromName(std::string_view text) {
  for (std::size_t i = 0; i < detail::kAudioProviderNames.size(); ++i)
    if (detail::kAudioProviderNames[i] == text) return static_cast<AudioProvider>(i);
  return std::nullopt;
}

std::string_view audioProviderName(AudioProvider provider) {
  const auto index = static_cast<std::size_t>(provider);
  return index < detail::kAudioProviderNames.size() ? detail::kAudioProviderNames[index] : "";
}

Parsed<std::int64_t> parseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (text.front() == '-' && min >= 0) return std::unexpected(ConfigValueError::OutOfRange);
  const std::size_t digitsAt = text.front() == '-' ? 1 : 0;
  if (digitsAt >= text.size() || text[digitsAt] < '0' || text[digitsAt] > '9')
    return std::unexpected(ConfigValueError::NotANumber);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ConfigValueError::OutOfRange);
  if (ec != std::errc()) return std::unexpected(ConfigValueError::NotANumber);
  if (end != text.data() + text.size())
    return std::unexpected(ConfigValueError::TrailingCharacters);
  if (value < min || value > max) return std::unexpected(ConfigValueError::OutOfRange);
  return value;
}

Parsed<bool> parseBoolean(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  for (std::string_view word : {"true", "yes", "on", "1"})
    if (equalsIgnoreCase(text, word)) return true;
  for (std::string_view word : {"false", "no", "off", "0"})
    if (equalsIgnoreCase(text, word)) return false;
  return std::unexpected(ConfigValueError::NotBoolean);
}

Parsed<double> checkPositiveReal(double value) {
  if (!(value > 0) || !std::isfinite(value)) return std::unexpected(ConfigValueError::OutOfRange);
  return value;
}

Parsed<double> parseReal(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  // The C library's conversion takes what a settings file may hold (blanks
  // before, a sign, hexadecimal, a value too small to hold read as 0 or
  // subnormal); in the C locale, so the decimal point is "." whatever locale
  // the process runs in.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(text);  // a zero byte inside stops the conversion: characters left over
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale);
  if (end == copy.c_str()) return std::unexpected(ConfigValueError::NotANumber);
  if (end != copy.c_str() + copy.size()) return std::unexpected(ConfigValueError::TrailingCharacters);
  if (!std::isfinite(value)) return std::unexpected(ConfigValueError::OutOfRange);
  return value;
}

Parsed<InterfaceAddress> parseInterfaceAddress(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  auto parsed = InterfaceAddress::parse(text);
  if (parsed) return *parsed;
  switch (parsed.error()) {
    case InterfaceAddressErr::InvalidIpv4: return std::unexpected(ConfigValueError::InvalidIpv4);
    case InterfaceAddressErr::Ipv6NotSupported:
      return std::unexpected(ConfigValueError::Ipv6NotSupported);
    default: return std::unexpected(ConfigValueError::NotIpv4OrInterface);
  }
}

Parsed<IpAddr> parseBindAddress(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  // A zone whose interface is not there is kept: a refused bind address
  // would leave the default, every interface, in its place.
  auto ip = IpAddr::parseKeepingZone(text);
  if (!ip)
    return std::unexpected(ip.error() == IpAddrErr::UnknownZone ? ConfigValueError::UnknownZone
                                                                 : ConfigValueError::InvalidIpv4);
  return *ip;
}

Parsed<Ipv4Addr> parseMulticastIpv4(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  auto parsed = Ipv4Addr::parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error() == Ipv4AddrErr::Ipv6NotSupported
                               ? ConfigValueError::Ipv6NotSupported
                               : ConfigValueError::InvalidIpv4);
  }
  const std::uint32_t first = parsed->value() >> 24;
  if (first < 224 || first > 239) return std::unexpected(ConfigValueError::NotMulticast);
  return *parsed;
}

Parsed<std::string> parseHost(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  auto v4 = Ipv4Addr::parse(text);
  if (v4) return std::string(text);
  if (v4.error() == Ipv4AddrErr::Ipv6NotSupported) {
    auto ip = IpAddr::parse(text);
    if (ip && ip->isV6()) return ip->toSettingText();
    return std::unexpected(ConfigValueError::InvalidHost);
  }
  if (onlyDigitsAndDots(text)) return std::unexpected(ConfigValueError::InvalidIpv4);
  if (isValidHostname(text)) return std::string(text);
  return std::unexpected(ConfigValueError::InvalidHost);
}

Parsed<Endpoint> parseEndpoint(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  auto parsed = Endpoint::parse(text);
  if (parsed) return *parsed;
  return std::unexpected(parsed.error() == EndpointErr::UnbracketedIpv6
                             ? ConfigValueError::Ipv6WithoutBrackets
                             : ConfigValueError::InvalidHostPort);
}

Parsed<std::string> parseHostname(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (!isValidHostname(text)) return std::unexpected(ConfigValueError::InvalidHostname);
  return std::string(text);
}

Parsed<std::string> parseServiceInstanceName(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::unexpected(ConfigValueError::NotServiceInstanceName);
  }
  return std::string(text);
}

Parsed<std::filesystem::path> parseFilePath(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ConfigValueError::InvalidFilePath);
  std::filesystem::path path{std::string(text)};
  if (path.filename().empty()) return std::unexpected(ConfigValueError::InvalidFilePath);
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::status(path, ec)))
    return std::unexpected(ConfigValueError::IsDirectory);
  return path;
}

Parsed<std::filesystem::path> parseDataFolderFilePath(std::string_view text) {
  const std::string folder = OrvexCoreUtilities::orvexStorageFolder();
  const std::filesystem::path named{std::string(text)};
  if (text.empty() || folder.empty() || !named.is_relative()) return parseFilePath(text);
  return parseFilePath((std::filesystem::path(folder) / named).string());
}

std::string dataFolderPathText(const std::filesystem::path& path) {
  const std::string folder = OrvexCoreUtilities::orvexStorageFolder();
  if (folder.empty() || !path.is_absolute()) return path.string();
  const std::filesystem::path inside =
      path.lexically_normal().lexically_relative(std::filesystem::path(folder).lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..") return path.string();
  // A name the file would give back otherwise written relative to the folder
  // (one that begins with white space, "/data/ c.pem" as " c.pem") is written
  // in full, which reads back as it is: the API took it, and the save of the
  // relative form failed after the setting ran.
  std::string relative = inside.string();
  if (!ini::IniDocument::Keeps(relative)) return path.string();
  return relative;
}

Parsed<std::filesystem::path> parseWritableFilePath(std::string_view text) {
  auto path = parseFilePath(text);
  if (!path) return path;
  const std::filesystem::path parent = path->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::status(parent, ec)))
      return std::unexpected(ConfigValueError::DirectoryMissing);
  }
  return path;
}

Parsed<std::filesystem::path> parseLogFilePath(std::string_view text) {
  auto path = parseWritableFilePath(text);
  if (!path) return path;
  // The files the engine writes whole (with their generations and journals
  // beside them, which begin with the same name) and the folders of its keys,
  // certificates, events and mesh state. The NMOS ids and connection state,
  // the panel's directory sign-in settings with their CA files and its pending
  // session removals are such files too: a log appended to one of them ends
  // the NMOS identity or the directory sign-in at the next start. So are the
  // web users' journal and the marker the stored configuration's restore
  // leaves while it runs: a log named like that marker made every start take
  // it for a restore a crash had cut short and set the configuration aside.
  static constexpr std::array<std::string_view, 15> kOwnFiles = {
      "audio_mixing_engine.ini", "web_panel.ini",        "intramesh.ini",
      "default.config.json",     "web_users.json",       "web_users.journal",
      "source_routes.json",      "grpc.sock",            "nmos_resources.json",
      "nmos_connection.json",    "nmos_channelmap.json", "web_directory.json",
      "web_directory_ca",        "panel_session_removals.json",
      "restore_config_started"};
  static constexpr std::array<std::string_view, 7> kOwnFolders = {"auth",       "certs",           "raft", "events",
                                                                  "redundancy", "stream_partners", "updates"};
  // The folders the features keep their files in: a log may be written
  // inside one. Neither these nor the engine's own folders may be the log
  // itself: a log named like one, made before the folder was (the events
  // folder comes with the first scheduled event, the certificates with the
  // first certificate), left that store unable to make its folder, so it
  // could keep nothing.
  static constexpr std::array<std::string_view, 7> kFeatureFolders = {
      "recordings",    "audio-files", "video-files", "video-recordings",
      "speech-models", "transcripts", "link_tests"};
  const std::string folder = OrvexCoreUtilities::orvexStorageFolder();
  if (folder.empty()) return path;
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) return path;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(*path, ec), ec);
  if (ec) return path;
  const std::filesystem::path relative = target.lexically_relative(data);
  if (relative.empty() || *relative.begin() == "..") return path;
  const std::string first = relative.begin()->string();
  const bool inFolder = std::next(relative.begin()) != relative.end();
  // The names the core keeps for itself (the reset marker, the staged
  // restore, the engine's lock), compared without case as the data folder's
  // reserved names are: a log there would be taken for one at the next start.
  std::string lowered = first;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered.starts_with(datafolder::kReservedPrefix)) return std::unexpected(ConfigValueError::EngineOwnFile);
  for (const std::string_view name : kOwnFiles)
    if (first.starts_with(name)) return std::unexpected(ConfigValueError::EngineOwnFile);
  for (const std::string_view name : kOwnFolders)
    if (first == name) return std::unexpected(ConfigValueError::EngineOwnFile);
  if (!inFolder)
    for (const std::string_view name : kFeatureFolders)
      if (first == name) return std::unexpected(ConfigValueError::EngineOwnFile);
  return path;
}

Parsed<std::filesystem::path> parseFileName(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ConfigValueError::InvalidFilePath);
  if (text.find_first_of("/\\") != std::string_view::npos || text == "." || text == "..")
    return std::unexpected(ConfigValueError::NotPlainFileName);
  return std::filesystem::path(std::string(text));
}

Parsed<AudioProvider> parseAudioProvider(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (auto provider = audioProviderFromName(text)) return *provider;
  if (text == "WINDOWS_ASIO") return std::unexpected(ConfigValueError::AsioNotSupported);
  return std::unexpected(ConfigValueError::UnknownAudioProvider);
}

Parsed<log::LogSeverity> parseLogLevel(std::string_view text) {
  auto level = parseInteger(text, 0, 3);
  if (!level) return std::unexpected(level.error());
  return static_cast<log::LogSeverity>(*level);
}

Parsed<Uuid> parseUuid(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (text.size() != 36) return std::unexpected(ConfigValueError::InvalidUuid);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i]))
      return std::unexpected(ConfigValueError::InvalidUuid);
  }
  // Read in either case, kept in the lower case that NMOS ids and every
  // peer comparing them as text expect (RFC 4122 writes UUIDs so).
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return Uuid{std::move(lowered)};
}

bool sameNodeAndDeviceId(const std::optional<Uuid>& node_id, const std::optional<Uuid>& device_id) {
  return node_id && device_id && *node_id == *device_id;
}

// Read in any letter case: a hand-written "Required" means required, and a
// mode refused here runs the API as required anyway (with an ERROR), so a
// case the operator chose never runs it otherwise than meant.
Parsed<AuthMode> parseAuthMode(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "off") return AuthMode::Off;
  if (lowered == "permissive") return AuthMode::Permissive;
  if (lowered == "required") return AuthMode::Required;
  return std::unexpected(ConfigValueError::NotAuthMode);
}

Parsed<AddressFamilyPreference> parseAddressFamilyPreference(std::string_view text) {
  if (text.empty()) return std::unexpected(ConfigValueError::Empty);
  if (text == "auto") return AddressFamilyPreference::Auto;
  if (text == "ipv4") return AddressFamilyPreference::Ipv4;
  if (text == "ipv6") return AddressFamilyPreference::Ipv6;
  return std::unexpected(ConfigValueError::NotAddressFamily);
}

Parsed<std::string> parseStunServerList(std::string_view text) {
  if (!StunUrl::ListProblem(text).empty()) return std::unexpected(ConfigValueError::NotStunServerList);
  return std::string(text);
}

}  // namespace orvex
