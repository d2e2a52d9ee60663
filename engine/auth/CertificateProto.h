#pragma once

// A certificate of the store as the API's message, and the API's number of a
// store source: for the certificate service and the panel's settings alike.

#include <cstdint>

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
