#pragma once

#include <string>

namespace orvex::cli {

// Owns a temporary folder and removes it with everything in it when the scope
// ends, ignoring errors.
class TempFolder {
 public:
  // Creates "<system temporary folder>/<prefix><random><random>" with its parents;
  // ok() is false when that failed.
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return ok_; }
  // The folder's path, without a final separator.
  const std::string& path() const { return path_; }
  // Why the folder could not be made; empty when ok.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace orvex::cli
