#include "RpcServer/listener/RpcFrameGate.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "RpcServer/listener/RpcHandshakeQueue.h"
#include "RpcServer/listener/RpcHeaderBlockBound.h"
#include "RpcServer/listener/RpcTlsContext.h"
#include "auth/RpcPeerNames.h"
#include "logging/Log.h"

namespace {

// How often a sum of connections closed for their header block is logged.
constexpr std::chrono::seconds kReportInterval{10};
// Chunks one side may move before the loop turns to other connections.
constexpr int kRoundsPerWake = 4;
constexpr int kEventsPerWait = 256;
// The library's bytes that went on are taken from its socket once this many
// have, or after this many reads, or once they hold this many frames: each
// taking wakes the library's poller. The socket's room is counted in the
// kernel's buffers, several hundred bytes each however small the write, and
// the library writes a frame or more at a time: a run of small answers read
// in a few looks would fill the room with a few KiB, and the library, which
// can then write nothing that would wake the gate, and the gate, which waits
// for its next bytes, would wait on each other for good.
constexpr std::size_t kTakeBytes = 16 * 1024;
constexpr int kTakePeeks = 32;
constexpr std::size_t kTakeFrames = 32;
// How long a loop with time-bound work (a sum to log, memory to hand back)
// waits at most for an event; one without it arms no timer.
constexpr int kTimedWaitMs = 1000;
// Once connections have closed, the memory they freed (the library's above
// all) is handed back to the system at most this often.
constexpr std::chrono::milliseconds kTrimInterval{1000};
// Trims after a connection closed: the library frees its calls over the next
// seconds (a closed connection's answers, queued acknowledgements).
constexpr int kTrimsAfterClose = 4;
// How often the handshakes are looked at for their time.
constexpr std::chrono::milliseconds kHandshakeSweep{250};
// A connection whose answers wait unread is closed for the bound over all
// connections only once it waited this long: a client reading as fast as
// answers come may spend its window for a moment.
constexpr std::chrono::milliseconds kUnreadGrace{100};
// How long a loop waits at most while more answers wait unread than their
// bound, or calls wait to be let in.
constexpr int kUnreadWaitMs = 50;

// The processors the engine may run on: more loops than that only share
// them, each waking for fewer connections at a time.
int ProcessorsToRunOn() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(1, CPU_COUNT(&allowed));
}

}  // namespace

namespace rpc_frame_gate {

// What other threads hand a gate thread: queued under a lock, the thread
// woken by an eventfd its epoll waits on.
template <class Item>
class Inbox {
 public:
  Inbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Inbox() {
    if (wake_ >= 0) ::close(wake_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int fd() const { return wake_; }
  void Post(std::unique_ptr<Item> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    Wake();
  }
  void Wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }
  // What was posted since the last taking; the wake is taken with it.
  std::vector<std::unique_ptr<Item>> Take() {
    uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
    std::vector<std::unique_ptr<Item>> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(items_);
    return taken;
  }

 private:
  const int wake_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Item>> items_;
};

// A TLS session writes to its socket without MSG_NOSIGNAL: on the gate's
// threads a client gone makes that write fail with EPIPE, not signal the
// process.
void BlockBrokenPipes() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace rpc_frame_gate

using rpc_frame_gate::BlockBrokenPipes;
using rpc_frame_gate::Inbox;

class RpcFrameGate::Loop {
 public:
  Loop(RpcFrameGate& gate, std::size_t budget, std::size_t young_calls)
      : gate_(gate),
        budget_(budget),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        scratch_(new char[gate.limits_.chunk]),
        young_calls_(std::max<std::size_t>(1, young_calls)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ >= 0 && incoming_.fd() >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, incoming_.fd(), &event);
    thread_ = std::thread([this] { Run(); });
  }

  ~Loop() {
    Stop();
    if (epoll_ >= 0) ::close(epoll_);
  }

  bool usable() const { return epoll_ >= 0 && incoming_.fd() >= 0; }

  // Hands the connection to the loop's thread; a TLS one with its session,
  // its handshake done, and the identity slot it holds.
  void Adopt(int client, int relay, std::string name, SSL* session = nullptr, int slot = -1) {
    auto link = std::make_unique<Link>(client, relay, std::move(name), gate_.limits_, now_);
    link->ssl = session;
    link->slot = slot;
    incoming_.Post(std::move(link));
  }

  void Stop() {
    if (!stopping_.exchange(true)) incoming_.Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Bytes read from one side and not yet taken by the other.
  struct Held {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t offset = 0;
    bool empty() const { return offset == size; }
    std::size_t left() const { return size - offset; }
  };
  struct Link;
  // What an epoll event names: one side of a connection.
  struct Side {
    Link* link;
    bool client;
  };
  struct Link {
    Link(int client_fd, int relay_fd, std::string socket_name, const Limits& limits,
         const std::chrono::steady_clock::time_point& now)
        : client(client_fd),
          relay(relay_fd),
          name(std::move(socket_name)),
          ledger(limits.streams),
          bound(limits.header_block, RpcHeaderBlockBound::kClientPreface,
                [this, &now](const RpcHeaderBlockBound::Frame& frame) {
                  const bool opens = frame.type == RpcHeaderBlockBound::kHeaders && ledger.opens(frame.stream);
                  if (!ledger.Client(frame, now)) return false;
                  if (opens) unfinished = {frame.stream, bound.frame_start()};
                  // A call is one only once its header block has ended: the
                  // library never sees an unfinished one, so until then it
                  // waits for no answer and takes no young call.
                  const bool ends = (frame.flags & RpcHeaderBlockBound::kEndHeaders) != 0 &&
                                    (frame.type == RpcHeaderBlockBound::kHeaders ||
                                     frame.type == RpcHeaderBlockBound::kContinuation);
                  if (ends && unfinished.first == frame.stream && unfinished.first != 0) {
                    opened.push_back(unfinished);
                    unfinished = {};
                  }
                  return true;
                }),
          answers(RpcHeaderBlockBound::kUnbounded, 0, [this](const RpcHeaderBlockBound::Frame& frame) {
            ledger.Server(frame);
            ++peeked_frames;
            return true;
          }) {}
    int client;
    int relay;
    std::string name;
    RpcStreamLedger ledger;
    // The client's frames, and the library's.
    RpcHeaderBlockBound bound;
    RpcHeaderBlockBound answers;
    // What the client sent that may not go on yet (an unfinished header
    // block): at most the bound's limit and a frame header.
    std::string block;
    Side client_side{this, true};
    Side relay_side{this, false};
    // Client to library, and library to client.
    Held up;
    Held down;
    bool client_ended = false;
    bool relay_shut = false;
    // Ending: the client's side is shut down; waiting for the library's close.
    bool ending = false;
    bool dead = false;
    std::uint32_t client_events = 0;
    std::uint32_t relay_events = 0;
    bool parked = false;
    // A TLS connection: its session, and the identity slot it holds.
    SSL* ssl = nullptr;
    int slot = -1;
    // The session's reading waits for the socket to take bytes, or its
    // writing for bytes to come.
    bool read_wants_write = false;
    bool write_wants_read = false;
    // What the library wrote that went on (or is held in down) but is still
    // in its socket, looked at through the socket's peek offset: taken in
    // batches, as each taking wakes the library's poller for the room.
    bool peek_offset = false;
    std::size_t peeked = 0;
    int peeks = 0;
    std::size_t peeked_frames = 0;
    // Its answers wait for it to read them: since when, and for how many calls
    // (as counted in the gate's sum).
    bool waiting = false;
    std::chrono::steady_clock::time_point waiting_since{};
    std::size_t waiting_counted = 0;
    // The calls it opened not let in yet (their stream, where their HEADERS
    // began), and those let in that hold one of the loop's young calls.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> opened;
    // A call whose header block has not ended yet (stream 0: none).
    std::pair<std::uint32_t, std::uint64_t> unfinished{};
    struct Young {
      std::uint32_t stream;
      std::chrono::steady_clock::time_point since;
    };
    std::vector<Young> young;
    // Its bytes are held from a call that waits to be let in.
    bool held = false;
    // An answer of it ended while it held a young call: it reads its answers.
    bool delivered = false;
    // WINDOW_UPDATE frames the client sent that wait in block, not told to
    // the library yet: their increments by stream (0: the connection's).
    std::vector<std::pair<std::uint32_t, std::int64_t>> grants;
  };

  void Run() {
    // Named for what it does: a thread keeps the name of the one that
    // started it, so a profile would show the relay as the engine's main
    // thread, or as whichever thread built the port.
    ::pthread_setname_np(::pthread_self(), "rpc-gate");
    BlockBrokenPipes();
    epoll_event events[kEventsPerWait];
    while (!stopping_.load()) {
      const bool timed = !waiting_.empty() || gate_.unreported_.load() != 0 ||
                         gate_.trims_due_.load() != 0;
      const bool over = (!waiting_.empty() && gate_.waiting_answers_.load() > gate_.limits_.unread_answers) ||
                        !waiting_in_.empty();
      const int ready =
          ::epoll_wait(epoll_, events, kEventsPerWait, over ? kUnreadWaitMs : timed ? kTimedWaitMs : -1);
      if (stopping_.load()) break;
      now_ = std::chrono::steady_clock::now();
      try {
        for (int i = 0; i < ready; ++i) {
          auto* side = static_cast<Side*>(events[i].data.ptr);
          if (side == nullptr) {
            TakeIncoming();
            continue;
          }
          if (side->link->dead) continue;
          if (side->client) {
            OnClient(*side->link, events[i].events);
          } else {
            OnRelay(*side->link, events[i].events);
          }
        }
        SweepUnread();
        LetIn();
        dead_.clear();
        Unpark();
        if (gate_.unreported_.load() != 0) gate_.Report(false);
        if (gate_.trims_due_.load() != 0) gate_.Trim();
      } catch (const std::exception& error) {
        LOG_EVERY_N_SEC(ERROR, 10) << "gRPC " << gate_.name_ << ": relaying failed: " << error.what();
      }
    }
    auto open = std::move(links_);
    links_.clear();
    for (auto& [link, owned] : open) Finish(*owned);
    dead_.clear();
    for (auto& link : incoming_.Take()) Finish(*link);
  }

  void TakeIncoming() {
    for (auto& owned : incoming_.Take()) {
      Link& link = *owned;
      epoll_event event{};
      event.data.ptr = &link.client_side;
      const bool added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, link.client, &event) == 0;
      event.data.ptr = &link.relay_side;
      if (!added || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, link.relay, &event) != 0) {
        Finish(link);
        continue;
      }
      int zero = 0;
      link.peek_offset = ::setsockopt(link.relay, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0;
      links_.emplace(&link, std::move(owned));
      Update(link);
    }
  }

  // The session's reading of the client: bytes, 0 at its end, or -1 with
  // errno EAGAIN (nothing yet) or EPIPE (failed).
  ssize_t ReadTls(Link& link, char* into, std::size_t size) {
    ERR_clear_error();
    link.read_wants_write = false;
    const int got = SSL_read(link.ssl, into, static_cast<int>(size));
    if (got > 0) return got;
    const int error = SSL_get_error(link.ssl, got);
    if (error == SSL_ERROR_WANT_READ) {
      errno = EAGAIN;
      return -1;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      link.read_wants_write = true;
      errno = EAGAIN;
      return -1;
    }
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && got == 0) return 0;
    errno = EPIPE;
    return -1;
  }

  // The session's writing to the client: bytes taken, or -1 with errno
  // EAGAIN (the socket takes none now) or EPIPE.
  ssize_t WriteTls(Link& link, const char* data, std::size_t size) {
    ERR_clear_error();
    link.write_wants_read = false;
    const int wrote = SSL_write(link.ssl, data, static_cast<int>(size));
    if (wrote > 0) return wrote;
    const int error = SSL_get_error(link.ssl, wrote);
    if (error == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    if (error == SSL_ERROR_WANT_READ) {
      link.write_wants_read = true;
      errno = EAGAIN;
      return -1;
    }
    ERR_clear_error();
    errno = EPIPE;
    return -1;
  }

  // Writes to the client's side: through its session on a TLS connection.
  ssize_t ToClient(Link& link, const char* data, std::size_t size) {
    if (link.ssl != nullptr) return WriteTls(link, data, size);
    return ::send(link.client, data, size, MSG_NOSIGNAL);
  }

  bool Room() const { return held_ + gate_.limits_.chunk <= budget_; }

  void Interest(int fd, std::uint32_t& current, std::uint32_t wanted, Side* side) {
    if (current == wanted) return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = side;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    current = wanted;
  }

  void Update(Link& link) {
    if (link.dead) return;
    Account(link);
    const bool room = Room();
    std::uint32_t relay = 0;
    if (link.ending) {
      relay = EPOLLIN;
    } else {
      std::uint32_t client = 0;
      const bool held_full = link.held && link.block.size() >= gate_.limits_.chunk;
      if (!link.client_ended && link.up.empty() && room && !held_full) client |= EPOLLIN;
      if (!link.down.empty()) client |= link.write_wants_read ? EPOLLIN : EPOLLOUT;
      if (link.read_wants_write) client |= EPOLLOUT;
      if (link.down.empty() && room) relay |= EPOLLIN;
      if (!link.up.empty()) relay |= EPOLLOUT;
      const bool waits = (!link.client_ended && link.up.empty()) || link.down.empty();
      if (!room && waits && !link.parked) {
        link.parked = true;
        parked_.push_back(&link);
      }
      Interest(link.client, link.client_events, client, &link.client_side);
    }
    // Bytes looked at stay in the library's socket, which reads as ready
    // until they are taken: its side is told of new bytes only.
    if (link.peek_offset && relay != 0) relay |= EPOLLET;
    Interest(link.relay, link.relay_events, relay, &link.relay_side);
  }

  // Follows whether the connection's answers wait for it to read them.
  void Account(Link& link) {
    Age(link);
    const bool waiting = !link.ending && !link.dead &&
                         (!link.down.empty() || link.ledger.window_spent());
    const std::size_t answers = waiting ? std::max<std::size_t>(1, link.ledger.unfinished()) : 0;
    if (waiting && !link.waiting) {
      link.waiting = true;
      link.waiting_since = now_;
      waiting_.push_back(&link);
    } else if (!waiting && link.waiting) {
      link.waiting = false;
      std::erase(waiting_, &link);
    }
    if (answers >= link.waiting_counted) {
      gate_.waiting_answers_.fetch_add(answers - link.waiting_counted);
    } else {
      gate_.waiting_answers_.fetch_sub(link.waiting_counted - answers);
    }
    link.waiting_counted = answers;
  }

  // Lets in the calls the client opened, in order, while the loop works on
  // fewer young calls than its share; the bytes from the first that has to
  // wait are held until one ends or ages. A call already reset or refused
  // holds none. While calls of other connections wait, a new one waits
  // behind them: a call that came later never goes before one held, so
  // every caller waits its turn, not some for ever.
  void Admit(Link& link) {
    while (!link.opened.empty() && !link.held) {
      const auto [stream, at] = link.opened.front();
      if (!link.ledger.unended(stream)) {
        link.opened.pop_front();
        continue;
      }
      if (young_ >= young_calls_ || (!letting_in_ && !waiting_in_.empty())) {
        link.bound.HoldFrom(at);
        link.held = true;
        waiting_in_.push_back(&link);
        return;
      }
      if (link.young.empty()) young_links_.push_back(&link);
      link.young.push_back({stream, now_});
      ++young_;
      link.opened.pop_front();
    }
  }

  // A young call ends (its answer ended, its stream closed) or ages, but not
  // while its connection's answers wait unread; on a connection that reads
  // its answers, one whose answer began (a stream answering on) holds no
  // young call either.
  void Age(Link& link) {
    if (link.young.empty()) return;
    const std::size_t before = link.young.size();
    std::erase_if(link.young, [&](const Link::Young& call) {
      if (!link.ledger.unended(call.stream)) {
        link.delivered = link.delivered || !link.waiting;
        return true;
      }
      if (link.delivered && !link.waiting && link.ledger.answered(call.stream)) return true;
      return !link.waiting && now_ - call.since >= gate_.limits_.call_age;
    });
    young_ -= before - link.young.size();
    if (link.young.empty()) std::erase(young_links_, &link);
  }

  void Forget(Link& link) {
    if (!link.young.empty()) std::erase(young_links_, &link);
    young_ -= link.young.size();
    link.young.clear();
    link.opened.clear();
    if (link.held) {
      std::erase(waiting_in_, &link);
      link.held = false;
    }
  }

  // Lets in the calls that waited, once young calls have ended or aged:
  // those of connections that read their answers first, then in the order
  // they came. While every young call is taken, the connection holding some
  // whose answers waited unread longest (past the age of a young call, or
  // past a moment when a connection that reads its answers waits) is closed:
  // the answers the library holds unread are no more than the young calls'.
  // Only the few connections holding young calls are looked at while every
  // young call is taken (this runs each round while calls wait, and there may
  // be a thousand connections).
  void LetIn() {
    if (waiting_in_.empty()) return;
    if (young_ >= young_calls_) {
      aging_.assign(young_links_.begin(), young_links_.end());
      for (Link* link : aging_) Age(*link);
    }
    while (young_ >= young_calls_) {
      Link* longest = nullptr;
      for (Link* link : young_links_) {
        if (link->waiting && !link->ending && (longest == nullptr || link->waiting_since < longest->waiting_since))
          longest = link;
      }
      if (longest == nullptr) return;
      const bool reader_waits =
          std::any_of(waiting_in_.begin(), waiting_in_.end(), [](const Link* link) { return link->delivered; });
      const auto grace = reader_waits ? std::chrono::milliseconds(kUnreadGrace) : gate_.limits_.call_age;
      if (now_ - longest->waiting_since < grace) return;
      gate_.NoteClosed(Closing::kUnreadCalls);
      End(*longest);
    }
    // Those of connections that read their answers first, each kind in the
    // order it came. The walk stops once the young calls are taken again:
    // those behind keep their place unlooked at (a round lets in a few calls,
    // and hundreds may wait). A link let in is marked out of its place and the
    // list closed up once at the end; a link held again while its calls are
    // let in goes to the back, behind those still waiting.
    letting_in_ = true;
    struct Done {
      std::vector<Link*>& waiting;
      bool& flag;
      ~Done() {
        std::erase(waiting, nullptr);
        flag = false;
      }
    } done{waiting_in_, letting_in_};
    for (const bool readers : {true, false}) {
      const std::size_t end = waiting_in_.size();
      for (std::size_t place = 0; place < end && young_ < young_calls_; ++place) {
        Link* link = waiting_in_[place];
        if (link == nullptr) continue;
        if (link->dead || link->ending) {
          link->held = false;
          waiting_in_[place] = nullptr;
          continue;
        }
        if (link->delivered != readers || !link->up.empty()) continue;
        waiting_in_[place] = nullptr;
        link->held = false;
        link->bound.Release();
        Admit(*link);
        if (PassUp(*link, nullptr, 0) == Moved::kFailed) {
          End(*link);
          continue;
        }
        // What the client sent meanwhile was read into the held block as it
        // came, and its socket reads as ready for what it holds more: only a
        // session holding bytes of its own (which its socket does not show) is
        // read on now, not every socket once more for nothing.
        if (link->ssl != nullptr && SSL_has_pending(link->ssl) != 0) {
          OnClient(*link, EPOLLIN);
          continue;
        }
        ShutRelayOnceTaken(*link);
        Update(*link);
      }
    }
  }

  // Closes the connections whose answers waited unread too long, and, while
  // more answers wait than their bound, the one that waited longest.
  void SweepUnread() {
    if (waiting_.empty()) return;
    std::vector<Link*> late;
    for (Link* link : waiting_) {
      if (now_ - link->waiting_since >= gate_.limits_.unread) late.push_back(link);
    }
    for (Link* link : late) {
      gate_.NoteClosed(Closing::kUnreadLong);
      End(*link);
    }
    while (!waiting_.empty() && gate_.waiting_answers_.load() > gate_.limits_.unread_answers) {
      Link* longest = *std::min_element(waiting_.begin(), waiting_.end(), [](const Link* a, const Link* b) {
        return a->waiting_since < b->waiting_since;
      });
      if (now_ - longest->waiting_since < kUnreadGrace) break;
      gate_.NoteClosed(Closing::kUnreadMost);
      End(*longest);
    }
  }

  void Unpark() {
    if (parked_.empty() || !Room()) return;
    std::vector<Link*> parked;
    parked.swap(parked_);
    for (Link* link : parked) {
      link->parked = false;
      if (!link->dead) Update(*link);
    }
  }

  // Keeps what a side did not take: the rest of one piece, or of two
  // written as one.
  void Hold(Held& held, const char* data, std::size_t size, const char* then = nullptr, std::size_t then_size = 0) {
    held.data.reset(new char[size + then_size]);
    if (size > 0) std::memcpy(held.data.get(), data, size);
    if (then_size > 0) std::memcpy(held.data.get() + size, then, then_size);
    held.size = size + then_size;
    held.offset = 0;
    held_ += held.size;
  }

  void Release(Held& held) {
    held_ -= held.size;
    held.data.reset();
    held.size = held.offset = 0;
  }

  // Writes what the side holds; false when the writing failed.
  bool Flush(Link& link, bool to_client, Held& held) {
    while (!held.empty()) {
      const ssize_t wrote = to_client ? ToClient(link, held.data.get() + held.offset, held.left())
                                      : ::send(link.relay, held.data.get() + held.offset, held.left(), MSG_NOSIGNAL);
      if (wrote > 0) {
        held.offset += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    Release(held);
    return true;
  }

  enum class Moved { kMore, kWait, kEnded, kFailed };

  // Writes one piece, or two as one (what a block held and what follows it),
  // to one side, keeping what it does not take.
  Moved Send(Link& link, bool to_client, Held& keep, const char* first, std::size_t first_size,
             const char* second = nullptr, std::size_t second_size = 0) {
    const std::size_t size = first_size + second_size;
    std::size_t wrote = 0;
    while (wrote < size) {
      iovec pieces[2];
      std::size_t count = 0;
      if (wrote < first_size) pieces[count++] = {const_cast<char*>(first) + wrote, first_size - wrote};
      const std::size_t into_second = wrote > first_size ? wrote - first_size : 0;
      if (second_size > into_second) {
        pieces[count++] = {const_cast<char*>(second) + into_second, second_size - into_second};
      }
      ssize_t sent = 0;
      if (to_client) {
        // A session writes one piece at a time.
        sent = ToClient(link, static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len);
      } else {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        sent = ::sendmsg(link.relay, &message, MSG_NOSIGNAL);
      }
      if (sent > 0) {
        wrote += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Moved::kFailed;
    }
    if (wrote < size) {
      if (wrote < first_size) {
        Hold(keep, first + wrote, first_size - wrote, second, second_size);
      } else {
        Hold(keep, second + (wrote - first_size), size - wrote);
      }
      return Moved::kWait;
    }
    return Moved::kMore;
  }

  // What the client sent goes on to the library as far as its bound allows;
  // the rest (an unfinished header block, a frame header not read whole) is
  // held in the link's block until it may, as are WINDOW_UPDATE frames that
  // may wait (GrantsMayWait).
  Moved PassUp(Link& link, const char* data, std::size_t size) {
    const bool grants_wait = GrantsMayWait(link, data, size);
    const std::uint64_t base = link.bound.consumed();
    if (!link.bound.Feed(data, size)) {
      if (link.bound.exceeded()) {
        gate_.NoteClosed(Closing::kHeaderBlock);
      } else {
        Calm(link);
      }
      return Moved::kFailed;
    }
    Admit(link);
    if (grants_wait) {
      // Read whole and counted; they go on with what follows them, or once
      // the library's windows run low.
      for (std::size_t at = 0; at < size; at += kWindowUpdateFrame) {
        const auto [stream, increment] = Grant(data + at);
        auto known = std::find_if(link.grants.begin(), link.grants.end(),
                                  [stream](const auto& grant) { return grant.first == stream; });
        if (known != link.grants.end()) {
          known->second += increment;
        } else {
          link.grants.emplace_back(stream, increment);
        }
      }
      link.block.append(data, size);
      return Moved::kMore;
    }
    const std::uint64_t until = link.bound.forwardable();
    const std::uint64_t held_from = base - link.block.size();
    Moved moved = Moved::kMore;
    if (until <= base) {
      // What may go is all in the block: it goes from there.
      const auto go = static_cast<std::size_t>(until - held_from);
      if (go > 0) moved = Send(link, false, link.up, link.block.data(), go);
      link.block.erase(0, go);
      if (size > 0) link.block.append(data, size);
    } else {
      // The block and what may follow it of the bytes read go in one write,
      // from where they are.
      const auto from_data = static_cast<std::size_t>(until - base);
      moved = Send(link, false, link.up, link.block.data(), link.block.size(), data, from_data);
      link.block.assign(data + from_data, size - from_data);
    }
    // Grants waiting in the block went first.
    link.grants.clear();
    if (link.block.empty()) std::string().swap(link.block);
    return moved;
  }

  // A client reading a stream of small answers sends WINDOW_UPDATE frames
  // after each, which relayed one by one cost each answer a wake of the
  // library's poller and of the gate. Frames that come alone, with nothing
  // held before them but such frames, wait in the block while the library,
  // not told of them, still has at least half of each window they open (of a
  // stream's initial window, of the connection's 65,535 bytes); they go on
  // with the next bytes of the client, once its windows as the library
  // knows them fall below that (PassGrants, as its DATA passes), once they
  // pass kHeldGrants bytes, or when the client ends its side.
  static constexpr std::size_t kWindowUpdateFrame = 9 + 4;
  static constexpr std::size_t kHeldGrants = 4 * 1024;
  static constexpr std::int64_t kLeastWindow = 16 * 1024;
  static constexpr std::int64_t kLargestWindow = 0x7fffffff;
  // The stream and increment of a WINDOW_UPDATE frame.
  static std::pair<std::uint32_t, std::int64_t> Grant(const char* data) {
    const auto* frame = reinterpret_cast<const unsigned char*>(data);
    const auto word = [frame](std::size_t at) {
      return (static_cast<std::uint32_t>(frame[at] & 0x7f) << 24) | (static_cast<std::uint32_t>(frame[at + 1]) << 16) |
             (static_cast<std::uint32_t>(frame[at + 2]) << 8) | frame[at + 3];
    };
    return {word(5), static_cast<std::int64_t>(word(9))};
  }
  bool GrantsMayWait(const Link& link, const char* data, std::size_t size) const {
    if (size == 0 || size % kWindowUpdateFrame != 0 || link.block.size() + size > kHeldGrants || link.held ||
        link.bound.holding() || !link.bound.between_frames() || !link.down.empty())
      return false;
    // The block holds grants only, or nothing.
    if (!link.block.empty() && link.grants.empty()) return false;
    for (std::size_t at = 0; at < size; at += kWindowUpdateFrame) {
      const auto* frame = reinterpret_cast<const unsigned char*>(data + at);
      if (frame[0] != 0 || frame[1] != 0 || frame[2] != 4 || frame[3] != RpcHeaderBlockBound::kWindowUpdate)
        return false;
      const auto [stream, increment] = Grant(data + at);
      // One the library is to refuse (no increment, a window past its
      // largest, a stream not open) goes on at once, as does one for a window
      // the library is short of.
      const std::int64_t window = link.ledger.window(stream);
      if (increment == 0 || window == std::numeric_limits<std::int64_t>::max() ||
          window + increment > kLargestWindow || !WindowsAmple(link, stream))
        return false;
    }
    return WindowsAmple(link);
  }
  // Whether the library, not told of the grants held, has at least half the
  // window of the stream (or of every stream they name) still to send.
  static bool WindowsAmple(const Link& link, std::optional<std::uint32_t> only = std::nullopt) {
    const auto ample = [&link](std::uint32_t stream, std::int64_t held) {
      const std::int64_t least = std::max(kLeastWindow, (stream == 0 ? 65535 : link.ledger.initial_window()) / 2);
      const std::int64_t window = link.ledger.window(stream);
      return window != std::numeric_limits<std::int64_t>::max() && window - held >= least;
    };
    if (only) {
      std::int64_t held = 0;
      for (const auto& [stream, increment] : link.grants)
        if (stream == *only) held += increment;
      return ample(*only, held);
    }
    for (const auto& [stream, increment] : link.grants)
      if (!ample(stream, increment)) return false;
    return true;
  }
  // The grants held go on to the library now; false when the writing failed.
  // Nothing waits before them: the client is read only while nothing does.
  bool PassGrants(Link& link) {
    if (link.grants.empty()) return true;
    link.grants.clear();
    const Moved moved = Send(link, false, link.up, link.block.data(), link.block.size());
    std::string().swap(link.block);
    return moved != Moved::kFailed;
  }

  // A client past a budget of its ledger is told GOAWAY (ENHANCE_YOUR_CALM),
  // as far as its socket takes it now and only between two of the library's
  // frames, before the connection ends.
  void Calm(Link& link) {
    switch (link.ledger.verdict()) {
      case RpcStreamLedger::Verdict::kResets:
        gate_.NoteClosed(Closing::kResets);
        break;
      case RpcStreamLedger::Verdict::kStreams:
        gate_.NoteClosed(Closing::kStreams);
        break;
      default:
        gate_.NoteClosed(Closing::kPings);
        break;
    }
    if (!Flush(link, true, link.down) || !link.down.empty() || !link.answers.between_frames()) return;
    constexpr std::uint32_t kEnhanceYourCalm = 0xb;
    const std::uint32_t last = link.ledger.last_stream();
    const unsigned char frame[17] = {0, 0, 8, RpcHeaderBlockBound::kGoAway, 0, 0, 0, 0, 0,
                                     static_cast<unsigned char>((last >> 24) & 0x7f),
                                     static_cast<unsigned char>(last >> 16),
                                     static_cast<unsigned char>(last >> 8),
                                     static_cast<unsigned char>(last),
                                     0, 0, 0, static_cast<unsigned char>(kEnhanceYourCalm)};
    [[maybe_unused]] const ssize_t wrote = ToClient(link, reinterpret_cast<const char*>(frame), sizeof frame);
  }

  // Takes the bytes of the library's socket already looked at (MSG_PEEK).
  bool TakePeeked(Link& link) {
    std::size_t size = link.peeked;
    link.peeked = 0;
    link.peeks = 0;
    link.peeked_frames = 0;
    while (size > 0) {
      const ssize_t got = ::recv(link.relay, scratch_.get(), std::min(size, gate_.limits_.chunk), MSG_DONTWAIT);
      if (got > 0) {
        size -= static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Reads from one side and writes to the other, keeping what the other
  // does not take.
  Moved Move(Link& link, bool up) {
    const int from = up ? link.client : link.relay;
    Held& keep = up ? link.up : link.down;
    const std::size_t chunk = gate_.limits_.chunk;
    for (int round = 0; round < kRoundsPerWake; ++round) {
      if (!keep.empty() || !Room()) return Moved::kWait;
      const bool tls = up && link.ssl != nullptr;
      // The library's bytes are looked at first and taken from its socket
      // only once they went on: taking them tells the library's poller its
      // socket has room, and that wake (which the scheduler may run at once)
      // then comes after the client has its answer, not before.
      const ssize_t got = tls ? ReadTls(link, scratch_.get(), chunk)
                              : ::recv(from, scratch_.get(), chunk, up ? 0 : MSG_PEEK);
      if (got == 0) return Moved::kEnded;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Moved::kWait;
        return Moved::kFailed;
      }
      const auto size = static_cast<std::size_t>(got);
      if (!up) link.answers.Feed(scratch_.get(), size);
      const Moved moved = up ? PassUp(link, scratch_.get(), size) : Send(link, true, keep, scratch_.get(), size);
      if (!up && moved != Moved::kFailed && !link.grants.empty() && !WindowsAmple(link) && !PassGrants(link))
        return Moved::kFailed;
      if (!up && moved != Moved::kFailed) {
        link.peeked += size;
        ++link.peeks;
        if ((!link.peek_offset || link.peeked >= kTakeBytes || link.peeks >= kTakePeeks ||
             link.peeked_frames >= kTakeFrames) &&
            !TakePeeked(link))
          return Moved::kFailed;
      }
      if (moved != Moved::kMore) return moved;
      // A short read took all there was: the next wake tells of more. A
      // session reads one record at a time from its socket, whatever the
      // socket holds, and no further than that record: one that holds no
      // bytes of its own is asked again only once its socket tells of more,
      // not once more to hear it has none.
      if (size < chunk && (!tls || SSL_has_pending(link.ssl) == 0)) return Moved::kWait;
    }
    return Moved::kMore;
  }

  void OnClient(Link& link, std::uint32_t events) {
    if (link.ending) return;
    // A session may wait on either way for either: both are tried.
    const bool tls = link.ssl != nullptr;
    if (((events & EPOLLOUT) != 0 || (tls && link.write_wants_read)) && !Flush(link, true, link.down))
      return End(link);
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 || (tls && link.read_wants_write);
    if (readable && !link.client_ended && link.up.empty()) {
      const Moved moved = Move(link, true);
      if (moved == Moved::kFailed) return End(link);
      if (moved == Moved::kEnded) {
        link.client_ended = true;
        if (!PassGrants(link)) return End(link);
      }
    }
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (link.client_ended || (events & EPOLLERR) != 0)) {
      // Gone both ways: nothing the library answers can reach it.
      return End(link);
    }
    ShutRelayOnceTaken(link);
    Update(link);
  }

  void OnRelay(Link& link, std::uint32_t events) {
    if (link.ending) {
      // The library's last words go nowhere; its close ends the connection.
      for (;;) {
        const ssize_t got = ::recv(link.relay, scratch_.get(), gate_.limits_.chunk, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return Finish(link);
      }
    }
    if ((events & EPOLLOUT) != 0) {
      if (!Flush(link, false, link.up)) return End(link);
      ShutRelayOnceTaken(link);
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && link.down.empty()) {
      const Moved moved = Move(link, false);
      if (moved == Moved::kEnded || moved == Moved::kFailed) return Closed(link);
      // More is waiting than one turn moves: the side is told again (it is
      // told of new bytes only).
      if (moved == Moved::kMore) link.relay_events = 0;
    }
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) return Closed(link);
    Update(link);
  }

  // The client ended its side: the library is told once it has taken all.
  void ShutRelayOnceTaken(Link& link) {
    if (link.client_ended && !link.relay_shut && link.up.empty() && !link.held) {
      ::shutdown(link.relay, SHUT_WR);
      link.relay_shut = true;
    }
  }

  // The library closed its end: what it wrote reaches the client as far as
  // the client takes it now, then the connection closes.
  void Closed(Link& link) {
    if (TakePeeked(link) && Flush(link, true, link.down)) {
      for (;;) {
        const ssize_t got = ::recv(link.relay, scratch_.get(), gate_.limits_.chunk, MSG_DONTWAIT);
        if (got <= 0) break;
        if (ToClient(link, scratch_.get(), static_cast<std::size_t>(got)) != got) break;
      }
      if (link.ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(link.ssl);
        ERR_clear_error();
      }
    }
    Finish(link);
  }

  // Ends the connection on the client's side at once and tells the library;
  // the socket closes with the library's end.
  void End(Link& link) {
    if (link.ending || link.dead) return;
    link.ending = true;
    Forget(link);
    // A connection ended while its library end still waits to be handed
    // over never reaches the library: the end is closed at once, and the
    // library's close is seen on the relay side as if it had served it.
    if (link.slot >= 0) gate_.WithdrawHandover(static_cast<std::size_t>(link.slot));
    ::shutdown(link.client, SHUT_RDWR);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, link.client, nullptr);
    link.client_events = 0;
    if (!link.relay_shut) {
      ::shutdown(link.relay, SHUT_WR);
      link.relay_shut = true;
    }
    Release(link.up);
    Release(link.down);
    Update(link);
  }

  void Finish(Link& link) {
    if (link.dead) return;
    link.dead = true;
    // The lists name only links that live: this one goes at the end of the round.
    if (link.parked) {
      std::erase(parked_, &link);
      link.parked = false;
    }
    Forget(link);
    Account(link);
    Release(link.up);
    Release(link.down);
    if (link.ssl != nullptr) {
      SSL_free(link.ssl);
      link.ssl = nullptr;
    }
    if (link.slot >= 0) {
      gate_.WithdrawHandover(static_cast<std::size_t>(link.slot));
      gate_.FreeIdentity(link.slot);
    }
    ::close(link.client);
    ::close(link.relay);
    orvex::RpcPeerNames::Instance().Forget(link.name);
    gate_.open_.fetch_sub(1);
    gate_.trims_due_.store(kTrimsAfterClose);
    auto owned = links_.find(&link);
    if (owned != links_.end()) {
      dead_.push_back(std::move(owned->second));
      links_.erase(owned);
    }
  }

  RpcFrameGate& gate_;
  const std::size_t budget_;
  const int epoll_;
  std::unique_ptr<char[]> scratch_;
  std::atomic<bool> stopping_{false};
  Inbox<Link> incoming_;
  // The loop thread's alone from here.
  std::unordered_map<Link*, std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Link>> dead_;
  std::vector<Link*> parked_;
  // The loop's young calls, and the connections whose bytes are held from a
  // call that waits to be let in.
  const std::size_t young_calls_;
  std::size_t young_ = 0;
  // The connections holding young calls (no more than the young calls), and
  // room for the lists LetIn walks, kept so that it allocates nothing.
  std::vector<Link*> young_links_;
  std::vector<Link*> aging_;
  // Set while the calls that waited are let in, in their order.
  bool letting_in_ = false;
  std::vector<Link*> waiting_in_;
  // The connections whose answers wait unread.
  std::vector<Link*> waiting_;
  // The time of the events being handled.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::size_t held_ = 0;
  std::thread thread_;
};

// The TLS handshakes of a gate's connections, on a thread of their own: the
// loops relaying the connections whose handshakes are done never wait for a
// handshake's work, however many clients start one. Which handshakes are
// worked on, and in which order, is shared fairly between client addresses
// (RpcHandshakeQueue). A client that shuts its side before its handshake is
// done (a connection opened, sent its hello and closed) costs no work: it
// can take no answer.
class RpcFrameGate::Handshakes {
 public:
  explicit Handshakes(RpcFrameGate& gate)
      : gate_(gate),
        queue_(gate.limits_.handshakes_per_address),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ >= 0 && incoming_.fd() >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, incoming_.fd(), &event);
    thread_ = std::thread([this] { Run(); });
  }

  ~Handshakes() {
    Stop();
    if (epoll_ >= 0) ::close(epoll_);
  }

  bool usable() const { return epoll_ >= 0 && incoming_.fd() >= 0; }

  // Takes a connection whose handshake is to be done: the client's socket,
  // the gate's end of its pair (relay) and the library's (served).
  void Add(int client, int relay, int served, std::string name, SSL* session, std::string address) {
    auto pending = std::make_unique<Pending>();
    pending->client = client;
    pending->relay = relay;
    pending->served = served;
    pending->name = std::move(name);
    pending->ssl = session;
    pending->address = std::move(address);
    pending->deadline = std::chrono::steady_clock::now() + gate_.limits_.handshake;
    incoming_.Post(std::move(pending));
  }

  void Stop() {
    if (!stopping_.exchange(true)) incoming_.Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr RpcHandshakeQueue::Id kWakeId = 0;

  struct Pending {
    RpcHandshakeQueue::Id id = 0;
    int client = -1;
    int relay = -1;
    int served = -1;
    std::string name;
    SSL* ssl = nullptr;
    std::string address;
    std::chrono::steady_clock::time_point deadline{};
    // Watched by the thread's epoll (its handshake under way), for what.
    bool watched = false;
    std::uint32_t wants = EPOLLIN;
  };

  void Run() {
    ::pthread_setname_np(::pthread_self(), "rpc-handshake");
    BlockBrokenPipes();
    epoll_event events[kEventsPerWait];
    std::vector<RpcHandshakeQueue::Id> ready;
    std::unordered_map<RpcHandshakeQueue::Id, std::uint32_t> ready_events;
    while (!stopping_.load()) {
      const int count = ::epoll_wait(epoll_, events, kEventsPerWait,
                                     pending_.empty() ? -1 : static_cast<int>(kHandshakeSweep.count()));
      if (stopping_.load()) break;
      try {
        ready.clear();
        ready_events.clear();
        for (int i = 0; i < count; ++i) {
          if (events[i].data.u64 == kWakeId) {
            TakeIncoming();
            continue;
          }
          ready.push_back(events[i].data.u64);
          ready_events[events[i].data.u64] = events[i].events;
        }
        // In turns over the clients' addresses.
        queue_.Order(ready);
        for (const RpcHandshakeQueue::Id id : ready) {
          const auto found = pending_.find(id);
          if (found != pending_.end()) Step(*found->second, ready_events[id]);
        }
        StartWaiting();
        Sweep();
      } catch (const std::exception& error) {
        LOG_EVERY_N_SEC(ERROR, 10) << "gRPC " << gate_.name_ << ": a TLS handshake failed: " << error.what();
      }
    }
    std::vector<Pending*> left;
    for (auto& [id, pending] : pending_) left.push_back(pending.get());
    for (Pending* pending : left) Drop(*pending);
    for (auto& pending : incoming_.Take()) Close(*pending);
  }

  void TakeIncoming() {
    for (auto& owned : incoming_.Take()) {
      Pending& pending = *owned;
      pending.id = next_id_++;
      pending_.emplace(pending.id, std::move(owned));
      if (queue_.Add(pending.id, pending.address)) starting_.push_back(pending.id);
    }
    StartWaiting();
  }

  // Starts the handshakes whose turn has come: their events are waited for.
  void StartWaiting() {
    while (!starting_.empty()) {
      const RpcHandshakeQueue::Id id = starting_.back();
      starting_.pop_back();
      const auto found = pending_.find(id);
      if (found == pending_.end()) continue;
      Pending& pending = *found->second;
      pollfd gone{pending.client, POLLRDHUP, 0};
      if (::poll(&gone, 1, 0) < 0 || (gone.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        Drop(pending);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pending.client, &event) != 0) {
        Drop(pending);
        continue;
      }
      pending.watched = true;
      pending.wants = EPOLLIN;
    }
  }

  // Goes on with the handshake; once it is done the connection is relayed
  // and the library's end handed over with the caller's identity.
  void Step(Pending& pending, std::uint32_t events) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return Drop(pending);
    ERR_clear_error();
    const int done = SSL_do_handshake(pending.ssl);
    if (done != 1) {
      const int error = SSL_get_error(pending.ssl, done);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        const std::uint32_t wants = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
        if (wants != pending.wants) {
          epoll_event event{};
          event.events = wants | EPOLLRDHUP;
          event.data.u64 = pending.id;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, pending.client, &event);
          pending.wants = wants;
        }
        return;
      }
      ERR_clear_error();
      return Drop(pending);
    }
    // The library's own TLS refuses a client that does not agree on HTTP/2.
    if (!RpcTlsContext::AgreedOnHttp2(pending.ssl)) return Drop(pending);
    orvex::PeerCertificate certificate = RpcTlsContext::VerifiedCertificate(pending.ssl);
    orvex::RpcPeerNames::Instance().SetCertificate(pending.name, certificate);
    const int slot = gate_.TakeIdentity(pending.address, certificate);
    if (slot < 0) return Drop(pending);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pending.client, nullptr);
    Ended(pending.id);
    const int served = pending.served;
    // From here a loop relays the connection, and the library owns its end
    // (and closes it when it cannot serve it).
    gate_.Relay(pending.client, pending.relay, std::move(pending.name), pending.ssl, slot);
    gate_.QueueHandover(served, static_cast<std::size_t>(slot), pending.address);
    pending_.erase(pending.id);
  }

  // The handshake's turn ends: the next ones of its address may start.
  void Ended(RpcHandshakeQueue::Id id) {
    for (const RpcHandshakeQueue::Id next : queue_.Remove(id)) starting_.push_back(next);
  }

  // Closes the connection before its handshake was done.
  void Drop(Pending& pending) {
    if (pending.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pending.client, nullptr);
    Ended(pending.id);
    Close(pending);
    pending_.erase(pending.id);
  }

  void Close(Pending& pending) {
    if (pending.ssl != nullptr) SSL_free(pending.ssl);
    ::close(pending.client);
    ::close(pending.relay);
    ::close(pending.served);
    orvex::RpcPeerNames::Instance().Forget(pending.name);
    gate_.open_.fetch_sub(1);
    gate_.trims_due_.store(kTrimsAfterClose);
  }

  // Closes the connections whose handshake (under way or waiting its turn)
  // is past its time.
  void Sweep() {
    if (pending_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep_ < kHandshakeSweep) return;
    last_sweep_ = now;
    std::vector<Pending*> late;
    for (auto& [id, pending] : pending_) {
      if (now >= pending->deadline) late.push_back(pending.get());
    }
    for (Pending* pending : late) Drop(*pending);
    StartWaiting();
  }

  RpcFrameGate& gate_;
  RpcHandshakeQueue queue_;
  const int epoll_;
  std::atomic<bool> stopping_{false};
  Inbox<Pending> incoming_;
  // The thread's alone from here.
  std::unordered_map<RpcHandshakeQueue::Id, std::unique_ptr<Pending>> pending_;
  std::vector<RpcHandshakeQueue::Id> starting_;
  RpcHandshakeQueue::Id next_id_ = kWakeId + 1;
  std::chrono::steady_clock::time_point last_sweep_{};
  std::thread thread_;
};

RpcFrameGate::RpcFrameGate(std::string name, Limits limits)
    : RpcFrameGate(std::move(name), limits, nullptr, 0, {}) {}

RpcFrameGate::RpcFrameGate(std::string name, Limits limits, std::shared_ptr<RpcTlsContext> tls,
                           std::size_t identity_slots, Handover handover)
    : name_(std::move(name)),
      limits_(limits),
      tls_(std::move(tls)),
      handover_(std::move(handover)),
      identities_(tls_ ? identity_slots : 0) {
  if (tls_) handover_thread_ = std::thread([this] { RunHandovers(); });
  const int loops = std::clamp(limits_.loops, 1, ProcessorsToRunOn());
  for (int i = 0; i < loops; ++i)
    loops_.push_back(std::make_unique<Loop>(*this, limits_.buffered / static_cast<std::size_t>(loops),
                                            limits_.young_calls / static_cast<std::size_t>(loops)));
  if (tls_) handshakes_ = std::make_unique<Handshakes>(*this);
}

RpcFrameGate::~RpcFrameGate() { Stop(); }

void RpcFrameGate::Stop() {
  if (handshakes_) handshakes_->Stop();
  for (auto& loop : loops_) loop->Stop();
  {
    std::lock_guard<std::mutex> lock(handover_mutex_);
    handovers_stopping_ = true;
  }
  handover_wake_.notify_all();
  if (handover_thread_.joinable()) handover_thread_.join();
  Report(true);
}

int RpcFrameGate::Open(int client_fd, const std::string& peer, const std::string& address) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(client_fd);
    return -1;
  }
  std::string name = orvex::RpcPeerNames::Instance().Bind(pair[0], peer);
  // A TLS connection takes its loop's turn once its handshake is done
  // (Relay): taking one here too would hand every TLS connection to the same
  // loop of two.
  Loop* loop = tls_ ? nullptr : loops_[next_loop_.fetch_add(1) % loops_.size()].get();
  const bool usable = loop != nullptr ? loop->usable()
                                      : std::all_of(loops_.begin(), loops_.end(),
                                                    [](const std::unique_ptr<Loop>& each) { return each->usable(); });
  if (name.empty() || !usable) {
    orvex::RpcPeerNames::Instance().Forget(name);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(client_fd);
    return -1;
  }
  if (tls_) {
    SSL* session = handshakes_->usable() ? tls_->NewSession(client_fd) : nullptr;
    if (session == nullptr) {
      orvex::RpcPeerNames::Instance().Forget(name);
      ::close(pair[0]);
      ::close(pair[1]);
      ::close(client_fd);
      return -1;
    }
    open_.fetch_add(1);
    handshakes_->Add(client_fd, pair[0], pair[1], std::move(name), session, address);
    return 0;
  }
  open_.fetch_add(1);
  loop->Adopt(client_fd, pair[0], std::move(name));
  return pair[1];
}

void RpcFrameGate::Relay(int client_fd, int relay_fd, std::string name, SSL* session, int slot) {
  Loop& loop = *loops_[next_loop_.fetch_add(1) % loops_.size()];
  loop.Adopt(client_fd, relay_fd, std::move(name), session, slot);
}

void RpcFrameGate::QueueHandover(int fd, std::size_t slot, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(handover_mutex_);
    auto& queued = handovers_[address];
    if (queued.empty()) handover_turns_.push_back(address);
    queued.push_back({fd, slot});
  }
  handover_wake_.notify_one();
}

bool RpcFrameGate::WithdrawHandover(std::size_t slot) {
  std::lock_guard<std::mutex> lock(handover_mutex_);
  for (auto found = handovers_.begin(); found != handovers_.end(); ++found) {
    auto& queued = found->second;
    const auto each = std::find_if(queued.begin(), queued.end(),
                                   [slot](const QueuedHandover& handover) { return handover.slot == slot; });
    if (each == queued.end()) continue;
    ::close(each->fd);
    queued.erase(each);
    if (queued.empty()) {
      std::erase(handover_turns_, found->first);
      handovers_.erase(found);
    }
    return true;
  }
  return false;
}

void RpcFrameGate::RunHandovers() {
  ::pthread_setname_np(::pthread_self(), "rpc-handover");
  std::unique_lock<std::mutex> lock(handover_mutex_);
  for (;;) {
    handover_wake_.wait(lock, [this] { return handovers_stopping_ || !handover_turns_.empty(); });
    if (handovers_stopping_) {
      for (auto& [address, queued] : handovers_) {
        for (const QueuedHandover& each : queued) ::close(each.fd);
      }
      handovers_.clear();
      handover_turns_.clear();
      return;
    }
    // The first of the address whose turn it is; the address goes to the
    // back of the turns while it has more.
    std::string address = std::move(handover_turns_.front());
    handover_turns_.pop_front();
    const auto found = handovers_.find(address);
    const QueuedHandover next = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
      handovers_.erase(found);
    } else {
      handover_turns_.push_back(std::move(address));
    }
    lock.unlock();
    try {
      handover_(next.fd, next.slot);
    } catch (const std::exception& error) {
      LOG_EVERY_N_SEC(ERROR, 10) << "gRPC " << name_ << ": handing a connection over failed: " << error.what();
    }
    lock.lock();
  }
}

int RpcFrameGate::TakeIdentity(const std::string& address, const orvex::PeerCertificate& certificate) {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  for (std::size_t tried = 0; tried < identities_.size(); ++tried) {
    const std::size_t slot = (next_identity_ + tried) % identities_.size();
    if (identities_[slot].used) continue;
    identities_[slot].used = true;
    identities_[slot].identity = orvex::PeerIdentity{address, certificate};
    next_identity_ = slot + 1;
    return static_cast<int>(slot);
  }
  return -1;
}

void RpcFrameGate::FreeIdentity(int slot) {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  if (slot < 0 || static_cast<std::size_t>(slot) >= identities_.size()) return;
  identities_[static_cast<std::size_t>(slot)] = IdentitySlot{};
}

orvex::PeerIdentity RpcFrameGate::Identity(std::size_t slot) const {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  if (slot >= identities_.size()) return {};
  return identities_[slot].identity;
}

void RpcFrameGate::Trim() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_trim_.load();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTrimInterval).count();
  if (now - last < interval || !last_trim_.compare_exchange_strong(last, now)) return;
  int due = trims_due_.load();
  while (due > 0 && !trims_due_.compare_exchange_weak(due, due - 1)) {
  }
  ::malloc_trim(0);
}

void RpcFrameGate::NoteClosed(Closing why) {
  if (why == Closing::kHeaderBlock) closed_for_block_.fetch_add(1);
  unreported_.fetch_add(1);
  unreported_by_[static_cast<std::size_t>(why)].fetch_add(1);
  Report(false);
}

std::string RpcFrameGate::ClosingText(Closing why) const {
  const RpcStreamLedger::Budgets& budgets = limits_.streams;
  const std::string window = std::to_string(budgets.window.count() / 1000) + " s";
  switch (why) {
    case Closing::kHeaderBlock:
      return "whose unfinished header block passed " + std::to_string(limits_.header_block) + " bytes";
    case Closing::kResets:
      return "that reset more than " + std::to_string(budgets.resets) + " calls before their answer in " + window +
             " (GOAWAY ENHANCE_YOUR_CALM)";
    case Closing::kPings:
      return "that sent more than " + std::to_string(budgets.pings) + " PING and SETTINGS frames in " + window +
             " (GOAWAY ENHANCE_YOUR_CALM)";
    case Closing::kStreams:
      return "that opened more than " + std::to_string(budgets.streams) +
             " streams at once (GOAWAY ENHANCE_YOUR_CALM)";
    case Closing::kUnreadLong:
      return "whose answers waited unread for " + std::to_string(limits_.unread.count() / 1000) + " s";
    case Closing::kUnreadCalls:
      return "whose answers waited unread while calls waited to be let in";
    case Closing::kUnreadMost:
      return "whose answers waited unread longest while more than " + std::to_string(limits_.unread_answers) +
             " calls' answers waited";
    case Closing::kCount:
      break;
  }
  return {};
}

void RpcFrameGate::Report(bool now) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (unreported_.load() == 0) return;
  const auto clock = std::chrono::steady_clock::now();
  for (std::size_t reason = 0; reason < static_cast<std::size_t>(Closing::kCount); ++reason) {
    if (unreported_by_[reason].load() == 0) continue;
    // The first of a run is told at once, the rest as a sum.
    const bool first = last_report_[reason] == std::chrono::steady_clock::time_point{};
    if (!now && !first && clock - last_report_[reason] < kReportInterval) continue;
    last_report_[reason] = clock;
    const std::size_t closed = unreported_by_[reason].exchange(0);
    unreported_.fetch_sub(closed);
    LOG(WARNING) << "gRPC " << name_ << ": closed " << closed << " connection(s) "
                 << ClosingText(static_cast<Closing>(reason));
  }
}
