#pragma once

// Whole Ethernet frames of one ethertype on one named interface: the engine's
// only way to layer 2 (gPTP, MSRP/MVRP and the AVB talkers and listeners each
// open their own). On Linux this is an AF_PACKET socket bound to the interface
// with a classic packet filter that admits the ethertype untagged or behind one
// 802.1Q tag, beside a second socket bound to the ethertype that takes nothing
// (the kernel's handler of the type, so tagged frames received are not counted
// as dropped). The kernel takes a received frame's VLAN tag out of the frame
// into the packet's auxiliary data; Receive puts it back, so callers always see
// the frame as it was on the wire. Needs root or CAP_NET_RAW.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

// One interface raw Ethernet can use: not loopback, with a non-zero 6-byte
// Ethernet address.
struct RawInterfaceInfo {
  std::string name;
  std::array<std::uint8_t, 6> mac{};
};

class RawEthernetSocket {
 public:
  using Mac = std::array<std::uint8_t, 6>;

  RawEthernetSocket() = default;
  ~RawEthernetSocket();
  RawEthernetSocket(const RawEthernetSocket&) = delete;
  RawEthernetSocket& operator=(const RawEthernetSocket&) = delete;

  // Whether this process may open raw Ethernet sockets; the reason when not.
  static bool Supported(std::string* reason);
  // The usable interfaces in the host's list order.
  static std::vector<RawInterfaceInfo> ListInterfaces();
  // The Ethernet address of the interface of exactly that name.
  static bool LookupMac(const std::string& name, Mac& mac);
  // The system clock in nanoseconds since 1970.
  static std::int64_t RealtimeNanoseconds();

  // Binds to the interface and admits frames of the ethertype. Always closes
  // first. On failure the text goes into error and the last error.
  bool Open(const std::string& interface_name, std::uint16_t ethertype, std::string& error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Joins or leaves a link-layer multicast address on the bound interface.
  // Memberships end with the socket, and are joined again by Recover.
  bool AddMulticast(const Mac& mac);
  bool DropMulticast(const Mac& mac);

  // One whole frame, addresses included. False when closed or not all sent.
  bool Send(const std::uint8_t* data, std::size_t length);
  // sent_ns: the system clock read right before the write.
  bool SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns);

  // The next frame (cut to capacity), VLAN tag included: its length, 0 when
  // nothing came within the time-out (a negative one waits until a frame
  // comes) or the wait was interrupted, -1 on error
  // or when closed. received_ns (may be null) gets the kernel's capture time on
  // the system clock. Frames this host sends are not received. One thread only.
  int Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns, int timeout_ms);

  // No hardware or kernel transmit time stamps: false, nothing changes.
  bool EnableTimestamping(bool enable);
  // "hardware", "kernel software" or "user space".
  std::string timestamping_mode() const;
  std::int64_t PhcToRealtime(std::int64_t ns) const { return ns; }
  void DrainErrorQueue() {}

  // Whether the bound interface can carry frames now, asked in the socket's
  // own network namespace. A socket stays bound to the interface it opened
  // on: once that is removed, one made again under its name is another, and
  // only a socket opened anew reaches it.
  struct LinkCheck {
    // Why frames cannot come and go (the interface is down, has no link, is
    // gone, or was made again); empty while they can, or while closed.
    std::string problem;
    bool gone = false;        // no interface of the name, or another one than the bound
    bool made_again = false;  // another one of the name: open the socket again
  };
  LinkCheck CheckLink() const;

  // What Recover found.
  struct Recovery {
    bool ready = false;     // frames can come and go
    bool reopened = false;  // opened anew on an interface made again: its peers heard nothing of before
    bool failed = false;    // opening anew failed (last_error says why); tried again at the next call
  };
  // For the one thread that receives (or, on a socket that only sends, the
  // one that sends), after a receive or a send failed and then at each pass
  // until ready: a socket still bound to its interface waits for it to come
  // back; one bound to an interface removed and made again under its name (a
  // VLAN, USB or virtual interface), or closed by such an attempt that failed,
  // is opened anew on the name and ethertype it was opened with, its multicast
  // memberships joined again. Send, CheckLink and the memberships may go on
  // meanwhile in other threads; a socket closed by Close stays closed.
  Recovery Recover();

  const std::string& interface_name() const { return interface_name_; }
  const Mac& mac() const { return mac_; }
  std::uint16_t ethertype() const { return ethertype_; }
  std::string last_error() const;

 private:
  bool Membership(int fd, int ifindex, const Mac& mac, bool add);
  LinkCheck CheckLinkLocked() const;
  void SetError(const std::string& text);

  std::string interface_name_;
  Mac mac_{};
  std::uint16_t ethertype_ = 0;
  // Written only by Open, Close and Recover, under fd_mutex_; read under it
  // by the other threads, and without it by the one that receives.
  std::atomic<int> fd_{-1};
  int ifindex_ = 0;
  // Takes no frame; bound to the ethertype so the kernel counts the frames
  // the tap receives as handled, not dropped. Under fd_mutex_ like fd_.
  int claim_fd_ = -1;
  bool reopenable_ = false;     // opened by Open and not closed by Close since
  std::vector<Mac> memberships_;  // as joined, one entry per AddMulticast
  bool kernel_timestamping_ = false;
  bool hardware_timestamping_ = false;
  // One received frame plus room for the VLAN tag put back in front of it.
  std::vector<std::uint8_t> receive_buffer_;
  // Held by Send (the write included), CheckLink, the memberships and the
  // swap of a socket opened anew.
  mutable std::mutex fd_mutex_;
  mutable std::mutex error_mutex_;
  std::string last_error_;
};

}  // namespace orvex
