#pragma once

// A configuration may name one id twice in a list (an inbound stream, a
// party line, a panel ..., or a route by its source and the channel it
// feeds). Its later record replaces the earlier one, on every path a
// configuration is applied by, so that what is compared with what runs is
// what is loaded: a list keeps one record per id, in the place of the id's
// first record and with the content of its last.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace config_delta {

// A list whose records a registry holds by one id: its field in the API's
// configuration messages, its section in the stored configuration file, and
// the id's key (the same in both).
struct KeyedList {
  std::string_view list;
  std::string_view section;
  const char* key;
};

// Every keyed list, in the order of the configuration messages.
std::span<const KeyedList> KeyedLists();

// Which records of one list stay when some name an id again: each record
// takes the content of the last record naming its id (`source`), and every
// later record naming it is dropped. Empty ids are never repeated.
struct LastRecordPlan {
  std::vector<std::size_t> source;
  std::vector<bool> dropped;
  std::map<std::string, std::size_t> repeated;  // id -> how many records name it
};
LastRecordPlan PlanLastRecordPerId(const std::vector<std::string>& ids);

// The text that names the route a record of the route list `list`
// ("outbound_channel_associations", "remote_to_output_channel_associations")
// makes: its source channel and the channel it feeds. Empty for another list
// and for a record that names nothing (every field of its key 0).
std::string RouteKey(std::string_view list, const google::protobuf::Message& route);

// Removes from each keyed list of the configuration (a FullConfigurationRequest)
// the records whose id a later record names again, moving the later record's
// content into the place of the first; a route list likewise keeps one record
// per route (RouteKey). Ids left at zero or empty are left to the registries
// to judge; so are the redundant legs of an inbound stream, which name the
// session of the stream they are a leg of, and the transcribers, which a
// configuration naming one twice is refused for. Answers one line per id or
// route named more than once.
std::vector<std::string> KeepLastRecordPerId(google::protobuf::Message* configuration);

}  // namespace config_delta
