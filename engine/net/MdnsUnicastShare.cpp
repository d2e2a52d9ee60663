/*
 * Copies datagrams between the readers of one address family within the process. A reader is in a
 * process-wide list from construction to destruction; Pass walks that list and queues a copy in
 * each other reader's inbox, which Take empties. Pass takes the list's mutex first and an inbox
 * mutex inside it, while Take holds only its inbox mutex, so the two can't deadlock.
 */
#include "net/MdnsUnicastShare.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

// Every reader of the process, under one lock: a reader is taken out before
// it goes, never while a datagram is handed to it.
std::mutex& ReadersMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<MdnsUnicastShare*>& Readers() {
  static std::vector<MdnsUnicastShare*> readers;
  return readers;
}

}  // namespace

MdnsUnicastShare::MdnsUnicastShare(int family) : family_(family) {
  std::lock_guard hold(ReadersMutex());
  Readers().push_back(this);
}

MdnsUnicastShare::~MdnsUnicastShare() {
  std::lock_guard hold(ReadersMutex());
  std::erase(Readers(), this);
}

void MdnsUnicastShare::Pass(const std::uint8_t* data, std::size_t length, const sockaddr_storage& from,
                            socklen_t from_length, unsigned arrived_on) {
  std::lock_guard hold(ReadersMutex());
  for (MdnsUnicastShare* reader : Readers()) {
    if (reader == this || reader->family_ != family_) continue;
    Datagram datagram;
    datagram.bytes.assign(data, data + length);
    datagram.from = from;
    datagram.from_length = from_length;
    datagram.arrived_on = arrived_on;
    reader->Deliver(datagram);
  }
}

void MdnsUnicastShare::Deliver(const Datagram& datagram) {
  std::lock_guard hold(inbox_mutex_);
  // A full inbox keeps its older datagrams and drops the new one, so a reader that stops calling
  // Take can't make memory grow.
  if (inbox_.size() >= kInboxDatagrams) return;
  inbox_.push_back(datagram);
}

std::vector<MdnsUnicastShare::Datagram> MdnsUnicastShare::Take() {
  std::lock_guard hold(inbox_mutex_);
  std::vector<Datagram> taken(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  // Moving the elements out leaves emptied ones in the deque, which would count towards the limit
  // and be taken again.
  inbox_.clear();
  return taken;
}

bool MdnsUnicastShare::SentToGroup(msghdr& message) {
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(item), sizeof info);
      return IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    }
    if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(item), sizeof info);
      return IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
  }
  return true;
}
