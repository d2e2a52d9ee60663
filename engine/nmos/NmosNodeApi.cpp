// The IS-04 Node API v1.3 of NmosNodeManager: the base listings, the node,
// its one device and the paged collections of sources, flows, senders and
// receivers. Read-only: the receiver target sends clients to IS-05.

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "http/HttpServer.h"
#include "nmos/NmosNodeManager.h"
#include "nmos/NmosRoutes.h"

namespace nmos {

namespace {

using orvex::http::Request;
using orvex::http::Response;

constexpr const char* kNodeApiPrefix = "/x-nmos/node/v1\\.3/";
constexpr const char* kNodeApiPath = "/x-nmos/node/v1.3";
constexpr long long kDefaultLimit = 10;
constexpr long long kMaxLimit = 100;

// A decimal integer as strtoll reads it (leading blanks, one sign, digits up
// to the first other character), 0 without digits, saturated at the limits.
long long ReadInteger(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const int digit = text[at] - '0';
    if (!negative && value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
    if (negative && value < (LLONG_MIN + digit) / 10) return LLONG_MIN;
    value = value * 10 + (negative ? -digit : digit);
  }
  return value;
}

std::pair<long long, long long> ParseVersion(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {0, 0};
  return {ReadInteger(text.substr(0, colon)), ReadInteger(text.substr(colon + 1))};
}

// A header value the HTTP layer may carry: no control characters.
bool FieldText(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

void NotFound(Response& response, const std::string& id) { SetJson(response, 404, ErrorBody(404, "Resource not found", id)); }

}  // namespace

int CompareVersion(const std::string& a, const std::string& b) {
  const auto left = ParseVersion(a);
  const auto right = ParseVersion(b);
  if (left < right) return -1;
  return left == right ? 0 : 1;
}

void RespondCollection(const Request& request, Response& response,
                       std::vector<std::pair<std::string, nlohmann::json>> entries, const std::string& link_base) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return CompareVersion(a.first, b.first) < 0; });
  const auto limit_text = request.queryParameter("paging.limit");
  const auto since = request.queryParameter("paging.since");
  const auto until = request.queryParameter("paging.until");
  const long long limit = std::clamp(limit_text ? ReadInteger(*limit_text) : kDefaultLimit, 1LL, kMaxLimit);

  std::vector<std::pair<std::string, nlohmann::json>> kept;
  for (auto& entry : entries) {
    if (since && CompareVersion(entry.first, *since) <= 0) continue;
    if (until && CompareVersion(entry.first, *until) > 0) continue;
    kept.push_back(entry);
  }
  const std::size_t count = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(limit));
  const bool oldest = since && !until;
  const auto page_begin = oldest ? kept.begin() : kept.end() - static_cast<std::ptrdiff_t>(count);
  const auto page_end = page_begin + static_cast<std::ptrdiff_t>(count);

  const std::string last = entries.empty() ? "0:0" : entries.back().first;
  // A page spans (since, until]: since is the version of the kept entry just
  // before the page, so that the prev link, which asks for what is not later
  // than it, gives the entries before this page and not its first one again
  // (a client walking back would get that entry twice, and the oldest page
  // for ever). Before the first kept entry, and on an empty page, it is the
  // since asked for, else 0:0: an empty page asked for until a version
  // before every resource spans (0:0, until], and its prev link ends the walk
  // back instead of naming the oldest resource, which lies after it.
  const std::string page_since =
      count != 0 && page_begin != kept.begin() ? std::prev(page_begin)->first : since ? *since : "0:0";
  const std::string page_until = count ? (page_end - 1)->first : (until ? *until : last);
  const std::string limit_part = "?paging.limit=" + std::to_string(limit);
  const auto link = [&](const std::string& parameters, const char* relation) {
    return "<" + link_base + limit_part + parameters + ">; rel=\"" + relation + "\"";
  };
  const std::string links = link("&paging.since=0:0", "first") + ", " + link("&paging.until=" + last, "last") + ", " +
                            link("&paging.since=" + page_until, "next") + ", " +
                            link("&paging.until=" + page_since, "prev");
  const std::pair<const char*, std::string> headers[] = {{"X-Paging-Limit", std::to_string(limit)},
                                                         {"X-Paging-Since", page_since},
                                                         {"X-Paging-Until", page_until},
                                                         {"Link", links}};
  for (const auto& [name, value] : headers)
    if (FieldText(value)) response.addHeader(name, value);

  nlohmann::json body = nlohmann::json::array();
  for (auto it = page_begin; it != page_end; ++it) body.push_back(it->second);
  SetJson(response, 200, body);
}

void NmosNodeManager::RegisterRoutes(orvex::http::Server& server) {
  const std::string prefix = kNodeApiPrefix;
  // Every path is served with and without its trailing slash, the API's base
  // as well: controllers ask for "/x-nmos/node/" as often as for the bare
  // form, and NMOS lets a node answer both alike rather than redirect.
  AddRoute(server, "GET", "/x-nmos/node/?", [](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, nlohmann::json::array({"v1.3/"}));
  });
  AddRoute(server, "GET", "/x-nmos/node/v1\\.3/?", [](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200,
            nlohmann::json::array({"self/", "devices/", "sources/", "flows/", "senders/", "receivers/"}));
  });
  AddRoute(server, "GET", prefix + "self/?", [this](const Request&, Response& response, const std::smatch&) {
    std::shared_lock hold(model_mutex_);
    SetJson(response, 200, node_.to_json());
  });
  AddRoute(server, "PUT", prefix + "receivers/([^/]+)/target/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = captures[1].str();
             std::shared_lock hold(model_mutex_);
             if (!receivers_.contains(id)) return NotFound(response, id);
             SetJson(response, 501, ErrorBody(501, "Use the IS-05 Connection API", id));
           });
  const auto collection = [&](const std::string& name, const auto& resources) {
    const std::string link_base = ConnectionBaseUrl() + kNodeApiPath + "/" + name + "/";
    AddRoute(server, "GET", prefix + name + "/?",
             [this, &resources, link_base](const Request& request, Response& response, const std::smatch&) {
               std::shared_lock hold(model_mutex_);
               std::vector<std::pair<std::string, nlohmann::json>> entries;
               for (const auto& [id, resource] : resources) entries.emplace_back(resource.version, resource.to_json());
               RespondCollection(request, response, std::move(entries), link_base);
             });
    AddRoute(server, "GET", prefix + name + "/([^/]+)/?",
             [this, &resources](const Request&, Response& response, const std::smatch& captures) {
               const std::string id = captures[1].str();
               std::shared_lock hold(model_mutex_);
               const auto found = resources.find(id);
               if (found == resources.end()) return NotFound(response, id);
               SetJson(response, 200, found->second.to_json());
             });
  };
  collection("sources", sources_);
  collection("flows", flows_);
  collection("senders", senders_);
  collection("receivers", receivers_);
  AddRoute(server, "GET", prefix + "devices/?", [this](const Request& request, Response& response, const std::smatch&) {
    std::shared_lock hold(model_mutex_);
    RespondCollection(request, response, {{device_.version, device_.to_json()}},
                      ConnectionBaseUrl() + kNodeApiPath + "/devices/");
  });
  AddRoute(server, "GET", prefix + "devices/([^/]+)/?",
           [this](const Request&, Response& response, const std::smatch& captures) {
             const std::string id = captures[1].str();
             std::shared_lock hold(model_mutex_);
             if (id != device_.id) return NotFound(response, id);
             SetJson(response, 200, device_.to_json());
           });
}

}  // namespace nmos
