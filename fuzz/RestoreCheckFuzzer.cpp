// libFuzzer target for the whole check of an uploaded data-folder archive:
// StageRestore on an empty data-folder path runs every check (caps, gzip,
// tar, paths, reserved names, executables, duplicates) and then stops with
// "the data folder could not be found" before anything is written, so the
// fuzzer never touches the disk. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "system/DataFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvex::datafolder::Summary summary;
  const std::string error = orvex::datafolder::StageRestore(
      std::filesystem::path(), std::string_view(reinterpret_cast<const char*>(data), size), summary, false);
  if (error.empty()) std::abort();  // nothing can be staged without a data folder
  if (error == "the data folder could not be found" && summary.files + summary.directories != 0) std::abort();
  return 0;
}
