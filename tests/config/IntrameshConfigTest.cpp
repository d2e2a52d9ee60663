/*
 * Checks how the [intramesh] settings are parsed, completed, taken over from the engine file and
 * saved. The first test feeds in-memory documents to the schema and looks at the report it fills;
 * the fixture tests call loadFromFile on real files in a temporary folder, then compare the loaded
 * data, the log and the file read again from disk. One captured log serves all loads of a fixture
 * test, so it has to be cleared before a load whose messages are judged on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/IntrameshConfig.h"
#include "config/RefusalLog.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace orvex {
namespace {

using config::ParseReport;
using orvex::testing::CapturingLogSink;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

struct BadIntrameshValue {
  const char* key;
  const char* text;
  ConfigValueError error;
};

// Each case is a document with a single key, so exactly one problem may be reported and the parsed
// record must equal the defaults it started from. The text 2147483648 is one above the largest
// signed 32-bit value and is refused, while the closing document uses 2147483647 and is accepted.
TEST(IntrameshConfigSchemaTest, RefusedValuesKeepTheirDefaults) {
  using E = ConfigValueError;
  const BadIntrameshValue cases[] = {
      {"enabled", "perhaps", E::NotBoolean},
      {"raft_endpoint", "fe80::1:7000", E::Ipv6WithoutBrackets},
      {"raft_endpoint", "core-a", E::InvalidHostPort},
      {"raft_endpoint", ":0", E::InvalidHostPort},
      {"raft_endpoint", ":abc", E::InvalidHostPort},
      {"raft_server_id", "0", E::OutOfRange},
      {"raft_server_id", "2147483648", E::OutOfRange},
      {"raft_server_id", "12a", E::TrailingCharacters},
      {"raft_server_id", "x", E::NotANumber},
      {"witness", "2", E::NotBoolean},
      {"audio_encryption_mlkem", "enabled", E::NotBoolean},
  };
  const auto defaults = IntrameshConfigSchema::keyValues(IntrameshConfigData::defaults());
  for (const BadIntrameshValue& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    CapturingLogSink log;
    ParseReport report;
    const auto doc =
        ini::IniDocument::Parse(std::string("[intramesh]\n") + c.key + "=" + c.text + "\n");
    const auto r =
        IntrameshConfigSchema::parseDocument(doc, IntrameshConfigData::defaults(), report);
    EXPECT_EQ(r, IntrameshConfigData::defaults());
    // Asserted because the next line dereferences begin(), which an empty report does not allow.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems.begin()->second, c.error);
    // The helper turns the report into log lines itself, then searches this case's own sink, so a
    // line from an earlier case cannot satisfy it.
    testing::ExpectRefusalLogged(log, IntrameshConfigSchema::kName, doc, report, defaults,
                                 "intramesh", c.key, c.text, c.error);
  }
  ParseReport ok;
  const auto r = IntrameshConfigSchema::parseDocument(
      ini::IniDocument::Parse("[intramesh]\nraft_endpoint=:7400\nraft_server_id=2147483647\n"),
      IntrameshConfigData::defaults(), ok);
  EXPECT_TRUE(ok.problems.empty());
  EXPECT_FALSE(r.raft_endpoint);  // the port-only form is the load's business
  EXPECT_EQ(r.raft_server_id, 2147483647);
}

// The leading :: is needed: inside orvex the plain name testing finds orvex::testing, not
// GoogleTest's namespace.
class IntrameshConfigTest : public ::testing::Test {
 protected:
  IntrameshConfig::Loaded load(const std::string& host = "10.0.0.5") {
    auto loaded = IntrameshConfig::loadFromFile(path_, engine_, host);
    // An EXPECT, since a fatal ASSERT returns void and cannot be used in a function with a result.
    EXPECT_TRUE(loaded);
    return std::move(*loaded);
  }
  ini::IniDocument fileDoc() { return ini::IniDocument::Parse(ReadWholeFile(path_)); }

  // Declared first because the initialisers of path_ and engine_ call it, and members are built in
  // declaration order.
  TempFolder tmp_;
  std::string path_ = tmp_.file("intramesh.ini");
  std::string engine_ = tmp_.file("audio_mixing_engine.ini");
  CapturingLogSink log_;
};

// Neither file exists yet, so the endpoint is put together from the host given to load and port
// 50151, and an id of at least 1 is drawn. Both must be in the file afterwards, or the next start
// would have no id to keep.
TEST_F(IntrameshConfigTest, FirstStartDerivesTheEndpointAndDrawsAnIdOnce) {
  auto loaded = load();
  EXPECT_FALSE(loaded.moved);
  const auto doc = fileDoc();
  EXPECT_EQ(doc.value("intramesh", "enabled"), "true");
  EXPECT_EQ(doc.value("intramesh", "raft_endpoint"), "10.0.0.5:50151");
  const auto id = loaded.cell.read()->data.raft_server_id;
  ASSERT_TRUE(id);
  EXPECT_GE(*id, 1);
  EXPECT_EQ(doc.value("intramesh", "raft_server_id"), std::to_string(*id));
  EXPECT_EQ(doc.value("intramesh", "witness"), "false");
  EXPECT_TRUE(log_.any("IntrameshConfig: raft_endpoint is not set, using 10.0.0.5:50151"));
  EXPECT_TRUE(log_.any("IntrameshConfig: generated raft_server_id=" + std::to_string(*id)));
  EXPECT_EQ(loaded.cell.read()->raftDirectory, tmp_.path() / "raft");

  // The next start keeps the id and draws nothing.
  log_.clear();
  auto again = load();
  EXPECT_EQ(again.cell.read()->data.raft_server_id, id);
  EXPECT_FALSE(log_.any("generated raft_server_id"));
}

struct MigrationCase {
  const char* engine;
  const char* endpoint;  // expected [intramesh] raft_endpoint
  bool moved;
  const char* warning;   // a fragment of an expected WARNING, or null
};

TEST_F(IntrameshConfigTest, FirstStartTakesTheKeysOutOfTheEngineFile) {
  const MigrationCase cases[] = {
      {"[system_config]\nraft_endpoint=:7100\n", "10.0.0.5:7100", true, nullptr},
      {"[system_config]\nraft_port=7200\nraft_endpoint=core-a:7300\n", "core-a:7300", true, nullptr},
      {"[system_config]\nraft_port=7200\n", "10.0.0.5:7200", true, nullptr},
      {"[system_config]\nraft_server_id=0\n", "10.0.0.5:50151", true,
       "IntrameshConfig: [system_config] raft_server_id in "},
      {"[system_config]\nrpc_port=1\n", "10.0.0.5:50151", false, nullptr},
  };
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.engine);
    // The load of the previous case wrote this file; with it gone the next load is a first start
    // again.
    std::filesystem::remove(path_);
    log_.clear();
    WriteWholeFile(engine_, c.engine);
    auto loaded = load();
    EXPECT_EQ(loaded.moved, c.moved);
    EXPECT_EQ(fileDoc().value("intramesh", "raft_endpoint"), c.endpoint);
    EXPECT_TRUE(loaded.cell.read()->data.raft_server_id);
    if (c.warning) {
      EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, c.warning));
      EXPECT_TRUE(log_.any(", so it is not moved"));
    }
  }
  std::filesystem::remove(path_);
  WriteWholeFile(engine_, "[system_config]\nraft_server_id=77\nintermesh_device_name=Studio A\n");
  auto loaded = load();
  EXPECT_EQ(loaded.cell.read()->data.raft_server_id, 77);
  EXPECT_EQ(loaded.cell.read()->data.device_name, "Studio A");
  EXPECT_TRUE(log_.any("IntrameshConfig: moving the raft settings from " + engine_ + " to " +
                       path_));
}

TEST_F(IntrameshConfigTest, EndpointFormsInTheFile) {
  WriteWholeFile(path_, "[intramesh]\nraft_endpoint=:7400\nraft_server_id=5\n");
  load();
  // The port-only form is completed with the host and written back.
  EXPECT_EQ(fileDoc().value("intramesh", "raft_endpoint"), "10.0.0.5:7400");
  // One that cannot be read is not replaced by a derived one, which would
  // give the engine another identity in the mesh: none, an ERROR, and the
  // file left for the operator.
  for (const char* unreadable : {"fe80::1:7000", "10.0.0.5:99999", "core-a"}) {
    SCOPED_TRACE(unreadable);
    WriteWholeFile(path_, std::string("[intramesh]\nraft_endpoint=") + unreadable + "\nraft_server_id=5\n");
    log_.clear();
    EXPECT_FALSE(load().cell.read()->data.raft_endpoint);
    EXPECT_TRUE(log_.has(log::LogSeverity::kError, "holds a raft_endpoint that cannot be read, so none is derived"));
    EXPECT_FALSE(log_.any("raft_endpoint is not set, using"));
    EXPECT_EQ(fileDoc().value("intramesh", "raft_endpoint"), unreadable);
  }
  std::filesystem::remove(path_);
  log_.clear();
  auto noHost = load("");
  EXPECT_FALSE(noHost.cell.read()->data.raft_endpoint);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "IntrameshConfig: raft_endpoint is not set, and the host '' does not start "
                       "with an IP address or hostname, so raft is disabled until it is set"));
  std::filesystem::remove(path_);
  // A bare name such as en0 passes as a host name and is joined to the default port as it stands.
  EXPECT_EQ(load("en0").cell.read()->data.raft_endpoint->toString(), "en0:50151");
}

// An id that is there but cannot be read must not be replaced by a new one:
// that would silently change this engine's identity in the mesh.
TEST_F(IntrameshConfigTest, UnusableStoredIdIsNeverReplaced) {
  WriteWholeFile(path_, "[intramesh]\nraft_endpoint=core-a:7000\nraft_server_id=12x45\n");
  auto refused = load();
  EXPECT_FALSE(refused.cell.read()->data.raft_server_id);
  EXPECT_FALSE(log_.any("generated raft_server_id"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kError, "holds a raft_server_id that cannot be read"));
  EXPECT_EQ(fileDoc().value("intramesh", "raft_server_id"), "12x45");  // left for the operator

  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);  // exists, cannot be read
  log_.clear();
  auto unreadable = load();
  EXPECT_FALSE(unreadable.moved);
  EXPECT_FALSE(unreadable.cell.read()->hasFile());
  EXPECT_FALSE(unreadable.cell.read()->data.raft_server_id);
  EXPECT_FALSE(log_.any("generated raft_server_id"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kError, "so continuing with defaults"));
  // Nothing is stored while the file cannot be read, and the save says so.
  EXPECT_FALSE(unreadable.cell.write()->save());
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // Nor while the file could not be created at the load (its temporary file's
  // place is taken): the drawn id lives in memory only, and the save says so.
  std::filesystem::remove(path_);
  // The inner folder keeps the directory at the temporary name from being empty, so a plain remove
  // cannot clear it out of the way.
  std::filesystem::create_directories(tmp_.path() / "intramesh.ini.tmp" / "taken");
  auto uncreated = load();
  EXPECT_FALSE(uncreated.cell.read()->hasFile());
  // Unlike the unreadable file above, an absent file does lead to a drawn id.
  EXPECT_TRUE(uncreated.cell.read()->data.raft_server_id);
  EXPECT_FALSE(uncreated.cell.write()->save());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A device name has a bound the API keeps (a host name's 255 bytes); a stored
// file with a longer one, written before the bound, loads with the name whole,
// says so, and is saved back whole.
TEST_F(IntrameshConfigTest, ALongStoredDeviceNameIsKeptWholeAndTheApiRefusesOne) {
  struct Case {
    std::size_t bytes;
    std::string problem;
  };
  // 255 bytes is the last length accepted and 256 the first refused.
  for (const Case& c : {Case{255, ""}, Case{256, "device_name is 256 bytes long, longer than the 255 a device name may have"},
                        Case{100'000, "device_name is 100000 bytes long, longer than the 255 a device name may have"}})
    EXPECT_EQ(IntrameshConfig::DeviceNameProblem(std::string(c.bytes, 'n')), c.problem) << c.bytes;

  const std::string name(1000, 'n');
  // Endpoint and id are given in full, so the load has nothing to derive or draw.
  const std::string text = "[intramesh]\nraft_endpoint = core-a:7000\nraft_server_id = 42\ndevice_name = " + name + "\n";
  WriteWholeFile(path_, text);
  auto loaded = load();
  EXPECT_EQ(loaded.cell.read()->data.device_name, name);
  EXPECT_TRUE(log_.any("device_name in " + path_ + " is 1000 bytes long, longer than the 255 a new name may have; "
                           "this engine keeps going by it until another is set"));
  {
    auto guard = loaded.cell.write();
    // Another field is changed, so the save must carry the long name along with it.
    guard->data.witness = true;
    ASSERT_TRUE(guard->save());
  }
  EXPECT_EQ(fileDoc().value("intramesh", "device_name"), name);
}

TEST_F(IntrameshConfigTest, SavingOneChangeKeepsTheRest) {
  const std::string text =
      "; mesh\n[intramesh]\nenabled = true\nraft_endpoint = core-a:7000\nraft_server_id = 42\n"
      "device_name = A\nwitness = false\naudio_encryption_mlkem = false\n";
  WriteWholeFile(path_, text);
  auto loaded = load();
  // A file with every key set is left byte for byte as it was by the load.
  EXPECT_EQ(ReadWholeFile(path_), text);
  {
    auto guard = loaded.cell.write();
    guard->data.witness = true;
    ASSERT_TRUE(guard->save());
  }
  std::string expected = text;
  // The changed line is rewritten without spaces around the equals sign, while the comment, the
  // order and the other lines stay. The 15 is the length of "witness = false".
  expected.replace(expected.find("witness = false"), 15, "witness=true");
  EXPECT_EQ(ReadWholeFile(path_), expected);
}

}  // namespace
}  // namespace orvex
