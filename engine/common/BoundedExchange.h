#pragma once

// One exchange of a cpp-httplib client held to its bounds: a deadline on the
// whole of it (ExchangeDeadline) and a bound on what the reply's head may take
// (ReplyHeadBound), with the client's sockets watched from the moment it is
// made until End() or its destruction, which give the client back plain
// sockets. The caller marks the head's end with HeadDone() from the reply's
// response handler (a caller that bounds head and body together, as the NMOS
// registry client does, never marks it), and reads overran() once the
// exchange has ended. Like the deadline, it is made and ended on the
// exchange's thread.
// Header-only: its includers link cpp-httplib themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "common/ExchangeDeadline.h"
#include "common/ReplyHeadBound.h"

namespace orvex {

// Client is httplib::Client or httplib::SSLClient. also, when given, is the
// caller's own socket option, run on each socket before the bound takes it;
// most is what the reply may take before its head is marked done.
template <typename Client>
class BoundedExchange {
 public:
  BoundedExchange(Client& client, std::chrono::milliseconds whole, std::function<void(int)> also = {},
                  std::uint64_t most = ReplyHeadBound::kMostHeadBytes)
      : client_(client), head_(most) {
    if (also) {
      client_.set_socket_options([also = std::move(also), take = head_.SocketOptions()](int fd) {
        also(fd);
        take(fd);
      });
    } else {
      client_.set_socket_options(head_.SocketOptions());
    }
    deadline_.emplace(whole, [this] { client_.stop(); }, [this] { return head_.Overrun(); });
  }
  ~BoundedExchange() { End(); }
  BoundedExchange(const BoundedExchange&) = delete;
  BoundedExchange& operator=(const BoundedExchange&) = delete;

  // From the reply's response handler: the head has come.
  void HeadDone() { head_.HeadDone(); }
  // Ends the watch and gives the client back plain sockets (once).
  void End() {
    if (!deadline_) return;
    deadline_.reset();
    client_.set_socket_options(nullptr);
  }
  // Whether the reply's head passed its bound (read once the exchange ended).
  bool overran() const { return head_.overran(); }
  // The exchange's deadline, for an owner that ends it early (EndNow) or
  // asks whether it passed; only while the exchange runs.
  ExchangeDeadline& deadline() { return *deadline_; }

 private:
  Client& client_;
  ReplyHeadBound head_;
  std::optional<ExchangeDeadline> deadline_;
};

}  // namespace orvex
