#include "nmos/NmosRoutes.h"

#include <memory>

#include "nmos/NmosResource.h"

namespace nmos {

void AddRoute(orvex::http::Server& server, const std::string& method, const std::string& pattern,
              RouteHandler handler) {
  auto expression = std::make_shared<std::regex>(pattern);
  server.route(method, *expression,
               [expression, handler = std::move(handler)](const orvex::http::Request& request,
                                                          orvex::http::Response& response) {
                 std::smatch captures;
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

std::string Capture(const std::smatch& captures) { return captures.size() > 1 ? captures[1].str() : std::string(); }

void SetJson(orvex::http::Response& response, unsigned status, const nlohmann::json& body) {
  response.status = status;
  response.setContent(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

nlohmann::json ErrorBody(unsigned code, const std::string& error, const std::string& debug) {
  return {{"code", code}, {"debug", TextOrNull(debug)}, {"error", error}};
}

}  // namespace nmos
