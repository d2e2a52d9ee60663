/*
 * Keeps one process-wide list of party line members, where a row pairs a talk channel, a listen
 * channel or both with a listening level. Joins fill in or add rows, leaves take sides off, and
 * every access to the list goes through one mutex. The rows stay in ascending line id, because
 * finding a line's rows is a binary search; the order inside a line may lapse after a leave until
 * the next join restores it. Readers take a private copy or one shared copy that is dropped on
 * change.
 */
#include "partylines/RuntimePartyLineMembers.h"

#include "common/ConfigurationGeneration.h"
#include "partylines/MemberGains.h"

#include <algorithm>
#include <tuple>

#include "mesh_state.pb.h"

namespace {

// An absent channel orders as entity type -1 and zeros.
std::tuple<std::int64_t, std::uint32_t, std::int32_t, std::int32_t> ChannelOrder(bool present,
                                                                                const audio_worker::AudioChannel& c) {
  if (!present) return {-1, 0, 0, 0};
  return {static_cast<std::int64_t>(c.entity_type()), c.session_id(), c.channel_index(), c.core_id()};
}

}  // namespace

// The function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
RuntimePartyLineMembers& RuntimePartyLineMembers::Instance() {
  static RuntimePartyLineMembers list;
  return list;
}

RuntimePartyLineMembers::RuntimePartyLineMembers() = default;
RuntimePartyLineMembers::~RuntimePartyLineMembers() = default;

bool RuntimePartyLineMembers::SameChannel(const audio_worker::AudioChannel& a, const audio_worker::AudioChannel& b) {
  return a.entity_type() == b.entity_type() && a.session_id() == b.session_id() &&
         a.channel_index() == b.channel_index() && a.core_id() == b.core_id();
}

// A row matches when at least one side is the same channel and no side present in both differs.
// With a row of talk A alone, a join of talk A and listen B matches and can fill the empty side.
// With a row of talk A and listen B, a join of talk A and listen C does not, so it gets a row of
// its own.
bool RuntimePartyLineMembers::JoinsEntry(const audio_worker::AudioChannel* entry_talk,
                                          const audio_worker::AudioChannel* entry_listen,
                                          const audio_worker::AudioChannel* talk,
                                          const audio_worker::AudioChannel* listen) {
  const auto same = [](const audio_worker::AudioChannel* a, const audio_worker::AudioChannel* b) {
    return a != nullptr && b != nullptr && SameChannel(*a, *b);
  };
  const auto apart = [&same](const audio_worker::AudioChannel* a, const audio_worker::AudioChannel* b) {
    return a != nullptr && b != nullptr && !same(a, b);
  };
  return (same(entry_talk, talk) || same(entry_listen, listen)) && !apart(entry_talk, talk) &&
         !apart(entry_listen, listen);
}

// A side absent from both rows counts as equal without reading its channel, but the level is
// compared even when neither row listens.
bool RuntimePartyLineMembers::Same(const audio_worker::RuntimePartyLineMember& a,
                                   const audio_worker::RuntimePartyLineMember& b) {
  if (a.party_line_id() != b.party_line_id()) return false;
  if (a.has_talk_channel() != b.has_talk_channel() || a.has_listen_channel() != b.has_listen_channel()) return false;
  if (a.has_talk_channel() && !SameChannel(a.talk_channel(), b.talk_channel())) return false;
  if (a.has_listen_channel() && !SameChannel(a.listen_channel(), b.listen_channel())) return false;
  return a.listen_db_level() == b.listen_db_level();
}

// Line id must stay the first key, since LineRangeLocked depends on it; talk side, listen side and
// level only settle the order within a line.
bool RuntimePartyLineMembers::Before(const audio_worker::RuntimePartyLineMember& a,
                                     const audio_worker::RuntimePartyLineMember& b) {
  if (a.party_line_id() != b.party_line_id()) return a.party_line_id() < b.party_line_id();
  const auto talk_a = ChannelOrder(a.has_talk_channel(), a.talk_channel());
  const auto talk_b = ChannelOrder(b.has_talk_channel(), b.talk_channel());
  if (talk_a != talk_b) return talk_a < talk_b;
  const auto listen_a = ChannelOrder(a.has_listen_channel(), a.listen_channel());
  const auto listen_b = ChannelOrder(b.has_listen_channel(), b.listen_channel());
  if (listen_a != listen_b) return listen_a < listen_b;
  return a.listen_db_level() < b.listen_db_level();
}

std::pair<std::vector<audio_worker::RuntimePartyLineMember>::iterator,
          std::vector<audio_worker::RuntimePartyLineMember>::iterator>
RuntimePartyLineMembers::LineRangeLocked(std::uint32_t party_line_id) {
  // The list is kept in line order, so a line's members are side by side.
  const auto begin = std::partition_point(members_.begin(), members_.end(), [&](const auto& entry) {
    return entry.party_line_id() < party_line_id;
  });
  const auto end = std::partition_point(begin, members_.end(), [&](const auto& entry) {
    return entry.party_line_id() == party_line_id;
  });
  return {begin, end};
}

void RuntimePartyLineMembers::Join(const audio_worker::RuntimePartyLineMember& joined) {
  // Declared before the lock, so it is destroyed after it: the bump comes once the mutex is
  // released.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (!joined.has_talk_channel() && !joined.has_listen_channel()) return;
  // The record keeps the level the line plays.
  audio_worker::RuntimePartyLineMember member = joined;
  member.set_listen_db_level(member_gains::BoundLevel(joined.listen_db_level()));
  std::lock_guard hold(mutex_);
  shared_.reset();
  const auto side = [](bool present, const audio_worker::AudioChannel& channel) {
    return present ? &channel : nullptr;
  };
  auto shares_a_side = [&](const audio_worker::RuntimePartyLineMember& entry) {
    return JoinsEntry(side(entry.has_talk_channel(), entry.talk_channel()),
                      side(entry.has_listen_channel(), entry.listen_channel()),
                      side(member.has_talk_channel(), member.talk_channel()),
                      side(member.has_listen_channel(), member.listen_channel()));
  };
  auto [begin, end] = LineRangeLocked(member.party_line_id());
  const auto found = std::find_if(begin, end, shares_a_side);
  if (found == end) {
    // The insert may reallocate and invalidate both iterators, so the range is kept as numbers and
    // rebuilt. With begin at index 4 and three rows, the new row lands at index 7 and the range
    // becomes 4 up to, not including, 8.
    const auto offset = begin - members_.begin();
    const auto count = end - begin;
    members_.insert(end, member);
    begin = members_.begin() + offset;
    end = begin + count + 1;
  } else {
    if (member.has_talk_channel()) *found->mutable_talk_channel() = member.talk_channel();
    // The level changes only with a listen side, so a talk-only join that matches a row at -6
    // leaves it at -6.
    if (member.has_listen_channel()) {
      *found->mutable_listen_channel() = member.listen_channel();
      found->set_listen_db_level(member.listen_db_level());
    }
  }
  // Only this line's order and that of lines left since the last join can be out.
  std::stable_sort(begin, end, Before);
  for (const std::uint32_t left : left_lines_) {
    // This line was sorted just above.
    if (left == member.party_line_id()) continue;
    const auto [left_begin, left_end] = LineRangeLocked(left);
    std::stable_sort(left_begin, left_end, Before);
  }
  left_lines_.clear();
}

void RuntimePartyLineMembers::Leave(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
                                    const audio_worker::AudioChannel* listen) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  // Whatever this removes, the remaining rows must stay in ascending line id, or later range
  // searches would miss rows.
  TakeSidesOff(members_, party_line_id, talk, listen);
  // The line keeps its order until the next join sorts it.
  left_lines_.insert(party_line_id);
}

void RuntimePartyLineMembers::ForgetLine(std::uint32_t party_line_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  const auto [begin, end] = LineRangeLocked(party_line_id);
  members_.erase(begin, end);
  // With its rows gone, the line has nothing left for the next join to sort.
  left_lines_.erase(party_line_id);
}

std::vector<audio_worker::RuntimePartyLineMember> RuntimePartyLineMembers::Snapshot() const {
  std::lock_guard hold(mutex_);
  return members_;
}

std::shared_ptr<const std::vector<audio_worker::RuntimePartyLineMember>> RuntimePartyLineMembers::Shared() const {
  std::lock_guard hold(mutex_);
  // The copy is made on the first read after a change, and later readers get the same pointer. A
  // change only drops the list's own reference, so a reader still holding the old copy keeps it
  // intact.
  if (!shared_) shared_ = std::make_shared<const std::vector<audio_worker::RuntimePartyLineMember>>(members_);
  return shared_;
}

void RuntimePartyLineMembers::Clear() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  members_.clear();
  left_lines_.clear();
}
