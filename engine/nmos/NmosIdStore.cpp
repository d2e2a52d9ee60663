#include "nmos/NmosIdStore.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"

namespace nmos {

namespace {

constexpr const char* kFileName = "nmos_resources.json";

// The three-id kinds are filled alike.
template <typename Ids>
bool AllValid(const Ids& ids) {
  return IsValidUuid(ids.source_id) && IsValidUuid(ids.flow_id) && IsValidUuid(ids.sender_id);
}

template <typename Ids>
Ids MakeThreeIds() {
  Ids ids;
  ids.source_id = GenerateUuidV4();
  ids.flow_id = GenerateUuidV4();
  ids.sender_id = GenerateUuidV4();
  return ids;
}

template <typename Ids>
nlohmann::json ThreeIdsJson(const Ids& ids) {
  return {{"source_id", ids.source_id}, {"flow_id", ids.flow_id}, {"sender_id", ids.sender_id}};
}

std::string Member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) throw nlohmann::json::type_error::create(302, "an id entry must be an object", &entry);
  return entry.contains(name) ? entry.at(name).get<std::string>() : std::string();
}

template <typename Ids>
Ids ThreeIdsFrom(const nlohmann::json& entry) {
  Ids ids;
  ids.source_id = Member(entry, "source_id");
  ids.flow_id = Member(entry, "flow_id");
  ids.sender_id = Member(entry, "sender_id");
  return ids;
}

// Writes text to path in full and on disk; the error text when it could not.
std::string WriteDurably(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = std::string("write: ") + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string error = std::string("fsync: ") + std::strerror(errno);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return std::string("close: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string GenerateUuidV4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
}

bool IsValidUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

NmosIdStore::NmosIdStore() : NmosIdStore(OrvexCoreUtilities::getOrvexFilePath(kFileName)) {}

NmosIdStore::NmosIdStore(std::string path) : path_(std::move(path)) { Load(); }

SenderIds NmosIdStore::GetOrCreateSenderIds(std::uint32_t session) {
  std::lock_guard hold(mutex_);
  if (auto found = senders_.find(session); found != senders_.end() && AllValid(found->second)) return found->second;
  SenderIds ids = MakeThreeIds<SenderIds>();
  senders_[session] = ids;
  Save();
  return ids;
}

EventIds NmosIdStore::GetOrCreateSenderEventIds(std::uint32_t session) {
  std::lock_guard hold(mutex_);
  if (auto found = sender_events_.find(session); found != sender_events_.end() && AllValid(found->second))
    return found->second;
  EventIds ids = MakeThreeIds<EventIds>();
  sender_events_[session] = ids;
  Save();
  return ids;
}

EventIds NmosIdStore::GetOrCreateReceiverEventIds(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  if (auto found = receiver_events_.find(key); found != receiver_events_.end() && AllValid(found->second))
    return found->second;
  EventIds ids = MakeThreeIds<EventIds>();
  receiver_events_[key] = ids;
  Save();
  return ids;
}

std::string NmosIdStore::GetOrCreateReceiverIds(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  if (auto found = receivers_.find(key); found != receivers_.end() && IsValidUuid(found->second)) return found->second;
  std::string id = GenerateUuidV4();
  receivers_[key] = id;
  Save();
  return id;
}

bool NmosIdStore::FindSenderSession(const std::string& sender_id, std::uint32_t& session) const {
  std::lock_guard hold(mutex_);
  for (const auto& [key, ids] : senders_) {
    if (ids.sender_id != sender_id) continue;
    session = key;
    return true;
  }
  return false;
}

bool NmosIdStore::FindReceiverSession(const std::string& receiver_id, std::uint64_t& key) const {
  std::lock_guard hold(mutex_);
  for (const auto& [session, id] : receivers_) {
    if (id != receiver_id) continue;
    key = session;
    return true;
  }
  return false;
}

void NmosIdStore::Load() {
  if (path_.empty()) {
    LOG(WARNING) << "NMOS id store path unavailable; ids will not persist";
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const nlohmann::json root = nlohmann::json::parse(text);
    if (root.is_object()) {
      const auto each = [&root](const char* member, const auto& take) {
        if (!root.contains(member) || !root.at(member).is_object()) return;
        for (const auto& [name, entry] : root.at(member).items()) take(std::stoull(name), entry);
      };
      each("senders", [this](unsigned long long key, const nlohmann::json& entry) {
        senders_[static_cast<std::uint32_t>(key)] = ThreeIdsFrom<SenderIds>(entry);
      });
      each("receivers", [this](unsigned long long key, const nlohmann::json& entry) {
        receivers_[key] = Member(entry, "receiver_id");
      });
      each("sender_events", [this](unsigned long long key, const nlohmann::json& entry) {
        sender_events_[static_cast<std::uint32_t>(key)] = ThreeIdsFrom<EventIds>(entry);
      });
      each("receiver_events", [this](unsigned long long key, const nlohmann::json& entry) {
        receiver_events_[key] = ThreeIdsFrom<EventIds>(entry);
      });
    }
    LOG(INFO) << "NMOS id store loaded " << senders_.size() << " sender(s) and " << receivers_.size()
              << " receiver(s) from " << path_;
  } catch (const std::exception& error) {
    LOG(ERROR) << "NMOS id store failed to parse " << path_ << ": " << error.what();
  }
}

bool NmosIdStore::Save() const {
  if (path_.empty()) return false;
  nlohmann::json root = {{"senders", nlohmann::json::object()},
                         {"receivers", nlohmann::json::object()},
                         {"sender_events", nlohmann::json::object()},
                         {"receiver_events", nlohmann::json::object()}};
  for (const auto& [key, ids] : senders_) root["senders"][std::to_string(key)] = ThreeIdsJson(ids);
  for (const auto& [key, id] : receivers_) root["receivers"][std::to_string(key)] = {{"receiver_id", id}};
  for (const auto& [key, ids] : sender_events_) root["sender_events"][std::to_string(key)] = ThreeIdsJson(ids);
  for (const auto& [key, ids] : receiver_events_) root["receiver_events"][std::to_string(key)] = ThreeIdsJson(ids);
  const std::string temporary = path_ + ".tmp";
  if (const std::string error = WriteDurably(temporary, root.dump(2)); !error.empty()) {
    LOG(ERROR) << "NMOS id store failed to write " << temporary << " (" << error << "); ids are kept until the next save";
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    LOG(ERROR) << "NMOS id store failed to replace " << path_ << " (" << std::strerror(errno)
               << "); ids are kept until the next save";
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace nmos
