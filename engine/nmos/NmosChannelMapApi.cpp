// The IS-08 Channel Mapping API v1.0 routes of NmosChannelMapManager: the
// io document and its parts, the active map, the pending activations and the
// activation request.

#include <mutex>
#include <shared_mutex>

#include "http/HttpServer.h"
#include "nmos/NmosChannelMapManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosManager.h"
#include "nmos/NmosRoutes.h"

namespace nmos {

namespace {

using orvex::http::Request;
using orvex::http::Response;

// Registers regex-matched HTTP handlers that turn requests into calls on the channel map manager
// and its results into JSON. The io, inputs and outputs replies are built afresh from the running
// streams on each request. Reads of the active map and of the waiting activations first run
// ProcessDueActivations, so they show the state after anything already due. The POST handler
// checks the body's shape, mode and action in that order, then leaves the decision to Activate and
// translates its outcome into a status and body.
constexpr const char* kChannelMapBase = "/x-nmos/channelmapping/v1\\.0";
// A literal path for the Location header. kChannelMapBase is a regex with the dot escaped, so it
// can't be reused here.
constexpr const char* kActivationsPath = "/x-nmos/channelmapping/v1.0/map/activations/";

// The IS-08 error body; "debug" is null unless given.
void SetError(Response& response, unsigned code, const std::string& error, nlohmann::json debug = nullptr) {
  SetJson(response, code, {{"code", code}, {"debug", std::move(debug)}, {"error", error}});
}

// Turns an object's keys into a child listing: {"a": ..., "b": ...} gives ["a/", "b/"], and an
// empty object gives [].
nlohmann::json MemberIdsWithSlash(const nlohmann::json& members) {
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& [id, value] : members.items()) listed.push_back(id + "/");
  return listed;
}

}  // namespace

void NmosChannelMapManager::RegisterRoutes(orvex::http::Server& server) {
  const std::string base = kChannelMapBase;
  // The body is captured by value because the handler runs long after this call has returned. The
  // server reference is used only while registering.
  const auto fixed = [&server](const std::string& pattern, nlohmann::json body) {
    AddRoute(server, "GET", pattern, [body](const Request&, Response& response, const std::smatch&) {
      SetJson(response, 200, body);
    });
  };
  fixed("/x-nmos/channelmapping/?", nlohmann::json::array({"v1.0/"}));
  fixed(base + "/?", nlohmann::json::array({"inputs/", "outputs/", "map/", "io/"}));
  AddRoute(server, "GET", base + "/io/?", [this](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, BuildIo());
  });
  fixed(base + "/map/?", nlohmann::json::array({"active/", "activations/"}));
  // What is shown is what holds now: an activation whose time has come is
  // applied first, however late the node's thread wakes for it.
  AddRoute(server, "GET", base + "/map/active/?", [this](const Request&, Response& response, const std::smatch&) {
    ProcessDueActivations();
    nlohmann::json map = BuildActiveMap();
    SetJson(response, 200, {{"activation", ActiveActivation()}, {"map", std::move(map)}});
  });
  AddRoute(server, "GET", base + "/map/active/([^/]+)/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = Capture(captures);
             ProcessDueActivations();
             // Checked against the running outputs, not the stored map. An output whose stream is
             // gone gives 404 even if its map is still stored, and a running output without a
             // stored map answers with null assignments.
             if (!EnumerateOutputs().contains(id)) {
               SetError(response, 404, "Unknown output", id);
               return;
             }
             nlohmann::json map = {{id, ActiveMapForOutput(id)}};
             SetJson(response, 200, {{"activation", ActiveActivation()}, {"map", std::move(map)}});
           });
  AddRoute(server, "GET", base + "/inputs/?", [this](const Request&, Response& response, const std::smatch&) {
    // The BuildIo result is a temporary that lives until the end of this statement, so the listing
    // must be made within it.
    SetJson(response, 200, MemberIdsWithSlash(BuildIo()["inputs"]));
  });
  AddRoute(server, "GET", base + "/outputs/?", [this](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, MemberIdsWithSlash(BuildIo()["outputs"]));
  });

  // One input or output of the io document, or one member of it.
  const auto part = [this, &server](const std::string& pattern, const char* kind, const char* member,
                                    nlohmann::json listing) {
    // The kind and member pointers are kept by the handler beyond this call, so callers must pass
    // text of static lifetime, such as literals. The id comes from the path at request time.
    AddRoute(server, "GET", pattern,
             [this, kind, member, listing](const Request&, Response& response, const std::smatch& captures) {
               const std::string id = Capture(captures);
               const nlohmann::json io = BuildIo();
               // Indexing a const json with a missing key is undefined, so this relies on BuildIo
               // creating both "inputs" and "outputs" even when no stream runs. Only the id itself
               // may be absent, and find covers that.
               const auto found = io[kind].find(id);
               if (found == io[kind].end()) {
                 SetError(response, 404, "Not found", id);
                 return;
               }
               // A null member asks for the list of children, otherwise the named member is
               // returned. The member names passed below must therefore exist in each entry
               // BuildIo makes.
               SetJson(response, 200, member ? (*found)[member] : listing);
             });
  };
  part(base + "/inputs/([^/]+)/?", "inputs", nullptr,
       nlohmann::json::array({"caps/", "channels/", "parent/", "properties/"}));
  part(base + "/outputs/([^/]+)/?", "outputs", nullptr,
       nlohmann::json::array({"caps/", "channels/", "properties/", "sourceid/"}));
  for (const char* member : {"caps", "channels", "parent", "properties"})
    part(base + "/inputs/([^/]+)/" + member + "/?", "inputs", member, nullptr);
  // Outputs have no parent member, so it is not in this list.
  for (const char* member : {"caps", "channels", "properties"})
    part(base + "/outputs/([^/]+)/" + member + "/?", "outputs", member, nullptr);
  // The path says "sourceid" but the document's member is "source_id", which is why this route
  // stands outside the loop.
  part(base + "/outputs/([^/]+)/sourceid/?", "outputs", "source_id", nullptr);

  AddRoute(server, "GET", base + "/map/activations/?", [this](const Request&, Response& response, const std::smatch&) {
    ProcessDueActivations();
    // Starts as an object so that no waiting activations gives {} rather than null.
    nlohmann::json listed = nlohmann::json::object();
    for (const auto& [id, record] : PendingActivations()) listed[id] = record;
    SetJson(response, 200, listed);
  });
  AddRoute(server, "GET", base + "/map/activations/([^/]+)/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = Capture(captures);
             ProcessDueActivations();
             // A copy taken under the manager's lock, so the iterator below stays valid if another
             // request removes the activation meanwhile.
             const auto pending = PendingActivations();
             const auto found = pending.find(id);
             if (found == pending.end()) {
               SetError(response, 404, "Not found", id);
               return;
             }
             SetJson(response, 200, found->second);
           });
  AddRoute(server, "DELETE", base + "/map/activations/([^/]+)/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = Capture(captures);
             // Finding and erasing happen under one lock, so of two requests for the same id one
             // gets 204 and the other 404.
             if (!RemovePendingActivation(id)) {
               SetError(response, 404, "Not found", id);
               return;
             }
             response.status = 204;
           });

  AddRoute(server, "POST", base + "/map/activations/?", [this](const Request& request, Response& response,
                                                                const std::smatch&) {
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception& error) {
      SetError(response, 400, "Invalid JSON", error.what());
      return;
    }
    // The order matters: indexing by name throws on a non-object, and on a non-const object it
    // would insert a null for a missing key. The tests short-circuit before either can happen.
    if (!body.is_object() || !body.contains("activation") || !body["activation"].is_object() ||
        !body.contains("action") || !body["action"].is_object()) {
      SetError(response, 400, "Body needs activation and action objects");
      return;
    }
    const nlohmann::json& activation = body["activation"];
    const auto mode_member = activation.find("mode");
    // A missing mode and one that is not text both become "", which fails the next test and gives
    // the same 400.
    const std::string mode = mode_member != activation.end() && mode_member->is_string() ? mode_member->get<std::string>() : "";
    if (mode != "activate_immediate" && mode != "activate_scheduled_absolute" && mode != "activate_scheduled_relative") {
      SetError(response, 400, "Missing or invalid activation mode");
      return;
    }
    const nlohmann::json& action = body["action"];
    std::string invalid;
    if (!ValidateAction(action, invalid)) {
      SetError(response, 400, "Invalid action", invalid);
      return;
    }
    // Both stay empty for an immediate activation.
    std::string requested;
    std::string due;
    if (mode != "activate_immediate") {
      const auto time = activation.find("requested_time");
      // A requested time that is not a text never parses.
      if (time != activation.end() && time->is_string()) requested = time->get<std::string>();
      // Judged by Activate, after the output lock and under the hold that
      // stores the record.
      due = ScheduledActivationTime(mode == "activate_scheduled_relative", requested);
    }
    const Outcome outcome = Activate(mode, action, requested, due);
    switch (outcome.status) {
      case 400:
        // One flag covers two faults, so the text is parsed again to tell them apart. If it
        // parses, its form was right and the resulting time was out of range; otherwise the form
        // is named as the problem.
        if (long long ignored = 0; outcome.unparsable_time && ParseTaiTimestamp(requested, ignored)) {
          // Written well, but now plus the offset is past what a TAI time holds.
          SetError(response, 400, "requested_time is too far ahead");
        } else if (outcome.unparsable_time) {
          SetError(response, 400, "requested_time must be <seconds>:<nanoseconds>");
        } else {
          SetError(response, 400, "Invalid action", outcome.debug);
        }
        return;
      case 423: SetError(response, 423, "Output is locked by a scheduled activation", outcome.debug); return;
      case 500: SetError(response, 500, "Activation failed", outcome.debug); return;
      case 503: SetError(response, 503, "Too many activations waiting", outcome.debug); return;
      // A scheduled activation gets the same body as one already done, one member keyed by its id,
      // plus the address where it can be read or deleted while it waits.
      case 202: response.setHeader("Location", kActivationsPath + outcome.id); [[fallthrough]];
      default: SetJson(response, outcome.status, {{outcome.id, outcome.record}});
    }
  });
}

}  // namespace nmos
