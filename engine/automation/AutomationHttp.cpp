// The HTTP request action and the login-token profiles it (and the gRPC
// action) sends tokens of.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>

#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "automation/CutOffExchanges.h"
#include "common/BoundedExchange.h"
#include "common/HttpClientFor.h"
#include "common/ReplyHeadBound.h"
#include "common/UrlUserInfo.h"
#include "logging/Log.h"

namespace {

// Splits a URL into the part before its path (scheme, host, port) and the
// path with its query. The server part ends where the path, a query or a
// fragment begins: "http://host:8080?on=1" is host:8080 asked for "/?on=1",
// not a host named "host:8080?on=1" that no lookup finds. A fragment names a
// place in the answer for the client alone and is never sent: "/x#top" asks
// for "/x", where sending it made servers look for a path "/x#top".
bool ParseUrl(const std::string& url, std::string& base, std::string& path) {
  if (url.size() < 3) return false;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme + 3 >= url.size()) return false;
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  if (end == std::string::npos) {
    base = url;
    path = "/";
  } else {
    base = url.substr(0, end);
    path = url[end] == '/' ? url.substr(end) : "/" + url.substr(end);
  }
  if (const std::size_t fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
  return true;
}

// Only "http" and "https" are taken; the client would refuse others itself,
// less clearly.
bool KnownScheme(const std::string& base) { return base.starts_with("http://") || base.starts_with("https://"); }

// A time-out in ms as whole seconds, rounded up (without overflow at the
// largest time-out); 5 s for none.
int TimeoutSeconds(std::int32_t timeout_ms) { return timeout_ms >= 1 ? (timeout_ms - 1) / 1000 + 1 : 5; }

// The HttpMethod numbers 0..4 by name; POST, PUT and PATCH carry the body.
constexpr const char* kHttpMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
bool MethodSendsBody(std::int32_t method) { return method == 1 || method == 2 || method == 4; }

bool SameLetters(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A client for the base with the time-out for connecting and for reading;
// redirects are not followed.
// Nothing when the base cannot be used.
std::unique_ptr<httplib::Client> MakeClient(const std::string& base, std::int32_t timeout_ms, bool verify) {
  std::unique_ptr<httplib::Client> client = orvex::http_client::ClientFor(base);
  if (!client) return nullptr;
  const int seconds = TimeoutSeconds(timeout_ms);
  client->set_connection_timeout(seconds, 0);
  client->set_read_timeout(seconds, 0);
  client->set_follow_location(false);
  client->enable_server_certificate_verification(verify);
  return client;
}

// What a reply said before its body: the body is never read, so a server
// that answers without end (a body of gigabytes, or one that never ends)
// costs neither memory nor a thread that waits for it.
struct Reply {
  int status = 0;
  httplib::Headers headers;
};

// Why an exchange brought no reply: the library's error, or a reply whose
// head passed what it may take (the library knows no such error).
struct Failure {
  httplib::Error error = httplib::Error::Unknown;
  bool head_too_large = false;
  // The error's number in the log (-1 for a head too large) and its text.
  int Number() const { return head_too_large ? -1 : static_cast<int>(error); }
  std::string Text() const {
    return head_too_large ? orvex::ReplyHeadBound::OverrunText() : httplib::to_string(error);
  }
};

// Sends one request with the body (when given) as its content and takes the
// reply's status line and headers; the reply's body is left unread. The whole
// exchange has the time of its three phases (connecting, sending, the reply's
// headers), so a server trickling its headers cannot hold the action past it.
// The exchange is cut off, as at its deadline, when the manager stops.
std::expected<Reply, Failure> Exchange(orvex::automation::CutOffExchanges& cut_off, httplib::Client& client,
                                              std::int32_t timeout_ms, const char* method, const std::string& path,
                                              const httplib::Headers& headers, const std::string* body) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  if (body) {
    request.body = *body;
    // The body is JSON unless the request's own headers say what it is: a
    // second Content-Type beside theirs made a request that servers read
    // either way, or refuse.
    if (!request.has_header("Content-Type")) request.headers.emplace("Content-Type", "application/json");
  }
  std::optional<Reply> reply;
  request.content_receiver = [](const char*, std::size_t, std::uint64_t, std::uint64_t) { return false; };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool answered = false;
  // What the reply's head may take is bounded too: the library reads header
  // lines without a limit.
  orvex::BoundedExchange exchange(client, std::chrono::seconds(3 * TimeoutSeconds(timeout_ms)));
  request.response_handler = [&reply, &exchange](const httplib::Response& response) {
    exchange.HeadDone();
    reply = Reply{response.status, response.headers};
    return true;
  };
  {
    const orvex::automation::CutOffExchanges::Held held(cut_off, [&exchange] { exchange.deadline().EndNow(); });
    if (!held) return std::unexpected(Failure{httplib::Error::Canceled});
    answered = client.send(request, response, error);
  }
  exchange.End();
  if (exchange.overran()) return std::unexpected(Failure{httplib::Error::Read, true});
  if (reply) return std::move(*reply);
  if (answered) return Reply{response.status, response.headers};
  return std::unexpected(Failure{error == httplib::Error::Success ? httplib::Error::Unknown : error});
}

}  // namespace

namespace orvex::automation {

int HttpTimeoutSeconds(std::int32_t timeout_ms) { return TimeoutSeconds(timeout_ms); }

}  // namespace orvex::automation

std::string AutomationManager::ExecuteHttpRequest(const HttpRequestActionConfig& action, const Variables& variables,
                                                  bool& success) {
  using orvex::automation::BreaksHeaderLine;
  using orvex::automation::ExpandTemplate;
  success = false;
  const std::string url = ExpandTemplate(action.url, variables);
  const std::string body = ExpandTemplate(action.body, variables);
  httplib::Headers stored_headers;
  // A password in the URL is a credential the client would not send (it
  // takes the text before "@" for part of the host) and that the log and the
  // run's result would show: refused, shown without it.
  if (orvex::url::UserInfoEnd(url) != std::string::npos) {
    const std::string shown = orvex::url::WithoutUserInfo(url);
    LOG(ERROR) << "AutomationManager::ExecuteHttpRequest refused a url with a user name or password: " << shown;
    return "HTTP " + shown +
           ": a user name or password in the url is not sent; give it in a header or a login profile; nothing was "
           "sent";
  }
  if (BreaksHeaderLine(url)) {
    LOG(ERROR) << "AutomationManager::ExecuteHttpRequest refused a url with a line break or NUL";
    return "HTTP: the url holds a line break or NUL after its placeholders were filled in; nothing was sent";
  }
  for (const auto& [name, value] : action.headers) {
    const std::string expanded = ExpandTemplate(value, variables);
    if (BreaksHeaderLine(expanded) || BreaksHeaderLine(name)) {
      LOG(ERROR) << "AutomationManager::ExecuteHttpRequest url=" << url << " refused header " << name
                 << ": a line break or NUL";
      return "HTTP " + url + ": header " + name +
             " holds a line break or NUL after its placeholders were filled in; nothing was sent";
    }
    if (!orvex::automation::IsHeaderName(name)) {
      LOG(ERROR) << "AutomationManager::ExecuteHttpRequest url=" << url << " refused header name '" << name << "'";
      return "HTTP " + url + ": '" + name + "' is not a header name (letters, digits and !#$%&'*+-.^_`|~ only); "
             "nothing was sent";
    }
    stored_headers.emplace(name, expanded);
  }
  std::string base;
  std::string path;
  if (!ParseUrl(url, base, path)) {
    LOG(ERROR) << "AutomationManager::ExecuteHttpRequest invalid url: " << url;
    return "HTTP: invalid url " + url;
  }
  if (!KnownScheme(base)) {
    LOG(ERROR) << "AutomationManager::ExecuteHttpRequest unsupported scheme in url: " << url;
    return "HTTP " + url + ": only http and https URLs are supported";
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> authorization;
    if (!action.auth_profile_id.empty()) {
      authorization = ResolveAuthorizationHeader(action.auth_profile_id);
      if (!authorization) {
        LOG(ERROR) << "AutomationManager::ExecuteHttpRequest aborting request to url=" << url << " because auth profile '"
                   << action.auth_profile_id << "' could not provide a token";
        return "HTTP " + url + ": auth profile '" + action.auth_profile_id + "' could not provide a token";
      }
    }
    // The method is judged where the request would be sent, after the
    // profile was asked for its token, so a profile that cannot log in is
    // named whatever the method.
    if (action.method < 0 || action.method > 4) {
      LOG(WARNING) << "AutomationManager::ExecuteHttpRequest unsupported method for url=" << url;
      return "HTTP " + url + ": unsupported method";
    }
    const auto client = MakeClient(base, action.timeout_ms, action.verify_ssl);
    if (!client) {
      LOG(ERROR) << "AutomationManager::ExecuteHttpRequest the URL can't be used: " << url;
      return "HTTP " + url + ": the URL can't be used";
    }
    httplib::Headers headers = stored_headers;
    if (authorization) {
      for (auto it = headers.begin(); it != headers.end();) {
        it = SameLetters(it->first, "Authorization") ? headers.erase(it) : std::next(it);
      }
      headers.emplace("Authorization", *authorization);
    }
    const auto result = Exchange(cut_off_, *client, action.timeout_ms, kHttpMethods[action.method], path, headers,
                                 MethodSendsBody(action.method) ? &body : nullptr);
    if (!result) {
      LOG(WARNING) << "AutomationManager::ExecuteHttpRequest url=" << url
                   << " error=" << result.error().Number();
      return "HTTP " + url + ": request failed (" + result.error().Text() + ")";
    }
    if (result->status == 401 && attempt == 0 && authorization) {
      LOG(INFO) << "AutomationManager::ExecuteHttpRequest url=" << url << " was refused with 401, logging in again";
      InvalidateToken(action.auth_profile_id);
      continue;
    }
    LOG(INFO) << "AutomationManager::ExecuteHttpRequest url=" << url << " status=" << result->status;
    success = result->status >= 200 && result->status <= 299;
    return "HTTP " + url + ": " + std::to_string(result->status);
  }
  return "HTTP " + url + ": request failed";
}

void AutomationManager::SetHttpAuthProfiles(std::vector<HttpAuthProfileConfig> profiles) {
  std::lock_guard hold(auth_lock_);
  auth_profiles_.clear();
  token_cache_.clear();
  // A login under way belongs to the table replaced here: its token is not
  // kept, and whoever waits for it looks again in the new table.
  ++profiles_generation_;
  logins_under_way_.clear();
  login_ended_.notify_all();
  for (HttpAuthProfileConfig& profile : profiles) {
    if (profile.profile_id.empty()) {
      LOG(WARNING) << "AutomationManager::SetHttpAuthProfiles a stored login profile has no profile_id: it is not "
                      "used and stays in the stored configuration until it is given one";
      continue;
    }
    if (auth_profiles_.contains(profile.profile_id))
      LOG(WARNING) << "AutomationManager::SetHttpAuthProfiles duplicate profile_id='" << profile.profile_id
                   << "', last definition wins";
    const std::string id = profile.profile_id;
    auth_profiles_.insert_or_assign(id, std::move(profile));
  }
}

std::optional<std::string> AutomationManager::LoginForToken(const HttpAuthProfileConfig& profile) {
  std::string base;
  std::string path;
  if (!ParseUrl(profile.login_url, base, path) || !KnownScheme(base)) {
    LOG(ERROR) << "AutomationManager::LoginForToken invalid login_url for profile='" << profile.profile_id << "'";
    return std::nullopt;
  }
  for (const auto& [name, value] : profile.login_headers) {
    if (orvex::automation::BreaksHeaderLine(name) || orvex::automation::BreaksHeaderLine(value)) {
      LOG(ERROR) << "AutomationManager::LoginForToken header " << name << " of profile='" << profile.profile_id
                 << "' holds a line break or NUL";
      return std::nullopt;
    }
    if (!orvex::automation::IsHeaderName(name)) {
      LOG(ERROR) << "AutomationManager::LoginForToken header name '" << name << "' of profile='"
                 << profile.profile_id << "' is not a header name";
      return std::nullopt;
    }
  }
  const auto client = MakeClient(base, profile.login_timeout_ms, profile.login_verify_ssl);
  if (!client) {
    LOG(ERROR) << "AutomationManager::LoginForToken the login URL of profile='" << profile.profile_id
               << "' can't be used";
    return std::nullopt;
  }
  httplib::Headers headers(profile.login_headers.begin(), profile.login_headers.end());
  // The method the profile shows is the one sent, with a body as an action's
  // (POST, PUT, PATCH).
  const std::int32_t method = profile.LoginMethod();
  const auto result = Exchange(cut_off_, *client, profile.login_timeout_ms, kHttpMethods[method], path, headers,
                               MethodSendsBody(method) ? &profile.login_body : nullptr);
  if (!result) {
    LOG(ERROR) << "AutomationManager::LoginForToken login request failed for profile='" << profile.profile_id
               << "' error=" << result.error().Number() << " (" << result.error().Text() << ")";
    return std::nullopt;
  }
  if (result->status < 200 || result->status > 299) {
    LOG(ERROR) << "AutomationManager::LoginForToken login failed for profile='" << profile.profile_id
               << "' status=" << result->status;
    return std::nullopt;
  }
  std::string token;
  for (const auto& [name, value] : result->headers) {
    if (SameLetters(name, profile.token_response_header)) {
      token = value;
      break;
    }
  }
  if (token.empty()) {
    LOG(ERROR) << "AutomationManager::LoginForToken response header '" << profile.token_response_header
               << "' not found for profile='" << profile.profile_id << "'";
    return std::nullopt;
  }
  if (orvex::automation::BreaksHeaderLine(token)) {
    LOG(ERROR) << "AutomationManager::LoginForToken token of profile='" << profile.profile_id
               << "' holds a line break or NUL";
    return std::nullopt;
  }
  if (profile.authorization_value_mode == 1 && !token.starts_with("Bearer ")) return "Bearer " + token;
  return token;
}

std::optional<std::string> AutomationManager::ResolveAuthorizationHeader(const std::string& profile_id) {
  std::unique_lock hold(auth_lock_);
  for (;;) {
    const auto profile = auth_profiles_.find(profile_id);
    if (profile == auth_profiles_.end()) {
      LOG(ERROR) << "AutomationManager::ResolveAuthorizationHeader unknown profile_id='" << profile_id << "'";
      return std::nullopt;
    }
    if (const auto cached = token_cache_.find(profile_id); cached != token_cache_.end()) {
      if (!cached->second.expires) return cached->second.header_value;
      const std::int64_t margin_s =
          profile->second.refresh_margin_seconds > 0 ? profile->second.refresh_margin_seconds : 60;
      if (clocks_.steady_ns() < cached->second.expiry_ns - margin_s * 1'000'000'000)
        return cached->second.header_value;
    }
    // Another caller is logging in with this profile: its token serves this
    // caller too (or, when its login fails, this caller tries once itself).
    if (const auto under_way = logins_under_way_.find(profile_id); under_way != logins_under_way_.end()) {
      const std::uint64_t generation = under_way->second;
      login_ended_.wait(hold, [&] {
        const auto now_under_way = logins_under_way_.find(profile_id);
        return now_under_way == logins_under_way_.end() || now_under_way->second != generation;
      });
      if (profiles_generation_ != generation || token_cache_.contains(profile_id)) continue;
      // That login ended without a token: this caller tries once itself.
    }
    const HttpAuthProfileConfig asked = profile->second;
    const std::uint64_t generation = profiles_generation_;
    logins_under_way_[profile_id] = generation;
    const std::int64_t now = clocks_.steady_ns();
    hold.unlock();
    std::optional<std::string> header;
    std::exception_ptr failed;
    try {
      header = LoginForToken(asked);
    } catch (...) {
      failed = std::current_exception();
    }
    hold.lock();
    const bool current = profiles_generation_ == generation;
    // Ended either way: a mark left behind would hold every later caller.
    if (current) logins_under_way_.erase(profile_id);
    login_ended_.notify_all();
    if (failed) std::rethrow_exception(failed);
    if (!header) return std::nullopt;
    // A token of a profile replaced meanwhile serves the action that asked
    // for it (which began with that profile) and is not kept for later ones.
    if (current) {
      TokenCacheEntry entry;
      entry.header_value = *header;
      entry.expires = asked.token_ttl_seconds > 0;
      entry.expiry_ns = now + static_cast<std::int64_t>(asked.token_ttl_seconds) * 1'000'000'000;
      token_cache_.insert_or_assign(profile_id, std::move(entry));
    }
    LOG(INFO) << "AutomationManager::ResolveAuthorizationHeader login succeeded for profile='" << profile_id << "'";
    return header;
  }
}

void AutomationManager::InvalidateToken(const std::string& profile_id) {
  std::lock_guard hold(auth_lock_);
  token_cache_.erase(profile_id);
}
