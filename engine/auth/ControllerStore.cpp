/*
 * Keeps the record of the one Admin that controls this core, in memory and as a JSON file in the
 * auth folder. Load reads the file at start; Set and Clear change the record and write it through
 * SaveLocked, putting the former record back when that fails. One mutex guards both path and
 * record, and Get hands out a copy. Text from a caller and text from disk pass the same Validate,
 * so whatever is held is normalized. An empty admin_id stands for no controller throughout, and
 * Load must come before the first Set because it supplies the path.
 */
#include "auth/ControllerStore.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "events/SystemEventManager.h"
#include "config/StoredFileCondition.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex {
namespace {

constexpr char kFileName[] = "controller.json";
constexpr std::size_t kIdDigits = 32;
// These limits are compared with std::string::size, so they count bytes: a name of two-byte UTF-8
// characters ends at 50 of them.
constexpr std::size_t kMaxName = 100;
constexpr std::size_t kMaxUrl = 300;
constexpr std::size_t kMaxContact = 200;
constexpr std::size_t kMaxFingerprints = 8;
// Bounds both the public key and its endorsement, measured after base64 decoding.
constexpr std::size_t kMaxKeyBytes = 512;
constexpr std::size_t kCoreSecretBytes = 32;

void NoteControllerChange(const std::string& title, const std::string& detail) {
  SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                      title, detail);
}

bool HasControl(const std::string& text) {
  // The bytes are taken as unsigned; with a signed char, UTF-8 bytes from 128 up would be negative
  // and count as below 32, refusing every accented name.
  for (unsigned char c : text) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives empty text for a member that is absent or of another type. A caller that must tell the two
// apart has to check the type first, as ReadControllerRecord does.
std::string StringOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Bytes that do not decode come back empty, just like an absent member, so ReadControllerRecord
// tests the decoding before it relies on this.
signing::Bytes BytesOf(const nlohmann::json& object, const char* key) {
  auto decoded = signing::DecodeBase64(StringOf(object, key));
  return decoded ? *decoded : signing::Bytes();
}

}  // namespace

ControllerStore& ControllerStore::Instance() {
  static ControllerStore instance;
  return instance;
}

std::string ControllerStore::Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool ControllerStore::IsHttpUrl(const std::string& text) {
  std::string lower = Lower(text);
  std::size_t rest = 0;
  if (lower.rfind("http://", 0) == 0) rest = 7;
  else if (lower.rfind("https://", 0) == 0) rest = 8;
  else return false;
  return lower.size() > rest && lower.find(' ') == std::string::npos;
}

// Brings the usual spellings to one form, so that equal fingerprints compare equal as text. 64
// digits, with or without spaces and colons, become 32 upper-case pairs joined by colons, 95
// characters in all. Any other character or digit count gives empty text, which callers read as
// invalid.
std::string ControllerStore::NormalizeFingerprint(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 64) return {};
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

// Normalizes the record in place while checking it and returns the first error, or empty text.
// After an error the fields checked earlier are already changed, so the record should be dropped
// then.
std::string ControllerStore::Validate(ControllerRecord& record) {
  record.admin_id = Lower(Trim(record.admin_id));
  // An empty id fails here by its length, which keeps a valid record distinct from the empty one
  // that means no controller.
  bool hex = record.admin_id.size() == kIdDigits;
  for (char c : record.admin_id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return "admin_id must be " + std::to_string(kIdDigits) + " hexadecimal characters";

  record.admin_name = Trim(record.admin_name);
  if (record.admin_name.size() > kMaxName) return "admin_name is longer than " + std::to_string(kMaxName) + " bytes";
  if (HasControl(record.admin_name)) return "admin_name contains control characters";

  record.admin_url = Trim(record.admin_url);
  if (record.admin_url.size() > kMaxUrl) return "admin_url is longer than " + std::to_string(kMaxUrl) + " bytes";
  // The address is optional; only one that is given must look like a URL.
  if (!record.admin_url.empty() && (HasControl(record.admin_url) || !IsHttpUrl(record.admin_url))) {
    return "admin_url must be an http:// or https:// address";
  }

  record.contact = Trim(record.contact);
  if (record.contact.size() > kMaxContact) return "contact is longer than " + std::to_string(kMaxContact) + " bytes";
  if (HasControl(record.contact)) return "contact contains control characters";

  std::vector<std::string> fingerprints;
  for (const auto& entry : record.ca_sha256) {
    std::string normalized = NormalizeFingerprint(entry);
    if (normalized.empty()) return QuotedForRefusal(entry) + " is not a SHA-256 fingerprint";
    // Duplicates are dropped after normalizing and before the limit is applied: nine entries of
    // which two differ only in case count as eight and are accepted.
    bool seen = false;
    for (const auto& kept : fingerprints) seen = seen || kept == normalized;
    if (!seen) fingerprints.push_back(normalized);
  }
  if (fingerprints.size() > kMaxFingerprints) return "at most " + std::to_string(kMaxFingerprints) + " CA fingerprints";
  record.ca_sha256 = std::move(fingerprints);

  // Key and endorsement come as a pair: when either is present both are checked, and when both are
  // empty the record simply has none. The core secret below is judged independently of them.
  if (!record.panel_auth_public_key.empty() || !record.panel_auth_key_endorsement.empty()) {
    if (record.panel_auth_public_key.size() > kMaxKeyBytes || !signing::IsP256Key(record.panel_auth_public_key)) {
      return "panel_auth_public_key must be a P-256 public key";
    }
    if (record.panel_auth_key_endorsement.empty() || record.panel_auth_key_endorsement.size() > kMaxKeyBytes) {
      return "panel_auth_key_endorsement must be a signature";
    }
  }
  if (!record.panel_auth_core_secret.empty() && record.panel_auth_core_secret.size() != kCoreSecretBytes) {
    return "panel_auth_core_secret must be " + std::to_string(kCoreSecretBytes) + " bytes";
  }
  return {};
}

std::string ControllerStore::Describe(const ControllerRecord& record) {
  if (!record.admin_name.empty()) return "'" + record.admin_name + "' (" + record.admin_id + ")";
  return "Orvex Admin " + record.admin_id;
}

namespace {

// Reads the controller file's text; empty when it holds a valid record, else why not.
std::string ReadControllerRecord(std::string_view text, ControllerRecord& record) {
  // With exceptions turned off, text that does not parse yields a discarded value, which is no
  // object, so a truncated file is refused by the next line instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return "is not a JSON object";
  // A member of another type, or bytes that do not decode, is damage: read
  // as absent it would drop the panel's key or a trusted CA in silence.
  for (const char* key : {"admin_id", "admin_name", "admin_url", "contact", "set_by", "panel_auth_public_key",
                          "panel_auth_key_endorsement", "panel_auth_core_secret"}) {
    auto it = parsed.find(key);
    if (it != parsed.end() && !it->is_string()) return std::string(key) + " is not a string";
  }
  for (const char* key : {"panel_auth_public_key", "panel_auth_key_endorsement", "panel_auth_core_secret"}) {
    if (!signing::DecodeBase64(StringOf(parsed, key))) return std::string(key) + " is not base64";
  }
  if (auto it = parsed.find("ca_sha256"); it != parsed.end()) {
    if (!it->is_array()) return "ca_sha256 is not a list";
    for (const auto& element : *it)
      if (!element.is_string()) return "ca_sha256 holds an entry that is not a string";
  }
  if (auto it = parsed.find("set_unix_ms"); it != parsed.end() && !it->is_number_integer())
    return "set_unix_ms is not a whole number";
  // The types are settled by now, so an empty string here means absent or empty. A missing
  // admin_id is caught by Validate at the end.
  record.admin_id = StringOf(parsed, "admin_id");
  record.admin_name = StringOf(parsed, "admin_name");
  record.admin_url = StringOf(parsed, "admin_url");
  record.contact = StringOf(parsed, "contact");
  record.set_by = StringOf(parsed, "set_by");
  // Entries are appended, so the caller must pass a fresh record.
  if (auto it = parsed.find("ca_sha256"); it != parsed.end())
    for (const auto& element : *it) record.ca_sha256.push_back(element.get<std::string>());
  if (auto it = parsed.find("set_unix_ms"); it != parsed.end() && it->is_number_integer()) {
    record.set_unix_ms = it->get<int64_t>();
  }
  record.panel_auth_public_key = BytesOf(parsed, "panel_auth_public_key");
  record.panel_auth_key_endorsement = BytesOf(parsed, "panel_auth_key_endorsement");
  record.panel_auth_core_secret = BytesOf(parsed, "panel_auth_core_secret");
  if (std::string error = ControllerStore::Validate(record); !error.empty()) return "holds no valid record: " + error;
  return {};
}

}  // namespace

void ControllerStore::Load(const std::filesystem::path& auth_folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = auth_folder / kFileName;
  // Reset first, so that each early return below leaves no controller rather than the one from an
  // earlier Load.
  record_ = ControllerRecord();
  // The callback only judges the text; its record is thrown away, and the accepted content is
  // parsed again further down.
  const StoredFile::Read stored = StoredFile::read(path_.string(), [](std::string_view text) {
    ControllerRecord record;
    return ReadControllerRecord(text, record);
  });
  RaiseStoredFileCondition(stored, kStoredCondition, SystemEventManager::Category::kSystem,
                           "The controlling Admin's record",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "No controlling Admin is recorded until one is set again"
                               : std::string());
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) {
    if (stored.outcome == StoredFile::Outcome::kRefused)
      LOG(WARNING) << "gRPC auth: ignoring " << path_.string() << ": " << stored.damage;
    return;
  }
  ControllerRecord record;
  // The result is not looked at because the same function has already accepted this text in the
  // callback.
  ReadControllerRecord(stored.content, record);
  record_ = std::move(record);
  LOG(INFO) << "gRPC auth: controlled by " << Describe(record_);
}

ControllerRecord ControllerStore::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

// Writes record_ as it stands, or deletes the file when admin_id is empty. The caller holds
// mutex_, which is not recursive, so this must not lock it. Bytes that are not UTF-8 are replaced
// when dumping, where the library would otherwise throw.
bool ControllerStore::SaveLocked() {
  // Without a Load there is no path, so Set reports failure and rolls back.
  if (path_.empty()) return false;
  if (record_.admin_id.empty()) {
    // Its earlier generations hold the secrets too.
    StoredFile::remove(path_.string());
    std::error_code ec;
    return !std::filesystem::exists(path_, ec);
  }
  nlohmann::json object = nlohmann::json::object();  // keys in alphabetical order
  object["admin_id"] = record_.admin_id;
  object["admin_name"] = record_.admin_name;
  object["admin_url"] = record_.admin_url;
  object["ca_sha256"] = record_.ca_sha256;
  object["contact"] = record_.contact;
  // JSON strings carry text, so the three byte fields are stored as base64 and decoded again by
  // BytesOf.
  object["panel_auth_core_secret"] = signing::EncodeBase64(record_.panel_auth_core_secret);
  object["panel_auth_key_endorsement"] = signing::EncodeBase64(record_.panel_auth_key_endorsement);
  object["panel_auth_public_key"] = signing::EncodeBase64(record_.panel_auth_public_key);
  object["set_by"] = record_.set_by;
  object["set_unix_ms"] = record_.set_unix_ms;
  // Set once, the record is seldom written again.
  return StoredFile::writeSeldom(path_.string(), object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                 StoredFile::FileAccess::OwnerOnly);
}

// Takes the record by value because Validate rewrites it; any time or set_by the caller filled in
// is overwritten.
std::string ControllerStore::Set(ControllerRecord record, const std::string& set_by) {
  std::string error = Validate(record);
  if (!error.empty()) return error;
  record.set_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  record.set_by = set_by;
  // Declared outside the locked block, since the event below compares with it after the mutex is
  // released.
  ControllerRecord previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = record_;
    record_ = record;
    if (!SaveLocked()) {
      record_ = previous;
      LOG(ERROR) << "gRPC auth: could not write " << path_.string();
      return "the controlling Admin could not be saved";
    }
  }
  LOG(INFO) << "gRPC auth: controlled by " << Describe(record) << ", set by " << set_by;
  // Only a change of id makes an event. Setting the same Admin again with a new name or key is
  // saved and logged, but not noted.
  if (record.admin_id != previous.admin_id) {
    std::string detail = previous.admin_id.empty() ? "None was recorded before" : "Was " + Describe(previous);
    NoteControllerChange("Controlling Orvex Admin is " + Describe(record), detail + "; set by " + set_by);
  }
  return {};
}

bool ControllerStore::Clear(const std::string& cleared_by) {
  ControllerRecord previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing when nothing is recorded succeeds without touching the disk or noting an event.
    if (record_.admin_id.empty()) return true;
    previous = record_;
    // The empty record is what sends SaveLocked down its deleting branch.
    record_ = ControllerRecord();
    if (!SaveLocked()) {
      record_ = previous;
      LOG(ERROR) << "gRPC auth: could not remove " << path_.string();
      return false;
    }
  }
  LOG(INFO) << "gRPC auth: controlling Admin cleared by " << cleared_by;
  NoteControllerChange("No controlling Orvex Admin is recorded", "Was " + Describe(previous) + "; cleared by " + cleared_by);
  return true;
}

}  // namespace orvex
