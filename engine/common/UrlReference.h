#pragma once

// An address a server hands back (a redirect's Location) read as the
// reference it is: relative to the address it answered, with its dot segments
// removed, a path-less reference keeping the path it came from, and a
// fragment, which names a part of what comes back and is never sent, dropped.
// And the server and request target of an absolute address, as an HTTP client
// is given them.

#include <string>

namespace orvex {

class UrlReference {
 public:
  // reference resolved against the absolute address base, without its
  // fragment; a scheme the reference names is written in lower case.
  static std::string Resolve(const std::string& base, const std::string& reference);

  // Splits an absolute address into its scheme and authority ("https://host:8443")
  // and what is asked of that server: the path and query, "/" when the path is
  // empty, never the fragment.
  static void Split(const std::string& url, std::string* server, std::string* target);
};

}  // namespace orvex
