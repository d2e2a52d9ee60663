// A client that speaks to a Raft port as some server it claims to be, for the
// tests of the port's admission: one node message, its answer on one line.
//
//   raft_forge <claimed id> <target endpoint> identity <instance> <uri> [--tls cert key ca]
//     a forwarded proposal setting a member identity
//     -> "answer <code> <index>" | "refused"
//   raft_forge <claimed id> <target endpoint> change <bytes> [--tls cert key ca]
//     a forwarded proposal of the claimed core's configuration of that many bytes
//     -> "answer <code> <index>" | "refused"
//   raft_forge <claimed id> <target endpoint> remove [--tls cert key ca]
//     a removal notice -> "answer <text>" | "refused"
//   raft_forge <claimed id> <target endpoint> invite <leader endpoint> [--tls cert key ca]
//     an invitation to join the cluster the claimed id leads, its leader
//     record at that endpoint -> "answer 1" (accepted) | "answer 0" | "refused"
//   raft_forge <claimed id> <target endpoint> consensus [--tls cert key ca]
//     a consensus message (of no meaning) -> "heard" | "refused"
//   raft_forge <claimed id> <target endpoint> stream [--tls cert key ca]
//     a batch of three such messages on the stream of consensus messages
//     -> "heard" (the stream ended well) | "refused" | "failed <code>"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftAdapter.h"
#include "mesh/raft/RaftPeerTransport.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/PeerEndpoint.h"
#include "mesh_state.pb.h"
#include "raft_peer.grpc.pb.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One write of three consensus messages on the stream, as a peer's transport
// sends them; the status the port ends the stream with.
std::string Stream(std::uint64_t claimed, const std::string& target, const std::optional<RaftPeerTransport::Tls>& tls) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (tls) {
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        ReadAll(tls->ca_file), std::vector<grpc::experimental::IdentityKeyCertPair>{
                                   {ReadAll(tls->key_file), ReadAll(tls->cert_file)}});
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    credentials = grpc::experimental::TlsCredentials(options);
  }
  const auto stub = audio_worker::RaftPeer::NewStub(grpc::CreateChannel(ChannelTarget(target), credentials));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  audio_worker::RaftPeerAnswer answer;
  const auto writer = stub->CarryBatches(&context, &answer);
  audio_worker::RaftPeerBatch batch;
  for (int k = 0; k < 3; ++k) {
    audio_worker::RaftPeerEnvelope* envelope = batch.add_messages();
    envelope->set_from_id(claimed);
    envelope->set_from_address(target);
    envelope->set_kind(RaftPeerTransport::kConsensusMessage);
    envelope->set_body(std::string(24, '\0'));
  }
  writer->Write(batch);
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  if (status.ok()) return "heard";
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) return "refused";
  return "failed " + std::to_string(status.error_code());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: raft_forge <claimed id> <endpoint> identity <instance> <uri> | change <bytes> | remove | invite <leader> | "
                 "consensus | stream [--tls c k ca]\n";
    return 2;
  }
  const std::uint64_t claimed = std::stoull(argv[1]);
  const std::string target = argv[2];
  const std::string what = argv[3];
  int next = 4;
  std::string body;
  if (what == "identity" && argc >= 6) {
    audio_worker::MeshEntry entry;
    entry.mutable_set_member_identity()->set_instance_id(std::stoi(argv[4]));
    entry.mutable_set_member_identity()->set_core_uri(argv[5]);
    body = RaftAdapter::ForwardBody(IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry)));
    next = 6;
  } else if (what == "change" && argc >= 5) {
    audio_worker::MeshEntry entry;
    auto* op = entry.mutable_set_core_configuration();
    op->set_core_id(static_cast<std::int32_t>(claimed));
    op->set_configuration(std::string(std::stoull(argv[4]), 'c'));
    body = RaftAdapter::ForwardBody(IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry)));
    next = 5;
  } else if (what == "remove") {
    body = "R";  // the adapter's removal notice
  } else if (what == "invite" && argc >= 5) {
    // The adapter's invitation: leader, term, then each member's id and address.
    const std::string leader = argv[4];
    body = "J";
    raft_store::PutLe(body, claimed, 8);
    raft_store::PutLe(body, 1000, 8);
    raft_store::PutLe(body, 1, 4);
    raft_store::PutLe(body, claimed, 8);
    raft_store::PutLe(body, leader.size(), 4);
    body += leader;
    next = 5;
  } else if (what == "consensus" || what == "stream") {
    body = std::string(24, '\0');
  } else {
    std::cerr << "unknown message " << what << "\n";
    return 2;
  }
  std::optional<RaftPeerTransport::Tls> tls;
  if (argc >= next + 4 && std::string(argv[next]) == "--tls") {
    tls = RaftPeerTransport::Tls{argv[next + 1], argv[next + 2], argv[next + 3]};
  }
  if (what == "stream") {
    std::cout << Stream(claimed, target, tls) << std::endl;
    return 0;
  }
  RaftPeerTransport transport(claimed, target, tls, {});
  std::promise<std::optional<std::string>> answered;
  auto answer = answered.get_future();
  const std::uint32_t kind = what == "consensus" ? RaftPeerTransport::kConsensusMessage : RaftPeerTransport::kNodeMessage;
  transport.Send(0, target, kind, body,
                 [&answered](std::optional<std::string> reply) { answered.set_value(std::move(reply)); });
  const std::optional<std::string> reply = answer.get();
  if (!reply) {
    std::cout << "refused" << std::endl;
  } else if (what == "consensus") {
    std::cout << "heard" << std::endl;
  } else if ((what == "identity" || what == "change") && reply->size() >= 12) {
    std::cout << "answer " << static_cast<std::int32_t>(raft_store::GetLe(reply->data(), 4)) << " "
              << raft_store::GetLe(reply->data() + 4, 8) << std::endl;
  } else {
    std::cout << "answer " << *reply << std::endl;
  }
  transport.Shutdown();
  return 0;
}
