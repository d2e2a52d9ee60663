// The round trip of one small call through the local pair that the frame gate
// relays a TCP connection over, beside a loopback TCP pair in its place: a
// 58-byte request in and a 776-byte answer out (one GetPartyLines of four
// lines), the answering side woken by epoll as the library's poller is.
//
// The library cannot ask a local socket how much it still holds (it can a TCP
// socket, with TCP_INQ), so after each request it reads twice more and gets
// EAGAIN both times; the pair with those reads is the one the gate uses. The
// ceiling is the same pair without them. Run both threads on one processor,
// as the engine does on a one-processor machine:
//   taskset -c 4 build/benchmarks/relay_pair_benchmark
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <thread>

namespace {

constexpr std::size_t kRequestBytes = 58;
constexpr std::size_t kAnswerBytes = 776;
// The empty reads after each request on a local socket (see the top).
constexpr int kEmptyReadsOfLocalSocket = 2;

struct Pair {
  int caller = -1;
  int answerer = -1;
};

Pair LocalPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

// A connected loopback TCP pair; the listening socket is closed at once.
Pair LoopbackTcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Pair pair;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    pair.caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(pair.caller, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      pair.answerer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(pair.caller, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(pair.answerer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ::close(listener);
  return pair;
}

// Answers each request until the caller closes, reading as the library does:
// woken by epoll (edge-triggered), one read, then empty_reads reads that find
// nothing.
void Answer(int fd, int empty_reads) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  std::array<char, 4096> buffer{};
  const std::array<char, kAnswerBytes> answer{};
  for (;;) {
    epoll_event ready{};
    if (::epoll_wait(poller, &ready, 1, -1) < 0) continue;
    std::size_t got = 0;
    bool closed = false;
    while (got < kRequestBytes) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n == 0) closed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (closed) break;
    if (got == 0) continue;
    for (int i = 0; i < empty_reads; ++i) benchmark::DoNotOptimize(::recv(fd, buffer.data(), buffer.size(), 0));
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ::close(poller);
  ::close(fd);
}

void RoundTrips(benchmark::State& state, Pair pair, int empty_reads) {
  if (pair.caller < 0 || pair.answerer < 0) {
    state.SkipWithError("could not make the pair");
    return;
  }
  std::thread answerer(Answer, pair.answerer, empty_reads);
  const std::array<char, kRequestBytes> request{};
  std::array<char, 4096> buffer{};
  for (auto _ : state) {
    ::send(pair.caller, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < kAnswerBytes) {
      const ssize_t n = ::recv(pair.caller, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(pair.caller);
  answerer.join();
  state.SetItemsProcessed(state.iterations());
}

// The gate's local pair, read as the library reads it.
void BM_LocalPairAsRead(benchmark::State& state) { RoundTrips(state, LocalPair(), kEmptyReadsOfLocalSocket); }
BENCHMARK(BM_LocalPairAsRead)->UseRealTime();

// A loopback TCP pair in its place: TCP_INQ spares the library the empty reads.
void BM_LoopbackTcpPair(benchmark::State& state) { RoundTrips(state, LoopbackTcpPair(), 0); }
BENCHMARK(BM_LoopbackTcpPair)->UseRealTime();

// Ceiling: the local pair without the empty reads.
void BM_LocalPairCeiling(benchmark::State& state) { RoundTrips(state, LocalPair(), 0); }
BENCHMARK(BM_LocalPairCeiling)->UseRealTime();

}  // namespace
