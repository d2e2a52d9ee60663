#pragma once

// Reading and writing one section of the stored configuration document. A
// section reader never throws: an entry that cannot be read is logged with
// its position and skipped, a section of the wrong kind is logged and read as
// empty, and each such problem is counted for the caller.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ProtoJson.h"
#include "config/delta/LastRecordPerId.h"
#include "config/delta/ProtoEquals.h"
#include "logging/Log.h"

namespace config_section {

// The entries and sections that could not be read; null when nobody counts.
using Problems = std::size_t;

inline const nlohmann::json* Find(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

// The sections whose records a registry holds by one id, and that id's key;
// nullptr for any other section. A configuration call keeps one record per id
// of the same lists (config_delta::KeepLastRecordPerId); a stored document,
// hand-edited or older, is read by the same rule.
inline const char* StoredIdKey(std::string_view section) {
  for (const config_delta::KeyedList& keyed : config_delta::KeyedLists())
    if (keyed.section == section) return keyed.key;
  return nullptr;
}

// The id a stored element names under `id_key`, as text; empty for none, for
// zero and for a redundant leg (which names the session of its stream).
inline std::string StoredIdText(const nlohmann::json& element, const char* id_key) {
  if (!element.is_object()) return {};
  if (const auto leg = element.find("redundant_leg"); leg != element.end() && leg->is_boolean() && leg->get<bool>())
    return {};
  const auto it = element.find(id_key);
  if (it == element.end()) return {};
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value == 0 ? std::string() : std::to_string(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value == 0 ? std::string() : std::to_string(value);
  }
  if (it->is_string()) return it->get<std::string>();
  return {};
}

// Keeps one record per id, in the place of the id's first record with the
// content of its last (`ids` runs beside `records`); with `tell`, each id
// named more than once is logged (a reader that counts problems tells, once
// per read of the file).
template <typename Record>
void KeepLastPerId(std::vector<Record>& records, const std::vector<std::string>& ids, const char* section,
                   const char* id_key, bool tell) {
  const config_delta::LastRecordPlan plan = config_delta::PlanLastRecordPerId(ids);
  if (plan.repeated.empty()) return;
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!plan.dropped[i]) kept.push_back(std::move(records[plan.source[i]]));
  records = std::move(kept);
  if (!tell) return;
  for (const auto& [id, count] : plan.repeated)
    LOG(WARNING) << "ConfigManager: \"" << section << "\" names " << id_key << " " << id << " " << count
                 << " times; its last record is the one taken";
}

// A record that makes a route names it by RouteKey(): its section keeps one
// record per route, the later, as a configuration call keeps one per route of
// its lists (config_delta::KeepLastRecordPerId).
template <typename Record>
concept NamesRoute = requires(const Record& record) {
  { record.RouteKey() } -> std::convertible_to<std::string>;
};

// Whether a section is a list to read. No section, null and an empty value
// hold nothing; any other value that is not a list is not read, with an
// ERROR, and counts as a problem (so the document is kept aside before a
// save writes the section anew), whichever kind of section it is.
inline bool IsReadList(const nlohmann::json* section, const char* key, Problems* problems) {
  if (!section || section->is_null()) return false;
  if (section->is_array()) return true;
  if (!section->empty()) {
    LOG(ERROR) << "ConfigManager: the section \"" << key << "\" is " << section->type_name()
               << ", not a list; it is not read";
    if (problems) ++*problems;
  }
  return false;
}

// A section that is neither null, an empty value nor an array is not read and
// is a problem: read as an empty list without a word, its records would be
// lost at the next save. An element that is not an object is a problem too,
// never a record of fresh values (a route, recorder or account of zeros).
template <typename Record>
std::vector<Record> Read(const nlohmann::json& document, const char* key, Problems* problems = nullptr) {
  std::vector<Record> records;
  const char* id_key = NamesRoute<Record> ? "route" : StoredIdKey(key);
  std::vector<std::string> ids;
  const nlohmann::json* section = Find(document, key);
  if (!IsReadList(section, key, problems)) return records;
  for (std::size_t i = 0; i < section->size(); ++i) {
    const nlohmann::json& element = (*section)[i];
    if (!element.is_object()) {
      LOG(WARNING) << "ConfigManager: skipping entry " << i << " of \"" << key << "\": it is " << element.type_name()
                   << ", not an object";
      if (problems) ++*problems;
      continue;
    }
    try {
      records.emplace_back(element);
      if constexpr (NamesRoute<Record>)
        ids.push_back(records.back().RouteKey());
      else if (id_key)
        ids.push_back(StoredIdText(element, id_key));
    } catch (const std::exception& e) {
      LOG(WARNING) << "ConfigManager: skipping entry " << i << " of \"" << key << "\": " << e.what();
      if (problems) ++*problems;
    }
  }
  if (id_key) KeepLastPerId(records, ids, key, id_key, problems != nullptr);
  return records;
}

template <typename Record>
void Write(nlohmann::json& document, const char* key, const std::vector<Record>& records) {
  if (!document.is_object()) document = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) list.push_back(record.get_json_object());
  document[key] = std::move(list);
}

// The problem a section's judge finds in a message it read, empty when none.
using MessageJudge = std::string (*)(const google::protobuf::Message&);

// A section of messages in the protobuf JSON mapping: read only when it holds
// an array (IsReadList); an element that does not convert, or in which the judge (when given) finds a
// problem, is skipped with a WARNING that begins with the given words.
template <typename Message>
std::vector<Message> ReadMessages(const nlohmann::json& document, const char* key, const std::string& warning,
                                  Problems* problems = nullptr, MessageJudge judge = nullptr) {
  std::vector<Message> messages;
  const nlohmann::json* section = Find(document, key);
  if (!IsReadList(section, key, problems)) return messages;
  const char* id_key = StoredIdKey(key);
  std::vector<std::string> ids;
  for (const auto& element : *section) {
    Message message;
    std::string error;
    if (orvex::stt::JsonToProto(element, &message, &error) && (judge == nullptr || (error = judge(message)).empty())) {
      messages.push_back(std::move(message));
      if (id_key) ids.push_back(StoredIdText(element, id_key));
    } else {
      LOG(WARNING) << warning << error;
      if (problems) ++*problems;
    }
  }
  if (id_key) KeepLastPerId(messages, ids, key, id_key, problems != nullptr);
  return messages;
}

// Writes section `key` as the elements convert(i) of `written.size()` entries,
// whose keys `written` holds (equal keys, equal elements): while
// `stored_valid`, the stored elements are, in order, those of the keys
// `stored` holds (the caller knows it: it wrote them and nothing else changed
// the section since), and an entry whose key was stored already keeps its
// JSON, so a save converts only what changed; a section of the keys stored is
// left as it is. On return `stored` holds `written` and is valid. False when
// the section was left as it is.
template <typename Convert>
bool WriteKeeping(nlohmann::json& document, const char* key, std::vector<std::string> written,
                  std::vector<std::string>& stored, bool& stored_valid, const Convert& convert) {
  if (!document.is_object()) document = nlohmann::json::object();
  if (!stored_valid) stored.clear();
  if (const nlohmann::json* kept = Find(document, key); stored_valid && kept != nullptr && kept->is_array() &&
                                                        kept->size() == written.size() && written == stored)
    return false;
  nlohmann::json* section = nullptr;
  if (const auto it = document.find(key); it != document.end() && it->is_array() && it->size() == stored.size())
    section = &*it;
  if (section != nullptr) {
    // The elements of the unchanged start and end stay where they are; those
    // between are taken by their key (each once) or converted, so a change of
    // one entry among thousands moves that entry only.
    const std::size_t old_size = stored.size();
    const std::size_t new_size = written.size();
    std::size_t start = 0;
    while (start < old_size && start < new_size && written[start] == stored[start]) ++start;
    std::size_t end = 0;
    while (end < old_size - start && end < new_size - start &&
           written[new_size - 1 - end] == stored[old_size - 1 - end])
      ++end;
    std::unordered_map<std::string_view, std::vector<std::size_t>> at;
    for (std::size_t i = old_size - end; i-- > start;) at[stored[i]].push_back(i);
    auto& elements = section->get_ref<nlohmann::json::array_t&>();
    std::vector<nlohmann::json> between;
    between.reserve(new_size - end - start);
    for (std::size_t i = start; i < new_size - end; ++i) {
      if (const auto found = at.find(written[i]); found != at.end() && !found->second.empty()) {
        between.push_back(std::move(elements[found->second.back()]));
        found->second.pop_back();
      } else {
        between.push_back(convert(i));
      }
    }
    at.clear();
    const auto first = elements.begin() + static_cast<std::ptrdiff_t>(start);
    elements.erase(first, elements.begin() + static_cast<std::ptrdiff_t>(old_size - end));
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(between.begin()),
                    std::make_move_iterator(between.end()));
    stored = std::move(written);
    stored_valid = true;
    return true;
  }
  // The stored elements by their key, each taken once.
  std::unordered_map<std::string_view, std::vector<std::size_t>> at;
  if (section != nullptr) {
    at.reserve(stored.size());
    for (std::size_t i = stored.size(); i-- > 0;) at[stored[i]].push_back(i);
  }
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (section != nullptr) {
      if (const auto found = at.find(written[i]); found != at.end() && !found->second.empty()) {
        list.push_back(std::move((*section)[found->second.back()]));
        found->second.pop_back();
        continue;
      }
    }
    list.push_back(convert(i));
  }
  at.clear();
  document[key] = std::move(list);
  stored = std::move(written);
  stored_valid = true;
  return true;
}

template <typename Message>
void WriteMessages(nlohmann::json& document, const char* key, const std::vector<Message>& messages) {
  if (!document.is_object()) document = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& message : messages) list.push_back(orvex::stt::ProtoToJson(message));
  document[key] = std::move(list);
}

}  // namespace config_section
