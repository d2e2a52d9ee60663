/*
 * Turns gRPC requests into calls on the SIP manager's user agents and sends the agents' events
 * back to clients over open streams. A unary handler checks its request, finds the agent, acts on
 * it, and writes its outcome into the response before Done finishes the RPC. Events take the other
 * path: the manager's callbacks and a periodic thread build a message and hand it to a Listeners
 * object, which queues it on each registered Writer. The Listeners objects are the state shared
 * between gRPC, the SIP callbacks and the status thread, and each one is guarded by its own mutex.
 * The constructor installs the callbacks and then starts the thread; the destructor stops the
 * thread first and then clears the callbacks.
 */
#include "RpcServer/audio/SipUserAgentService.h"
#include "config/UnrestoredRemovals.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "mesh/MeshChannels.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "sip/SipText.h"
#include "sip/SipUserAgent.h"
#include "sip/SipUserAgentManager.h"
#include "auth/GrpcAuthCredentials.h"
#include "config/Gain.h"
#include "config/SipAccountConfig.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"

namespace {

// The wait between two status updates. It starts when the previous update has been queued, so an
// update that takes 50 ms to build gives a spacing of about 1.05 s.
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// Outcomes of an action travel in the response body while the gRPC status stays OK. INVALID is for
// a request that can't be carried out as it stands, such as an empty field or an unknown session
// id; FAIL is for a missing manager or an action that did not succeed.
constexpr auto kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr auto kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr auto kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;

// Ends a unary RPC through the context's default reactor. Finish hands the response to gRPC, so a
// handler must have written every response field before it calls this and must not touch the
// response afterwards.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context, grpc::Status status = grpc::Status::OK) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// Entity types a source channel may name (others become 0, no channel).
std::uint32_t SourceEntityType(std::int64_t type) {
  // The range is tested on the 64-bit value before the cast. A type of 4294967297 therefore
  // becomes 0; cast first, it would wrap to 1 and name a real entity type. 17 lies in the gap and
  // becomes 0, while 18 passes.
  return (type >= 1 && type <= 16) || type == 18 ? static_cast<std::uint32_t>(type) : 0;
}

bool IsDtmfKey(char key) { return SipUserAgent::DtmfEventOf(key).has_value(); }

// Wall-clock time, because the value goes to clients as a Unix timestamp. Call durations use the
// steady clock instead, see BuildStatusUpdate.
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The user agent of session_id; none when the SIP manager is missing (status
// FAIL) or no account has that session (INVALID), or, with in_call, when the
// agent has no call (INVALID).
// `why`, when given, gets the reason for the client.
template <typename Response>
std::shared_ptr<SipUserAgent> FindAgent(const std::shared_ptr<AES67Worker>& worker, std::uint32_t session_id,
                                        Response* response, bool in_call, std::string* why = nullptr) {
  // The response is written only on failure, so on success the status that the caller set
  // beforehand still stands until the caller replaces it. The shared_ptr returned keeps the agent
  // alive for the caller's use even if the account is removed meanwhile.
  const auto manager = worker ? worker->GetSipManager() : nullptr;
  if (!manager) {
    response->set_status(kFail);
    if (why) *why = "This core has no SIP user agents.";
    return nullptr;
  }
  auto agent = manager->GetSipUserAgent(session_id);
  if (!agent) {
    LOG(ERROR) << "SIP user agent not found for session_id: " << session_id;
    response->set_status(kInvalid);
    if (why) *why = "No SIP account has the session id " + std::to_string(session_id) + ".";
    return nullptr;
  }
  // This tells only that there was a call at this moment. The call can end before the caller acts
  // on the agent, so the action that follows still has to cope with that.
  if (in_call && !agent->hasCallSession()) {
    LOG(WARNING) << "No active call for session_id: " << session_id;
    response->set_status(kInvalid);
    if (why) *why = "The SIP account of session id " + std::to_string(session_id) + " has no call.";
    return nullptr;
  }
  return agent;
}

}  // namespace

template <typename T>
void SipUserAgentService::Listeners<T>::Send(T message) {
  // OnClosing takes the same mutex to erase a writer, so no writer can leave the list while the
  // loop is using its raw pointer. The mutex is not recursive: code that already holds it must not
  // call Send.
  std::lock_guard hold(mutex);
  for (Writer<T>* writer : writers) {
    // The one message object is stamped again for each stream. With two clients that opened with
    // user_data 7 and 9, the first is sent the message with 7 and the second the same content with
    // 9.
    message.set_user_data(writer->user_data());
    writer->Send(message);
  }
}

template <typename T>
void SipUserAgentService::Writer<T>::OnClosing() {
  std::lock_guard hold(listeners_->mutex);
  // Makes a repeated call harmless: the writer is taken out of the list, and the disconnect
  // logged, only once.
  if (closed_) return;
  closed_ = true;
  auto& writers = listeners_->writers;
  writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
  LOG(INFO) << "SipUserAgentService::" << name_ << " - client disconnected";
}

SipUserAgentService::SipUserAgentService(std::shared_ptr<AES67Worker> worker,
                                         std::shared_ptr<AudioChannelManager> channels,
                                         SipAccountsAdded accounts_added)
    : channels_(std::move(channels)),
      worker_(std::move(worker)),
      accounts_added_(std::move(accounts_added)),
      incoming_(std::make_shared<Listeners<audio_worker::IncomingCallNotification>>()),
      status_(std::make_shared<Listeners<audio_worker::SipStatusUpdate>>()),
      dtmf_(std::make_shared<Listeners<audio_worker::DtmfEvent>>()) {
  // The callbacks capture the shared Listeners objects and not `this`, so they touch no member of
  // the service. Without a worker or a manager, none are installed and the event streams stay
  // silent, while the status thread still runs and sends empty updates.
  if (const auto manager = worker_ ? worker_->GetSipManager() : nullptr) {
    manager->SetIncomingCallCallback([incoming = incoming_](std::uint32_t session_id, const std::string& from_uri,
                                                            const std::string& from_name, const std::string& call_id) {
      audio_worker::IncomingCallNotification note;
      note.set_session_id(session_id);
      note.set_from_uri(from_uri);
      note.set_from_display_name(from_name);
      note.set_call_id(call_id);
      std::size_t open = 0;
      {
        // The count is taken in a scope of its own because Send locks the same mutex. It serves
        // only the log line: a stream that opens or closes between the count and Send makes the
        // two differ.
        std::lock_guard hold(incoming->mutex);
        open = incoming->writers.size();
      }
      incoming->Send(std::move(note));
      LOG(INFO) << "Notified " << open << " active stream(s) about incoming call on session_id: " << session_id
                << " from: " << EscapeForLog(from_uri);
    });
    manager->SetDtmfCallback([dtmf = dtmf_](std::uint32_t session_id, char key, std::uint32_t duration_ms) {
      audio_worker::DtmfEvent event;
      event.set_session_id(session_id);
      event.set_key(std::string(1, key));
      event.set_duration_ms(duration_ms);
      // Stamped once, when the callback runs, so all streams report the same time for one key
      // press, however long the message then waits in a stream's queue.
      event.set_received_unix_ms(UnixMs());
      dtmf->Send(std::move(event));
    });
  }
  // Started last, since the thread uses worker_ and status_ at once and waits on the stop members.
  // All of these are initialised before the constructor's body runs.
  status_thread_ = std::thread([this] { StatusThread(); });
}

SipUserAgentService::~SipUserAgentService() {
  {
    // The flag is changed under the mutex that the thread holds while it tests the flag. Without
    // it, the notification could fall between that test and the start of the wait, and the thread
    // would notice the stop only after its period ran out.
    std::lock_guard hold(stop_mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  // The join has to come before any member is destroyed, because the thread reads worker_ and
  // status_. It can last as long as one status update that is already being built.
  if (status_thread_.joinable()) status_thread_.join();
  // The manager outlives the service: its callbacks no longer reach the streams.
  if (const auto manager = worker_ ? worker_->GetSipManager() : nullptr) {
    manager->SetIncomingCallCallback({});
    manager->SetDtmfCallback({});
  }
}

void SipUserAgentService::StatusThread() {
  std::unique_lock hold(stop_mutex_);
  // wait_for returns the predicate's value: false when the period has passed, which sends an
  // update, and true once stop_ is set, which ends the loop. The predicate is tested before
  // blocking, so a stop that arrives during an update ends the thread without another wait.
  while (!stop_changed_.wait_for(hold, kStatusPeriod, [this] { return stop_; })) {
    // The update is built without stop_mutex_, so the destructor can set stop_ at once and does
    // not wait here for the walk over all agents.
    hold.unlock();
    BuildAndSendStatusUpdate();
    hold.lock();
  }
}

// ---------------------------------------------------------------------------
// Accounts

grpc::ServerUnaryReactor* SipUserAgentService::AddSipAccounts(grpc::CallbackServerContext* context,
                                                              const audio_worker::AddSipAccountsRequest* request,
                                                              audio_worker::AddSipAccountsResponse* response) {
  LOG(INFO) << "SipUserAgentService::AddSipAccounts";
  response->set_user_data(request->user_data());
  // The manager may be null here without ending the request: the duplicate check below is then
  // skipped and AddSipUserAgent decides the outcome.
  const auto manager = worker_ ? worker_->GetSipManager() : nullptr;
  std::set<std::uint32_t> added;
  // Adds exactly one status for each account, in request order, which is how a client matches
  // them. Each early exit must therefore add its status before `continue`. A refused account does
  // not stop those after it, so a request can succeed in part.
  for (const audio_worker::SipAccount& account : request->accounts()) {
    if (!worker_) {
      LOG(ERROR) << "RTC manager not available";
      response->add_status(kFail);
      continue;
    }
    if (account.username().empty() || account.password().empty() || account.domain().empty()) {
      LOG(ERROR) << "Invalid SIP account: missing required fields (username, password, or domain)";
      response->add_status(kInvalid);
      continue;
    }
    // AccountRefusal returns the reason as text, and an empty string means that the account is
    // accepted.
    if (const std::string refusal = orvex::sip::AccountRefusal(SipAccountConfig(account)); !refusal.empty()) {
      LOG(ERROR) << "Invalid SIP account: " << refusal;
      response->add_status(kInvalid);
      continue;
    }
    // Tested inside the loop and not once up front, so each account is compared with the manager's
    // state after the earlier accounts of the same request have been handled.
    if (manager && manager->HasUsername(account.username())) {
      LOG(ERROR) << "Invalid SIP account: username " << account.username() << " is already in use";
      response->add_status(kInvalid);
      continue;
    }
    if (worker_->AddSipUserAgent(SipAccountConfig(account))) {
      LOG(INFO) << "Successfully added and registered SIP account for session_id: " << account.session_id();
      response->add_status(kSuccess);
      added.insert(account.session_id());
    } else {
      LOG(ERROR) << "Failed to add SIP account for session_id: " << account.session_id();
      response->add_status(kFail);
    }
  }
  // A configured party-line member on an added account's channel is on its
  // line from now, as after the next start.
  if (!added.empty() && accounts_added_) accounts_added_(added);
  return Done(context);
}

grpc::ServerUnaryReactor* SipUserAgentService::RemoveSipAccount(grpc::CallbackServerContext* context,
                                                                const audio_worker::RemoveSipAccountsRequest* request,
                                                                audio_worker::RemoveSipAccountsResponse* response) {
  LOG(INFO) << "SipUserAgentService::RemoveSipAccount";
  response->set_user_data(request->user_data());
  // One status per id, in request order. RemoveSipUserAgent runs first, as an argument; its result
  // goes through UnrestoredRemovals, and the value that Removed returns picks the status.
  for (const std::uint32_t id : request->session_ids()) {
    if (!worker_) {
      LOG(ERROR) << "RTC manager not available";
      response->add_status(kFail);
    } else if (UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kSipAccount, id, worker_->RemoveSipUserAgent(id))) {
      LOG(INFO) << "Successfully removed SIP account for session_id: " << id;
      response->add_status(kSuccess);
    } else {
      LOG(ERROR) << "Failed to remove SIP account for session_id: " << id;
      response->add_status(kFail);
    }
  }
  return Done(context);
}

// Fills the message from the agent's own configuration, then sets the session id to the key under
// which the manager lists the agent. It does not hide anything: a caller that answers a client has
// to clear the password itself, as GetSipAccounts does.
bool ExtractSipAccount(std::uint32_t session_id, const std::shared_ptr<SipUserAgent>& agent,
                       audio_worker::SipAccount* account) {
  agent->account().ToProto(account);
  account->set_session_id(session_id);
  const int transport = account->transport_protocol();
  // Keeps the transport within the values 1 to 6. A stored 0 or 7 is reported as
  // TRANSPORT_PROTOCOL_UNKNOWN.
  if (transport < 1 || transport > 6) account->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UNKNOWN);
  return true;
}

grpc::ServerUnaryReactor* SipUserAgentService::GetSipAccounts(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetSipAccountsRequest* request,
                                                              audio_worker::GetSipAccountsResponse* response) {
  LOG(INFO) << "SipUserAgentService::GetSipAccounts";
  response->set_user_data(request->user_data());
  // This response has no status field set here, so a missing worker or manager looks to the client
  // like an empty account list; only the log tells them apart.
  if (!worker_) {
    LOG(ERROR) << "RTC manager not available";
    return Done(context);
  }
  const auto manager = worker_->GetSipManager();
  if (!manager) {
    LOG(ERROR) << "SIP manager not available";
    return Done(context);
  }
  // Looked up once, since the caller's permission is the same for every account in the list.
  // Callers without it still get all accounts, but with the password cleared.
  const bool may_configure = orvex::CallerHolds(*context, orvex::Permission::kConfigure);
  for (const auto& [id, agent] : manager->GetSipUserAgents()) {
    audio_worker::SipAccount* account = response->add_accounts();
    ExtractSipAccount(id, agent, account);
    if (!may_configure) account->clear_password();
  }
  LOG(INFO) << "Returned " << response->accounts_size() << " SIP account(s)";
  return Done(context);
}

// ---------------------------------------------------------------------------
// Calls

grpc::ServerUnaryReactor* SipUserAgentService::MakeCall(grpc::CallbackServerContext* context,
                                                        const audio_worker::MakeCallRequest* request,
                                                        audio_worker::MakeCallResponse* response) {
  LOG(INFO) << "SipUserAgentService::MakeCall - session_id: " << request->session_id()
            << ", destination: " << EscapeForLog(request->destination_uri());
  response->set_user_data(request->user_data());
  // FAIL is the starting value, so the paths that only log, such as a non-zero result from call(),
  // need not set it. Paths with a more exact answer overwrite it.
  response->set_status(kFail);
  if (!worker_) return Done(context);
  if (request->destination_uri().empty()) {
    LOG(ERROR) << "Invalid destination URI: empty";
    response->set_status(kInvalid);
    return Done(context);
  }
  if (const std::string refusal = orvex::sip::UriRefusal(request->destination_uri()); !refusal.empty()) {
    LOG(ERROR) << "Invalid destination URI: " << refusal;
    response->set_status(kInvalid);
    return Done(context);
  }
  const auto agent = FindAgent(worker_, request->session_id(), response, false);
  if (!agent) return Done(context);
  // call() returns 0 when the call has been started. SUCCESS therefore does not mean that the far
  // end has answered; the status stream shows how the call goes on.
  if (const int result = agent->call(request->destination_uri()); result == 0) {
    LOG(INFO) << "Successfully initiated call from session_id " << request->session_id() << " to "
              << EscapeForLog(request->destination_uri());
    response->set_status(kSuccess);
  } else {
    LOG(ERROR) << "Failed to make call: " << result;
  }
  return Done(context);
}

grpc::ServerUnaryReactor* SipUserAgentService::EndCall(grpc::CallbackServerContext* context,
                                                       const audio_worker::EndCallRequest* request,
                                                       audio_worker::EndCallResponse* response) {
  LOG(INFO) << "SipUserAgentService::EndCall - session_id: " << request->session_id();
  response->set_user_data(request->user_data());
  response->set_status(kFail);
  // Having no call is INVALID here and not a silent success, so a second EndCall after the call is
  // gone gets INVALID.
  const auto agent = FindAgent(worker_, request->session_id(), response, true);
  if (!agent) return Done(context);
  agent->hangup();
  LOG(INFO) << "Successfully ended call for session_id: " << request->session_id();
  response->set_status(kSuccess);
  return Done(context);
}

grpc::ServerUnaryReactor* SipUserAgentService::SendDTMF(grpc::CallbackServerContext* context,
                                                        const audio_worker::SendDTMFRequest* request,
                                                        audio_worker::SendDTMFResponse* response) {
  const std::string& key = request->dtmf_key();
  LOG(INFO) << "SipUserAgentService::SendDTMF - session_id: " << request->session_id()
            << ", key: " << EscapeForLog(key);
  response->set_user_data(request->user_data());
  // Starts as INVALID, unlike the other call handlers, because the key checks below return with a
  // message and leave the status as it is.
  response->set_status(kInvalid);
  if (!worker_) {
    response->set_status(kFail);
    response->set_message("This core has no SIP user agents.");
    return Done(context);
  }
  if (key.empty()) {
    LOG(ERROR) << "Invalid DTMF key: empty";
    response->set_message("The DTMF key is empty.");
    return Done(context);
  }
  if (key.size() > 1) {
    LOG(ERROR) << "Invalid DTMF key: must be single character, got: " << EscapeForLog(key);
    response->set_message("A DTMF key is one character.");
    return Done(context);
  }
  if (!IsDtmfKey(key[0])) {
    LOG(ERROR) << "Invalid DTMF key: " << EscapeForLog(key);
    response->set_message("A DTMF key is one of 0-9, *, # and A-D.");
    return Done(context);
  }
  // Every refusal says why, as the key's own refusals do.
  std::string why;
  const auto agent = FindAgent(worker_, request->session_id(), response, true, &why);
  if (!agent) {
    response->set_message(why);
    return Done(context);
  }
  // Lower-case letters are accepted and sent as upper case: 'b' is 98, 98 - 97 + 65 is 66, which
  // is 'B'. Digits, '*' and '#' pass unchanged. IsDtmfKey has already turned away every character
  // that is not a key.
  const char upper = key[0] >= 'a' && key[0] <= 'd' ? static_cast<char>(key[0] - 'a' + 'A') : key[0];
  std::string reason;
  if (agent->sendDtmf(upper, &reason)) {
    LOG(INFO) << "Queued DTMF key '" << upper << "' for session_id: " << request->session_id();
    response->set_status(kSuccess);
  } else {
    // The key is fine but this call can't carry it.
    response->set_status(kFail);
    // sendDtmf gives its reason without a full stop, so one is added to match the other messages.
    response->set_message(reason + ".");
  }
  return Done(context);
}

grpc::ServerUnaryReactor* SipUserAgentService::AnswerCall(grpc::CallbackServerContext* context,
                                                          const audio_worker::AnswerCallRequest* request,
                                                          audio_worker::AnswerCallResponse* response) {
  LOG(INFO) << "SipUserAgentService::AnswerCall - session_id: " << request->session_id()
            << ", call_id: " << EscapeForLog(request->call_id());
  response->set_user_data(request->user_data());
  response->set_status(kFail);
  if (!worker_) return Done(context);
  if (request->call_id().empty()) {
    LOG(ERROR) << "Invalid call ID: empty";
    response->set_status(kInvalid);
    return Done(context);
  }
  const auto manager = worker_->GetSipManager();
  if (!manager) return Done(context);
  // Both ids go to the manager, so an answer is tied to the call named in the notification. This
  // path does not use FindAgent: an unknown session and a call that can't be answered both come
  // back as FAIL.
  if (manager->AnswerCall(request->session_id(), request->call_id())) {
    LOG(INFO) << "Successfully answered call for session_id: " << request->session_id();
    response->set_status(kSuccess);
  } else {
    LOG(ERROR) << "Failed to answer call for session_id: " << request->session_id();
  }
  return Done(context);
}

// ---------------------------------------------------------------------------
// Channels into calls

namespace {

// Selects the agent method in ApplyAssociations. Only kAdd requires a running call beforehand, and
// kRemove does not read the gain.
enum class ChannelOperation { kAdd, kRemove, kAdjust };

// Shared body of the three channel RPCs, whose request and response types differ but have the same
// fields. Each association is handled on its own and gets exactly one status in request order, so
// one bad entry does not undo or block the others.
template <typename Request, typename Response>
grpc::ServerUnaryReactor* ApplyAssociations(grpc::CallbackServerContext* context, const Request& request,
                                            Response& response, const std::shared_ptr<AES67Worker>& worker,
                                            const std::shared_ptr<AudioChannelManager>& channels,
                                            ChannelOperation operation, const char* name) {
  // Checked for the request as a whole, before anything is applied. On a hit the RPC ends with the
  // refusal as its gRPC status, and no per-association status is written.
  if (MeshChannels::Instance().ContainsRemote(request)) return Done(context, RemoteChannelRefusal(name, request));
  LOG(INFO) << "SipUserAgentService::" << name;
  response.set_user_data(request.user_data());
  const auto manager = worker ? worker->GetSipManager() : nullptr;
  for (const audio_worker::SipCallChannelAssociation& association : request.associations()) {
    if (!worker || !channels) {
      LOG(ERROR) << "RTC manager or AudioChannelManager not available";
      response.add_status(kFail);
      continue;
    }
    if (!manager) {
      LOG(ERROR) << "SIP manager not available";
      response.add_status(kFail);
      continue;
    }
    const auto agent = manager->GetSipUserAgent(association.session_id());
    if (!agent) {
      LOG(ERROR) << "SIP user agent not found for session_id: " << association.session_id();
      response.add_status(kInvalid);
      continue;
    }
    // Removing and adjusting skip this check and leave it to the agent's result, so without a call
    // they report whatever the agent returns and not INVALID.
    if (operation == ChannelOperation::kAdd && !agent->hasCallSession()) {
      LOG(ERROR) << "No active call for session_id: " << association.session_id();
      response.add_status(kInvalid);
      continue;
    }
    const audio_worker::AudioChannel& source = association.source_channel();
    const AudioChannelKey key{MakeEntityKey(source.session_id(), SourceEntityType(source.entity_type())),
                              source.channel_index()};
    AudioChannel* channel = nullptr;
    // An entity type that SourceEntityType turned into 0 is caught here before the lookup. A
    // source type of 17, for instance, gives INVALID whatever its session id and channel index
    // are.
    if (EntityKeyType(key.key) == 0 || !channels->FindRemoteChannel(key, &channel)) {
      LOG(ERROR) << "Source audio channel not found for session_id: " << source.session_id()
                 << ", channel_index: " << source.channel_index();
      response.add_status(kInvalid);
      continue;
    }
    const unsigned index = association.tx_channel_index();
    // A level as every route's: -72 to +18 dB, NaN as 0 dB, so that the
    // call's send mix never multiplies by a NaN (which would send only NaN).
    const auto gain = [&] { return orvex::gain::clampDb(association.gain(), "gain"); };
    bool done = false;
    switch (operation) {
      case ChannelOperation::kAdd:
        done = agent->add_send_channel(index, channel, gain());
        if (done) {
          LOG(INFO) << "Successfully added channel to SIP call for session_id: " << association.session_id();
        } else {
          LOG(ERROR) << "Failed to add channel to SIP call for session_id: " << association.session_id();
        }
        break;
      case ChannelOperation::kRemove:
        done = agent->remove_send_channel(index, channel);
        if (done) {
          LOG(INFO) << "Successfully removed channel from SIP call for session_id: " << association.session_id();
        } else {
          LOG(ERROR) << "Failed to remove channel from SIP call for session_id: " << association.session_id();
        }
        break;
      case ChannelOperation::kAdjust:
        done = agent->adjust_send_channel_gain(index, channel, gain());
        if (done) {
          LOG(INFO) << "Successfully adjusted channel gain in SIP call for session_id: " << association.session_id();
        } else {
          LOG(ERROR) << "Failed to adjust channel gain in SIP call for session_id: " << association.session_id();
        }
        break;
    }
    // By now the request itself was found valid, so a refusal by the agent is FAIL and not
    // INVALID.
    response.add_status(done ? kSuccess : kFail);
  }
  return Done(context);
}

}  // namespace

grpc::ServerUnaryReactor* SipUserAgentService::AddChannelsToSipCall(
    grpc::CallbackServerContext* context, const audio_worker::AddChannelsToSipCallRequest* request,
    audio_worker::AddChannelsToSipCallResponse* response) {
  return ApplyAssociations(context, *request, *response, worker_, channels_, ChannelOperation::kAdd,
                           "AddChannelsToSipCall");
}

grpc::ServerUnaryReactor* SipUserAgentService::RemoveChannelsFromSipCall(
    grpc::CallbackServerContext* context, const audio_worker::RemoveChannelsFromSipCallRequest* request,
    audio_worker::RemoveChannelsFromSipCallResponse* response) {
  return ApplyAssociations(context, *request, *response, worker_, channels_, ChannelOperation::kRemove,
                           "RemoveChannelsFromSipCall");
}

grpc::ServerUnaryReactor* SipUserAgentService::AdjustLevelOfChannelsToSipCall(
    grpc::CallbackServerContext* context, const audio_worker::AdjustLevelOfChannelsToSipCallRequest* request,
    audio_worker::AdjustLevelOfChannelsToSipCallResponse* response) {
  return ApplyAssociations(context, *request, *response, worker_, channels_, ChannelOperation::kAdjust,
                           "AdjustLevelOfChannelsToSipCall");
}

// ---------------------------------------------------------------------------
// Status and streams

audio_worker::SipStatusUpdate SipUserAgentService::BuildStatusUpdate() const {
  // Called from the status thread, from ListenForSipStatus and through SipStatusReaderOf, possibly
  // at the same time. It keeps its work in locals and takes none of the service's mutexes. The
  // user_data is left unset for the sender to fill in.
  audio_worker::SipStatusUpdate update;
  const auto manager = worker_ ? worker_->GetSipManager() : nullptr;
  if (!manager) return update;
  for (const auto& [id, agent] : manager->GetSipUserAgents()) {
    audio_worker::SipAccountStatus* status = update.add_account_statuses();
    status->set_session_id(id);
    const std::uint32_t state = agent->registration_state();
    // The protocol's values are shifted up by one: state 0 is reported as 1 and state 5 as 6. For
    // a higher state the field stays unset, so the client reads the default 0.
    if (state <= 5) status->set_registration_status(static_cast<audio_worker::SipRegistrationStatus>(state + 1));
    SipUserAgent::CallInfo info;
    // Call details are taken from one getCallInfo result, so the active flag and the ids agree
    // even if the call ends while the message is being filled.
    if (!agent->getCallInfo(info)) {
      status->set_call_active(false);
      continue;
    }
    status->set_call_active(true);
    audio_worker::ActiveCallInfo* call = status->mutable_active_call();
    call->set_call_id(info.call_id);
    call->set_from_uri(info.from_uri);
    call->set_from_display_name(info.from_display_name);
    call->set_to_uri(info.to_uri);
    call->set_to_display_name(info.to_display_name);
    call->set_is_incoming(info.incoming);
    // Measured on the steady clock, so a change of the system time does not make the duration
    // jump. The cast drops fractions: 59.9 s is reported as 59.
    call->set_duration_seconds(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - info.start_time).count()));
    // Copied once, so all the receive figures below come from the same reading and not from
    // separate queries.
    const orvex::RtpStreamStats::Counters counters = agent->receive_statistics().counters();
    audio_worker::ReceiveStatistics* statistics = call->mutable_receive_statistics();
    statistics->set_packets_received(static_cast<std::uint64_t>(counters.rx));
    statistics->set_packets_lost(static_cast<std::uint64_t>(counters.lost));
    statistics->set_packets_late(static_cast<std::uint64_t>(counters.late));
    statistics->set_packets_early(static_cast<std::uint64_t>(counters.early));
    statistics->set_packets_duplicated(static_cast<std::uint64_t>(counters.duplicated));
    statistics->set_packets_reordered(static_cast<std::uint64_t>(counters.reordered));
    statistics->set_resyncs(static_cast<std::uint64_t>(counters.resyncs));
    // Frames are turned into milliseconds at 48000 frames per second: 480 frames give 480 * 1000 /
    // 48000 = 10 ms. The cast to double comes first, so fractions of a millisecond are kept.
    statistics->set_max_late_ms(static_cast<double>(counters.max_late_frames) * 1000.0 / 48000.0);
    call->set_packets_dropped(agent->drop_counters().total());
  }
  return update;
}

// The update is complete before Send takes the listeners' mutex, so streams can open and close
// while the agents are being read. It is built on every period, even with no stream open.
void SipUserAgentService::BuildAndSendStatusUpdate() { status_->Send(BuildStatusUpdate()); }

template <typename T, typename Request>
grpc::ServerWriteReactor<T>* SipUserAgentService::Open(const std::shared_ptr<Listeners<T>>& listeners,
                                                       const Request& request, const char* name) {
  LOG(INFO) << "SipUserAgentService::" << name << " - client connected";
  auto* writer = new Writer<T>(listeners, request.user_data(), name);
  // The headers leave once the stream is registered (the reactor is bound
  // after this returns): a client that has them knows it hears from now on.
  writer->StartSendInitialMetadata();
  std::lock_guard hold(listeners->mutex);
  // Only events sent after this point reach the client; earlier ones are not replayed.
  listeners->writers.push_back(writer);
  return writer;
}

grpc::ServerWriteReactor<audio_worker::IncomingCallNotification>* SipUserAgentService::ListenForIncomingCalls(
    grpc::CallbackServerContext* /*context*/, const audio_worker::ListenForIncomingCallsRequest* request) {
  return Open(incoming_, *request, "ListenForIncomingCalls");
}

grpc::ServerWriteReactor<audio_worker::DtmfEvent>* SipUserAgentService::ListenForDtmf(
    grpc::CallbackServerContext* /*context*/, const audio_worker::ListenForDtmfRequest* request) {
  return Open(dtmf_, *request, "ListenForDtmf");
}

grpc::ServerWriteReactor<audio_worker::SipStatusUpdate>* SipUserAgentService::ListenForSipStatus(
    grpc::CallbackServerContext* /*context*/, const audio_worker::ListenForSipStatusRequest* request) {
  // Does not go through Open, because a new client gets the current status at once instead of
  // waiting for the next period.
  LOG(INFO) << "SipUserAgentService::ListenForSipStatus - client connected";
  auto* writer = new Writer<audio_worker::SipStatusUpdate>(status_, request->user_data(), "ListenForSipStatus");
  audio_worker::SipStatusUpdate first = BuildStatusUpdate();
  // The first update bypasses Listeners::Send, which otherwise fills in the user_data, so it is
  // set by hand.
  first.set_user_data(request->user_data());
  // One lock covers both queuing the first update and joining the list, so a periodic update can't
  // get in ahead of the first one. The status is built before the lock, which keeps the walk over
  // the agents from holding up other streams.
  std::lock_guard hold(status_->mutex);
  writer->Send(std::move(first));
  status_->writers.push_back(writer);
  return writer;
}

std::unique_ptr<grpc::Service> MakeSipUserAgentService(std::shared_ptr<AES67Worker> worker,
                                                       std::shared_ptr<AudioChannelManager> channels,
                                                       SipAccountsAdded accounts_added) {
  return std::make_unique<SipUserAgentService>(std::move(worker), std::move(channels), std::move(accounts_added));
}

// The service passed in must be the one made by MakeSipUserAgentService, since static_cast checks
// nothing at run time. The returned function holds a plain pointer and does not keep the service
// alive, so it must not be called after the service is destroyed.
std::function<audio_worker::SipStatusUpdate()> SipStatusReaderOf(grpc::Service& service) {
  auto* sip = static_cast<SipUserAgentService*>(&service);
  return [sip] { return sip->BuildStatusUpdate(); };
}
