#include "auth/CertificateProto.h"

#include "auth/CertificateStore.h"
#include "certificates.pb.h"

namespace orvex {

void CertificateInfoToProto(const CertificateInfo& info, audio_worker::CertificateDetails* details) {
  details->set_subject(info.subject);
  details->set_issuer(info.issuer);
  for (const auto& name : info.dns_names) details->add_dns_names(name);
  for (const auto& address : info.ip_addresses) details->add_ip_addresses(address);
  details->set_not_before_unix_ms(info.not_before_unix_ms);
  details->set_not_after_unix_ms(info.not_after_unix_ms);
  details->set_sha256_fingerprint(info.sha256_fingerprint);
  details->set_self_signed(info.self_signed);
  details->set_is_ca(info.is_ca);
  for (const auto& uri : info.uris) details->add_uris(uri);
  details->set_serial(info.serial);
}

int32_t CertificateSourceToProto(CertificateSource source) {
  const auto number = static_cast<int32_t>(source);
  return number >= 1 && number <= 3 ? number : 0;
}

}  // namespace orvex
