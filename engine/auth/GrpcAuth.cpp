#include "auth/GrpcAuth.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "auth/ActiveRpcStreams.h"
#include "auth/CertificateStore.h"
#include "auth/ControllerStore.h"
#include "auth/StreamPartners.h"
#include "config/ArcRwLock.h"
#include "config/StoredFileCondition.h"
#include "config/SystemConfig.h"
#include "config/delta/RequestCheck.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex {
namespace {

constexpr char kCoreIdFile[] = "core_id";
constexpr char kKeysFile[] = "api_keys.json";
constexpr char kRevokedFile[] = "revoked_certificates.json";

constexpr char kWouldRefuseCondition[] = "grpc_auth/would_refuse";
constexpr char kNoTlsCondition[] = "grpc_auth/no_tls";
constexpr char kOpenToNetworkCondition[] = "grpc_auth/open_to_network";
constexpr char kModeInvalidCondition[] = "grpc_auth/mode_invalid";
// Raised at start when one of the auth files was damaged.
constexpr char kStoredKeysCondition[] = "grpc_auth/stored_api_keys";
constexpr char kStoredRevokedCondition[] = "grpc_auth/stored_revoked_certificates";
constexpr char kStoredCoreIdCondition[] = "grpc_auth/stored_core_id";
// Raised at start while the key file holds records refused as read.
constexpr char kRefusedKeysCondition[] = "grpc_auth/refused_api_keys";
constexpr char kUnreadRevocationsCondition[] = "grpc_auth/unread_revocations";
constexpr char kModeInvalidTitle[] = "The gRPC access control mode setting cannot be read";

constexpr auto kSeverityInfo = SystemEventManager::Severity::kInfo;
constexpr auto kSeverityWarning = SystemEventManager::Severity::kWarning;
constexpr auto kSeverityAlarm = SystemEventManager::Severity::kAlarm;

// A key's last-used time is written at most this often, whatever the call rate.
constexpr auto kKeyUseSaveInterval = std::chrono::seconds(60);
// The would-refuse condition is raised at most this often.
constexpr auto kWouldRefuseRaiseInterval = std::chrono::seconds(1);
// Bad credentials are reported (log line and event) at most this often.
constexpr auto kBadCredentialReportInterval = std::chrono::seconds(60);

// "Bearer " followed by the key prefix.
constexpr std::size_t kBearerAndPrefixLength = 10;

std::string HexOf(const unsigned char* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

// n bytes from the cryptographic random source as 2n lower-case hex digits.
std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    LOG(FATAL) << "gRPC auth: the random source failed";
  }
  return HexOf(bytes.data(), n);
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexOf(digest, sizeof digest);
}

bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Members of the engine's own files: a missing member or one of another JSON
// type reads as the empty value.
std::string StringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t IntMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool BoolMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : false;
}

// A member of a key record of another JSON type than the engine writes. Read
// as its empty value, it would turn a revoked key ("revoked": "true") or one
// that expires ("expires_unix_ms": "1") into one that admits for good.
std::string KeyMemberProblem(const nlohmann::json& record) {
  struct Member {
    const char* name;
    bool (nlohmann::json::*is)() const noexcept;
    const char* type;
  };
  static constexpr Member kMembers[] = {
      {"role", &nlohmann::json::is_number_integer, "a whole number"},
      {"revoked", &nlohmann::json::is_boolean, "true or false"},
      {"expires_unix_ms", &nlohmann::json::is_number_integer, "a whole number"},
      {"created_unix_ms", &nlohmann::json::is_number_integer, "a whole number"},
      {"last_used_unix_ms", &nlohmann::json::is_number_integer, "a whole number"},
      {"name", &nlohmann::json::is_string, "text"},
      {"secret_sha256", &nlohmann::json::is_string, "text"},
  };
  for (const Member& member : kMembers) {
    auto it = record.find(member.name);
    if (it != record.end() && !((*it).*member.is)())
      return std::string("its \"") + member.name + "\" is " + it->type_name() + ", not " + member.type;
  }
  return {};
}

std::string ArrayProblem(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return "is not JSON";
  return parsed.is_array() ? std::string() : std::string("holds ") + parsed.type_name() + ", not a list";
}

// The list one of the auth files holds, read as a stored file: a damaged file
// is replaced by its last good generation, or refused (an empty list), with
// the file's condition.
nlohmann::json ReadStoredArray(const std::filesystem::path& path, const char* condition, const std::string& what,
                               const std::string& refused) {
  const StoredFile::Read stored = StoredFile::read(path.string(), ArrayProblem);
  RaiseStoredFileCondition(stored, condition, SystemEventManager::Category::kSystem, what,
                           stored.outcome == StoredFile::Outcome::kRefused ? refused : std::string());
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored)
    return nlohmann::json::array();
  return nlohmann::json::parse(stored.content, nullptr, false);
}

// The core id is the file's first line, of any text an installation gave it:
// text, as every answer that names the core (GetAuthStatus, which any client
// asks first) carries it in a protobuf string no client reads unless UTF-8.
std::string CoreIdProblem(std::string_view text) {
  const std::string_view id = text.substr(0, text.find('\n'));
  if (id.empty()) return "holds no core id";
  if (ValidUtf8Text(id) != id) return "holds a core id that is not UTF-8 text";
  return {};
}

// A key's name and a revocation's note are held to what the API takes by
// every path: a key file an earlier engine wrote, or the active core's copy
// of it, may hold longer ones, and the tables are listed whole and kept for
// good. The key or revocation stays in force; only its text is cut, on a
// character boundary, and logged.
void FitKeyName(ApiKeyRecord& record, const std::string& where) {
  if (record.name.size() <= RequestCheck::kMaxNameBytes) return;
  LOG(WARNING) << "gRPC auth: API key " << record.id.substr(0, 64) << " of " << where << " has a name of "
               << record.name.size() << " bytes, over the " << RequestCheck::kMaxNameBytes
               << " a name holds; it is kept by its first ones";
  record.name = RequestCheck::FitName(std::move(record.name));
}
void FitRevokedNote(RevokedCertificate& record, const std::string& where) {
  if (record.note.size() <= RequestCheck::kMaxTextBytes) return;
  LOG(WARNING) << "gRPC auth: the revocation of serial " << record.serial.substr(0, 64) << " of " << where
               << " has a note of " << record.note.size() << " bytes, over the " << RequestCheck::kMaxTextBytes
               << " a note holds; it is kept by its first ones";
  record.note.resize(Utf8CutPoint(record.note, RequestCheck::kMaxTextBytes));
}

std::string CertificateSerial(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr),
                                                     &BN_free);
  if (!number) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(number.get());
  std::string serial = hex ? GrpcAuth::NormalizeSerial(hex) : std::string();
  OPENSSL_free(hex);
  return serial;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string AnonymousSentence(bool bad) {
  if (bad) return "invalid or revoked credential";
  return "this core requires a credential (authorization: Bearer " + std::string(GrpcAuth::kKeyPrefix) +
         "..., or a client certificate)";
}

// Writes one of the auth files (owner-only, replaced whole); false, logged,
// when there is no auth folder or the write fails.
bool SaveOwnerOnlyJson(const std::filesystem::path& folder, const char* name,
                       const nlohmann::ordered_json& array) {
  const auto path = folder / name;
  if (folder.empty() ||
      !StoredFile::writeSeldom(path.string(), array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                               StoredFile::FileAccess::OwnerOnly)) {
    LOG(ERROR) << "gRPC auth: could not write " << path.string();
    return false;
  }
  return true;
}

// The most API keys a core holds, revoked and expired ones included: every
// key is listed in one answer, which must stay within what a client reads
// (4,096 keys of the longest names take about 1.5 MB).
constexpr std::size_t kMaxHeldKeys = 4096;

// The held key that stopped admitting callers longest ago (revoked or
// expired), to be forgotten where kMaxHeldKeys are held and one more is
// made; false where every held key still admits.
bool OldestStoppedKey(const std::map<std::string, ApiKeyRecord>& keys, int64_t now_unix_ms, std::string* id) {
  // When a key stopped admitting: its expiry, or for a revoked key (whose
  // revocation is not dated) its creation.
  auto stopped = [](const ApiKeyRecord& record) {
    return record.revoked ? record.created_unix_ms : record.expires_unix_ms;
  };
  const ApiKeyRecord* oldest = nullptr;
  for (const auto& [key_id, record] : keys) {
    if (GrpcAuth::IsActive(record, now_unix_ms)) continue;
    if (oldest == nullptr || stopped(record) < stopped(*oldest)) oldest = &record;
  }
  if (oldest == nullptr) return false;
  *id = oldest->id;
  return true;
}

}  // namespace

GrpcAuth::GrpcAuth()
    : key_use_writer_([this] { KeyUseWriter(); }), address_throttle_(CredentialThrottle::Clock(), AddressThrottlePolicy()) {}

CredentialThrottle::Policy GrpcAuth::AddressThrottlePolicy() {
  CredentialThrottle::Policy policy;
  // A host holds several clients, and each connection has its own free
  // failures first: the address's budget is bigger than one connection's.
  policy.free_failures = 20;
  return policy;
}

int64_t GrpcAuth::NextKeyExpiryLocked() const {
  int64_t next = 0;
  for (const auto& [id, record] : keys_) {
    if (record.revoked || record.expires_unix_ms == 0 || record.expires_unix_ms <= expiry_pass_unix_ms_) continue;
    if (next == 0 || record.expires_unix_ms < next) next = record.expires_unix_ms;
  }
  return next;
}

void GrpcAuth::KeyUseWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The thread also wakes when a key expires: the open streams of its
    // caller end then, as every new call of it is refused from then on. The
    // wait is recomputed after each change of the keys, and at least once a
    // minute, so a step of the wall clock is followed.
    const auto woken = [this] {
      return key_use_save_requested_ || key_use_stopping_ || keys_changed_ || trust_changed_;
    };
    const int64_t next_expiry = NextKeyExpiryLocked();
    if (next_expiry == 0) {
      key_use_wake_.wait(lock, woken);
    } else if (const int64_t left = next_expiry - NowUnixMs(); left > 0) {
      key_use_wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 60000)), woken);
    }
    keys_changed_ = false;
    bool end_streams = std::exchange(trust_changed_, false);
    if (const int64_t now = NowUnixMs(); next_expiry != 0 && now >= next_expiry) {
      expiry_pass_unix_ms_ = now;
      end_streams = true;
    }
    if (end_streams && !key_use_stopping_) {
      lock.unlock();
      EndStreamsNoLongerAdmitted();
      lock.lock();
    }
    if (key_use_stopping_ && !key_use_save_requested_) return;
    if (!key_use_save_requested_) continue;
    key_use_save_requested_ = false;
    key_use_save_running_ = true;
    const std::uint64_t writes_when_requested = keys_file_writes_;
    lock.unlock();
    {
      std::lock_guard<std::mutex> save(save_mutex_);
      std::lock_guard<std::mutex> table(mutex_);
      // A write of the file since the request carried every key use up to it.
      if (keys_file_writes_ == writes_when_requested) SaveKeysLocked();
    }
    lock.lock();
    key_use_save_running_ = false;
    key_use_saved_.notify_all();
  }
}

void GrpcAuth::FlushKeyUseSave() {
  std::unique_lock<std::mutex> lock(mutex_);
  key_use_saved_.wait(lock, [this] { return !key_use_save_requested_ && !key_use_save_running_; });
}

void GrpcAuth::ReloadOwnCa() {
  std::function<std::string()> ca_cert_file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ca_cert_file = setup_.ca_cert_file;
  }
  // Read as every verifier reads it: a pipe or a device named there holds no
  // thread (this runs at start and under the certificate store's lock).
  std::string text = CertificateStore::ReadVerifyingCa(ca_cert_file ? ca_cert_file() : std::string()).pem;
  std::lock_guard<std::mutex> lock(mutex_);
  if (own_ca_pem_ == text) return;
  own_ca_pem_ = std::move(text);
  // A stream's certificate was judged against the CA of its start: one that
  // CA no longer vouches for ends, as a new call of it is refused. Ended by
  // the key-use writer's thread: this runs under the certificate store's lock.
  trust_changed_ = true;
  key_use_wake_.notify_one();
}

void GrpcAuth::StopKeyUseWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (::getpid() != key_use_owner_) return;  // a forked child: no writer here
  key_use_stopping_ = true;
  key_use_wake_.notify_one();
  // A save that the disk holds up longer is left to end with the process.
  const bool saved = key_use_saved_.wait_for(lock, std::chrono::seconds(2), [this] {
    return !key_use_save_requested_ && !key_use_save_running_;
  });
  lock.unlock();
  if (saved && key_use_writer_.joinable()) key_use_writer_.join();
}

GrpcAuth& GrpcAuth::Instance() {
  // Never destroyed, as threads may still call it while the process ends;
  // its writer is stopped first, at exit, before the statics that run
  // before its first use are destroyed (the handler is registered after
  // them, so runs before their destructors).
  static GrpcAuth* instance = [] {
    auto* made = new GrpcAuth();
    std::atexit([] { Instance().StopKeyUseWriter(); });
    return made;
  }();
  return *instance;
}

const char* GrpcAuth::ModeName(AuthMode mode) {
  switch (mode) {
    case AuthMode::Permissive: return "permissive";
    case AuthMode::Required: return "required";
    default: return "off";
  }
}

bool GrpcAuth::ParseMode(std::string_view text, AuthMode& mode) {
  if (text == "off") mode = AuthMode::Off;
  else if (text == "permissive") mode = AuthMode::Permissive;
  else if (text == "required") mode = AuthMode::Required;
  else return false;
  return true;
}

std::string GrpcAuth::NormalizeSerial(std::string_view serial) {
  std::string digits;
  for (char c : serial) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c != ' ' && c != '-' && c != ':') {
      return {};
    }
  }
  if (digits.empty()) return {};
  auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool GrpcAuth::IsActive(const ApiKeyRecord& record, int64_t now_unix_ms) {
  return !record.revoked && (record.expires_unix_ms == 0 || record.expires_unix_ms > now_unix_ms);
}

void GrpcAuth::SetClock(Clock clock) {
  credential_throttle_.SetClock(clock.steady);
  address_throttle_.SetClock(clock.steady);
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

int64_t GrpcAuth::NowUnixMs() const {
  if (clock_.unix_ms) return clock_.unix_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point GrpcAuth::SteadyNow() const {
  return clock_.steady ? clock_.steady() : std::chrono::steady_clock::now();
}

void GrpcAuth::Raise(const std::string& id, SystemEventManager::Severity severity, const std::string& title, const std::string& detail) {
  SystemEventManager::Instance().Raise(id, severity,
                                      SystemEventManager::Category::kSystem, title, detail);
}

void GrpcAuth::ClearCondition(const std::string& id) {
  SystemEventManager::Instance().Clear(id);
}

void GrpcAuth::Note(SystemEventManager::Severity severity, const std::string& title, const std::string& detail) {
  SystemEventManager::Instance().Note(severity,
                                     SystemEventManager::Category::kSystem, title, detail);
}

GrpcAuth::Setup GrpcAuth::SetupFrom(const ArcRwLock<SystemConfig>& settings) {
  Setup setup;
  setup.auth_folder = OrvexCoreUtilities::getOrvexFilePath("auth");
  setup.partner_folder = OrvexCoreUtilities::getOrvexFilePath("stream_partners");
  {
    auto config = settings.read();
    setup.mode = config->data.grpc_auth_mode;
    setup.refused_mode = config->refusedAuthMode();
  }
  setup.token_lifetime_s = [settings] { return static_cast<int64_t>(settings.read()->data.token_lifetime_s.count()); };
  setup.ca_cert_file = [settings] {
    auto config = settings.read();
    const auto& file = config->data.certificates.ca_cert_file;
    return file ? file->string() : std::string();
  };
  setup.save_mode = [settings](AuthMode mode) {
    auto config = settings.write();
    config->data.grpc_auth_mode = mode;
    return config->save();
  };
  return setup;
}

void GrpcAuth::Load(Setup setup) {
  FlushKeyUseSave();
  // Failures counted against other keys say nothing of the loaded ones.
  credential_throttle_.Clear();
  address_throttle_.Clear();
  mode_.store(setup.mode);
  std::string mode_invalid;
  if (!setup.refused_mode.empty()) {
    std::string text = setup.refused_mode.substr(0, 64);
    if (text.size() < setup.refused_mode.size()) text += "...";
    mode_invalid = "[grpc_auth] mode '" + text +
                   "' is not off, permissive or required, so access control runs as required";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auth_folder_ = setup.auth_folder;
  }
  if (!setup.partner_folder.empty()) StreamPartners::Instance().Load(setup.partner_folder);
  std::error_code ec;
  std::filesystem::create_directories(auth_folder_, ec);

  const std::string core_id_path = (auth_folder_ / kCoreIdFile).string();
  const StoredFile::Read stored_id = StoredFile::read(core_id_path, CoreIdProblem);
  RaiseStoredFileCondition(stored_id, kStoredCoreIdCondition, SystemEventManager::Category::kSystem,
                           "The core id file",
                           stored_id.outcome == StoredFile::Outcome::kRefused
                               ? "This core has a new core id: the mesh and the Admin know it by the old one"
                               : std::string());
  std::string id;
  if (stored_id.outcome == StoredFile::Outcome::kGood || stored_id.outcome == StoredFile::Outcome::kRestored)
    id = stored_id.content.substr(0, stored_id.content.find('\n'));
  if (id.empty()) {
    id = RandomHex(16);
    // An unreadable file may still hold the id: it is not written over. Never
    // written again, it is written twice, so its previous generation is a copy.
    if (stored_id.outcome != StoredFile::Outcome::kUnreadable &&
        StoredFile::write(core_id_path, id + "\n", false, StoredFile::FileAccess::OwnerOnly))
      StoredFile::write(core_id_path, id + "\n", false, StoredFile::FileAccess::OwnerOnly);
  }
  core_id_ = id;

  std::map<std::string, ApiKeyRecord> keys;
  std::map<std::string, std::string> refused_keys;
  std::string refused_detail;
  std::size_t refused_count = 0;
  for (const auto& element : ReadStoredArray(auth_folder_ / kKeysFile, kStoredKeysCondition, "The API keys file",
                                             "No API key is known until keys are made again")) {
    if (!element.is_object()) continue;
    ApiKeyRecord record;
    record.id = StringMember(element, "id");
    if (record.id.empty()) continue;
    const int64_t role = IntMember(element, "role");
    std::string problem = KeyMemberProblem(element);
    if (problem.empty() && !KeyRoleProblem(role).empty())
      problem = "its role is " + std::to_string(role) + ", and " + KeyRoleProblem(role);
    if (!problem.empty()) {
      const std::string shown = record.id.substr(0, 64);
      LOG(ERROR) << "gRPC auth: API key " << shown << " of " << (auth_folder_ / kKeysFile).string()
                 << " is refused: " << problem << "; the file keeps it";
      if (++refused_count <= 10)
        refused_detail += (refused_detail.empty() ? "" : "; ") + ("key " + shown + ": " + problem);
      keys.erase(record.id);
      refused_keys[record.id] = element.dump();
      continue;
    }
    refused_keys.erase(record.id);
    record.name = StringMember(element, "name");
    record.role = static_cast<AuthRole>(role);
    record.created_unix_ms = IntMember(element, "created_unix_ms");
    record.expires_unix_ms = IntMember(element, "expires_unix_ms");
    record.last_used_unix_ms = IntMember(element, "last_used_unix_ms");
    record.revoked = BoolMember(element, "revoked");
    record.secret_sha256 = StringMember(element, "secret_sha256");
    FitKeyName(record, (auth_folder_ / kKeysFile).string());
    keys[record.id] = std::move(record);
  }
  std::map<std::string, RevokedCertificate> revoked;
  // A record without a serial that reads (an edit by hand) revokes nothing,
  // but is neither dropped nor left unsaid: the certificate it was meant
  // for is admitted until the record is mended.
  std::vector<std::string> unread_revocations;
  std::string unread_detail;
  std::size_t revocation_index = 0;
  for (const auto& element :
       ReadStoredArray(auth_folder_ / kRevokedFile, kStoredRevokedCondition, "The revoked certificates file",
                       "No certificate is known as revoked until they are revoked again")) {
    ++revocation_index;
    RevokedCertificate record;
    if (element.is_object()) record.serial = NormalizeSerial(StringMember(element, "serial"));
    if (record.serial.empty()) {
      const std::string text = element.dump();
      const std::string shown = text.size() > 64 ? text.substr(0, Utf8CutPoint(text, 64)) + "..." : text;
      LOG(ERROR) << "gRPC auth: record " << revocation_index << " of " << (auth_folder_ / kRevokedFile).string()
                 << " revokes nothing: it holds no serial number of hex digits (" << shown << "); the file keeps it";
      if (unread_revocations.size() < 10)
        unread_detail += (unread_detail.empty() ? "" : "; ") + ("record " + std::to_string(revocation_index) + ": " + shown);
      unread_revocations.push_back(text);
      continue;
    }
    record.note = StringMember(element, "note");
    record.revoked_unix_ms = IntMember(element, "revoked_unix_ms");
    FitRevokedNote(record, (auth_folder_ / kRevokedFile).string());
    revoked[record.serial] = std::move(record);
  }
  std::size_t key_count = keys.size();
  std::size_t revoked_count = revoked.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_ = std::move(setup);
    keys_ = std::move(keys);
    refused_keys_ = std::move(refused_keys);
    keys_changed_ = true;
    key_use_wake_.notify_one();
    revoked_ = std::move(revoked);
    unread_revocations_ = std::move(unread_revocations);
    PublishRevokedLocked();
    key_saved_once_ = false;
    would_refuse_raised_once_ = false;
    bad_credential_reported_once_ = false;
    mode_invalid_detail_ = mode_invalid;
  }
  would_refuse_count_ = 0;
  bad_credential_count_ = 0;
  ReloadOwnCa();
  ControllerStore::Instance().Load(auth_folder_);
  LOG(INFO) << "gRPC auth: mode " << ModeName(mode_.load()) << ", " << key_count << " API key(s), "
            << revoked_count << " revoked certificate(s), core id " << core_id_;
  if (!refused_detail.empty()) {
    Raise(kRefusedKeysCondition, kSeverityWarning, "API keys of the key file are refused",
          "Keys with a role no key may hold (viewer 1, operator 2, engineer 3 or admin 4), or a member of "
          "another type than the engine writes, are not accepted: " +
              refused_detail + ". The file keeps them; make new keys instead");
  } else {
    ClearCondition(kRefusedKeysCondition);
  }
  if (!unread_detail.empty()) {
    Raise(kUnreadRevocationsCondition, kSeverityWarning, "Revocations of the revoked certificates file do not read",
          "Records without a serial number of hex digits revoke nothing, and the certificates meant are admitted: " +
              unread_detail + ". The file keeps them; revoke those certificates again");
  } else {
    ClearCondition(kUnreadRevocationsCondition);
  }
  if (!mode_invalid.empty()) {
    Raise(kModeInvalidCondition, kSeverityAlarm, kModeInvalidTitle, mode_invalid);
  } else {
    ClearCondition(kModeInvalidCondition);
  }
}

AuthPrincipal GrpcAuth::Principal(const std::string& authorization, const PeerCertificate& certificate,
                                  bool local, bool& bad) {
  bad = false;
  if (local) {
    AuthPrincipal principal;
    principal.kind = AuthPrincipalKind::kLocalSocket;
    principal.name = "local socket";
    principal.role = AuthRole::kAdmin;
    return principal;
  }
  if (!authorization.empty()) return Resolve(authorization, bad);
  return FromCertificate(certificate, bad);
}

AuthPrincipal GrpcAuth::Identify(const std::string& authorization, const PeerCertificate& certificate,
                                 bool local) {
  bool bad = false;
  return Principal(authorization, certificate, local, bad);
}

AuthPrincipal GrpcAuth::Resolve(const std::string& value, bool& bad) {
  // Several bearer credentials joined by ", ": the first usable one wins.
  static constexpr std::string_view kJoined = ", Bearer ";
  if (value.size() >= 9) {
    auto joined = value.find(kJoined);
    if (joined != std::string::npos) {
      bool left_bad = false;
      AuthPrincipal left = Resolve(value.substr(0, joined), left_bad);
      if (left_bad) return Resolve(value.substr(joined + 2), bad);
      bad = false;
      return left;
    }
  }
  bad = false;
  AuthPrincipal anonymous;
  if (value.empty()) return anonymous;
  const std::string expected_start = "Bearer " + std::string(kKeyPrefix);
  auto dot = value.find('.', kBearerAndPrefixLength);
  if (!StartsWith(value, expected_start) || dot == std::string::npos) {
    bad = true;
    return anonymous;
  }
  std::string id = value.substr(kBearerAndPrefixLength, dot - kBearerAndPrefixLength);
  std::string digest = Sha256Hex(std::string_view(value).substr(dot + 1));

  std::lock_guard<std::mutex> lock(mutex_);
  auto found = keys_.find(id);
  int64_t now = NowUnixMs();
  if (found == keys_.end() || found->second.revoked ||
      (found->second.expires_unix_ms != 0 && now >= found->second.expires_unix_ms) ||
      !SameDigest(found->second.secret_sha256, digest)) {
    bad = true;
    return anonymous;
  }
  ApiKeyRecord& record = found->second;
  record.last_used_unix_ms = now;
  auto steady = SteadyNow();
  if (!key_saved_once_ || steady - last_key_save_ >= kKeyUseSaveInterval) {
    key_saved_once_ = true;
    last_key_save_ = steady;
    // Written by the background writer, never on the call path.
    key_use_save_requested_ = true;
    key_use_wake_.notify_one();
  }
  AuthPrincipal principal;
  principal.kind = AuthPrincipalKind::kApiKey;
  principal.id = record.id;
  principal.name = record.name;
  principal.role = record.role;
  return principal;
}

AuthPrincipal GrpcAuth::FromCertificate(const PeerCertificate& certificate, bool& bad) const {
  static constexpr std::string_view kCorePrefix = "urn:orvex:core:";
  static constexpr std::string_view kAdminPrefix = "urn:orvex:admin:";
  AuthPrincipal anonymous;
  if (certificate.pem.empty()) return anonymous;

  AuthPrincipal principal;
  bool core = false;
  bool matched = false;
  for (const auto& uri : certificate.uris) {
    std::string_view prefix;
    if (StartsWith(uri, kCorePrefix)) prefix = kCorePrefix;
    else if (StartsWith(uri, kAdminPrefix)) prefix = kAdminPrefix;
    else continue;
    std::string id = uri.substr(prefix.size());
    if (id.empty()) continue;
    // A URI is text: one whose bytes are no UTF-8 (an IA5String holds what its
    // issuer put there) names no one. Its id would be the caller's id and name
    // in every answer that shows callers (the caller's own status, the open
    // streams), which no client reads unless they are UTF-8.
    if (ValidUtf8Text(uri) != uri) continue;
    core = prefix == kCorePrefix;
    principal.kind = AuthPrincipalKind::kCertificate;
    principal.id = id;
    principal.uri = uri;
    principal.role = core ? AuthRole::kPeer : AuthRole::kAdmin;
    principal.name = (core ? "core " : "admin ") + id;
    matched = true;
    break;
  }
  if (!matched) return anonymous;

  // The handshake verified the certificate against the client roots of its
  // time, and a connection outlives them: a partner removed, or a CA file
  // replaced, left its certificates taken as this installation's own (a
  // removed partner's core as a mesh peer). So the certificate is judged
  // here against what is trusted now: issued by the own CA, or by a partner.
  std::string own_ca;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own_ca = own_ca_pem_;
  }
  if (own_ca.empty() || !StreamPartners::Verifies(certificate.pem, own_ca, certificate.chain)) {
    const auto partner = StreamPartners::Instance().PartnerOf(certificate.pem, std::string(), certificate.chain);
    if (!partner) {
      bad = true;
      return anonymous;
    }
    if (!core) return anonymous;
    principal.role = AuthRole::kStreamPartner;
    principal.name = "stream partner core " + principal.id;
    principal.partner_fingerprint = *partner;
  }

  principal.certificate_serial = CertificateSerial(certificate.pem);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!principal.certificate_serial.empty() && revoked_.count(principal.certificate_serial) != 0) {
    bad = true;
    return anonymous;
  }
  return principal;
}

bool GrpcAuth::Holds(const AuthPrincipal& principal, Permission permission) const {
  if (permission == Permission::kPublic || mode_.load() != AuthMode::Required ||
      principal.kind == AuthPrincipalKind::kLocalSocket) {
    return true;
  }
  return RoleGrants(principal.role, permission);
}

GrpcAuth::Decision GrpcAuth::Check(const std::string& method_path, const std::string& authorization,
                                   const PeerCertificate& certificate, bool local) {
  Decision decision;
  bool bad = false;
  decision.principal = Principal(authorization, certificate, local, bad);
  decision.bad_credential = bad;
  AuthMode mode = mode_.load();
  if (mode == AuthMode::Off || local) return decision;

  std::vector<Permission> permissions = MethodPermissions(method_path);
  for (auto permission : permissions) {
    if (permission == Permission::kPublic) return decision;
  }
  if (bad) ReportBadCredential(method_path);
  bool sensitive = IsSensitiveMethod(method_path);

  const AuthPrincipal& principal = decision.principal;
  bool identified = principal.kind != AuthPrincipalKind::kAnonymous;
  if (Grants(permissions, principal, bad, decision)) return decision;

  if (mode == AuthMode::Required || sensitive) {
    decision.allowed = false;
    return decision;
  }

  uint64_t count = would_refuse_count_.fetch_add(1) + 1;
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = SteadyNow();
    if (!would_refuse_raised_once_ || now - last_would_refuse_raise_ >= kWouldRefuseRaiseInterval) {
      would_refuse_raised_once_ = true;
      last_would_refuse_raise_ = now;
      raise = true;
    }
  }
  if (raise) {
    std::string caller = identified ? "'" + principal.name + "'" : std::string("an anonymous caller");
    Raise(kWouldRefuseCondition, kSeverityWarning, "gRPC calls would be refused with authentication required",
          "Latest: " + method_path + " from " + caller + " (" + decision.message + "); " + std::to_string(count) +
              " so far");
  }
  return decision;
}

bool GrpcAuth::Grants(const std::vector<Permission>& permissions, const AuthPrincipal& principal, bool bad,
                      Decision& decision) {
  bool identified = principal.kind != AuthPrincipalKind::kAnonymous;
  if (permissions.empty()) {
    if (identified) {
      decision.code = 7;
      decision.message = "this method declares no required_permission, so it is refused";
    } else {
      decision.code = 16;
      decision.message = AnonymousSentence(bad);
    }
  } else if (identified) {
    for (auto permission : permissions) {
      if (RoleGrants(principal.role, permission)) return true;
    }
    decision.code = 7;
    decision.message = "needs ";
    for (std::size_t i = 0; i < permissions.size(); ++i) {
      if (i > 0) decision.message += " or ";
      decision.message += PermissionName(permissions[i]);
    }
    decision.message += "; this credential's role is ";
    decision.message += RoleName(principal.role);
  } else {
    decision.code = 16;
    decision.message = AnonymousSentence(bad);
  }
  return false;
}

bool GrpcAuth::StillAdmits(const std::string& method_path, const AuthPrincipal& caller,
                           const PeerCertificate& certificate) const {
  AuthMode mode = mode_.load();
  if (mode == AuthMode::Off || caller.kind == AuthPrincipalKind::kLocalSocket) return true;
  std::vector<Permission> permissions = MethodPermissions(method_path);
  for (auto permission : permissions) {
    if (permission == Permission::kPublic) return true;
  }
  bool bad = false;
  AuthPrincipal now = caller;
  if (caller.kind == AuthPrincipalKind::kCertificate && !certificate.pem.empty()) {
    // Judged as a new call of it would be: its issuer may be trusted no more
    // (the CA file replaced) or hold another standing, its serial revoked.
    now = FromCertificate(certificate, bad);
    if (now.kind != AuthPrincipalKind::kCertificate) bad = true;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    if (caller.kind == AuthPrincipalKind::kApiKey) {
      auto found = keys_.find(caller.id);
      bad = found == keys_.end() || !IsActive(found->second, NowUnixMs());
    } else if (caller.kind == AuthPrincipalKind::kCertificate) {
      bad = !caller.certificate_serial.empty() && revoked_.count(caller.certificate_serial) != 0;
    }
  }
  Decision decision;
  if (Grants(permissions, bad ? AuthPrincipal() : now, bad, decision)) return true;
  return mode != AuthMode::Required && !IsSensitiveMethod(method_path);
}

std::size_t GrpcAuth::EndStreamsNoLongerAdmitted() const {
  std::size_t ended = 0;
  for (const auto& stream : ActiveRpcStreams::Instance().List()) {
    if (StillAdmits(stream->method, stream->Caller(), stream->Certificate())) continue;
    if (stream->End()) ++ended;
  }
  if (ended > 0) LOG(INFO) << "gRPC auth: ended " << ended << " open stream(s) whose caller is no longer admitted";
  return ended;
}

void GrpcAuth::ReportBadCredential(const std::string& method_path) {
  uint64_t n = bad_credential_count_.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = SteadyNow();
    if (bad_credential_reported_once_ && now - last_bad_credential_report_ < kBadCredentialReportInterval) return;
    bad_credential_reported_once_ = true;
    last_bad_credential_report_ = now;
  }
  LOG(WARNING) << "gRPC auth: invalid or revoked credential on " << method_path << " (" << n << " so far)";
  Note(kSeverityWarning, "gRPC calls with an invalid or revoked credential",
       "Latest: " + method_path + "; " + std::to_string(n) +
           " so far. A revoked key still in use, or someone guessing keys.");
}

void GrpcAuth::SetTransport(bool tls, bool client_certificates) {
  tls_.store(tls);
  client_certificates_.store(tls && client_certificates);
  UpdateTransportCondition();
}

void GrpcAuth::SetNetworkListenAddress(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network_listen_address_ = address;
  }
  UpdateTransportCondition();
}

void GrpcAuth::MoveNetworkListenAddress(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (network_listen_address_.empty() || network_listen_address_ == address) return;
    network_listen_address_ = address;
  }
  UpdateTransportCondition();
}

void GrpcAuth::SetLocalSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_socket_path_ = path;
}

std::string GrpcAuth::LocalSocketPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_socket_path_;
}

namespace {

// What the condition of an API open to the network says. Permissive mode
// only logs the calls it would refuse (and refuses uploads and installs), so
// a caller without a key still changes the core.
std::string OpenToNetworkText(const std::string& address, AuthMode mode) {
  const std::string control = mode == AuthMode::Permissive
                                  ? "with access control permissive ([grpc_auth] mode = permissive: callers without "
                                    "an API key are logged, not refused)"
                                  : "with access control off ([grpc_auth] mode = off)";
  return "The gRPC API listens on " + address + " " + control +
         ", so anyone who reaches that port can change this "
         "core. Set [system_config] rpc_bind_address = 127.0.0.1 to keep it on this machine, or require API keys: "
         "CertificateService/GenerateCertificates, AuthService/CreateApiKey with AUTH_ROLE_ADMIN, then "
         "AuthService/SetAuthMode GRPC_AUTH_MODE_REQUIRED over the local socket.";
}

}  // namespace

void GrpcAuth::UpdateTransportCondition() {
  if (mode_.load() == AuthMode::Required && !tls_.load()) {
    Raise(kNoTlsCondition, kSeverityAlarm, "gRPC authentication is required but gRPC has no TLS",
          "API keys cross the network in cleartext. Install a certificate and restart, or set the mode over the "
          "local socket.");
  } else {
    ClearCondition(kNoTlsCondition);
  }
  std::string open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = network_listen_address_;
  }
  if (const AuthMode mode = mode_.load(); !open.empty() && mode != AuthMode::Required)
    Raise(kOpenToNetworkCondition, kSeverityWarning, "The gRPC API is open to the network without access control",
          OpenToNetworkText(open, mode));
  else
    ClearCondition(kOpenToNetworkCondition);
}

void GrpcAuth::SaveModeSetting(AuthMode mode, const char* failure_line) {
  if (setup_.save_mode && !setup_.save_mode(mode)) {
    LOG(WARNING) << failure_line;
    return;
  }
  // A valid mode is written over the unreadable text, however it was set.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_invalid_detail_.clear();
  }
  ClearCondition(kModeInvalidCondition);
}

std::string GrpcAuth::CopyRefusal(std::string_view change) const {
  const std::int32_t core = copied_from_.load();
  if (core == 0) return {};
  const std::string name = "core " + std::to_string(core);
  return std::string(change) + " on " + name + "'s active instance: this engine holds " + name +
         "'s API keys, revoked certificates and mode as a copy (its failover standby or witness), which each "
         "copy replaces";
}

std::string GrpcAuth::SetMode(AuthMode mode, const AuthPrincipal& caller) {
  int32_t number = static_cast<int32_t>(mode);
  if (number < 0 || number > 2) return "unknown mode " + std::to_string(number);
  if (std::string copied = CopyRefusal("set the mode"); !copied.empty()) return copied;
  if (mode == AuthMode::Required && !tls_.load()) {
    return "required needs TLS on the gRPC port (CertificateService, then a restart); without it API keys cross "
           "the network in cleartext";
  }
  if (mode == AuthMode::Required && caller.kind != AuthPrincipalKind::kLocalSocket &&
      !(caller.kind == AuthPrincipalKind::kCertificate && caller.role == AuthRole::kAdmin) &&
      ActiveKeys(AuthRole::kAdmin) == 0) {
    return "required needs an active admin API key first (or an admin client certificate), so the core can't be "
           "locked against everyone";
  }
  AuthMode old = mode_.exchange(mode);
  SaveModeSetting(mode, "gRPC auth: the mode could not be saved to the ini");
  if (mode != AuthMode::Permissive) ClearCondition(kWouldRefuseCondition);
  if (old != mode) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      would_refuse_raised_once_ = false;
    }
    UpdateTransportCondition();
    Note(kSeverityInfo, std::string("gRPC authentication is ") + ModeName(mode),
         std::string("Changed from ") + ModeName(old) + " by " + caller.name);
  } else {
    UpdateTransportCondition();
  }
  LOG(INFO) << "gRPC auth: mode " << ModeName(old) << " -> " << ModeName(mode) << " by " << caller.name;
  if (old != mode) EndStreamsNoLongerAdmitted();
  return {};
}

GrpcAuth::Created GrpcAuth::CreateKey(const std::string& name, AuthRole role, int64_t lifetime_seconds) {
  Created created;
  if (std::string copied = CopyRefusal("make keys"); !copied.empty()) {
    created.error = std::move(copied);
    return created;
  }
  if (name.empty()) {
    created.error = "a name is required";
    return created;
  }
  // A name is a name as every other the API takes: every key is listed with
  // it, so a few long ones would make the listing more than a client reads.
  if (std::string problem = RequestCheck::NameProblem("name", name); !problem.empty()) {
    created.error = std::move(problem);
    return created;
  }
  if (std::string problem = KeyRoleProblem(static_cast<int32_t>(role)); !problem.empty()) {
    created.error = std::move(problem);
    return created;
  }
  int64_t setting = setup_.token_lifetime_s ? setup_.token_lifetime_s() : 0;
  ApiKeyRecord record;
  record.id = RandomHex(8);
  record.name = name;
  record.role = role;
  record.created_unix_ms = NowUnixMs();
  int64_t lifetime = lifetime_seconds >= 1 ? lifetime_seconds : setting;
  // A lifetime past what the millisecond clock holds ends at its last
  // instant: multiplied out it wrapped to a key expired before it was made.
  constexpr int64_t kLastUnixMs = std::numeric_limits<int64_t>::max();
  if (lifetime < 1) {
    record.expires_unix_ms = 0;
  } else if (record.created_unix_ms >= 0 && lifetime <= (kLastUnixMs - record.created_unix_ms) / 1000) {
    record.expires_unix_ms = record.created_unix_ms + lifetime * 1000;
  } else {
    record.expires_unix_ms = kLastUnixMs;
  }

  unsigned char secret_bytes[32];
  if (RAND_bytes(secret_bytes, sizeof secret_bytes) != 1) {
    created.error = "the key could not be saved";
    return created;
  }
  unsigned char encoded[64] = {};
  int length = EVP_EncodeBlock(encoded, secret_bytes, sizeof secret_bytes);
  std::string secret(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
  OPENSSL_cleanse(secret_bytes, sizeof secret_bytes);
  for (char& c : secret) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!secret.empty() && secret.back() == '=') secret.pop_back();
  record.secret_sha256 = Sha256Hex(secret);

  std::string forgotten;
  {
    std::lock_guard<std::mutex> save(save_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<ApiKeyRecord> forgotten_record;
    if (keys_.size() >= kMaxHeldKeys) {
      if (!OldestStoppedKey(keys_, record.created_unix_ms, &forgotten)) {
        created.error = std::to_string(keys_.size()) +
                        " API keys are held and each still admits its callers, the most this core holds: revoke a "
                        "key no longer used to make room";
        return created;
      }
      forgotten_record = keys_.at(forgotten);
      keys_.erase(forgotten);
    }
    keys_[record.id] = record;
    if (!SaveKeysLocked()) {
      keys_.erase(record.id);
      if (forgotten_record) keys_[forgotten] = *forgotten_record;
      created.error = "the key could not be saved";
      return created;
    }
  }
  if (!forgotten.empty())
    LOG(INFO) << "gRPC auth: API key " << forgotten << " (revoked or expired) is forgotten to hold the new one";
  created.api_key = std::string(kKeyPrefix) + record.id + "." + secret;
  created.record = record;
  LOG(INFO) << "gRPC auth: API key " << record.id << " '" << name << "' (" << RoleName(role) << ") created";
  return created;
}

std::string GrpcAuth::KeyRoleProblem(int64_t role) {
  const bool held = role == static_cast<int32_t>(AuthRole::kViewer) || role == static_cast<int32_t>(AuthRole::kOperator) ||
                    role == static_cast<int32_t>(AuthRole::kEngineer) || role == static_cast<int32_t>(AuthRole::kAdmin);
  return held ? std::string() : "the role must be viewer, operator, engineer or admin";
}

std::vector<ApiKeyRecord> GrpcAuth::Keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ApiKeyRecord> result;
  for (const auto& [id, record] : keys_) result.push_back(record);
  return result;
}

bool GrpcAuth::Revoke(const std::string& id) {
  if (std::string copied = CopyRefusal("revoke keys"); !copied.empty()) {
    LOG(WARNING) << "gRPC auth: API key " << id.substr(0, 64) << " is not revoked: " << copied;
    return false;
  }
  {
    std::lock_guard<std::mutex> save(save_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = keys_.find(id);
    if (found == keys_.end()) return false;
    if (found->second.revoked) return true;
    found->second.revoked = true;
    if (!SaveKeysLocked()) {
      found->second.revoked = false;
      return false;
    }
  }
  LOG(INFO) << "gRPC auth: API key " << id << " revoked";
  EndStreamsNoLongerAdmitted();
  return true;
}

unsigned GrpcAuth::ActiveKeys(AuthRole role) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = NowUnixMs();
  unsigned count = 0;
  for (const auto& [id, record] : keys_) {
    if (IsActive(record, now) && (role == AuthRole::kNone || record.role == role)) ++count;
  }
  return count;
}

std::string GrpcAuth::RevokeCertificate(const std::string& serial, const std::string& note) {
  std::string normalized = NormalizeSerial(serial);
  if (normalized.empty()) return QuotedForRefusal(serial) + " is not a hexadecimal serial number";
  if (std::string copied = CopyRefusal("revoke certificates"); !copied.empty()) return copied;
  // Kept and listed for good: each within the text limit of every request.
  if (std::string problem = RequestCheck::TextProblem("serial", serial); !problem.empty()) return problem;
  if (std::string problem = RequestCheck::TextProblem("note", note); !problem.empty()) return problem;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (revoked_.count(normalized) != 0) return {};
    revoked_[normalized] = RevokedCertificate{normalized, note, NowUnixMs()};
    if (!SaveRevokedLocked()) {
      revoked_.erase(normalized);
      return "the revocation could not be saved";
    }
    PublishRevokedLocked();
  }
  LOG(INFO) << "gRPC auth: certificate serial " << normalized << " revoked"
            << (note.empty() ? std::string() : " (" + note + ")");
  EndStreamsNoLongerAdmitted();
  return {};
}

std::string GrpcAuth::SerialOf(const std::string& pem) { return CertificateSerial(pem); }

void GrpcAuth::PublishRevokedLocked() {
  auto serials = std::make_shared<std::set<std::string>>();
  for (const auto& [serial, record] : revoked_) serials->insert(serial);
  std::lock_guard<std::mutex> hold(revoked_serials_mutex_);
  revoked_serials_ = std::move(serials);
}

bool GrpcAuth::SerialRevoked(const std::string& serial) const {
  if (serial.empty()) return false;
  std::shared_ptr<const std::set<std::string>> serials;
  {
    std::lock_guard<std::mutex> hold(revoked_serials_mutex_);
    serials = revoked_serials_;
  }
  return serials->contains(serial);
}

std::vector<RevokedCertificate> GrpcAuth::RevokedCertificates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RevokedCertificate> result;
  for (const auto& [serial, record] : revoked_) result.push_back(record);
  return result;
}

std::string GrpcAuth::Replicate(AuthMode mode, const std::vector<ApiKeyRecord>& keys,
                                const std::vector<RevokedCertificate>& revoked) {
  int32_t number = static_cast<int32_t>(mode);
  if (number < 0 || number > 2) return "unknown mode " + std::to_string(number);
  // Copied keys whose role no key may hold: left out, the others taken.
  std::string refused;
  {
    std::lock_guard<std::mutex> save(save_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, ApiKeyRecord> new_keys;
    for (const auto& record : keys) {
      if (record.id.empty()) continue;
      if (std::string problem = KeyRoleProblem(static_cast<int32_t>(record.role)); !problem.empty()) {
        refused += (refused.empty() ? "" : ", ") + record.id.substr(0, 64) + " (role " +
                   std::to_string(static_cast<int32_t>(record.role)) + ")";
        continue;
      }
      ApiKeyRecord copy = record;
      auto current = keys_.find(record.id);
      if (current != keys_.end()) copy.last_used_unix_ms = current->second.last_used_unix_ms;
      FitKeyName(copy, "the active core's copy");
      new_keys[copy.id] = std::move(copy);
    }
    std::map<std::string, RevokedCertificate> new_revoked;
    for (const auto& record : revoked) {
      RevokedCertificate copy = record;
      copy.serial = NormalizeSerial(record.serial);
      if (copy.serial.empty()) continue;
      FitRevokedNote(copy, "the active core's copy");
      new_revoked[copy.serial] = std::move(copy);
    }
    std::swap(keys_, new_keys);
    std::swap(revoked_, new_revoked);
    if (!SaveKeysLocked() || !SaveRevokedLocked()) {
      std::swap(keys_, new_keys);
      std::swap(revoked_, new_revoked);
      SaveKeysLocked();
      SaveRevokedLocked();
      return "the copied API keys or revoked certificates could not be saved";
    }
    PublishRevokedLocked();
  }
  if (mode != mode_.load()) {
    mode_.store(mode);
    SaveModeSetting(mode, "gRPC auth: the copied mode could not be saved to the ini");
    if (mode != AuthMode::Permissive) ClearCondition(kWouldRefuseCondition);
    std::lock_guard<std::mutex> lock(mutex_);
    would_refuse_raised_once_ = false;
  }
  UpdateTransportCondition();
  LOG(INFO) << "gRPC auth: copied from the active core: mode " << ModeName(mode) << ", " << keys.size()
            << " API key(s), " << revoked.size() << " revoked certificate(s)";
  EndStreamsNoLongerAdmitted();
  if (!refused.empty())
    return "the copied API keys " + refused + " were left out: the role must be viewer, operator, engineer or admin";
  return {};
}

bool GrpcAuth::SaveKeysLocked() {
  // This write carries every key use so far: a use save still waiting has
  // nothing left to write.
  if (key_use_save_requested_) {
    key_use_save_requested_ = false;
    key_use_saved_.notify_all();
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [id, record] : keys_) {
    nlohmann::ordered_json object;
    object["created_unix_ms"] = record.created_unix_ms;
    object["expires_unix_ms"] = record.expires_unix_ms;
    object["id"] = record.id;
    object["last_used_unix_ms"] = record.last_used_unix_ms;
    object["name"] = record.name;
    object["revoked"] = record.revoked;
    object["role"] = static_cast<int32_t>(record.role);
    object["secret_sha256"] = record.secret_sha256;
    array.push_back(std::move(object));
  }
  // Refused records stay as they were read, unless a key of theirs took the id.
  for (const auto& [id, text] : refused_keys_)
    if (!keys_.contains(id)) array.push_back(nlohmann::ordered_json::parse(text, nullptr, false));
  // A key made or copied may expire before the one the writer waits for.
  keys_changed_ = true;
  key_use_wake_.notify_one();
  if (!SaveOwnerOnlyJson(auth_folder_, kKeysFile, array)) return false;
  ++keys_file_writes_;
  return true;
}

bool GrpcAuth::SaveRevokedLocked() {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [serial, record] : revoked_) {
    nlohmann::ordered_json object;
    object["note"] = record.note;
    object["revoked_unix_ms"] = record.revoked_unix_ms;
    object["serial"] = record.serial;
    array.push_back(std::move(object));
  }
  for (const std::string& text : unread_revocations_) array.push_back(nlohmann::ordered_json::parse(text, nullptr, false));
  return SaveOwnerOnlyJson(auth_folder_, kRevokedFile, array);
}

}  // namespace orvex
