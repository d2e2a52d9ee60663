#pragma once

// The panel address of a core's client route (`CoreRoute.public_web_url`),
// judged once for every way a routing record arrives: the API refuses an
// address with the fault's text, and the page redirect treats a record that
// reached the mesh state some other way (another core's entry, a snapshot,
// the stored file) as having no address.

#include <string>
#include <string_view>

namespace mesh_client_route {

// Empty for an acceptable address (an empty one included); else what is
// wrong, to follow "<core>'s address ": "must start with https:// or
// http://", "holds a space or a control character", "is longer than N
// bytes" or "names no host". The address goes into the Location header of a redirect as it
// stands, so a line break would end that header.
std::string AddressFault(std::string_view url);

}  // namespace mesh_client_route
