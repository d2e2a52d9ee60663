#pragma once

// The gRPC service audio_worker.UpdateService: whether and how this core can
// update itself, the upload of a package checked against its signed manifest
// (size and SHA-256) into the updates folder, the start of its installation
// and the update status, with the outcome of the last install after the
// restart. Outcomes travel in the responses; the installer and the manifest
// rules are orvex::update (UpdateInstaller.h, UpdateManifest.h).

#include <cstdint>
#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

// The largest package an upload may stage (512 MiB).
inline constexpr std::int64_t kMaxUpdatePackageBytes = 536870912;

// Reconciles a pending install with the running version first.
std::unique_ptr<grpc::Service> MakeUpdateService();

// Back to a fresh process's status (idle, nothing staged), for suites that
// build several services in one process.
void ResetUpdateStatus();
