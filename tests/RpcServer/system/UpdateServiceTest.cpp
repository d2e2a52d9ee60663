// The update service through a real gRPC server and client on loopback, on a
// data folder of its own, with manifests signed by openssl and a stand-in
// systemctl: uploads checked against the signed manifest, the staged
// package, ApplyUpdate and the status.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "update/UpdateInstaller.h"
#include "RpcServer/system/UpdateServiceFactory.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"
#include "system/RunState.h"
#include "update.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using audio_worker::UploadUpdatePackageRequest;
using audio_worker::UploadUpdatePackageResponse;
using orvex::testing::ManifestOf;
using orvex::testing::ReleaseSigningKey;
using orvex::testing::TempFolder;
using orvex::testing::UpdateSigner;
using namespace std::chrono_literals;

// The length is repeated as the literal 7 in Manifest() and in the expected error texts, and the
// tests split the text into "pack" and "age", so content of another length has to be changed in
// all those places.
constexpr const char* kContent = "package";  // 7 bytes
// It has the 24 characters of a real package id, so ApplyUpdate refuses it because no package
// carries it and not because of its form.
constexpr const char* kUnknownId = "000000000000000000000000";

// Writes a shell script that ignores its arguments and exits with the given status. Calling it
// again overwrites the same file, which lets a test switch between a start that works (0) and one
// that fails (1) halfway through. The owner needs the execute bit, since a newly written file is
// not executable.
void StandInSystemctl(const fs::path& folder, int status) {
  const fs::path path = folder / "systemctl";
  orvex::testing::WriteWholeFile(path.string(), "#!/bin/sh\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Server and test share one process: uploads and status go through the stub, while the run mode,
// storage folder, systemctl folders and update status are set by direct calls. These settings are
// global to the process, so SetUp puts them in a known state before the server starts, TearDown
// puts them back, and two of these tests cannot run side by side in one process.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body is not run, but TearDown still is, which
    // is why TearDown checks server_ before using it.
    if (ReleaseSigningKey().empty()) GTEST_SKIP() << "the build has a real release key, so nothing can be signed here";
    saved_ = OrvexCoreUtilities::storageFolderOverride();
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    // Uploads are refused in Console mode, as the last test of this fixture shows, so the other
    // tests need Service mode.
    orvex::SetRunMode(orvex::RunMode::Service);
    tools_ = scratch_.path() / "tools";
    fs::create_directories(tools_);
    StandInSystemctl(tools_, 0);
    // The list names just the tools folder, so an ApplyUpdate in a test runs the script written
    // above and not the systemctl of the machine.
    orvex::update::SetSystemctlFolders({tools_});
    // The status lives outside the service object, so without the reset a new service would begin
    // in the state an earlier test ended in.
    ResetUpdateStatus();
    service_ = MakeUpdateService();
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to port_ by BuildAndStart, so
    // the channel below can only be made after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The server keeps a plain pointer and does not own the service; service_ has to stay alive
    // until the server has shut down.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::UpdateService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // Shutdown waits for running calls and cancels those still open after two seconds, so a stream
    // left open by a failed assertion cannot hang the test run. The service is released only
    // afterwards, when no handler is using it.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    service_.reset();
    OrvexCoreUtilities::setStorageFolderOverride(saved_);
    orvex::update::SetSystemctlFolders({"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"});
    orvex::SetRunMode(orvex::RunMode::Console);
    // A test may end in the INSTALLING state, in which further uploads and installs are refused.
    ResetUpdateStatus();
  }

  // Asks the installer's own detection, so the manifests fit whatever machine the tests run on.
  std::string Arch() const { return orvex::update::DetectCapability().arch; }
  // The hash helper reads a file, so the content goes through one in scratch_. That folder is
  // separate from data_, which keeps the file out of the updates folder whose contents the tests
  // compare.
  std::string Sha256(const std::string& content) const {
    const std::string path = scratch_.file("content");
    orvex::testing::WriteWholeFile(path, content);
    return orvex::testing::Sha256Of(path);
  }
  // Lists one deb package with the hash and size of kContent. The default version 0.6.8 is one
  // step above 0.6.7, the version the tests expect the core to run, so it passes the downgrade
  // check without a flag.
  nlohmann::json Manifest(const std::string& version = "0.6.8", const std::string& file = "core.deb") const {
    return ManifestOf(version, file, Sha256(kContent), 7, "deb", Arch());
  }
  // The first message of an upload of the manifest, signed with the release key.
  UploadUpdatePackageRequest First(const std::string& manifest, const std::string& version = "0.6.8",
                                   const std::string& file = "core.deb") const {
    UploadUpdatePackageRequest first;
    // The service has to hand this number back in its answer, for a refusal as well; the manifest
    // table compares it with 31.
    first.set_user_data(31);
    first.set_manifest(manifest);
    // The signature covers the exact text that is sent. Dumping the JSON a second time with other
    // spacing would give a text this signature does not fit.
    first.set_manifest_signature(release_.Sign(manifest));
    first.set_version(version);
    first.set_file(file);
    return first;
  }
  // Messages after the first carry bytes only; the manifest, version and file name are sent once,
  // at the start.
  static UploadUpdatePackageRequest Piece(const std::string& data) {
    UploadUpdatePackageRequest piece;
    piece.set_data(data);
    return piece;
  }

  // Sends the messages in order and returns the service's answer. A refused upload is reported in
  // the response's error while the gRPC status stays OK, so a status that is not OK counts as a
  // test failure here.
  UploadUpdatePackageResponse Upload(const std::vector<UploadUpdatePackageRequest>& messages) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    UploadUpdatePackageResponse response;
    auto writer = stub_->UploadUpdatePackage(&context, &response);
    for (const auto& message : messages) {
      // Write returns false once the stream is closed, for instance when the service has refused
      // the first message and answered early. That is no error for the helper: the answer is still
      // collected through Finish.
      if (!writer->Write(message)) break;
    }
    // Marks the end of the package. An upload that stops short can only be told from a slow one at
    // this point.
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  // The whole package in two pieces, the first with the manifest.
  UploadUpdatePackageResponse UploadPackage(const std::string& version = "0.6.8") {
    UploadUpdatePackageRequest first = First(Manifest(version).dump(), version);
    first.set_data("pack");
    // Lets the helper upload any version, including one at or below the running 0.6.7, which would
    // be refused without the flag.
    first.set_allow_downgrade(true);
    return Upload({first, Piece("age")});
  }

  // This is a call of its own, so it can also be made while an upload stream is still open, which
  // the tests use to wait for a state.
  audio_worker::GetUpdateStatusResponse Status() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::GetUpdateStatusResponse response;
    EXPECT_TRUE(stub_->GetUpdateStatus(&context, {}, &response).ok());
    return response;
  }
  audio_worker::ApplyUpdateResponse Apply(const std::string& id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::ApplyUpdateRequest request;
    request.set_user_data(8);
    request.set_package_id(id);
    audio_worker::ApplyUpdateResponse response;
    EXPECT_TRUE(stub_->ApplyUpdate(&context, request, &response).ok());
    // The number sent must come back with every answer, refusals included, so the check sits in
    // the helper.
    EXPECT_EQ(response.user_data(), 8);
    return response;
  }
  // Returns the names directly inside the updates folder. With the error code overloads a folder
  // that does not exist gives an empty set instead of an exception, so "no folder" and "nothing in
  // it" look the same to the tests.
  std::set<std::string> UpdatesFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(orvex::update::UpdatesDir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  }

  TempFolder data_;
  TempFolder scratch_;
  fs::path tools_;
  std::string saved_;
  const UpdateSigner release_{ReleaseSigningKey()};
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::UpdateService::Stub> stub_;
  int port_ = 0;
};

TEST_F(UpdateServiceTest, ManifestsNotSignedByTheReleaseKeyAndForeignBytesStageNothing) {
  const std::string manifest = Manifest().dump();
  // Built without a key argument, unlike release_, so its signatures are well formed but do not
  // fit the release key.
  const UpdateSigner other;
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::string content;
    std::string error;
    audio_worker::UpdateState state;
  };
  const std::string signature = release_.Sign(manifest);
  std::string changed = manifest;
  // Offset 4 from the start of "0.6.8" is the digit 8, so the text now says 0.6.9. It has the same
  // length and is still valid JSON, which leaves the signature as the one thing that is wrong.
  changed[changed.find("0.6.8") + 4] = '9';
  const std::string mismatch = "the manifest signature does not match the Orvex release key";
  // The signature is checked over raw bytes, so a trailing newline is refused even though the JSON
  // means the same. An Ed25519 signature has 64 bytes, which is 88 base64 characters; cut to 87 it
  // fails as malformed and not as a mismatch. "pockage" has the right 7 bytes, so only the hash
  // can catch it, and since its bytes were already being received the state ends as FAILED and not
  // IDLE.
  const Case cases[] = {
      {"no signature", manifest, "", kContent, "the manifest signature is not a base64 Ed25519 signature",
       audio_worker::UPDATE_STATE_IDLE},
      {"one byte changed", changed, signature, kContent, mismatch, audio_worker::UPDATE_STATE_IDLE},
      {"white space added", manifest + "\n", signature, kContent, mismatch, audio_worker::UPDATE_STATE_IDLE},
      {"another key", manifest, other.Sign(manifest), kContent, mismatch, audio_worker::UPDATE_STATE_IDLE},
      {"87 characters", manifest, signature.substr(0, 87), kContent,
       "the manifest signature is not a base64 Ed25519 signature", audio_worker::UPDATE_STATE_IDLE},
      {"bytes not matching the SHA-256", manifest, signature, "pockage",
       "the package does not match the SHA-256 in the signed manifest", audio_worker::UPDATE_STATE_FAILED},
  };
  for (const Case& c : cases) {
    // Without this the state left by one row could be taken for the result of the next.
    ResetUpdateStatus();
    UploadUpdatePackageRequest first;
    first.set_user_data(4);
    first.set_manifest(c.manifest);
    first.set_manifest_signature(c.signature);
    first.set_version("0.6.8");
    first.set_file("core.deb");
    first.set_data(c.content);
    const UploadUpdatePackageResponse response = Upload({first});
    EXPECT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error(), c.error) << c.name;
    EXPECT_EQ(response.user_data(), 4) << c.name;
    EXPECT_TRUE(response.package_id().empty()) << c.name;
    const auto status = Status();
    EXPECT_EQ(status.state(), c.state) << c.name;
    // Looks for the finished package as well as the ".part" name used while receiving: a refusal
    // may leave neither.
    EXPECT_EQ(UpdatesFiles().count("core.deb") + UpdatesFiles().count("core.deb.part"), 0u) << c.name;
    EXPECT_EQ(Apply(kUnknownId).error(), "no uploaded package has that id; upload it again") << c.name;
  }
  const auto events = SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0);
  std::size_t refusals = 0;
  for (const auto& event : events) refusals += event.title == "Update package refused" ? 1 : 0;
  // The event log is shared by the whole process and may hold refusals from other tests, so the
  // count has a lower bound and no exact value. Five is the number of rows above refused over
  // their signature.
  EXPECT_GE(refusals, 5u);
}

TEST_F(UpdateServiceTest, EachUploadIsCheckedAgainstItsManifestEntry) {
  const std::string sha = Sha256(kContent);
  nlohmann::json two = Manifest("0.6.8", "first.deb");
  // Both releases now carry version 0.6.8, and core.deb is in the second one only. The row expects
  // "no package named core.deb", which pins that the first release of that version decides and
  // later ones are not searched.
  two["releases"].push_back(Manifest("0.6.8", "core.deb")["releases"][0]);
  nlohmann::json schema2 = Manifest();
  schema2["schema"] = 2;
  nlohmann::json no_schema = Manifest();
  no_schema.erase("schema");
  nlohmann::json upper = Manifest();
  // Upper-cases the hex letters of the hash in place; digits stay as they are. The row expects the
  // package to be staged, so the comparison has to ignore case.
  for (char& c : upper["releases"][0]["packages"][0]["sha256"].get_ref<std::string&>()) c = std::toupper(c);
  const std::string needs = ", but this core needs linux/" + Arch() + "/deb";
  // Has a name because the status check in the loop below also compares against it.
  const std::string full = "more data was sent than the manifest lists for core.deb";
  struct Case {
    const char* name;
    std::string manifest;
    std::string version;
    // The path in the manifest may have folders, but the file is stored under its last part:
    // "pool/main/core.deb" becomes "core.deb". "pool/" has no last part, and ".." is refused even
    // inside a name such as "a..b.deb".
    std::string file;
    // The running version is 0.6.7. With false, 0.6.7 itself and 0.6.6 are both refused; with
    // true, 0.6.7 can be staged again.
    bool allow_downgrade;
    // The first piece travels with the manifest and each further one in its own message. The list
    // must not be empty, since front() is taken; a row that sends no bytes uses one empty string.
    std::vector<std::string> pieces;
    std::string error;  // empty: staged
    std::string stored;
  };
  // 536870912 is 512 * 1024 * 1024, the largest size accepted, so that row gets as far as counting
  // the 7 bytes received; one more is refused from the manifest alone. "pack" and "ages" make 8
  // bytes against the 7 listed, and "packages" sends the same 8 in a single message, so the
  // surplus is found in a first piece as well as in a later one.
  const std::vector<Case> cases = {
      {"a JSON array", "[]", "0.6.8", "core.deb", false, {kContent}, "the manifest is not valid JSON", ""},
      {"schema 2", schema2.dump(), "0.6.8", "core.deb", false, {kContent},
       "the manifest schema is not supported by this core", ""},
      {"schema missing", no_schema.dump(), "0.6.8", "core.deb", false, {kContent},
       "the manifest schema is not supported by this core", ""},
      {"two releases of one version", two.dump(), "0.6.8", "core.deb", false, {kContent},
       "release 0.6.8 in the manifest has no package named core.deb", ""},
      {"platform", ManifestOf("0.6.8", "core.deb", sha, 7, "deb", Arch(), "mac").dump(), "0.6.8", "core.deb", false,
       {kContent}, "the package is for mac/" + Arch() + "/deb" + needs, ""},
      {"arch", ManifestOf("0.6.8", "core.deb", sha, 7, "deb", "mips").dump(), "0.6.8", "core.deb", false,
       {kContent}, "the package is for linux/mips/deb" + needs, ""},
      {"kind", ManifestOf("0.6.8", "core.deb", sha, 7, "rpm", Arch()).dump(), "0.6.8", "core.deb", false,
       {kContent}, "the package is for linux/" + Arch() + "/rpm" + needs, ""},
      {"536870912 bytes", ManifestOf("0.6.8", "core.deb", sha, 536870912, "deb", Arch()).dump(), "0.6.8",
       "core.deb", false, {kContent}, "received 7 bytes, but the manifest lists 536870912", ""},
      {"536870913 bytes", ManifestOf("0.6.8", "core.deb", sha, 536870913, "deb", Arch()).dump(), "0.6.8",
       "core.deb", false, {kContent}, "the package is larger than 512 MiB", ""},
      {"one byte more", Manifest().dump(), "0.6.8", "core.deb", false, {"pack", "ages"}, full, ""},
      {"one byte more at once", Manifest().dump(), "0.6.8", "core.deb", false, {"packages"}, full, ""},
      {"one byte less", Manifest().dump(), "0.6.8", "core.deb", false, {"pack", "ag"},
       "received 6 bytes, but the manifest lists 7", ""},
      {"nothing sent but the manifest", Manifest().dump(), "0.6.8", "core.deb", false, {""},
       "received 0 bytes, but the manifest lists 7", ""},
      {"upper-case SHA-256", upper.dump(), "0.6.8", "core.deb", false, {"pack", "age"}, "", "core.deb"},
      {"file with ..", Manifest("0.6.8", "../core.deb").dump(), "0.6.8", "../core.deb", false, {kContent},
       "the package file name is not valid", ""},
      {"file with .. inside", Manifest("0.6.8", "a..b.deb").dump(), "0.6.8", "a..b.deb", false, {kContent},
       "the package file name is not valid", ""},
      {"empty file", Manifest().dump(), "0.6.8", "", false, {kContent}, "the package file name is not valid", ""},
      {"a folder name", Manifest("0.6.8", "pool/").dump(), "0.6.8", "pool/", false, {kContent},
       "the package file name is not valid", ""},
      {"file in a folder", Manifest("0.6.8", "pool/main/core.deb").dump(), "0.6.8", "pool/main/core.deb", false,
       {kContent}, "", "core.deb"},
      {"the running version", Manifest("0.6.7").dump(), "0.6.7", "core.deb", false, {kContent},
       "this core already runs 0.6.7, which is not older than 0.6.7", ""},
      {"an older version", Manifest("0.6.6").dump(), "0.6.6", "core.deb", false, {kContent},
       "this core already runs 0.6.7, which is not older than 0.6.6", ""},
      {"the running version allowed", Manifest("0.6.7").dump(), "0.6.7", "core.deb", true, {kContent}, "",
       "core.deb"},
  };
  for (const Case& c : cases) {
    ResetUpdateStatus();
    // A package staged by the previous row would otherwise still be there and spoil the comparison
    // of the folder's contents at the end of the loop.
    fs::remove_all(orvex::update::UpdatesDir());
    std::vector<UploadUpdatePackageRequest> messages;
    UploadUpdatePackageRequest first = First(c.manifest, c.version, c.file);
    first.set_allow_downgrade(c.allow_downgrade);
    first.set_data(c.pieces.front());
    messages.push_back(first);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) messages.push_back(Piece(c.pieces[i]));
    const UploadUpdatePackageResponse response = Upload(messages);
    EXPECT_EQ(response.user_data(), 31) << c.name;
    EXPECT_EQ(response.error(), c.error) << c.name;
    EXPECT_EQ(response.ok(), c.error.empty()) << c.name;
    const auto status = Status();
    std::set<std::string> expected;
    if (c.error.empty()) {
      EXPECT_EQ(response.version(), c.version) << c.name;
      EXPECT_EQ(response.package_id().size(), 24u) << c.name;
      // An id is 24 lower-case hex digits.
      EXPECT_EQ(response.package_id().find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
      EXPECT_EQ(status.state(), audio_worker::UPDATE_STATE_STAGED) << c.name;
      EXPECT_EQ(status.message(), "ready to install " + c.version) << c.name;
      EXPECT_EQ(status.target_version(), c.version) << c.name;
      expected.insert(c.stored);
      EXPECT_EQ(orvex::testing::ReadWholeFile((orvex::update::UpdatesDir() / c.stored).string()), kContent);
    } else if (c.error.rfind("received ", 0) == 0 || c.error == full) {
      EXPECT_EQ(status.state(), audio_worker::UPDATE_STATE_FAILED) << c.name;
      EXPECT_EQ(status.message(), c.error) << c.name;
      EXPECT_EQ(status.target_version(), "0.6.8") << c.name;
    } else {
      EXPECT_EQ(status.state(), audio_worker::UPDATE_STATE_IDLE) << c.name;
    }
    // For a refused row the expected set is empty, so a partial file left behind fails here too.
    EXPECT_EQ(UpdatesFiles(), expected) << c.name;
  }
}

TEST_F(UpdateServiceTest, OneUploadAtATimeAndANewOneClearsTheStagedPackage) {
  const auto staged = UploadPackage();
  ASSERT_TRUE(staged.ok()) << staged.error();

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  UploadUpdatePackageResponse first_response;
  auto first = stub_->UploadUpdatePackage(&context, &first_response);
  UploadUpdatePackageRequest opening = First(Manifest("0.6.9", "next.deb").dump(), "0.6.9", "next.deb");
  opening.set_data("pack");
  ASSERT_TRUE(first->Write(opening));
  // Write returns when the message has been handed to gRPC, not when the service has handled it.
  // Without waiting for RECEIVING, the checks below could run before the upload has begun.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Status().state() == audio_worker::UPDATE_STATE_RECEIVING; },
                                        5s));
  EXPECT_EQ(Status().message(), "receiving next.deb");
  // The earlier package is gone from the folder and can no longer be applied.
  EXPECT_EQ(UpdatesFiles(), (std::set<std::string>{"next.deb.part"}));
  EXPECT_EQ(Apply(staged.package_id()).error(), "no uploaded package has that id; upload it again");

  // Refusing this upload must not disturb the open one, which is completed below with its
  // remaining 3 bytes.
  const auto second = UploadPackage();
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "another update package is being received");

  ASSERT_TRUE(first->Write(Piece("age")));
  first->WritesDone();
  ASSERT_TRUE(first->Finish().ok());
  EXPECT_TRUE(first_response.ok()) << first_response.error();
  EXPECT_EQ(first_response.version(), "0.6.9");

  const auto third = UploadPackage();
  EXPECT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(UpdatesFiles(), (std::set<std::string>{"core.deb"}));
}

TEST_F(UpdateServiceTest, AnUploadTheClientCancelsFailsAsShortAndFreesTheSlot) {
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    UploadUpdatePackageResponse response;
    auto writer = stub_->UploadUpdatePackage(&context, &response);
    UploadUpdatePackageRequest first = First(Manifest().dump());
    first.set_data("pack");
    ASSERT_TRUE(writer->Write(first));
    // Without this wait the cancellation could overtake the first message, and there would be no
    // upload in progress to fail.
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return Status().state() == audio_worker::UPDATE_STATE_RECEIVING; }, 5s));
    // After a cancellation the client gets a status that is not OK and no usable response, so the
    // outcome is read through GetUpdateStatus instead.
    context.TryCancel();
    EXPECT_FALSE(writer->Finish().ok());
  }
  // The server learns of the cancellation in its own time, after the client's Finish has returned,
  // so the state is polled.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Status().state() == audio_worker::UPDATE_STATE_FAILED; }, 5s));
  EXPECT_EQ(Status().message(), "received 4 bytes, but the manifest lists 7");
  EXPECT_TRUE(UpdatesFiles().empty());
  // The slot is free again once the cancelled reader is gone.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return UploadPackage().ok(); }, 5s));
}

TEST_F(UpdateServiceTest, ApplyStartsTheInstallerOnceAndAFailedStartCanBeRetried) {
  const auto staged = UploadPackage();
  ASSERT_TRUE(staged.ok()) << staged.error();

  // A wrong id must leave the staged package as it was, because the same package is applied
  // further down.
  auto wrong = Apply(kUnknownId);
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "no uploaded package has that id; upload it again");
  EXPECT_EQ(Status().state(), audio_worker::UPDATE_STATE_STAGED);

  // The service looks systemctl up by folder, so rewriting the script is enough to make the next
  // start fail.
  StandInSystemctl(tools_, 1);
  auto failed = Apply(staged.package_id());
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.core_will_restart());
  EXPECT_EQ(failed.error(), "systemctl could not start orvex-core-update.service");
  EXPECT_EQ(Status().state(), audio_worker::UPDATE_STATE_FAILED);
  EXPECT_EQ(Status().message(), "systemctl could not start orvex-core-update.service");
  // A pending file left after a failed start would claim an installation that never began.
  EXPECT_FALSE(fs::exists(orvex::update::PendingInstallFile()));

  // The same package id is used again without a new upload: a failed start keeps the package.
  StandInSystemctl(tools_, 0);
  auto started = Apply(staged.package_id());
  EXPECT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started.core_will_restart());
  const auto status = Status();
  EXPECT_EQ(status.state(), audio_worker::UPDATE_STATE_INSTALLING);
  EXPECT_EQ(status.message(), "installing 0.6.8");
  EXPECT_TRUE(fs::exists(orvex::update::PendingInstallFile()));
  EXPECT_TRUE(fs::exists(orvex::update::LauncherHandoffFile())) << "the update unit takes the package from it";

  // Once an installation has started, both a second ApplyUpdate and a new upload are refused with
  // the same text.
  EXPECT_EQ(Apply(staged.package_id()).error(), "an update is already being installed");
  EXPECT_EQ(UploadPackage().error(), "an update is already being installed");
}

TEST_F(UpdateServiceTest, ACoreStartedByHandReportsItsCapabilityAndTakesNoUpload) {
  // The server was started in Service mode, so this also shows that the mode is looked up for each
  // call and not fixed when the service is made.
  orvex::SetRunMode(orvex::RunMode::Console);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  audio_worker::GetUpdateCapabilityRequest request;
  request.set_user_data(12);
  audio_worker::GetUpdateCapabilityResponse capability;
  ASSERT_TRUE(stub_->GetUpdateCapability(&context, request, &capability).ok());
  EXPECT_EQ(capability.user_data(), 12);
  EXPECT_EQ(capability.platform(), "linux");
  EXPECT_EQ(capability.arch(), Arch());
  EXPECT_EQ(capability.package_kind(), "");
  EXPECT_EQ(capability.run_mode(), audio_worker::UPDATE_RUN_MODE_CONSOLE);
  EXPECT_FALSE(capability.can_self_update());
  EXPECT_EQ(capability.current_version(), "0.6.7");
  // The same 512 MiB limit that the manifest table tries from both sides.
  EXPECT_EQ(capability.max_package_bytes(), 536870912);
  const auto upload = UploadPackage();
  EXPECT_FALSE(upload.ok());
  // The refusal must repeat the reason the capability gives, whatever its wording. The manifest
  // and signature of this upload are valid, so the run mode is what stops it.
  EXPECT_EQ(upload.error(), capability.reason());
  EXPECT_EQ(Status().state(), audio_worker::UPDATE_STATE_IDLE);
}

}  // namespace
