/*
 * Works out from two environment variables whether the engine runs in a container and on which
 * host system, then logs start-up advice to match. Detection runs once per process and its result
 * is shared, while the logging overloads work on either that shared result or one passed in.
 * Separately, it walks a raw SMBIOS table into a few identity texts and matches those against
 * cloud providers. Both halves trim and lower-case their input before comparing, so stray blanks
 * and letter case don't change a match.
 */
#include "system/ContainerEnvironment.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "logging/EscapeForLog.h"
#include "logging/Log.h"

namespace orvex {
namespace {

// The second loop stops at start, so text made only of blanks gives an empty string.
std::string trim(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string displayName(const std::string& hostOs) {
  if (hostOs == "linux") return "Linux";
  if (hostOs == "macos") return "macOS";
  if (hostOs == "windows") return "Windows";
  return hostOs;
}

}  // namespace

ContainerEnvironment ContainerEnvironment::detect(
    const std::function<const char*(const char*)>& getenv) {
  ContainerEnvironment env;
  const char* marker = getenv("ORVEX_IN_CONTAINER");
  // An unset variable comes back as null, which a string_view must not be built from, so it is
  // read as empty text.
  const std::string flag = lower(trim(marker ? marker : ""));
  // Unset, blank, "0", "no" and "false" mean no container, and any other text means one: " False "
  // is trimmed and lowered to "false", so it counts as off.
  env.inContainer = !(flag.empty() || flag == "0" || flag == "no" || flag == "false");
  // Outside a container HOST_OS is not looked at, and the host fields keep their defaults.
  if (!env.inContainer) return env;
  const char* host = getenv("HOST_OS");
  // Kept in its own letter case, because an unrecognised value is shown to the user as it was
  // typed.
  const std::string raw = trim(host ? host : "");
  const std::string name = lower(raw);
  if (name == "linux") {
    env.hostOs = "linux";
  } else if (name == "macos" || name == "mac" || name == "osx" || name == "darwin") {
    env.hostOs = "macos";
  } else if (name == "windows" || name == "win" || name == "win32" || name == "win64") {
    env.hostOs = "windows";
  } else {
    // Shown in the log and reported in the system information, whose
    // clients read no text that is not UTF-8: a byte of another encoding
    // made every picture of the stream unreadable.
    env.hostOs = ValidUtf8Text(raw);
    // An unset HOST_OS ends here too. hostOsKnown stays false for both cases, and the log tells
    // them apart by whether hostOs is empty.
    return env;
  }
  env.hostOsKnown = true;
  return env;
}

const ContainerEnvironment& GetContainerEnvironment() {
  // Initialised once, even when several threads call first together; a later change to the
  // environment is not seen.
  static const ContainerEnvironment env =
      ContainerEnvironment::detect([](const char* name) -> const char* { return std::getenv(name); });
  return env;
}

void LogContainerEnvironment(std::int64_t rpcPort, std::int64_t webPort, std::int64_t webrtcPort) {
  LogContainerEnvironment(GetContainerEnvironment(), rpcPort, webPort, webrtcPort);
}

void LogContainerEnvironment(const ContainerEnvironment& env, std::int64_t rpc, std::int64_t web,
                             std::int64_t webrtc) {
  if (!env.inContainer) return;
  // The image's data folder, the volume it declares.
  const std::string volume = "-v orvex-data:/var/lib/orvex-core";
  if (env.hostOsKnown && env.hostOs == "linux") {
    if (env.hostNetwork) {
      LOG(INFO) << "[Container] Running in a container on a Linux host with host networking.";
    } else {
      LOG(WARNING) << "[Container] Running in a container on a Linux host without host "
                      "networking. Functionality is limited: multicast (AES67, SAP, PTP, mDNS) "
                      "doesn't reach the LAN and only the published ports are reachable. For full "
                      "functionality run with --network host:";
      LOG(WARNING) << "[Container]   docker run --network host -e HOST_OS=linux " << volume
                   << " orvexaudio/orvexcore";
    }
    return;
  }
  if (env.hostOsKnown) {
    const std::string n = displayName(env.hostOs);
    LOG(WARNING) << "[Container] Running in a container on a " << n
                 << " host. Functionality is limited: Docker on " << n
                 << " runs containers inside a virtual machine, so there are no audio devices, "
                    "multicast (AES67, SAP, PTP, mDNS) doesn't reach the LAN, and only the "
                    "published ports are reachable. For full functionality install the native "
                 << n << " package, or run the container on a Linux host with --network host.";
    return;
  }
  // From here on the host is unknown: one line says why, then the example commands for each system
  // follow.
  if (!env.hostOs.empty()) {
    LOG(WARNING) << "[Container] Running in a container, but HOST_OS='" << env.hostOs
                 << "' is not recognised.";
  } else {
    LOG(WARNING) << "[Container] Running in a container, but HOST_OS is not set, so the core "
                    "can't tell which OS the host runs.";
  }
  // Each port is published under its own number, so 8080 for web gives "-p 8080:8080/tcp". The
  // Linux example leaves these out, since Docker ignores published ports with host networking.
  const std::string ports = "-p " + std::to_string(rpc) + ":" + std::to_string(rpc) + " -p " +
                            std::to_string(web) + ":" + std::to_string(web) + "/tcp -p " +
                            std::to_string(webrtc) + ":" + std::to_string(webrtc) + "/udp";
  LOG(WARNING) << "[Container] Add -e HOST_OS=linux, -e HOST_OS=macos or -e HOST_OS=windows to "
                  "docker run, for example:";
  LOG(WARNING) << "[Container]   Linux:   docker run --network host -e HOST_OS=linux " << volume
               << " orvexaudio/orvexcore";
  LOG(WARNING) << "[Container]   macOS:   docker run -e HOST_OS=macos " << ports << " " << volume
               << " orvexaudio/orvexcore";
  LOG(WARNING) << "[Container]   Windows: docker run -e HOST_OS=windows " << ports << " " << volume
               << " orvexaudio/orvexcore";
}

DmiIdentity ParseSmbiosTable(const std::uint8_t* table, std::size_t n) {
  DmiIdentity id;
  if (!table) return id;
  std::size_t offset = 0;
  // A structure starts with a 4-byte header. Testing offset < n first keeps the unsigned
  // subtraction from wrapping.
  while (offset < n && n - offset >= 4) {
    const std::uint8_t type = table[offset];
    const std::uint8_t length = table[offset + 1];
    // The length byte counts the header, so less than 4 is malformed, and more than what remains
    // would read past the table.
    if (length < 4 || length > n - offset) break;
    // The strings follow the formatted part and end at an empty string.
    std::vector<std::string> strings;
    std::size_t pos = offset + length;
    bool terminated = false;
    // A structure without strings ends in two zero bytes. The loop below would consume just one of
    // them and leave the next structure starting a byte early.
    if (pos + 1 < n && table[pos] == 0 && table[pos + 1] == 0) {
      pos += 2;
      terminated = true;
    } else {
      while (pos < n) {
        std::size_t end = pos;
        while (end < n && table[end] != 0) ++end;
        // A string cut off by the end of the table is dropped, and terminated stays false.
        if (end >= n) break;
        if (end == pos) {  // the empty string ends the set
          pos = end + 1;
          terminated = true;
          break;
        }
        strings.emplace_back(reinterpret_cast<const char*>(table + pos), end - pos);
        pos = end + 1;
      }
    }
    // The formatted part holds string numbers counted from 1, with 0 for no string: a byte of 2
    // gives strings[1]. A field beyond the structure's length, or a number with no string behind
    // it, gives empty text.
    auto field = [&](std::size_t at) -> std::string {
      if (at >= length) return {};
      const std::uint8_t number = table[offset + at];
      if (number == 0 || number > strings.size()) return {};
      return strings[number - 1];
    };
    if (type == 0) {
      id.biosVendor = field(4);
      id.biosVersion = field(5);
    } else if (type == 1) {
      id.systemManufacturer = field(4);
      id.productName = field(5);
    } else if (type == 3) {
      // The first chassis with a tag wins, whereas a repeated type 0 or type 1 structure
      // overwrites the earlier texts.
      if (length >= 9 && id.chassisAssetTag.empty()) id.chassisAssetTag = field(8);
    } else if (type == 127) {
      // Type 127 marks the end of the table.
      break;
    }
    // Tested after the fields are taken, so the complete strings of a cut-off structure still
    // count.
    if (!terminated) break;  // a truncated last structure ends the walk
    offset = pos;
  }
  return id;
}

std::string ClassifyCloudPlatform(const DmiIdentity& identity) {
  const std::string manufacturer = lower(trim(identity.systemManufacturer));
  const std::string product = lower(trim(identity.productName));
  const std::string vendor = lower(trim(identity.biosVendor));
  const std::string version = lower(trim(identity.biosVersion));
  const std::string assetTag = trim(identity.chassisAssetTag);
  if (manufacturer == "amazon ec2" || product == "amazon ec2" || vendor == "amazon ec2")
    return "aws";
  // Matched anywhere in the version, so "4.2.amazon" is enough.
  if (version.find("amazon") != std::string::npos) return "aws";
  if (manufacturer == "google" || product == "google compute engine" || vendor == "google")
    return "gcp";
  // Compared whole, and without lower-casing because it holds only digits and hyphens.
  if (assetTag == "7783-7084-3265-9085-8269-3286-77") return "azure";
  return {};
}

const std::string& GetCloudPlatform() {
  static const std::string platform;
  return platform;
}

}  // namespace orvex
