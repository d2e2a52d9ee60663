#include "RpcServer/listener/CertificateServiceFactory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <grpcpp/grpcpp.h>

#include "auth/CertificateProto.h"
#include "auth/CertificateStore.h"
#include "auth/CoreRestart.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/RpcPeerNames.h"
#include "auth/StreamPartners.h"
#include "certificates.grpc.pb.h"
#include "logging/Log.h"
#include "auth/RpcPeer.h"
#include "RpcServer/reactors/OneAnswer.h"

namespace {

using orvex::CertificateStore;

// The longest validity passed on to the store, in days.
constexpr uint32_t kMaxRequestedDays = 3650;

// The store's status into out, its CA certificates last, in the room the rest
// of the answer leaves (taken: what the answer holds besides this status): a
// CA file may hold 4 MiB, and a subject's printed escapes make its details up
// to three times as long, so the whole list could make an answer no client
// reads.
void StatusToProto(audio_worker::CertificateStatus* out, std::size_t taken = 0) {
  const CertificateStore::Status status = CertificateStore::Instance().GetStatus();
  out->set_source(static_cast<audio_worker::CertificateSource>(orvex::CertificateSourceToProto(status.source)));
  out->set_certificate_file(status.certificate_file);
  out->set_private_key_file(status.private_key_file);
  out->set_ca_cert_file(status.ca_cert_file);
  if (status.certificate) orvex::CertificateInfoToProto(*status.certificate, out->mutable_certificate());
  out->set_grpc_tls(status.grpc_tls);
  out->set_grpc_hot_reload(status.grpc_hot_reload);
  for (const auto& name : status.restart_required) out->add_restart_required(name);
  out->set_error(status.error);
  // The status's own tag and length within its answer, and the count's field.
  constexpr std::size_t kFraming = 32;
  const std::size_t used = taken + out->ByteSizeLong() + kFraming;
  const std::size_t room = used < OneAnswer::kClientBytes ? OneAnswer::kClientBytes - used : 0;
  const std::uint64_t left_out =
      OneAnswer::List(status.ca_certificates, out->mutable_ca_certificates(), room,
                      [](const orvex::CertificateInfo& ca, audio_worker::CertificateDetails* details) {
                        orvex::CertificateInfoToProto(ca, details);
                      });
  out->set_ca_certificates_left_out(left_out);
  if (left_out > 0)
    LOG(WARNING) << "CertificateService: " << out->ca_certificates_size() << " CA certificate(s) listed, " << left_out
                 << " more left out: the answer holds " << OneAnswer::kClientBytes << " bytes";
}

void ResultToProto(const CertificateStore::Result& result, audio_worker::CertificateActionResponse* response) {
  response->set_status(result.ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  response->set_error(result.error);
  for (const auto& warning : result.warnings) response->add_warnings(warning);
  response->set_ca_certificate_pem(result.ca_certificate_pem);
  StatusToProto(response->mutable_certificate_status(), response->ByteSizeLong());
}

void RestartIfNeeded(grpc::CallbackServerContext* context, bool restart_if_needed, const CertificateStore::Result& result,
                     audio_worker::CertificateActionResponse* response) {
  if (!restart_if_needed || !result.ok) return;
  const auto& names = response->certificate_status().restart_required();
  if (names.empty()) return;
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  const std::string error =
      orvex::CoreRestart::Instance().RestartForCertificates(orvex::CallerOf(*context), joined);
  response->set_restarting(error.empty());
  response->set_restart_error(error);
}

CertificateStore::GenerateOptions OptionsOf(const std::string& common_name,
                                            const google::protobuf::RepeatedPtrField<std::string>& dns_names,
                                            const google::protobuf::RepeatedPtrField<std::string>& ip_addresses) {
  CertificateStore::GenerateOptions options;
  options.common_name = common_name;
  options.dns_names.assign(dns_names.begin(), dns_names.end());
  options.ip_addresses.assign(ip_addresses.begin(), ip_addresses.end());
  return options;
}

class CertificateService final : public audio_worker::CertificateService::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetCertificateStatus(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                                 audio_worker::CertificateStatus* response) override {
    StatusToProto(response);
    return Finish(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* InstallCertificates(grpc::CallbackServerContext* context,
                                                const audio_worker::InstallCertificatesRequest* request,
                                                audio_worker::CertificateActionResponse* response) override {
    LOG(INFO) << "CertificateService::InstallCertificates from " << orvex::RpcPeerText(orvex::PeerOf(*context));
    response->set_user_data(request->user_data());
    if (request->certificate_chain_pem().size() > orvex::CertificateStore::kMaxPemBytes ||
        request->private_key_pem().size() > orvex::CertificateStore::kMaxPemBytes ||
        request->ca_certificates_pem().size() > orvex::CertificateStore::kMaxPemBytes) {
      return Finish(context, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "PEM larger than 1 MiB"));
    }
    const auto result =
        CertificateStore::Instance().Install(request->certificate_chain_pem(), request->private_key_pem(),
                                             request->ca_certificates_pem(), orvex::CertificateSlot::Core);
    if (result.ok) {
      orvex::StreamPartners::Instance().RefreshClientRoots();
    } else {
      LOG(WARNING) << "InstallCertificates refused: " << result.error;
    }
    ResultToProto(result, response);
    RestartIfNeeded(context, request->restart_if_needed(), result, response);
    return Finish(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GenerateCertificates(grpc::CallbackServerContext* context,
                                                 const audio_worker::GenerateCertificatesRequest* request,
                                                 audio_worker::CertificateActionResponse* response) override {
    LOG(INFO) << "CertificateService::GenerateCertificates from " << orvex::RpcPeerText(orvex::PeerOf(*context));
    response->set_user_data(request->user_data());
    auto options = OptionsOf(request->common_name(), request->dns_names(), request->ip_addresses());
    options.validity_days = static_cast<int32_t>(std::min(request->validity_days(), kMaxRequestedDays));
    options.new_ca = request->new_ca();
    const auto result = CertificateStore::Instance().Generate(options, orvex::CertificateSlot::Core);
    if (result.ok) {
      orvex::StreamPartners::Instance().RefreshClientRoots();
    } else {
      LOG(WARNING) << "GenerateCertificates failed: " << result.error;
    }
    ResultToProto(result, response);
    RestartIfNeeded(context, request->restart_if_needed(), result, response);
    return Finish(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* CreateSigningRequest(grpc::CallbackServerContext* context,
                                                 const audio_worker::CreateSigningRequestRequest* request,
                                                 audio_worker::CreateSigningRequestResponse* response) override {
    LOG(INFO) << "CertificateService::CreateSigningRequest from " << orvex::RpcPeerText(orvex::PeerOf(*context));
    response->set_user_data(request->user_data());
    auto options = OptionsOf(request->common_name(), request->dns_names(), request->ip_addresses());
    options.validity_days = CertificateStore::kMaxCertificateDays;
    const auto result = CertificateStore::Instance().CreateSigningRequest(options);
    if (!result.ok) LOG(WARNING) << "CreateSigningRequest failed: " << result.error;
    response->set_status(result.ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    response->set_error(result.error);
    response->set_csr_pem(result.csr_pem);
    response->set_core_uri("urn:orvex:core:" + orvex::GrpcAuth::Instance().core_id());
    return Finish(context, grpc::Status::OK);
  }

 private:
  static grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, const grpc::Status& status) {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }
};

}  // namespace

std::unique_ptr<grpc::Service> MakeCertificateService() { return std::make_unique<CertificateService>(); }
