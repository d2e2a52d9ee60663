#pragma once

// The stored entries that the start-up restore could not bring back: a route
// from a player whose file is missing, a stream whose port is taken, a label
// of a channel that did not come, a transcriber the engine refuses as written,
// a video file whose library file is missing, a webcam that could not load,
// an automation rule past the bound of the rules' table.
// The saves of the running configuration keep them beside what runs, so a
// failed restore never removes an entry from the stored document and the next
// start tries it again. A leftover goes when the
// same entry runs again (what runs is then stored) or when a whole
// configuration replaces the stored one; a label goes once its channel runs,
// labelled or not (that of a SIP account's channel once the accounts' own
// restore, which comes after, has put it on; it also makes the routes from
// those channels). An entry removed over the API goes too, with the kept
// routes, labels, recording channels and members on its channels, as a
// running one takes its own with it. Guarded by its own lock.
//
// While it keeps any entry, the condition "config/unrestored" says
// which (a stored player whose library file is damaged plays nothing, and
// the log alone said so); it ends with the last of them. SIP accounts are
// named only once their own restore has judged them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RpcServer/configuration/RunningConfigurationStore.h"
#include "config/UnrestoredRemovals.h"

class RestoreLeftovers {
 public:
  using Kind = UnrestoredRemovals::Kind;

  RestoreLeftovers();
  ~RestoreLeftovers();
  RestoreLeftovers(const RestoreLeftovers&) = delete;
  RestoreLeftovers& operator=(const RestoreLeftovers&) = delete;

  // Keeps what the stored records hold that the running ones lack, in place
  // of what was kept before; returns how many entries that is. Without
  // sip_accounts_judged the SIP accounts' restore is still to come.
  std::size_t Take(const ConfigurationRecords& stored, const ConfigurationRecords& running,
                   bool sip_accounts_judged = true);
  // The SIP accounts alone, judged once their own restore has tried them all
  // (the SIP stack comes up after the rest of the restore): keeps the stored
  // accounts that do not run in place of the ones kept before, and names them.
  // The condition shows them with the entries on their channels, once
  // TakeOnSipChannels has judged those too: until then it would name, as not
  // restored, the routes of accounts that came back.
  std::vector<std::string> TakeSipAccounts(const std::vector<SipAccountConfig>& stored,
                                           const std::vector<SipAccountConfig>& running);
  // The kept entries on SIP accounts' channels (their labels, the routes
  // and recording channels from them), which the restore of the accounts
  // brings back once it has tried them: a copy of them, and, once brought
  // back, those of the stored records that do not run kept in their place
  // and named; the condition then shows every kept entry, SIP ones included.
  ConfigurationRecords OnSipChannels() const;
  std::vector<std::string> TakeOnSipChannels(const ConfigurationRecords& stored, const ConfigurationRecords& running);
  // What is kept, each entry by its kind and key ("tone 3", "SIP account 7"),
  // the SIP accounts and the entries on their channels only when asked for.
  std::vector<std::string> Names(bool with_sip_accounts) const;
  // Adds to each named section the leftovers whose entry it lacks, and
  // forgets those whose entry it has.
  void MergeInto(ConfigurationRecords& records, const StoredSections& sections);
  // Forgets the kept labels whose channel runs (runs tells): the label that
  // channel runs with, none included, is what a save stores for it, as for a
  // channel that came back with its label. A label cleared over the API on a
  // channel that came after the start would otherwise come back at the next.
  void ForgetLabelsOfRunningChannels(const std::function<bool(const ChannelLabelConfig&)>& runs);
  // Forgets the kept entry of that kind and id and the kept entries on its
  // channels (routes from or to it, its recording channels, its labels, its
  // members); true when anything went.
  bool ForgetEntity(Kind kind, std::int64_t id);
  // The same for the kept inbound streams of that source address (as stored) and port.
  bool ForgetInboundStreamsAt(const std::string& address, std::int32_t port);
  // Forgets the kept entries whose entry the wanted records lack (a whole
  // configuration applied that left them out); true when any went. The
  // party-line members, which such a configuration carries apart, are not judged.
  bool KeepOnlyIn(const ConfigurationRecords& wanted);
  void Forget();
  std::size_t size() const;

  // The id of the condition that names the entries kept.
  static constexpr const char* kConditionId = "config/unrestored";

 private:
  std::size_t size_locked() const;
  bool ForgetEntityLocked(Kind kind, std::int64_t id);
  std::vector<std::string> NamesLocked(bool with_sip_accounts) const;
  // Raises the condition for what is kept now, or clears it.
  void ShowLocked() const;

  mutable std::mutex mutex_;
  ConfigurationRecords kept_;
  bool sip_accounts_judged_ = false;
};
