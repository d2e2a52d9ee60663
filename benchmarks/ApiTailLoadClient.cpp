// The load of benchmarks/api_tail.py (--load-client): CLIENTS clients, each on
// a channel (and connection) of its own, each keeping one call of
// PartyLineService/GetPartyLines (get) or UpdatePartyLines (update,
// alternating a line's name) in flight for SECONDS from START (Unix time in
// milliseconds), over THREADS completion queues. Much cheaper a call than the
// script's own Python clients, so that the server, not the clients, is the
// limit on a few processors.
//
//   api_tail_load_client get|update CLIENTS SECONDS START THREADS TARGET[,TARGET...] [ROOT_CERTIFICATE]
//
// Client i calls TARGET[i % targets]; with a root certificate over TLS (the
// name checked: localhost). Prints "calls N p50_us P50 p99_us P99 calling M":
// the calls that ended in the measured time, their latencies, and how many
// clients made one there.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "partyline.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One simulated caller with at most one measured call in flight. Its address is the
// completion-queue tag, so it is held through a unique_ptr and must not move while a call is
// pending. Start fills it, the poller of its queue reads it and calls Start again. As one poller
// serves that queue, the fields need no lock.
struct Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<audio_worker::PartyLineService::Stub> stub;
  // Borrowed from main's queues, which are declared before the clients and so outlive them.
  grpc::CompletionQueue* queue = nullptr;
  std::unique_ptr<grpc::ClientContext> context;
  audio_worker::GetPartyLinesRequest get;
  audio_worker::GetPartyLinesResponse got;
  // Built once and sent in turn, so that successive updates carry different names.
  audio_worker::UpdatePartyLinesRequest update[2];
  audio_worker::UpdatePartyLinesResponse updated;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<audio_worker::GetPartyLinesResponse>> get_reader;
  std::unique_ptr<grpc::ClientAsyncResponseReader<audio_worker::UpdatePartyLinesResponse>> update_reader;
  Clock::time_point began;
  int turn = 0;
  bool called = false;
  std::vector<std::uint32_t> latencies_us;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Begins one call and returns without waiting; the reply comes out of client.queue with the client
// as tag. Call it only when the client has no call pending, since it replaces the context and
// reuses the reply and status objects.
void Start(Client& client, bool update) {
  // A ClientContext serves a single call, so each one gets a fresh context.
  client.context = std::make_unique<grpc::ClientContext>();
  // Bounds the wait for a reply, and so also how long a poller can be held after the measured
  // time.
  client.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  client.began = Clock::now();
  if (update) {
    // turn 0 sends update[0], turn 1 update[1], turn 2 update[0] again.
    client.update_reader =
        client.stub->AsyncUpdatePartyLines(client.context.get(), client.update[client.turn++ % 2], client.queue);
    client.update_reader->Finish(&client.updated, &client.status, &client);
  } else {
    client.get_reader = client.stub->AsyncGetPartyLines(client.context.get(), client.get, client.queue);
    client.get_reader->Finish(&client.got, &client.status, &client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s get|update CLIENTS SECONDS START THREADS TARGET[,TARGET...] [ROOT]\n", argv[0]);
    return 2;
  }
  // Any other word selects get.
  const bool update = std::string(argv[1]) == "update";
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const auto start_ms = std::chrono::milliseconds(std::atoll(argv[4]));
  const int threads = std::max(1, std::atoi(argv[5]));
  std::vector<std::string> targets;
  std::stringstream list(argv[6]);
  for (std::string target; std::getline(list, target, ',');) targets.push_back(target);
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (argc == 8) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ReadAll(argv[7]);
    credentials = grpc::SslCredentials(options);
  }

  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  for (int i = 0; i < threads; ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<Client>();
    grpc::ChannelArguments arguments;
    // Without a pool of its own, channels with the same target and arguments could share one
    // connection.
    arguments.SetInt("grpc.use_local_subchannel_pool", 1);
    if (argc == 8) arguments.SetSslTargetNameOverride("localhost");
    client->channel = grpc::CreateCustomChannel(targets[static_cast<std::size_t>(i) % targets.size()], credentials,
                                                arguments);
    client->stub = audio_worker::PartyLineService::NewStub(client->channel);
    client->queue = queues[static_cast<std::size_t>(i % threads)].get();
    const char* names[2] = {"Line 1", "Line 1 (b)"};
    for (int k = 0; k < 2; ++k) {
      client->update[k].set_user_data(7);
      auto* line = client->update[k].add_partylines();
      line->set_party_line_id(1);
      line->set_party_line_name(names[k]);
    }
    // Connected and answered once before the measured time.
    grpc::ClientContext context;
    // Waits for a server that is not accepting yet instead of failing at once, up to the deadline
    // below.
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status warm = client->stub->GetPartyLines(&context, client->get, &client->got);
    if (!warm.ok()) {
      std::fprintf(stderr, "client %d: %s\n", i, warm.error_message().c_str());
      return 1;
    }
    clients.push_back(std::move(client));
  }

  const auto start_wall = std::chrono::system_clock::time_point(start_ms);
  // Returns at once if START has already passed; the measured time then runs its full length from
  // now.
  std::this_thread::sleep_until(start_wall);
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<int> failed{0};
  // The first calls go out before any poller exists; their completions wait in the queues.
  for (auto& client : clients) Start(*client, update);
  std::vector<std::thread> pollers;
  for (int t = 0; t < threads; ++t) {
    pollers.emplace_back([&, t] {
      void* tag = nullptr;
      bool ok = false;
      std::size_t outstanding = 0;
      // Each client counts as one outstanding call. With 10 clients on 4 threads, pollers 0 and 1
      // count 3 each, 2 and 3 count 2; a poller without clients ends at once.
      for (auto& client : clients) outstanding += client->queue == queues[static_cast<std::size_t>(t)].get();
      while (outstanding > 0 && queues[static_cast<std::size_t>(t)]->Next(&tag, &ok)) {
        auto& client = *static_cast<Client*>(tag);
        const Clock::time_point now = Clock::now();
        // A failed call is counted here and, if it ended in time, among the latencies too.
        if (!ok || !client.status.ok()) failed.fetch_add(1);
        if (now <= end) {
          client.latencies_us.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(now - client.began).count()));
          client.called = true;
          // The next call starts only once this one has ended, so a slower server is offered fewer
          // calls.
          Start(client, update);
        } else {
          // A call ending after the measured time is not recorded or replaced, which lets the loop
          // run out.
          --outstanding;
        }
      }
    });
  }
  for (auto& poller : pollers) poller.join();
  std::vector<std::uint32_t> all;
  int calling = 0;
  for (auto& client : clients) {
    all.insert(all.end(), client->latencies_us.begin(), client->latencies_us.end());
    calling += client->called ? 1 : 0;
  }
  std::sort(all.begin(), all.end());
  // Takes the sorted value at the rank rounded down: of 1000 latencies, 0.99 gives 989.01, so
  // index 989. With no calls it gives 0.
  const auto at = [&all](double q) {
    return all.empty() ? 0u : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))];
  };
  std::printf("calls %zu p50_us %u p99_us %u calling %d failed %d\n", all.size(), at(0.5), at(0.99), calling,
              failed.load());
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  for (auto& queue : queues) {
    queue->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) {
    }
  }
  return 0;
}
