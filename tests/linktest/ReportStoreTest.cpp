// The folder of stored reports.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "link_test.pb.h"
#include "linktest/ReportStore.h"
#include "support/TempFolder.h"

namespace orvex::linktest {
namespace {

audio_worker::LinkTestReport Report(const std::string& test_id, std::int64_t created) {
  audio_worker::LinkTestReport report;
  report.set_test_id(test_id);
  report.set_created_unix_ms(created);
  return report;
}

// The report files (each has its digest and previous generation beside it).
std::size_t FilesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.path().extension() == ".pb" ? 1 : 0;
  return n;
}

TEST(ReportStoreTest, FileNames) {
  EXPECT_EQ(SafeFileName("lab/1 \xc3\xa9"), "lab_1___.pb");
  EXPECT_EQ(SafeFileName(""), "report.pb");
  EXPECT_EQ(SafeFileName("../x.y"), "___x_y.pb");
  EXPECT_EQ(SafeFileName(std::string(150, 'a')), std::string(100, 'a') + ".pb");
}

TEST(ReportStoreTest, SaveReplacesLoadSortsAndFilters) {
  orvex::testing::TempFolder temp;
  const std::filesystem::path folder = std::filesystem::path(temp.path()) / "link_tests";
  EXPECT_TRUE(LoadReports(folder, 20, "").empty()) << "a missing folder is an empty list";
  ASSERT_EQ(SaveReport(folder, Report("lab-1", 100), 20), "");
  ASSERT_EQ(SaveReport(folder, Report("lab-1", 300), 20), "");
  ASSERT_EQ(SaveReport(folder, Report("lab-2", 200), 20), "");
  EXPECT_EQ(FilesIn(folder), 2U);
  std::ofstream(folder / "notes.txt") << "hello";
  std::ofstream(folder / "x.pb.tmp") << "partial";
  std::ofstream(folder / "y.pb") << "\xff\xff\xff garbage";
  std::ofstream(folder / "z.pb").close();
  const auto all = LoadReports(folder, 20, "");
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].created_unix_ms(), 300);
  EXPECT_EQ(all[1].test_id(), "lab-2");
  EXPECT_EQ(all[2].test_id(), "") << "the empty z.pb sorts last";
  EXPECT_EQ(LoadReports(folder, 1, "")[0].created_unix_ms(), 300);
  EXPECT_EQ(LoadReports(folder, 20, "lab-2").size(), 1U);
  EXPECT_TRUE(LoadReports(folder, 20, "nobody").empty());
  EXPECT_TRUE(LoadReports(folder, 0, "").empty());
}

TEST(ReportStoreTest, TheTwentyFirstSaveRemovesTheOldestFile) {
  // The report saved stays even when the twenty kept are all dated after it
  // (reports of a core whose clock ran ahead): the oldest of them goes.
  for (const std::int64_t created : {2000, 5}) {
    orvex::testing::TempFolder temp;
    const std::filesystem::path folder = temp.path();
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(SaveReport(folder, Report("t" + std::to_string(i), 1000 + i), 20), "");
    ASSERT_EQ(SaveReport(folder, Report("t21", created), 20), "");
    EXPECT_EQ(FilesIn(folder), 20U) << created;
    EXPECT_FALSE(std::filesystem::exists(folder / "t1.pb")) << created;
    EXPECT_TRUE(std::filesystem::exists(folder / "t21.pb")) << created;
  }
}

TEST(ReportStoreTest, PruningRemovesTheFileItRead) {
  // A zero-length file holds an empty report: its own name, not the name its
  // (empty) test id would give, is what pruning must remove.
  orvex::testing::TempFolder temp;
  const std::filesystem::path folder = temp.path();
  std::ofstream(folder / "z.pb").close();
  ASSERT_EQ(SaveReport(folder, Report("", 50), 2), "");  // report.pb, the newest
  ASSERT_EQ(SaveReport(folder, Report("lab-1", 40), 2), "");
  EXPECT_FALSE(std::filesystem::exists(folder / "z.pb"));
  EXPECT_TRUE(std::filesystem::exists(folder / "report.pb"));
  EXPECT_TRUE(std::filesystem::exists(folder / "lab-1.pb"));
}

TEST(ReportStoreTest, FailuresAreReported) {
  orvex::testing::TempFolder temp;
  const std::filesystem::path file = std::filesystem::path(temp.path()) / "plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(SaveReport(file / "link_tests", Report("a", 1), 20).rfind("could not create ", 0), 0U);
  // A folder in the way of the final file: the rename fails and nothing of the save is left to load.
  const std::filesystem::path folder = std::filesystem::path(temp.path()) / "reports";
  std::filesystem::create_directories(folder / "b.pb" / "inner");
  EXPECT_EQ(SaveReport(folder, Report("b", 1), 20).rfind("could not save ", 0), 0U);
  EXPECT_FALSE(std::filesystem::exists(folder / "b.pb.tmp"));
  EXPECT_TRUE(LoadReports(folder, 20, "").empty());
}

TEST(ReportStoreTest, SavesOfOneTestIdAtOnceAreEachAnsweredAsTheyWent) {
  // Three clients saving reports of one test id at the same moment: each
  // save is stored and answered so, and the file left is one whole report.
  orvex::testing::TempFolder temp;
  const std::filesystem::path folder = temp.path();
  std::atomic<std::int64_t> clock{1};
  std::atomic<int> failures{0};
  auto client = [&] {
    for (int i = 0; i < 300; ++i)
      if (!SaveReport(folder, Report("lab-1", clock.fetch_add(1)), 20).empty()) ++failures;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client);
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FilesIn(folder), 1U);
  EXPECT_EQ(LoadReports(folder, 20, "lab-1").size(), 1U);
}

}  // namespace
}  // namespace orvex::linktest
