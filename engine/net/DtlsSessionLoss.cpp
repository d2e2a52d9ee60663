/*
 * Recognises and builds the two fixed datagrams by which DTLS peers find out that a session is
 * gone. IsSessionRecord picks out the records a receiver may answer with Notice, and IsNotice lets
 * the sender recognise that answer. A probe has epoch 1 and passes IsSessionRecord, while a notice
 * has epoch 0 and does not, so a notice never draws another.
 */
#include "net/DtlsSessionLoss.h"

#include <algorithm>

namespace orvex {
namespace {

constexpr std::size_t kRecordHeaderBytes = 13;
constexpr std::uint8_t kContentChangeCipherSpec = 20;
constexpr std::uint8_t kContentApplicationData = 23;
constexpr std::uint8_t kContentAlert = 21;
constexpr std::uint8_t kVersionMajor = 0xFE;  // DTLS 1.x
constexpr std::uint8_t kAlertFatal = 2;
constexpr std::uint8_t kAlertUnexpectedMessage = 10;

}  // namespace

bool DtlsSessionLoss::IsSessionRecord(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kRecordHeaderBytes) return false;
  // Types 20 to 23 are change cipher spec, alert, handshake and application data.
  if (data[0] < kContentChangeCipherSpec || data[0] > kContentApplicationData) return false;
  if (data[1] != kVersionMajor) return false;
  // The epoch is the big-endian pair at bytes 3 and 4, so either one being nonzero is enough.
  return data[3] != 0 || data[4] != 0;  // the epoch
}

std::array<std::uint8_t, DtlsSessionLoss::kNoticeBytes> DtlsSessionLoss::Notice() {
  // Content type, version 1.2, epoch 0, sequence number 0, length 2, then the alert.
  return {kContentAlert, kVersionMajor, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, kAlertFatal, kAlertUnexpectedMessage};
}

std::array<std::uint8_t, DtlsSessionLoss::kProbeBytes> DtlsSessionLoss::Probe() {
  // Application data, version 1.2, epoch 1, sequence number 0, length 0.
  return {kContentApplicationData, kVersionMajor, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
}

bool DtlsSessionLoss::IsNotice(const std::uint8_t* data, std::size_t length) {
  // The match is exact: an alert with another sequence number, or with bytes after it, is not a
  // notice.
  if (data == nullptr || length != kNoticeBytes) return false;
  const auto notice = Notice();
  return std::equal(notice.begin(), notice.end(), data);
}

}  // namespace orvex
