/*
 * Starts, stops, lists and routes audio into the engine's outbound network streams, answers the
 * matching gRPC calls, and restores stored streams and routes at start-up. The unary handlers that
 * edit streams or routes pass their items through EachItem, which collects one status per item,
 * while the workers behind them apply the refusals before touching the audio engine. Listings are
 * built from the running streams and feed clients, other services and the activity ticker alike.
 * That ticker is one thread shared by the open activity calls; activator calls are driven by route
 * change notices instead. Streams must run before stored routes into them are restored.
 */
#include "RpcServer/audio/OutboundStreamService.h"
#include "config/UnrestoredRemovals.h"
#include "duplex/DuplexStreams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <type_traits>

#include "AES67Worker.h"
#include "outbound/ActivatorNotifier.h"
#include "audio/AudioChannel.h"
#include "audio/StreamActivator.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshShares.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "outbound/RouteSink.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/ChannelActivatorsProto.h"
#include "RpcServer/audio/RouteNotesOf.h"
#include "RpcServer/audio/RunningRouteSources.h"
#include "RpcServer/audio/ConcealmentProto.h"
#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "config/delta/RequestCheck.h"
#include "statistics/StatisticsResets.h"
#include "audio/SourceConcealment.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamCodes.h"
#include "config/Gain.h"
#include "logging/Log.h"
#include "net/ports/PortProbe.h"
#include "scheduler/EventOwners.h"

namespace {

using Status = audio_worker::AudioActionStatus;
// Short names for the two plain outcomes. INVALID and PORT_IN_USE are spelled out where they are
// returned, as they tell the caller what kind of refusal it met.
constexpr Status kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr Status kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
// Bound on the messages waiting for one activity client. OutboundActivityWriter checks it before
// queueing, so a full queue postpones a change instead of losing it.
constexpr std::size_t kActivityQueueLimit = 1000;
// The activator stream has no bound of its own in the protocol; a client that
// stops reading is ended like the activity stream's.
constexpr std::size_t kActivatorQueueLimit = 1000;
// The spacing of one call's passes, counted from when the pass was due and not from when it ended;
// OutboundActivityTicker::Run shows how a late pass is handled.
constexpr auto kActivityPass = std::chrono::milliseconds(250);
// How long a pass waits, with the activity queue full, for the client to take
// a message before the call is ended as not reading.
constexpr auto kActivityDrainWait = std::chrono::seconds(5);

// Nanoseconds on the steady clock, which does not jump when the system time is set. The value has
// no calendar meaning and is only good for comparing with other steady clock readings of this
// machine.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The engine's key for a route's destination as a client sent it. The client's entity type is
// translated by EngineEntityTypeOf first, so comparing a raw protocol type with a key's type would
// be wrong. Nothing is looked up here: a key can name a stream that does not run.
AudioChannelKey DestinationKey(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

// A key as the log lines print it, type:session/channel. For example type 2, session 15, channel 0
// gives "2:15/0"; the type is the engine's number, not the protocol's.
std::string KeyText(const AudioChannelKey& key) {
  return std::to_string(EntityKeyType(key.key)) + ":" + std::to_string(EntityKeySession(key.key)) + "/" +
         std::to_string(key.channel_index);
}

// Ends a unary call with OK on the context's default reactor. The response has to be complete
// before this, because Finish hands it over for sending; callers only return the reactor
// afterwards.
grpc::ServerUnaryReactor* FinishOk(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// The shared body of the batch calls: echoes user_data, runs operation on each item in request
// order and adds exactly one status per item, so that status i answers item i. A refused item does
// not stop the ones after it, and the call still ends OK. An empty request gives a response with
// user_data and no statuses. The log line also serves as the caller's name in the request check.
template <typename Request, typename Response, typename Items, typename Operation>
grpc::ServerUnaryReactor* EachItem(grpc::CallbackServerContext* context, const char* log_line, const Request* request,
                                   Response* response, const Items& items, Operation operation) {
  LOG(INFO) << log_line;
  response->set_user_data(request->user_data());
  int index = 0;
  for (const auto& item : items) {
    // Only protobuf messages go through the request check. The removal call iterates plain session
    // ids, for which this branch is not even compiled.
    if constexpr (std::is_base_of_v<google::protobuf::Message, std::decay_t<decltype(item)>>) {
      // The counter moves with each checked item, so the text names the position in the request
      // counted from 0: a bad third item is reported as "item 2". The operation does not see an
      // item that fails here.
      if (!RequestCheck::Passes(item, log_line, "item " + std::to_string(index++))) {
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
    }
    response->add_status(operation(item));
  }
  return FinishOk(context);
}

// Rewrites a tone route of the older calls as an ordinary association, so that it takes the same
// path as other sources. An explicitly sent tone session id wins, even when it is 0; without one
// the tone channel index becomes the session id. Index 3 with no session id is thus session 3,
// channel 0. Adding and removing both convert here, which is what makes a removal find the route
// that was added.
audio_worker::AudioStreamChannelAssociation ToneAssociation(const audio_worker::ToneChannelAssociation& tone) {
  audio_worker::AudioStreamChannelAssociation association;
  auto* source = association.mutable_source_channel();
  source->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  source->set_session_id(tone.has_tone_session_id() ? tone.tone_session_id() : tone.tone_channel_index());
  source->set_channel_index(0);
  *association.mutable_destination_channel() = tone.destination_channel();
  association.set_gain(tone.gain());
  return association;
}

// Liveness as the activity calls report it: only READY and CONNECTED count as alive. A destination
// without a live status is dead, as is one in any other state.
bool Dead(const audio_worker::RemoteAddress& destination) {
  if (!destination.has_live_status()) return true;
  const auto status = destination.live_status().status();
  return status != audio_worker::REMOTE_CONNECTION_STATUS_READY &&
         status != audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED;
}

}  // namespace

// The open GetOutboundAudioStreamsActivity calls, sampled by one thread: every
// 250 ms it lists the streams once and lets each call due compare the
// destinations' liveness with what its client was told. A call costs the
// engine no thread of its own, however many one client opens.
class OutboundActivityTicker {
 public:
  using Listing = audio_worker::GetOutboundAudioStreamsResponse;
  using Snapshot = std::function<void(Listing*)>;

  // What the ticker asks of a call; run on its thread only.
  class Call {
   public:
    virtual ~Call() = default;
    // Called with the ticker's mutex held, so an implementation must not call Add, Remove or Wake
    // from inside it: the mutex is not recursive and the thread would block on itself. It should
    // also return quickly, since the other calls wait for their pass meanwhile.
    virtual void Pass(const Listing& listing, std::chrono::steady_clock::time_point now) = 0;
    std::chrono::steady_clock::time_point next_due;  // under the ticker's mutex
  };

  // The thread is started in the body, once the mutex, the condition variable and the list it uses
  // are constructed. It asks for no snapshot until a first call is added.
  explicit OutboundActivityTicker(Snapshot snapshot) : snapshot_(std::move(snapshot)) {
    thread_ = std::thread([this] { Run(); });
  }

  // Ends the thread and waits for it; a pass under way is finished first. The join happens outside
  // the lock because the thread needs the mutex to see stop_ and leave. A second Stop finds
  // nothing to join. It has to run before the ticker is destroyed, as destroying a joinable
  // std::thread terminates the process.
  void Stop() {
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A new call has its first pass at once.
  void Add(Call* call) {
    {
      // Setting the due time to now under the lock makes the thread, once notified, find the call
      // due. A call added while a listing is being taken is served from that very listing.
      std::lock_guard hold(mutex_);
      call->next_due = std::chrono::steady_clock::now();
      calls_.push_back(call);
    }
    changed_.notify_all();
  }

  // Returns once the ticker can no longer reach the call.
  void Remove(Call* call) {
    // Passes run under this mutex, so taking it waits out a pass that is using the call. After the
    // erase the thread has no pointer left, and the writer can be destroyed. Removing a call that
    // is not listed does nothing.
    std::lock_guard hold(mutex_);
    std::erase(calls_, call);
  }

  // A call whose pass was left short by a full queue is due again now that
  // its client has taken messages.
  void Wake(Call* call) {
    {
      std::lock_guard hold(mutex_);
      // A write can complete after the call was removed; then there is nothing to make due, and
      // the thread is not woken for it.
      if (std::find(calls_.begin(), calls_.end(), call) == calls_.end()) return;
      call->next_due = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }

 private:
  // The thread's loop: sleep until the earliest due time, list the streams once, then give that
  // one listing to every call that is due. Ten clients due together therefore cost one listing,
  // not ten.
  void Run() {
    std::unique_lock hold(mutex_);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      // The maximum stands for "nothing due". It remains when no call is open, and the thread then
      // waits without a timeout, so an idle service lists nothing.
      auto next = std::chrono::steady_clock::time_point::max();
      for (const Call* call : calls_) next = std::min(next, call->next_due);
      if (next > now) {
        if (next == std::chrono::steady_clock::time_point::max()) {
          changed_.wait(hold);
        } else {
          changed_.wait_until(hold, next);
        }
        // Waking proves nothing by itself: it may be a new call, a Wake, the timeout, a stop or a
        // spurious wake-up. Going round again rechecks stop_ and works the due times out afresh
        // from the list as it is now.
        continue;
      }
      // The streams are listed without the calls' lock (the listing takes the
      // streams'); a call closed meanwhile is no longer among them.
      hold.unlock();
      // Built anew for each round, so that streams from the previous listing do not linger in it.
      Listing listing;
      snapshot_(&listing);
      hold.lock();
      // Read after the listing, which may have taken a while. Calls that became due in the
      // meantime are served in this round, and the same instant is what Pass uses to measure a
      // client that does not read.
      const auto sampled = std::chrono::steady_clock::now();
      for (Call* call : calls_) {
        if (call->next_due > sampled) continue;
        call->Pass(listing, sampled);
        // Keeps to the 250 ms grid while on time, and does not make up for missed passes. A call
        // due at 1000 ms and sampled at 1010 is next due at 1250; sampled at 1600 it is due at
        // 1600, once, and not also for 1250 and 1500.
        call->next_due = std::max(call->next_due + kActivityPass, sampled);
      }
    }
  }

  // Called on the ticker's thread without mutex_ held, so it may take the streams' own locks. It
  // must stay callable until Stop has returned.
  const Snapshot snapshot_;
  std::mutex mutex_;  // taken before a call's queued writer's own mutex
  std::condition_variable changed_;
  // Plain pointers that the ticker does not own. Each is valid from Add to Remove, and a call that
  // went away without Remove would leave the thread a dangling one.
  std::vector<Call*> calls_;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

// One open GetOutboundAudioStreamsActivity call: at each of the ticker's
// passes, what changed since its client was last told is queued. A pass over
// more destinations than the queue holds queues what fits and leaves the rest
// for the next (sooner once the client has taken half the queue); a client
// that takes no message for kActivityDrainWait while changes wait is ended as
// not reading. The queue's bound stays what the engine holds for any client.
class OutboundActivityWriter final : public QueuedWriteReactor<audio_worker::GetOutboundAudioStreamsActivityResponse>,
                                     public OutboundActivityTicker::Call {
 public:
  // The request's user data and ids are copied, so the writer does not refer to the request later.
  // Adding to the ticker comes last, in the body: the thread may run Pass before this constructor
  // returns, and by then the members are ready and, the class being final, the virtual call lands
  // here.
  OutboundActivityWriter(std::shared_ptr<OutboundActivityTicker> ticker,
                         const audio_worker::GetOutboundAudioStreamActivityRequest& request)
      : QueuedWriteReactor(kActivityQueueLimit),
        ticker_(std::move(ticker)),
        user_data_(request.user_data()),
        filter_(request.session_ids().begin(), request.session_ids().end()) {
    ticker_->Add(this);
  }

  // Remove blocks until no pass is using this object, which has to be so before the reactor can be
  // destroyed. The writer shares ownership of the ticker, so this works even if the service let go
  // of it first.
  void OnClosing() override { ticker_->Remove(this); }

  // The base class takes the finished write into account first, so that the count below is
  // current. Waking only at half the limit, 500 messages or fewer, lets a slow client's queue be
  // refilled in larger steps rather than with a full listing per message taken.
  void OnWriteDone(bool ok) override {
    QueuedWriteReactor::OnWriteDone(ok);
    if (ok && held_back_.load(std::memory_order_relaxed) && QueuedCount() <= kActivityQueueLimit / 2) {
      held_back_.store(false, std::memory_order_relaxed);
      ticker_->Wake(this);
    }
  }

  // Compares the listing with what this client was told and queues the differences. On the first
  // pass told_ is empty, so every destination that passes the filter is reported, dead ones too.
  // Later only a flip between alive and dead is sent: a move from READY to CONNECTED is no change
  // here. Destinations are identified by session id and position in the stream's list.
  void Pass(const OutboundActivityTicker::Listing& listing, std::chrono::steady_clock::time_point now) override {
    std::map<Key, Seen> current;
    for (const auto& stream : listing.streams()) {
      const auto id = static_cast<std::int32_t>(stream.session_id());
      // An empty filter means every stream in the listing. Ids are compared as signed 32-bit
      // values, as the filter stores them, so the cast above has to stay in step with the filter's
      // type.
      if (!filter_.empty() && !filter_.contains(id)) continue;
      for (int i = 0; i < stream.destination_addresses_size(); ++i)
        current[{id, i}] = Seen{stream.destination_addresses(i), Dead(stream.destination_addresses(i))};
    }
    // told_ is what the client was told: an entry whose change found no room
    // keeps its old value and is compared again at the next pass.
    bool held = false;
    // Say 1500 destinations are new and the client takes nothing meanwhile: 1000 are queued, and
    // the other 500 get no entry in told_. The next pass therefore still finds them unknown and
    // goes on with them. Stopping at the first one without room is enough, as the following ones
    // would find the queue full too.
    for (const auto& [key, seen] : current) {
      const auto it = told_.find(key);
      if (it != told_.end() && it->second.dead == seen.dead) continue;
      if (!Room()) {
        held = true;
        break;
      }
      Queue(key, seen.destination, seen.dead);
      told_[key] = seen;
    }
    // Destinations that left the listing because their stream stopped. One last told as alive gets
    // a final DEAD message with the address remembered for it; one already told as dead is
    // forgotten silently. The entry goes only once its message is queued, so a full queue keeps it
    // for the next pass.
    for (auto it = told_.begin(); it != told_.end();) {
      if (current.contains(it->first)) {
        ++it;
        continue;
      }
      if (!it->second.dead) {
        if (!Room()) {
          held = true;
          ++it;
          continue;
        }
        Queue(it->first, it->second.destination, true);
      }
      it = told_.erase(it);
    }
    // One pass that fits completely clears the time, so the wait measured below covers only an
    // unbroken run of passes that were left short.
    if (!held) {
      full_since_.reset();
      return;
    }
    // Set before the pass ends so that OnWriteDone can ask for an earlier pass. If a write
    // completes just before this store, nothing is lost: the regular pass 250 ms later picks up
    // what was left.
    held_back_.store(true, std::memory_order_relaxed);
    if (!full_since_) {
      full_since_ = now;
    } else if (now - *full_since_ >= kActivityDrainWait) {
      // FinishLocked is called with the writer's own mutex held. It is taken here inside the
      // ticker's mutex, which is the order the ticker's mutex_ asks for; the reverse order
      // elsewhere could deadlock.
      std::lock_guard hold(mutex());
      FinishLocked(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kClientNotReadingMessage));
    }
  }

 private:
  // The address is kept along with the state because a destination that disappears is reported
  // from here, when the listing no longer has it.
  struct Seen {
    audio_worker::RemoteAddress destination;
    bool dead = false;
  };
  using Key = std::pair<std::int32_t, std::int32_t>;

  // Asking first and sending afterwards is sound because only Pass queues messages on this writer,
  // and it runs on one thread. Between the two steps completed writes can only make more room.
  bool Room() const { return QueuedCount() < kActivityQueueLimit; }

  // The live status is cleared from the copied address, so the message carries liveness in its
  // status field alone and the statistics of the moment are not sent along.
  void Queue(const Key& key, const audio_worker::RemoteAddress& destination, bool dead) {
    audio_worker::GetOutboundAudioStreamsActivityResponse message;
    message.set_user_data(user_data_);
    message.set_session_id(key.first);
    message.set_destination_index(key.second);
    *message.mutable_remote_address() = destination;
    message.mutable_remote_address()->clear_live_status();
    message.set_status(dead ? audio_worker::OUTBOUND_AUDIO_STREAM_ACTIVITY_DEAD
                            : audio_worker::OUTBOUND_AUDIO_STREAM_ACTIVITY_ALIVE);
    Send(std::move(message));
  }

  const std::shared_ptr<OutboundActivityTicker> ticker_;
  // Returned unchanged in each message, so that a client can match the messages to its request.
  const std::int32_t user_data_;
  const std::set<std::int32_t> filter_;
  // The ticker thread's own.
  std::map<Key, Seen> told_;
  // When the current run of short passes began; empty while the latest pass fitted.
  std::optional<std::chrono::steady_clock::time_point> full_since_;
  // Written by the ticker's thread and read where gRPC reports a finished write, hence atomic.
  // Relaxed order is enough, since the flag guards no other data and only brings the next pass
  // forward.
  std::atomic<bool> held_back_{false};  // a pass found the queue full
};

// One open StreamOutboundStreamAudioActivators call: the whole route view of
// every visible stream at the start (CREATE), then of a stream again after
// each change of its routes (UPDATE), as the ActivatorNotifier reports them.
class ActivatorStreamWriter final
    : public QueuedWriteReactor<audio_worker::StreamOutboundStreamAudioActivatorsResponse> {
 public:
  // The listener is registered before the present streams are read, so that a change in between is
  // not missed. A stream changed in that time may appear in its creation entry and again in an
  // update, which does no harm because each message carries the stream's whole view.
  explicit ActivatorStreamWriter(const std::shared_ptr<AES67Worker>& worker) : QueuedWriteReactor(kActivatorQueueLimit) {
    // A route changed while the views of the present are read waits behind
    // them: an update sent ahead of its stream's creation entry would leave
    // the client holding that older entry as the stream's routes.
    BeginOpening();
    // The listener captures this writer, so it must be gone before the writer is; OnClosing
    // removes it under the same id. It applies the visibility rule itself, because the notifier
    // reports streams that clients are not shown as well.
    ActivatorNotifier::Instance().add_outbound_stream_listener(Id(), [this](OutboundStream& stream) {
      if (OutboundStreamService::VisibleToRouteViews(stream)) Enqueue(audio_worker::TYPEOFCHANGE_UPDATE, stream);
    });
    if (worker) {
      for (const auto& [id, stream] : worker->GetOutboundStreams()) {
        if (OutboundStreamService::VisibleToRouteViews(*stream)) Enqueue(audio_worker::TYPEOFCHANGE_CREATE, *stream);
      }
    }
    // Closes the opening phase begun above. Leaving it out would keep the updates waiting behind
    // an opening that does not end.
    EndOpening();
  }

  void OnClosing() override {
    // The mutex and the flag make the removal happen once, however often or from whichever thread
    // closing is reported.
    std::lock_guard hold(closing_mutex_);
    if (closed_) return;
    closed_ = true;
    ActivatorNotifier::Instance().remove_outbound_stream_listener(Id());
  }

 private:
  long Id() const { return static_cast<long>(reinterpret_cast<std::intptr_t>(this)); }

  // Builds the whole view of the stream as it is now, not a difference. Creation entries take the
  // opening path and go ahead of the updates held back during the constructor.
  void Enqueue(audio_worker::TypeOfChange change, OutboundStream& stream) {
    audio_worker::StreamOutboundStreamAudioActivatorsResponse message;
    message.set_change_type(change);
    OutboundStreamService::ExtractOutboundStreamActivator(stream, message.mutable_activator());
    if (change == audio_worker::TYPEOFCHANGE_CREATE) {
      SendOpening(std::move(message));
    } else {
      Send(std::move(message));
    }
  }

  std::mutex closing_mutex_;
  bool closed_ = false;
};

}  // namespace

// The ticker's snapshot captures this service, and its thread already starts here. It does not
// call back before a first activity call is opened, which needs the finished service; the
// destructor stops it before the service goes.
OutboundStreamService::OutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                             std::shared_ptr<OutboundStreamManager> outbound,
                                             std::shared_ptr<AES67Worker> worker)
    : channels_(std::move(channels)),
      outbound_(std::move(outbound)),
      worker_(std::move(worker)),
      activity_(std::make_shared<OutboundActivityTicker>(
          [this](audio_worker::GetOutboundAudioStreamsResponse* listing) { BuildOutboundStreams(listing); })) {}

// Open writers share the ticker and can keep it alive beyond the service. Stopping its thread here
// ensures that the snapshot is not run on a service that no longer exists.
OutboundStreamService::~OutboundStreamService() { activity_->Stop(); }

// ------------------------------------------------------------------ streams

std::string OutboundStreamService::DefinitionProblem(const audio_worker::OutboundAudioStream& stream) {
  // Judges a definition without starting anything or asking what already runs. Returns the first
  // reason found, or an empty string.
  const OutboundAudioStreamConfig record(stream);
  // The count is judged as sent, beside the record's own checks.
  std::string problem = StreamFormatError(record.sample_rate, stream.number_of_channels(), record.packet_time,
                                          record.packet_time_custom_microseconds);
  // The format's reason goes first: a stream with both a bad format and a bad destination is told
  // about the format only.
  if (problem.empty()) problem = record.validation_error();
  return problem;
}

// Checks from cheapest to most involved and answers each refusal with its own status: INVALID for
// the definition, FAIL for a session id already sending, PORT_IN_USE for a taken listen port, and
// FAIL again when the engine refuses the start. The order matters for what the caller is told when
// several apply.
audio_worker::AudioActionStatus OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(
    const audio_worker::OutboundAudioStream& stream, const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "OutboundStreamService::SendOutboundAudioStreamsToAes67Worker";
  const OutboundAudioStreamConfig record(stream);
  if (const std::string problem = DefinitionProblem(stream); !problem.empty()) {
    LOG(ERROR) << "AddOutboundAudioStreams: refusing stream " << record.session_id << ", " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // A session id already sending is refused as a duplicate before its ports
  // are probed: a sender that listens holds its own port, and its re-add was
  // told "port in use", not why it was refused.
  if (worker->GetOutboundStreams().contains(record.session_id)) {
    LOG(ERROR) << "AddOutboundAudioStreams: refusing stream " << record.session_id << ", session id "
               << record.session_id << " is already an outbound stream";
    return kFail;
  }
  const auto claims = orvex::HoldPortClaims();  // the ports probed stay free until the start binds them
  if (const std::string taken = orvex::OutboundListenPortsInUse(record.remote_addresses); !taken.empty()) {
    LOG(ERROR) << "AddOutboundAudioStreams: refusing stream " << record.session_id << ", " << taken;
    return audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;
  }
  // The port claims are still held here and are released on return, so no other holder of the
  // claims can take a probed port between the probe and the start.
  return worker->StartOutboundStream(record) ? kSuccess : kFail;
}

// Restores stored streams in order. A record that is refused or does not start is logged and the
// rest still get their turn; the answer is SUCCESS only if each one started, which an empty list
// fulfils. Only the format and packet time are checked here, without the definition and port
// checks made for a client's request.
audio_worker::AudioActionStatus OutboundStreamService::ApplyConfig(const std::vector<OutboundAudioStreamConfig>& records,
                                                                   const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "OutboundStreamService::ApplyConfig";
  bool failed = false;
  for (const OutboundAudioStreamConfig& r : records) {
    if (r.audio_format == 0) {
      // Codes are tested for the value 0, meaning not set. Packet time 7 is the custom one and is
      // useless without its length in microseconds, so 7 with 0 microseconds is refused while 7
      // with 250 goes on to the start.
      LOG(ERROR) << "ApplyConfig failed: Invalid audio_format sent, received " << r.audio_format;
    } else if (r.packet_time == 7 && r.packet_time_custom_microseconds == 0) {
      LOG(ERROR) << "ApplyConfig failed: PACKETTIME_CUSTOM requires packet_time_custom_microseconds";
    } else if (r.packet_time == 0) {
      LOG(ERROR) << "ApplyConfig failed: Invalid packet time sent, received " << r.packet_time;
    } else {
      LOG(INFO) << "ApplyConfig: Starting outbound stream with session_id: " << r.session_id
                << ", number_of_channels:" << r.number_of_channels << " sample_rate: " << r.sample_rate
                << " audio_format: " << r.audio_format << " packet_time: " << r.packet_time;
      // Success skips the flag below; the three refusals above and a failed start all reach it.
      if (worker->StartOutboundStream(r)) continue;
      LOG(ERROR) << "ApplyConfig failed: StartOutboundStream failed for session_id: " << r.session_id;
    }
    failed = true;
  }
  return failed ? kFail : kSuccess;
}

grpc::ServerUnaryReactor* OutboundStreamService::AddOutboundAudioStreams(
    grpc::CallbackServerContext* context, const audio_worker::AddOutboundAudioStreamsRequest* request,
    audio_worker::AddOutboundAudioStreamsResponse* response) {
  return EachItem(context, "OutboundStreamService::AddOutboundAudioStreams", request, response, request->streams(),
                  [this](const audio_worker::OutboundAudioStream& s) {
                    return SendOutboundAudioStreamsToAes67Worker(s, worker_);
                  });
}

// Refuses, in turn, the send side of a duplex stream, a stream owned by a scheduled event and a
// stream the engine opened itself, and only then stops the stream. These refusals come first
// because after the stop there would be nothing left to protect.
grpc::ServerUnaryReactor* OutboundStreamService::RemoveOutboundAudioStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveOutboundAudioStreamsRequest* request,
    audio_worker::RemoveOutboundAudioStreamsResponse* response) {
  return EachItem(context, "OutboundStreamService::RemoveOutboundAudioStreams", request, response,
                  request->session_ids(), [this](std::uint32_t id) {
                    // A duplex stream's send side goes only with the duplex stream: stopped
                    // alone, the duplex stream would stay listed as running and a new
                    // stream of its id would be left out of this list and the saved
                    // configuration.
                    if (DuplexStreams::Instance().IsMember(id)) {
                      LOG(ERROR) << "OutboundStreamService::RemoveOutboundAudioStreams: refusing stream " << id
                                 << ", it is the send side of duplex stream " << id
                                 << ", which RemoveDuplexStreams removes";
                      return audio_worker::AUDIO_ACTION_STATUS_INVALID;
                    }
                    // A scheduled event's peer stream goes only with its event.
                    if (const std::string refusal =
                            orvex::EventOwners::Instance().RemovalRefusal(kEntityTypeOutboundChannel, id);
                        !refusal.empty()) {
                      LOG(ERROR) << "OutboundStreamService::RemoveOutboundAudioStreams: refusing stream " << id << ", "
                                 << refusal;
                      return audio_worker::AUDIO_ACTION_STATUS_INVALID;
                    }
                    // The engine's own streams (a mesh send, a panel's or a browser's listen
                    // stream) go only with what opened them: the mesh router keeps a send
                    // while the mesh plans it, and one taken down here stayed silent.
                    if (const auto streams = worker_->GetOutboundStreams(); streams.contains(id)) {
                      const auto& stream = streams.at(id);
                      if (stream && stream->infrastructure.load()) {
                        LOG(ERROR) << "OutboundStreamService::RemoveOutboundAudioStreams: refusing stream " << id
                                   << ", it is one the engine opened itself (" << stream->session_info().name
                                   << "), which goes only with what opened it";
                        return audio_worker::AUDIO_ACTION_STATUS_INVALID;
                      }
                    }
                    // A stream that does not run is not necessarily a failure. UnrestoredRemovals
                    // is told the id with false, and its answer decides: true makes the removal a
                    // success, false a FAIL.
                    if (!worker_->StopOutboundStream(id))
                      return UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kOutboundStream, id, false) ? kSuccess : kFail;
                    // The same record is told with true once the stream has really stopped. The
                    // pending routes are dropped after that, so a later stream given this id does
                    // not inherit them.
                    UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kOutboundStream, id, true);
                    // Its routes went with it, those still waiting for another core too.
                    if (const std::size_t dropped = MeshChannels::Instance().DropPendingInto(id); dropped != 0)
                      LOG(INFO) << "OutboundStreamService::RemoveOutboundAudioStreams: dropped " << dropped
                                << " pending route(s) into stream " << id;
                    return kSuccess;
                  });
}

grpc::ServerUnaryReactor* OutboundStreamService::GetOutboundAudioStreams(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetOutboundAudioStreamsResponse* response) {
  LOG(INFO) << "OutboundStreamService::GetOutboundAudioStreams";
  BuildOutboundStreams(response);
  return FinishOk(context);
}

// Fills the listing for clients, the activity ticker and other services, so it can run on several
// threads at once and must not keep state of its own. Streams the engine opened itself are left
// out whatever the flag; the flag only decides on the send sides of duplex streams.
void OutboundStreamService::BuildOutboundStreams(audio_worker::GetOutboundAudioStreamsResponse* response,
                                                 bool with_duplex_halves) const {
  for (const auto& [id, stream] : worker_->GetOutboundStreams()) {
    if (stream->infrastructure.load() || (!with_duplex_halves && DuplexStreams::Instance().IsMember(id))) continue;
    audio_worker::OutboundAudioStream* message = response->add_streams();
    ExtractAes67WorkerOutboundStream(stream, message);
    const auto& destinations = stream->session_info().destinations;
    // The live status is matched to the listed destination by position, which relies on the
    // extraction adding one message per destination in order. Taking the smaller count keeps the
    // index valid on both sides.
    const int count = std::min<int>(static_cast<int>(destinations.size()), message->destination_addresses_size());
    for (int i = 0; i < count; ++i) {
      const RemoteAddressConfig& d = destinations[static_cast<std::size_t>(i)];
      auto* live = message->mutable_destination_addresses(i)->mutable_live_status();
      ServiceUtils::liveStatusToProto(stream->GetDestinationLiveStatus(d), d.destination_interface_address, live,
                                      d.ip_address);
      // Applied after the live status is filled, since it works on those figures: they are then
      // given relative to the last statistics reset.
      orvex::ApplyStatisticsBaseline(orvex::StreamKind::kOutbound, id, d.StatisticsKey(),
                                     stream->statistics_baselines, live);
    }
  }
}

// Describes the stream's running configuration, without live status. Engine codes for codec,
// packet time, transport and TCP role are translated back to the protocol's values here, so
// casting them directly would list wrong ones.
bool OutboundStreamService::ExtractAes67WorkerOutboundStream(const std::shared_ptr<OutboundStream>& stream,
                                                             audio_worker::OutboundAudioStream* out) {
  const OutboundStream::SessionInfo& session = stream->session_info();
  out->set_session_id(session.session_id);
  out->set_session_version(static_cast<std::int32_t>(session.session_version));
  out->set_number_of_channels(stream->get_channel_count());
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate()));
  out->set_stream_name(session.name);
  out->set_packet_time_custom_microseconds(stream->packet_time_custom_us());
  out->set_provisioned_at(static_cast<std::int64_t>(session.provisioned_at));
  out->set_encryption(static_cast<audio_worker::EncryptionMethod>(stream->encryption_method()));
  out->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(stream->audio_format())));
  out->set_packet_time(static_cast<audio_worker::PacketTime>(
      stream_codes::PacketTimeOfCode(static_cast<std::uint64_t>(stream->packet_time()))));
  // One entry per destination in the engine's order, none skipped. The listing's live status and
  // the destination index of the activity messages both depend on these positions.
  for (const RemoteAddressConfig& d : session.destinations) {
    auto* address = out->add_destination_addresses();
    address->set_ip_address(d.ip_address);
    address->set_port(d.port);
    address->set_destination_interface_address(d.destination_interface_address);
    address->set_transport_protocol(
        static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(d.transport_protocol)));
    address->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(d.tcp_role)));
    // Only transport code 6 lists SRT settings; for other transports the field stays unset.
    if (d.transport_protocol == 6)
      ServiceUtils::srtSettingsConfigToProtoSrtSettings(d.srt_settings, address->mutable_srt_settings());
    d.write_media_transport(address);
    // Security the stream's encryption method gave the destination is the
    // method's: listed (and so stored and fetched) it would go on sealing
    // the destination after a client turned the method off.
    if (d.security.method != 0 && !d.security_of_stream) d.security.ToProto(address->mutable_security());
  }
  orvex::EventOwners::Instance().AppendActivator(out->mutable_activators(), kEntityTypeOutboundChannel,
                                                 session.session_id);
  orvex::ExtractConcealment(*stream, out);
  return true;
}

// ------------------------------------------------------------------- routes

std::optional<audio_worker::AudioActionStatus> OutboundStreamService::DestinationRefusal(
    const char* caller, const audio_worker::AudioStreamChannelAssociation& association) const {
  // Routes are made into this core's own streams. A destination naming
  // another core's stream was read by its number alone, and the route made
  // into (or taken off) this core's stream of that number.
  const audio_worker::AudioChannel& into = association.destination_channel();
  if (MeshChannels::Instance().IsRemote(into)) {
    LOG(ERROR) << caller << ": refusing the route into OUT:" << into.session_id() << "/" << into.channel_index()
               << " of core " << into.core_id() << ", another core's stream; routes go into this core's own streams";
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // A mesh send carries what its core exports, routed by the mesh router
  // alone: a client's source added to it was heard on the other core under
  // the exported entity, and a route taken off it left that core silent.
  const AudioChannelKey destination = DestinationKey(association.destination_channel());
  // An empty optional tells the caller to go on; a status is to be returned as it is. The three
  // route operations ask this first, so a refused destination does not reach the mesh or the
  // engine.
  if (!worker_->RoutesOwned(destination)) return std::nullopt;
  LOG(ERROR) << caller << ": refusing a route into OUT:" << EntityKeySession(destination.key) << "/"
             << destination.channel_index << ", a stream the engine opened and routes itself";
  return audio_worker::AUDIO_ACTION_STATUS_INVALID;
}

// Checks the destination, then the source, and only then turns the source into a local channel. A
// refusal of either is INVALID; a channel the mesh cannot give now, or a route the engine does not
// take, is FAIL. Unlike the start-up restore, this does not put the route among the pending ones.
audio_worker::AudioActionStatus OutboundStreamService::AddSourceChannel(
    const audio_worker::AudioStreamChannelAssociation& association) {
  const audio_worker::AudioChannel& wanted = association.source_channel();
  if (const auto refused = DestinationRefusal("AddSourceChannel", association)) return *refused;
  if (const std::string problem = RunningRouteSources(worker_).Problem(wanted); !problem.empty()) {
    LOG(ERROR) << "AddSourceChannel: refusing the route to OUT:" << association.destination_channel().session_id()
               << "/" << association.destination_channel().channel_index() << ", " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  AudioChannelKey source;
  std::string error;
  // For a source on another core this yields the key of the channel it arrives on here. That key
  // is what the engine routes, while the log keeps the other core's number.
  if (!MeshChannels::Instance().ToLocal(wanted, &source, &error)) {
    LOG(ERROR) << "AddSourceChannel: core " << wanted.core_id() << " " << wanted.session_id() << "/"
               << wanted.channel_index() << ": " << error;
    return kFail;
  }
  const AudioChannelKey destination = DestinationKey(association.destination_channel());
  // The requested level is limited before it is logged and used, so the log shows the gain the
  // route really gets.
  const float gain = orvex::gain::clampDb(association.gain(), "gain");
  LOG(INFO) << "AddSourceChannel: OUT:" << EntityKeySession(destination.key) << "/" << destination.channel_index
            << " <-- " << (wanted.core_id() != 0 ? "core " + std::to_string(wanted.core_id()) + " " : "")
            << KeyText(source) << " gain: " << gain;
  if (worker_->AddChannelToOutboundStream(source, destination, gain)) return kSuccess;
  LOG(ERROR) << "AddSourceChannel: could not route " << KeyText(source) << " to OUT:"
             << EntityKeySession(destination.key) << "/" << destination.channel_index;
  return kFail;
}

// Tries the pending routes first, then the installed ones. If no pending route matches, a remote
// source goes on to the second part, because its route may have been installed already.
audio_worker::AudioActionStatus OutboundStreamService::AdjustSourceChannelLevel(
    const audio_worker::AudioStreamChannelAssociation& association) {
  if (const auto refused = DestinationRefusal("AdjustSourceChannelLevel", association)) return *refused;
  // A route from another core that still waits for its mesh channel takes
  // the level it is to be made at, as it is listed and stored.
  if (MeshChannels::Instance().IsRemote(association.source_channel()) &&
      MeshChannels::Instance().SetPendingGain(association)) {
    LOG(INFO) << "AdjustSourceChannelLevel: the pending route OUT:" << association.destination_channel().session_id()
              << "/" << association.destination_channel().channel_index() << " <-- core "
              << association.source_channel().core_id() << " " << association.source_channel().session_id() << "/"
              << association.source_channel().channel_index() << " waits at gain "
              << orvex::gain::clampDb(association.gain(), "gain");
    return kSuccess;
  }
  AudioChannelKey source;
  if (!MeshChannels::Instance().FindLocal(association.source_channel(), &source)) return kFail;
  const AudioChannelKey destination = DestinationKey(association.destination_channel());
  const float gain = orvex::gain::clampDb(association.gain(), "gain");
  LOG(INFO) << "AdjustSourceChannelLevel: OUT:" << EntityKeySession(destination.key) << "/"
            << destination.channel_index << " <-- " << KeyText(source) << " gain: " << gain;
  return worker_->AdjustLevelOfInboundChannelToOutboundAudioStream(source, destination, gain) ? kSuccess : kFail;
}

// Removes a route for good, including what panel keys and party lines hold on it. The order is:
// cancel a pending route, note the holders, remove the client's route, unlatch the holders, then
// look again. A route that something still holds at the end is answered with FAIL, because the
// audio would go on.
audio_worker::AudioActionStatus OutboundStreamService::RemoveSourceChannel(
    const audio_worker::AudioStreamChannelAssociation& association) {
  if (const auto refused = DestinationRefusal("RemoveSourceChannel", association)) return *refused;
  // A route from another core that still waits for its mesh channel is
  // cancelled: it is neither installed later nor stored.
  if (MeshChannels::Instance().IsRemote(association.source_channel()) &&
      MeshChannels::Instance().RemovePending(association)) {
    LOG(INFO) << "RemoveSourceChannel: cancelled the pending route OUT:"
              << association.destination_channel().session_id() << "/"
              << association.destination_channel().channel_index() << " <-- core "
              << association.source_channel().core_id() << " " << association.source_channel().session_id() << "/"
              << association.source_channel().channel_index();
    return kSuccess;
  }
  AudioChannelKey source;
  if (!MeshChannels::Instance().FindLocal(association.source_channel(), &source)) return kFail;
  const AudioChannelKey destination = DestinationKey(association.destination_channel());
  LOG(INFO) << "RemoveSourceChannel: OUT:" << EntityKeySession(destination.key) << "/" << destination.channel_index
            << " <-- " << KeyText(source);
  // The holders are read before the removal, which may change what the crosspoint holds. The same
  // read tells whether there is a route at all.
  bool present = false;
  const Holders holders = CrosspointActivators(source, destination, &present);
  // The stream's own removal accepts a route that is not there; a client
  // asking to remove a route of an outbound stream that has none learns it.
  if (!present && RouteSinkKindOf(destination) == RouteSinkKind::kOutboundStream) return kFail;
  if (!worker_->RemoveChannelFromOutboundStream(source, destination)) return kFail;
  // With no panel key or party line on the crosspoint the engine's own removal was enough, and
  // there is nothing to unlatch or look at again.
  if (holders.panel_keys.empty() && holders.party_lines.empty()) return kSuccess;
  PanelUnlatch unlatch;
  {
    // The callback is copied under the lock and called without it. Calling it while holding the
    // lock would block SetPanelUnlatch for as long as the unlatching takes, and would deadlock if
    // the callback led back there.
    std::lock_guard hold(unlatch_mutex_);
    unlatch = unlatch_;
  }
  // Without a callback nothing is released and the count is 0; the second look then finds the
  // holders still there and the answer is FAIL.
  const std::uint64_t released = unlatch ? unlatch(source, destination, holders.panel_keys, holders.party_lines) : 0;
  bool still = false;
  // Only the presence matters this time. If a panel key was the last holder and has been
  // unlatched, the crosspoint has no tags left, still is false and the answer is SUCCESS.
  CrosspointActivators(source, destination, &still);
  LOG(INFO) << "RemoveSourceChannel: unlatched " << released << " panel key(s) on the crosspoint"
            << (still ? "; something else still routes it" : "");
  return still ? kFail : kSuccess;
}

// Can be called while requests are being served: a removal already under way uses the callback it
// copied, later ones the new one. An empty function turns unlatching off.
void OutboundStreamService::SetPanelUnlatch(PanelUnlatch unlatch) {
  std::lock_guard hold(unlatch_mutex_);
  unlatch_ = std::move(unlatch);
}

OutboundStreamService::Holders OutboundStreamService::PanelActivatorsOf(
    const std::vector<Orvex::StreamActivator>& tags) {
  Holders holders;
  for (const Orvex::StreamActivator& tag : tags) {
    if (tag.type == kEntityTypePanelKey) {
      const std::pair<std::uint32_t, std::uint32_t> key{EntityKeySession(tag.owner),
                                                        static_cast<std::uint32_t>(tag.index)};
      if (std::find(holders.panel_keys.begin(), holders.panel_keys.end(), key) == holders.panel_keys.end())
        holders.panel_keys.push_back(key);
    } else if (tag.type == kEntityTypePartyLine) {
      const std::uint32_t line = EntityKeySession(tag.owner);
      if (std::find(holders.party_lines.begin(), holders.party_lines.end(), line) == holders.party_lines.end())
        holders.party_lines.push_back(line);
    }
  }
  return holders;
}

// Reads who holds one crosspoint of an outbound stream. present is false unless the stream runs,
// the channel exists and the source has at least one tag there. A result without holders can still
// have present set to true, when only holders of other kinds are on the route.
OutboundStreamService::Holders OutboundStreamService::CrosspointActivators(const AudioChannelKey& source,
                                                                          const AudioChannelKey& destination,
                                                                          bool* present) const {
  *present = false;
  if (!outbound_ || RouteSinkKindOf(destination) != RouteSinkKind::kOutboundStream) return {};
  const std::shared_ptr<OutboundStream> stream = outbound_->GetOutboundStream(EntityKeySession(destination.key));
  if (!stream) return {};
  const std::vector<Orvex::AudioData::Tags> tags = stream->get_audio_activators();
  // The index comes from a client, so it may be negative or beyond the stream's channels. The sign
  // is tested first, since a negative number cast to an unsigned size would turn into a huge one.
  if (destination.channel_index < 0 || static_cast<std::size_t>(destination.channel_index) >= tags.size()) return {};
  const auto& channel = tags[static_cast<std::size_t>(destination.channel_index)];
  const auto it = channel.find(source);
  // An entry with no tags left counts as no route.
  if (it == channel.end() || it->second.empty()) return {};
  *present = true;
  return PanelActivatorsOf(it->second);
}

grpc::ServerUnaryReactor* OutboundStreamService::AddSourceChannelsToOutboundAudioStream(
    grpc::CallbackServerContext* context, const audio_worker::AddSourceChannelsToOutboundAudioStreamRequest* request,
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse* response) {
  // Held in a named variable for the whole batch. As a temporary it would be destroyed at the end
  // of this statement, before the first association is handled. The other route calls below do the
  // same.
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::AddSourceChannelsToOutboundAudioStream", request, response,
                  request->associations(), [this](const auto& a) { return AddSourceChannel(a); });
}

grpc::ServerUnaryReactor* OutboundStreamService::RemoveSourceChannelsFromOutboundAudioStream(
    grpc::CallbackServerContext* context,
    const audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest* request,
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse* response) {
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::RemoveSourceChannelsFromOutboundAudioStream", request, response,
                  request->associations(), [this](const auto& a) { return RemoveSourceChannel(a); });
}

grpc::ServerUnaryReactor* OutboundStreamService::AdjustLevelOfSourceChannelsToOutboundAudioStream(
    grpc::CallbackServerContext* context,
    const audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest* request,
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse* response) {
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::AdjustLevelOfSourceChannelsToOutboundAudioStream", request,
                  response, request->associations(), [this](const auto& a) { return AdjustSourceChannelLevel(a); });
}

grpc::ServerUnaryReactor* OutboundStreamService::AddInboundChannelsToOutboundAudioStream(
    grpc::CallbackServerContext* context, const audio_worker::AddInboundChannelsToOutboundAudioStreamRequest* request,
    audio_worker::AddInboundChannelsToOutboundAudioStreamResponse* response) {
  // The deprecated calls differ from the current ones only in their message types and in the field
  // holding the associations. They run the same operations, so a route added through one can be
  // changed or removed through the other.
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::AddInboundChannelsToOutboundAudioStream (deprecated)", request,
                  response, request->outbound_channel_associations(),
                  [this](const auto& a) { return AddSourceChannel(a); });
}

grpc::ServerUnaryReactor* OutboundStreamService::RemoveInboundChannelsFromOutboundAudioStream(
    grpc::CallbackServerContext* context,
    const audio_worker::RemoveInboundChannelsFromOutboundAudioStreamRequest* request,
    audio_worker::RemoveInboundChannelsFromOutboundAudioStreamResponse* response) {
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::RemoveInboundChannelsFromOutboundAudioStream (deprecated)",
                  request, response, request->outbound_channel_associations(),
                  [this](const auto& a) { return RemoveSourceChannel(a); });
}

// Takes the request type of the deprecated Add call; only the gain of the existing route is
// changed, and no route is made.
grpc::ServerUnaryReactor* OutboundStreamService::AdjustLevelOfInboundChannelsToOutboundAudioStream(
    grpc::CallbackServerContext* context, const audio_worker::AddInboundChannelsToOutboundAudioStreamRequest* request,
    audio_worker::AddInboundChannelsToOutboundAudioStreamResponse* response) {
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::AdjustLevelOfInboundChannelsToOutboundAudioStream (deprecated)",
                  request, response, request->outbound_channel_associations(),
                  [this](const auto& a) { return AdjustSourceChannelLevel(a); });
}

grpc::ServerUnaryReactor* OutboundStreamService::AddGeneratedToneChannelsToOutboundAudioStream(
    grpc::CallbackServerContext* context,
    const audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest* request,
    audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse* response) {
  // Tone routes go through ToneAssociation and then the ordinary path, so the refusals and
  // statuses are those of any other source.
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::AddGeneratedToneChannelsToOutboundAudioStream (deprecated)",
                  request, response, request->tone_channel_associations(),
                  [this](const auto& t) { return AddSourceChannel(ToneAssociation(t)); });
}

grpc::ServerUnaryReactor* OutboundStreamService::RemoveGeneratedToneChannelsFromOutboundAudioStream(
    grpc::CallbackServerContext* context,
    const audio_worker::RemoveGeneratedToneChannelsFromOutboundAudioStreamRequest* request,
    audio_worker::RemoveGeneratedToneChannelsFromOutboundAudioStreamResponse* response) {
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  return EachItem(context, "OutboundStreamService::RemoveGeneratedToneChannelsFromOutboundAudioStream (deprecated)",
                  request, response, request->tone_channel_associations(),
                  [this](const auto& t) { return RemoveSourceChannel(ToneAssociation(t)); });
}

// Hides the streams the engine opened itself, except a browser's listen stream. This is wider than
// the stream listing, which leaves that one out too, so a client can see routes of a stream it
// does not find among the listed ones.
bool OutboundStreamService::VisibleToRouteViews(const OutboundStream& stream) {
  return !stream.infrastructure.load() || stream.browser_listen.load();
}

// Writes one association per source mixed into each channel. With only_saved set the result is
// what should be stored: routes held only by parties are left out and the rest carry their saved
// level. Without it the routes are given as they play now. Always returns true.
bool OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(
    const std::shared_ptr<OutboundStream>& stream,
    google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation>* out, bool only_saved) {
  const std::vector<Orvex::AudioData::MixList> mixes = stream->get_audio_channels();
  // The tags are fetched only when they are needed. They come from a separate read, so a route may
  // have changed since the mixes were taken; the size check and the lookups below allow for a
  // channel or source without tags.
  const std::vector<Orvex::AudioData::Tags> tags = only_saved ? stream->get_audio_activators()
                                                              : std::vector<Orvex::AudioData::Tags>{};
  const std::uint32_t session = stream->session_info().session_id;
  for (std::size_t c = 0; c < mixes.size(); ++c) {
    for (const auto& [applied, source] : mixes[c]) {
      if (source == nullptr) continue;
      // The level now applied stands unless the tags give a saved one, so a route without tags is
      // stored as it plays.
      float gain = applied;
      if (only_saved && c < tags.size()) {
        const auto it = tags[c].find(AudioChannelKey{source->key(), source->channel_index()});
        if (it != tags[c].end() && Orvex::HeldOnlyByItsParties(it->second)) continue;
        // Saved at the level its saved holders asked for, not at a louder
        // party line's or panel key's that a restore does not give back to them.
        if (it != tags[c].end() && !it->second.empty()) gain = Orvex::SavedRouteLevel(it->second);
      }
      auto* association = out->Add();
      association->set_gain(gain);
      auto* destination = association->mutable_destination_channel();
      destination->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      destination->set_session_id(session);
      destination->set_channel_index(static_cast<std::int32_t>(c));
      AudioChannelToProto(*source, association->mutable_source_channel());
    }
  }
  return true;
}

// A stream that is unknown or hidden from route views gives OK with user_data and an empty list,
// not an error; a client cannot tell the two apart from this answer.
grpc::ServerUnaryReactor* OutboundStreamService::GetOutboundStreamChannelAssociations(
    grpc::CallbackServerContext* context, const audio_worker::GetOutboundStreamChannelAssociationsRequest* request,
    audio_worker::GetOutboundStreamChannelAssociationsResponse* response) {
  LOG(INFO) << "OutboundStreamService::GetOutboundStreamChannelAssociations";
  response->set_user_data(request->user_data());
  const std::shared_ptr<OutboundStream> stream = outbound_ ? outbound_->GetOutboundStream(request->session_id()) : nullptr;
  if (!stream || !VisibleToRouteViews(*stream)) return FinishOk(context);
  auto* list = response->mutable_outbound_channel_associations();
  ExtractAes67WorkerOutboundChannelAssociations(stream, list, false);
  const std::vector<float> levels = stream->get_levels();
  for (auto& association : *list) {
    const auto c = static_cast<std::size_t>(association.destination_channel().channel_index());
    // The level belongs to the destination channel, so several sources into one channel show the
    // same value. A channel with no measured level reads -72.
    association.mutable_destination_channel()->set_current_volume(c < levels.size() ? levels[c] : -72.0f);
    // Done on the answer only, after the extraction, so that a source arriving over the mesh is
    // shown to the client in the mesh's terms. Stored associations come straight from the
    // extraction without this step.
    MeshChannels::Instance().ToMesh(association.mutable_source_channel());
  }
  return FinishOk(context);
}

// The message has a single address, and each destination overwrites it, so a stream with several
// shows its last one. Clearing first keeps media settings of an earlier destination from remaining
// in it. A stream without destinations gets an empty address.
void OutboundStreamService::ExtractOutboundStreamActivator(OutboundStream& stream,
                                                          audio_worker::OutboundStreamActivator* out) {
  auto* address = out->mutable_address();
  for (const RemoteAddressConfig& d : stream.session_info().destinations) {
    address->Clear();
    address->set_ip_address(d.ip_address);
    address->set_port(d.port);
    address->set_destination_interface_address(d.destination_interface_address);
    // An AVB destination is shown as the listing shows it: by its AVB
    // settings, not by the made-up address and port the engine keys it under.
    d.write_media_transport(address);
  }
  orvex::ExtractChannelActivators(stream, SteadyNowNs(), out);
}

// The same views that the activator stream sends as creation entries, taken once. Streams are
// added in the order of the engine's map, without those hidden from route views.
grpc::ServerUnaryReactor* OutboundStreamService::GetOutboundStreamAudioActivators(
    grpc::CallbackServerContext* context, const audio_worker::GetOutboundStreamAudioActivatorsRequest* request,
    audio_worker::GetOutboundStreamAudioActivatorsResponse* response) {
  LOG(INFO) << "OutboundStreamService::GetOutboundStreamAudioActivators";
  response->set_user_data(request->user_data());
  for (const auto& [id, stream] : worker_->GetOutboundStreams()) {
    if (VisibleToRouteViews(*stream)) ExtractOutboundStreamActivator(*stream, response->add_activators());
  }
  return FinishOk(context);
}

// ----------------------------------------------------------- server streams

grpc::ServerWriteReactor<audio_worker::GetOutboundAudioStreamsActivityResponse>*
OutboundStreamService::GetOutboundAudioStreamsActivity(grpc::CallbackServerContext* /*context*/,
                                                       const audio_worker::GetOutboundAudioStreamActivityRequest* request) {
  LOG(INFO) << "OutboundStreamService::GetOutboundAudioStreamsActivity";
  // No pointer is kept here: the writer is reachable through gRPC and, until it closes, through
  // the ticker. It shares the ticker, so the ticker's lifetime is not tied to the service alone.
  return new OutboundActivityWriter(activity_, *request);
}

grpc::ServerWriteReactor<audio_worker::StreamOutboundStreamAudioActivatorsResponse>*
OutboundStreamService::StreamOutboundStreamAudioActivators(
    grpc::CallbackServerContext* /*context*/, const audio_worker::GetOutboundStreamAudioActivatorsRequest* /*request*/) {
  // The constructor registers the listener and queues the present views, so the opening entries
  // are on their way before gRPC has the reactor back.
  auto* writer = new ActivatorStreamWriter(worker_);
  LOG(INFO) << "OutboundStreamService::StreamOutboundStreamAudioActivators";
  return writer;
}

std::unique_ptr<grpc::Service> MakeOutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                                         std::shared_ptr<OutboundStreamManager> outbound,
                                                         std::shared_ptr<AES67Worker> worker) {
  return std::make_unique<OutboundStreamService>(std::move(channels), std::move(outbound), std::move(worker));
}

// Without a worker nothing can be started, which counts as success only when there was nothing to
// start.
bool ApplyOutboundStreamConfig(const std::vector<OutboundAudioStreamConfig>& records,
                               const std::shared_ptr<AES67Worker>& worker) {
  if (!worker) return records.empty();
  return OutboundStreamService::ApplyConfig(records, worker) == kSuccess;
}

// Decides whether a stored route whose remote source cannot be opened yet may wait. True means it
// is now among the pending routes, false that it was dropped with a logged reason. The destination
// must run already, so the streams have to be restored before their routes.
bool KeepConfiguredRoutePending(const std::string& caller, const audio_worker::AudioStreamChannelAssociation& association,
                                const std::string& why, const std::shared_ptr<AES67Worker>& worker) {
  const audio_worker::AudioChannel& source = association.source_channel();
  const std::uint32_t stream = association.destination_channel().session_id();
  if (worker && worker->RoutesOwned(DestinationKey(association.destination_channel()))) {
    LOG(ERROR) << caller << ": route from core " << source.core_id() << " " << source.session_id() << "/"
               << source.channel_index() << " into outbound stream " << stream
               << ", a stream the engine opened and routes itself: not kept";
    return false;
  }
  // A missing worker ends here too: the ownership test above is skipped for it, and no stream can
  // be shown to run.
  if (!worker || !worker->GetOutboundStreams().contains(stream)) {
    LOG(ERROR) << caller << ": route from core " << source.core_id() << " " << source.session_id() << "/"
               << source.channel_index() << " into outbound stream " << stream
               << ", which does not run: not kept";
    return false;
  }
  // A route from a channel no core can send would be listed and stored while
  // it waited for good.
  if (const std::string never =
          MeshShares::NeverSentProblem(source.core_id(), source.entity_type(), source.channel_index());
      !never.empty()) {
    LOG(ERROR) << caller << ": route from core " << source.core_id() << " " << source.session_id() << "/"
               << source.channel_index() << " into outbound stream " << stream << ": " << never << ", not kept";
    return false;
  }
  LOG(WARNING) << caller << ": route from core " << source.core_id() << " kept pending: " << why;
  // The association is kept with the other core's numbers, not a local key, as no local channel
  // exists for it yet. From here AdjustSourceChannelLevel and RemoveSourceChannel can find it as a
  // pending route.
  MeshChannels::Instance().AddPending(association);
  return true;
}

// Restores stored routes one by one and carries on after a failure. The result is true when each
// route was installed or kept pending; a route left waiting for another core is not a failure.
// Without a worker only an empty list succeeds.
bool ApplyInboundChannelAssociationsConfig(const std::vector<InboundChannelAssociationsConfig>& records,
                                           const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "OutboundStreamService::ApplyInboundChannelAssociationsConfig";
  if (!worker) return records.empty();
  bool all = true;
  for (const InboundChannelAssociationsConfig& route : records) {
    // Taken from the record as a channel of this core. For a route from another core this is only
    // a starting value, which ToLocal replaces below before it is used.
    AudioChannelKey source{MakeEntityKey(route.source_channel.session_id, route.source_channel.entity_type),
                           route.source_channel.channel_index};
    // A route from another core's channel goes through its mesh receive, or
    // waits among the pending routes until the mesh can open it.
    if (route.source_core_id != 0) {
      audio_worker::AudioStreamChannelAssociation association;
      route.ToProto(&association);
      std::string error;
      if (!MeshChannels::Instance().ToLocal(association.source_channel(), &source, &error)) {
        // Whether it was kept or dropped, the route is finished here: going on would install it
        // with a source key that belongs to another core's numbering.
        if (!KeepConfiguredRoutePending("ApplyConfig", association, error, worker)) all = false;
        continue;
      }
    }
    const AudioChannelKey destination{
        MakeEntityKey(route.destination_channel.session_id, route.destination_channel.entity_type),
        route.destination_channel.channel_index};
    LOG(INFO) << "ApplyConfig: InboundChannelAssociations source_address: " << route.source_channel.channel_index
              << ", dest address: " << route.destination_channel.session_id << ", gain: " << route.gain;
    if (worker->AddChannelToOutboundStream(source, destination, route.gain)) continue;
    LOG(ERROR) << "ApplyConfig: could not restore the route OUT:" << route.destination_channel.session_id << "/"
               << route.destination_channel.channel_index << " <-- IN:" << route.source_channel.session_id << "/"
               << route.source_channel.channel_index;
    all = false;
  }
  return all;
}

// Gives other services the listing without the generated service class. The function holds a plain
// pointer, so it must not be called after the service is destroyed. For any other service it
// returns an empty function, which the receiver has to test before calling.
std::function<void(audio_worker::GetOutboundAudioStreamsResponse*)> OutboundStreamListerOf(grpc::Service& service,
                                                                                           bool with_duplex_halves) {
  auto* outbound = dynamic_cast<OutboundStreamService*>(&service);
  if (outbound == nullptr) return {};
  return [outbound, with_duplex_halves](audio_worker::GetOutboundAudioStreamsResponse* response) {
    outbound->BuildOutboundStreams(response, with_duplex_halves);
  };
}

// Passes the callback on to the service built above; for a service of another type the call has no
// effect and the callback is discarded.
void SetOutboundPanelUnlatch(grpc::Service& service, OutboundStreamService::PanelUnlatch unlatch) {
  if (auto* outbound = dynamic_cast<OutboundStreamService*>(&service)) outbound->SetPanelUnlatch(std::move(unlatch));
}
