/*
 * Sorts clients into companion app and browser from two request headers; the client header
 * outranks the user agent, and what matches nothing counts as a browser.
 */
#include "web_users/WebClientKind.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvex {

namespace {

std::string TrimmedLower(std::string_view text) {
  // std::isspace is undefined for negative char values, so bytes above 127 go through unsigned
  // char first.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

WebClientKind ClassifyWebClient(std::string_view clientHeader, std::string_view userAgent) {
  // A non-blank client header decides alone: any other name means browser, even when the agent
  // starts with okhttp/.
  if (const std::string client = TrimmedLower(clientHeader); !client.empty())
    return client == "dedavovev" ? WebClientKind::companion : WebClientKind::browser;
  const std::string agent = TrimmedLower(userAgent);
  if (agent.empty() || agent.starts_with("mozilla/")) return WebClientKind::browser;
  if (agent.starts_with("okhttp/")) return WebClientKind::companion;
  // Both marks are required; an agent carrying just one of them stays a browser.
  if (agent.find("cfnetwork/") != std::string::npos && agent.find("darwin/") != std::string::npos)
    return WebClientKind::companion;
  return WebClientKind::browser;
}

const char* WebClientKindName(WebClientKind kind) {
  return kind == WebClientKind::companion ? "dedavovev" : "browser";
}

}  // namespace orvex
