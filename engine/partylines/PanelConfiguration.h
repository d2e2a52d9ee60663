#pragma once

// One stream-attached key panel: a talk stream (the panel's microphones,
// inbound session ts, channels 0..T-1) and a listen stream (what the panel
// hears, outbound session ls, channels 0..L-1), and its keys. Talk on a key
// makes the talk channels talkers of its party lines or opens crosspoints into
// its channels (or into another panel's listen stream); listen makes the
// listen channels listeners of its lines or opens crosspoints from its
// sources (or another panel's talk stream) at the key's level. Every route a
// key opens carries the key's own activator.
//
// Key operations of one panel are serialised by the panel's mutex. Looking
// another panel up takes the registry's lock only while finding it; the other
// panel's stream settings never change, so they are read without its mutex.
// The panel service hears of every change (PanelChangeNotifier) once the
// mutex is released: it reads the panel under its own stream lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "partylines/PanelEntity.h"
#include "audio/StreamActivator.h"
#include "config/PanelConfigurationConfig.h"

class AES67Worker;
class AutomationManager;
class OutboundStreamManager;
class PanelConfigurationManager;
class PartyLineManager;

class PanelConfiguration {
 public:
  PanelConfiguration(const PanelConfigurationConfig& record, EntityKey panel_key, std::uint32_t talk_session_id,
                     std::uint32_t listen_session_id, std::shared_ptr<PartyLineManager> party_lines,
                     std::shared_ptr<OutboundStreamManager> outbound,
                     std::shared_ptr<PanelConfigurationManager> registry, std::weak_ptr<AES67Worker> worker,
                     std::shared_ptr<AutomationManager> automation);
  // Releases the keys still talking or listening.
  ~PanelConfiguration();
  PanelConfiguration(const PanelConfiguration&) = delete;
  PanelConfiguration& operator=(const PanelConfiguration&) = delete;

  bool add_key(std::uint32_t position, const std::string& label, const std::vector<AudioChannelKey>& talk_targets,
               const std::vector<AudioChannelKey>& listen_sources, std::int32_t level, std::uint32_t activation);
  // The keys of a panel being built, in order, as add_key takes each (a taken
  // position skips the later key), telling nobody: the panel is not
  // registered yet, so each key's notification would send its connections
  // the old configuration (or none) once per key. Whoever registers the
  // panel tells its connections once.
  void add_keys_unannounced(const std::vector<PanelEntity>& keys);
  // A listen source that came after the key was made (another core's channel
  // the mesh could not receive before): the key hears it from now on, at
  // once when it listens. False when the panel has no such key.
  bool add_listen_source(std::uint32_t position, const AudioChannelKey& source);
  // The reverse, for a source that goes to wait for the mesh again (its
  // receive closed when the mesh stopped): the key no longer names it.
  // False when the panel has no such key or the key no such source.
  bool remove_listen_source(std::uint32_t position, const AudioChannelKey& source);
  // request: PanelEntity bits; refused whole when any requested bit is set already.
  bool change_key_state(std::uint32_t position, std::uint32_t request);
  // The level is bounded to -72..+18 dB (a correction is logged), here and in adopt_key_state.
  bool change_key_level(std::uint32_t position, std::int32_t level);
  void adopt_key_state(std::uint32_t position, std::uint32_t state, std::int32_t level);
  void forget_key_state(std::uint32_t position);
  void deactivate_all_keys();
  // After this panel's talk stream started again (the panel reconnected, or
  // its streams moved to another address): its talk channels went with the
  // stream that stopped, and the party lines and outgoing streams forgot them
  // while its talking keys stayed shown talking. Opens again what those keys
  // open; the key states do not change.
  void reopen_talk();
  // The same after its listen stream started again, for its listening keys'
  // crosspoints into the stream (a line routes into it again itself).
  void reopen_listen();
  // The same for its listening keys that hear `source`, after it started
  // again: another panel (its talk stream), an inbound stream, an input
  // device or a tone; the crosspoints from its channels went with them.
  void reopen_listen_from(EntityKey source);
  // After party line `line` was made (again, under the id of one that was
  // removed): the keys talking or listening to it, still shown so, take
  // their places on it.
  void reopen_line(std::uint32_t line);
  // The party lines its talking or listening keys name.
  std::set<std::uint32_t> active_lines() const;
  // After the outgoing stream or output device `sink` started (again): the
  // talking keys' crosspoints into its channels, or into it as another
  // panel's listen stream, went with its stop.
  void reopen_talk_into(EntityKey sink);
  bool same_streams_as(const PanelConfigurationConfig& record) const;

  EntityKey get_panel_id() const { return panel_key_; }
  std::int32_t panel_id() const { return static_cast<std::int32_t>(EntityKeySession(panel_key_)); }
  const std::string& panel_name() const { return panel_name_; }
  std::uint32_t talk_session_id() const { return talk_session_id_; }
  std::uint32_t listen_session_id() const { return listen_session_id_; }
  std::uint32_t talk_channel_count() const { return record_.talk_channel_count; }
  std::uint32_t listen_channel_count() const { return record_.listen_channel_count; }
  const PanelConfigurationConfig& record() const { return record_; }
  // A copy of the keys, ascending position.
  std::map<std::uint32_t, PanelEntity> keys() const;

 private:
  AudioChannelKey talk_channel(std::uint32_t i) const;
  AudioChannelKey listen_channel(std::uint32_t j) const;
  std::shared_ptr<PanelConfiguration> find_panel(const AudioChannelKey& target) const;
  Orvex::StreamActivator activator(std::uint32_t position, std::int32_t level) const;
  void start_talk(const PanelEntity& key, const Orvex::StreamActivator& tag);
  void stop_talk(const PanelEntity& key, const Orvex::StreamActivator& tag);
  void start_listen(const PanelEntity& key, const Orvex::StreamActivator& tag);
  // What start_listen opens for one of the key's sources.
  void open_listen(const PanelEntity& key, const AudioChannelKey& source, const Orvex::StreamActivator& tag);
  void stop_listen(const PanelEntity& key, const Orvex::StreamActivator& tag);
  // Several keys may name one party line; the panel's channels are one member
  // of it on each side. With the mutex held: whether a talking key names the
  // line, how many listening keys name it, and the highest level among them
  // (none when no listening key names it).
  bool talks_to_line(EntityKey line) const;
  int listening_keys_on_line(EntityKey line) const;
  std::optional<std::int32_t> listen_level_on_line(EntityKey line) const;
  struct KeyChange {
    std::uint32_t position;
    std::uint32_t state;
    std::int32_t level;
  };
  bool change_key_state_locked(std::uint32_t position, std::uint32_t request, std::vector<KeyChange>& changes);
  bool change_key_level_locked(std::uint32_t position, std::int32_t level);
  // Each change to the key-change streams, then the configuration streams.
  void notify(const std::vector<KeyChange>& changes) const;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, PanelEntity> keys_;
  const EntityKey panel_key_;
  const std::string panel_name_;
  const std::uint32_t listen_session_id_;
  const std::uint32_t talk_session_id_;
  const PanelConfigurationConfig record_;
  const std::shared_ptr<PartyLineManager> party_lines_;
  const std::shared_ptr<PanelConfigurationManager> registry_;
  const std::shared_ptr<OutboundStreamManager> outbound_;
  const std::weak_ptr<AES67Worker> worker_;  // weak: the facade holds the registry that holds the panel
  const std::shared_ptr<AutomationManager> automation_;
};
