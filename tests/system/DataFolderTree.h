/*
 * Builds files, folders and sockets for a test and flattens a folder into a sorted map, so that
 * two states of a data folder can be compared with one `==`. A test lays out a tree with the Put
 * helpers, runs the code it checks, then compares Snapshot results. Modes are part of the
 * comparison, so the helpers set them explicitly.
 */
#pragma once

// Building and comparing folder trees for the data-folder tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "support/TempFolder.h"

namespace orvex::testing {

struct TreeItem {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::filesystem::perms perms = std::filesystem::perms::none;
  std::string content;  // file content, or a link's target
  // Type, mode and content must all match; times and owners are not recorded, so a copied tree can
  // equal its source.
  bool operator==(const TreeItem&) const = default;
};
using Tree = std::map<std::string, TreeItem>;

inline std::ostream& operator<<(std::ostream& out, const TreeItem& item) {
  // Prints the mode in octal, then returns the stream to decimal for the byte count.
  return out << "{type " << static_cast<int>(item.type) << ", mode " << std::oct
             << static_cast<unsigned>(item.perms) << std::dec << ", " << item.content.size() << " bytes}";
}

// Every item below the folder by relative path, links not followed.
inline Tree Snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    TreeItem item{status.type(), status.permissions() & fs::perms::mask, {}};
    if (status.type() == fs::file_type::regular) item.content = ReadWholeFile(it->path().string());
    if (status.type() == fs::file_type::symlink) item.content = fs::read_symlink(it->path()).string();
    // Keys are relative to the root: certs/server.key has the same key under two different roots,
    // which lets their trees compare equal.
    tree[it->path().lexically_relative(root).generic_string()] = item;
  }
  return tree;
}

inline void PutFile(const std::filesystem::path& path, const std::string& content,
                    std::filesystem::perms perms = static_cast<std::filesystem::perms>(0644)) {
  std::filesystem::create_directories(path.parent_path());
  WriteWholeFile(path.string(), content);
  // Set after writing, so neither the umask nor an existing file's mode decides the result.
  std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace);
}

inline void PutFolder(const std::filesystem::path& path,
                      std::filesystem::perms perms = static_cast<std::filesystem::perms>(0755)) {
  std::filesystem::create_directories(path);
  // Applies to the last folder only; parents created on the way keep their default mode.
  std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace);
}

// A listening unix socket file, as the local gRPC socket leaves one.
inline void PutSocket(const std::filesystem::path& path) {
  // Binding creates the file, and closing the descriptor does not unlink it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

inline std::filesystem::perms Mode(unsigned bits) { return static_cast<std::filesystem::perms>(bits); }

}  // namespace orvex::testing
