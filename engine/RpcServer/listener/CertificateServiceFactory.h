#pragma once

// The gRPC service audio_worker.CertificateService: the core's certificate
// state, installation of uploaded certificates, certificates from the local
// CA and signing requests, over the certificate store. After a change it
// refreshes the client-roots bundle, and when the client asked for it and a
// listener needs a restart to take the new material, restarts the engine.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

namespace audio_worker {
class CertificateDetails;
}

namespace orvex {
struct CertificateInfo;
enum class CertificateSource : int32_t;

void CertificateInfoToProto(const CertificateInfo& info, audio_worker::CertificateDetails* details);
// The API's number of a store source; anything unknown is NONE.
int32_t CertificateSourceToProto(CertificateSource source);
}  // namespace orvex

// Each PEM text of an installation holds at most this many bytes.
inline constexpr std::size_t kCertificatePemLimit = 1048576;

std::unique_ptr<grpc::Service> MakeCertificateService();
