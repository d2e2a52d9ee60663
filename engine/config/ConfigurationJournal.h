#pragma once

// The records of the stored configuration's journal of changes (beside
// "default.config.json", see ConfigurationManager): each record is one JSON
// object naming, by its SHA-256, the snapshot it was written over, with what
// one save changed:
//
//   {"snapshot": "<digest>",
//    "put": {"<section>": <its whole new value>, ...},
//    "drop": ["<section>", ...],
//    "splice": [{"section": "<key>", "at": i, "remove": n, "insert": [...]}, ...]}
//
// A compaction that writes the snapshot while changes go on first appends a
// record of no change that names the snapshot the state so far becomes:
//
//   {"snapshot": "<digest>", "folded": "<digest of the new snapshot>"}
//
// Over that new snapshot the records after it apply as they stand, though
// they name the snapshot before it.
//
// A splice replaces `remove` elements of an array section from index `at` on
// with the elements of `insert`: a change of one party line among thousands
// is stored as that one line. A record applies only over the snapshot it
// names, in the order the records were written.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace config_journal {

struct Change {
  nlohmann::json put = nlohmann::json::object();
  nlohmann::json drop = nlohmann::json::array();
  nlohmann::json splice = nlohmann::json::array();

  bool empty() const { return put.empty() && drop.empty() && splice.empty(); }
};

// The lengths of the longest common start and, after it, the longest common
// end of two lists: what lies between them is what changed.
template <typename List>
std::pair<std::size_t, std::size_t> CommonEnds(const List& before, const List& now) {
  const std::size_t shorter = before.size() < now.size() ? before.size() : now.size();
  std::size_t head = 0;
  while (head < shorter && before[head] == now[head]) ++head;
  std::size_t tail = 0;
  while (tail < shorter - head && before[before.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
  return {head, tail};
}

// Adds to `change` what turns section `key` from `before` into `now` (either
// null when the section is absent): the section dropped, a splice of the
// elements between the common start and end of two arrays, or the section put
// whole. Nothing when the two are equal.
void Diff(const std::string& key, const nlohmann::json* before, const nlohmann::json* now, Change& change);

// Adds a splice of section `key`: `remove` elements at `at` replaced by `insert`.
void AddSplice(const std::string& key, std::size_t at, std::size_t remove, nlohmann::json insert, Change& change);

// The bytes of a record of the change over the snapshot of the digest.
std::string RecordText(const std::string& snapshot_digest, Change change);

// Empty when the record has the shape above, else why not (words that follow "the record").
std::string Check(std::string_view record);

// The digest of the snapshot a record was written over (empty when it names none).
std::string SnapshotOf(const nlohmann::json& record);

// The bytes of a fold record: the state over the snapshot `over` becomes the snapshot `into`.
std::string FoldText(const std::string& over, const std::string& into);
// The digest of the snapshot a fold record names (empty for any other record).
std::string FoldedInto(const nlohmann::json& record);

// The record's text written over another snapshot (empty when it is not a record).
std::string WrittenOver(std::string_view record, const std::string& snapshot_digest);

// Applies one record (of the shape above) to the document: empty when it
// applied, else why not; the document is then as it was before the record.
std::string Apply(const nlohmann::json& record, nlohmann::json& document);

}  // namespace config_journal
