// The IS-05 Connection API v1.1 routes of NmosConnectionManager: listings,
// the staged, active, constraints and transport type documents, the sender
// transport files, single staged requests and bulk requests.

#include <mutex>
#include <shared_mutex>

#include "http/HttpServer.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosRoutes.h"
#include "nmos/NmosSdp.h"

namespace nmos {

namespace {

using orvex::http::Request;
using orvex::http::Response;

// Regex text, not a literal path: the compiled string holds `v1\.1`, so the dot matches only a
// dot. Every pattern built on it below is a regex too, and a path such as
// `/x-nmos/connection/v1x1` does not match.
constexpr const char* kBase = "/x-nmos/connection/v1\\.1";
constexpr const char* kRtp = "urn:x-nmos:transport:rtp";
constexpr const char* kWebsocket = "urn:x-nmos:transport:websocket";

// The body as JSON; false, with the 400 answer written, when it is not JSON.
bool ParseBody(const Request& request, Response& response, nlohmann::json& body) {
  try {
    body = nlohmann::json::parse(request.body);
    return true;
  } catch (const nlohmann::json::exception& error) {
    SetJson(response, 400, Error(400, "Invalid JSON", error.what()));
    return false;
  }
}

// Starts from an explicit empty array, so a node with no ids lists `[]` rather than `null`. The id
// `a1` is listed as `a1/`, in the same form as the fixed listings.
nlohmann::json IdsWithSlash(const std::vector<std::string>& ids) {
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& id : ids) listed.push_back(id + "/");
  return listed;
}

// Which document of a resource a read route answers.
enum class Document { Listing, Constraints, Staged, Active, TransportType };

}  // namespace

// The handlers keep `this`, so the manager must outlive any request the server can still deliver.
// The `server` reference is used only while registering and is not kept by a handler.
void NmosConnectionManager::RegisterRoutes(orvex::http::Server& server) {
  const std::string base = kBase;
  // The body is copied into the handler, which runs long after this call has returned.
  const auto fixed = [&server](const std::string& pattern, nlohmann::json body) {
    AddRoute(server, "GET", pattern, [body](const Request&, Response& response, const std::smatch&) {
      SetJson(response, 200, body);
    });
  };
  // Spelled out because it sits above the version segment that `base` already includes.
  fixed("/x-nmos/connection/?", nlohmann::json::array({"v1.1/"}));
  fixed(base + "/?", nlohmann::json::array({"bulk/", "single/"}));
  fixed(base + "/single/?", nlohmann::json::array({"senders/", "receivers/"}));
  fixed(base + "/bulk/?", nlohmann::json::array({"senders/", "receivers/"}));
  AddRoute(server, "GET", base + "/single/senders/?", [this](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, IdsWithSlash(SenderIds()));
  });
  AddRoute(server, "GET", base + "/single/receivers/?", [this](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, IdsWithSlash(ReceiverIds()));
  });

  // The kind and document are fixed at registration, so one handler body serves all ten read
  // routes and only the id comes from the request.
  const auto read = [this, &server](bool senders, const std::string& pattern, Document which) {
    AddRoute(server, "GET", pattern, [this, senders, which](const Request&, Response& response, const std::smatch& captures) {
      const std::string id = Capture(captures);
      // What is shown is what holds now: an activation whose time has come
      // is applied first, however late the node's thread wakes for it.
      if (which == Document::Staged || which == Document::Active) ProcessDueActivations();
      // Taken after the due activations have run and held until the answer is written, because
      // `resource` below refers into the map and must not change or vanish meanwhile.
      std::shared_lock hold(lock_);
      const auto found = resources_.find(id);
      // An id of the other kind counts as unknown: a receiver's id under `/single/senders/` gets
      // 404.
      if (found == resources_.end() || found->second.is_sender != senders) {
        SetJson(response, 404, Error(404, "Not found", id));
        return;
      }
      const ConnectionResource& resource = found->second;
      switch (which) {
        case Document::Listing:
          SetJson(response, 200,
                  senders ? nlohmann::json::array({"constraints/", "staged/", "active/", "transportfile/", "transporttype/"})
                          : nlohmann::json::array({"constraints/", "staged/", "active/", "transporttype/"}));
          break;
        case Document::Constraints: SetJson(response, 200, resource.constraints); break;
        case Document::Staged: SetJson(response, 200, resource.staged); break;
        case Document::Active: SetJson(response, 200, resource.active); break;
        case Document::TransportType: SetJson(response, 200, resource.transport_kind == 1 ? kWebsocket : kRtp); break;
      }
    });
  };
  const auto patch = [this, &server](const std::string& pattern) {
    AddRoute(server, "PATCH", pattern, [this](const Request& request, Response& response, const std::smatch& captures) {
      nlohmann::json body;
      if (!ParseBody(request, response, body)) return;
      const std::string id = Capture(captures);
      // Sender and receiver patterns share this handler, so the kind is read from the path. The
      // slash after `senders` can be relied on here, since an id and `staged` always follow.
      const bool senders = request.path.find("/senders/") != std::string::npos;
      {
        // Held in its own block so that it is released before PatchStaged: a shared hold cannot be
        // upgraded, and the same thread must not lock the mutex again.
        std::shared_lock hold(lock_);
        const auto found = resources_.find(id);
        if (found == resources_.end() || found->second.is_sender != senders) {
          SetJson(response, 404, Error(404, "Not found", id));
          return;
        }
      }
      nlohmann::json answer;
      bool activated = false;
      // The save argument is left at its default here, while the bulk handler passes false to put
      // the save off.
      const int status = PatchStaged(id, body, answer, activated);
      if (activated) Notify({id});
      SetJson(response, static_cast<unsigned>(status), answer);
    });
  };
  for (const bool senders : {true, false}) {
    // The group cannot cross a slash, so `/single/senders/a1/staged` captures just `a1`.
    const std::string item = base + (senders ? "/single/senders/([^/]+)" : "/single/receivers/([^/]+)");
    read(senders, item + "/?", Document::Listing);
    read(senders, item + "/constraints/?", Document::Constraints);
    read(senders, item + "/staged/?", Document::Staged);
    read(senders, item + "/active/?", Document::Active);
    read(senders, item + "/transporttype/?", Document::TransportType);
    patch(item + "/staged/?");
  }

  AddRoute(server, "GET", base + "/single/senders/([^/]+)/transportfile/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = Capture(captures);
             ProcessDueActivations();
             std::uint32_t session = 0;
             bool known = false;
             {
               // The session number is copied out under the lock, so the file text is built
               // without holding it.
               std::shared_lock hold(lock_);
               const auto found = resources_.find(id);
               known = found != resources_.end() && found->second.is_sender && found->second.transport_kind == 0;
               if (known) session = static_cast<std::uint32_t>(found->second.session_id);
             }
             const std::string text = known ? SenderTransportFile(session) : std::string();
             // Empty text covers every failure: an unknown id, a receiver, a transport kind other
             // than 0, or a session that yields no file. All get the same 404.
             if (text.empty()) {
               SetJson(response, 404, Error(404, "No transport file", id));
               return;
             }
             response.setContent(text, "application/sdp");
           });

  const auto bulk = [this](const Request& request, Response& response, const std::smatch&) {
    nlohmann::json body;
    if (!ParseBody(request, response, body)) return;
    if (!body.is_array()) {
      SetJson(response, 400, Error(400, "Body must be an array", ""));
      return;
    }
    // No slash after `senders`, unlike the single route: the pattern's last slash is optional, so
    // `/bulk/senders` must match as well.
    const bool senders = request.path.find("/senders") != std::string::npos;
    nlohmann::json results = nlohmann::json::array();
    std::vector<std::string> activated_ids;
    bool staged_any = false;
    for (const nlohmann::json& element : body) {
      const std::string id = JStr(element, "id");
      // Checked for each entry, so a stop in the middle of a request turns the remaining entries
      // into 503 while those already handled keep their results. Each entry still gets one result,
      // in request order.
      if (stopping_.load()) {
        results.push_back({{"code", 503}, {"id", id}, {"error", "The node is stopping"}, {"debug", nullptr}});
        continue;
      }
      bool exists = false;
      {
        std::shared_lock hold(lock_);
        const auto found = resources_.find(id);
        exists = found != resources_.end() && found->second.is_sender == senders;
      }
      int code = 0;
      nlohmann::json reply;
      if (!element.is_object() || !element.contains("params")) {
        code = 400;
        reply = Error(400, "Each entry needs an id and params", "");
      } else if (exists) {
        bool activated = false;
        // The state file is saved once for the whole request, after the answer.
        code = PatchStaged(id, element["params"], reply, activated, false);
        // Stays true once any entry succeeds: codes 404, 200, 400 still lead to a save, while 404,
        // 400 do not.
        staged_any |= code < 300;
        if (activated) activated_ids.push_back(id);
      } else {
        code = 404;
        reply = Error(404, "Not found", id);
      }
      // A successful entry carries just its code and id, and the staged document in `reply` is
      // dropped. A failed one adds `error` and `debug`, with `debug` null when the reply has none.
      nlohmann::json entry = {{"code", code}, {"id", id}};
      if (code >= 400) {
        entry["error"] = JStr(reply, "error");
        entry["debug"] = reply.is_object() && reply.contains("debug") ? reply["debug"] : nlohmann::json();
      }
      results.push_back(std::move(entry));
    }
    if (staged_any) saver_.Request();
    Notify(activated_ids);
    // The request as a whole answers 200 even if every entry failed, so a client must read each
    // `code`.
    SetJson(response, 200, results);
  };
  AddRoute(server, "POST", base + "/bulk/senders/?", bulk);
  AddRoute(server, "POST", base + "/bulk/receivers/?", bulk);
  for (const char* kind : {"/bulk/senders/?", "/bulk/receivers/?"}) {
    // Answers a GET on the bulk paths with an explicit 405 and a hint, since they accept only
    // POST.
    AddRoute(server, "GET", base + kind, [](const Request&, Response& response, const std::smatch&) {
      SetJson(response, 405, Error(405, "Method not allowed: POST an array of {id, params}", ""));
    });
  }
}

}  // namespace nmos
