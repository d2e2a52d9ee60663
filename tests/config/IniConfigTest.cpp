#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/IniConfig.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace orvex::config {
namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

struct TestRecord {
  std::int64_t port = 50051;
  bool enabled = false;
  std::string name = "core";
  std::optional<Secret> password;
  double ratio = 0.5;
  std::chrono::seconds timeout{30};
  std::optional<std::uint16_t> extraPort;
  bool operator==(const TestRecord&) const = default;
};

constexpr KeyId kPort{"main", "port"};
constexpr KeyId kOldPort{"legacy", "rpc_port"};
constexpr KeyId kEnabled{"main", "enabled"};
constexpr KeyId kNameKey{"main", "name"};
constexpr KeyId kPassword{"main", "password"};
constexpr KeyId kRatio{"main", "ratio"};
constexpr KeyId kTimeout{"main", "timeout"};
constexpr KeyId kExtra{"main", "extra_port"};

struct TestSchema {
  using Record = TestRecord;
  static constexpr std::string_view kName = "TestConfig";

  static std::vector<KeyValue> keyValues(const Record& r) {
    return {
        {kPort, std::to_string(r.port), kOldPort, false},
        {kEnabled, r.enabled ? "true" : "false", std::nullopt, false},
        {kNameKey, r.name, std::nullopt, false},
        {kPassword, r.password ? r.password->reveal() : "", std::nullopt, true},
        {kRatio, formatValue(r.ratio), std::nullopt, false},
        {kTimeout, std::to_string(r.timeout.count()), std::nullopt, false},
        {kExtra, r.extraPort ? std::to_string(*r.extraPort) : "0", std::nullopt, false},
    };
  }
  static Record parseDocument(const ini::IniDocument& doc, Record base, ParseReport& report) {
    DocumentReader reader(doc, report);
    reader.readInteger(kPort, 1, 65535, base.port, kOldPort);
    reader.readBool(kEnabled, base.enabled);
    reader.readText(kNameKey, base.name);
    reader.readSecret(kPassword, base.password);
    reader.readPositiveReal(kRatio, base.ratio);
    reader.readInteger(kTimeout, 1, 3600, base.timeout);
    reader.readOptionalPort(kExtra, base.extraPort);
    return base;
  }
  static std::vector<KeyId> obsoleteKeys() { return {{"main", "old_key"}}; }
};

using File = IniFile<TestSchema>;

class IniConfigTest : public ::testing::Test {
 protected:
  // Loads the file as a settings object would, keeping the file object.
  File load() {
    auto parsed = File::read(path_, TestRecord{});
    if (!parsed) return File(path_, TestRecord{});
    return File(path_, parsed->data);
  }
  TestRecord readBack() { return File::read(path_, TestRecord{})->data; }
  ino_t inode() {
    struct stat st{};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  }

  TempFolder tmp_;
  std::string path_ = tmp_.file("test.ini");
  CapturingLogSink log_;
};

TEST_F(IniConfigTest, ReadingKeepsDefaultsForMissingEmptyAndRefusedValues) {
  WriteWholeFile(path_,
                 "[main]\nport = abc\nenabled =\nname = studio-1\nratio = -1\ntimeout = 90\n"
                 "extra_port = 0\n");
  auto parsed = File::read(path_, TestRecord{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data.port, 50051);
  EXPECT_FALSE(parsed->data.enabled);
  EXPECT_EQ(parsed->data.name, "studio-1");
  EXPECT_EQ(parsed->data.ratio, 0.5);
  EXPECT_EQ(parsed->data.timeout, std::chrono::seconds(90));
  EXPECT_FALSE(parsed->data.extraPort);
  EXPECT_EQ(parsed->report.problems.size(), 2u);
  EXPECT_EQ(parsed->report.problems.at(kPort), ConfigValueError::NotANumber);
  EXPECT_EQ(parsed->report.problems.at(kRatio), ConfigValueError::OutOfRange);

  logInvalid(TestSchema::kName, parsed->file.document, parsed->report,
             TestSchema::keyValues(parsed->data));
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "TestConfig: [main] port value 'abc' is not a number, so using the "
                       "default '50051'"));
  EXPECT_EQ(File::read(tmp_.file("none.ini"), TestRecord{}).error(), ReadError::Missing);
  std::filesystem::create_directory(tmp_.file("dir.ini"));
  EXPECT_EQ(File::read(tmp_.file("dir.ini"), TestRecord{}).error(), ReadError::Unreadable);
}

TEST_F(IniConfigTest, NewFileGetsEveryKey) {
  File file(path_, TestRecord{});
  TestRecord record;
  record.password = Secret("s3cret");
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(readBack(), record);
  const std::string text = ReadWholeFile(path_);
  for (const char* key : {"port=50051", "enabled=false", "name=core", "password=s3cret",
                          "ratio=0.5", "timeout=30", "extra_port=0"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST_F(IniConfigTest, SaveChangingOneKeyKeepsEverythingElse) {
  const std::string original =
      "; Studio A engine\r\n"
      "[main]\r\n"
      "  Port = 6000   ; chosen by IT\r\n"
      "name=core\r\n"
      "unknown_key = kept\r\n"
      "\r\n"
      "[foreign]\r\n"
      "x = y\r\n";
  WriteWholeFile(path_, original);
  File file = load();
  TestRecord record = file.baseline();
  record.name = "studio-b";
  record.enabled = true;
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_),
            "; Studio A engine\r\n"
            "[main]\r\n"
            "  Port = 6000   ; chosen by IT\r\n"
            "name=studio-b\r\n"
            "unknown_key = kept\r\n"
            "enabled=true\r\n"
            "\r\n"
            "[foreign]\r\n"
            "x = y\r\n");
}

// Every engine save keeps the text it replaces as "<file>.prev", comments and
// all, and records what it wrote. A file the disk cut later is read from that
// generation; one edited by hand since is read as it is. A file never saved
// by the engine has neither.
TEST_F(IniConfigTest, EachSaveKeepsTheTextItReplacesAsThePreviousGeneration) {
  const std::string original = "; by hand\n[main]\nport = 6000\nname = studio\nratio = 0.25\n";
  WriteWholeFile(path_, original);
  File file = load();
  EXPECT_FALSE(std::filesystem::exists(path_ + ".prev"));
  TestRecord record = file.baseline();
  record.enabled = true;
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_ + ".prev"), original);
  const std::string first_save = ReadWholeFile(path_);
  record.timeout = std::chrono::seconds(45);
  record.ratio = 0.75;
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_ + ".prev"), first_save);
  // Nothing changed: nothing written, the previous generation stays.
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_ + ".prev"), first_save);

  // Cut short by a fault of the disk, its modification time kept: the record
  // of the last save ("<file>.sum") tells it from a hand edit, so it reads as
  // the kept generation. Written since (a hand edit), or beside a record that
  // is gone or damaged, it reads as a shorter file.
  const std::string saved = ReadWholeFile(path_);
  const std::string shorter = saved.substr(0, saved.find("name"));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  const std::string sum = ReadWholeFile(path_ + ".sum");
  EXPECT_EQ(std::filesystem::status(path_ + ".sum").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* what;
    bool timeKept;
    std::string sum;
    bool damaged;
  };
  const Case cases[] = {
      {"cut, its time kept", true, sum, true},
      {"edited by hand", false, sum, false},
      {"cut beside no record", true, "", false},
      {"cut beside a damaged record", true, std::string(sum).replace(30, 1, "x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(path_, shorter);
    if (c.timeKept) {
      const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    std::filesystem::remove(path_ + ".sum");
    if (!c.sum.empty()) WriteWholeFile(path_ + ".sum", c.sum);
    auto read = File::read(path_, TestRecord{});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file.found, c.damaged ? FileText::Found::DamagedPreviousInUse : FileText::Found::AsItIs);
    EXPECT_EQ(read->data.port, 6000);
    EXPECT_EQ(read->data.name, c.damaged ? "studio" : "core");
    EXPECT_EQ(ReadWholeFile(path_ + ".prev"), first_save) << "the read changes no generation";
  }

  // Emptied while the engine runs: the next save writes the running values
  // into the kept generation's text (which has the ratio before the last
  // save) and leaves that generation as it is.
  WriteWholeFile(path_, "");
  ASSERT_TRUE(file.save(record));
  const TestRecord restored = readBack();
  EXPECT_EQ(restored.ratio, 0.75);
  EXPECT_EQ(restored.port, 6000);
  EXPECT_TRUE(restored.enabled);
  EXPECT_EQ(ReadWholeFile(path_ + ".prev"), first_save);

  // Filled with zeros (blocks a crash lost) or saved as UTF-16: no settings
  // text. It reads as the kept generation, and the next save keeps the
  // damaged file aside before writing the running values over it; without a
  // good generation it cannot be read, and nothing is saved over it.
  const std::string utf16("\xFF\xFE[\0m\0a\0i\0n\0]\0\n\0", 14);
  for (const std::string& damage : {std::string(ReadWholeFile(path_).size(), '\0'), utf16}) {
    SCOPED_TRACE(damage.size());
    WriteWholeFile(path_, damage);
    auto read = File::read(path_, TestRecord{});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file.found, FileText::Found::DamagedPreviousInUse);
    EXPECT_EQ(read->data.port, 6000);
    EXPECT_EQ(read->data.name, "studio");
    ASSERT_TRUE(file.save(record));
    EXPECT_EQ(ReadWholeFile(path_ + ".damaged"), damage);
    EXPECT_EQ(readBack().ratio, 0.75);
    EXPECT_EQ(ReadWholeFile(path_ + ".prev"), first_save);
  }
  WriteWholeFile(path_ + ".prev", std::string(64, '\0'));
  WriteWholeFile(path_, utf16);
  EXPECT_EQ(File::read(path_, TestRecord{}).error(), ReadError::Unreadable);
  EXPECT_FALSE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_), utf16);
  std::filesystem::remove(path_ + ".prev");
  EXPECT_EQ(File::read(path_, TestRecord{}).error(), ReadError::Unreadable);
  EXPECT_TRUE(log_.has(log::LogSeverity::kError, path_ + " is not UTF-8 text (it holds NUL bytes"));
}

// A running value the file would read back otherwise, put there by a writer
// that judged nothing, is not written: the file keeps its text for that key,
// the other changes are written, and the save is told as failed.
TEST_F(IniConfigTest, AValueTheFileCannotGiveBackIsNotWritten) {
  WriteWholeFile(path_, "[main]\nname = studio\nport = 6000\n");
  File file = load();
  TestRecord record = readBack();
  record.name = "/data/a ;b/x";
  record.port = 6001;
  EXPECT_FALSE(file.save(record));
  const std::string text = ReadWholeFile(path_);
  EXPECT_NE(text.find("name = studio\n"), std::string::npos) << text;
  EXPECT_NE(text.find("port=6001\n"), std::string::npos) << text;
  EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                       "TestConfig: [main] name '/data/a ;b/x' cannot be kept in a settings file"));
}

TEST_F(IniConfigTest, AValueTheFileCouldNotGiveBackIsRefusedWhenRead) {
  // A key given twice joins its lines; the file could not write back a later
  // line that is empty or begins with '#' (a blank line, a comment).
  for (const char* lines : {"name = studio\nname = #2\n", "name = studio\nname =\n",
                            "name = studio\nname = ; note\n", "name = \xff\nname = #\n"}) {
    SCOPED_TRACE(lines);
    const std::string text = std::string("[main]\n") + lines + "port = 6000\n";
    WriteWholeFile(path_, text);
    auto parsed = File::read(path_, TestRecord{});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data.name, "core");
    EXPECT_EQ(parsed->report.problems.at(kNameKey), ConfigValueError::NotKeptInFile);
    File file(path_, parsed->data);
    TestRecord record = parsed->data;
    record.port = 6001;
    ASSERT_TRUE(file.save(record));
    EXPECT_EQ(ReadWholeFile(path_), std::string("[main]\n") + lines + "port=6001\n");
  }
}

TEST_F(IniConfigTest, NothingIsWrittenWhenTheTextWouldNotChange) {
  WriteWholeFile(path_, "[main]\nname = core ; the default\n");
  File file = load();
  const ino_t before = inode();
  ASSERT_TRUE(file.save(file.baseline()));
  ASSERT_TRUE(file.save(file.baseline()));
  EXPECT_EQ(inode(), before);
  EXPECT_FALSE(log_.any("saved"));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname = core ; the default\n");
}

TEST_F(IniConfigTest, HandEditSurvivesUnlessTheEngineChangedTheSameKey) {
  WriteWholeFile(path_, "[main]\nport=6000\nname=core\ntimeout=30\n");
  File file = load();
  // Hand edits while running: port and name on disk.
  WriteWholeFile(path_, "[main]\nport=7000\nname=hand\ntimeout=30\n");
  TestRecord record = file.baseline();
  record.name = "engine";   // also changed by the engine: the engine wins
  record.timeout = std::chrono::seconds(60);  // changed by the engine only
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nport=7000\nname=engine\ntimeout=60\n");
  EXPECT_TRUE(log_.has(log::LogSeverity::kInfo,
                       "TestConfig: [main] port was changed on disk to '7000' while Orvex Core is "
                       "running with '6000'. Keeping the disk value, which takes effect when "
                       "Orvex Core restarts."));
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "TestConfig: [main] name was changed on disk to 'hand' while Orvex Core was "
                       "running, and also changed in Orvex Core (such as by Orvex Admin) to "
                       "'engine'. Orvex Core's value takes precedence and overwrites the disk "
                       "value."));
  EXPECT_FALSE(log_.any("timeout"));

  // Both sides made the same change: no line about it.
  log_.clear();
  WriteWholeFile(path_, "[main]\nport=7000\nname=same\ntimeout=60\n");
  record.name = "same";
  ASSERT_TRUE(file.save(record));
  EXPECT_FALSE(log_.any("[main] name"));
}

TEST_F(IniConfigTest, RefusedDiskValueStaysUnlessTheEngineChangesIt) {
  WriteWholeFile(path_, "[main]\nport=80ms\n");
  File file = load();
  TestRecord record = file.baseline();
  record.enabled = true;
  ASSERT_TRUE(file.save(record));
  EXPECT_NE(ReadWholeFile(path_).find("port=80ms"), std::string::npos);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "[main] port has the invalid value '80ms' on disk (has unexpected "
                       "characters after the value). Orvex Core is running with '50051' and "
                       "leaves the file for it to be fixed."));
  record.port = 9000;
  ASSERT_TRUE(file.save(record));
  EXPECT_NE(ReadWholeFile(path_).find("port=9000"), std::string::npos);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "[main] port had the invalid value '80ms' on disk (has unexpected "
                       "characters after the value). Replacing it with the running value '9000'."));
}

TEST_F(IniConfigTest, OldKeyNameMovesToTheNewName) {
  WriteWholeFile(path_, "[legacy]\nrpc_port = 6001\n\n[main]\nname=core\n");
  auto parsed = File::read(path_, TestRecord{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data.port, 6001);
  EXPECT_TRUE(parsed->report.migrated.contains(kPort));
  File file(path_, parsed->data);
  ASSERT_TRUE(file.save(parsed->data));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname=core\nport=6001\n");
  EXPECT_TRUE(log_.has(log::LogSeverity::kInfo,
                       "TestConfig: moved [legacy] rpc_port to [main] port"));

  log_.clear();
  WriteWholeFile(path_, "[main]\nport=6002\n[legacy]\nrpc_port=1\n; keep this section\n");
  File both = load();
  EXPECT_EQ(both.baseline().port, 6002);
  ASSERT_TRUE(both.save(both.baseline()));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nport=6002\n[legacy]\n; keep this section\n");
  EXPECT_TRUE(log_.has(log::LogSeverity::kInfo,
                       "TestConfig: removed [legacy] rpc_port, as [main] port replaces it"));
}

TEST_F(IniConfigTest, ObsoleteAndMovedOutKeysAreRemoved) {
  WriteWholeFile(path_, "[main]\nold_key=1\nname=core\n[web_panel]\nweb_port=8443\n\n");
  File file = load();
  const std::vector<KeyId> movedOut = {{"web_panel", "web_port"}};
  ASSERT_TRUE(file.save(file.baseline(), movedOut));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname=core\n");
  EXPECT_TRUE(log_.any("TestConfig: removed obsolete [main] old_key"));
  EXPECT_TRUE(log_.any("TestConfig: removed [web_panel] web_port, which is in its own file now"));
}

// A save that leaves a file no setting (only obsolete keys, or a section of
// keys that moved to their own file) writes no blank file: read back, a blank
// one would be taken for one a tool emptied, its kept generation run instead
// and written back at every start.
TEST_F(IniConfigTest, ASaveThatLeavesNoSettingWritesNoBlankFile) {
  const std::vector<KeyId> movedOut = {{"web_panel", "web_port"}};
  for (const char* text : {"[main]\nold_key=1\n", "[web_panel]\n", "[web_panel]\nweb_port=8443\n"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path_ + ".prev");
    WriteWholeFile(path_, text);
    File file = load();
    ASSERT_TRUE(file.save(file.baseline(), movedOut));
    const std::string saved = ReadWholeFile(path_);
    EXPECT_NE(saved.find_first_not_of(" \t\r\n"), std::string::npos) << "a blank file was written";
    auto read = File::read(path_, TestRecord{});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file.found, FileText::Found::AsItIs);
    File again(path_, read->data);
    ASSERT_TRUE(again.save(again.baseline(), movedOut));
    EXPECT_EQ(ReadWholeFile(path_), saved) << "a second save changes nothing";
  }
}

TEST_F(IniConfigTest, SecretsAreHiddenAndTheFileIsOwnerOnly) {
  WriteWholeFile(path_, "[main]\npassword=old-pass\n");
  ::chmod(path_.c_str(), 0644);
  File file = load();
  WriteWholeFile(path_, "[main]\npassword=hand-pass\n");
  TestRecord record = file.baseline();
  record.password = Secret("engine-pass");
  ASSERT_TRUE(file.save(record));
  logValues(TestSchema::kName, TestSchema::keyValues(record));
  EXPECT_EQ(testing::FileMode(path_), 0600u);
  EXPECT_TRUE(log_.any("TestConfig: [main] password = (hidden)"));
  EXPECT_TRUE(log_.any("changed on disk to (hidden)"));
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.text.find("pass'"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("engine-pass"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("hand-pass"), std::string::npos) << line.text;
  }
  // A save with nothing to write still takes a secret file back to owner-only.
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(testing::FileMode(path_), 0600u);
  std::ostringstream printed;
  printed << *record.password;
  EXPECT_EQ(printed.str(), "(hidden)");
}

TEST_F(IniConfigTest, DeletedFileIsRecreatedWholeAndUnreadableFileIsLeft) {
  WriteWholeFile(path_, "[main]\nname=core\n");
  File file = load();
  std::filesystem::remove(path_);
  ASSERT_TRUE(file.save(file.baseline()));
  EXPECT_EQ(readBack(), TestRecord{});
  EXPECT_NE(ReadWholeFile(path_).find("extra_port=0"), std::string::npos);

  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  TestRecord changed = file.baseline();
  changed.name = "x";
  EXPECT_FALSE(file.save(changed));
  EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                       "TestConfig: could not read " + path_ +
                           " to merge changes into, so nothing was saved"));
  EXPECT_EQ(file.baseline().name, "core");  // the baseline stays
}

// Nothing but a regular file of sensible size is read: a FIFO would block the
// start for ever, a device or a huge file would exhaust memory.
TEST_F(IniConfigTest, OnlyRegularFilesOfSensibleSizeAreRead) {
  ASSERT_EQ(::mkfifo(tmp_.file("fifo.ini").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp_.file("zero.ini"));
  WriteWholeFile(tmp_.file("big.ini"), "[main]\nname=" + std::string(kMaxSettingsFileBytes, 'x') + "\n");
  WriteWholeFile(tmp_.file("cap.ini"), "[main]\nname=" + std::string(kMaxSettingsFileBytes - 20, 'x') + "\n");
  for (const char* name : {"fifo.ini", "zero.ini", "big.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(File::read(tmp_.file(name), TestRecord{}).error(), ReadError::Unreadable);
  }
  EXPECT_TRUE(log_.has(log::LogSeverity::kError, tmp_.file("fifo.ini") + " is not a regular file"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                       tmp_.file("big.ini") + " is " + std::to_string(kMaxSettingsFileBytes + 13) +
                           " bytes, more than the " + std::to_string(kMaxSettingsFileBytes)));
  EXPECT_TRUE(File::read(tmp_.file("cap.ini"), TestRecord{}));

  // A save never writes a file larger than it reads: one at the cap is
  // written, one a byte past it is not, and the file keeps its text.
  {
    auto parsed = File::read(tmp_.file("cap.ini"), TestRecord{});
    ASSERT_TRUE(parsed);
    File capped(tmp_.file("cap.ini"), parsed->data);
    TestRecord longer = parsed->data;
    longer.name = std::string(kMaxSettingsFileBytes - 13, 'x');
    ASSERT_TRUE(capped.save(longer));
    EXPECT_EQ(ReadWholeFile(tmp_.file("cap.ini")).size(), kMaxSettingsFileBytes);
    EXPECT_EQ(File::read(tmp_.file("cap.ini"), TestRecord{})->data.name, longer.name);
    const std::string atCap = ReadWholeFile(tmp_.file("cap.ini"));
    longer.name += 'x';
    EXPECT_FALSE(capped.save(longer));
    EXPECT_EQ(ReadWholeFile(tmp_.file("cap.ini")), atCap);
    EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                         "TestConfig: " + tmp_.file("cap.ini") + " would be " +
                             std::to_string(kMaxSettingsFileBytes + 1) + " bytes, more than the " +
                             std::to_string(kMaxSettingsFileBytes) + " bytes a settings file may have"));
  }

  // A file too large to read is never saved over.
  const std::string big = ReadWholeFile(tmp_.file("big.ini"));
  File file(tmp_.file("big.ini"), TestRecord{});
  TestRecord changed;
  changed.name = "x";
  EXPECT_FALSE(file.save(changed));
  EXPECT_EQ(ReadWholeFile(tmp_.file("big.ini")), big);
}

// A settings file that is a link stays a link: the save writes its target.
TEST_F(IniConfigTest, SaveWritesThroughALink) {
  std::filesystem::create_directory(tmp_.file("real"));
  const std::string target = tmp_.file("real/test.ini");
  WriteWholeFile(target, "[main]\nname=core\n");
  std::filesystem::create_symlink("real/test.ini", path_);
  File file = load();
  TestRecord record = file.baseline();
  record.name = "studio-b";
  ASSERT_TRUE(file.save(record));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(ReadWholeFile(target), "[main]\nname=studio-b\n");
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

  // A dangling link: the file it names is created.
  const std::string dangling = tmp_.file("dangling.ini");
  std::filesystem::create_symlink("real/new.ini", dangling);
  EXPECT_EQ(File::read(dangling, TestRecord{}).error(), ReadError::Missing);
  File created(dangling, TestRecord{});
  ASSERT_TRUE(created.save(TestRecord{}));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_NE(ReadWholeFile(tmp_.file("real/new.ini")).find("name=core"), std::string::npos);
}

// Loading and saving a file whose values did not change never writes it, even
// when it lacks a final line ending, holds no setting at all or cannot be written.
TEST_F(IniConfigTest, OnlyAChangedValueRewritesTheFile) {
  const std::string utf16("\xFF\xFE[\0m\0a\0i\0n\0]\0\n\0n\0a\0m\0e\0=\0x\0", 25);
  const std::string texts[] = {"[main]\nname=studio-b", "garbage \x01\x02 without end",
                               utf16, "[main]\nname=studio-b\n", "[main]\nname=B\xfchne\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    WriteWholeFile(path_, text);
    ::chmod(path_.c_str(), 0400);
    File file = load();
    const ino_t before = inode();
    // UTF-16 is no settings text: unreadable, so the save stores nothing.
    EXPECT_EQ(file.save(file.baseline()), text != utf16);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(ReadWholeFile(path_), text);
    std::filesystem::remove(path_);
  }
  EXPECT_FALSE(log_.any(": saved "));

  // A changed value is written, with the final line ending added.
  WriteWholeFile(path_, "[main]\nname=studio-b");
  File file = load();
  TestRecord record = file.baseline();
  record.enabled = true;
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname=studio-b\nenabled=true\n");
}

// A value in another encoding (an editor's Latin-1) is read with its bad bytes
// replaced and one WARNING naming the file and key (a few, then a count); its
// line keeps the file's bytes until a save writes the value.
TEST_F(IniConfigTest, AValueThatIsNotUtf8IsReadReplacedAndKeptUntilSaved) {
  WriteWholeFile(path_, "[main]\nname = B\xfchne\nport = 6000\n");
  auto parsed = File::read(path_, TestRecord{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data.name, "B\xef\xbf\xbdhne");
  logTextProblems(TestSchema::kName, path_, parsed->file, TestSchema::keyValues(TestRecord{}));
  const auto warned = log_.matching("is not UTF-8 text");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "TestConfig: [main] name in " + path_ +
                           " is not UTF-8 text, so it is read with its bad bytes replaced (U+FFFD)"));

  File file(path_, parsed->data);
  TestRecord record = file.baseline();
  record.port = 6001;
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname = B\xfchne\nport=6001\n");
  record.name = "B\xc3\xbchne";
  ASSERT_TRUE(file.save(record));
  EXPECT_EQ(ReadWholeFile(path_), "[main]\nname=B\xc3\xbchne\nport=6001\n");

  std::string many = "[main]\n";
  for (int i = 0; i < 12; ++i) many += "k" + std::to_string(i) + " = \xff\n";
  WriteWholeFile(path_, many);
  logTextProblems(TestSchema::kName, path_, File::read(path_, TestRecord{})->file,
                  TestSchema::keyValues(TestRecord{}));
  EXPECT_EQ(log_.matching("is not UTF-8 text, so it is read").size(), 1u + 8u);
  EXPECT_TRUE(log_.any(path_ + " has 4 more values that are not UTF-8 text"));
}

// One bad line cannot flood the log: long values are cut, with their length.
TEST_F(IniConfigTest, LongValuesAreCutInLogLines) {
  const std::string longValue(100000, '7');
  WriteWholeFile(path_, "[main]\nport=" + longValue + "\nname=" + longValue + "\n");
  auto parsed = File::read(path_, TestRecord{});
  ASSERT_TRUE(parsed);
  logInvalid(TestSchema::kName, parsed->file.document, parsed->report,
             TestSchema::keyValues(TestRecord{}));
  logValues(TestSchema::kName, TestSchema::keyValues(parsed->data));
  const auto refused = log_.matching("[main] port value");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_LT(refused[0].size(), 500u);
  EXPECT_NE(refused[0].find(std::string(kMaxLoggedValueBytes, '7') + "... (100000 bytes)'"),
            std::string::npos);
  for (const std::string& line : log_.matching("")) EXPECT_LT(line.size(), 500u);
}

TEST(IniConfigHelpersTest, FormatValueAndKeyName) {
  EXPECT_EQ(formatValue(0.5), "0.5");
  EXPECT_EQ(formatValue(1000), "1000");
  EXPECT_EQ(formatValue(0.0000001), "1e-07");
  // More digits only where six would give back another number.
  EXPECT_EQ(formatValue(2.0 / 3.0), "0.6666666666666666");
  EXPECT_EQ(formatValue(1.23456789), "1.23456789");
  EXPECT_EQ(formatValue(1.5e-310), "1.5e-310");
  for (const double value : {2.0 / 3.0, 1.23456789, 0.1, 1e300, 4.9e-324})
    EXPECT_EQ(parseReal(formatValue(value)), value) << value;
  EXPECT_EQ(keyName({"system_config", "log_level"}), "[system_config] log_level");
}

}  // namespace
}  // namespace orvex::config
