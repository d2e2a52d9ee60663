#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvex {

// Whether the engine runs in a container, and on which host system.
struct ContainerEnvironment {
  bool inContainer = false;
  std::string hostOs;  // "linux", "macos", "windows", the raw HOST_OS (as UTF-8), or empty
  bool hostOsKnown = false;
  bool hostNetwork = false;  // no detection yet: always false

  // From ORVEX_IN_CONTAINER and HOST_OS as the lookup gives them.
  static ContainerEnvironment detect(const std::function<const char*(const char*)>& getenv);
};

// The process's environment, detected on first use.
const ContainerEnvironment& GetContainerEnvironment();

// The container advice lines at start; nothing outside a container.
void LogContainerEnvironment(std::int64_t rpcPort, std::int64_t webPort, std::int64_t webrtcPort);
void LogContainerEnvironment(const ContainerEnvironment& environment, std::int64_t rpcPort,
                             std::int64_t webPort, std::int64_t webrtcPort);

// Texts from the host's SMBIOS structure table.
struct DmiIdentity {
  std::string systemManufacturer;  // type 1, Manufacturer
  std::string productName;         // type 1, Product Name
  std::string biosVendor;          // type 0, Vendor
  std::string biosVersion;         // type 0, BIOS Version
  std::string chassisAssetTag;     // type 3, Asset Tag Number
};

DmiIdentity ParseSmbiosTable(const std::uint8_t* table, std::size_t length);
// "aws", "gcp", "azure" or empty.
std::string ClassifyCloudPlatform(const DmiIdentity& identity);
// Empty: the engine reads no SMBIOS table.
const std::string& GetCloudPlatform();

}  // namespace orvex
