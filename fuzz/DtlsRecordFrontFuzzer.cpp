// Feeds arbitrary datagrams to the DTLS receiver's datagram front, from a
// handful of sources (the first byte of each datagram picks the source port),
// one of which has a stream registered: the stateless cookie exchange, the
// admission of a source, the handshake steps, record reads and the expiry of
// states all see what the network could send. The receiver listens on an
// ephemeral loopback port; its replies go to the loopback sources.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/SystemConfig.h"
#include "InboundTransport/DtlsInboundTransport.h"

namespace {

class CountingStream : public IReceiveStream {
 public:
  void ProcessPacket(std::uint8_t* data, std::uint32_t size) override {
    if (size > 0) last_ = data[size - 1];
  }
  std::uint8_t last_ = 0;
};

// A self-signed EC certificate and key in a temporary folder.
bool WriteIdentity(const std::filesystem::path& folder) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  FILE* cert_file = std::fopen((folder / "cert.pem").c_str(), "w");
  FILE* key_file = std::fopen((folder / "key.pem").c_str(), "w");
  const bool ok = cert_file && key_file && PEM_write_X509(cert_file, certificate) &&
                  PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (cert_file) std::fclose(cert_file);
  if (key_file) std::fclose(key_file);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok;
}

DtlsInboundTransport* Receiver() {
  static DtlsInboundTransport* receiver = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("dtls-front-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    if (!WriteIdentity(folder)) std::abort();
    orvex::SystemConfigData data;
    data.certificates.tls = orvex::TlsIdentity{folder / "cert.pem", folder / "key.pem"};
    DtlsInboundTransport::Limits limits;
    limits.max_peers = 4;
    auto* made = new DtlsInboundTransport(*orvex::SystemConfig::inMemory(data), limits);
    if (!made->StartListening(0, "127.0.0.1", 0)) std::abort();
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    made->RegisterStream(StreamKey::Ipv4(loopback.s_addr, 0), std::make_shared<CountingStream>());
    return made;
  }();
  return receiver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DtlsInboundTransport* receiver = Receiver();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t source_pick = data[at];
    const std::size_t length = ((static_cast<std::size_t>(data[at + 1]) << 8) | data[at + 2]) % 2048 + 1;
    at += 3;
    const std::size_t take = length < size - at ? length : size - at;
    std::vector<std::uint8_t> datagram(data + at, data + at + take);
    at += take;
    sockaddr_storage source{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(40000 + (source_pick & 7)));
    // Sources 0..5 are the registered loopback address; 6 and 7 a stranger.
    v4->sin_addr.s_addr = (source_pick & 7) < 6 ? htonl(INADDR_LOOPBACK) : htonl(0x7F000002);
    receiver->HandleDatagram(datagram.data(), datagram.size(), source, sizeof(sockaddr_in));
  }
  receiver->ExpirePeers();
  return 0;
}
