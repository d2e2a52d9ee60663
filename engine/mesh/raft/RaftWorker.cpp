#include "mesh/raft/RaftWorker.h"

#include "auth/GrpcAuth.h"

#include "mesh_state.pb.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <raft.h>
}

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftAdapter.h"
#include "mesh/raft/RaftIo.h"
#include "mesh/raft/RaftLoop.h"
#include "mesh/raft/RaftPeerAdmission.h"
#include "mesh/raft/RaftPeerTransport.h"
#include "mesh/raft/RaftWorkerLogger.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "common/NetworkPolicy.h"
#include "mesh/raft/RaftFolderCheck.h"
#include "mesh/raft/file_state_mgr.h"
#include "auth/CertificateStore.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"

namespace {

// Why a start the host refused a thread did not happen, for the status.
std::string ThreadRefusal(const std::system_error& error) {
  return std::string("the host refused the Raft node a thread (") + error.what() +
         "); raise the engine's task limit, then enable the Intermesh again";
}

// How long a membership change or a commit may take before the caller hears
// it did not finish in time.
constexpr auto kResultWait = std::chrono::seconds(5);
// How soon a follower hands the leader its own member record again, and a
// change that reached no leader is proposed again.
constexpr auto kHandOverRetry = std::chrono::milliseconds(100);
// What a change hears when no leader came while it waited for one.
constexpr const char* kNoLeaderText = "the mesh has no leader (this core may be cut off from the others)";
// How long Stop waits for the library to close.
constexpr auto kStopWait = std::chrono::seconds(5);
// Rounds of completions and polls after one step of the loop before it
// sleeps again (each round may queue the next completions).
constexpr int kSettleRounds = 8;

// Why a change of this many bytes may not enter the log; empty when it may.
// Every change is judged here, this core's own and those a member forwards.
std::string SizeProblem(const std::string& command) {
  if (command.size() <= RaftWorker::kMaxEntryBytes) return {};
  return "the change is " + std::to_string(command.size()) + " bytes, more than the " +
         std::to_string(RaftWorker::kMaxEntryBytes >> 20) + " MiB a mesh entry may carry";
}

// SizeProblem of a change this core proposes, logged.
std::string SizeRefusal(const std::string& command) {
  std::string problem = SizeProblem(command);
  if (!problem.empty()) {
    LOG(ERROR) << "RaftWorker: refused a change of " << command.size() << " bytes, more than the "
               << (RaftWorker::kMaxEntryBytes >> 20) << " MiB a mesh entry may carry";
  }
  return problem;
}

int MemberChangeOf(std::optional<int> code) {
  if (!code) return RaftWorker::Busy;
  switch (*code) {
    case RaftAdapter::kOk:
      return RaftWorker::Done;
    case RaftAdapter::kNotLeader:
    case RaftAdapter::kNoLeader:
      return RaftWorker::NotLeader;
    case RaftAdapter::kTimeout:
    case RaftAdapter::kConfigNotCommitted:
    case RaftAdapter::kServerBeingAdded:
    case -10:
      return RaftWorker::Busy;
    default:
      return RaftWorker::Failed;
  }
}

}  // namespace

// One run of the node: the loop and everything it drives.
struct RaftWorker::Run : std::enable_shared_from_this<Run> {
  // Calls a commit's answer exactly once: with the adapter's result, or as
  // stopped when the last copy of the result callback goes unanswered (a loop
  // that stopped with the proposal still queued).
  class CommitAnswerOnce {
   public:
    explicit CommitAnswerOnce(RaftWorker::CommitAnswer answer) : answer_(std::move(answer)) {}
    CommitAnswerOnce(const CommitAnswerOnce&) = delete;
    CommitAnswerOnce& operator=(const CommitAnswerOnce&) = delete;
    ~CommitAnswerOnce() { Give(std::nullopt, "the mesh did not commit the change (the Raft node stopped)"); }

    void Fail(const std::string& error) { Give(std::nullopt, error); }
    void Result(int code, std::uint64_t index) {
      if (code != RaftAdapter::kOk) {
        Give(std::nullopt, "the mesh did not commit the change (" + RaftAdapter::CodeText(code) + ")");
      } else if (index == 0) {
        Give(std::nullopt, "the mesh committed the change but did not say where");
      } else {
        Give(index, {});
      }
    }

   private:
    void Give(std::optional<std::uint64_t> index, const std::string& error) {
      RaftWorker::CommitAnswer answer = std::exchange(answer_, nullptr);
      if (!answer) return;
      try {
        answer(index, error);
      } catch (const std::exception& failure) {
        LOG(ERROR) << "RaftWorker: the answer to a commit failed: " << failure.what();
      }
    }

    RaftWorker::CommitAnswer answer_;
  };

  RaftWorker* worker = nullptr;
  Options options;
  Timing timing;
  std::shared_ptr<raft_store::file_state_mgr> state;
  std::shared_ptr<IntrameshStateMachine> machine;
  std::unique_ptr<RaftAdapter> adapter;
  std::unique_ptr<RaftPeerTransport> transport;
  RaftPeerAdmission admission;
  std::unique_ptr<RaftLoop> loop;
  RaftWorkerLogger logger;
  raft_tracer tracer{};

  // Loop thread only.
  std::unique_ptr<raft> r;
  std::unique_ptr<RaftIo> io;
  // The io's leader commit, for other threads.
  std::atomic<std::uint64_t> leader_commit{0};
  std::deque<std::function<void()>> deferred;
  std::uint64_t join_term = 0;
  // The mesh state changed in this step of the loop.
  bool mesh_changed = false;
  // Commits that reached no leader (one was being chosen), proposed again
  // from the tick once kHandOverRetry has passed, until their time is up.
  struct RefusedCommit {
    std::string command;
    std::shared_ptr<CommitAnswerOnce> once;
    std::chrono::steady_clock::time_point until;
    std::chrono::steady_clock::time_point next;
  };
  std::deque<RefusedCommit> refused;
  // While the mesh state is not known: the last index of the log or the
  // snapshot at the start, which a leader applies before it is.
  bool recovering = false;
  std::uint64_t recover_to = 0;
  // What was wrong with the state file at the start and where it is kept;
  // empty when it was only missing. Said again, as a WARNING, once rebuilt.
  std::string damaged_state;

  // The members with their records read, kept while the view's members stay
  // the same (their version), so that a query parses no record.
  std::mutex members_lock;
  std::uint64_t members_version = 0;
  std::shared_ptr<const std::vector<RaftMember>> members;
  std::promise<void> closed;
  // Why the last Open failed; empty after one that succeeded.
  std::string open_problem;

  // Creates and starts the library over the folder; bootstraps a folder that
  // holds nothing yet as a cluster of this server alone.
  bool Open() {
    open_problem.clear();
    RaftIo::Hooks io_hooks;
    std::weak_ptr<Run> weak = weak_from_this();
    io_hooks.send = [weak](std::uint64_t to, const std::string& address, std::string bytes) {
      if (auto run = weak.lock()) {
        run->transport->Send(to, address, RaftPeerTransport::kConsensusMessage, std::move(bytes), nullptr);
      }
    };
    io_hooks.defer = [this](std::function<void()> completion) { deferred.push_back(std::move(completion)); };
    // The loop outlives the io, which ends its sync thread before it goes.
    io_hooks.wake = [loop = loop.get()] { loop->Post([] {}); };
    io_hooks.now_ms = &RaftLoop::NowMs;
    io_hooks.last_index = [this]() -> std::uint64_t { return r ? raft_last_index(r.get()) : 0; };
    io_hooks.aux_of = [this](std::uint64_t id) {
      return machine->AuxOf(static_cast<std::int32_t>(id)).value_or(std::string());
    };
    io = std::make_unique<RaftIo>(state, std::move(io_hooks));
    r = std::make_unique<raft>();
    std::memset(r.get(), 0, sizeof(raft));
    const std::string address = options.endpoint;
    int rv = raft_init(r.get(), io->io(), adapter->Fsm(), static_cast<raft_id>(options.raft_server_id),
                       address.c_str());
    if (rv != 0) {
      open_problem = std::string("the consensus library refused to start: ") + raft_strerror(rv);
      LOG(ERROR) << "RaftWorker: " << open_problem;
      r.reset();
      io.reset();
      return false;
    }
    r->data = this;
    r->tracer = &tracer;
    raft_set_election_timeout(r.get(), timing.election_timeout_ms);
    raft_set_heartbeat_timeout(r.get(), timing.heartbeat_ms);
    raft_set_pre_vote(r.get(), true);
    adapter->SetSnapshotPolicy(timing.snapshot_threshold, timing.snapshot_trailing);
    if (io->Pristine()) {
      raft_configuration configuration;
      raft_configuration_init(&configuration);
      raft_configuration_add(&configuration, static_cast<raft_id>(options.raft_server_id), address.c_str(),
                             RAFT_VOTER);
      rv = raft_bootstrap(r.get(), &configuration);
      raft_configuration_close(&configuration);
      if (rv != 0) {
        // Started so, the node would hold no cluster at all, not even of
        // itself: it would neither lead nor follow while its status said it ran.
        open_problem = "Raft could not store its first cluster in " + state->folder() + " (" +
                       (io->BootstrapProblem().empty() ? std::string(raft_strerror(rv)) : io->BootstrapProblem()) +
                       "); is the disk full or read-only?";
        LOG(ERROR) << "RaftWorker: not started: " << open_problem;
        return false;
      }
    }
    // Starting may already apply entries (a cluster of one commits at once).
    adapter->Attach(r.get());
    rv = raft_start(r.get());
    if (rv != 0) {
      open_problem = std::string("the Raft node could not start: ") + raft_strerror(rv) + " (" + raft_errmsg(r.get()) + ")";
      LOG(ERROR) << "RaftWorker: " << open_problem;
      adapter->Detach();
      return false;
    }
    loop->SetTick(io->tick_ms(), [this] {
      if (io) io->Tick();
      RetryRefused();
    });
    return true;
  }

  // Proposes a commit; one that reached no leader waits in refused for the
  // next try while its time lasts (nothing of it was appended, so it cannot
  // commit twice). Loop thread only, as are the answers.
  void ProposeCommit(std::string command, std::shared_ptr<CommitAnswerOnce> once,
                     std::chrono::steady_clock::time_point until) {
    std::string attempt = command;
    adapter->Propose(std::move(attempt), [this, command = std::move(command), once = std::move(once), until](
                                             int code, std::uint64_t index) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (code == RaftAdapter::kNoLeader && now + kHandOverRetry < until) {
        refused.push_back({std::move(command), std::move(once), until, now + kHandOverRetry});
        return;
      }
      if (code == RaftAdapter::kNoLeader && adapter->SharedView()->leader_id == 0) return once->Fail(kNoLeaderText);
      once->Result(code, index);
    });
  }
  void RetryRefused() {
    if (refused.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::deque<RefusedCommit> due;
    for (auto it = refused.begin(); it != refused.end();) {
      if (it->next <= now) {
        due.push_back(std::move(*it));
        it = refused.erase(it);
      } else {
        ++it;
      }
    }
    for (RefusedCommit& commit : due) ProposeCommit(std::move(commit.command), std::move(commit.once), commit.until);
  }

  // Closes the library; then runs after once it has let go of everything.
  void Close(std::function<void()> after) {
    adapter->Detach();
    if (!r) return after();
    raft* closing = r.release();
    RaftIo* closing_io = io.release();
    closing_after = std::move(after);
    closing_io_ = closing_io;
    raft_close(closing, [](raft* instance) {
      auto* run = static_cast<Run*>(instance->data);
      // The library returns from here before the memory may go.
      run->deferred.push_back([run, instance] {
        delete instance;
        delete run->closing_io_;
        run->closing_io_ = nullptr;
        auto after = std::move(run->closing_after);
        if (after) after();
      });
    });
  }

  // This server joins another cluster: its own log, snapshot and saved
  // configuration go, and the library starts again, empty, at the leader's
  // term. A log that cannot be emptied (a full or read-only disk) keeps the
  // rest too, and the library starts again on all of it as it was.
  void RestartEmpty(std::uint64_t term, std::function<void(bool)> done) {
    join_term = term;
    Close([this, done = std::move(done)] {
      const bool emptied = state->load_log_store()->discard_all();
      if (emptied) {
        std::error_code error;
        for (const char* name : {"/snapshot.bin", "/config.bin"}) {
          const std::string path = state->folder() + name;
          std::filesystem::remove(path, error);
          if (error) LOG(WARNING) << "RaftWorker: could not remove " << path << ": " << error.message();
        }
        if (!state->save_state(raft_store::srv_state{join_term, -1})) {
          LOG(ERROR) << "RaftWorker: could not store the leader's term " << join_term << " in " << state->folder()
                     << "/state.bin";
        }
      }
      if (!Open()) LOG(ERROR) << "RaftWorker: could not start again to join the leader";
      done(emptied);
    });
  }

  // After every step of the loop, in rounds: the appends of the round to the
  // io's sync thread (one write, one sync), the completions of what it synced,
  // then the adapter's poll (which hands the library the round's proposals).
  // The mesh state file is written, and its handler told, once at the end,
  // after the answers. Work left after the last round runs in the loop's next
  // step at once, not at its next tick.
  void Settle() {
    for (int round = 0; round < kSettleRounds; ++round) {
      // A follower's lone append of a quiet moment is synced on the loop.
      if (io) io->Flush(!(r && raft_state(r.get()) == RAFT_LEADER));
      while (!deferred.empty()) {
        auto completion = std::move(deferred.front());
        deferred.pop_front();
        completion();
      }
      adapter->Poll();
      if (deferred.empty() && !(io && io->HasHeldAppends())) return SaveAndTell();
    }
    SaveAndTell();
    loop->Post([] {});
  }

  // The step's changes of the mesh state to its file and to its handler:
  // one write and one wake of whoever follows the state, not one per entry.
  void SaveAndTell() {
    if (recovering && Recovered()) {
      recovering = false;
      machine->store()->SetKnown(true);
      worker->mesh_state_known_.store(true);
      const std::uint64_t index = machine->store()->AppliedIndex();
      LOG(INFO) << "RaftWorker: the mesh state is back at index " << index << ", as the mesh committed it";
      if (damaged_state.empty()) {
        SystemEventManager::Instance().Clear(kMeshStateCondition);
      } else {
        // As every store whose damaged file was replaced: the operator hears
        // that the disk damaged it, and where the damaged copy is kept.
        SystemEventManager::Instance().Raise(
            kMeshStateCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kIntermesh,
            "The saved mesh state was damaged and is built again from the mesh",
            damaged_state + "; the mesh state was built again from the snapshot and the log up to index " +
                std::to_string(index) + ", as the mesh committed them");
      }
      mesh_changed = true;
    }
    machine->store()->SaveHeld();
    if (std::exchange(mesh_changed, false)) worker->OnMeshStateChanged();
  }

  // Whether this node applied what the mesh committed: a follower what its
  // leader told it, a leader (or a node alone) its whole log as it started.
  bool Recovered() const {
    const RaftAdapter::ViewPtr shared = adapter->SharedView();
    const RaftAdapter::View& view = *shared;
    if (!view.attached || view.leader_id == 0) return false;
    if (view.role == RaftAdapter::kLeader || view.members.size() <= 1) return view.last_applied >= recover_to;
    const std::uint64_t commit = io ? io->leader_commit() : 0;
    return commit > 0 && view.last_applied >= commit;
  }

  std::function<void()> closing_after;
  RaftIo* closing_io_ = nullptr;
};

RaftWorker::RaftWorker() = default;

RaftWorker::~RaftWorker() { Stop(); }

std::shared_ptr<RaftWorker::Run> RaftWorker::CurrentRun() const {
  std::lock_guard lock(pointer_lock_);
  return run_;
}

void RaftWorker::SetTiming(const Timing& timing) {
  std::lock_guard lock(lifecycle_lock_);
  timing_ = timing;
}

void RaftWorker::SetOptions(const Options& options) {
  std::lock_guard lock(lifecycle_lock_);
  if (CurrentRun()) return;
  options_ = options;
}

std::string RaftWorker::TlsRefusal(const Options& options) {
  if (options.cert_file.empty() || options.key_file.empty() || options.ca_file.empty()) return {};
  for (const auto& [path, setting] : {std::pair{&options.cert_file, "certificates.tls.certificate_file"},
                                      std::pair{&options.key_file, "certificates.tls.private_key_file"},
                                      std::pair{&options.ca_file, "certificates.ca_cert_file"}}) {
    if (orvex::CertificateStore::ReadFile(*path).empty()) {
      return "the Raft port is not started: " + *path + " (" + setting +
             ") cannot be read, and without it the port would verify no peer core";
    }
  }
  return {};
}

bool RaftWorker::Start(const Options& options) {
  std::lock_guard lock(lifecycle_lock_);
  return StartLocked(options);
}

std::string RaftWorker::LastStartProblem() const {
  std::lock_guard lock(lifecycle_lock_);
  return start_problem_;
}

bool RaftWorker::StartLocked(const Options& options) {
  start_problem_.clear();
  if (CurrentRun()) {
    LOG(WARNING) << "RaftWorker: already running";
    return false;
  }
  if (options.raft_server_id <= 0) {
    LOG(ERROR) << "RaftWorker: raft_server_id must be positive";
    return false;
  }
  options_ = options;
  if (const std::string refusal = TlsRefusal(options); !refusal.empty()) {
    LOG(ERROR) << "RaftWorker: " << refusal;
    return false;
  }
  if (const auto damage = raft_store::RaftFolderCheck::Find(options.data_dir)) {
    LOG(ERROR) << "RaftWorker: not started: the saved Raft state is damaged: " << damage->Describe();
    return false;
  }

  // The last run's store (kept for its state) writes its file no more: this
  // run's store takes the file over, and with it a write the last one could
  // not make, whose condition it keeps raised until its own write succeeds.
  std::string unsaved;
  {
    std::shared_ptr<MeshStateStore> last;
    {
      std::lock_guard pointers(pointer_lock_);
      last = store_;
    }
    if (last) unsaved = last->Retire();
  }

  auto run = std::make_shared<Run>();
  run->worker = this;
  run->options = options;
  run->timing = timing_;
  run->tracer.impl = &run->logger;
  // The library formats its trace lines only when they would be written.
  run->tracer.enabled = orvex::log::VLogIsOn(1);
  run->tracer.emit = [](raft_tracer* tracer, const char*, int, const char* message) {
    static_cast<RaftWorkerLogger*>(tracer->impl)->put_details(6, message != nullptr ? message : "");
  };
  run->state = std::make_shared<raft_store::file_state_mgr>(options.data_dir, options.raft_server_id,
                                                            options.endpoint, options.aux);
  const std::string mesh_path = options.data_dir + "/mesh_state.bin";
  auto store = std::make_shared<MeshStateStore>(mesh_path);
  const bool loaded = store->Load();
  {
    // A state file that is damaged, or missing beside entries, is not read
    // as an empty state: the log and the snapshot build it again as the mesh
    // commits them, and until then this core serves none of it (a session
    // revoked in the part not yet applied would pass).
    const auto log = run->state->load_log_store();
    std::string snapshot;
    const std::uint64_t snapshot_index =
        raft_store::ReadFile(options.data_dir + "/snapshot.bin", snapshot)
            ? RaftIo::DecodeSnapshotFile(snapshot).value_or(RaftIo::SnapshotFile{}).index
            : 0;
    const bool holds = log->next_slot() > 1 || log->start_index() > 1 || snapshot_index > 0;
    std::error_code error;
    const bool empty_file = std::filesystem::exists(mesh_path, error) && std::filesystem::file_size(mesh_path, error) == 0;
    const std::string fault = store->LoadFault();
    // An empty file beside nothing is the older form's empty state.
    const bool damaged = !fault.empty() && !(empty_file && !holds);
    if (damaged) {
      const std::string aside = store->SetAsideDamaged();
      run->damaged_state =
          mesh_path + " " + fault + (aside.empty() ? "; it could not be set aside" : "; kept as " + aside + ", byte for byte");
      const std::string text = run->damaged_state +
                               "; the mesh state is fetched again from the mesh, and this core serves none of it until "
                               "it holds what the mesh committed";
      LOG(ERROR) << "RaftWorker: the saved mesh state is damaged: " << text;
      SystemEventManager::Instance().Raise(kMeshStateCondition, SystemEventManager::Severity::kAlarm,
                                           SystemEventManager::Category::kIntermesh,
                                           "The saved mesh state is damaged; it is fetched again from the mesh", text);
    } else if (!loaded && holds) {
      LOG(WARNING) << "RaftWorker: " << mesh_path
                   << " is missing beside a log that holds entries; the mesh state is fetched again from the mesh";
    }
    // An earlier engine's file has no length or checksum: cut after a whole
    // field it reads as a shorter state whose applied index is still whole,
    // and the entries it lost would never be applied again. Beside a log or
    // a snapshot it is built again from them, as the mesh committed them.
    const bool unchecked = loaded && holds && store->LoadedOlderForm();
    if (unchecked) {
      LOG(WARNING) << "RaftWorker: " << mesh_path
                   << " is an earlier engine's, without a length or checksum to show it whole; the mesh state is "
                      "built again from the snapshot and the log";
      store->ForgetLoaded();
    }
    if (damaged || (!loaded && holds) || unchecked) {
      run->recovering = true;
      run->recover_to = std::max(log->next_slot() - 1, snapshot_index);
      store->SetKnown(false);
      mesh_state_known_.store(false);
    } else {
      mesh_state_known_.store(true);
    }
  }
  // Written once per round of the loop (Run::Settle), after the answers.
  try {
    store->HoldSaves(true);
  } catch (const std::system_error& error) {
    start_problem_ = ThreadRefusal(error);
    LOG(ERROR) << "RaftWorker: not started: " << start_problem_;
    return false;
  }
  store->TakeOverSaveFault(unsaved);
  {
    std::lock_guard pointers(pointer_lock_);
    store_ = store;
  }
  // Told once per step of the loop (Run::Settle), however many entries it applied.
  run->machine = std::make_shared<IntrameshStateMachine>(store, [raw = run.get()] { raw->mesh_changed = true; });

  Run* raw = run.get();
  std::weak_ptr<Run> weak = run;
  RaftAdapter::Hooks hooks;
  hooks.send = [weak](std::uint64_t to, const std::string& address, std::string body,
                      std::function<void(std::optional<std::string>)> reply) {
    auto run = weak.lock();
    if (!run) return reply(std::nullopt);
    run->transport->Send(to, address, RaftPeerTransport::kNodeMessage, std::move(body),
                         [weak, reply](std::optional<std::string> answer) {
                           if (auto run = weak.lock()) run->loop->Post([reply, answer] { reply(answer); });
                         });
  };
  hooks.restart_empty = [raw](std::uint64_t term, std::function<void(bool)> done) {
    raw->RestartEmpty(term, std::move(done));
  };
  hooks.removed = [this] { removed_ = true; };
  hooks.configuration_committed = [raw](std::uint64_t index, const std::vector<RaftAdapter::Member>& members) {
    raft_store::cluster_config config;
    config.log_idx = index;
    for (const auto& member : members) {
      raft_store::srv_config server;
      server.id = static_cast<std::int32_t>(member.id);
      server.endpoint = member.address;
      server.aux = member.aux;
      server.learner = !member.voter;
      config.servers.push_back(std::move(server));
    }
    if (!raw->state->save_config(config)) {
      LOG(ERROR) << "RaftWorker: could not save the cluster committed at index " << index << " in "
                 << raw->state->folder() << "/config.bin; a start reads the one saved before it";
    }
  };
  hooks.now_ms = &RaftLoop::NowMs;
  // The state's readers plan with the members too (the mesh router's sends
  // need each member's address and ports): a change of them is one of the state.
  hooks.members_changed = [this] { OnMeshStateChanged(); };
  run->adapter = std::make_unique<RaftAdapter>(run->machine, std::move(hooks));
  run->adapter->SetOwnAux(options.aux);

  const bool use_tls = !options.cert_file.empty() && !options.key_file.empty() && !options.ca_file.empty();
  tls_ = use_tls;
  std::optional<RaftPeerTransport::Tls> tls;
  if (use_tls) tls = RaftPeerTransport::Tls{options.cert_file, options.key_file, options.ca_file};
  RaftPeerTransport::Handlers handlers;
  handlers.admit = [weak, store](std::uint64_t from, const RaftPeerTransport::Caller& caller, std::uint32_t kind) {
    auto run = weak.lock();
    if (!run) return false;
    // A certificate revoked here (RevokeCertificate) is refused on this port
    // as on the API's, at every message: a stream opened before goes too.
    if (orvex::GrpcAuth::Instance().SerialRevoked(caller.certificate_serial)) {
      LOG_IF(WARNING, run->admission.LogNow(from, "revoked: " + caller.address))
          << "RaftWorker: refused a Raft request claiming server " << from << " from "
          << (caller.address.empty() ? std::string("an unknown address") : caller.address)
          << ": its certificate (serial " << caller.certificate_serial << ") is revoked";
      return false;
    }
    const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
    const RaftAdapter::View& view = *shared;
    // Between runs (a restart to join a leader) the members are unknown:
    // only an accepted invitation's cluster is heard then, quietly refused
    // otherwise (the library sends again).
    static const std::vector<RaftAdapter::Member> kNoMembers;
    const auto verdict = run->admission.Judge(from, caller, kind, view.attached ? view.members : kNoMembers,
                                              [&store](std::uint64_t id) {
                                                return store->CoreUriOf(static_cast<std::int32_t>(id));
                                              });
    if (verdict == RaftPeerAdmission::Verdict::kAdmitted) return true;
    if (!view.attached || !run->admission.LogNow(from, caller.address)) return false;
    const std::string address = caller.address.empty() ? std::string("an unknown address") : caller.address;
    switch (verdict) {
      case RaftPeerAdmission::Verdict::kNotMember:
        LOG(WARNING) << "RaftWorker: refused a Raft request from server " << from << ", which is not a member";
        break;
      case RaftPeerAdmission::Verdict::kWrongAddress:
        LOG(WARNING) << "RaftWorker: refused a Raft request claiming server " << from << " from " << address
                     << ", which is not that member's address";
        break;
      case RaftPeerAdmission::Verdict::kWrongCertificate:
        LOG(WARNING) << "RaftWorker: refused a Raft request claiming server " << from << " from " << address
                     << ": its certificate does not name that member's core "
                     << (view.members.size() > 1 ? store->CoreUriOf(static_cast<std::int32_t>(from))
                                                 : std::string("(the core that invited this one)"));
        break;
      case RaftPeerAdmission::Verdict::kNotInvited:
        LOG(WARNING) << "RaftWorker: refused a Raft request claiming server " << from << " from " << address
                     << ": this core is alone and that server is no member of a cluster that invited it";
        break;
      case RaftPeerAdmission::Verdict::kAdmitted:
        break;
    }
    return false;
  };
  // What one read of a peer's stream brought goes to the loop in one task.
  handlers.consensus_batch = [weak](std::vector<RaftPeerTransport::Consensus> messages) {
    auto run = weak.lock();
    if (!run) return;
    Run* raw = run.get();
    run->loop->Post([raw, messages = std::move(messages)] {
      if (!raw->io) return;
      for (const RaftPeerTransport::Consensus& message : messages) {
        raw->adapter->NoteResponse(message.from);
        raw->io->Receive(message.from, message.address, message.body);
      }
      raw->leader_commit.store(raw->io->leader_commit());
    });
  };
  handlers.node = [weak](std::uint64_t from, const RaftPeerTransport::Caller& caller, std::string body,
                         std::function<void(std::string)> reply) {
    auto run = weak.lock();
    if (!run) return reply({});
    if (const auto command = RaftAdapter::ForwardedCommand(body)) {
      // A member's change is held to the size this core's own are: one
      // larger than that would keep lagging followers from the rest of the log.
      std::string refusal = RaftPeerAdmission::ForwardRefusal(from, caller, *command);
      if (refusal.empty()) refusal = SizeProblem(*command);
      if (!refusal.empty()) {
        LOG_IF(WARNING, run->admission.LogNow(from, "proposal: " + refusal))
            << "RaftWorker: refused a forwarded proposal from server " << from << ": " << refusal;
        return reply(RaftAdapter::ForwardRefused());
      }
    }
    // A lone server takes an invitation only with its proof, and then hears
    // the inviting cluster.
    if (const auto invitation = RaftAdapter::InvitationIn(body)) {
      const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
      const RaftAdapter::View& view = *shared;
      if (!view.attached || view.members.size() <= 1) {
        const auto verdict = run->admission.JudgeInvitation(from, caller, *invitation);
        if (verdict != RaftPeerAdmission::Verdict::kAdmitted) {
          const std::string address = caller.address.empty() ? std::string("an unknown address") : caller.address;
          const auto leader = invitation->members.find(invitation->leader);
          LOG_IF(WARNING, run->admission.LogNow(from, "invitation: " + address))
              << "RaftWorker: refused an invitation to join the cluster of server " << from << " from " << address
              << (verdict == RaftPeerAdmission::Verdict::kWrongCertificate
                      ? ": its certificate names no core of the mesh's CA"
                  : verdict == RaftPeerAdmission::Verdict::kWrongAddress
                      ? ", which is not the address of its leader record " + leader->second
                      : ", which does not name itself as the leader");
          return reply(RaftAdapter::InvitationAnswer(false));
        }
        reply = [weak, invitation = *invitation, caller, reply](std::string answer) {
          if (RaftAdapter::InvitationAccepted(answer))
            if (auto run = weak.lock()) run->admission.Invited(invitation, caller);
          reply(std::move(answer));
        };
      }
    }
    Run* raw = run.get();
    if (!run->loop->Post([raw, from, body = std::move(body), reply]() mutable {
          raw->adapter->HandlePeerMessage(from, std::move(body), reply);
        })) {
      reply({});
    }
  };
  run->transport = std::make_unique<RaftPeerTransport>(static_cast<std::uint64_t>(options.raft_server_id),
                                                       options.endpoint, tls, std::move(handlers));
  run->loop = std::make_unique<RaftLoop>();
  run->loop->SetAfterEach([raw] { raw->Settle(); });

  if (!run->transport->Listen(options.port, orvex::NetworkPolicy::Instance().ipv6_at_start())) {
    store->HoldSaves(false);
    LOG(ERROR) << "RaftWorker: failed to init Raft server on port " << options.port;
    return false;
  }
  try {
    run->loop->Start();
  } catch (const std::system_error& error) {
    // Where the host limits threads: the node is not started, and says why.
    run->transport->Shutdown();
    store->HoldSaves(false);
    start_problem_ = ThreadRefusal(error);
    LOG(ERROR) << "RaftWorker: not started: " << start_problem_;
    return false;
  }
  std::promise<bool> opened;
  auto opened_future = opened.get_future();
  run->loop->Post([raw, &opened] { opened.set_value(raw->Open()); });
  if (!opened_future.get()) {
    run->transport->Shutdown();
    run->loop->Stop();
    store->HoldSaves(false);
    start_problem_ = run->open_problem;
    LOG(ERROR) << "RaftWorker: failed to init Raft server on port " << options.port;
    return false;
  }
  {
    std::lock_guard pointers(pointer_lock_);
    run_ = run;
  }
  started_at_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
  starts_.fetch_add(1);
  LOG(INFO) << "RaftWorker: started srv_id=" << options.raft_server_id << " endpoint=" << options.endpoint
            << " port=" << options.port << (use_tls ? " (TLS)" : " (plaintext)") << " state=" << options.data_dir;
  return true;
}

void RaftWorker::Stop() {
  std::lock_guard lock(lifecycle_lock_);
  StopLocked();
}

void RaftWorker::StopLocked() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard pointers(pointer_lock_);
    run.swap(run_);
  }
  if (!run) return;
  run->transport->Shutdown();
  Run* raw = run.get();
  auto closed = raw->closed.get_future();
  raw->loop->Post([raw] { raw->Close([raw] { raw->closed.set_value(); }); });
  if (closed.wait_for(kStopWait) != std::future_status::ready) {
    LOG(WARNING) << "RaftWorker: the Raft node did not close in time";
  }
  raw->loop->Stop();
  raw->machine->store()->HoldSaves(false);
  // A state still being fetched is not fetched any more (the next start
  // fetches it again: its file is not there), and stays unserved.
  if (!mesh_state_known_.load()) SystemEventManager::Instance().Clear(kMeshStateCondition);
  LOG(INFO) << "RaftWorker: stopped";
}

bool RaftWorker::IsRunning() const { return CurrentRun() != nullptr; }

bool RaftWorker::IsLeader() const {
  const auto run = CurrentRun();
  if (!run) return false;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  const RaftAdapter::View& view = *shared;
  return view.attached && view.role == RaftAdapter::kLeader && view.leader_id == view.id;
}

std::int32_t RaftWorker::GetLeaderId() const {
  const auto run = CurrentRun();
  if (!run) return 0;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  const RaftAdapter::View& view = *shared;
  if (!view.attached || view.leader_id == 0) return 0;
  if (view.leader_id == view.id) {
    return view.role == RaftAdapter::kLeader ? static_cast<std::int32_t>(view.id) : 0;
  }
  return view.leader_alive ? static_cast<std::int32_t>(view.leader_id) : 0;
}

std::uint64_t RaftWorker::GetTerm() const {
  const auto run = CurrentRun();
  return run ? run->adapter->SharedView()->term : 0;
}

std::uint64_t RaftWorker::CommitIndex() const {
  const auto run = CurrentRun();
  return run ? run->adapter->SharedView()->commit_index : 0;
}

void RaftWorker::GetLeader(int& id, std::string& grpc_endpoint, std::string& name) const {
  id = GetLeaderId();
  grpc_endpoint.clear();
  name.clear();
  if (id == 0) return;
  for (const RaftMember& member : GetMembers()) {
    if (member.id == id) {
      grpc_endpoint = member.grpc_endpoint;
      name = member.name;
    }
  }
}

std::int32_t RaftWorker::ServerId() const {
  const auto run = CurrentRun();
  return run ? run->options.raft_server_id : 0;
}

std::vector<RaftMember> RaftWorker::GetMembers() const {
  const auto members = Members();
  return members ? *members : std::vector<RaftMember>{};
}

std::shared_ptr<const std::vector<RaftMember>> RaftWorker::Members() const {
  const auto run = CurrentRun();
  if (!run) return nullptr;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  const RaftAdapter::View& view = *shared;
  {
    std::lock_guard lock(run->members_lock);
    if (run->members && run->members_version == view.members_version) return run->members;
  }
  auto members = std::make_shared<std::vector<RaftMember>>();
  for (const auto& member : view.members) {
    members->push_back(RaftMember::FromAux(static_cast<std::int32_t>(member.id), member.address, member.aux,
                                           member.id == static_cast<std::uint64_t>(run->options.raft_server_id)));
    members->back().voter = member.voter;
  }
  std::sort(members->begin(), members->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::lock_guard lock(run->members_lock);
  // A reader that saw a later view may have stored its list meanwhile.
  if (!run->members || run->members_version <= view.members_version) {
    run->members_version = view.members_version;
    run->members = std::move(members);
    return run->members;
  }
  return members;
}

std::vector<IntermeshDeviceConfig> RaftWorker::GetMemberDevices() const {
  std::vector<IntermeshDeviceConfig> devices;
  for (const RaftMember& member : GetMembers()) {
    if (!member.is_self) devices.push_back(member.ToDevice());
  }
  return devices;
}

std::vector<RaftServerEntry> RaftWorker::GetServerConfigAll() const {
  std::vector<RaftServerEntry> entries;
  for (const RaftMember& member : GetMembers()) entries.push_back({member.id, member.name, member.grpc_endpoint});
  return entries;
}

std::map<std::int32_t, std::uint64_t> RaftWorker::PeerResponseAgesMs() const {
  std::map<std::int32_t, std::uint64_t> ages;
  if (!IsLeader()) return ages;
  const auto run = CurrentRun();
  if (!run) return ages;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  for (const auto& [id, age] : shared->response_age_ms) ages[static_cast<std::int32_t>(id)] = age;
  return ages;
}

std::map<std::int32_t, std::int64_t> RaftWorker::PeerResponseAges() const {
  std::map<std::int32_t, std::int64_t> ages;
  for (const auto& [id, age] : PeerResponseAgesMs()) {
    if (id > 0) ages[id] = static_cast<std::int64_t>(age);
  }
  return ages;
}

bool RaftWorker::AppliedLeaderCommit() const {
  const auto run = CurrentRun();
  if (!run || !mesh_state_known_.load()) return false;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  const RaftAdapter::View& view = *shared;
  if (view.role == RaftAdapter::kLeader || view.members.size() <= 1) return true;
  return view.leader_id != 0 && view.last_applied >= run->leader_commit.load();
}

bool RaftWorker::HasQuorumContact(std::uint64_t max_age_ms) const {
  const auto run = CurrentRun();
  if (!run) return false;
  return RaftAdapter::QuorumContact(*run->adapter->SharedView(), max_age_ms);
}

namespace {

// Runs an adapter operation on the loop and waits for its result.
template <typename Operation>
std::optional<std::pair<int, std::uint64_t>> OnLoop(RaftLoop& loop, RaftAdapter& adapter, Operation operation) {
  auto result = std::make_shared<std::promise<std::pair<int, std::uint64_t>>>();
  auto future = result->get_future();
  if (!loop.Post([&adapter, operation, result]() mutable {
        operation(adapter, [result](int code, std::uint64_t index) {
          try {
            result->set_value({code, index});
          } catch (const std::future_error&) {
          }
        });
      })) {
    return std::nullopt;
  }
  if (future.wait_for(kResultWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

int RaftWorker::AddServer(std::int32_t id, const std::string& endpoint, const std::string& aux) {
  const auto run = CurrentRun();
  if (!run) return Failed;
  const auto result = OnLoop(*run->loop, *run->adapter, [id, endpoint, aux](RaftAdapter& adapter, RaftAdapter::Done done) {
    adapter.AddServer(static_cast<std::uint64_t>(id), endpoint, aux, std::move(done));
  });
  const int code = MemberChangeOf(result ? std::optional<int>(result->first) : std::nullopt);
  LOG(INFO) << "RaftWorker: add_srv id=" << id << " endpoint=" << endpoint << " -> " << code;
  return code;
}

int RaftWorker::RemoveServer(std::int32_t id) {
  const auto run = CurrentRun();
  if (!run) return Failed;
  const auto result = OnLoop(*run->loop, *run->adapter, [id](RaftAdapter& adapter, RaftAdapter::Done done) {
    adapter.RemoveServer(static_cast<std::uint64_t>(id), std::move(done));
  });
  const int code = MemberChangeOf(result ? std::optional<int>(result->first) : std::nullopt);
  LOG(INFO) << "RaftWorker: remove_srv id=" << id << " -> " << code;
  return code;
}

bool RaftWorker::UpdateAux(std::int32_t id, const std::string& aux) {
  const auto run = CurrentRun();
  if (!run) return false;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  const RaftAdapter::View& view = *shared;
  bool member = false;
  for (const auto& m : view.members) {
    if (m.id == static_cast<std::uint64_t>(id)) {
      member = true;
      if (m.aux == aux) return true;
    }
  }
  if (!member) return false;
  if (IsLeader()) {
    return run->loop->Post([raw = run.get(), id, aux] {
      raw->adapter->UpdateAux(static_cast<std::uint64_t>(id), aux, [](int, std::uint64_t) {});
    });
  }
  // A follower's own record goes to the leader; the answer says whether it
  // was committed. A moment without a live leader, or a hand-over lost on
  // the way, is tried again for a few seconds.
  if (id != run->options.raft_server_id) return false;
  const auto until = std::chrono::steady_clock::now() + kResultWait;
  while (true) {
    if (GetLeaderId() != 0) {
      const auto result = OnLoop(*run->loop, *run->adapter, [id, aux](RaftAdapter& adapter, RaftAdapter::Done done) {
        adapter.UpdateAux(static_cast<std::uint64_t>(id), aux, std::move(done));
      });
      if (result && result->first == RaftAdapter::kOk) return true;
      if (result && result->first != RaftAdapter::kNotLeader && result->first != RaftAdapter::kNoLeader &&
          result->first != RaftAdapter::kTimeout) {
        return false;
      }
    }
    if (std::chrono::steady_clock::now() + kHandOverRetry >= until || !IsRunning()) return false;
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

bool RaftWorker::HoldsAux(std::int32_t id, const std::string& aux) const {
  const auto run = CurrentRun();
  if (!run) return false;
  const RaftAdapter::ViewPtr shared = run->adapter->SharedView();
  for (const auto& m : shared->members)
    if (m.id == static_cast<std::uint64_t>(id)) return m.aux == aux;
  return false;
}

void RaftWorker::YieldLeadership() {
  const auto run = CurrentRun();
  if (!run || !IsLeader()) return;
  run->loop->Post([raw = run.get()] { raw->adapter->YieldLeadership(); });
}

bool RaftWorker::ProposeMeshEntry(const audio_worker::MeshEntry& entry) {
  const auto run = CurrentRun();
  if (!run || GetLeaderId() == 0) return false;
  std::string command = IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry));
  if (!SizeRefusal(command).empty()) return false;
  return run->loop->Post([raw = run.get(), command = std::move(command)]() mutable {
    raw->adapter->Propose(std::move(command), [](int, std::uint64_t) {});
  });
}

std::optional<std::uint64_t> RaftWorker::CommitMeshEntry(const audio_worker::MeshEntry& entry, std::string* error) {
  const auto fail = [error](std::string text) -> std::optional<std::uint64_t> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  const auto run = CurrentRun();
  if (!run) return fail("the intramesh is not running");
  const std::string command = IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry));
  if (std::string refusal = SizeRefusal(command); !refusal.empty()) return fail(std::move(refusal));
  // A change that reached no leader (one was being chosen: a core that has
  // just started, or an election) goes again once kHandOverRetry has passed,
  // while the commit's time lasts.
  const auto until = std::chrono::steady_clock::now() + kResultWait;
  auto result = std::optional<std::pair<int, std::uint64_t>>();
  while (true) {
    result = OnLoop(*run->loop, *run->adapter,
                    [&command](RaftAdapter& adapter, RaftAdapter::Done done) { adapter.Propose(command, std::move(done)); });
    if (!result || result->first != RaftAdapter::kNoLeader) break;
    if (std::chrono::steady_clock::now() + kHandOverRetry >= until || !IsRunning()) break;
    std::this_thread::sleep_for(kHandOverRetry);
  }
  if (!result) return fail("the mesh did not commit the change in time");
  if (result->first == RaftAdapter::kNoLeader && GetLeaderId() == 0) return fail(kNoLeaderText);
  if (result->first != RaftAdapter::kOk) {
    return fail("the mesh did not commit the change (" + RaftAdapter::CodeText(result->first) + ")");
  }
  if (result->second == 0) return fail("the mesh committed the change but did not say where");
  return result->second;
}

bool RaftWorker::WaitForApplied(std::uint64_t index, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::shared_ptr<MeshStateStore> store;
    {
      std::lock_guard lock(pointer_lock_);
      store = store_;
    }
    if (store && mesh_state_known_.load() && store->AppliedIndex() >= index) return true;
    if (std::chrono::steady_clock::now() >= until || !IsRunning()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RaftWorker::CommitMeshEntryAsync(const audio_worker::MeshEntry& entry, CommitAnswer answer) {
  const auto run = CurrentRun();
  if (!run) return answer(std::nullopt, "the intramesh is not running");
  std::string command = IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry));
  if (std::string refusal = SizeRefusal(command); !refusal.empty()) return answer(std::nullopt, refusal);
  auto once = std::make_shared<Run::CommitAnswerOnce>(std::move(answer));
  const auto until = std::chrono::steady_clock::now() + kResultWait;
  // A loop that has stopped drops the task, and with it the last copy of once.
  run->loop->Post([raw = run.get(), command = std::move(command), once = std::move(once), until]() mutable {
    raw->ProposeCommit(std::move(command), std::move(once), until);
  });
}

audio_worker::MeshState RaftWorker::GetMeshState() const {
  std::shared_ptr<MeshStateStore> store;
  {
    std::lock_guard lock(pointer_lock_);
    store = store_;
  }
  return store && mesh_state_known_.load() ? store->Get() : audio_worker::MeshState{};
}

std::shared_ptr<const audio_worker::MeshState> RaftWorker::MeshStateSnapshot() const {
  std::shared_ptr<MeshStateStore> store;
  {
    std::lock_guard lock(pointer_lock_);
    store = store_;
  }
  if (store && mesh_state_known_.load()) return store->Shared();
  static const auto empty = std::make_shared<const audio_worker::MeshState>();
  return empty;
}

MeshStateStore::View RaftWorker::MeshStateSince(const MeshStateStore::Mark& since) const {
  std::shared_ptr<MeshStateStore> store;
  {
    std::lock_guard lock(pointer_lock_);
    store = store_;
  }
  if (store && mesh_state_known_.load()) return store->SharedSince(since);
  return {MeshStateSnapshot(), {}, {}};
}

void RaftWorker::SetMeshStateChangedHandler(std::function<void()> handler) {
  std::lock_guard lock(handler_lock_);
  handler_ = std::move(handler);
}

void RaftWorker::OnMeshStateChanged() {
  // A state rebuilt part way is not handed on.
  if (!mesh_state_known_.load()) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(handler_lock_);
    handler = handler_;
  }
  if (handler) handler();
}

RaftWorker::SavedCluster RaftWorker::ReadSavedCluster(const std::string& dir, int server_id,
                                                      const std::string& endpoint) {
  SavedCluster saved;
  if (const auto damage = raft_store::RaftFolderCheck::Find(dir)) {
    saved.damage = damage->Describe();
    return saved;
  }
  std::string bytes;
  if (!raft_store::ReadFile(dir + "/config.bin", bytes)) return saved;
  const auto config = raft_store::file_state_mgr::ParseConfig(bytes);
  saved.found = true;
  saved.members = config->servers.size();
  for (const auto& server : config->servers) {
    saved.includes_self |= server.id == server_id && server.endpoint == endpoint;
  }
  return saved;
}

bool RaftWorker::ClearSavedState(const std::string& dir) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, error))) {
    SystemEventManager::Instance().Clear(kMeshStateCondition);
    return true;
  }
  // Renamed aside first: a folder that cannot be cleared stays whole, never
  // half removed (a log without its configuration, say).
  const std::string aside = dir + ".cleared";
  std::filesystem::remove_all(aside, error);
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    LOG(WARNING) << "RaftWorker: could not clear " << dir << ": " << std::strerror(errno);
    return false;
  }
  std::filesystem::remove_all(aside, error);
  if (error) LOG(WARNING) << "RaftWorker: cleared " << dir << ", but could not remove " << aside << ": " << error.message();
  // The damaged state file it names went with the folder.
  SystemEventManager::Instance().Clear(kMeshStateCondition);
  return true;
}

bool RaftWorker::ResetToSingleNode() {
  std::lock_guard lock(lifecycle_lock_);
  const bool was_running = IsRunning();
  const Options options = options_;
  StopLocked();
  if (!options.data_dir.empty() && !ClearSavedState(options.data_dir)) {
    // Nothing was cleared: the core goes on as the member it was.
    if (was_running && !StartLocked(options))
      LOG(WARNING) << "RaftWorker: could not start again after a failed reset";
    return false;
  }
  removed_ = false;
  {
    // The cleared state is written nowhere again, nor is its write awaited.
    std::shared_ptr<MeshStateStore> last;
    {
      std::lock_guard pointers(pointer_lock_);
      last = store_;
    }
    if (last && !last->Retire().empty()) SystemEventManager::Instance().Clear(MeshStateStore::kSaveFailedCondition);
  }
  if (was_running) {
    LOG(INFO) << "RaftWorker: starting again as a single-node cluster";
    return StartLocked(options);
  }
  LOG(INFO) << "RaftWorker: cleared the saved cluster; Raft is stopped, so it leads only itself when it next starts";
  return true;
}
