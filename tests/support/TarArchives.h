#pragma once

// Archives made in memory for the data-folder suites.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "system/TarGz.h"

namespace orvex::testing {

// A gzip-compressed tar of the entries.
inline std::string ArchiveOf(const std::vector<targz::Entry>& entries) {
  std::string tar, gz, error;
  EXPECT_TRUE(targz::Write(entries, tar, error)) << error;
  EXPECT_TRUE(targz::Compress(tar, gz, error)) << error;
  return gz;
}

// A file entry of an archive.
inline targz::Entry File(std::string name, std::string data, std::uint32_t mode = 0644) {
  return targz::Entry{std::move(name), false, std::move(data), 0, mode};
}

}  // namespace orvex::testing
