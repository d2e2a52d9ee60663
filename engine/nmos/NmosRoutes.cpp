/*
 * Registers regex routes whose handlers receive the path's captures, and shapes replies as JSON
 * with CORS headers. Error replies share one body of code, debug and error: handlers can build it
 * directly, while CompleteErrorBody brings an already filled response into that form, keeping what
 * text it carried as debug.
 */
#include "nmos/NmosRoutes.h"

#include <map>
#include <memory>

#include "nmos/NmosResource.h"

namespace nmos {

void AddRoute(orvex::http::Server& server, const std::string& method, const std::string& pattern,
              RouteHandler handler) {
  // Shared with the handler below, so the expression outlives this call. An invalid pattern throws
  // std::regex_error here, at registration.
  auto expression = std::make_shared<std::regex>(pattern);
  server.route(method, *expression,
               [expression, handler = std::move(handler)](const orvex::http::Request& request,
                                                          orvex::http::Response& response) {
                 std::smatch captures;
                 // Matched here to obtain the captures; they point into request.path, so a handler
                 // must copy what it keeps beyond the call.
                 std::regex_match(request.path, captures, *expression);
                 handler(request, response, captures);
               });
}

void SetCorsHeaders(orvex::http::Response& response) {
  response.setHeader("Access-Control-Allow-Origin", "*");
  response.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
  response.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  response.setHeader("Access-Control-Max-Age", "3600");
}

// The first group only; a group that took no part in the match gives empty text, as does a pattern
// without groups.
std::string Capture(const std::smatch& captures) { return captures.size() > 1 ? captures[1].str() : std::string(); }

void SetJson(orvex::http::Response& response, unsigned status, const nlohmann::json& body) {
  response.status = status;
  // Invalid UTF-8 is replaced rather than thrown on, which matters for debug text cut at a byte
  // limit in the middle of a character.
  response.setContent(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

nlohmann::json ErrorBody(unsigned code, const std::string& error, const std::string& debug) {
  return {{"code", code}, {"debug", TextOrNull(debug)}, {"error", error}};
}

namespace {

// Whether the text says no more than the status line (the server's own
// "Not Found" of a path without a route).
bool OnlyTheReason(unsigned status, const std::string& text) {
  static const std::map<unsigned, std::string> kReasons = {
      {400, "Bad Request"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {500, "Internal Server Error"}};
  const auto found = kReasons.find(status);
  return found != kReasons.end() && found->second == text;
}

}  // namespace

// The response's status must be set beforehand, since it is also written as the body's code.
void UnreadRequestBody(orvex::http::Response& response, std::string_view error, std::string_view detail) {
  SetJson(response, response.status,
          ErrorBody(response.status, std::string(error), std::string(detail.substr(0, kMaxDebugBytes))));
  SetCorsHeaders(response);
}

void CompleteErrorBody(orvex::http::Response& response) {
  if (response.status < 400) return;
  const unsigned status = response.status;
  // A 404 with the plain text "Not Found" becomes code 404, debug null, error "Error": repeating
  // the reason as debug would add nothing.
  if (response.body.empty() || (response.contentType != "application/json" && OnlyTheReason(status, response.body))) {
    SetJson(response, status, ErrorBody(status, "Error", ""));
    return;
  }
  // Parsing without exceptions yields a discarded value for malformed JSON, so it and plain text
  // both end up as debug below.
  nlohmann::json body = response.contentType == "application/json"
                            ? nlohmann::json::parse(response.body, nullptr, false)
                            : nlohmann::json(nlohmann::json::value_t::discarded);
  if (body.is_discarded()) {
    SetJson(response, status, ErrorBody(status, "Error", response.body.substr(0, kMaxDebugBytes)));
    return;
  }
  // Valid JSON that is no object has no place for the members, so an array [1,2] becomes the debug
  // text "[1,2]".
  if (!body.is_object()) {
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    SetJson(response, status, ErrorBody(status, "Error", text.substr(0, kMaxDebugBytes)));
    return;
  }
  // The code must equal the status: a body saying 400 under status 404 is rewritten to 404.
  // Members beyond these three are kept.
  const bool complete = body.contains("code") && body["code"] == status && body.contains("error") &&
                        body["error"].is_string() && body.contains("debug") &&
                        (body["debug"].is_string() || body["debug"].is_null());
  if (complete) return;
  body["code"] = status;
  if (!body.contains("error") || !body["error"].is_string()) body["error"] = "Error";
  if (!body.contains("debug")) body["debug"] = nullptr;
  // Debug may only be text or null, so an object there is turned into its JSON text.
  if (!body["debug"].is_string() && !body["debug"].is_null())
    body["debug"] = body["debug"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SetJson(response, status, body);
}

}  // namespace nmos
