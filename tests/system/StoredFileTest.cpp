#include "support/FileDamages.h"
#include "system/StoredFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace {

using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;
namespace fs = std::filesystem;

// The stores' own check: a JSON object.
std::string JsonObject(std::string_view content) {
  const nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded()) return "is not JSON";
  return parsed.is_object() ? std::string() : "holds no object";
}

const std::string kOlder = R"({"lines":[{"id":1,"name":"Stage manager"}]})";
const std::string kNewer = R"({"lines":[{"id":1,"name":"Stage manager"},{"id":2,"name":"Lighting"}]})";

// The ways a disk fault or a careless edit leaves a file, a cut to 13 bytes
// among them; the flipped byte is inside a string, so the file still parses:
// only the digest tells.
using Damage = orvex::testing::FileDamage;
std::vector<Damage> Damages() {
  std::vector<Damage> damages = orvex::testing::FileDamages(
      "one flipped byte in the middle", [](const std::string& good) { return good.find("Lighting") + 2; });
  damages.insert(damages.begin() + 1, {"cut to 13 bytes", [](const std::string& good) { return good.substr(0, 13); }});
  return damages;
}

// Changes the file's bytes as a fault of the disk would: its modification
// time stays as it was.
void DamageInPlace(const std::string& path, const std::string& bytes) {
  const auto modified = fs::last_write_time(path);
  WriteWholeFile(path, bytes);
  fs::last_write_time(path, modified);
}

std::vector<fs::path> Copies(const TempFolder& tmp, const std::string& mark) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    if (entry.path().filename().string().find(mark) != std::string::npos) found.push_back(entry.path());
  return found;
}

TEST(StoredFileTest, EachDamageOfTheCurrentFileIsReplacedByTheGoodGenerationOrRefused) {
  for (const Damage& damage : Damages()) {
    for (const bool previousGood : {true, false}) {
      SCOPED_TRACE(std::string(damage.name) + (previousGood ? ", previous good" : ", previous damaged too"));
      TempFolder tmp;
      const std::string path = tmp.file("default.config.json");
      ASSERT_TRUE(StoredFile::write(path, kOlder, false));
      ASSERT_TRUE(StoredFile::write(path, kNewer, false));
      const std::string damaged = damage.apply(kNewer);
      DamageInPlace(path, damaged);
      if (!previousGood) DamageInPlace(StoredFile::previousPath(path), damage.apply(kOlder));

      const StoredFile::Read read = StoredFile::read(path, JsonObject);
      EXPECT_TRUE(read.needsCondition());
      EXPECT_FALSE(read.damage.empty());
      ASSERT_FALSE(read.keptAs.empty());
      // The damaged file is kept aside as it was found, never changed.
      EXPECT_EQ(ReadWholeFile(read.keptAs), damaged);
      EXPECT_NE(read.detail().find(read.keptAs), std::string::npos) << read.detail();
      if (previousGood) {
        EXPECT_EQ(read.outcome, StoredFile::Outcome::kRestored);
        EXPECT_FALSE(read.alarm());
        EXPECT_EQ(read.content, kOlder);
        EXPECT_EQ(ReadWholeFile(path), kOlder);
        EXPECT_NE(read.detail().find(StoredFile::previousPath(path)), std::string::npos) << read.detail();
        EXPECT_NE(read.keptAs.find(".damaged-"), std::string::npos);
        // The restored file reads as good from now on.
        EXPECT_EQ(StoredFile::read(path, JsonObject).outcome, StoredFile::Outcome::kGood);
      } else {
        EXPECT_EQ(read.outcome, StoredFile::Outcome::kRefused);
        EXPECT_TRUE(read.alarm());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_NE(read.keptAs.find(".refused-"), std::string::npos);
        // A second read in the same run has nothing new to say.
        EXPECT_FALSE(StoredFile::read(path, JsonObject).needsCondition());
        // A later start (the kept file as an earlier run left it), with nothing
        // stored, still says so until the kept file goes.
        const std::string earlier = path + ".refused-20261224T180000Z";
        fs::rename(read.keptAs, earlier);
        const StoredFile::Read later = StoredFile::read(path, JsonObject);
        EXPECT_EQ(later.outcome, StoredFile::Outcome::kMissing);
        EXPECT_TRUE(later.alarm());
        EXPECT_NE(later.detail().find(earlier), std::string::npos) << later.detail();
        EXPECT_EQ(later.title("The file"),
                  "The file was refused at an earlier start and its damaged copy is still kept in its folder");
        // Stored again and read whole, beside the kept copy: the alarm stays
        // for the copy, and its title says the file read.
        ASSERT_TRUE(StoredFile::write(path, kNewer, false));
        const StoredFile::Read whole = StoredFile::read(path, JsonObject);
        EXPECT_EQ(whole.outcome, StoredFile::Outcome::kGood);
        EXPECT_TRUE(whole.alarm());
        EXPECT_EQ(whole.title("The file"), later.title("The file"));
        StoredFile::remove(path);
        fs::remove(earlier);
        EXPECT_FALSE(StoredFile::read(path, JsonObject).needsCondition());
      }
    }
  }
}

TEST(StoredFileTest, AFileWrittenAgainByHandIsTakenOnlyWhenItIsWhole) {
  // Written since the engine wrote it: cut, emptied or garbage is damage, a
  // whole document an edit.
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    TempFolder tmp;
    const std::string path = tmp.file("web_users.json");
    ASSERT_TRUE(StoredFile::write(path, kOlder, false));
    ASSERT_TRUE(StoredFile::write(path, kNewer, false));
    const std::string edited = damage.apply(kNewer);
    WriteWholeFile(path, edited);
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    const StoredFile::Read read = StoredFile::read(path, JsonObject);
    const bool whole = JsonObject(edited).empty();
    EXPECT_EQ(read.outcome, whole ? StoredFile::Outcome::kGood : StoredFile::Outcome::kRestored);
    EXPECT_EQ(read.content, whole ? edited : kOlder);
    if (!whole) continue;
    // The edit is the current generation from now on: the next write keeps it.
    ASSERT_TRUE(StoredFile::write(path, kOlder, false));
    EXPECT_EQ(ReadWholeFile(StoredFile::previousPath(path)), edited);
    DamageInPlace(path, "{");
    EXPECT_EQ(StoredFile::read(path, JsonObject).content, edited);
  }
}

TEST(StoredFileTest, AGoodFileAndAFileOfAnOlderEngineAreTakenAsTheyAre) {
  TempFolder tmp;
  const std::string path = tmp.file("web_users.json");
  ASSERT_TRUE(StoredFile::write(path, kNewer, false));
  StoredFile::Read read = StoredFile::read(path, JsonObject);
  EXPECT_EQ(read.outcome, StoredFile::Outcome::kGood);
  EXPECT_EQ(read.content, kNewer);
  EXPECT_FALSE(read.needsCondition());

  // Written before the sidecar existed: the check alone judges it.
  const std::string legacy = tmp.file("nmos_resources.json");
  WriteWholeFile(legacy, kOlder);
  read = StoredFile::read(legacy, JsonObject);
  EXPECT_EQ(read.outcome, StoredFile::Outcome::kGood);
  EXPECT_EQ(read.content, kOlder);
  // Its first rewrite keeps it as the previous generation.
  ASSERT_TRUE(StoredFile::write(legacy, kNewer, false));
  EXPECT_EQ(ReadWholeFile(StoredFile::previousPath(legacy)), kOlder);
  EXPECT_EQ(StoredFile::read(legacy, JsonObject).content, kNewer);

  EXPECT_EQ(StoredFile::read(tmp.file("absent.json"), JsonObject).outcome, StoredFile::Outcome::kMissing);
}

TEST(StoredFileTest, ADamagedCurrentFileNeverDisplacesTheGoodGeneration) {
  TempFolder tmp;
  const std::string path = tmp.file("api_keys.json");
  ASSERT_TRUE(StoredFile::write(path, kOlder, false));
  ASSERT_TRUE(StoredFile::write(path, kNewer, false));
  // Damaged while the engine runs, then saved over: the good one stays the previous generation.
  DamageInPlace(path, kNewer.substr(0, 20));
  ASSERT_TRUE(StoredFile::write(path, R"({"third":true})", false));
  EXPECT_EQ(ReadWholeFile(StoredFile::previousPath(path)), kOlder);
  ASSERT_TRUE(StoredFile::write(path, R"({"fourth":true})", false));
  EXPECT_EQ(ReadWholeFile(StoredFile::previousPath(path)), R"({"third":true})");
  EXPECT_EQ(StoredFile::read(path, JsonObject).outcome, StoredFile::Outcome::kGood);
}

TEST(StoredFileTest, ADamagedSidecarLeavesTheContentToTheCheck) {
  TempFolder tmp;
  const std::string path = tmp.file("nmos_connection.json");
  ASSERT_TRUE(StoredFile::write(path, kOlder, false));
  ASSERT_TRUE(StoredFile::write(path, kNewer, false));
  std::string sidecar = ReadWholeFile(StoredFile::checksumPath(path));
  sidecar[sidecar.size() / 2] = static_cast<char>(sidecar[sidecar.size() / 2] ^ 0x01);
  WriteWholeFile(StoredFile::checksumPath(path), sidecar);
  EXPECT_EQ(StoredFile::read(path, JsonObject).outcome, StoredFile::Outcome::kGood);

  // Both damaged: the content check still finds the current file bad and the previous one good.
  DamageInPlace(path, "{\"lines\":[");
  const StoredFile::Read read = StoredFile::read(path, JsonObject);
  EXPECT_EQ(read.outcome, StoredFile::Outcome::kRestored);
  EXPECT_EQ(read.content, kOlder);
  EXPECT_EQ(StoredFile::read(path, JsonObject).outcome, StoredFile::Outcome::kGood);
}

TEST(StoredFileTest, EveryStepOfAWriteLeavesAGoodGenerationBehind) {
  // The states a crash can leave between the steps of a write of kNewer over kOlder.
  TempFolder tmp;
  const std::string path = tmp.file("state.json");
  const std::string previous = StoredFile::previousPath(path);
  const std::string sidecar = StoredFile::checksumPath(path);
  const std::string oldest = R"({"oldest":true})";
  struct Step {
    const char* name;
    std::string current, kept, sums;
  };
  const std::vector<Step> steps = {
      {"before the write", kOlder, oldest, StoredFile::checksumText({{kOlder, 1}, {oldest, 2}})},
      {"the current file kept as the previous one", kOlder, kOlder, StoredFile::checksumText({{kOlder, 1}, {oldest, 2}})},
      {"the sidecar replaced", kOlder, kOlder, StoredFile::checksumText({{kNewer, 3}, {kOlder, 1}})},
      {"the new content in place", kNewer, kOlder, StoredFile::checksumText({{kNewer, 3}, {kOlder, 1}})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    WriteWholeFile(path, step.current);
    WriteWholeFile(previous, step.kept);
    WriteWholeFile(sidecar, step.sums);
    const StoredFile::Read read = StoredFile::read(path, JsonObject);
    EXPECT_EQ(read.outcome, StoredFile::Outcome::kGood);
    EXPECT_EQ(read.content, step.current);
    // The previous generation is good too: a damaged current file would find it.
    WriteWholeFile(path, "");
    EXPECT_EQ(StoredFile::read(path, JsonObject).outcome, StoredFile::Outcome::kRestored);
    for (const fs::path& copy : Copies(tmp, ".damaged-")) fs::remove(copy);
  }
}

TEST(StoredFileTest, AClearedStoreReadsEmptyAndKeepsNoEarlierGeneration) {
  TempFolder tmp;
  const std::string path = tmp.file("default.config.json");
  ASSERT_TRUE(StoredFile::write(path, kOlder, false));
  ASSERT_TRUE(StoredFile::write(path, kNewer, false));
  ASSERT_TRUE(StoredFile::clear(path));
  EXPECT_FALSE(fs::exists(StoredFile::previousPath(path)));
  const StoredFile::Read read = StoredFile::read(path, [](std::string_view) { return std::string(); });
  EXPECT_EQ(read.outcome, StoredFile::Outcome::kGood);
  EXPECT_TRUE(read.content.empty());
  StoredFile::remove(path);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(StoredFileTest, AnOwnerOnlyStoreKeepsEveryGenerationOwnerOnly) {
  TempFolder tmp;
  const std::string path = tmp.file("revoked_certificates.json");
  ASSERT_TRUE(StoredFile::write(path, "[]", true, StoredFile::FileAccess::OwnerOnly));
  ASSERT_TRUE(StoredFile::write(path, "[1]", true, StoredFile::FileAccess::OwnerOnly));
  for (const std::string& file : {path, StoredFile::previousPath(path), StoredFile::checksumPath(path)}) {
    const fs::perms perms = fs::status(file).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << file;
  }
  // Written in place when needed, the previous generation is a copy of its own.
  EXPECT_EQ(ReadWholeFile(StoredFile::previousPath(path)), "[]");
}

}  // namespace
