#include "system/TarGz.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempFolder.h"
#include "system/TarBlocks.h"

namespace orvex::targz {
namespace {

using orvex::testing::EndMarker;
using orvex::testing::Header;
using orvex::testing::OneFileTar;
using orvex::testing::Padded;
using orvex::testing::PutField;
using orvex::testing::SealHeader;

constexpr std::uint64_t kMiB = 1024 * 1024;

Limits Generous() { return Limits{64 * kMiB, 256 * kMiB, 128 * kMiB, 10000}; }

Entry File(std::string name, std::string data, std::uint32_t mode = 0644, std::int64_t mtime = 1700000000) {
  return Entry{std::move(name), false, std::move(data), mtime, mode};
}
Entry Dir(std::string name, std::uint32_t mode = 0755, std::int64_t mtime = 1700000000) {
  return Entry{std::move(name), true, {}, mtime, mode};
}

std::string Binary(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return data;
}

TEST(TarGz, WrittenArchiveReadsBackIdentical) {
  const std::string name100(100, 'n');
  const std::string deep = std::string(60, 'p') + "/" + std::string(60, 'q') + "/" + std::string(90, 'r');
  const std::vector<Entry> written = {
      Dir("certs", 0700),
      File("certs/server.key", "-----BEGIN PRIVATE KEY-----\n", 0600),
      File("empty", ""),
      File("block", Binary(512, 1), 0640),
      File("odd", Binary(513, 2)),
      File("big", Binary(300000, 3), 0644, 0),
      File(name100, "hundred"),
      Dir(std::string(99, 'd')),
      File(deep, Binary(10, 4)),
      File("utf8/caf\xC3\xA9.txt", "caf\xC3\xA9"),
  };
  std::string tar, gz, inflated, error;
  ASSERT_TRUE(Write(written, tar, error)) << error;
  ASSERT_TRUE(Compress(tar, gz, error)) << error;
  ASSERT_TRUE(Decompress(gz, tar.size(), inflated, error)) << error;
  EXPECT_EQ(inflated, tar);
  std::vector<Entry> read;
  ASSERT_TRUE(Read(inflated, Generous(), read, error)) << error;

  // Folders come back with the "/" that Write stores; all else is unchanged.
  std::vector<Entry> expected = written;
  for (Entry& e : expected) {
    if (e.is_directory) e.name += "/";
  }
  EXPECT_EQ(read, expected);
}

TEST(TarGz, EmptyArchiveIsTwoZeroBlocks) {
  std::string tar, error;
  ASSERT_TRUE(Write({}, tar, error));
  EXPECT_EQ(tar, std::string(1024, '\0'));
  std::vector<Entry> read{File("stale", "x")};
  ASSERT_TRUE(Read(tar, Generous(), read, error));
  EXPECT_TRUE(read.empty());
}

TEST(TarGz, NameSplitting) {
  std::string tar, error;
  // A 100-byte name has no terminating zero and no prefix.
  ASSERT_TRUE(Write({File(std::string(100, 'a'), "")}, tar, error));
  EXPECT_EQ(tar.substr(0, 100), std::string(100, 'a'));
  EXPECT_EQ(tar[345], '\0');
  // A folder of 100 bytes is stored as 101 and needs the prefix.
  const std::string folder = std::string(40, 'b') + "/" + std::string(59, 'c');
  ASSERT_TRUE(Write({Dir(folder)}, tar, error));
  EXPECT_EQ(tar.substr(345, 40), std::string(40, 'b'));
  EXPECT_EQ(tar.substr(0, 61), std::string(59, 'c') + "/" + std::string(1, '\0'));
  // The remainder after the only "/" is longer than 100 bytes: the path goes
  // in a pax extended header before the member, and reads back whole.
  const std::string unsplittable = std::string(10, 'x') + "/" + std::string(109, 'y');
  ASSERT_TRUE(Write({File(unsplittable, "abc"), File("short", "d")}, tar, error)) << error;
  EXPECT_EQ(tar[156], 'x');
  const std::string record = "130 path=" + unsplittable + "\n";
  EXPECT_EQ(tar.substr(512, record.size()), record);
  EXPECT_EQ(tar.size(), StreamBytes({File(unsplittable, "abc"), File("short", "d")}));
  std::vector<Entry> read;
  ASSERT_TRUE(Read(tar, Generous(), read, error)) << error;
  EXPECT_EQ(read, (std::vector<Entry>{File(unsplittable, "abc"), File("short", "d")}));
}

TEST(TarGz, HeaderFieldsAreThoseOfUstar) {
  std::string tar, error;
  ASSERT_TRUE(Write({File("f", "abc", 0600, -5)}, tar, error));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(tar.substr(124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(tar.substr(136, 12), std::string("00000000000\0", 12));  // negative time as 0
  EXPECT_EQ(tar.substr(155, 2), std::string(" 0", 2));
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(tar.substr(265, 6), std::string("orvex\0", 6));
}

// An entry made without a mode: 0755 for a folder, 0644 for a file.
TEST(TarGz, DefaultModesOfFoldersAndFiles) {
  Entry folder{.name = "certs", .is_directory = true, .data = {}, .mtime = 0};
  Entry file{.name = "notes.txt", .is_directory = false, .data = "x", .mtime = 0};
  EXPECT_EQ(folder.mode, 0755u);
  EXPECT_EQ(file.mode, 0644u);
  std::string tar, error;
  ASSERT_TRUE(Write({folder, file}, tar, error)) << error;
  EXPECT_EQ(tar.substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(tar.substr(512 + 100, 8), std::string("0000644\0", 8));
}

// GNU tar is the independent reader and writer for the format.
class TarGzWithSystemTar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("tar --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "tar is not installed";
    dir_ = folder_.path();
  }
  orvex::testing::TempFolder folder_;
  std::filesystem::path dir_;
};

TEST_F(TarGzWithSystemTar, SystemTarReadsOurArchiveWithModes) {
  std::string tar, gz, error;
  ASSERT_TRUE(Write({Dir("keys", 0700), File("keys/a.key", "secret", 0600), File("notes.txt", "hi")}, tar,
                    error));
  ASSERT_TRUE(Compress(tar, gz, error));
  std::ofstream(dir_ / "a.tar.gz", std::ios::binary) << gz;
  const std::string cmd = "cd '" + dir_.string() + "' && mkdir out && tar -xzf a.tar.gz -C out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "out/keys/a.key");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "secret");
  const auto perms = std::filesystem::status(dir_ / "out/keys/a.key").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A path the ustar fields cannot hold travels in a pax header both ways.
TEST_F(TarGzWithSystemTar, LongPathsTravelInPaxHeadersBothWays) {
  const std::string folder = "recordings/" + std::string(30, 'f');
  const std::string name = folder + "/" + std::string(120, 'n') + ".wav";
  std::string tar, gz, error;
  ASSERT_TRUE(Write({Dir(folder), File(name, "take")}, tar, error)) << error;
  ASSERT_TRUE(Compress(tar, gz, error));
  std::ofstream(dir_ / "ours.tar.gz", std::ios::binary) << gz;
  const std::string list = "tar -tvzf '" + (dir_ / "ours.tar.gz").string() + "' > '" + (dir_ / "list").string() + "'";
  ASSERT_EQ(std::system(list.c_str()), 0);
  std::stringstream listing;
  listing << std::ifstream(dir_ / "list").rdbuf();
  EXPECT_NE(listing.str().find(" " + name + "\n"), std::string::npos) << listing.str();

  std::filesystem::create_directories(dir_ / "src" / folder);
  std::ofstream(dir_ / "src" / name, std::ios::binary) << "theirs";
  const std::string cmd = "cd '" + dir_.string() + "/src' && tar --format=pax -czf ../theirs.tar.gz '" + name + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream theirs;
  theirs << std::ifstream(dir_ / "theirs.tar.gz", std::ios::binary).rdbuf();
  ASSERT_TRUE(Decompress(theirs.str(), 10 * kMiB, tar, error)) << error;
  std::vector<Entry> entries;
  ASSERT_TRUE(Read(tar, Generous(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].data, "theirs");
}

TEST_F(TarGzWithSystemTar, WeReadSystemTarUstarArchive) {
  std::filesystem::create_directories(dir_ / "src/sub");
  std::ofstream(dir_ / "src/sub/file.bin", std::ios::binary) << Binary(70000, 9);
  const std::string cmd = "cd '" + dir_.string() + "/src' && tar --format=ustar -czf ../b.tar.gz sub";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "b.tar.gz", std::ios::binary);
  std::stringstream gz;
  gz << in.rdbuf();
  std::string tar, error;
  ASSERT_TRUE(Decompress(gz.str(), 10 * kMiB, tar, error)) << error;
  std::vector<Entry> entries;
  ASSERT_TRUE(Read(tar, Generous(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "sub/");
  EXPECT_TRUE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "sub/file.bin");
  EXPECT_EQ(entries[1].data, Binary(70000, 9));
}

struct HostileTar {
  const char* label;
  std::string tar;
  std::string error;
};

std::string WithChecksumField(std::string block, std::string_view field) {
  PutField(block, 148, 8, field);
  return block;
}

std::vector<HostileTar> HostileTars() {
  std::vector<HostileTar> cases;
  cases.push_back({"no end marker", Header("f", '0', 3) + Padded("abc"),
                   "the archive ends without an end-of-archive marker"});
  cases.push_back({"short block", std::string(100, 'x'), "the archive ends without an end-of-archive marker"});
  {
    std::string bad = Header("f", '0', 0);
    bad[0] = 'g';  // checksum no longer matches
    cases.push_back({"wrong checksum", bad + EndMarker(), "bad header checksum at byte 0"});
  }
  {
    std::string second = Header("g", '0', 0);
    second[148] = '\0';
    cases.push_back({"checksum not a number", OneFileTar("f", "x").substr(0, 1024) + second + EndMarker(),
                     "bad header checksum at byte 1024"});
  }
  {
    // A checksum summing bytes as signed does not pass.
    std::string block = Header("\xE9t\xE9", '0', 0);
    int sum = 0;
    block.replace(148, 8, 8, ' ');
    for (char c : block) sum += static_cast<signed char>(c);
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum);
    cases.push_back({"signed checksum", WithChecksumField(block, std::string(field) + std::string("\0 ", 2)) +
                                            EndMarker(),
                     "bad header checksum at byte 0"});
  }
  {
    std::string block = Header("f", '0', 0);
    PutField(block, 257, 6, "notus");
    SealHeader(block);
    cases.push_back({"not ustar", block + EndMarker(),
                     "not a ustar archive (create it with tar --format=ustar or download it from the core)"});
  }
  {
    std::string block = Header("f", '0', 0);
    PutField(block, 124, 12, std::string(12, ' '));
    SealHeader(block);
    cases.push_back({"size all spaces", block + EndMarker(), "bad size field for f"});
  }
  {
    std::string block = Header("f", '0', 0);
    block[124] = static_cast<char>(0x80);  // base-256 size
    SealHeader(block);
    cases.push_back({"base-256 size", block + EndMarker(), "bad size field for f"});
  }
  {
    cases.push_back({"size past the data", Header("f", '0', 2000) + Padded("abc") + EndMarker(),
                     "the archive is truncated inside f"});
  }
  cases.push_back({"hard link", Header("../etc/passwd", '1', 0) + EndMarker(),
                   "hard links are not accepted: ../etc/passwd"});
  cases.push_back({"symlink", Header("evil", '2', 0) + EndMarker(), "symbolic links are not accepted: evil"});
  cases.push_back({"char device", Header("tty", '3', 0) + EndMarker(),
                   "device and FIFO entries are not accepted: tty"});
  cases.push_back({"block device", Header("sda", '4', 0) + EndMarker(),
                   "device and FIFO entries are not accepted: sda"});
  cases.push_back({"fifo", Header("pipe", '6', 0) + EndMarker(), "device and FIFO entries are not accepted: pipe"});
  cases.push_back({"pax header without its member", Header("PaxHeader", 'x', 9) + Padded("9 path=a\n") + EndMarker(),
                   "the archive ends after a pax header for a without its member"});
  cases.push_back({"pax record longer than the header", Header("PaxHeader", 'x', 10) + Padded("99 path=a\n") +
                                                            Header("f", '0', 0) + EndMarker(),
                   "bad pax header before byte 522"});
  cases.push_back({"pax record without a keyword", Header("PaxHeader", 'x', 5) + Padded("5 =a\n") +
                                                       Header("f", '0', 0) + EndMarker(),
                   "bad pax header before byte 517"});
  cases.push_back({"pax path of a link", Header("PaxHeader", 'x', 12) + Padded("12 path=../\n") +
                                             Header("evil", '2', 0) + EndMarker(),
                   "symbolic links are not accepted: ../"});
  cases.push_back({"pax header too large", Header("PaxHeader", 'x', 8193) + EndMarker(),
                   "pax header larger than 8192 bytes"});
  cases.push_back({"global pax header", Header("GlobalHead", 'g', 0) + EndMarker(),
                   "unsupported entry type 'g' for GlobalHead (global pax and GNU long-name headers are not accepted)"});
  cases.push_back({"GNU long name", Header("././@LongLink", 'L', 0) + EndMarker(),
                   "unsupported entry type 'L' for ././@LongLink (global pax and GNU long-name headers are not "
                   "accepted)"});
  cases.push_back({"unprintable type", Header("f", '\xFF', 0) + EndMarker(),
                   "unsupported entry type '?' for f (global pax and GNU long-name headers are not accepted)"});
  cases.push_back({"folder with data", Header("d", '5', 1) + Padded("x") + EndMarker(),
                   "directory entry with data: d"});
  cases.push_back({"prefix joined", Header("n", '2', 0, "pre/fix") + EndMarker(),
                   "symbolic links are not accepted: pre/fix/n"});
  return cases;
}

TEST(TarGz, HostileTarStreamsAreRefused) {
  for (const HostileTar& c : HostileTars()) {
    std::vector<Entry> entries;
    std::string error;
    EXPECT_FALSE(Read(c.tar, Generous(), entries, error)) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

// A stream handed over in pieces, whatever their size, reads as the whole
// stream does: the same members with the same data, or the same error.
TEST(TarGz, AStreamFedInPiecesReadsAsWhole) {
  std::string written, error;
  ASSERT_TRUE(Write({File("empty", ""), File("one", "x"), File("block", Binary(512, 1)), Dir("folder"),
                     File("folder/over", Binary(513, 2)), File("long", Binary(5000, 3))},
                    written, error));
  struct Case {
    HostileTar tar;
    Limits limits;
  };
  std::vector<Case> cases;
  for (HostileTar& hostile : HostileTars()) cases.push_back({std::move(hostile), Generous()});
  cases.push_back({{"good", written, ""}, Generous()});
  // A member cut short that would also break the cap on the total is told as cut.
  cases.push_back({{"cut and over the cap", Header("f", '0', 2000) + Padded("abc"), "the archive is truncated inside f"},
                   Limits{0, 1000, 4000, 10}});
  cases.push_back({{"whole and over the cap", OneFileTar("f", Binary(1001, 4)), "the archive holds more than 0 MiB"},
                   Limits{0, 1000, 4000, 10}});
  for (const Case& c : cases) {
    const HostileTar& tar = c.tar;
    std::vector<Entry> whole;
    std::string whole_error;
    const bool whole_ok = Read(tar.tar, c.limits, whole, whole_error);
    EXPECT_EQ(whole_ok, tar.error.empty()) << tar.label;
    EXPECT_EQ(whole_error, tar.error) << tar.label;
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{512}, std::size_t{513}}) {
      std::vector<Entry> pieces;
      TarReader reader(
          c.limits,
          [&pieces](const targz::Header& header) {
            pieces.push_back(Entry{header.name, header.is_directory, {}, header.mtime, header.mode});
          },
          [&pieces](std::string_view data) { pieces.back().data.append(data); });
      for (std::size_t at = 0; at < tar.tar.size(); at += size) {
        reader.Feed(std::string_view(tar.tar).substr(at, size));
      }
      std::string piece_error;
      EXPECT_EQ(reader.Finish(piece_error), whole_ok) << tar.label << " in pieces of " << size;
      EXPECT_EQ(piece_error, whole_error) << tar.label << " in pieces of " << size;
      if (whole_ok) {
        EXPECT_EQ(pieces, whole) << tar.label << " in pieces of " << size;
      }
    }
  }
}

TEST(TarGz, FieldFormsThatAreAccepted) {
  std::vector<Entry> entries;
  std::string error;
  // One space, five digits, a zero byte and a space.
  std::string block = Header("f", '0', 0);
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char digits[16];
  std::snprintf(digits, sizeof digits, " %05o", sum);
  ASSERT_TRUE(Read(WithChecksumField(block, std::string(digits) + std::string("\0 ", 2)) + EndMarker(),
                   Generous(), entries, error))
      << error;
  // Eight digits without a terminator.
  std::snprintf(digits, sizeof digits, "%08o", sum);
  ASSERT_TRUE(Read(WithChecksumField(block, digits) + EndMarker(), Generous(), entries, error)) << error;

  // The GNU magic, a garbage mtime and a garbage mode still read.
  block = Header("g", '\0', 0);
  PutField(block, 257, 8, "ustar  ");
  PutField(block, 136, 12, "zzzz");
  PutField(block, 100, 8, "??");
  SealHeader(block);
  ASSERT_TRUE(Read(block + EndMarker(), Generous(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mtime, 0);
  EXPECT_EQ(entries[0].mode, 0u);

  // One zero block ends the archive; what follows is not looked at.
  ASSERT_TRUE(Read(OneFileTar("f", "x").substr(0, 1536) + std::string(512, 'G'), Generous(), entries, error));
  EXPECT_EQ(entries.size(), 1u);
}

TEST(TarGz, LimitsAcceptExactlyTheCap) {
  std::string tar, error;
  std::vector<Entry> entries;
  ASSERT_TRUE(Write({File("a", std::string(1000, 'a')), File("b", std::string(24, 'b')), Dir("c")}, tar, error));
  EXPECT_TRUE(Read(tar, Limits{0, 1024, 1000, 3}, entries, error)) << error;

  EXPECT_FALSE(Read(tar, Limits{0, 1024, 999, 3}, entries, error));
  EXPECT_EQ(error, "a is larger than 0 MiB");
  EXPECT_FALSE(Read(tar, Limits{0, 1023, 1000, 3}, entries, error));
  EXPECT_EQ(error, "the archive holds more than 0 MiB");
  EXPECT_FALSE(Read(tar, Limits{0, 1024, 1000, 2}, entries, error));
  EXPECT_EQ(error, "the archive holds more than 2 entries");

  ASSERT_TRUE(Write({File("big", std::string(3 * kMiB + 1, 'z'))}, tar, error));
  EXPECT_FALSE(Read(tar, Limits{0, 256 * kMiB, 3 * kMiB, 10}, entries, error));
  EXPECT_EQ(error, "big is larger than 3 MiB");
}

std::string ZlibWrapped(std::string_view data, int window_bits) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(TarGz, DecompressRefusesBadStreams) {
  const std::string payload = Binary(200000, 5);
  std::string gz, out, error;
  ASSERT_TRUE(Compress(payload, gz, error));

  struct Case {
    const char* label;
    std::string input;
    std::uint64_t limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zlib wrapper", ZlibWrapped(payload, 15), kMiB, "the archive is not valid gzip"},
      {"raw deflate", ZlibWrapped(payload, -15), kMiB, "the archive is not valid gzip"},
      {"cut in the middle", gz.substr(0, gz.size() / 2), kMiB, "the archive is truncated"},
      {"cut before trailer", gz.substr(0, gz.size() - 4), kMiB, "the archive is truncated"},
      {"empty", "", kMiB, "the archive is truncated"},
      {"two members", gz + gz, kMiB, "the archive has data after the gzip stream"},
      {"trailing garbage", gz + "x", kMiB, "the archive has data after the gzip stream"},
      {"over the cap", gz, payload.size() - 1, "the archive expands past 0 MiB"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Decompress(c.input, c.limit, out, error)) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
  EXPECT_TRUE(Decompress(gz, payload.size(), out, error)) << "exactly the cap";
  EXPECT_EQ(out, payload);
}

TEST(TarGz, BombStopsAtTheCap) {
  const std::string gz = orvex::testing::GzipBomb(1024);
  ASSERT_LT(gz.size(), 2 * kMiB);
  std::string out, error;
  EXPECT_FALSE(Decompress(gz, 20 * kMiB, out, error));
  EXPECT_EQ(error, "the archive expands past 20 MiB");
  EXPECT_LE(out.size(), 20 * kMiB);
}

TEST(TarGz, SafeRelativePathAcceptsAndNormalises) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"./", ""},          {".", ""},
      {"a/b/", "a/b"},     {"./a", "a"},
      {"./././a//", "a"},  {"com10/console", "com10/console"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"},
      {std::string(255, 'x'), std::string(255, 'x')},
  };
  for (const auto& [path, normalized] : good) {
    std::string out = "stale", error;
    EXPECT_TRUE(SafeRelativePath(path, out, error)) << path << ": " << error;
    EXPECT_EQ(out, normalized) << path;
  }
}

TEST(TarGz, SafeRelativePathRefuses) {
  const std::string long_path(256, 'y');
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "empty path"},
      {long_path + "\x01", "path too long: " + std::string(64, 'y') + "..."},
      {long_path, "path too long: " + std::string(64, 'y') + "..."},
      // Answers quote the path as UTF-8 text: cut where no character is split,
      // a byte of another encoding shown as U+FFFD.
      {"a" + std::string(62, 'y') + "\xC3\xA9" + long_path, "path too long: a" + std::string(62, 'y') + "..."},
      {"a\xFF*b", "reserved character in path: a\xEF\xBF\xBD*b"},
      {"a\nb", "control character in path: a\\x0ab"},
      {"a\x7f", "control character in path: a\\x7f"},
      {"d/\xC3\xA9\tx", "control character in path: d/\xC3\xA9\\x09x"},
      {"a*b", "reserved character in path: a*b"},
      {"a\"b", "reserved character in path: a\"b"},
      {"a|b", "reserved character in path: a|b"},
      {"/a:b", "':' in path (drive letters and alternate data streams are refused): /a:b"},
      {"C:/x", "':' in path (drive letters and alternate data streams are refused): C:/x"},
      {"..\\x", "backslash in path: ..\\x"},
      {"/etc/passwd", "absolute path: /etc/passwd"},
      {".//a", "empty component in path: .//a"},
      {"a//b", "empty component in path: a//b"},
      {"a/./b", "'.' or '..' in path: a/./b"},
      {"a/../b", "'.' or '..' in path: a/../b"},
      {"..", "'.' or '..' in path: .."},
      {"../../etc", "'.' or '..' in path: ../../etc"},
      {"a./b", "component ends with '.' or ' ': a./b"},
      {"a /b", "component ends with '.' or ' ': a /b"},
      {"x/COM1.txt", "reserved device name in path: x/COM1.txt"},
      {"Lpt9", "reserved device name in path: Lpt9"},
      {"conout$.log", "reserved device name in path: conout$.log"},
      {"NUL", "reserved device name in path: NUL"},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "path nested too deep: a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"},
  };
  for (const auto& [path, message] : bad) {
    std::string out = "stale", error;
    EXPECT_FALSE(SafeRelativePath(path, out, error)) << path;
    EXPECT_EQ(error, message) << path;
    EXPECT_TRUE(out.empty()) << path;
  }
}

}  // namespace
}  // namespace orvex::targz
