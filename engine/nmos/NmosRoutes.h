#pragma once

// What every NMOS API shares on the REST server: routes whose regular
// expression must match the whole path and whose handlers get the captures,
// and JSON answers (compact, keys in lexicographic order).

#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/HttpMessage.h"
#include "http/HttpServer.h"

namespace nmos {

using RouteHandler =
    std::function<void(const orvex::http::Request&, orvex::http::Response&, const std::smatch& captures)>;

// Adds a route of that method whose pattern matches the whole path.
void AddRoute(orvex::http::Server& server, const std::string& method, const std::string& pattern, RouteHandler handler);

// The first capture of a route's pattern (the id in the path); empty when none.
std::string Capture(const std::smatch& captures);

// The four CORS headers every NMOS server (the node's, the controller's
// facade) sends with every answer.
void SetCorsHeaders(orvex::http::Response& response);

// Status and the JSON document with content type "application/json".
void SetJson(orvex::http::Response& response, unsigned status, const nlohmann::json& body);

// The NMOS error object: "code" (the status), "debug" (a text, or null when
// empty) and "error".
nlohmann::json ErrorBody(unsigned code, const std::string& error, const std::string& debug);

// Gives an answer of status 400 or more the NMOS error body ("code" its
// status, "error" a text, "debug" a text or null): an empty body gets
// "Error" and null; a body that is not such an object keeps what it said,
// as the debug text of one (a plain text whole up to kMaxDebugBytes, a JSON
// document written out), and an error object lacking members gets them.
void CompleteErrorBody(orvex::http::Response& response);
constexpr std::size_t kMaxDebugBytes = 4096;

// The NMOS error object, with the CORS headers, for the answers the HTTP
// server gives requests it could not read (Server::setErrorBody): "error" the
// status's reason, "debug" what was wrong.
void UnreadRequestBody(orvex::http::Response& response, std::string_view error, std::string_view detail);

}  // namespace nmos
