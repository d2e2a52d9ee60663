#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex {

enum class BoundedRead { kOk, kUnreadable, kTooLarge };

// The most a certificate, key or CA file named in the settings may hold:
// the API takes PEM texts of up to 1 MiB, and the client roots of the
// API's port add the partners' CAs.
inline constexpr std::uint64_t kMaxCertificateFileBytes = 4 << 20;

// Reads a regular file whole into data, giving up as soon as it holds more
// than cap bytes (at once when its size says so; while reading when it grows).
// Anything else at the path (a named pipe, a device, a folder) is unreadable,
// found without waiting on it: a pipe nobody writes would hold the reader for
// ever, a device like /dev/zero never ends.
BoundedRead ReadFileBounded(const std::filesystem::path& path, std::uint64_t cap, std::string& data);

}  // namespace orvex
