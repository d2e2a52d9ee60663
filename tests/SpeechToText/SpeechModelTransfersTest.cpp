// Model downloads against the tests' own HTTP(S) server: refusals, the order
// of the phases, the texts of every failure with nothing left behind, and a
// cancel; plus the digest and loopback figures.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "speech_to_text.pb.h"
#include "SpeechToText/ModelServer.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/SpeechModelTransfers.h"
#include "support/CapturingLogSink.h"
#include "support/PidsCgroup.h"
#include "support/PrivateMounts.h"
#include "support/WaitUntil.h"

namespace speech_model_transfers_test {

namespace fs = std::filesystem;
using orvex::stt::SpeechModelStore;
using orvex::stt::SpeechModelTransfers;
using orvex::stt::testing::ModelServer;
using orvex::stt::testing::StoreFolder;
using orvex::stt::testing::WriteBytes;

std::string Bytes(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

// Progress reports of one transfer, in order.
struct Reports {
  std::mutex mutex;
  std::vector<audio_worker::SpeechModelTransferProgress> all;
  SpeechModelTransfers::OnProgress Callback() {
    return [this](const audio_worker::SpeechModelTransferProgress& p) {
      std::lock_guard hold(mutex);
      all.push_back(p);
    };
  }
  bool Ended() {
    std::lock_guard hold(mutex);
    if (all.empty()) return false;
    const auto phase = all.back().phase();
    return phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE ||
           phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED ||
           phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_CANCELLED;
  }
  audio_worker::SpeechModelTransferProgress Last() {
    std::lock_guard hold(mutex);
    return all.back();
  }
  std::vector<int> Phases() {
    std::lock_guard hold(mutex);
    std::vector<int> phases;
    for (const auto& p : all)
      if (phases.empty() || phases.back() != p.phase()) phases.push_back(p.phase());
    return phases;
  }
};

audio_worker::SpeechModel Model(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                                const ModelServer& server, const std::string& kind = "files") {
  audio_worker::SpeechModel model;
  model.set_model_id(id);
  for (const auto& [name, bytes] : files) {
    WriteBytes(server.folder() / name, bytes);
    auto* file = model.add_files();
    file->set_name(name);
    file->set_url(server.Url(kind, name));
    file->set_size_bytes(static_cast<std::int64_t>(bytes.size()));
  }
  return model;
}

bool StagingEmpty(const SpeechModelStore& store) {
  const fs::path staging = store.root() / ".staging";
  return !fs::exists(staging) || fs::is_empty(staging);
}

TEST(SpeechModelTransfersTest, DownloadsRefuseBadRequests) {
  StoreFolder s;
  ModelServer server;
  orvex::stt::testing::Install(*s.store, orvex::stt::testing::ModelRecord("installed", {}, {}), {{"f", "x"}});
  SpeechModelTransfers transfers(s.store, {}, {});
  const struct {
    std::function<void(audio_worker::SpeechModel&)> edit;
    std::string refusal;
  } cases[] = {
      {[](auto& m) { m.set_model_id(".x"); }, "invalid model id"},
      {[](auto& m) { m.clear_files(); }, "the model lists no files to download"},
      {[](auto& m) { m.mutable_files(0)->clear_url(); }, "every file needs a name and a URL"},
      {[](auto& m) { m.mutable_files(0)->set_name("../up"); }, "every file needs a name and a URL"},
      {[](auto& m) {
         *m.add_files() = m.files(0);
         m.mutable_files(1)->set_name("./a.bin");
       },
       "the model lists a.bin twice"},
      {[](auto& m) { m.set_display_name(std::string(257, 'd')); },
       "display_name is 257 bytes long, over the limit of 256 bytes"},
      {[](auto& m) { m.mutable_files(0)->set_url("http://127.0.0.1/" + std::string(4096, 'u')); },
       "files[0].url is 4113 bytes long, over the limit of 4096 bytes"},
      {[](auto& m) { m.set_engine(static_cast<audio_worker::SpeechEngine>(99)); },
       "this core does not know speech engine 99"},
      {[](auto& m) { m.set_model_id("installed"); }, "a model called installed is already installed"},
  };
  for (const auto& c : cases) {
    auto model = Model("m", {{"a.bin", "a"}}, server);
    c.edit(model);
    std::string error;
    EXPECT_EQ(transfers.Download(model, false, {}, &error), "");
    EXPECT_EQ(error, c.refusal);
  }
  // A second download of a model in transfer, then again once it ended: the
  // transfer is no longer busy by the time its last report is made.
  Reports reports;
  std::atomic<bool> busy_at_end{true};
  const auto held = Model("busy", {{"big.bin", Bytes(200000, 1)}}, server, "hold");
  const std::string id = transfers.Download(
      held, false,
      [&](const audio_worker::SpeechModelTransferProgress& p) {
        if (p.phase() == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) busy_at_end = transfers.Busy("busy");
        reports.Callback()(p);
      },
      nullptr);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(transfers.Busy("busy"));
  std::string error;
  EXPECT_EQ(transfers.Download(held, false, {}, &error), "");
  EXPECT_EQ(error, "busy is already being transferred");
  server.Release();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(reports.Last().phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) << reports.Last().error();
  EXPECT_FALSE(busy_at_end.load());
  EXPECT_NE(transfers.Download(held, true, {}, &error), "") << error;
}

// A download the host refuses a thread is refused with why, and leaves the
// model free: the next download of it runs.
TEST(SpeechModelTransfersTest, ADownloadTheHostRefusesAThreadLeavesTheModelFree) {
  StoreFolder s;
  ModelServer server;
  SpeechModelTransfers transfers(s.store, {}, {});
  const auto model = Model("m", {{"a.bin", Bytes(1000, 3)}}, server);
  std::string error;
  {
    orvex::testing::PidsCgroup tasks("model-transfer");
    if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
    ASSERT_TRUE(tasks.Join(getpid()));
    ASSERT_TRUE(tasks.SetLimitAbove(0));
    EXPECT_EQ(transfers.Download(model, false, {}, &error), "");
    ASSERT_TRUE(tasks.SetLimit(100000));
    ASSERT_TRUE(tasks.Leave(getpid()));
  }
  EXPECT_TRUE(error.starts_with("the host refused the transfer of m a thread")) << error;
  EXPECT_FALSE(transfers.Busy("m"));
  Reports reports;
  ASSERT_NE(transfers.Download(model, false, reports.Callback(), &error), "") << error;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(reports.Last().phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) << reports.Last().error();
}

TEST(SpeechModelTransfersTest, ADownloadReportsItsPhasesInOrderAndInstallsEqualBytes) {
  StoreFolder s;
  ModelServer server;
  std::vector<std::string> verified;
  SpeechModelTransfers transfers(
      s.store,
      [&verified](const audio_worker::SpeechModel& model, const fs::path& folder) {
        verified.push_back(model.model_id() + ":" + std::to_string(fs::exists(folder / "sub/b.bin")));
        return std::string();
      },
      {});
  const std::string a = Bytes(300000, 2);
  const std::string b = Bytes(5000, 3);
  auto model = Model("good", {{"a.bin", a}}, server, "moved");
  WriteBytes(server.folder() / "sub/b.bin", b);
  auto* second = model.add_files();
  second->set_name("sub/b.bin");
  second->set_url(server.Url("files", "sub/b.bin"));
  second->set_size_bytes(5000);
  Reports reports;
  ASSERT_NE(transfers.Download(model, false, reports.Callback(), nullptr), "");
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
  using P = audio_worker::SpeechModelTransferPhase;
  EXPECT_EQ(reports.Phases(),
            (std::vector<int>{P::SPEECH_MODEL_TRANSFER_PHASE_CHECKING, P::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING,
                              P::SPEECH_MODEL_TRANSFER_PHASE_VERIFYING, P::SPEECH_MODEL_TRANSFER_PHASE_LOADING_TEST,
                              P::SPEECH_MODEL_TRANSFER_PHASE_DONE}));
  EXPECT_EQ(reports.Last().bytes_done(), 305000);
  EXPECT_EQ(reports.Last().bytes_total(), 305000);
  EXPECT_EQ(verified, (std::vector<std::string>{"good:1"}));
  EXPECT_EQ(orvex::testing::ReadWholeFile((s.store->Folder("good") / "a.bin").string()), a);
  EXPECT_EQ(orvex::testing::ReadWholeFile((s.store->Folder("good") / "sub/b.bin").string()), b);
  EXPECT_TRUE(StagingEmpty(*s.store));
  const auto agents = orvex::testing::RunShellCommand("curl -s " + server.Url("agents", ""));
  EXPECT_NE(agents.out.find("OrvexCore"), std::string::npos) << agents.out;
}

// Every failure reports its text once, removes the staging folder and leaves
// no model folder.
TEST(SpeechModelTransfersTest, FailuresLeaveNothingBehind) {
  StoreFolder s;
  ModelServer server;
  const std::string bytes = Bytes(100000, 4);
  const struct {
    std::string kind;
    std::function<void(audio_worker::SpeechModel&)> edit;
    std::string expected;  // the reason after "f.bin: " where a fetch failed
  } cases[] = {
      {"missing", {}, "f.bin: download failed: HTTP 404"},
      {"short", {}, "f.bin: download failed: Read"},
      {"endless-head", {}, "f.bin: download failed: the reply's head passed 1048576 bytes before its headers ended"},
      {"files", [](auto& m) { m.mutable_files(0)->set_sha256(std::string(64, 'a')); },
       "f.bin does not match its SHA-256; it was corrupted or changed"},
      {"files", [](auto& m) { m.mutable_files(0)->set_size_bytes(99999); },
       "f.bin: the server sent more than the 99999 bytes listed"},
      {"files", [](auto& m) { m.mutable_files(0)->set_size_bytes(100001); }, "f.bin is 100000 bytes, expected 100001"},
      {"files", [](auto& m) { m.mutable_files(0)->set_url("ftp://host/f.bin"); },
       "f.bin: only http and https URLs can be downloaded: ftp://host/f.bin"},
      {"files", [](auto& m) { m.mutable_files(0)->set_url("HTTP://host/f.bin"); },
       "f.bin: only http and https URLs can be downloaded: HTTP://host/f.bin"},
      {"files", [](auto& m) { m.mutable_files(0)->set_url("host/f.bin"); },
       "f.bin: only http and https URLs can be downloaded: host/f.bin"},
      {"files", [](auto& m) { m.mutable_files(0)->set_size_bytes(1LL << 50); }, "not enough disk space: 1073741824 MiB needed, "},
  };
  for (const auto& c : cases) {
    orvex::testing::CapturingLogSink log;
    auto transfers = std::make_unique<SpeechModelTransfers>(s.store, SpeechModelTransfers::Verify(),
                                                            SpeechModelTransfers::Fetch());
    auto model = Model("m", {{"f.bin", bytes}}, server, c.kind);
    if (c.edit) c.edit(model);
    Reports reports;
    ASSERT_NE(transfers->Download(model, false, reports.Callback(), nullptr), "");
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
    transfers.reset();  // its thread has logged by the time it is joined
    const auto last = reports.Last();
    EXPECT_EQ(last.phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED);
    EXPECT_EQ(last.error().rfind(c.expected, 0), 0u) << last.error();
    EXPECT_EQ(last.bytes_done(), 0);
    EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Speech model m: " + c.expected));
    EXPECT_TRUE(StagingEmpty(*s.store)) << c.expected;
    EXPECT_FALSE(s.store->Exists("m")) << c.expected;
  }
}

// A file listed without a size is stopped before the volume is full: the store
// on a 72 MiB tmpfs (in a mount namespace of this test's own) takes none of a
// 24 MiB file, which would leave less than the 64 MiB margin.
TEST(SpeechModelTransfersTest, AFileOfUnlistedSizeStopsBeforeTheVolumeIsFull) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TempFolder here;
  const fs::path small = here.path() / "small";
  fs::create_directories(small);
  const orvex::testing::TmpfsMount mounted(small, "72m");
  ASSERT_EQ(mounted.error(), "");

  ModelServer server;
  const auto store = std::make_shared<SpeechModelStore>(small / "speech-models");
  auto model = Model("m", {{"f.bin", Bytes(24 << 20, 6)}}, server);
  model.mutable_files(0)->set_size_bytes(0);
  Reports reports;
  {
    SpeechModelTransfers transfers(store, SpeechModelTransfers::Verify(), SpeechModelTransfers::Fetch());
    ASSERT_NE(transfers.Download(model, false, reports.Callback(), nullptr), "");
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
  }
  const auto last = reports.Last();
  EXPECT_EQ(last.phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED);
  EXPECT_EQ(last.error().rfind("f.bin: not enough disk space: stopped with ", 0), 0u) << last.error();
  EXPECT_TRUE(StagingEmpty(*store));
  EXPECT_FALSE(store->Exists("m"));
}

// Two downloads of listed sizes, each of which leaves the volume its room
// when it starts, but not both: they run at once (both held at their first
// bytes until each is under way), and the one that would take the room the
// engine's own files need stops; the other is installed.
TEST(SpeechModelTransfersTest, DownloadsRunningAtOnceStopBeforeTheVolumeIsFull) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TempFolder here;
  const fs::path small = here.path() / "small";
  fs::create_directories(small);
  const orvex::testing::TmpfsMount mounted(small, "100m");
  ASSERT_EQ(mounted.error(), "");

  ModelServer server;
  const auto store = std::make_shared<SpeechModelStore>(small / "speech-models");
  // 30 MiB each: 30 + 3 + 64 MiB fit alone; 60 + 64 MiB do not, by more
  // than the 4 MiB between two looks at the room.
  const audio_worker::SpeechModel models[] = {Model("a", {{"a.bin", Bytes(30 << 20, 1)}}, server, "hold"),
                                              Model("b", {{"b.bin", Bytes(30 << 20, 2)}}, server, "hold")};
  Reports reports[2];
  {
    SpeechModelTransfers transfers(store, SpeechModelTransfers::Verify(), SpeechModelTransfers::Fetch());
    for (int i = 0; i < 2; ++i) ASSERT_NE(transfers.Download(models[i], false, reports[i].Callback(), nullptr), "");
    const auto transferring = [](Reports& r) {
      const auto phases = r.Phases();
      return std::find(phases.begin(), phases.end(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING) !=
             phases.end();
    };
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return transferring(reports[0]) && transferring(reports[1]); },
                                          std::chrono::seconds(20)));
    server.Release();
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports[0].Ended() && reports[1].Ended(); },
                                          std::chrono::seconds(20)));
  }
  int stopped = 0;
  for (int i = 0; i < 2; ++i) {
    const auto last = reports[i].Last();
    if (last.phase() == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE) continue;
    ++stopped;
    EXPECT_EQ(last.phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED);
    const std::string name = models[i].files(0).name();
    EXPECT_EQ(last.error().rfind(name + ": not enough disk space: stopped with ", 0), 0u) << last.error();
    EXPECT_FALSE(store->Exists(models[i].model_id()));
  }
  EXPECT_GE(stopped, 1) << "both were installed, leaving less room than the engine keeps";
  EXPECT_TRUE(StagingEmpty(*store));
}

TEST(SpeechModelTransfersTest, ACancelledDownloadEndsCancelledAndQuiet) {
  StoreFolder s;
  ModelServer server;
  orvex::testing::CapturingLogSink log;
  SpeechModelTransfers transfers(s.store, {}, {});
  Reports reports;
  const std::string id =
      transfers.Download(Model("m", {{"f.bin", Bytes(400000, 5)}}, server, "hold"), false, reports.Callback(), nullptr);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Phases().size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(transfers.Cancel(id));
  EXPECT_FALSE(transfers.Cancel("0123456789abcdef"));
  server.Release();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return reports.Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(reports.Last().phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_CANCELLED);
  EXPECT_EQ(reports.Last().error(), "");
  EXPECT_TRUE(StagingEmpty(*s.store));
  EXPECT_FALSE(s.store->Exists("m"));
  EXPECT_FALSE(log.any("Speech model m"));
}

// HTTPS with the server's CA named by SSL_CERT_FILE; without it the same
// server is refused.
TEST(SpeechModelTransfersTest, HttpsNeedsATrustedCertificate) {
  ModelServer server(true);
  orvex::testing::TempFolder out;
  const std::string bytes = Bytes(70000, 6);
  WriteBytes(server.folder() / "f.bin", bytes);
  const auto keep_going = [](long long, long long) { return true; };
  ::setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
  EXPECT_EQ(SpeechModelTransfers::HttpFetch(server.Url("files", "f.bin"), out.path() / "f.bin", keep_going), "");
  EXPECT_EQ(orvex::testing::ReadWholeFile(out.file("f.bin")), bytes);
  orvex::testing::TempFolder other;
  orvex::stt::testing::MakeServerCertificate(other.file("other.crt"), other.file("other.key"));
  ::setenv("SSL_CERT_FILE", other.file("other.crt").c_str(), 1);
  const std::string refused = SpeechModelTransfers::HttpFetch(server.Url("files", "f.bin"), out.path() / "g.bin", keep_going);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(refused.rfind("download failed: ", 0), 0u) << refused;
  EXPECT_NE(refused, "");
}

// A volume that refuses the file's last bytes, still buffered when the body
// ends, fails the fetch rather than leaving a short file taken as whole.
TEST(SpeechModelTransfersTest, AFileTheVolumeRefusesAtItsCloseFails) {
  ModelServer server;
  WriteBytes(server.folder() / "small.bin", Bytes(300, 8));
  const auto keep_going = [](long long, long long) { return true; };
  EXPECT_EQ(SpeechModelTransfers::HttpFetch(server.Url("files", "small.bin"), "/dev/full", keep_going),
            "could not write /dev/full; is the disk full?");
}

// A redirect on the same server is followed on a connection of its own: the
// server closes the one that carried the redirect, and a request sent on it
// would fail now and then. An endless chain of redirects ends with a reason.
// Locations are read as relative references are.
TEST(SpeechModelTransfersTest, RedirectsOnTheSameServerAreFollowedEveryTime) {
  ModelServer server;
  orvex::testing::TempFolder out;
  const std::string bytes = Bytes(120000, 7);
  WriteBytes(server.folder() / "r.bin", bytes);
  const auto keep_going = [](long long, long long) { return true; };
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(SpeechModelTransfers::HttpFetch(server.Url("moved", "r.bin"), out.path() / "r.bin", keep_going), "")
        << "download " << i;
    ASSERT_EQ(orvex::testing::ReadWholeFile(out.file("r.bin")), bytes) << "download " << i;
  }
  EXPECT_EQ(SpeechModelTransfers::HttpFetch(server.Url("loop", "r.bin"), out.path() / "l.bin", keep_going),
            "download failed: more than 10 redirects");
  // A location that names its server without a scheme keeps the request's;
  // one on this server whose query carries an address stays on this server.
  for (const char* kind : {"away", "carried"}) {
    ASSERT_EQ(SpeechModelTransfers::HttpFetch(server.Url(kind, "r.bin"), out.path() / "a.bin", keep_going), "")
        << kind;
    EXPECT_EQ(orvex::testing::ReadWholeFile(out.file("a.bin")), bytes) << kind;
  }
}

// Figures: the store's digest of a 256 MiB file beside a bare EVP digest of
// the same bytes in memory, and a loopback fetch of it.
TEST(SpeechModelTransfersBenchmark, DigestAndLoopbackFetchOf256MiB) {
  ModelServer server;
  const std::size_t size = 256u << 20;
  std::string bytes = Bytes(size, 7);
  WriteBytes(server.folder() / "big.bin", bytes);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
  auto start = Clock::now();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  const double bare = seconds(start);
  bytes.clear();
  bytes.shrink_to_fit();
  start = Clock::now();
  const std::string file_digest = SpeechModelStore::Sha256File(server.folder() / "big.bin", nullptr);
  const double store = seconds(start);
  orvex::testing::TempFolder out;
  start = Clock::now();
  EXPECT_EQ(SpeechModelTransfers::HttpFetch(server.Url("files", "big.bin"), out.path() / "big.bin",
                                            [](long long, long long) { return true; }),
            "");
  const double fetch = seconds(start);
  EXPECT_EQ(SpeechModelStore::Sha256File(out.path() / "big.bin", nullptr), file_digest);
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("bare EVP SHA-256: %.0f MiB/s; Sha256File: %.0f MiB/s; loopback HttpFetch: %.0f MiB/s\n", mib / bare,
              mib / store, mib / fetch);
  fs::remove(server.folder() / "big.bin");
}

}  // namespace speech_model_transfers_test
