// The audio library folder helpers: the file name rules, the folder inside the
// data folder, what counts as inside it (links that lead out do not), and the
// clean-up of unfinished uploads by age.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "files/library/AudioLibrary.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace {

namespace library = orvex::audiolibrary;

// One case breaks one rule or several, and the expected text also fixes which refusal wins:
// "../x.wav" has a slash as well, yet it must be refused for its leading dot, while "/etc/x.wav"
// falls to the character rule.
TEST(AudioLibraryTest, NameRules) {
  // An empty refusal means the name is accepted. The length limit counts the extension: 116
  // letters plus ".wav" make 120 and pass, 117 make 121 and fail. The name is a std::string so
  // that a case can hold a zero byte; the explicit length 7 keeps "b.wav" behind it, where a plain
  // literal would end at "a".
  struct Case { std::string name; const char* refusal; } cases[] = {
      {"Intro (take 2).wav", ""},
      {"intro.WAV", ""},
      {"x.Wav", ""},
      {"a..wav", ""},
      {std::string(116, 'a') + ".wav", ""},
      {"", "the file needs a name"},
      {std::string(117, 'a') + ".wav", "the file name is longer than 120 characters"},
      {".hidden.wav", "the file name can't start with a dot or start or end with a space"},
      {"..", "the file name can't start with a dot or start or end with a space"},
      {"../x.wav", "the file name can't start with a dot or start or end with a space"},
      {" intro.wav", "the file name can't start with a dot or start or end with a space"},
      {"intro.wav ", "the file name can't start with a dot or start or end with a space"},
      {"/etc/x.wav", "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"a/../../x.wav", "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"a\\x.wav", "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"intro#1.wav", "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"caf\xC3\xA9.wav", "the file name can only use letters, digits, spaces and . _ - ( )"},
      {std::string("a\0b.wav", 7), "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"intro.mp3", "only .wav files can be played"},
      {"x.wave", "only .wav files can be played"},
  };
  for (const auto& c : cases) EXPECT_EQ(library::NameRefusal(c.name), c.refusal) << c.name;
}

struct LibraryFolderFixture : ::testing::Test {
  orvex::testing::TempFolder data;
  // A second root outside the data folder, where the links that lead out of the library point.
  orvex::testing::TempFolder elsewhere;
  // Read while the fixture is constructed, before SetUp replaces the override, so TearDown can put
  // back what was there. The override outlives a single test, and without this later tests would
  // inherit this one's folder.
  std::string saved = OrvexCoreUtilities::storageFolderOverride();
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data.path().string()); }
  // Runs before the members are destroyed, so the override stops naming the temporary folder while
  // that object still exists.
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(saved); }
};

TEST_F(LibraryFolderFixture, FolderAndWhatLiesInsideIt) {
  const auto folder = library::Folder();
  EXPECT_EQ(folder, data.path() / "audio-files");
  // The test never creates the folder itself, so asking for it has to be enough to make it exist;
  // the writes below depend on that.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  orvex::testing::WriteWholeFile((folder / "in.wav").string(), "x");
  orvex::testing::WriteWholeFile(elsewhere.file("out.wav"), "x");
  // Both links sit in the library folder and differ only in their target, so the answers below
  // show that the target decides and not the link's own place.
  std::filesystem::create_symlink(elsewhere.file("out.wav"), folder / "out-link.wav");
  std::filesystem::create_symlink(folder / "in.wav", folder / "in-link.wav");
  EXPECT_TRUE(library::InsideFolder(folder / "in.wav"));
  EXPECT_TRUE(library::InsideFolder(folder / "in-link.wav"));
  // Nothing named new.wav exists here: a file still to be written must already count as inside.
  EXPECT_TRUE(library::InsideFolder(folder / "new.wav"));
  EXPECT_FALSE(library::InsideFolder(folder / "out-link.wav"));
  EXPECT_FALSE(library::InsideFolder(folder / ".." / "x.wav"));
  EXPECT_FALSE(library::InsideFolder(folder));
  EXPECT_EQ(library::Probe(folder / "missing.wav").error, "the file can't be read");
  EXPECT_GT(library::FreeBytes(), 0);
}

// A location names a file of this library: a relative one, one inside it, and
// one that another data folder's library recorded; any other stays as given
// (and is refused by InsideFolder).
TEST_F(LibraryFolderFixture, LocationsNameFilesOfThisLibrary) {
  const auto folder = library::Folder();
  const std::string out = elsewhere.file("out.wav");
  struct Case {
    std::string location;
    std::filesystem::path path;
  };
  // What follows the last "audio-files" folder is looked up in this library, so
  // "/old/audio-files/x/audio-files/tone.wav" gives tone.wav directly under the folder. A "." step
  // drops out, but a ".." step, or nothing after the folder, leaves the location unchanged.
  const Case cases[] = {
      {"tone.wav", folder / "tone.wav"},
      {(folder / "in.wav").string(), folder / "in.wav"},
      {"/var/lib/orvex-core/audio-files/tone.wav", folder / "tone.wav"},
      {"/old/audio-files/sub/tone.wav", folder / "sub" / "tone.wav"},
      {"/old/audio-files/x/audio-files/tone.wav", folder / "tone.wav"},
      {"/old/audio-files/./tone.wav", folder / "tone.wav"},
      {"/old/audio-files/../secret.wav", "/old/audio-files/../secret.wav"},
      {"/old/audio-files", "/old/audio-files"},
      {"/old/audio-files/", "/old/audio-files/"},
      {"/etc/passwd", "/etc/passwd"},
      {out, out},
  };
  for (const Case& c : cases) EXPECT_EQ(library::LocationPath(c.location), c.path) << c.location;
}

TEST_F(LibraryFolderFixture, StaleUploadsGoAfterSixHours) {
  const auto folder = library::Folder();
  const auto now = std::filesystem::file_time_type::clock::now();
  // Seven and five hours lie an hour to either side of the limit, so the test's own running time
  // can't tip a case. The old take.wav shows that age alone removes nothing: the name has to be
  // that of an unfinished upload.
  struct Case { const char* name; std::chrono::hours age; bool stays; } cases[] = {
      {".upload-123-4.part", std::chrono::hours(7), false},
      {".upload-123-5.part", std::chrono::hours(5), true},
      {"take.wav", std::chrono::hours(7), true},
  };
  for (const auto& c : cases) {
    orvex::testing::WriteWholeFile((folder / c.name).string(), "x");
    // Writing the file sets its time to the present, so the age has to be set after the write.
    std::filesystem::last_write_time(folder / c.name, now - c.age);
  }
  library::RemoveStaleUploads();
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(folder / c.name), c.stays) << c.name;
}

}  // namespace
