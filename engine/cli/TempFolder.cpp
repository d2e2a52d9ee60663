/*
 * Makes a randomly named folder on construction and deletes it on destruction, keeping filesystem
 * errors as text.
 */
#include "cli/TempFolder.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace orvex::cli {

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    error_ = error.message();
    return;
  }
  std::random_device random("/dev/urandom");
  path_ = (base / (prefix + std::to_string(random()) + std::to_string(random()))).string();
  std::filesystem::create_directories(path_, error);
  if (error) {
    error_ = error.message();
    return;
  }
  ok_ = true;
}

TempFolder::~TempFolder() {
  // The path is empty only when no system temporary folder was found; after a failed creation it
  // is set, so whatever exists there is still removed.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvex::cli
