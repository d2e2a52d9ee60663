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

std::unique_ptr<grpc::Service> MakeCertificateService();
