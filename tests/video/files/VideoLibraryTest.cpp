// The library's name rules, its extensions and the clean-up of abandoned
// upload part files with an injected clock.

#include <gtest/gtest.h>

#include <fstream>

#include "video/files/VideoFilesTestSupport.h"
#include "video/files/VideoLibrary.h"

namespace {

namespace library = orvex::video::library;

// An empty refusal means the name is accepted. Rule order shows where a name breaks two rules: ""
// also lacks an extension and "my clip.mp4 " ends in ".mp4 ", yet both get the earlier message.
TEST(VideoLibrary, NamesAreRefusedByTheFirstRuleTheyBreak) {
  const std::string dots = "the file name can't start with a dot or start or end with a space";
  const std::string bytes = "the file name can only use letters, digits, spaces and . _ - ( )";
  const std::string extension = "only .mp4, .m4v, .mov, .mkv and .webm files can be played";
  // 116 letters plus the four of ".mp4" make 120, so the limit counts the extension; one more "a"
  // gives 121 and is refused.
  const std::string exactly120 = std::string(116, 'a') + ".mp4";
  struct Case {
    std::string name;
    std::string refusal;
  };
  for (const Case& c : {Case{"my clip (1).mp4", ""}, Case{"", "the file needs a name"},
                        Case{exactly120, ""}, Case{"a" + exactly120, "the file name is longer than 120 characters"},
                        Case{"my clip.mp4 ", dots}, Case{" clip.mp4", dots}, Case{".hidden.mp4", dots},
                        Case{"a/b.mp4", bytes}, Case{"clip:1.mp4", bytes}, Case{"caf\xc3\xa9.mp4", bytes},
                        Case{"clip.avi", extension}, Case{"clip.WebM", ""}, Case{"clip.mk3d", ""},
                        Case{"clip.M4V", ""}, Case{"clip.mov", ""}}) {
    EXPECT_EQ(library::NameRefusal(c.name), c.refusal) << c.name;
  }
  EXPECT_TRUE(library::HasVideoExtension("clip.MP4"));
  EXPECT_TRUE(library::HasVideoExtension("a.mk3d"));
  // A name that is nothing but a suffix has no extension, and in "clip.mp4.txt" the last suffix
  // decides.
  EXPECT_FALSE(library::HasVideoExtension(".mp4"));
  EXPECT_FALSE(library::HasVideoExtension("clip.mp4.txt"));
}

// The age limit is exclusive: 21601 seconds goes, 21600 stays. The last three files are seven
// hours old but lack the leading dot, the ".part" ending or both, so age alone removes nothing.
TEST(VideoLibrary, OnlyPartFilesOlderThanSixHoursAreRemoved) {
  // Has to run before Folder(), because the first call is what sets the storage override.
  orvex::testing::VideoDataFolder();
  const auto folder = library::Folder();
  ASSERT_EQ(folder, orvex::testing::VideoDataFolder().path() / "video-files");
  const auto now = std::filesystem::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  const Case cases[] = {{".upload-7-1.part", std::chrono::seconds(6 * 3600 + 1), false},
                        {".upload-7-2.part", std::chrono::seconds(5 * 3600), true},
                        {".upload-7-3.part", std::chrono::seconds(6 * 3600), true},
                        {"upload-7-1.part", std::chrono::seconds(7 * 3600), true},
                        {".uploadx", std::chrono::seconds(7 * 3600), true},
                        {"clip.mp4", std::chrono::seconds(7 * 3600), true}};
  for (const Case& c : cases) {
    std::ofstream(folder / c.name) << "x";
    // Writing sets the time to the present, so the back-dating must come after it; the temporary
    // stream is already closed here.
    std::filesystem::last_write_time(folder / c.name, now - c.age);
  }
  library::RemoveStaleUploads(now);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(folder / c.name), c.kept) << c.name;
  for (const Case& c : cases) std::filesystem::remove(folder / c.name);
  EXPECT_GT(library::FreeBytes(), 0);
}

}  // namespace
