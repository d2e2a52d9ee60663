// A standby's copy of a 256 MiB recording: recording_replication::FetchRange
// over a gRPC channel with mutual TLS on loopback, served by ServeRange (what
// the engine's FetchMeshFile sends), written into a file as the standby does.
//
// Ceilings in the same run: reading the file in the served chunks, and a
// local copy of it (the read and the write, no network).

#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "failover/replication/RecordingReplication.h"

namespace {

namespace fs = std::filesystem;

// 256 MiB is 268,435,456 bytes, a whole number of the 1 MiB blocks the Bench constructor writes. A
// size that is not a multiple would round the file up and fail both benchmarks' length checks.
constexpr std::uint64_t kFileBytes = 256ull << 20;
// 256 KiB, so one pass of BM_ReadFile takes 1024 full reads.
constexpr std::size_t kChunkBytes = 262144;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Serves the one file to any caller with a certificate of the CA.
class FileService final : public audio_worker::IntermeshConfigurationService::Service {
 public:
  explicit FileService(fs::path path) : path_(std::move(path)) {}
  // The offset and length come from the request, but the file is the path_ fixed at construction;
  // the request's path is not consulted.
  grpc::Status FetchMeshFile(grpc::ServerContext* context, const audio_worker::FetchMeshFileRequest* request,
                             grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer) override {
    return recording_replication::ServeRange(path_, request->offset(), request->length(), "the file", *context,
                                             *writer);
  }

 private:
  fs::path path_;
};

// The certificates, the file, the server and a client stub, made once.
class Bench {
 public:
  // Built on the first call and shared by both benchmarks until the process exits. A failed setup
  // is not retried: later calls get the same instance with ready() false.
  static Bench& Instance() {
    static Bench bench;
    return bench;
  }
  // Check this before stub(), which dereferences a pointer that stays null until the last step of
  // the setup.
  bool ready() const { return ready_; }
  const fs::path& source() const { return source_; }
  const fs::path& target() const { return target_; }
  recording_replication::Stub& stub() { return *stub_; }

  // The server is null if setup stopped early. Shutdown comes first so that no handler is still
  // reading the file when the folder goes, and the error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~Bench() {
    if (server_) server_->Shutdown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  // Each early return leaves ready_ false but still completes the object, so the destructor runs
  // and removes the folder. The process id in its name keeps concurrent runs apart.
  Bench() : dir_(fs::temp_directory_path() / ("fetch-range-bench-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    const std::string made =
        "openssl req -x509 " + ec + "-subj /CN=bench-ca -keyout " + d + "/ca.key -out " + d + "/ca.crt && " +
        "openssl req " + ec + "-subj /CN=core -keyout " + d + "/core.key -out " + d + "/core.csr && " +
        "printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "/core.ext && " + "openssl x509 -req -in " + d +
        "/core.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d +
        "/core.ext -out " + d + "/core.crt";
    // The parentheses make the redirection cover the whole && chain; without them it would apply
    // to the last command alone.
    if (std::system(("(" + made + ") >/dev/null 2>&1").c_str()) != 0) return;

    source_ = dir_ / "recording.wav";
    target_ = dir_ / "copy.wav";
    {
      std::vector<char> block(1 << 20);
      // Fills the block with varied bytes instead of one repeated value: i = 1 gives 2654435761 >>
      // 13 = 324027, whose low byte is 187.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream out(source_, std::ios::binary);
      for (std::uint64_t written = 0; written < kFileBytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      if (!out) return;
    }

    const std::string ca = ReadText(dir_ / "ca.crt");
    const std::string cert = ReadText(dir_ / "core.crt");
    const std::string key = ReadText(dir_ / "core.key");
    // The server refuses a client without a certificate from this CA, so the client options below
    // carry a key and certificate too; both ends use the same pair.
    grpc::SslServerCredentialsOptions server_options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    server_options.pem_root_certs = ca;
    server_options.pem_key_cert_pairs.push_back({key, cert});
    service_ = std::make_unique<FileService>(source_);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one. The number is stored in port during BuildAndStart
    // and stays 0 if the bind failed, hence the double check after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(server_options), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) return;

    grpc::SslCredentialsOptions client_options;
    client_options.pem_root_certs = ca;
    client_options.pem_private_key = key;
    client_options.pem_cert_chain = cert;
    // A gRPC channel connects lazily, so the TLS handshake falls into the first fetch, not into
    // this setup.
    stub_ = audio_worker::IntermeshConfigurationService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(client_options)));
    ready_ = true;
  }

  fs::path dir_, source_, target_;
  // Declared before server_ so that it is destroyed after it: the server holds a raw pointer to
  // the service.
  std::unique_ptr<FileService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::IntermeshConfigurationService::Stub> stub_;
  bool ready_ = false;
};

void BM_FetchRange(benchmark::State& state) {
  Bench& bench = Bench::Instance();
  if (!bench.ready()) {
    state.SkipWithError("openssl, the file or the server could not be made");
    return;
  }
  // Stays false for the whole run, so no copy is cancelled.
  const std::atomic<bool> stop{false};
  audio_worker::FetchMeshFileRequest request;
  request.set_path(bench.source().string());
  for (auto _ : state) {
    // Removing the last copy is kept out of the measured time, and each pass creates its target
    // anew. On the first pass there is nothing to remove, which is not an error here.
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(bench.target(), ignored);
    state.ResumeTiming();
    std::uint64_t written = 0;
    std::string error;
    // A fetch that reports success but wrote a different length counts as a failure too; error may
    // then be empty.
    if (!recording_replication::FetchRange(bench.stub(), request, 0, 0, bench.target(), 0, stop, {}, written, error) ||
        written != kFileBytes) {
      state.SkipWithError(("the copy failed: " + error).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Uses just the file, yet depends on the whole Bench setup, certificates and server included.
void BM_ReadFile(benchmark::State& state) {
  Bench& bench = Bench::Instance();
  if (!bench.ready()) {
    state.SkipWithError("the file could not be made");
    return;
  }
  std::vector<char> buffer(kChunkBytes);
  const bool copy = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(bench.target(), ignored);
    state.ResumeTiming();
    std::ifstream in(bench.source(), std::ios::binary);
    std::ofstream out;
    if (copy) out.open(bench.target(), std::ios::binary);
    std::uint64_t total = 0;
    // A short last read sets the stream's fail state but leaves gcount above 0, so its bytes are
    // still handled; the next read yields 0 and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<std::uint64_t>(in.gcount());
      if (copy) out.write(buffer.data(), in.gcount());
      benchmark::DoNotOptimize(buffer.data());
    }
    // Puts the stream's remaining buffer into the measured time. It hands the data to the system
    // and does not wait for the disk.
    if (copy) out.flush();
    if (total != kFileBytes) {
      state.SkipWithError("the file was cut short");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

// Wall time is used because much of the work runs on gRPC's threads, which this thread's CPU time
// would miss.
BENCHMARK(BM_FetchRange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// 0: the served chunks read; 1: a local copy (read and written).
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
