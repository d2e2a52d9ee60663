/*
 * Turns the difference between two states of a JSON document into text records, and plays such
 * records back onto a document. Diff and AddSplice gather changes in a Change, which RecordText
 * then serialises; on the way back Check vets the text and Apply changes the document. Apply does
 * not compare digests: the caller uses SnapshotOf and FoldedInto to decide which records belong to
 * its document, and must apply them in written order, because splice positions count on the
 * earlier ones.
 */
#include "config/ConfigurationJournal.h"

#include <algorithm>
#include <map>
#include <utility>

namespace config_journal {

namespace {

// These names are the stored format. ShapeProblem lets unknown members pass, so after renaming
// put, drop or splice, older records would still be accepted but that part of them would change
// nothing.
constexpr char kSnapshot[] = "snapshot";
constexpr char kPut[] = "put";
constexpr char kDrop[] = "drop";
constexpr char kSplice[] = "splice";
constexpr char kSection[] = "section";
constexpr char kAt[] = "at";
constexpr char kRemove[] = "remove";
constexpr char kInsert[] = "insert";
constexpr char kFolded[] = "folded";

// Why a splice cannot be applied to the document, empty when it can.
std::string SpliceShapeProblem(const nlohmann::json& splice) {
  if (!splice.is_object()) return "holds a splice that is not an object";
  const auto section = splice.find(kSection);
  const auto at = splice.find(kAt);
  const auto remove = splice.find(kRemove);
  const auto insert = splice.find(kInsert);
  // The parser gives non-negative whole numbers the unsigned type, so -1 and 1.5 are refused here.
  if (section == splice.end() || !section->is_string() || at == splice.end() || !at->is_number_unsigned() ||
      remove == splice.end() || !remove->is_number_unsigned() || insert == splice.end() || !insert->is_array())
    return "holds a splice without its section, place, count or elements";
  return {};
}

std::string ShapeProblem(const nlohmann::json& record) {
  if (!record.is_object()) return "is not a JSON object";
  const auto snapshot = record.find(kSnapshot);
  if (snapshot == record.end() || !snapshot->is_string() || snapshot->get_ref<const std::string&>().empty())
    return "names no snapshot";
  // An ordinary record has no such member. An empty one is refused because FoldedInto returns an
  // empty text to mean that the record is no fold.
  if (const auto folded = record.find(kFolded);
      folded != record.end() && (!folded->is_string() || folded->get_ref<const std::string&>().empty()))
    return "names no snapshot it was folded into";
  if (const auto put = record.find(kPut); put != record.end() && !put->is_object()) return "holds a put that is not an object";
  if (const auto drop = record.find(kDrop); drop != record.end()) {
    if (!drop->is_array()) return "holds a drop that is not a list";
    for (const auto& key : *drop)
      if (!key.is_string()) return "drops a section that is not named";
  }
  if (const auto splices = record.find(kSplice); splices != record.end()) {
    if (!splices->is_array()) return "holds splices that are not a list";
    for (const auto& splice : *splices)
      if (std::string why = SpliceShapeProblem(splice); !why.empty()) return why;
  }
  return {};
}

}  // namespace

void AddSplice(const std::string& key, std::size_t at, std::size_t remove, nlohmann::json insert, Change& change) {
  // Each inner pair begins with a string, so the JSON library builds one object from the braces,
  // not an array of pairs.
  change.splice.push_back({{kSection, key}, {kAt, at}, {kRemove, remove}, {kInsert, std::move(insert)}});
}

void Diff(const std::string& key, const nlohmann::json* before, const nlohmann::json* now, Change& change) {
  if (now == nullptr) {
    if (before != nullptr) change.drop.push_back(key);
    return;
  }
  // A section that changes to or from an array skips this branch and is put whole.
  if (before != nullptr && before->is_array() && now->is_array()) {
    const auto& old_list = before->get_ref<const nlohmann::json::array_t&>();
    const auto& new_list = now->get_ref<const nlohmann::json::array_t&>();
    // From [a, b, c, d] to [a, x, c, d], head is 1 and tail 2, so one element is removed and one
    // inserted at index 1. From [a, a] to [a, a, a], head is 2 and tail stays 0, giving an
    // insertion at index 2.
    const auto [head, tail] = CommonEnds(old_list, new_list);
    const std::size_t removed = old_list.size() - head - tail;
    const std::size_t inserted = new_list.size() - head - tail;
    if (removed == 0 && inserted == 0) return;
    nlohmann::json insert = nlohmann::json::array();
    auto& elements = insert.get_ref<nlohmann::json::array_t&>();
    elements.reserve(inserted);
    for (std::size_t i = head; i < head + inserted; ++i) elements.push_back(new_list[i]);
    AddSplice(key, head, removed, std::move(insert), change);
    return;
  }
  if (before != nullptr && *before == *now) return;
  change.put[key] = *now;
}

std::string RecordText(const std::string& snapshot_digest, Change change) {
  nlohmann::json record = nlohmann::json::object();
  record[kSnapshot] = snapshot_digest;
  // Empty parts are left out; Apply takes a missing part as no change.
  if (!change.put.empty()) record[kPut] = std::move(change.put);
  if (!change.drop.empty()) record[kDrop] = std::move(change.drop);
  if (!change.splice.empty()) record[kSplice] = std::move(change.splice);
  // The strict handler throws on invalid UTF-8 instead of altering the text; ConfigurationManager
  // catches this and writes the document whole.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string Check(std::string_view record) {
  nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false, false);
  if (parsed.is_discarded()) return "is not JSON";
  return ShapeProblem(parsed);
}

std::string SnapshotOf(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  const auto snapshot = record.find(kSnapshot);
  return snapshot != record.end() && snapshot->is_string() ? snapshot->get<std::string>() : std::string();
}

std::string FoldText(const std::string& over, const std::string& into) {
  nlohmann::json record = nlohmann::json::object();
  record[kSnapshot] = over;
  record[kFolded] = into;
  return record.dump();
}

std::string FoldedInto(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  const auto folded = record.find(kFolded);
  return folded != record.end() && folded->is_string() ? folded->get<std::string>() : std::string();
}

std::string WrittenOver(std::string_view record, const std::string& snapshot_digest) {
  nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false, false);
  if (!parsed.is_object()) return {};
  // Only the digest changes. A fold uses this for changes saved while it ran: they name the old
  // snapshot, but their positions already fit the new one.
  parsed[kSnapshot] = snapshot_digest;
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string Apply(const nlohmann::json& record, nlohmann::json& document) {
  // The unchecked lookups and get_ref calls below rely on this shape.
  if (std::string why = ShapeProblem(record); !why.empty()) return why;
  if (!document.is_object()) document = nlohmann::json::object();
  // Checked whole first (each splice on the section's length as the splices
  // before it leave it), so that a record is applied whole or not at all.
  const auto splices = record.find(kSplice);
  const bool spliced = splices != record.end() && !splices->empty();
  if (spliced) {
    std::map<std::string, std::size_t> sizes;
    for (const auto& splice : *splices) {
      const std::string& key = splice[kSection].get_ref<const std::string&>();
      auto size = sizes.find(key);
      if (size == sizes.end()) {
        const auto stored = document.find(key);
        if (stored != document.end() && !stored->is_array())
          return "splices section \"" + key + "\", which is not a list";
        // A missing section counts as an empty list, so its first splice must have at 0 and remove
        // 0.
        size = sizes.emplace(key, stored == document.end() ? 0 : stored->size()).first;
      }
      const auto at = splice[kAt].get<std::size_t>();
      const auto remove = splice[kRemove].get<std::size_t>();
      // Testing at first keeps the subtraction from wrapping, and at + remove, which could
      // overflow, is never formed. With 5 entries and at 3, a remove of 2 passes and 3 is refused.
      if (at > size->second || remove > size->second - at)
        return "splices past the end of section \"" + key + "\" (" + std::to_string(size->second) + " entries)";
      // The next splice of this section is measured on the new length: 5 entries less 2 plus 1
      // inserted leaves 4.
      size->second = size->second - remove + splice[kInsert].size();
    }
  }
  if (const auto put = record.find(kPut); put != record.end())
    for (auto it = put->begin(); it != put->end(); ++it) document[it.key()] = *it;
  if (const auto drop = record.find(kDrop); drop != record.end())
    for (const auto& key : *drop) document.erase(key.get<std::string>());
  if (spliced) {
    for (const auto& splice : *splices) {
      // The lookup creates a missing section as null, which the next line turns into an empty
      // array.
      nlohmann::json& section = document[splice[kSection].get_ref<const std::string&>()];
      if (!section.is_array()) section = nlohmann::json::array();
      auto& list = section.get_ref<nlohmann::json::array_t&>();
      const auto at = static_cast<std::ptrdiff_t>(splice[kAt].get<std::size_t>());
      const auto remove = static_cast<std::ptrdiff_t>(splice[kRemove].get<std::size_t>());
      list.erase(list.begin() + at, list.begin() + at + remove);
      const auto& insert = splice[kInsert].get_ref<const nlohmann::json::array_t&>();
      // The position is taken from begin() again because the erase invalidated earlier iterators
      // from that point on.
      list.insert(list.begin() + at, insert.begin(), insert.end());
    }
  }
  return {};
}

}  // namespace config_journal
