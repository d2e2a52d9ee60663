/*
 * Resolves a reference by cutting it and the base into parts, choosing where each part of the
 * result comes from, and joining them again. The first part the reference has, in the order
 * scheme, authority, path, query, decides how much of the base is kept: what comes before it is
 * the base's, the rest the reference's. A path that comes from the reference, alone or merged,
 * loses its dot segments, while a base path kept whole stays as written. Split works apart from
 * this, by plain searches in the text.
 */
#include "common/UrlReference.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace orvex {

namespace {

// The five parts of an address; a part that is absent differs from one that
// is empty ("?" alone is an empty query), which the resolution tells apart.
struct Parts {
  bool has_scheme = false;
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
};

Parts Parse(const std::string& text) {
  Parts parts;
  const std::string whole = text.substr(0, text.find('#'));
  std::size_t at = 0;
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":",
  // all before any "/", "?" or "#".
  const std::size_t colon = whole.find(':');
  // With no "/" or "?" the search gives npos, the largest value, so the comparison still holds for
  // "mailto:x". The colon in "a/b:c" comes after a slash and stays in the path.
  if (colon != std::string::npos && colon > 0 && colon < whole.find_first_of("/?") &&
      std::isalpha(static_cast<unsigned char>(whole[0])) &&
      std::all_of(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.has_scheme = true;
    parts.scheme = whole.substr(0, colon);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    at = colon + 1;
  }
  // After "x:" at equals the length, which compare accepts as an empty rest; only a larger
  // position would throw.
  if (whole.compare(at, 2, "//") == 0) {
    const std::size_t end = std::min(whole.find_first_of("/?", at + 2), whole.size());
    parts.has_authority = true;
    parts.authority = whole.substr(at + 2, end - at - 2);
    at = end;
  }
  const std::size_t question = whole.find('?', at);
  parts.path = whole.substr(at, question == std::string::npos ? std::string::npos : question - at);
  if (question != std::string::npos) {
    parts.has_query = true;
    parts.query = whole.substr(question + 1);
  }
  return parts;
}

// "." and ".." steps taken out of a path, as a server would take them.
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  const bool rooted = path.starts_with("/");
  if (rooted) at = 1;
  // Set when the last segment is "." or "..", which names a folder: "/a/b/.." becomes "/a/", not
  // "/a".
  bool ends_in_folder = false;
  // The bound is inclusive so that a path ending in "/" yields a last empty segment, which keeps
  // that slash when joined: "/a/" gives "a" and "", then "/a/" again.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string segment = path.substr(at, slash - at);
    const bool last = slash == path.size();
    if (segment == "..") {
      // A ".." with nothing left to take back is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      ends_in_folder = last;
    } else if (segment == ".") {
      ends_in_folder = last;
    } else {
      kept.push_back(segment);
      ends_in_folder = false;
    }
    at = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  if (ends_in_folder && !out.empty() && !out.ends_with("/")) out += "/";
  return out;
}

std::string Compose(const Parts& parts) {
  std::string out;
  if (parts.has_scheme) out += parts.scheme + ":";
  if (parts.has_authority) out += "//" + parts.authority;
  out += parts.path;
  if (parts.has_query) out += "?" + parts.query;
  return out;
}

}  // namespace

std::string UrlReference::Resolve(const std::string& base, const std::string& reference) {
  const Parts from = Parse(base);
  const Parts ref = Parse(reference);
  Parts to;
  // A reference with its own scheme takes nothing from the base, even when both schemes are the
  // same.
  if (ref.has_scheme) {
    to = ref;
    to.path = RemoveDotSegments(ref.path);
    return Compose(to);
  }
  to.has_scheme = from.has_scheme;
  to.scheme = from.scheme;
  if (ref.has_authority) {
    to.has_authority = true;
    to.authority = ref.authority;
    to.path = RemoveDotSegments(ref.path);
    to.has_query = ref.has_query;
    to.query = ref.query;
    return Compose(to);
  }
  to.has_authority = from.has_authority;
  to.authority = from.authority;
  if (ref.path.empty()) {
    to.path = from.path;
    to.has_query = ref.has_query || from.has_query;
    to.query = ref.has_query ? ref.query : from.query;
    return Compose(to);
  }
  if (ref.path.starts_with("/")) {
    to.path = RemoveDotSegments(ref.path);
  } else if (from.has_authority && from.path.empty()) {
    to.path = RemoveDotSegments("/" + ref.path);
  } else {
    // The reference replaces what follows the base's last slash: "/a/b/c" with "../d" merges to
    // "/a/b/../d", which gives "/a/d".
    const std::size_t slash = from.path.rfind('/');
    to.path = RemoveDotSegments((slash == std::string::npos ? "" : from.path.substr(0, slash + 1)) + ref.path);
  }
  to.has_query = ref.has_query;
  to.query = ref.query;
  return Compose(to);
}

// Either pointer may be null when the caller does not want that half.
void UrlReference::Split(const std::string& url, std::string* server, std::string* target) {
  const std::string whole = url.substr(0, url.find('#'));
  const std::size_t separator = whole.find("://");
  const std::size_t from = separator == std::string::npos ? 0 : separator + 3;
  const std::size_t end = std::min(whole.find_first_of("/?", from), whole.size());
  if (server) *server = whole.substr(0, end);
  if (target) {
    *target = whole.substr(end);
    if (!target->starts_with("/")) target->insert(0, "/");
  }
}

}  // namespace orvex
