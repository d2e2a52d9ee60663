#include "auth/CertificateProto.h"

#include "auth/CertificateStore.h"
#include "certificates.pb.h"
#include "logging/EscapeForLog.h"

namespace orvex {

// The subject and issuer come printed with every byte past ASCII escaped; the
// DNS names and URIs of the subject alternative names are the certificate's
// bytes as they are, which need not be UTF-8 (an IA5String holds what its
// issuer put there). A protobuf string that is not UTF-8 makes every client
// refuse the whole answer, so such bytes are shown as U+FFFD.
void CertificateInfoToProto(const CertificateInfo& info, audio_worker::CertificateDetails* details) {
  details->set_subject(info.subject);
  details->set_issuer(info.issuer);
  for (const auto& name : info.dns_names) details->add_dns_names(ValidUtf8Text(name));
  for (const auto& address : info.ip_addresses) details->add_ip_addresses(address);
  details->set_not_before_unix_ms(info.not_before_unix_ms);
  details->set_not_after_unix_ms(info.not_after_unix_ms);
  details->set_sha256_fingerprint(info.sha256_fingerprint);
  details->set_self_signed(info.self_signed);
  details->set_is_ca(info.is_ca);
  for (const auto& uri : info.uris) details->add_uris(ValidUtf8Text(uri));
  details->set_serial(info.serial);
}

int32_t CertificateSourceToProto(CertificateSource source) {
  const auto number = static_cast<int32_t>(source);
  return number >= 1 && number <= 3 ? number : 0;
}

}  // namespace orvex
