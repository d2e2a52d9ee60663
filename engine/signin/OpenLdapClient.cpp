// The LDAP sequence of one directory sign-in: initialise, TLS options, the
// secured connection (LDAPS, or StartTLS when asked), simple bind as the user, the user search, the group
// search of the kind.

#include "signin/OpenLdapClient.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <ldap.h>

namespace orvex::directory {
namespace {

constexpr char kRefused[] = "The directory refused the user name or password";
// Entries read from one search.
constexpr int kSizeLimit = 1000;

// What one step may wait: `cap`, or less when the sign-in's deadline comes
// sooner; zero once it has passed.
std::chrono::milliseconds Left(const Request& request, std::chrono::milliseconds cap) {
  if (request.deadline == std::chrono::steady_clock::time_point::max()) return cap;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

std::chrono::milliseconds Step(const Request& request) {
  return Left(request, std::chrono::seconds(std::max(request.timeout_seconds, 1)));
}

timeval Interval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

std::string LdapError(int code) {
  if (const char* text = ldap_err2string(code); text != nullptr && *text != '\0') return text;
  return "LDAP error " + std::to_string(code);
}

Attempt Failed(std::string message, bool definitive) {
  Attempt attempt;
  attempt.definitive = definitive;
  attempt.message = std::move(message);
  return attempt;
}

struct HandleCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct MessageFreer {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;
using Message = std::unique_ptr<LDAPMessage, MessageFreer>;

std::string Uri(const Request& request) {
  std::string uri = request.start_tls ? "ldap://" : "ldaps://";
  if (request.host.find(':') != std::string::npos)
    uri += "[" + request.host + "]";
  else
    uri += request.host;
  return uri + ":" + std::to_string(request.port);
}

// One subtree search; the result code, and the result in `out`.
int Search(LDAP* ld, const Request& request, const std::string& filter, const char* attribute, Message& out) {
  char* attributes[] = {const_cast<char*>(attribute), nullptr};
  const std::chrono::milliseconds left = Step(request);
  if (left.count() == 0) return LDAP_TIMEOUT;
  timeval limit = Interval(left);
  LDAPMessage* result = nullptr;
  const int rc = ldap_search_ext_s(ld, request.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0,
                                   nullptr, nullptr, &limit, kSizeLimit, &result);
  out.reset(result);
  return rc;
}

// The first entry of a search result. A search that failed (the server hung
// up, or the sign-in's time ran out) may give no result at all, and the
// library asserts on walking none: that ended the engine.
LDAPMessage* FirstEntry(LDAP* ld, LDAPMessage* result) {
  return result != nullptr ? ldap_first_entry(ld, result) : nullptr;
}

// Every entry's DN of a search result.
std::vector<std::string> EntryDns(LDAP* ld, LDAPMessage* result) {
  std::vector<std::string> dns;
  for (LDAPMessage* entry = FirstEntry(ld, result); entry != nullptr; entry = ldap_next_entry(ld, entry)) {
    char* dn = ldap_get_dn(ld, entry);
    dns.emplace_back(dn != nullptr ? dn : "");
    if (dn != nullptr) ldap_memfree(dn);
  }
  return dns;
}

// The library waits for a TLS handshake on a blocking socket with no time
// limit, so a server that accepts the connection and stays silent would hold
// the sign-in for ever. The connection and the handshake run under this
// watch: when they have not ended in time it shuts the handle's socket down,
// the handshake fails and the directory counts as unreachable.
class HandshakeWatch {
 public:
  explicit HandshakeWatch(std::chrono::milliseconds limit)
      : thread_([this, limit] {
          std::unique_lock hold(mutex_);
          if (!wake_.wait_for(hold, limit, [this] { return done_; }) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  ~HandshakeWatch() {
    {
      std::lock_guard hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void socketConnected(int fd) {
    std::lock_guard hold(mutex_);
    fd_ = fd;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  int fd_ = -1;
  std::thread thread_;
};

// Connection callbacks of the handle: hand each new socket to the current watch.
struct SocketWatch {
  std::atomic<HandshakeWatch*> watch{nullptr};
};

int SocketConnected(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* context) {
  ber_socket_t fd = -1;
  auto* sockets = static_cast<SocketWatch*>(context->lc_arg);
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) {
    if (HandshakeWatch* watch = sockets->watch.load()) watch->socketConnected(fd);
  }
  return 0;
}

void SocketClosing(LDAP*, Sockbuf*, ldap_conncb*) {}

}  // namespace

Attempt OpenLdapClient::Authenticate(const Request& request) {
  // The library takes the bind name as a C string: a NUL byte would cut it
  // short, and the bind would stand for another name than the one looked up
  // (an Active Directory name bound as typed, "DOMAIN\user", before its bare name).
  if (request.password.empty() || request.bind_name.empty() || request.bind_name.find('\0') != std::string::npos)
    return Failed(kRefused, true);

  if (Step(request).count() == 0) return Failed(NotAnswering(request, kTimeSpent), false);
  // Both outlive the handle, which refers to them until it is freed.
  timeval timeout = Interval(Step(request));
  SocketWatch sockets;
  ldap_conncb socketCallbacks{&SocketConnected, &SocketClosing, &sockets};
  LDAP* raw = nullptr;
  const int init = ldap_initialize(&raw, Uri(request).c_str());
  if (init != LDAP_SUCCESS || raw == nullptr) {
    if (raw != nullptr) ldap_unbind_ext_s(raw, nullptr, nullptr);
    return Failed(Unreachable(request, LdapError(init)), false);
  }
  const Handle ld(raw);

  const int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout);
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (!request.ca_file.empty()) ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, request.ca_file.c_str());
  const int client = 0;
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &client);
  ldap_set_option(ld.get(), LDAP_OPT_CONNECT_CB, &socketCallbacks);

  {
    // The connection (and with LDAPS its handshake) or StartTLS: one
    // time-out for connecting, one for the handshake.
    std::optional<HandshakeWatch> watch;
    try {
      watch.emplace(Left(request, std::chrono::seconds(2 * std::max(request.timeout_seconds, 1))));
    } catch (const std::system_error& error) {
      // Unwatched, a silent server could hold the sign-in for ever: the
      // directory is not asked, and counts as unreachable this time.
      return Failed("The directory at " + request.host + ":" + std::to_string(request.port) +
                        " could not be asked: the host refused the engine a thread to watch the connection (" +
                        error.what() + ")",
                    false);
    }
    sockets.watch = &*watch;
    const int rc = request.start_tls ? ldap_start_tls_s(ld.get(), nullptr, nullptr) : ldap_connect(ld.get());
    sockets.watch = nullptr;
    if (rc != LDAP_SUCCESS)
      return Failed(Unreachable(request, (request.start_tls ? "StartTLS: " : "") + LdapError(rc)), false);
  }

  // The bind waits no longer than the sign-in has left.
  if (Step(request).count() == 0) return Failed(NotAnswering(request, kTimeSpent), false);
  timeout = Interval(Step(request));
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout);
  berval credential{static_cast<ber_len_t>(request.password.size()), const_cast<char*>(request.password.data())};
  const int bind = ldap_sasl_bind_s(ld.get(), request.bind_name.c_str(), LDAP_SASL_SIMPLE, &credential, nullptr,
                                    nullptr, nullptr);
  if (bind == LDAP_INVALID_CREDENTIALS) return Failed(kRefused, true);
  if (bind == LDAP_SERVER_DOWN || bind == LDAP_CONNECT_ERROR)
    return Failed(Unreachable(request, LdapError(bind)), false);
  // Connected and secured, then silent: the directory did not answer, it did not refuse.
  if (bind == LDAP_TIMEOUT) return Failed(NotAnswering(request, LdapError(bind)), false);
  if (bind != LDAP_SUCCESS) return Failed("The directory refused the sign-in: " + LdapError(bind), false);

  Message users;
  const int found = Search(ld.get(), request, request.filter, "memberOf", users);
  if (found == LDAP_TIMEOUT) return Failed(NotAnswering(request, LdapError(found)), false);
  if (found != LDAP_SUCCESS && found != LDAP_SIZELIMIT_EXCEEDED)
    return Failed("Could not look the user up under the base DN: " + LdapError(found), false);

  Attempt attempt;
  int entries = 0;
  for (LDAPMessage* entry = FirstEntry(ld.get(), users.get()); entry != nullptr;
       entry = ldap_next_entry(ld.get(), entry)) {
    ++entries;
    char* dn = ldap_get_dn(ld.get(), entry);
    if (dn != nullptr) {
      attempt.user_dn = dn;
      ldap_memfree(dn);
    }
    if (berval** values = ldap_get_values_len(ld.get(), entry, "memberOf"); values != nullptr) {
      std::vector<std::string_view> dns;
      for (berval** value = values; *value != nullptr; ++value) dns.emplace_back((*value)->bv_val, (*value)->bv_len);
      AddGroups(attempt.groups, dns);
      ldap_value_free_len(values);
    }
  }
  if (entries == 0) return Failed("The user filter didn't find the user under the base DN", true);
  if (entries > 1) return Failed("The user filter found more than one user", false);

  std::string groupFilter;
  if (request.nested_groups)
    groupFilter = NestedFilter(attempt.user_dn);
  else if (!request.active_directory)
    groupFilter = GroupFilter(attempt.user_dn, request.username);
  if (!groupFilter.empty()) {
    // Whatever this search finds counts; its result code is not a failure.
    Message groups;
    Search(ld.get(), request, groupFilter, LDAP_NO_ATTRS, groups);
    const std::vector<std::string> found = EntryDns(ld.get(), groups.get());
    AddGroups(attempt.groups, std::vector<std::string_view>(found.begin(), found.end()));
  }
  attempt.ok = true;
  return attempt;
}

}  // namespace orvex::directory
