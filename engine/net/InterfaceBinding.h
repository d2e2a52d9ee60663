#pragma once

// Binding a media socket to the local address of the interface its stream
// definition names. This host binds by source address and never pins a socket
// to a device.

#include <string>

namespace orvex {

// True when the text is not empty and not an IP literal, so it must be a name.
bool isInterfaceName(const std::string& text);

// interface: the stream definition's text; local_address: the caller's resolution
// of it (empty when that failed). An empty interface binds nothing and succeeds.
bool bindToInterface(int socket, const std::string& interface, const std::string& local_address,
                     std::string& error, bool* pinned = nullptr);

// Pinning a listening socket to the interface of its local address; false with an
// empty error means it was not attempted (this host does not pin).
bool pinToInterfaceOf(int socket, const std::string& local_address, std::string& error);

}  // namespace orvex
