#pragma once

// The stored configuration document "default.config.json" in the data folder:
// every configured entity, one section per kind. The document mirrors the
// running configuration; the manager holds it in memory, hands out fresh
// records per section, replaces whole sections and writes the document
// atomically and owner-only on request.
//
// Crash guard: the restore at start-up runs between CreateRestoreStartedMarker
// and DeleteRestoreStartedMarker. A marker found at the next read means that
// restore never finished: the document is moved aside (named with the time,
// beside it) and the engine starts empty. A document that cannot be parsed is
// moved aside the same way before anything is saved over it, and a document
// with entries that cannot be read is copied aside. A stored configuration is
// never deleted.
//
// Journal: while the document is large (kJournalFromBytes and more), a save
// does not write it whole. It appends one checked record of what changed to
// "default.config.json.journal" (JournaledFile; config/ConfigurationJournal.h
// says what a record holds): the sections put or dropped, and for a list only
// the entries between its unchanged start and end. Each record names the
// digest of the snapshot it was written over; a start applies the records
// that name the snapshot it read, in order, drops a last record cut short by a
// stop, passes over those already in the snapshot (written over the previous
// generation before a stop during a compaction; past a record of a fold into
// the snapshot read, those after it apply over it) and refuses any other,
// keeping the journal aside with the ALARM condition "config/journal_refused".
// The snapshot, the document whole as always, is written again after a quiet
// spell of kCompactQuiet with no change and once the journal passes half the
// snapshot's size, both by the retry thread beside the saves (the fold's
// record first, then the snapshot written outside the document's lock while
// saves go on appending, then a new journal of the changes saved meanwhile),
// and at a clean stop (FoldJournal, which removes the journal). Each write of
// the file keeps the journal over the generation before it as
// "<journal>.prev"; a file found damaged and replaced by that generation goes
// on from there through that journal to the damaged file's content, checked
// by its digest, and then through the journal. A smaller document is written
// whole at every save, as before, after the record of its change over the
// file it replaces starts the journal: the whole write appends its fold and
// keeps it as "<journal>.prev", so a damaged small file is rebuilt the same way.
//
// A write that fails (a full disk, a read-only folder) raises the ALARM
// condition "config/save_failed" naming the file and the system's reason;
// the document in memory keeps every change, and a retry thread writes it
// again every few seconds until a write succeeds, which clears the condition.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ArcRwLock.h"
#include "config/ChannelLabelConfig.h"
#include "config/ConfigurationChannelManager.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/IncomingStreamConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/MeshShareConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/PacketForwardingStreamConfig.h"
#include "config/RecordingChannelConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "config/StreamChannelMappingConfig.h"
#include "config/SystemConfig.h"
#include "config/ConfigurationJournal.h"
#include "system/JournaledFile.h"

namespace audio_worker {
class DuplexStream;
class JoinPartyLineRequest;
class SpeechToTextSettings;
class Transcriber;
class VideoFile;
class VideoInboundStream;
class VideoOutboundStream;
class VideoRecording;
class Webcam;
}  // namespace audio_worker

class ConfigurationManager {
 public:
  static constexpr const char* kFileName = "default.config.json";
  static constexpr const char* kRestoreMarker = "restore_config_started";
  static constexpr const char* kSaveFailedCondition = "config/save_failed";
  // Raised when a read at start set the stored document (or a copy of it)
  // aside; it stays for the engine's run.
  static constexpr const char* kSetAsideCondition = "config/stored_set_aside";
  static constexpr std::chrono::milliseconds kSaveRetryInterval{2000};
  // Raised when a start found a journal of changes it could not apply whole.
  static constexpr const char* kJournalCondition = "config/journal_refused";
  static constexpr const char* kJournalSuffix = ".journal";
  // From this size of the written document on, a save appends to the journal.
  static constexpr std::uint64_t kJournalFromBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kCompactQuiet{1000};

  // Reads the document at once. The automation manager joins the arguments
  // when it is built.
  explicit ConfigurationManager(orvex::ArcRwLock<orvex::SystemConfig> settings);
  // Ends the retry thread; a document still unsaved stays unsaved.
  ~ConfigurationManager();
  ConfigurationManager(const ConfigurationManager&) = delete;
  ConfigurationManager& operator=(const ConfigurationManager&) = delete;

  // (Re)reads the document from its file, with the crash guard first. False
  // when no path resolves or the file cannot be parsed.
  bool ReadConfiguration();
  // False for a null document, an empty object or an empty array.
  bool HasConfiguration() const;
  bool CreateRestoreStartedMarker() const;
  // True only when a marker was there and was removed.
  bool DeleteRestoreStartedMarker() const;
  // Writes the whole document; true without writing when persist_configuration is off.
  bool WriteConfiguration() const;
  // Cuts the file to zero bytes; the document in memory keeps its sections.
  // A save that failed before is not tried again, and its condition clears.
  bool ClearConfiguration() const;
  void SetName(std::string name);
  // The API's 64-bit configuration version, kept whole.
  void SetVersion(std::int64_t version);

  // Runs `change` (Saves, SetName, SetVersion on this manager) and then
  // writes the document, all under the document's one lock: every writer of
  // the document (the saver of the running configuration, the hooks that
  // store a section of their own) goes through here, so no write puts a
  // half-changed document on disk. The result of the write.
  bool SaveAndWrite(const std::function<void(ConfigurationManager&)>& change);
  // How many times the document in memory was changed or read (a save of a
  // section holding what it holds already does not count): a writer that
  // finds the count it left knows the document is as it left it.
  std::uint64_t Edits() const;
  // The stored "name" and "version" (empty and 0 when missing).
  std::pair<std::string, std::int64_t> GetNameAndVersion() const;
  // Whether the stored configuration is what a whole replacement that failed
  // part-way left running ("partialReplacement"), so that the next start names
  // it as the run before did. False when the key is missing or not a boolean.
  void SetPartialReplacement(bool partial);
  bool PartialReplacement() const;
  // While held, WriteConfiguration writes nothing (and says so once, at
  // WARNING, with the reason) and answers false: the stored file keeps the
  // configuration it holds. The document in memory still takes every Save.
  void HoldWrites(std::string reason);
  void ReleaseWrites();
  // The reason of the last failed write while the document on disk is
  // behind the one in memory; empty once a write succeeded.
  std::string SaveError() const;
  // How long the retry thread waits between two writes of an unsaved
  // document (tests shorten it).
  void SetSaveRetryInterval(std::chrono::milliseconds interval);
  // The document size from which saves are journalled (tests lower it).
  void SetJournalFrom(std::uint64_t bytes);
  // Where a fold of the journal stands when it calls the step hook (tests):
  // its record appended, its snapshot not written yet; its snapshot in place,
  // the journal not started anew yet. The hook runs on the retry thread
  // without the document's lock.
  // kFormed: the document's text formed from a copy, before it is checked
  // against the document (a save may be made there).
  enum class FoldStep { kFormed, kRecorded, kWritten };
  void SetFoldStepHook(std::function<void(FoldStep)> hook);
  // Writes the document whole when the journal holds changes and removes the
  // journal (a clean stop): the folder then holds the snapshot alone. True
  // when nothing is left in the journal.
  bool FoldJournal();

  std::vector<InboundAudioStreamConfig> GetInboundAudioStreams() const;
  void SaveInboundAudioStreams(const std::vector<InboundAudioStreamConfig>& list);
  std::vector<OutboundAudioStreamConfig> GetOutboundAudioStreams() const;
  void SaveOutboundAudioStreams(const std::vector<OutboundAudioStreamConfig>& list);
  std::vector<InputAudioDeviceConfig> GetInputAudioDevices() const;
  void SaveInputAudioDeviceConfigs(const std::vector<InputAudioDeviceConfig>& list);
  std::vector<OutputAudioDeviceConfig> GetOutputAudioDevices() const;
  void SaveOutputAudioDeviceConfigs(const std::vector<OutputAudioDeviceConfig>& list);
  std::vector<RemoteChannelToOutputDeviceConfig> GetRemoteChannelToOutputDevices() const;
  void SaveRemoteChannelToOutputDeviceConfigs(const std::vector<RemoteChannelToOutputDeviceConfig>& list);
  std::vector<PacketForwardingStreamConfig> GetPacketForwardingStreams() const;
  void SavePacketForwardingStreams(const std::vector<PacketForwardingStreamConfig>& list);
  std::vector<IncomingStreamConfig> GetStreamRoutingIncomingStreams() const;
  void SaveStreamRoutingIncomingStreams(const std::vector<IncomingStreamConfig>& list);
  std::vector<OutgoingStreamConfig> GetStreamRoutingOutgoingStreams() const;
  void SaveStreamRoutingOutgoingStreams(const std::vector<OutgoingStreamConfig>& list);
  std::vector<StreamChannelMappingConfig> GetStreamRoutingMappings() const;
  void SaveStreamRoutingMappings(const std::vector<StreamChannelMappingConfig>& list);
  std::vector<ChannelLabelConfig> GetChannelLabels() const;
  void SaveChannelLabels(const std::vector<ChannelLabelConfig>& list);
  std::vector<MeshShareConfig> GetMeshShares() const;
  void SaveMeshShares(const std::vector<MeshShareConfig>& list);
  std::vector<RecordingChannelConfig> GetRecordingChannels() const;
  void SaveRecordingChannels(const std::vector<RecordingChannelConfig>& list);

  std::vector<ToneChannelConfig> GetGenerateToneChannels() const;
  std::vector<ToneChannelAssociationConfig> GetToneChannelAssociations() const;
  // Both tone sections in one call.
  void SaveGenerateToneChannels(const std::vector<ToneChannelConfig>& tones,
                                const std::vector<ToneChannelAssociationConfig>& associations);
  std::vector<InboundChannelAssociationsConfig> GetInboundChannelAssociations() const;
  // The routes into outbound streams that the document stores: those of
  // "inboundChannelAssociations", then the tone routes of the older
  // "toneChannelAssociations", one record per route (its source and the
  // channel it feeds), the later, in the place of the first, as a
  // configuration naming a route in both of its lists runs it.
  std::vector<InboundChannelAssociationsConfig> GetOutboundRoutes() const;
  void SaveInboundChannelAssociationConfigs(const std::vector<InboundChannelAssociationsConfig>& list);
  std::vector<PartyLineConfig> GetPartyLines() const;
  void SavePartyLineConfigs(const std::vector<PartyLineConfig>& list);
  std::vector<PanelConfigurationConfig> GetPanelConfigurations() const;
  void SavePanelConfigurationConfigs(const std::vector<PanelConfigurationConfig>& list);
  std::vector<AudioRecorderConfig> GetAudioRecorders() const;
  void SaveAudioRecorderConfigs(const std::vector<AudioRecorderConfig>& list);
  std::vector<AudioFilesConfig> GetAudioFiles() const;
  void SaveAudioFilesConfigs(const std::vector<AudioFilesConfig>& list);
  std::vector<SipAccountConfig> GetSipAccounts() const;
  void SaveSipAccountConfigs(const std::vector<SipAccountConfig>& list);
  std::vector<SipCallChannelAssociationConfig> GetSipCallChannelAssociations() const;
  void SaveSipCallChannelAssociationConfigs(const std::vector<SipCallChannelAssociationConfig>& list);
  std::vector<AutomationRuleConfig> GetAutomationRules() const;
  void SaveAutomationRuleConfigs(const std::vector<AutomationRuleConfig>& list);
  std::vector<IntermeshDeviceConfig> GetIntermeshDevices() const;
  void SaveIntermeshDeviceConfigs(const std::vector<IntermeshDeviceConfig>& list);
  std::vector<HttpAuthProfileConfig> GetHttpAuthProfiles() const;
  // Keeps the stored profiles without an id after those of the list that have
  // one (a profile without an id in the list is left out).
  void SaveHttpAuthProfiles(const std::vector<HttpAuthProfileConfig>& list);

  std::vector<audio_worker::JoinPartyLineRequest> GetPartyLineMembers() const;
  // Taken by value: the save keeps the list as what a reading of the section gives.
  void SavePartyLineMembers(std::vector<audio_worker::JoinPartyLineRequest> list);
  std::vector<audio_worker::Transcriber> GetTranscribers() const;
  void SaveTranscribers(const std::vector<audio_worker::Transcriber>& list);
  std::vector<audio_worker::DuplexStream> GetDuplexStreams() const;
  void SaveDuplexStreams(const std::vector<audio_worker::DuplexStream>& list);
  std::vector<audio_worker::VideoInboundStream> GetVideoInboundStreams() const;
  void SaveVideoInboundStreams(const std::vector<audio_worker::VideoInboundStream>& list);
  std::vector<audio_worker::VideoOutboundStream> GetVideoOutboundStreams() const;
  void SaveVideoOutboundStreams(const std::vector<audio_worker::VideoOutboundStream>& list);
  std::vector<audio_worker::VideoFile> GetVideoFiles() const;
  void SaveVideoFiles(const std::vector<audio_worker::VideoFile>& list);
  std::vector<audio_worker::VideoRecording> GetVideoRecordings() const;
  void SaveVideoRecordings(const std::vector<audio_worker::VideoRecording>& list);
  std::vector<audio_worker::Webcam> GetWebcams() const;
  void SaveWebcams(const std::vector<audio_worker::Webcam>& list);
  // The default message when the section is missing; the run-time-only fields are never kept.
  audio_worker::SpeechToTextSettings GetSpeechToTextSettings() const;
  void SaveSpeechToTextSettings(const audio_worker::SpeechToTextSettings& settings);

 private:
  std::string DocumentPath() const;
  std::string MarkerPath(const std::string& document_path) const;
  // Moves (or copies) the document to a name with the reason and the time
  // beside it, owner-only; the new path, or empty (logged) on failure.
  std::string KeepAside(const std::string& document_path, const char* reason, bool copy) const;
  // Says in the condition kSetAsideCondition what was set aside, where, and why.
  static void RaiseSetAside(const std::string& kept, const std::string& why);
  // Reads every section this manager knows; the number of entries and
  // sections that could not be read (each logged).
  std::size_t CountUnreadable() const;
  // Under mutex_, after a read: takes out of the document what the read did
  // not take from the sections that no save of the running configuration
  // writes anew (the entries it could not read, a mark of a failed
  // replacement that is not true or false, the speech-to-text settings'
  // fields that only report), so that the next save does not write them back.
  void LeaveOutUntakenLocked();
  // Every change of the document in memory passes here (and is counted).
  nlohmann::json& Document();
  // The identity (device, inode, size, modification time) of the document,
  // its checksum and its last good generation on disk; empty when the
  // document is missing.
  std::string FilesIdentity(const std::string& document_path) const;
  // Under mutex_: the condition raised or cleared after a write, and the
  // retry thread started when it is needed.
  void WriteFailed(const std::string& error) const;
  void WriteSucceeded(const std::string& path) const;
  void RetryUnsaved() const;
  // Under mutex_: the section put, its value before the first change since
  // the last save kept for the journal's record.
  void Put(const std::string& key, nlohmann::json value);
  // Puts every section of `sections`.
  void PutAll(nlohmann::json sections);
  JournaledFile& Store(const std::string& path) const;
  enum class Saved { kDone, kFailed, kWhole };
  // Under mutex_: adds to `change` the splice of a section kept by its
  // elements' keys, from the keys saved last to those stored now; false when
  // the keys do not describe the section (the change is then written whole).
  bool SpliceByKeys(const char* key, const std::vector<std::string>& saved, const std::vector<std::string>& stored,
                    config_journal::Change& change) const;
  // Under mutex_: the keys of the stored party lines, when each stored line
  // is as its record writes it (a document read, or replayed).
  void KeyStoredLinesLocked();
  // Under mutex_: adds to `change` what changed since the last save; false
  // when a list changed in a way its saved keys cannot tell, unless
  // `whole_lists`, which puts such a list whole.
  bool ChangeSinceSaveLocked(config_journal::Change& change, bool whole_lists) const;
  // Under mutex_: before a small document is written whole, the record of
  // what changed over the file it replaces starts the journal (or joins the
  // one there), which the whole write keeps as "<journal>.prev" with its fold.
  void JournalBeforeWholeLocked(const std::string& path) const;
  // Under mutex_: appends what changed since the last save; kWhole when the
  // change cannot be journalled.
  Saved AppendChangeLocked(const std::string& path, std::string* error) const;
  // Under mutex_: writes the document whole (a compaction of the journal when
  // it is large and `fold` is false; else the journal removed).
  bool WriteWholeLocked(const std::string& path, bool fold) const;
  // Under mutex_: what a read's journal held, applied over the document read.
  void ReplayJournalLocked(const std::string& path, const JournaledFile::Read& read);
  // Whether the previous generation of the file holds these bytes.
  static bool PreviousGenerationIs(const std::string& path, const std::string& content);
  // Under mutex_: when the journal was written over a snapshot other than the
  // one read (a damaged file replaced by its last good generation), the
  // journal kept beside that generation applied over it up to its fold into
  // that snapshot, checked by the snapshot's digest; true when it led there.
  bool BridgeFromPreviousJournalLocked(const std::string& path, const JournaledFile::Read& read,
                                       const std::vector<nlohmann::json>& records);
  void ForgetSavedLocked() const;
  // The fold after a quiet spell, at once when `now`.
  void CompactSoon(bool now = false) const;
  // The retry thread's fold of the journal into a new snapshot: the document's
  // text is formed under mutex_, the snapshot written outside it (saves append
  // to the journal meanwhile), and the journal started anew under it with the
  // changes saved since. A small document is written whole under mutex_.
  void FoldInBackground() const;

  mutable std::recursive_mutex mutex_;
  std::string file_name_ = kFileName;
  nlohmann::json document_;  // null until the first successful read
  // Changes of document_ since it was read, and the files it was read from
  // whole and good: a second read of files that did not change since, of a
  // document not changed since, keeps the document instead of parsing again.
  std::uint64_t document_edits_ = 0;
  std::uint64_t edits_when_read_ = 0;
  std::string read_identity_;
  // The party-line members (a plant holds two a line) read from the document
  // once per state of it: the check of a read, the restore and the leftovers
  // of a restore all ask for them.
  const std::vector<audio_worker::JoinPartyLineRequest>& StoredMembersLocked(std::size_t* problems) const;
  mutable std::vector<audio_worker::JoinPartyLineRequest> members_;
  mutable std::size_t members_problems_ = 0;
  mutable std::uint64_t members_read_at_ = 0;
  mutable bool members_read_ = false;
  // The deterministic bytes of the members the "partyLineMembers" section was
  // last written from, element by element; valid until the document is read again.
  std::vector<std::string> members_stored_;
  bool members_stored_valid_ = false;
  // The same for the party lines ("partyLines"), by PartyLineConfig::stored_key.
  std::vector<std::string> lines_stored_;
  bool lines_stored_valid_ = false;
  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  // Set when a document that could not be read or kept aside is still on
  // disk: writing would replace it, so nothing is written over it.
  std::string write_hold_;
  // Set by HoldWrites; whether its reason was told.
  std::string held_for_;
  mutable bool held_told_ = false;
  // The content already copied aside for unreadable entries, so that a second read does not copy it again.
  std::size_t kept_content_hash_ = 0;
  // Under mutex_: the reason of the last failed write, empty when saved.
  mutable std::string save_error_;

  // The retry thread and its wait; retry_mutex_ is never held while mutex_ is taken.
  mutable std::mutex retry_mutex_;
  mutable std::condition_variable retry_wake_;
  mutable std::thread retry_thread_;
  bool retry_stop_ = false;
  // When the journal is to be folded into a new snapshot (a quiet spell after the last append).
  mutable std::optional<std::chrono::steady_clock::time_point> compact_due_;
  mutable std::chrono::steady_clock::time_point next_retry_{};

  // Under mutex_: the journal beside the document (shared with a fold in flight).
  mutable std::shared_ptr<JournaledFile> store_;
  // Under mutex_: the fold whose snapshot is being written, with the records
  // appended since its fold record (they go to the new journal).
  struct Fold {
    std::uint64_t generation = 0;  // the store's, before the snapshot's write
    std::string digest;
    std::uint64_t bytes = 0;
    std::vector<std::string> since;
  };
  mutable std::optional<Fold> folding_;
  // Under mutex_: the last fold's text, formed outside the lock, was behind a save made meanwhile.
  mutable bool fold_overtaken_ = false;
  std::function<void(FoldStep)> fold_step_hook_;
  // The sections changed since the last save, with their values then (none: absent).
  mutable std::map<std::string, std::optional<nlohmann::json>> before_;
  // The party-line members since the last save: changed, and the bytes of those saved then.
  mutable bool members_changed_ = false;
  mutable std::vector<std::string> members_saved_;
  mutable bool members_saved_valid_ = false;
  // The party lines since the last save: changed, and the keys of those saved then.
  mutable bool lines_changed_ = false;
  mutable std::vector<std::string> lines_saved_;
  mutable bool lines_saved_valid_ = false;
  // The snapshot the journal's records are written over, and whether the next save must write it whole.
  mutable std::string snapshot_digest_;
  mutable std::uint64_t snapshot_bytes_ = 0;
  mutable bool whole_owed_ = true;
  // The records of "<journal>.prev" that rebuilt the document over the
  // generation a read put back, until the document is written whole.
  mutable std::vector<std::string> bridged_;
  // Set by a read that removed or set aside the journal it found.
  bool journal_moved_ = false;
  std::uint64_t journal_from_ = kJournalFromBytes;
  std::chrono::milliseconds retry_interval_ = kSaveRetryInterval;
};
