/*
 * Keeps the NMOS ids of each session in four tables backed by one JSON file, so that a session
 * finds its ids again after a restart. Load fills the tables at construction, through ReadIds and
 * then TakeStoredIds. The GetOrCreate methods return a valid entry or make and store a new one,
 * then call Changed, which writes the file at once or, while a Batch is open, leaves it to the end
 * of the last one. mutex_ guards the tables and the save state; Changed, Flush and Save count on
 * their caller holding it.
 */
#include "nmos/NmosIdStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "config/StoredFileCondition.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace nmos {

namespace {

constexpr const char* kIdsFileName = "nmos_resources.json";

// The three-id kinds are filled alike.
template <typename Ids>
bool AllValid(const Ids& ids) {
  // One bad or empty id fails the whole entry, so the getters replace all three together.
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

std::string StoredIdMember(const nlohmann::json& entry, const char* name) {
  // contains() is false on anything but an object, so without this check a damaged entry such as 5
  // would pass as one that merely lacks its ids.
  if (!entry.is_object()) throw nlohmann::json::type_error::create(302, "an id entry must be an object", &entry);
  // A missing member gives an empty id, which the getters replace later; a member that is no
  // string throws and ends the reading.
  return entry.contains(name) ? entry.at(name).get<std::string>() : std::string();
}

template <typename Ids>
Ids ThreeIdsFrom(const nlohmann::json& entry) {
  Ids ids;
  ids.source_id = StoredIdMember(entry, "source_id");
  ids.flow_id = StoredIdMember(entry, "flow_id");
  ids.sender_id = StoredIdMember(entry, "sender_id");
  return ids;
}

// The four tables of the file.
struct IdTables {
  std::map<std::uint32_t, SenderIds> senders;
  std::map<std::uint64_t, std::string> receivers;
  std::map<std::uint32_t, EventIds> sender_events;
  std::map<std::uint64_t, EventIds> receiver_events;
};

// Reads the file's text into the tables; empty when it was read whole, else why not.
std::string ReadIds(std::string_view text, IdTables& tables) {
  // The tables fill as members are read, so a throw leaves what came before it: text that does not
  // parse leaves nothing, while a bad entry in receivers leaves the senders complete.
  try {
    const nlohmann::json root = nlohmann::json::parse(text);
    if (!root.is_object()) return "holds no object of ids";
    // A key is the session id in decimal, as Save writes it, within its
    // table's range: any other name is damage, never another session's key.
    const auto each = [&root](const char* member, std::uint64_t largest, const auto& take) {
      if (!root.contains(member) || !root.at(member).is_object()) return;
      for (const auto& [name, entry] : root.at(member).items()) {
        std::uint64_t key = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), key);
        // from_chars stops at the first character that is no digit, so end must reach the name's
        // end: "12a" stops after 12 and is refused. 4294967296 fits the 64-bit key but is one over
        // kSession32, so it is refused as a sender's key.
        if (name.empty() || error != std::errc() || end != name.data() + name.size() || key > largest)
          throw std::invalid_argument("\"" + name + "\" in " + member + " is not a session id");
        take(key, entry);
      }
    };
    constexpr std::uint64_t kSession32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t kSession64 = std::numeric_limits<std::uint64_t>::max();
    each("senders", kSession32, [&tables](std::uint64_t key, const nlohmann::json& entry) {
      // The range check in each has already passed, so this cast loses nothing.
      tables.senders[static_cast<std::uint32_t>(key)] = ThreeIdsFrom<SenderIds>(entry);
    });
    each("receivers", kSession64, [&tables](std::uint64_t key, const nlohmann::json& entry) {
      tables.receivers[key] = StoredIdMember(entry, "receiver_id");
    });
    each("sender_events", kSession32, [&tables](std::uint64_t key, const nlohmann::json& entry) {
      tables.sender_events[static_cast<std::uint32_t>(key)] = ThreeIdsFrom<EventIds>(entry);
    });
    each("receiver_events", kSession64, [&tables](std::uint64_t key, const nlohmann::json& entry) {
      tables.receiver_events[key] = ThreeIdsFrom<EventIds>(entry);
    });
  } catch (const std::exception& error) {
    return std::string("cannot be read: ") + error.what();
  }
  return {};
}

// A stored id is taken in the lower case IS-04 publishes and IS-05 accepts
// (a file edited by hand may hold it in upper case). An id is one resource's
// only: an entry holding an id that an entry read before it holds (in any
// table), or the same id twice, is cleared whole, so that its session gets
// new ids when first asked for them instead of publishing over the other's
// resources or being found for them.
void TakeStoredIds(IdTables& tables) {
  std::set<std::string> seen;
  const auto take = [&](std::initializer_list<std::string*> ids, const char* table, std::uint64_t key) {
    bool shared = false;
    std::set<std::string> own;
    for (std::string* id : ids) {
      // Lowered before the comparison, so that one id written in two cases is seen as the same.
      std::transform(id->begin(), id->end(), id->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Empty ids are left out, so entries that merely lack an id do not clash. For the ids A, B,
      // A the second insert of A fails and marks the entry.
      if (!id->empty() && (seen.contains(*id) || !own.insert(*id).second)) shared = true;
    }
    if (!shared) {
      // Only a kept entry's ids enter seen; the other ids of a cleared entry stay free for a later
      // entry that holds them.
      seen.insert(own.begin(), own.end());
      return;
    }
    LOG(WARNING) << "NMOS id store: an id of " << table << " " << key
                 << " is another resource's; that session gets new ids";
    for (std::string* id : ids) id->clear();
  };
  // This order decides who keeps a shared id: a sender wins over a receiver, either wins over an
  // event source, and within a table the lowest key wins.
  for (auto& [key, ids] : tables.senders) take({&ids.source_id, &ids.flow_id, &ids.sender_id}, "sender", key);
  for (auto& [key, id] : tables.receivers) take({&id}, "receiver", key);
  for (auto& [key, ids] : tables.sender_events)
    take({&ids.source_id, &ids.flow_id, &ids.sender_id}, "sender event source", key);
  for (auto& [key, ids] : tables.receiver_events)
    take({&ids.source_id, &ids.flow_id, &ids.sender_id}, "receiver event source", key);
}

}  // namespace

std::string GenerateUuidV4() {
  std::array<unsigned char, 16> bytes{};
  // Without random bytes the text is empty, which IsValidUuid refuses, so the next request for
  // that session tries again.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  // Sets the version digit to 4 and the top two bits of byte 8 to binary 10, the variant: 0xE7 in
  // byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
    // Gives groups of 8, 4, 4, 4 and 12 digits, with the hyphens at positions 8, 13, 18 and 23,
    // where IsValidUuid looks for them.
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
}

// Checks the shape alone, in either letter case; the version and variant digits are not looked at,
// so a stored UUID of another version is kept.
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

NmosIdStore::NmosIdStore() : NmosIdStore(OrvexCoreUtilities::getOrvexFilePath(kIdsFileName)) {}

// Load fills the tables without taking mutex_, since no other thread has the store while it is
// being constructed.
NmosIdStore::NmosIdStore(std::string path) : path_(std::move(path)) { Load(); }

// Lookup, creation and storing share one lock, so two threads asking for a new session get the
// same ids. The ids are returned even when the file cannot be written.
SenderIds NmosIdStore::GetOrCreateSenderIds(std::uint32_t session) {
  std::lock_guard hold(mutex_);
  if (auto found = senders_.find(session); found != senders_.end() && AllValid(found->second)) return found->second;
  SenderIds ids = MakeThreeIds<SenderIds>();
  senders_[session] = ids;
  Changed();
  return ids;
}

EventIds NmosIdStore::GetOrCreateSenderEventIds(std::uint32_t session) {
  std::lock_guard hold(mutex_);
  if (auto found = sender_events_.find(session); found != sender_events_.end() && AllValid(found->second))
    return found->second;
  EventIds ids = MakeThreeIds<EventIds>();
  sender_events_[session] = ids;
  Changed();
  return ids;
}

EventIds NmosIdStore::GetOrCreateReceiverEventIds(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  if (auto found = receiver_events_.find(key); found != receiver_events_.end() && AllValid(found->second))
    return found->second;
  EventIds ids = MakeThreeIds<EventIds>();
  receiver_events_[key] = ids;
  Changed();
  return ids;
}

std::string NmosIdStore::GetOrCreateReceiverIds(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  if (auto found = receivers_.find(key); found != receivers_.end() && IsValidUuid(found->second)) return found->second;
  std::string id = GenerateUuidV4();
  receivers_[key] = id;
  Changed();
  return id;
}

// The destructor uses the store again, so the store must outlive the batch.
NmosIdStore::Batch::Batch(NmosIdStore& store) : store_(store) {
  std::lock_guard hold(store_.mutex_);
  ++store_.batches_;
}

NmosIdStore::Batch::~Batch() {
  std::lock_guard hold(store_.mutex_);
  // Batches may overlap: with two open, the first to end brings the count to 1 and writes nothing,
  // and the second writes the changes of both at once.
  if (--store_.batches_ > 0) return;
  store_.Flush();
}

void NmosIdStore::Changed() {
  unsaved_ = true;
  if (batches_ == 0) Flush();
}

void NmosIdStore::Flush() {
  // unsaved_ is cleared only after a successful write, so after a failure the next change or batch
  // end tries again with all the ids made so far.
  if (!unsaved_ || path_.empty()) return;
  std::string error;
  bool saved = false;
  // ~Batch comes through here too, and an exception leaving a destructor would end the program.
  try {
    saved = Save(error);
  } catch (const std::exception& thrown) {
    error = thrown.what();
  }
  if (!saved) {
    if (!failing_ && unreadable_)
      LOG(ERROR) << "NMOS id store leaves " << path_ << " as it is (" << error
                 << "); the ids made in this run last until the engine stops";
    else if (!failing_)
      LOG(ERROR) << "NMOS id store failed to write " << path_ << " (" << error
                 << "); the ids are kept, and written once it can be";
    // Keeps a run of failures to one error line, and lets the next success report the recovery.
    failing_ = true;
    return;
  }
  unsaved_ = false;
  if (failing_) LOG(INFO) << "NMOS id store wrote " << path_ << " again, with the ids made while it could not";
  failing_ = false;
}

// Walks the table, as it is keyed by session and not by id. The comparison is exact and stored ids
// are lower case, so an upper-case id is not found; session is written only on a match.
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
  const StoredFile::Read stored = StoredFile::read(path_, [](std::string_view text) {
    // These tables only serve to judge the text, and are thrown away; the ids that are kept are
    // read again below from stored.content.
    IdTables tables;
    return ReadIds(text, tables);
  });
  RaiseStoredFileCondition(stored, kStoredIdsCondition, SystemEventManager::Category::kStreams,
                           "The NMOS resource ids file",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "The ids read before the fault are kept; the other senders and receivers get new NMOS ids"
                               : std::string());
  if (stored.outcome == StoredFile::Outcome::kRefused) LOG(ERROR) << "NMOS id store failed to parse " << stored.damage;
  // Written over, every stream's stored ids would be lost for good.
  unreadable_ = stored.outcome == StoredFile::Outcome::kUnreadable;
  RaiseUnreadableStoredFileCondition(stored, kStoredIdsCondition, SystemEventManager::Category::kStreams,
                                     "The NMOS resource ids file",
                                     "the senders and receivers made now get NMOS ids that last until the engine stops");
  // Of a refused file, what can be read before the fault is taken.
  if (stored.outcome == StoredFile::Outcome::kMissing || stored.outcome == StoredFile::Outcome::kUnreadable) return;
  IdTables tables;
  // The reason returned is not needed here: a refused file was reported above, and its tables hold
  // the entries read before the fault.
  ReadIds(stored.content, tables);
  TakeStoredIds(tables);
  senders_ = std::move(tables.senders);
  receivers_ = std::move(tables.receivers);
  sender_events_ = std::move(tables.sender_events);
  receiver_events_ = std::move(tables.receiver_events);
  LOG(INFO) << "NMOS id store loaded " << senders_.size() << " sender(s) and " << receivers_.size()
            << " receiver(s) from " << path_;
}

bool NmosIdStore::Save(std::string& error) const {
  if (path_.empty()) return false;
  // Only an unreadable outcome in Load blocks writing; after a missing or refused file the next
  // change writes a new one.
  if (unreadable_) {
    error = "it could not be read at start, so it is not written over";
    return false;
  }
  nlohmann::json root = {{"senders", nlohmann::json::object()},
                         {"receivers", nlohmann::json::object()},
                         {"sender_events", nlohmann::json::object()},
                         {"receiver_events", nlohmann::json::object()}};
  // Keys become decimal text because JSON names are strings: session 7 is stored as "7", which
  // ReadIds turns back into 7.
  for (const auto& [key, ids] : senders_) root["senders"][std::to_string(key)] = ThreeIdsJson(ids);
  for (const auto& [key, id] : receivers_) root["receivers"][std::to_string(key)] = {{"receiver_id", id}};
  for (const auto& [key, ids] : sender_events_) root["sender_events"][std::to_string(key)] = ThreeIdsJson(ids);
  for (const auto& [key, ids] : receiver_events_) root["receiver_events"][std::to_string(key)] = ThreeIdsJson(ids);
  return StoredFile::write(path_, root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), false,
                           StoredFile::FileAccess::Default, &error);
}

}  // namespace nmos
