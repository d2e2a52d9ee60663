#pragma once

// What a configured list of video objects asks for, id by id: a list may
// name a session id more than once, and its later record replaces the
// earlier one, both when a registry compares what runs with what is wanted
// and when it loads what is missing.

#include <cstdint>
#include <map>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

namespace orvex::video {

// The records that count, in list order: the last one of each session id.
template <typename Record>
std::vector<const Record*> LastRecordPerId(const google::protobuf::RepeatedPtrField<Record>& records) {
  std::map<std::uint32_t, int> last;
  for (int i = 0; i < records.size(); ++i) last[records.Get(i).session_id()] = i;
  std::vector<const Record*> kept;
  kept.reserve(last.size());
  for (int i = 0; i < records.size(); ++i)
    if (last[records.Get(i).session_id()] == i) kept.push_back(&records.Get(i));
  return kept;
}

}  // namespace orvex::video
