// The panel's HTTP routes: the page, the public settings, sign-in with its
// session cookie, the session's views and roles, and the websocket. Each
// route reads the request, calls the web-user service or the session table
// and writes compact JSON.

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "web_users/BrowserSocket.h"
#include "web_users/ClientCapabilities.h"
#include "web_users/PanelApplication.h"
#include "web_users/PanelRmk.h"
#include "web_users/RoleLines.h"
#include "web_users/WebClientKind.h"
#include "web_users/WebUserService.h"
#include "common/BuildVersion.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"
#include "http/HttpServer.h"
#include "http/JsonDepth.h"
#include "logging/Log.h"
#include "net/IceAddresses.h"
#include "timing/PtpFault.h"
#include "timing/PtpWorker.h"

namespace {

using orvex::http::Request;
using orvex::http::Response;
using Json = nlohmann::json;

// Written by the sign-in routes, cleared by "/logout" and looked up wherever a session is needed.
// With another name here, cookies already held by browsers would no longer be found and those
// users would have to sign in again.
constexpr const char* kSessionCookie = "orvex_session";
// "/config" and "/connect" both report this number. A client that states a lower one is still
// connected, but is told it is limited: 3 gives "limited": true, 4 or more gives false.
constexpr std::int32_t PANEL_PROTOCOL_VERSION = 4;
// The list has two uses: "/config" offers it to the page, and ClientCapabilities::FromConnectBody
// keeps just the names found in it. A feature left out here is therefore dropped from what a
// client declares, even if that client supports it.
const char* const PANEL_FEATURES[] = {"keys",           "call_signal",      "member_presence", "live_role_switch",
                                      "client_gate",    "video",            "text_messages",   "mlkem",
                                      "intramesh-global", "mesh-text",      "mesh-members",    "member-volume",
                                      "rmk",            "media-profile"};

// dump() without an indent writes everything on one line. It throws on a string that is not valid
// UTF-8, so text placed in the body has to be UTF-8 already.
void AnswerJson(Response& response, unsigned status, const Json& body) {
  response.status = status;
  response.setContent(body.dump(), "application/json");
}

void AnswerError(Response& response, unsigned status, const std::string& error) {
  AnswerJson(response, status, Json{{"status", "error"}, {"error", error}});
}

// Token "abc" with 60 seconds gives "orvex_session=abc; HttpOnly; Secure; Path=/; SameSite=Strict;
// Max-Age=60". HttpOnly keeps the token from page scripts. "/logout" writes the same name and path
// by hand, since a browser replaces a cookie only when these match.
std::string SessionCookie(std::string_view token, std::uint64_t maxAgeSeconds) {
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=" + std::to_string(maxAgeSeconds);
}

// The browser key of a Microsoft sign-in in progress; its path keeps it off every other route.
constexpr const char* kEntraCookie = "orvex_entra";
// Ends in "Max-Age=" so that the caller appends the seconds: the pending time at the start, 0 to
// delete. SameSite is Lax because the callback is a navigation coming from Microsoft's site, on
// which a browser would not send a Strict cookie.
constexpr const char* kEntraCookieAttributes = "; HttpOnly; Secure; Path=/auth/entra; SameSite=Lax; Max-Age=";

// Text from the address bar as one log line: control characters become '?'.
std::string Printable(std::string text) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
  // count as below 0x20 and be replaced as well.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

void Redirect(Response& response, const std::string& location) {
  response.status = 302;
  response.setHeader("Location", location);
}

// The error is a fixed code rather than a sentence, so a client can tell this refusal from the
// other 403 answers, whose errors are sentences.
void RejectClient(Response& response) { AnswerError(response, 403, "client_not_allowed"); }

// Both headers go into the decision. The result picks the setting that clientAllowed reads, and
// its name is logged and passed to the panel connection by "/connect".
orvex::WebClientKind ClientKind(const Request& request) {
  return orvex::ClassifyWebClient(request.header("X-Orvex-Client"), request.header("User-Agent"));
}

// The body of a request as strict JSON; every read records whether the body
// and the value had the type asked for.
class Body {
 public:
  // Too deep a text is malformed unparsed (the server refuses it first too).
  explicit Body(const std::string& text)
      : json_(orvex::http::JsonDepthWithin(text) ? Json::parse(text, nullptr, false, false) : Json(Json::value_t::discarded)) {
    // The parse is asked not to throw and not to accept comments, so bad text shows up as a
    // discarded value here. An empty body is bad text too: it passes DeclaredJson, but a route
    // that reads a Body answers it with 400.
    malformed_ = json_.is_discarded();
  }
  // An absent key gives an empty string and is no error, while a value of another type, null
  // included, marks the whole body malformed. Callers read all their fields first and then test
  // malformed() once, before using what they read.
  std::string text(const char* key) {
    const Json* value = find(key);
    if (!value) return {};
    if (!value->is_string()) return fail(std::string());
    return value->get<std::string>();
  }
  // There is no conversion: "rememberMe": 1 is not taken as true but makes the body malformed. The
  // fallback stands for an absent key, and is also what a failed read returns.
  bool boolean(const char* key, bool fallback) {
    const Json* value = find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) return fail(fallback);
    return value->get<bool>();
  }
  // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.0 both fail the
  // first test. The second stops a silent wrap: 4294967296 would become 0 in 32 bits, and is
  // malformed instead. An absent key also gives 0, without an error.
  std::uint32_t unsignedNumber(const char* key) {
    const Json* value = find(key);
    if (!value) return 0;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) return fail(0u);
    return value->get<std::uint32_t>();
  }
  const Json& json() const { return json_; }
  bool malformed() const { return malformed_; }

 private:
  // The pointer leads into json_ and is good as long as this Body lives. Valid JSON that is no
  // object, such as [], is found out here and not in the constructor, so malformed() says nothing
  // about it until at least one field has been read.
  const Json* find(const char* key) {
    if (malformed_) return nullptr;
    if (!json_.is_object()) {
      malformed_ = true;
      return nullptr;
    }
    const auto found = json_.find(key);
    return found == json_.end() ? nullptr : &*found;
  }
  // Returns the value it was given, so that a read can mark the body and return in one statement.
  // T is taken from the argument, which is why the callers pass std::string() or 0u rather than a
  // bare literal.
  template <typename T>
  T fail(T value) {
    malformed_ = true;
    return value;
  }
  Json json_;
  bool malformed_ = false;
};

// A request a browser makes from another site carries that site as its
// Origin; the panel's own page carries the panel's host and port. Clients
// that are not browsers send none, or (some websocket libraries) the same
// host and port with "http": that port serves nothing but the redirect over
// plain HTTP, so no page of another site can have it.
bool FromOwnOrigin(const Request& request) {
  if (!request.hasHeader("Origin")) return true;
  const std::string origin = request.header("Origin");
  const std::string host = request.header("Host");
  return !host.empty() && (orvex::http::EqualsIgnoringCase(origin, "https://" + host) ||
                           orvex::http::EqualsIgnoringCase(origin, "http://" + host));
}

// A POST body must say it is JSON: a form a cross-site page submits cannot.
bool DeclaredJson(const Request& request) {
  // A request without a body has no type to declare, which lets "/logout" be posted with nothing
  // in it.
  if (request.body.empty()) return true;
  std::string type = request.header("Content-Type");
  // Parameters are cut off before the comparison: "application/json; charset=utf-8" becomes
  // "application/json". Without a semicolon find gives npos and the whole text is kept. Spaces
  // left in front of the semicolon are trimmed next.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return orvex::http::EqualsIgnoringCase(type, "application/json");
}

// The page, its script and stylesheet come from the panel itself; the media
// worker is a blob, and the panel is never framed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "worker-src blob:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// The session is a copy from the moment the cookie was checked and does not follow later changes,
// such as a role chosen on another tab. The token is kept beside it because refreshing the cookie,
// choosing a role and addressing the session's panels all start from it.
struct SignedIn {
  std::string token;
  WebUserSessions::Session session;
};

}  // namespace

// ---- Shared steps ----

std::string ExtractCookie(std::string_view header, std::string_view name) {
  // Each round takes one name=value pair. In "a=1; orvex_session=xyz" the first pair is "a" and
  // ends at the semicolon at index 3, so the next round starts at 4 and strips the space before
  // the name. The first pair with the wanted name wins if there are several.
  std::size_t at = 0;
  while (at < header.size()) {
    const auto equals = header.find('=', at);
    // No further equals sign means no further pair, so the name is absent. Absent and empty
    // cookies look the same to callers, which test for an empty string.
    if (equals == std::string_view::npos) return {};
    std::string_view cookieName = header.substr(at, equals - at);
    while (!cookieName.empty() && cookieName.front() == ' ') cookieName.remove_prefix(1);
    // The semicolon is searched from behind the equals sign, so further equals signs stay part of
    // the value: "k=ab==" gives "ab==".
    const auto semicolon = header.find(';', equals + 1);
    const std::string_view value =
        header.substr(equals + 1, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - equals - 1);
    // The value is copied out, since the views point into the caller's header text, which may be a
    // temporary.
    if (cookieName == name) return std::string(value);
    if (semicolon == std::string_view::npos) return {};
    at = semicolon + 1;
  }
  return {};
}

// Nothing in the body is an error here: a missing or mistyped "protocol" or "features" leaves the
// default in place, and a body that is no object gives plain defaults. A client that declares
// nothing can still connect.
ClientCapabilities ClientCapabilities::FromConnectBody(const nlohmann::json& body) {
  ClientCapabilities capabilities;
  if (!body.is_object()) return capabilities;
  if (const auto protocol = body.find("protocol"); protocol != body.end() && protocol->is_number_integer()) {
    // Large unsigned values are capped before the cast to a signed type. 18446744073709551615
    // would otherwise turn into -1; capped first, it becomes 2147483647.
    const auto wide = protocol->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                           protocol->get<std::uint64_t>(), INT32_MAX))
                                                     : protocol->get<std::int64_t>();
    // The clamp is for the signed side: -5000000000 becomes -2147483648 instead of wrapping into
    // some other number.
    capabilities.protocol = static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, INT32_MIN, INT32_MAX));
  }
  // Only the names this engine offers are kept: the connection holds them as
  // long as it is bound, and a body of a megabyte of other names would
  // otherwise make each of a user's panels hold megabytes.
  if (const auto features = body.find("features"); features != body.end() && features->is_array())
    for (const auto& feature : *features) {
      // This test has to come before get_ref, which throws when the value is not a string. One odd
      // entry is skipped and the rest of the array still counts.
      if (!feature.is_string()) continue;
      const auto& name = feature.get_ref<const std::string&>();
      if (std::find_if(std::begin(PANEL_FEATURES), std::end(PANEL_FEATURES),
                       [&name](const char* offered) { return name == offered; }) != std::end(PANEL_FEATURES))
        capabilities.features.insert(name);
    }
  return capabilities;
}

// The shortest limit that applies wins. With a hard limit of 1000 and a session limit of 600 a
// remembered sign-in gets 600; without "remember me" and with an idle limit of 200 it gets 200. A
// sessionSeconds of 0 means that the sign-in sets no limit of its own.
std::uint64_t WebUserService::cookieLifetime(bool rememberMe, std::uint64_t sessionSeconds) const {
  std::uint64_t lifetime = sessions_.hardSeconds();
  if (sessionSeconds != 0 && sessionSeconds < lifetime) lifetime = sessionSeconds;
  if (!rememberMe) lifetime = std::min(lifetime, sessions_.idleSecondsFor(false));
  return lifetime;
}

// Binds the panel first and checks the session again afterwards, and that order is what closes the
// gap: an ending before the second check is seen by it, and a later one finds the panel already
// bound under its tag. Checking first and binding last would leave a panel running on a session
// that had ended in between.
WebUserService::PanelConnect WebUserService::connectPanel(std::string_view sessionToken,
                                                          const WebUserSessions::Session& session,
                                                          const std::string& connToken, const std::string& clientKind,
                                                          const ClientCapabilities& capabilities) {
  const WebAudioHooks audio = audioService();
  // The hooks are taken once and used to the end of the call. bindConnection is the one this
  // cannot do without; the others are tested where they are used, and a missing one just skips its
  // step.
  if (!audio.bindConnection) return PanelConnect::kNoAudioService;
  const PanelPartyLines panelLines = audio.panelPartyLines ? audio.panelPartyLines() : PanelPartyLines{};
  const std::string& user = session.userId;
  const std::string tag = sessionTag(sessionToken);
  // The lines are worked out for the role in the caller's copy of the session, which may be out of
  // date by now; the check further down corrects it. A result other than 0 becomes the 404 of
  // "/connect".
  if (audio.bindConnection(connToken, user, session.activeRoleId,
                           getAllowedPartyLineIds(user, session.activeRoleId, panelLines), tag, clientKind,
                           capabilities) != 0)
    return PanelConnect::kUnknownConnection;
  // A sign-out, a removed or reset account, a password changed elsewhere or a
  // role chosen on another tab since the request was checked reached the
  // session's panels before this one was bound to it.
  const auto now = validateSession(sessionToken);
  // The user is compared as well as the token, so a token that now stands for somebody else counts
  // as ended. closeSession is given the tag and the user, not just this connection.
  if (!now || now->userId != user) {
    if (audio.closeSession) audio.closeSession(tag, user, "Signed out: the session ended as the panel connected");
    LOG(INFO) << "[WebUserService] The session of '" << user << "' ended while its panel connected";
    return PanelConnect::kSignedOut;
  }
  // Rebinding is needed only when the role changed in the meantime. The lines are worked out anew
  // for the current role, from the panel lines read above.
  if (now->activeRoleId != session.activeRoleId && audio.rebindSession)
    audio.rebindSession(tag, user, now->activeRoleId, getAllowedPartyLineIds(user, now->activeRoleId, panelLines));
  return PanelConnect::kBound;
}

// Has to run with httpServer_ set. The handlers keep a plain pointer to this service, so it must
// outlive their last call. The small helper lambdas below are captured by value, because the
// handlers run long after this method has returned.
void WebUserService::registerHttpRoutes() {
  orvex::http::Server& server = *httpServer_;
  WebUserService* self = this;

  // The client gate of "/login", "/connect" and "/change-password".
  auto clientAllowed = [self](const Request& request) {
    // The settings are read for each request, so a changed switch applies from the next one. Every
    // client kind other than companion falls under the browser switch.
    const auto settings = self->configs_.webPanel.read();
    return ClientKind(request) == orvex::WebClientKind::companion ? settings->data.allow_dedavovev_connections
                                                                   : settings->data.allow_browser_connections;
  };
  // A missing cookie and a session that is no longer valid both give nullopt, and the routes
  // answer both with the same 401. The token is moved out only after validateSession has used it.
  auto sessionOf = [self](const Request& request) -> std::optional<SignedIn> {
    std::string token = ExtractCookie(request.header("Cookie"), kSessionCookie);
    if (token.empty()) return std::nullopt;
    auto session = self->validateSession(token);
    if (!session) return std::nullopt;
    return SignedIn{std::move(token), std::move(*session)};
  };
  // Sends the cookie again with a newly computed Max-Age, so that a session without "remember me"
  // does not lose its cookie while it is in use. A remembered one keeps the lifetime set at
  // sign-in. Routes call this as soon as the session is known, so error answers after that carry
  // the new cookie too.
  auto refreshCookie = [self](Response& response, const SignedIn& signedIn) {
    if (signedIn.session.rememberMe) return;
    response.addHeader("Set-Cookie", SessionCookie(signedIn.token, self->sessions_.cookieMaxAge(signedIn.session)));
  };

  // Each panel websocket goes to the browser panel service, which installs
  // its handlers before the read loop starts on this worker.
  // Every state-changing request must come from the panel's own page, and
  // every answer carries the headers that keep it from being framed, sniffed
  // or reached over plain HTTP.
  server.setPreRouting([](const Request& request, Response& response) {
    // Returning false lets the request go on to its route; true means that the answer is already
    // written. A websocket handshake is a GET and passes here, which is why "/ws" checks the
    // origin itself.
    if (request.method != "POST") return false;
    if (!FromOwnOrigin(request)) {
      // The log line is limited to one in ten seconds, so repeated refusals cannot flood the log.
      // The refusal itself happens every time.
      LOG_EVERY_N_SEC(WARNING, 10) << "[WebUserService] Refused a cross-site " << request.path << " from "
                                   << request.remoteAddress << " (Origin " << Printable(request.header("Origin"))
                                   << ")";
      AnswerError(response, 403, "Cross-origin request refused");
      return true;
    }
    if (!DeclaredJson(request)) {
      AnswerError(response, 415, "Content-Type must be application/json");
      return true;
    }
    return false;
  });
  server.setPostRouting([](const Request&, Response& response) {
    // 31536000 seconds are 365 days, during which a browser goes straight to HTTPS for this host.
    response.setHeader("Strict-Transport-Security", "max-age=31536000");
    response.setHeader("Content-Security-Policy", kContentSecurityPolicy);
    // Says the same as frame-ancestors 'none' above, for browsers that do not know that directive.
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("X-Content-Type-Options", "nosniff");
  });

  server.webSocket("/ws", [self](const Request& request, const orvex::http::WebSocketPtr& socket) {
    if (!FromOwnOrigin(request)) {
      // Refused before the connection is told its token.
      LOG_EVERY_N_SEC(WARNING, 10) << "[WebUserService] Refused a cross-site panel websocket from "
                                   << request.remoteAddress << " (Origin " << Printable(request.header("Origin"))
                                   << ")";
      // 1008 is the websocket code for a policy violation. No BrowserSocket is made on this path,
      // so the panel service does not hear of the connection.
      socket->close(1008, "Cross-origin request refused");
      socket->run({});
      return;
    }
    // Shared, because the socket is handed to the panel service while this worker goes on using it
    // in run.
    auto browser = std::make_shared<BrowserSocket>(request, socket);
    const WebAudioHooks audio = self->audioService();
    // The stop flag is tested first, so a socket arriving during shutdown is not offered to the
    // service. A missing hook and a refusal by the service end the same way, with 1001, the code
    // for an endpoint going away. run is called in either case.
    if (self->httpStopping_.load() || !audio.acceptSocket || !audio.acceptSocket(browser)) {
      browser->close(1001, "browser audio is unavailable");
    }
    browser->run(self->httpStopping_);
  });

  // Where to go: asked by clients of any origin, before any sign-in.
  server.options("/api/route", [](const Request&, Response& response) {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "X-Orvex-Client, X-Orvex-Client-Version");
    response.setHeader("Access-Control-Max-Age", "600");
    response.status = 204;
  });
  server.get("/api/route", [self](const Request&, Response& response) {
    // The decision can change from one request to the next, so a stored answer could send a client
    // to the wrong core.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Access-Control-Allow-Origin", "*");
    const orvex::ClientRouteDecision decision = self->clientRoute();
    AnswerJson(response, 200,
               Json{{"core_id", self->selfCoreId()},
                    {"accepting", decision.accepting},
                    {"redirect_url", decision.redirect_url},
                    {"preferred_core_id", decision.preferred_core_id},
                    {"preferred_url", decision.preferred_url}});
  });

  // A new browser (no session cookie, not routed here already) may be sent
  // to the core the mesh prefers; it is sent once.
  server.get("/", [self](const Request& request, Response& response) {
    response.setHeader("Cache-Control", "no-store, must-revalidate");
    // Any "routed" parameter stops the redirect, even an empty one; without that, two cores
    // preferring each other would pass a browser back and forth. The cookie is only looked for,
    // not validated, so a browser with an expired session stays here as well.
    if (ExtractCookie(request.header("Cookie"), kSessionCookie).empty() && !request.queryParameter("routed")) {
      const orvex::ClientRouteDecision decision = self->clientRoute();
      if (!decision.redirect_url.empty()) {
        return Redirect(response, orvex::RoutedLocation(decision.redirect_url, self->selfCoreId()));
      }
    }
    response.setContent(std::string(orvex::panel_app::kPage), "text/html");
  });
  server.get("/assets/" + std::string(orvex::panel_app::kScriptName), [](const Request&, Response& response) {
    // A browser may keep this for a year without asking again, so changed content needs a changed
    // kScriptName; under the old name browsers would go on running their stored script. The
    // stylesheet below follows the same rule.
    response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    response.setContent(std::string(orvex::panel_app::kScript), "application/javascript");
  });
  server.get("/assets/" + std::string(orvex::panel_app::kStylesheetName), [](const Request&, Response& response) {
    response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    response.setContent(std::string(orvex::panel_app::kStylesheet), "text/css");
  });

  server.get("/config", [self, sessionOf](const Request& request, Response& response) {
    response.setHeader("Cache-Control", "no-store");
    // TURN accounts are only for signed-in panels: the page reads "/config"
    // again after signing in.
    const bool signedIn = sessionOf(request).has_value();
    Json ice = Json::array();
    {
      // The inner block lets go of both configurations before the calls into the service that
      // follow.
      const auto web = self->configs_.webPanel.read();
      const auto system = self->configs_.system.read();
      for (const auto& entry : orvex::BrowserIceServers(web->data, system->data.turn)) {
        // An entry with a username carries credentials and is left out entirely for a visitor who
        // is not signed in; one without a username goes to everybody. With one entry of each kind,
        // such a visitor gets one server and a signed-in panel gets both.
        if (!entry.username.empty() && !signedIn) continue;
        Json server{{"urls", entry.url}};
        if (!entry.username.empty()) {
          server["username"] = entry.username;
          server["credential"] = entry.credential;
        }
        ice.push_back(std::move(server));
      }
    }
    Json features = Json::array();
    for (const char* feature : PANEL_FEATURES) features.push_back(feature);
    Json tenants = Json::array();
    for (const auto& [id, name] : self->entraTenantChoices()) tenants.push_back(Json{{"id", id}, {"name", name}});
    AnswerJson(response, 200,
               Json{{"wsPath", "/ws"},
                    {"wss", true},
                    {"has_users", self->hasUsers()},
                    {"entraSignIn", self->entraSignInEnabled()},
                    {"entraTenants", std::move(tenants)},
                    {"iceServers", std::move(ice)},
                    {"coreVersion", orvex::build::kVersion},
                    {"protocol", PANEL_PROTOCOL_VERSION},
                    {"features", std::move(features)}});
  });

  server.get("/api/ptp/status", [self](const Request&, Response& response) {
    response.setHeader("Cache-Control", "no-store");
    // Copied, because what read() returns lasts only to the end of this statement, while the
    // values are used further down.
    const orvex::SystemConfigBase base = self->configs_.system.read()->data.base;
    // Taken once, so that fault, observed domains and detail in one answer belong together. The
    // other values are separate reads and may be a moment apart from them.
    const PtpDiagnostics diagnostics = PtpWorker::GetDiagnostics();
    AnswerJson(response, 200,
               Json{{"synced", PtpWorker::GetIsSynced()},
                    {"master", PtpWorker::GetPtpMaster()},
                    {"free_running", base.ignore_master_clock},
                    {"unsynced_seconds", PtpWorker::GetUnsyncedSeconds()},
                    {"domain", static_cast<unsigned>(PtpWorker::GetDomain())},
                    {"interface", orvex::interfaceIpv4Text(base.ptp_interface_address)},
                    {"fault", ptp_fault_name(diagnostics.fault)},
                    {"observed_domains", diagnostics.observed_domains},
                    {"detail", diagnostics.detail}});
  });

  server.post("/login", [self, clientAllowed](const Request& request, Response& response) {
    if (!clientAllowed(request)) return RejectClient(response);
    Body body(request.body);
    const std::string userId = body.text("userId");
    const std::string password = body.text("password");
    // A client that does not send the field is remembered; only an explicit false gives the
    // shorter idle lifetime.
    const bool rememberMe = body.boolean("rememberMe", true);
    if (body.malformed()) return AnswerError(response, 400, "Malformed request body");
    const AuthResult result = self->login(userId, password, request.remoteAddress);
    if (!result.ok)
      return AnswerError(response, 401, result.error.empty() ? "Invalid User ID or password" : result.error);
    // The sign-in counts as ok, yet no session is created and no cookie is sent, so the client is
    // not signed in after this answer. This test has to stay ahead of createSession.
    if (result.needsPasswordSetup)
      return AnswerJson(response, 200,
                        Json{{"status", "success"}, {"needsSetup", true}, {"allowEmptyPassword", result.allowEmptyPassword}});
    // The name the service settled on comes before the one typed in, so the session is stored
    // under the service's form of it whenever it gives one.
    const std::string user = result.sessionUserId.empty() ? userId : result.sessionUserId;
    const auto token = self->createSession(user, rememberMe, result.sessionSeconds);
    if (!token) return AnswerError(response, 500, "Failed to create session");
    response.addHeader("Set-Cookie", SessionCookie(*token, self->cookieLifetime(rememberMe, result.sessionSeconds)));
    AnswerJson(response, 200, Json{{"status", "success"}, {"needsSetup", false}});
  });

  // Microsoft sign-in: the start sends the browser to the tenant, the
  // callback turns the answer into a session. Every outcome is a redirect to
  // the page with a reason code.
  server.get("/auth/entra/start", [self](const Request& request, Response& response) {
    response.setHeader("Cache-Control", "no-store");
    // Only the exact value "1" asks to be remembered. This differs from "/login", where leaving
    // the field out means yes.
    const bool remember = request.queryParameter("remember").value_or("") == "1";
    std::string error;
    const auto started = self->beginEntraSignIn(request.header("Host"), remember, &error,
                                                request.queryParameter("tenant").value_or(""), request.remoteAddress);
    // The error goes into the address as it is, without escaping, so beginEntraSignIn has to
    // supply a plain reason code and not a sentence.
    if (!started) return Redirect(response, "/?signin_error=" + error);
    // The key ties the callback to the browser that began the sign-in, since finishEntraSignIn is
    // given it back from this cookie. The cookie lasts as long as ENTRA_PENDING_SECONDS.
    response.addHeader("Set-Cookie", std::string(kEntraCookie) + "=" + started->browserKey + kEntraCookieAttributes +
                                         std::to_string(WebUserService::ENTRA_PENDING_SECONDS.count()));
    Redirect(response, started->authorizeUrl);
  });
  server.get("/auth/entra/callback", [self](const Request& request, Response& response) {
    response.setHeader("Cache-Control", "no-store");
    // The key is deleted however the callback ends, as this header is added before any return. The
    // value is still available below, because it is read from the request and not from the answer.
    response.addHeader("Set-Cookie", std::string(kEntraCookie) + "=" + kEntraCookieAttributes + "0");
    // Both texts come from the address and are made printable before logging, with the description
    // cut to 300 bytes. Only "access_denied" has a reason of its own; everything else reaches the
    // page as "failed".
    if (const auto error = request.queryParameter("error")) {
      LOG(ERROR) << "[WebUserService] Microsoft sign-in returned " << Printable(*error) << ": "
                 << Printable(request.queryParameter("error_description").value_or("").substr(0, 300));
      return Redirect(response, *error == "access_denied" ? "/?signin_error=denied" : "/?signin_error=failed");
    }
    bool remember = false;
    // Missing parameters are passed on as empty strings and left to finishEntraSignIn to judge.
    // The choice to be remembered comes back through the last argument, because the callback's own
    // address does not carry it.
    const AuthResult result = self->finishEntraSignIn(request.queryParameter("state").value_or(""),
                                                      request.queryParameter("code").value_or(""),
                                                      ExtractCookie(request.header("Cookie"), kEntraCookie), &remember);
    if (!result.ok)
      return Redirect(response, "/?signin_error=" + (result.errorCode.empty() ? std::string("failed") : result.errorCode));
    const auto token = self->createSession(result.sessionUserId, remember, result.sessionSeconds);
    if (!token) return Redirect(response, "/?signin_error=failed");
    response.addHeader("Set-Cookie", SessionCookie(*token, self->cookieLifetime(remember, result.sessionSeconds)));
    Redirect(response, std::string("/?signin=entra&remember=") + (remember ? "1" : "0"));
  });

  server.post("/logout", [self](const Request& request, Response& response) {
    const std::string token = ExtractCookie(request.header("Cookie"), kSessionCookie);
    // Its end reaches the panels of the session and its stored talk latches
    // as every session's end does (WebUserService::sessionsEnded).
    if (!token.empty()) self->sessions_.remove(token);
    // Sent even when there was no session, so signing out twice succeeds both times. The path has
    // to match the one in SessionCookie, or the browser would keep the original cookie beside this
    // one.
    response.addHeader("Set-Cookie", std::string(kSessionCookie) + "=; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=0");
    AnswerJson(response, 200, Json{{"status", "success"}});
  });

  server.post("/connect", [self, clientAllowed, sessionOf, refreshCookie](const Request& request, Response& response) {
    if (!clientAllowed(request)) return RejectClient(response);
    const auto signedIn = sessionOf(request);
    if (!signedIn) return AnswerError(response, 401, "Not authenticated");
    refreshCookie(response, *signedIn);
    Body body(request.body);
    // An absent token is not malformed; it goes on as an empty string for the binding to judge.
    // Reading it also establishes that the body is an object before json() is handed on below.
    const std::string connToken = body.text("connToken");
    if (body.malformed()) return AnswerError(response, 400, "Malformed request body");
    const ClientCapabilities capabilities = ClientCapabilities::FromConnectBody(body.json());
    LOG(INFO) << "[WebUserService] /connect from " << orvex::WebClientKindName(ClientKind(request)) << " version '"
              << request.header("X-Orvex-Client-Version") << "' protocol " << capabilities.protocol;
    // The session passed here is the copy made at the start of the request; connectPanel checks it
    // against the current state. Every result except kBound returns from inside the switch, so the
    // success answer below stands for a bound panel only.
    switch (self->connectPanel(signedIn->token, signedIn->session, connToken,
                               std::string(orvex::WebClientKindName(ClientKind(request))), capabilities)) {
      case PanelConnect::kBound:
        break;
      case PanelConnect::kNoAudioService:
        return AnswerError(response, 503, "Audio service unavailable");
      case PanelConnect::kSignedOut:
        return AnswerError(response, 401, "Not authenticated");
      case PanelConnect::kUnknownConnection:
        return AnswerError(response, 404, "Unknown or expired connection");
    }
    AnswerJson(response, 200,
               Json{{"status", "success"}, {"protocol", PANEL_PROTOCOL_VERSION},
                    {"limited", capabilities.protocol < PANEL_PROTOCOL_VERSION}});
  });

  server.get("/me", [self, sessionOf, refreshCookie](const Request& request, Response& response) {
    response.setHeader("Cache-Control", "no-store");
    const auto signedIn = sessionOf(request);
    if (!signedIn) return AnswerError(response, 401, "Not authenticated");
    refreshCookie(response, *signedIn);
    // The password right is asked for on each request rather than stored in the session, so the
    // page sees a change the next time it reads this.
    AnswerJson(response, 200,
               Json{{"status", "success"},
                    {"userId", signedIn->session.userId},
                    {"canChangePassword", self->canChangePassword(signedIn->session.userId)}});
  });

  server.get("/me/roles", [self, sessionOf, refreshCookie](const Request& request, Response& response) {
    const auto signedIn = sessionOf(request);
    if (!signedIn) return AnswerError(response, 401, "Not authenticated");
    refreshCookie(response, *signedIn);
    Json answer{{"status", "success"}, {"userId", signedIn->session.userId}};
    // Without a browser panel service there are no line names and no panel lines.
    PartyLineNames names;
    PanelPartyLines panelLines;
    // Both hooks are needed, or both results stay empty. They are called before usersMutex_ is
    // taken, so the panel service is not entered while the lock is held.
    if (const WebAudioHooks audio = self->audioService(); audio.partyLineNames && audio.panelPartyLines) {
      names = audio.partyLineNames();
      panelLines = audio.panelPartyLines();
    }
    Json roles = Json::array();
    {
      // Grants and role records are read under one hold, so the list cannot mix the state before
      // and after an administrator's change. The answer is sent after the lock is released.
      std::lock_guard hold(self->usersMutex_);
      const UserGrants grants = self->grantsLocked(signedIn->session.userId);
      // The role the session chose while the user still holds it: one an
      // administrator took away (or removed) is no longer in use, and shown
      // as chosen it would keep the page on it rather than offering the
      // roles the user has.
      const std::uint32_t chosen = signedIn->session.activeRoleId;
      // If the session chose role 7 and the user no longer holds it, this reports 0, although the
      // session itself still stores 7.
      answer["activeRoleId"] = self->heldRoleLocked(grants, chosen) != nullptr ? chosen : 0u;
      answer["forcedRoleId"] = grants.found ? grants.forcedRoleId : 0u;
      answer["defaultRoleId"] = grants.found ? grants.defaultRoleId : 0u;
      // An unknown user gives an empty list, not an error. The condition yields a vector of its
      // own, which lives until the loop ends.
      for (const std::uint32_t roleId : grants.found ? grants.roleIds : std::vector<std::uint32_t>{}) {
        const auto found = self->tables_.roles.find(roleId);
        // A grant can name a role that has no record; it is left out of the list.
        if (found == self->tables_.roles.end()) continue;
        const RoleRecord& role = found->second;
        Json lines = Json::array();
        for (const auto& [lineId, name] : RoleListedLines(role, panelLines, names))
          lines.push_back(Json{{"id", lineId}, {"name", name}});
        roles.push_back(Json{{"id", roleId},
                             {"name", role.name},
                             {"allPartyLines", role.allPartyLines},
                             {"hasKeys", role.hasKeys},
                             {"global", role.global},
                             {"rmk", rmkJson(panelRmkOf(role.rmk))},
                             {"partyLines", std::move(lines)}});
      }
    }
    answer["roles"] = std::move(roles);
    AnswerJson(response, 200, answer);
  });

  server.post("/select-role", [self, sessionOf, refreshCookie](const Request& request, Response& response) {
    const auto signedIn = sessionOf(request);
    if (!signedIn) return AnswerError(response, 401, "Not authenticated");
    refreshCookie(response, *signedIn);
    Body body(request.body);
    // An absent roleId reads as 0 and is then judged like any other number asked for.
    const std::uint32_t asked = body.unsignedNumber("roleId");
    if (body.malformed()) return AnswerError(response, 400, "Malformed request body");
    std::uint32_t role = 0;
    {
      std::lock_guard hold(self->usersMutex_);
      const UserGrants grants = self->grantsLocked(signedIn->session.userId);
      if (!grants.found) return AnswerError(response, 403, "Role not assigned to this user");
      // A forced role overrides the request without an error: with 5 forced and 3 asked, the
      // session gets 5. The client therefore has to take activeRoleId from the answer and not
      // assume the role it sent.
      role = grants.forcedRoleId != 0 ? grants.forcedRoleId : asked;
      // A role id no role has grants nothing, so it is not one to choose.
      if (grants.forcedRoleId == 0 && self->heldRoleLocked(grants, role) == nullptr)
        return AnswerError(response, 403, "Role not assigned to this user");
    }
    // Stored before the panels are rebound. A panel that binds too late for the rebind below then
    // finds the new role in the second check of connectPanel; in the other order it could stay on
    // the old role.
    self->sessions_.setActiveRole(signedIn->token, role);
    if (const WebAudioHooks audio = self->audioService(); audio.rebindSession) {
      const PanelPartyLines panelLines = audio.panelPartyLines ? audio.panelPartyLines() : PanelPartyLines{};
      // The new role is passed explicitly, because signedIn still holds the session as it was
      // before the choice. The tag reaches the session's panels, so other tabs using the same
      // session change role as well.
      audio.rebindSession(sessionTag(signedIn->token), signedIn->session.userId, role,
                          self->getAllowedPartyLineIds(signedIn->session.userId, role, panelLines));
    }
    AnswerJson(response, 200, Json{{"status", "success"}, {"activeRoleId", role}});
  });

  server.post("/change-password", [self, clientAllowed, sessionOf, refreshCookie](const Request& request,
                                                                                  Response& response) {
    if (!clientAllowed(request)) return RejectClient(response);
    response.setHeader("Cache-Control", "no-store");
    const auto signedIn = sessionOf(request);
    if (!signedIn) return AnswerError(response, 401, "Not authenticated");
    refreshCookie(response, *signedIn);
    Body body(request.body);
    const std::string current = body.text("currentPassword");
    const std::string next = body.text("newPassword");
    if (body.malformed()) return AnswerError(response, 400, "Malformed request body");
    const AuthResult result = self->changePassword(signedIn->session.userId, current, next, signedIn->token);
    // 503 tells the client that the administration could not be reached, so the same request may
    // work later; a 400 concerns the request itself.
    if (!result.ok) return AnswerError(response, result.adminUnreachable ? 503 : 400, result.error);
    AnswerJson(response, 200, Json{{"status", "success"}});
  });

  // Works without a session: the user is named in the body and the code is the proof. Success sets
  // no cookie, so the user still has to sign in afterwards.
  server.post("/reset-password", [self](const Request& request, Response& response) {
    Body body(request.body);
    const std::string userId = body.text("userId");
    // The code arrives under the key "currentPassword" and the new password under "password",
    // unlike "/change-password", which uses "newPassword". A client that mixes them up gets empty
    // strings here, not a malformed body.
    const std::string code = body.text("currentPassword");
    const std::string password = body.text("password");
    if (body.malformed()) return AnswerError(response, 400, "Malformed request body");
    const AuthResult result = self->resetPassword(userId, code, password, request.remoteAddress);
    if (!result.ok) return AnswerError(response, 400, result.error);
    AnswerJson(response, 200, Json{{"status", "success"}});
  });
}
