#pragma once

// A file that is there but that nothing can open to read, as a file without
// read permission is to the engine's service user (the tests run as root,
// whom permissions do not stop): a unix socket bound at the path, for as
// long as the object lives. For stores that must leave such a file as it is.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvex::testing {

class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path) : path_(path), socket_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~UnreadableFile() {
    if (socket_ >= 0) ::close(socket_);
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

  bool ok() const { return bound_; }
  // Still the socket: nothing wrote over it.
  bool Untouched() const {
    struct stat status {};
    return ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
  }

 private:
  std::string path_;
  int socket_ = -1;
  bool bound_ = false;
};

}  // namespace orvex::testing
