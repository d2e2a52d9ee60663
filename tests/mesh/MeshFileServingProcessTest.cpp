// Another core copying from the engine that serves a core: three real engines
// in network namespaces, their gRPC ports on mutual TLS with certificates of
// one CA naming each core's URI; A is the active of a failover group with B
// as its standby. A python3-grpcio client in B's namespace, presenting B's
// certificate, lists A's recordings and fetches a file in 256 KiB messages
// and a recording in byte ranges while A writes it, follows A's transcript
// journal and takes its security settings; what is not A's to give, or asked
// by whom A doesn't know, is refused, and A serves on.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh/MeshEngineFixture.h"
#include "audio_files.grpc.pb.h"
#include "audio_recording.grpc.pb.h"
#include "support/ApiKeys.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFilesClient = "mesh/mesh_files_client.py";
constexpr std::int64_t kRecordingId = 41;
constexpr std::size_t kHeadBytes = 65536;

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

class MeshFileServing : public MeshEngines {
 protected:
  // The client in B's namespace, calling A with the certificate of the folder
  // (and the API key, when not "-").
  orvex::testing::ShellCommandResult Peer(const std::string& folder, const std::vector<std::string>& args,
                                          const std::string& api_key = "-", int target = 0) {
    std::vector<std::string> all{cores_[static_cast<std::size_t>(target)]->GrpcEndpoint(), ca_ + "/ca.crt",
                                 folder + "/grpc.crt", folder + "/grpc.key", api_key};
    all.insert(all.end(), args.begin(), args.end());
    return orvex::testing::PythonClient::Run(kFilesClient, all, 60s, hub_->Name(1));
  }
  orvex::testing::ShellCommandResult AsB(const std::vector<std::string>& args) { return Peer(b_folder_, args); }
  // Fetches [offset, offset + length) of the selected file into out.
  orvex::testing::ShellCommandResult Fetch(const std::string& field, const std::string& value, std::uint64_t offset,
                                           std::uint64_t length, const std::string& out) {
    return AsB({"fetch", "1", field, value, std::to_string(offset), std::to_string(length), out});
  }
  // The listed size of the recording file, and whether A says it is being written.
  std::pair<std::uint64_t, bool> Listed(const std::string& path) {
    const auto listed = AsB({"list", "1"});
    for (const std::string& line : orvex::testing::OutputLines(listed.out, "file " + path + " ")) {
      std::istringstream fields(line.substr(6 + path.size()));
      std::uint64_t size = 0;
      int in_progress = 0;
      fields >> size >> in_progress;
      return {size, in_progress == 1};
    }
    ADD_FAILURE() << "not listed: " << path << "\n" << listed.out << listed.err;
    return {0, false};
  }
  audio_worker::AudioRecordingStatus Recording() { return RecordingStatus(*recordings_, kRecordingId); }

  std::string ca_;
  std::string b_folder_;
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> recordings_;
};

TEST_F(MeshFileServing, APeerCoreCopiesAFileAndARecordingBeingWrittenAndNothingElse) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  orvex::testing::TempFolder authority;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority.path().string()), "");
  ca_ = authority.path().string();
  prepare_ = [ca = ca_](int i, const orvex::testing::TempFolder& data) { GiveCertificate(ca, i, data, "filecore"); };
  Make(3);
  if (IsSkipped()) return;
  Core& a = *cores_[0];
  ASSERT_TRUE(a.engine().WaitAudioStarted()) << a.engine().Log();
  FormMesh();
  b_folder_ = cores_[1]->engine().data().path().string();
  ASSERT_TRUE(WaitUntil([&] { return a.State().member_core_uris_size() == 3; }, kSettle)) << a.State().ShortDebugString();

  // A serves core 1 as the active of its group, B stands by; groups that
  // can't be are refused first.
  struct Group {
    std::int32_t primary, standby, witness;
    std::string virtual_ip;
    std::string error;
  };
  const std::vector<Group> groups{
      {1, 1, 0, "", "the standby must be another core"},
      {1, 7, 0, "", "both the primary and the standby must be members of the mesh"},
      {1, 2, 2, "", "the witness must be another core than the primary and the standby"},
      {1, 2, 3, "fe80::1", "virtual_ip must be an IPv4 address, optionally with /prefix"},
      {1, 2, 3, "10.0.0.5/abc", "virtual_ip's prefix length must be a number from 0 to 32, not \"abc\""},
      {1, 2, 3, "10.0.0.5/33", "virtual_ip's prefix length must be a number from 0 to 32, not \"33\""},
      {1, 2, 3, "", ""},
  };
  for (const Group& wanted : groups) {
    audio_worker::SetFailoverGroupRequest request;
    auto& group = *request.mutable_group();
    group.set_core_id(1);
    group.set_primary_instance_id(wanted.primary);
    group.set_standby_instance_id(wanted.standby);
    group.set_witness_instance_id(wanted.witness);
    group.set_virtual_ip(wanted.virtual_ip);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(a.mesh().SetFailoverGroup(&context, request, &response).ok());
    EXPECT_EQ(response.error(), wanted.error) << wanted.standby;
    EXPECT_EQ(Ok(response), wanted.error.empty());
  }
  ASSERT_TRUE(WaitUntil([&] { return a.State().failover_groups().contains(1); }, kSettle));

  // A records into its recordings folder; a 600000-byte take and a link to it lie there too.
  ASSERT_TRUE(a.engine().WaitForLog("AudioRecordingManager enabled successfully", 20s)) << a.engine().Log();
  const std::string root = a.engine().data().file("recordings");
  std::filesystem::create_directories(root);
  const std::string big = root + "/big.wav";
  {
    std::mt19937 random(7);
    std::string bytes(600000, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(big, std::ios::binary) << bytes;
  }
  std::filesystem::create_symlink(big, root + "/linked.wav");
  recordings_ = audio_worker::AudioRecordingService::NewStub(a.engine().Channel());
  // A relative template, opening with a placeholder: its takes lie in the recordings folder.
  ASSERT_EQ(AddWavRecording(*recordings_, kRecordingId, "Peer Take", "{RecordingName}-{RecordingId}"),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The recording folder counts once A's configuration copy names it.
  ASSERT_TRUE(WaitUntil([&] { return AsB({"list", "1"}).out.find("file " + big + " 600000 0") != std::string::npos; },
                        kSettle))
      << AsB({"list", "1"}).out << LinesWith(a.engine().Log(), "IntermeshConfigurationService");

  // Only the active of a group publishes its configuration: C, a core of its own, doesn't.
  {
    const audio_worker::MeshState state = a.State();
    EXPECT_FALSE(state.cores().at(1).configuration().empty());
    const auto c = state.cores().find(3);
    EXPECT_TRUE(c == state.cores().end() || c->second.configuration().empty());
  }

  orvex::testing::TempFolder copies;
  const std::string whole = copies.file("big.wav");
  const auto fetched = Fetch("recording_path", big, 0, 0, whole);
  EXPECT_EQ(orvex::testing::OutputLines(fetched.out, "chunks"), std::vector<std::string>{"chunks 262144,262144,75712"})
      << fetched.out << fetched.err;
  EXPECT_EQ(orvex::testing::OutputLines(fetched.out, "sizes"), std::vector<std::string>{"sizes 600000,0,0"});
  const std::string digest = "sha256 " + orvex::testing::Sha256Of(big);
  EXPECT_EQ(orvex::testing::OutputLines(fetched.out, "sha256"), std::vector<std::string>{digest});

  // C, a core of its own in no group, keeps no journal for others; B, a standby, serves no core.
  const auto alone = Peer(b_folder_, {"call", "FetchMeshTranscripts", R"({"core_id": 3})"}, "-", 2);
  EXPECT_EQ(orvex::testing::OutputLines(alone.out, "status"),
            std::vector<std::string>{"status FAILED_PRECONDITION this instance isn't core 3's active one"})
      << alone.out << alone.err;
  const auto standby = Peer(cores_[2]->engine().data().path().string(), {"call", "ListMeshRecordings", R"({"core_id": 2})"},
                            "-", 1);
  EXPECT_EQ(orvex::testing::OutputLines(standby.out, "status"),
            std::vector<std::string>{"status FAILED_PRECONDITION this core doesn't serve core 2"})
      << standby.out << standby.err;

  // Ranges: from an offset on, and past the end (only the size comes).
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> ranges{
      {5, 10, "chunks 10"}, {599990, 0, "chunks 10"}, {600000, 0, "chunks 0"}, {700000, 5, "chunks 0"}};
  for (const auto& [offset, length, chunks] : ranges) {
    const auto part = Fetch("recording_path", big, offset, length, copies.file("range"));
    EXPECT_EQ(orvex::testing::OutputLines(part.out, "chunks"), std::vector<std::string>{chunks}) << offset << part.out;
    EXPECT_EQ(orvex::testing::OutputLines(part.out, "sizes"), std::vector<std::string>{"sizes 600000"}) << offset;
  }

  // The transcripts and the security settings go to B, A's standby, too.
  const auto transcripts =
      AsB({"call", "FetchMeshTranscripts", R"({"core_id": 1, "origin": "", "after_sequence": 0, "wait_ms": 50})"});
  EXPECT_NE(transcripts.out.find(R"("restart": true)"), std::string::npos) << transcripts.out << transcripts.err;
  const auto listed_transcripts = AsB({"call", "ListMeshTranscripts", R"({"core_id": 1})"});
  EXPECT_EQ(orvex::testing::OutputLines(listed_transcripts.out, "answer").size(), 1u) << listed_transcripts.out;
  // A listing longer than a page goes on page by page, each after the last
  // path of the one before: 6000 transcripts of long names are more than one
  // page holds (a client takes 4 MiB in one message by default, and the
  // listing has no other bound), so the first page says more follow.
  {
    const std::filesystem::path folder = a.engine().data().path() / "transcripts" / "many";
    std::filesystem::create_directories(folder);
    constexpr int kMany = 6000;
    for (int i = 0; i < kMany; ++i) {
      char number[8];
      std::snprintf(number, sizeof number, "%05d", i);
      std::ofstream(folder / (std::string(200, 't') + number + ".txt"));
    }
    std::vector<std::string> paths;
    std::string after;
    int pages = 0;
    for (bool more = true; more && pages < 10; ++pages) {
      const auto page = AsB({"call", "ListMeshTranscripts",
                             nlohmann::json{{"core_id", 1}, {"after_path", after}}.dump()});
      const auto answer = orvex::testing::OutputLines(page.out, "answer ");
      ASSERT_EQ(answer.size(), 1u) << page.out << page.err;
      const nlohmann::json listed = nlohmann::json::parse(answer[0].substr(7));
      more = listed.value("more", false);
      for (const auto& file : listed.value("files", nlohmann::json::array()))
        if (file["path"].get<std::string>().starts_with("many/")) paths.push_back(file["path"]);
      ASSERT_FALSE(paths.empty());
      EXPECT_GT(paths.back(), after);
      after = paths.back();
      EXPECT_LE(answer[0].size(), 3u << 20) << "a page of JSON text, longer than the page it shows";
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kMany));
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "a file listed twice";
    std::filesystem::remove_all(folder);
  }
  const auto bundle = AsB({"call", "FetchSecurityBundle", R"({"core_id": 1, "instance_id": 2})"});
  EXPECT_NE(bundle.out.find("ca_certificates_pem"), std::string::npos) << bundle.out << bundle.err;
  EXPECT_EQ(bundle.out.find("for_witness"), std::string::npos) << "the standby gets the full part";
  EXPECT_TRUE(a.engine().WaitForLog("FetchSecurityBundle: sent core 1's security settings to standby 2", 10s));
  const auto posing = AsB({"call", "FetchSecurityBundle", R"({"core_id": 1, "instance_id": 3})"});
  EXPECT_EQ(orvex::testing::OutputLines(posing.out, "status"),
            std::vector<std::string>{
                "status PERMISSION_DENIED the caller's certificate doesn't belong to instance 3"})
      << posing.out << posing.err;

  // The recording, copied in ranges while A writes it, then its head again after the stop.
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::StartAudioRecordingRequest start;
    start.add_recording_id(kRecordingId);
    audio_worker::StartAudioRecordingResponse started;
    ASSERT_TRUE(recordings_->StartAudioRecording(&context, start, &started).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return !Recording().current_file_path().empty(); }, 20s));
  const std::string take = Recording().current_file_path();
  const std::string copy = copies.file("take.wav");
  std::uint64_t held = 0;
  for (int range = 0; range < 2; ++range) {
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(take) > held + 20000; }, 20s)) << SizeOf(take);
    const auto [size, in_progress] = Listed(take);
    EXPECT_TRUE(in_progress) << "A is writing " << take;
    ASSERT_GT(size, held);
    const auto part = Fetch("recording_path", take, held, size - held, copy);
    ASSERT_EQ(orvex::testing::OutputLines(part.out, "sha256").size(), 1u) << part.out << part.err;
    held = size;
  }
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::StopAudioRecordingRequest stop;
    stop.add_recording_id(kRecordingId);
    audio_worker::StopAudioRecordingResponse stopped;
    ASSERT_TRUE(recordings_->StopAudioRecording(&context, stop, &stopped).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return !Listed(take).second; }, 20s)) << "still being written";
  const std::uint64_t final_size = Listed(take).first;
  ASSERT_GE(final_size, held);
  Fetch("recording_path", take, held, final_size - held, copy);
  Fetch("recording_path", take, 0, std::min<std::uint64_t>(final_size, kHeadBytes), copy);
  EXPECT_EQ(SizeOf(copy), SizeOf(take));
  EXPECT_EQ(orvex::testing::Sha256Of(copy), orvex::testing::Sha256Of(take));

  // Refused: what A's configuration doesn't name, a link, "..", an administrator's
  // key, and a certificate of the CA naming a core that is no member.
  orvex::testing::TempFolder stranger;
  MakeCoreCertificate(ca_, stranger.path().string(), "stranger", NamespaceHub::Address(1));
  const std::string admin_key = orvex::testing::CreateApiKey(a.engine().Channel(), audio_worker::AUTH_ROLE_ADMIN);
  ASSERT_FALSE(admin_key.empty());
  struct Refusal {
    std::string folder;
    std::string api_key;
    std::string field;
    std::string value;
    std::string status;
  };
  const std::vector<Refusal> refusals{
      {b_folder_, "-", "path", big, "status PERMISSION_DENIED core 1's configuration doesn't name that file"},
      {b_folder_, "-", "recording_path", root + "/linked.wav", "status NOT_FOUND can't read " + root + "/linked.wav"},
      {b_folder_, "-", "recording_path", root + "/../rec/big.wav",
       "status PERMISSION_DENIED the recording path isn't plain"},
      {b_folder_, admin_key, "recording_path", big, "status PERMISSION_DENIED"},
      {stranger.path().string(), "-", "recording_path", big,
       "status PERMISSION_DENIED the caller's certificate doesn't belong to a member of this mesh"},
  };
  for (const Refusal& refusal : refusals) {
    const auto refused = Peer(refusal.folder, {"fetch", "1", refusal.field, refusal.value, "0", "0", copies.file("no")},
                              refusal.api_key);
    const auto lines = orvex::testing::OutputLines(refused.out, "status");
    ASSERT_EQ(lines.size(), 1u) << refusal.value << "\n" << refused.out << refused.err;
    EXPECT_TRUE(lines[0].starts_with(refusal.status)) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(copies.file("no")) && SizeOf(copies.file("no")) > 0) << "nothing was sent";
  }
  EXPECT_TRUE(a.engine().WaitForLog("IntermeshConfigurationService::FetchMeshFile: refused core stranger from ", 10s))
      << LinesWith(a.engine().Log(), "IntermeshConfigurationService");
  EXPECT_TRUE(LinesWith(a.engine().LogThroughMarker(), "refused core stranger").starts_with("W"))
      << LinesWith(a.engine().Log(), "refused core stranger") << " is not a warning";

  // An audio file A's configuration names that is no longer a file (a folder
  // now at its name) is not read, and its size is not told.
  const std::filesystem::path library = a.engine().data().file("audio-files");
  std::filesystem::create_directories(library);
  const std::string played = (library / "played.wav").string();
  {
    std::string wav("RIFF\x24\x12\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0data\0\x12\0\0", 44);
    wav.append(4608, '\0');
    std::ofstream(played, std::ios::binary) << wav;
  }
  {
    const auto files = audio_worker::AudioFileService::NewStub(a.engine().Channel());
    audio_worker::AddAudioFilesRequest add;
    auto& file = *add.add_files();
    file.set_session_id(31);
    file.set_file_location("played.wav");
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddAudioFilesResponse added;
    ASSERT_TRUE(files->AddAudioFiles(&context, add, &added).ok());
  }
  ASSERT_TRUE(WaitUntil([&] {
    return orvex::testing::OutputLines(Fetch("path", played, 0, 0, copies.file("played")).out, "sizes") ==
           std::vector<std::string>{"sizes 4652"};
  }, kSettle)) << LinesWith(a.engine().Log(), "audio file");
  std::filesystem::remove(played);
  std::filesystem::create_directory(played);
  const auto folder_named = Fetch("path", played, 0, 0, copies.file("folder"));
  EXPECT_EQ(orvex::testing::OutputLines(folder_named.out, "status"),
            std::vector<std::string>{"status NOT_FOUND can't read " + played})
      << folder_named.out << folder_named.err;
  EXPECT_TRUE(orvex::testing::OutputLines(folder_named.out, "sizes").empty()) << folder_named.out;

  // A serves on, also to its own local socket.
  const auto again = Fetch("recording_path", big, 0, 0, copies.file("again.wav"));
  EXPECT_EQ(orvex::testing::OutputLines(again.out, "sha256"), std::vector<std::string>{digest}) << again.out << again.err;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::ListMeshRecordingsRequest request;
    request.set_core_id(1);
    audio_worker::ListMeshRecordingsResponse response;
    const grpc::Status status = a.mesh().ListMeshRecordings(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_GE(response.files_size(), 2);
  }

  // Without its group A is a core of its own again.
  for (const auto& [core, error] : std::vector<std::pair<std::int32_t, std::string>>{
           {5, "core 5 has no failover group"}, {1, ""}}) {
    audio_worker::RemoveFailoverGroupRequest request;
    request.set_core_id(core);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(a.mesh().RemoveFailoverGroup(&context, request, &response).ok());
    EXPECT_EQ(response.error(), error);
  }
  EXPECT_TRUE(WaitUntil([&] { return a.State().failover_groups().empty(); }, kSettle));
}

}  // namespace
