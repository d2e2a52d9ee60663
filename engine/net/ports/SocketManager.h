#pragma once

// The process-wide receive port registry: every receiving stream gets its
// packets through Subscribe. One receiver (IInboundTransport) per local port,
// shared by every stream on that port; streams are told apart by StreamKey,
// and the streams of one key share one fan-out. A secured receive address gets
// its leg security here and its stream wrapped in a SecureReceiveStream.
// Multicast groups are joined once per (group, interface) on a port; the
// receiver stops when the last stream leaves.
//
// One mutex serialises the registry; transport calls made under it never wait
// for a receive thread, and receive threads only call the fan-outs (each with
// its own reader/writer lock).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "InboundTransport/IInboundTransport.h"
#include "InboundTransport/IReceiveStream.h"
#include "InboundTransport/StreamKey.h"
#include "stream_security/LegSecurity.h"
#include "common/ConnectionLiveStatus.h"
#include "net/TrafficClass.h"

class SecureReceiveStream;

namespace orvex {

class AvbInboundTransport;

class SocketManager {
 public:
  // Makes the receiver of a protocol (1 UDP ...); empty when that protocol has
  // no receiver. Tests give their own.
  using ReceiverFactory = std::function<std::shared_ptr<IInboundTransport>(std::int32_t protocol)>;

  // The streams of one key on one port. Delivery gives each packet only to the
  // streams whose security fits it: a packet that opens on a secured stream is
  // not handed (as sealed bytes) to the unsecured streams of the key, and the
  // unsecured ones get the packets no secured stream could open. The combined
  // sender filter and address come from each stream's sender as looked up
  // when it was added, so asking for them looks no name up.
  class Fanout : public IReceiveStream {
   public:
    // A stream's multicast sender: its address text and, for an IPv4 group,
    // its filter (network order, 0 for none).
    struct Sender {
      std::string address;
      std::uint32_t filter = 0;
    };
    void ProcessPacket(std::uint8_t* data, std::uint32_t size) override;
    void ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t size) override;
    std::uint32_t GetMulticastSenderFilter() const override;
    ReceiveFormatHint GetReceiveFormatHint() const override;
    std::string GetMulticastSenderAddress() const override;

    void Add(std::shared_ptr<IReceiveStream> stream, const Sender& sender);
    void Remove(const std::shared_ptr<IReceiveStream>& stream);
    bool Holds(const std::shared_ptr<IReceiveStream>& stream) const;
    bool Empty() const;

   private:
    struct Entry {
      std::shared_ptr<IReceiveStream> stream;
      SecureReceiveStream* secure = nullptr;  // the stream itself when secured
      Sender sender;
    };
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t secured_ = 0;
  };

  // The handle of one subscription; destroying it does not unsubscribe.
  struct Subscription {
    std::int32_t port = 0;
    StreamKey key;
    std::shared_ptr<IReceiveStream> stream;  // as registered: possibly the secure wrapper
    std::string multicast_group;
    std::string multicast_interface;
    // The membership it holds on the port's socket: (group, interface) as
    // the registry tells them apart, whatever spelling the stream used.
    std::pair<std::string, std::string> multicast_join;
    std::shared_ptr<LegSecurity> leg_security;
    std::shared_ptr<AvbInboundTransport> avb_transport;  // AVB subscriptions only
  };

  static SocketManager& Instance();
  explicit SocketManager(ReceiverFactory factory = {});
  SocketManager(const SocketManager&) = delete;
  SocketManager& operator=(const SocketManager&) = delete;

  // A multicast group (empty for none) is joined on ipv4_interface, the IPv4
  // address of the stream's interface; an IPv6 group on the stream's
  // destination_interface_address as named, when it names one.
  std::optional<Subscription> Subscribe(const RemoteAddressConfig& config, StreamKey key,
                                        std::shared_ptr<IReceiveStream> stream, const std::string& multicast_group,
                                        const std::string& ipv4_interface, int multicast_ttl,
                                        const ArcRwLock<SystemConfig>& settings, const char* owner,
                                        TrafficClass traffic);
  // An AVB endpoint (media transport 1): the AAF listener of its interface
  // (the endpoint's interface_name, else the setting avb_interface_name).
  // Subscribe hands AVB endpoints here.
  std::optional<Subscription> SubscribeAvb(const RemoteAddressConfig& config, StreamKey key,
                                           std::shared_ptr<IReceiveStream> stream,
                                           const ArcRwLock<SystemConfig>& settings, const char* owner);
  void Unsubscribe(const Subscription& subscription);
  // Unsubscribes all of them; the ports they leave empty stop together.
  void Unsubscribe(const std::vector<Subscription>& subscriptions);
  // What the receiver of the port tells of the key (no stream's encryption).
  ConnectionLiveStatus GetLiveStatus(int port, StreamKey key) const;
  // The same with the encryption state and counters of the subscription's
  // own leg.
  ConnectionLiveStatus GetLiveStatus(const Subscription& subscription) const;
  // Distinct stream keys served on the port; 0 when it is not open.
  std::size_t SourceCount(int port) const;
  std::optional<std::int32_t> OpenProtocol(int port) const;
  // Why a stream on the address cannot use the receiver open on its port,
  // empty when it can share it; nullopt when nothing receives on the port.
  std::optional<std::string> ShareRefusal(const RemoteAddressConfig& config) const;
  // The one judge of whether joiner may use the receiver opener opened on
  // their port: one transport type per port, and the TCP and SRT rules of
  // sharing one receiver. Empty when it may; warning gets what is allowed but
  // worth saying. Resolves host names: control threads only.
  static std::string JoinRefusal(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                                 std::string& warning);

 private:
  struct Port {
    std::int32_t protocol = 0;
    std::shared_ptr<IInboundTransport> transport;
    RemoteAddressConfig configuration;
    std::map<StreamKey, std::shared_ptr<Fanout>> fanouts;
    // One membership of the socket: the subscriptions that hold it and the
    // texts it was joined (and is left) with.
    struct Join {
      std::int32_t count = 0;
      std::string group;
      std::string interface;
    };
    // By MulticastJoinIdentity: one interface named by its name or by one of
    // its addresses, or one group spelt two ways, is one membership.
    std::map<std::pair<std::string, std::string>, Join> joins;
  };

  // The identity of a multicast membership: the group's address and the
  // interface's index (the texts as given when they name no address or
  // interface this host knows).
  static std::pair<std::string, std::string> MulticastJoinIdentity(const std::string& group,
                                                                   const std::string& interface);

  // The bookkeeping of one UDP/TCP/SRT subscription; a port left without
  // streams is erased and its transport handed back to be stopped.
  void UnsubscribeLocked(const Subscription& subscription, std::vector<std::shared_ptr<IInboundTransport>>& emptied);

  // Whether joiner may use the TCP receiver that opener opened on the same
  // port: one receiver has one role, and in the connect role one target.
  static bool CanShareTcpPort(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                              std::string& reason);
  // JoinRefusal against the stream that opened the port.
  static std::string ShareRefusal(const Port& port, const RemoteAddressConfig& config, std::string& warning);
  Port* OpenPort(const RemoteAddressConfig& config, int multicast_ttl, const ArcRwLock<SystemConfig>& settings,
                 const char* owner, TrafficClass traffic);

  ReceiverFactory factory_;
  mutable std::mutex mutex_;
  std::map<std::int32_t, Port> ports_;
  // The AVB receiver of a key and the streams subscribed under it: a
  // subscription undone already holds no stream here and changes nothing.
  struct AvbUse {
    std::shared_ptr<AvbInboundTransport> transport;
    std::vector<std::shared_ptr<IReceiveStream>> streams;
  };
  std::map<StreamKey, AvbUse> avb_keys_;
};

}  // namespace orvex
