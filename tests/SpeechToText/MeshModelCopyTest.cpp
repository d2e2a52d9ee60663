// Copying a model from another core: this side's transcriber manager, with a
// peer-channel hook to a second engine program, describes the model there and
// fetches its files through the transfers; a fetch onto a full volume fails;
// killing the other engine midway fails the copy and leaves nothing here; a peer describing another model than
// the one asked for is refused before anything is copied.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "speech_to_text.grpc.pb.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/SpeechModelTransfers.h"
#include "SpeechToText/TranscriberManager.h"
#include "support/InProcessServer.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"

namespace mesh_model_copy_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::stt::TranscriberManager;
using orvex::stt::testing::StoreFolder;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;

constexpr int kOtherCore = 2;
// A core whose engine answers for the model "decoy" whatever model it is asked
// about, as a faulty or mixed-version peer might: every call goes on to the
// other engine with the model id swapped.
constexpr int kSwappingCore = 3;

class SwappingPeer final : public audio_worker::SpeechToTextService::Service {
 public:
  explicit SwappingPeer(RunningEngine& engine)
      : stub_(audio_worker::SpeechToTextService::NewStub(engine.Channel())) {}
  grpc::Status DescribeSpeechModel(grpc::ServerContext*, const audio_worker::DescribeSpeechModelRequest* request,
                                   audio_worker::SpeechModel* model) override {
    auto swapped = *request;
    swapped.set_model_id("decoy");
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 15s);
    return stub_->DescribeSpeechModel(&context, swapped, model);
  }
  grpc::Status FetchSpeechModelFile(grpc::ServerContext*, const audio_worker::FetchSpeechModelFileRequest* request,
                                    grpc::ServerWriter<audio_worker::FetchSpeechModelFileResponse>* writer) override {
    auto swapped = *request;
    swapped.set_model_id("decoy");
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 60s);
    auto reader = stub_->FetchSpeechModelFile(&context, swapped);
    audio_worker::FetchSpeechModelFileResponse chunk;
    while (reader->Read(&chunk)) writer->Write(chunk);
    return reader->Finish();
  }

 private:
  std::unique_ptr<audio_worker::SpeechToTextService::Stub> stub_;
};

// Installs a model of that size on the other engine by an upload.
void UploadTo(RunningEngine& engine, const std::string& id, const std::string& bytes) {
  auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context, 60s);
  audio_worker::UploadSpeechModelResponse response;
  auto writer = stub->UploadSpeechModel(&context, &response);
  audio_worker::UploadSpeechModelRequest first;
  first.mutable_model()->set_model_id(id);
  first.mutable_model()->set_engine(audio_worker::SPEECH_ENGINE_WHISPER);
  first.set_file_name("sub/ggml.bin");
  ASSERT_TRUE(writer->Write(first));
  for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
    audio_worker::UploadSpeechModelRequest chunk;
    chunk.set_data(bytes.substr(at, 1 << 20));
    ASSERT_TRUE(writer->Write(chunk));
  }
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
}

struct Copy {
  std::mutex mutex;
  std::vector<audio_worker::SpeechModelTransferProgress> reports;
  std::function<void(const audio_worker::SpeechModelTransferProgress&)> on_first_bytes;
  bool Ended() {
    std::lock_guard hold(mutex);
    return !reports.empty() && reports.back().phase() >= audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE;
  }
};

class MeshModelCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loading test of a copied model runs here: with the stand-in whisper.cpp.
    ::setenv("ORVEX_WHISPER_LIBRARY", ORVEX_TEST_STANDIN_WHISPER, 1);
    orvex::stt::OpenSpeechLibraries();
    TranscriberManager::Dependencies dependencies;
    dependencies.model_store = here_.store;
    manager_ = std::make_unique<TranscriberManager>(std::move(dependencies), audio_worker::SpeechToTextSettings());
    manager_->SetPeerChannel([this](int core, std::string* error) -> std::shared_ptr<grpc::Channel> {
      if (core == kSwappingCore) return swapping_.channel();
      if (core != kOtherCore) {
        if (error) *error = "core " + std::to_string(core) + " isn't in this mesh";
        return nullptr;
      }
      // A small, fixed receive window, so that little is on its way when the
      // other engine goes away.
      grpc::ChannelArguments arguments;
      arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 65536);
      return grpc::CreateCustomChannel("unix:" + other_.data().file("grpc.sock"), grpc::InsecureChannelCredentials(),
                                       arguments);
    });
  }
  std::string Start(const std::string& id, Copy& copy) {
    std::string error;
    const std::string transfer = manager_->DownloadFromMesh(
        kOtherCore, id, false,
        [&copy](const audio_worker::SpeechModelTransferProgress& progress) {
          std::function<void(const audio_worker::SpeechModelTransferProgress&)> hook;
          {
            std::lock_guard hold(copy.mutex);
            copy.reports.push_back(progress);
            if (progress.phase() == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING)
              hook = std::exchange(copy.on_first_bytes, nullptr);
          }
          if (hook) hook(progress);
        },
        &error);
    EXPECT_NE(transfer, "") << error;
    return transfer;
  }
  // The other core tests the models uploaded to it, as this one tests a copy:
  // with the stand-in whisper.cpp.
  RunningEngine other_{"", "", {"/usr/bin/env", "ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER}};
  StoreFolder here_;
  SwappingPeer swapping_peer_{other_};
  orvex::testing::InProcessServer<audio_worker::SpeechToTextService> swapping_{&swapping_peer_};
  std::unique_ptr<TranscriberManager> manager_;
};

// A stand-in Whisper model: the magic bytes, then filler.
std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  bytes.replace(0, 4, "lmgg");
  return bytes;
}

TEST_F(MeshModelCopyTest, AModelOfTheOtherCoreArrivesByteEqual) {
  const std::string bytes = Bytes(3 << 20);
  UploadTo(other_, "shared", bytes);
  std::string error;
  EXPECT_EQ(manager_->DownloadFromMesh(kOtherCore, "absent", false, {}, &error), "");
  EXPECT_EQ(error, "core 2 couldn't describe absent: no model called absent");
  EXPECT_EQ(manager_->DownloadFromMesh(7, "shared", false, {}, &error), "");
  EXPECT_EQ(error, "core 7 isn't in this mesh");
  Copy copy;
  Start("shared", copy);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return copy.Ended(); }, 30s));
  EXPECT_EQ(copy.reports.back().phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) << copy.reports.back().error();
  EXPECT_TRUE(ReadWholeFile((here_.store->Folder("shared") / "sub/ggml.bin").string()) == bytes);
  const auto installed = here_.store->Get("shared");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->files(0).sha256(), orvex::stt::SpeechModelStore::Sha256File(
                                               here_.store->Folder("shared") / "sub/ggml.bin", nullptr));
}

// A file small enough to wait in the stream's buffer (under 1 KiB) reaches
// the volume only as it is closed: a full volume refusing it then is a failed
// fetch, not a file fetched whole.
TEST_F(MeshModelCopyTest, AFetchOntoAFullVolumeFailsAtTheLastPiece) {
  UploadTo(other_, "small", Bytes(1000));
  long long done = 0;
  const auto progress = [&done](long long bytes, long long) {
    done = bytes;
    return true;
  };
  EXPECT_EQ(manager_->Fetch("mesh://2/small/sub/ggml.bin", "/dev/full", progress),
            "could not write /dev/full; is the disk full?");
  EXPECT_EQ(done, 1000);
  orvex::testing::TempFolder scratch;
  const fs::path whole = scratch.path() / "fetched.bin";
  EXPECT_EQ(manager_->Fetch("mesh://2/small/sub/ggml.bin", whole, progress), "");
  EXPECT_TRUE(ReadWholeFile(whole.string()) == Bytes(1000));
}

TEST_F(MeshModelCopyTest, TheOtherCoreGoingAwayMidwayFailsTheCopy) {
  UploadTo(other_, "big", Bytes(48 << 20));
  Copy copy;
  copy.on_first_bytes = [this](const audio_worker::SpeechModelTransferProgress&) { other_.Kill(); };
  Start("big", copy);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return copy.Ended(); }, 60s));
  const auto last = copy.reports.back();
  EXPECT_EQ(last.phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED);
  EXPECT_EQ(last.error().rfind("sub/ggml.bin: core 2 refused sub/ggml.bin: ", 0), 0u) << last.error();
  EXPECT_FALSE(here_.store->Exists("big"));
  const fs::path staging = here_.store->root() / ".staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(MeshModelCopyTest, APeerDescribingAnotherModelIsRefusedAndNothingIsCopied) {
  const std::string theirs = Bytes(1 << 20);
  const std::string ours = Bytes(1 << 19);
  UploadTo(other_, "wanted", theirs);
  UploadTo(other_, "decoy", theirs);
  // The second case is the failover copy of a model present here, whose
  // overwrite flag was judged for the asked id; a decoy installed here must
  // keep its own bytes.
  const struct {
    bool overwrite;
    bool decoy_here;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite ? "overwriting" : "not overwriting");
    if (c.decoy_here)
      orvex::stt::testing::Install(*here_.store,
                                   orvex::stt::testing::ModelRecord("decoy", audio_worker::SPEECH_ENGINE_WHISPER,
                                                                    audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
                                   {{"sub/ggml.bin", ours}});
    std::string error;
    EXPECT_EQ(manager_->DownloadFromMesh(kSwappingCore, "wanted", c.overwrite, {}, &error), "");
    EXPECT_EQ(error, "core 3 described a model called decoy when asked for wanted, so nothing was copied");
    EXPECT_FALSE(manager_->transfers().Busy("wanted"));
    EXPECT_FALSE(manager_->transfers().Busy("decoy"));
    EXPECT_FALSE(here_.store->Exists("wanted"));
    EXPECT_EQ(here_.store->Exists("decoy"), c.decoy_here);
    if (c.decoy_here) {
      EXPECT_TRUE(ReadWholeFile((here_.store->Folder("decoy") / "sub/ggml.bin").string()) == ours);
    }
  }
  // The asked model itself still copies from a core that answers for it.
  Copy copy;
  Start("wanted", copy);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return copy.Ended(); }, 30s));
  EXPECT_EQ(copy.reports.back().phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) << copy.reports.back().error();
  EXPECT_TRUE(ReadWholeFile((here_.store->Folder("decoy") / "sub/ggml.bin").string()) == ours);
}

}  // namespace mesh_model_copy_test
