/*
 * Writes a DSCP value into the TOS or traffic class option of a socket and reports failures as
 * text or as a warning. MarkSocket goes through a DscpMarking, which remembers the outcome, and
 * MarkUnconnectedSocket calls SetSocketTos directly. Neither returns the failure, so the caller
 * carries on with an unmarked socket.
 */
#include "net/DscpMarking.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "net/ErrnoText.h"

namespace orvex {
namespace {

constexpr unsigned char kDscpMask = 0x3F;


}  // namespace

DscpMarking::DscpMarking(DscpMarking&& other) noexcept : marked_(std::exchange(other.marked_, false)) {}

DscpMarking& DscpMarking::operator=(DscpMarking&& other) noexcept {
  // Without this test a self-assignment would clear marked_ before reading it, and the mark would
  // be forgotten.
  if (this != &other) {
    marked_ = false;
    marked_ = std::exchange(other.marked_, false);
  }
  return *this;
}

bool DscpMarking::Apply(int socket, unsigned char dscp, const sockaddr* /*destination*/,
                        std::string& error) {
  marked_ = false;
  marked_ = SetSocketTos(socket, static_cast<unsigned char>(dscp & kDscpMask), error);
  return marked_;
}

bool SetSocketTos(int socket, unsigned char dscp, std::string& error) {
  // The DSCP takes the upper six bits of the byte: 46 becomes 184 (0xB8). The mask drops higher
  // bits, so 110 gives 184 as well.
  const int tos = (dscp & kDscpMask) << 2;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  // The socket's own family picks the option, so callers need not know it. If getsockname fails,
  // the socket is handled as IPv4.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.ss_family == AF_INET6) {
    const bool tclass_ok = setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) == 0;
    const int tclass_errno = errno;
    if (!tclass_ok) error = "setsockopt(IPV6_TCLASS) failed: " + ErrnoText(tclass_errno);
    // A dual-stack socket may carry IPv4 traffic too; that marking is best effort.
    (void)setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    // Only the IPv6 option decides the result; on an IPv6 socket a refused IP_TOS goes unreported.
    return tclass_ok;
  }
  if (setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0) return true;
  error = "setsockopt(IP_TOS) failed: " + ErrnoText(errno);
  return false;
}

void MarkSocket(DscpMarking& marking, int socket, unsigned char dscp, const sockaddr* destination,
                const char* owner) {
  std::string error;
  if (!marking.Apply(socket, dscp, destination, error)) {
    LOG(WARNING) << owner << ": could not mark audio with DSCP " << static_cast<int>(dscp)
                 << ", sending unmarked: " << error;
  }
}

void MarkUnconnectedSocket(int socket, unsigned char dscp, const char* owner) {
  std::string error;
  if (!SetSocketTos(socket, static_cast<unsigned char>(dscp & kDscpMask), error)) {
    LOG(WARNING) << owner << ": could not mark with DSCP " << static_cast<int>(dscp)
                 << ", sending unmarked: " << error;
  }
}

}  // namespace orvex
