#pragma once

// The form of a file of the Raft data folder that a flipped byte cannot pass:
// an 8-byte heading naming what the file holds ("ORVXMST1", "ORVXCFG1",
// "ORVXSTA1"), the body's length (8 bytes) and CRC-32 (4 bytes), both
// little-endian, then the body. A file written before the heading came holds
// its body alone; Open says so, and its reader judges it by what it holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace raft_store {

class SealedFile {
 public:
  static constexpr std::size_t kHeadingSize = 8;
  // Heading, length and checksum.
  static constexpr std::size_t kHeadSize = kHeadingSize + 8 + 4;

  // The file's bytes for a body; `heading` is kHeadingSize characters.
  static std::string Seal(std::string_view heading, std::string_view body);

  struct Opened {
    // False for a file of the older form, without the heading: `body` is then
    // the whole file.
    bool sealed = false;
    std::string_view body;
    // What is wrong with a sealed file, as words that follow its path; empty
    // when its body is whole.
    std::string fault;
  };
  // The body of a file's bytes, which must outlive the answer.
  static Opened Open(std::string_view heading, std::string_view bytes);
};

}  // namespace raft_store
