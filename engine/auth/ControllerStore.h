#pragma once

// orvex::ControllerStore: the one administration application installation
// (the controlling Admin) that has claimed this engine, kept in
// "controller.json" of the folder "auth", owner-only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "auth/Signing.h"

namespace orvex {

struct ControllerRecord {
  std::string admin_id;  // 32 hex digits, lower case; empty: no controller
  std::string admin_name;
  std::string admin_url;
  std::string contact;
  std::vector<std::string> ca_sha256;  // 32 upper-case hex pairs joined by ":"
  int64_t set_unix_ms = 0;
  std::string set_by;
  signing::Bytes panel_auth_public_key;
  signing::Bytes panel_auth_key_endorsement;
  signing::Bytes panel_auth_core_secret;
};

class ControllerStore {
 public:
  static ControllerStore& Instance();

  static std::string NormalizeFingerprint(const std::string& text);
  // Checks and normalises the record in place; an error text, empty when valid.
  static std::string Validate(ControllerRecord& record);
  static std::string Describe(const ControllerRecord& record);
  static std::string Trim(const std::string& text);
  static bool IsHttpUrl(const std::string& text);

  // Raised at start when "controller.json" was damaged (restored from its last
  // good generation, or refused: no controlling Admin then).
  static constexpr const char* kStoredCondition = "grpc_auth/stored_controller";

  // Set and Clear note a change of the controlling Admin as a system event.
  void Load(const std::filesystem::path& auth_folder);
  ControllerRecord Get() const;
  std::string Set(ControllerRecord record, const std::string& set_by);
  bool Clear(const std::string& cleared_by);

 private:
  ControllerStore() = default;
  bool SaveLocked();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  ControllerRecord record_;
};

}  // namespace orvex
