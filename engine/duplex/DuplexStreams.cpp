/*
 * Keeps a locked table of duplex streams by session id and drives the two halves of each through
 * callbacks the caller supplies and through the worker. Start reserves the id, starts the receive
 * half, then the send half, and records the stream only when both run; Stop removes the record
 * first and then stops both halves. What is stored is the cleaned form from AsRun, and Reconcile
 * compares a wanted configuration in that same form to decide what to stop and start. The table
 * lock is released before any half is started or stopped, so a half being started may query the
 * table.
 */
#include "duplex/DuplexStreams.h"

#include "common/ConfigurationGeneration.h"

#include <string>

#include "AES67Worker.h"
#include "inbound/InboundStream.h"
#include "logging/Log.h"

namespace {

// Fills in what the half takes from its duplex stream. Session id, channel count and provisioning
// time overwrite whatever the half carried; a name the half already has is kept.
template <class Half>
Half Completed(const Half& half, const audio_worker::DuplexStream& d) {
  Half copy = half;
  copy.set_session_id(d.session_id());
  copy.set_number_of_channels(static_cast<decltype(copy.number_of_channels())>(d.number_of_channels()));
  copy.set_provisioned_at(d.provisioned_at());
  if (copy.stream_name().empty()) copy.set_stream_name(d.stream_name());
  return copy;
}

// Inbound streams are not looked up by session id here, so they are scanned for it and stopped by
// remote address and port. The addresses are gathered first, so that the scan is over before the
// first stop changes the worker's streams.
bool StopReceiveHalf(std::uint32_t session_id, const std::shared_ptr<AES67Worker>& worker) {
  std::vector<std::pair<std::string, unsigned>> addresses;
  for (const auto& [key, stream] : worker->GetInboundStreams())
    if (stream && stream->session_id() == session_id)
      addresses.emplace_back(stream->remote_address().ip_address, static_cast<unsigned>(stream->remote_address().port));
  bool stopped = false;
  // The stop stands left of the || so that it runs for each address even after one has succeeded.
  for (const auto& [address, port] : addresses) stopped = worker->StopInboundStream(address, port) || stopped;
  return stopped;
}

}  // namespace

audio_worker::InboundAudioStream DuplexStreams::ReceiveHalf(const audio_worker::DuplexStream& d) {
  return Completed(AsRun(d).receive(), d);
}

audio_worker::DuplexStream DuplexStreams::AsRun(const audio_worker::DuplexStream& d) {
  audio_worker::DuplexStream run = d;
  // What a newer client sent that this engine does not know runs in neither
  // half and is stored by no file: kept, it made the stream differ from the
  // same one sent again after a restart, which stopped and started it.
  run.DiscardUnknownFields();
  if (run.has_receive()) {
    auto& receive = *run.mutable_receive();
    receive.clear_intramesh_global();
    receive.clear_audio_channels();
    receive.clear_activators();
    if (receive.has_remote_address()) receive.mutable_remote_address()->clear_live_status();
  }
  if (run.has_send()) {
    auto& send = *run.mutable_send();
    send.clear_concealment_status();
    send.clear_activators();
    for (auto& destination : *send.mutable_destination_addresses()) destination.clear_live_status();
  }
  return run;
}

audio_worker::OutboundAudioStream DuplexStreams::SendHalf(const audio_worker::DuplexStream& d) {
  return Completed(AsRun(d).send(), d);
}

DuplexStreams& DuplexStreams::Instance() {
  static DuplexStreams instance;
  return instance;
}

bool DuplexStreams::IsMember(std::uint32_t session_id) const {
  std::lock_guard hold(lock_);
  return streams_.contains(session_id);
}

bool DuplexStreams::Holds(std::uint32_t session_id) const {
  std::lock_guard hold(lock_);
  return streams_.contains(session_id) || starting_.contains(session_id);
}

std::vector<audio_worker::DuplexStream> DuplexStreams::All() const {
  std::lock_guard hold(lock_);
  std::vector<audio_worker::DuplexStream> all;
  // Copies in ascending session id, so the caller can walk them without the lock while streams
  // start and stop.
  for (const auto& [id, stream] : streams_) all.push_back(stream);
  return all;
}

bool DuplexStreams::Find(std::uint32_t session_id, audio_worker::DuplexStream* out) const {
  std::lock_guard hold(lock_);
  const auto found = streams_.find(session_id);
  if (found == streams_.end()) return false;
  // A null out turns this into a plain test for the id.
  if (out) *out = found->second;
  return true;
}

std::string DuplexStreams::DefinitionProblem(const audio_worker::DuplexStream& d) {
  // With kMaxChannels at 2, a count of 1 or 2 passes while 0 and 3 are refused.
  if (d.session_id() == 0 || d.number_of_channels() < 1 || d.number_of_channels() > kMaxChannels ||
      !d.has_receive() || !d.has_send())
    return "it needs a session id, 1 to " + std::to_string(kMaxChannels) +
           " channels, and both a receive and a send side";
  if (d.send().destination_addresses_size() != 1)
    return "its send side needs exactly one destination address, it has " +
           std::to_string(d.send().destination_addresses_size());
  return {};
}

// Refusals come in order of cost: the definition, the arguments, the id in this table, then the id
// among the worker's own streams. Nothing has been started at any of these returns, so they need
// no undoing.
int DuplexStreams::Start(const audio_worker::DuplexStream& d, const std::shared_ptr<AudioChannelManager>& channels,
                         const std::shared_ptr<AES67Worker>& worker, const Halves& halves) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const std::uint32_t id = d.session_id();
  if (const std::string problem = DefinitionProblem(d); !problem.empty()) {
    LOG(ERROR) << "Duplex stream " << id << " refused: " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  if (!worker || !halves.receive || !halves.send) return audio_worker::AUDIO_ACTION_STATUS_FAIL;
  {
    std::lock_guard hold(lock_);
    if (streams_.contains(id) || starting_.contains(id)) {
      LOG(ERROR) << "Duplex stream " << id << " already exists";
      return audio_worker::AUDIO_ACTION_STATUS_INVALID;
    }
    // Reserves the id while the lock is free during the slow part; a second Start of it is refused
    // until this one returns.
    starting_.insert(id);
  }
  struct Started {
    DuplexStreams& registry;
    std::uint32_t id;
    // Takes the lock itself, so it must run when no block of Start still holds it. On success the
    // entry is already in streams_ when the mark goes, so Holds sees no gap between the two.
    ~Started() {
      std::lock_guard hold(registry.lock_);
      registry.starting_.erase(id);
    }
  } started{*this, id};
  if (worker->GetOutboundStreams().contains(id)) {
    LOG(ERROR) << "Duplex stream " << id << " refused: an outbound stream already uses that session id";
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // A stream found by session id later, in StopReceiveHalf, has to belong to this duplex stream
  // alone, hence the refusal when an inbound stream already carries the id.
  for (const auto& [key, stream] : worker->GetInboundStreams()) {
    if (stream && stream->session_id() == id) {
      LOG(ERROR) << "Duplex stream " << id << " refused: an inbound stream already uses that session id";
      return audio_worker::AUDIO_ACTION_STATUS_INVALID;
    }
  }
  const auto received = halves.receive(ReceiveHalf(d), channels, worker);
  if (received != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
    LOG(ERROR) << "Duplex stream " << id << ": the receive side could not start";
    return received;
  }
  const auto sent = halves.send(SendHalf(d), worker);
  if (sent != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
    LOG(ERROR) << "Duplex stream " << id << ": the send side could not start, so the receive side was stopped";
    // Without this the receive half would run on with no entry in the table, out of reach of Stop.
    StopReceiveHalf(id, worker);
    return sent;
  }
  {
    std::lock_guard hold(lock_);
    // Stored as AsRun gives it, because Reconcile compares these bytes with the AsRun form of what
    // is wanted.
    streams_[id] = AsRun(d);
  }
  LOG(INFO) << "Duplex stream " << id << " started with " << d.number_of_channels() << " channel pairs";
  return audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
}

bool DuplexStreams::Stop(std::uint32_t session_id, const std::shared_ptr<AES67Worker>& worker) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    std::lock_guard hold(lock_);
    if (streams_.erase(session_id) == 0) return false;
  }
  if (!worker) return false;
  // Both results are taken before they are combined, so a send half that was not running does not
  // keep the receive half from being stopped.
  const bool sent = worker->StopOutboundStream(session_id);
  const bool received = StopReceiveHalf(session_id, worker);
  return sent || received;
}

void DuplexStreams::Forget() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(lock_);
  streams_.clear();
}

// Changes only the record, not the running half. An endpoint equal to the stored one answers true
// without bumping the configuration generation.
bool DuplexStreams::FollowReceiveEndpoint(std::uint32_t session_id, const std::string& ip_address, int port,
                                          const std::string& multicast_sender_ip) {
  std::lock_guard hold(lock_);
  const auto found = streams_.find(session_id);
  if (found == streams_.end()) return false;
  auto* address = found->second.mutable_receive()->mutable_remote_address();
  if (address->ip_address() == ip_address && address->port() == port &&
      address->multicast_sender_ip() == multicast_sender_ip)
    return true;
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // the stored configuration follows
  address->set_ip_address(ip_address);
  address->set_port(port);
  address->set_multicast_sender_ip(multicast_sender_ip);
  LOG(INFO) << "Duplex stream " << session_id << " now receives from " << ip_address << ":" << port;
  return true;
}

bool DuplexStreams::FollowSendDestination(std::uint32_t session_id, const std::string& ip_address, int port) {
  std::lock_guard hold(lock_);
  const auto found = streams_.find(session_id);
  if (found == streams_.end() || found->second.send().destination_addresses_size() == 0) return false;
  // Index 0 is the whole list: DefinitionProblem lets in only streams with exactly one
  // destination.
  auto* destination = found->second.mutable_send()->mutable_destination_addresses(0);
  if (destination->ip_address() == ip_address && destination->port() == port) return true;
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // the stored configuration follows
  destination->set_ip_address(ip_address);
  destination->set_port(port);
  LOG(INFO) << "Duplex stream " << session_id << " now sends to " << ip_address << ":" << port;
  return true;
}

// Stops come before starts, so a changed stream frees its id before it starts again. With 6 and 7
// running and 5 and a changed 6 wanted, 6 and 7 stop, then 5 and 6 start.
bool DuplexStreams::Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::DuplexStream>& wanted,
                              const std::shared_ptr<AudioChannelManager>& channels,
                              const std::shared_ptr<AES67Worker>& worker, const Halves& halves) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, const audio_worker::DuplexStream*> by_id;
  // When the wanted list repeats a session id, the last one counts. The pointers refer into wanted
  // and last only for this call.
  for (const auto& stream : wanted) by_id[stream.session_id()] = &stream;
  // All gives a copy, which matters because Stop takes the lock and erases from the table during
  // the loop.
  for (const auto& running : All()) {
    const auto found = by_id.find(running.session_id());
    if (found == by_id.end() || AsRun(*found->second).SerializeAsString() != running.SerializeAsString())
      Stop(running.session_id(), worker);
  }
  bool all_started = true;
  for (const auto& [id, stream] : by_id) {
    // Still a member after the stops means unchanged, so its audio runs on uninterrupted.
    if (IsMember(id)) continue;
    // Start is called before all_started is looked at, so one failure does not keep the later
    // streams from starting.
    all_started = Start(*stream, channels, worker, halves) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS && all_started;
  }
  return all_started;
}
