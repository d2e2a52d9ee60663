#pragma once

// IEEE 802.1Q MSRP and MVRP PDUs: the attribute records, the packing of MRP
// events and listener declarations, and the encoders and decoders. The
// encoders write one value per vector attribute; the decoders accept vectors
// of any length. Every vector carries its first value, one of no values (a
// leave-all with nothing to declare) too, as IEEE 802.1Q lays it out.
// Decoders take the data after the Ethernet header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "avb/AvbFormats.h"

namespace orvex::avb {

constexpr std::uint16_t kMsrpEthertype = 0x22EA;
constexpr std::uint16_t kMvrpEthertype = 0x88F5;

enum class MrpEvent : std::uint8_t { New = 0, JoinIn = 1, In = 2, JoinMt = 3, Mt = 4, Lv = 5 };
enum class ListenerDeclaration : std::uint8_t { Ignore = 0, AskingFailed = 1, Ready = 2, ReadyFailed = 3 };

// MSRP attribute types.
constexpr std::uint8_t kTalkerAdvertise = 1;
constexpr std::uint8_t kTalkerFailed = 2;
constexpr std::uint8_t kListener = 3;
constexpr std::uint8_t kDomain = 4;

struct TalkerInfo {
  std::uint64_t stream_id = 0;
  Mac destination{};
  std::uint16_t vlan_id = 2;
  std::uint16_t max_frame_size = 0;
  std::uint16_t max_interval_frames = 1;
  std::uint8_t priority = 3;  // 3 bits
  bool rank = true;
  std::uint32_t accumulated_latency_ns = 0;
  std::uint64_t failure_bridge_id = 0;
  std::uint8_t failure_code = 0;

  friend bool operator==(const TalkerInfo&, const TalkerInfo&) = default;
};

// One attribute with one event.
struct MsrpAttribute {
  std::uint8_t type = kTalkerAdvertise;
  MrpEvent event = MrpEvent::New;
  ListenerDeclaration declaration = ListenerDeclaration::Ignore;  // listener only
  TalkerInfo talker;                                              // talker types
  std::uint64_t listener_stream_id = 0;                           // listener type
  std::uint8_t domain_class_id = 6;
  std::uint8_t domain_priority = 3;
  std::uint16_t domain_vid = 2;

  friend bool operator==(const MsrpAttribute&, const MsrpAttribute&) = default;
};

struct MvrpAttribute {
  std::uint16_t vlan_id = 0;
  MrpEvent event = MrpEvent::New;

  friend bool operator==(const MvrpAttribute&, const MvrpAttribute&) = default;
};

struct MsrpPdu {
  std::vector<MsrpAttribute> attributes;  // one per value
  bool talker_leave_all = false;
  bool listener_leave_all = false;
  bool domain_leave_all = false;
};

struct MvrpPdu {
  std::vector<MvrpAttribute> attributes;
  bool leave_all = false;
};

std::uint8_t PackThreeEvents(MrpEvent e0, MrpEvent e1, MrpEvent e2);
void UnpackThreeEvents(std::uint8_t byte, MrpEvent out[3]);
std::uint8_t PackFourDeclarations(ListenerDeclaration d0, ListenerDeclaration d1, ListenerDeclaration d2,
                                  ListenerDeclaration d3);
void UnpackFourDeclarations(std::uint8_t byte, ListenerDeclaration out[4]);
// New, JoinIn, In and JoinMt declare; Mt and Lv do not.
bool IsDeclaringEvent(MrpEvent event);

// One message per attribute type, whose list holds at most 65,535 bytes: more
// attributes than one PDU carries are sent in the runs of SplitMsrp/SplitMvrp.
std::vector<std::uint8_t> EncodeMsrp(const std::vector<MsrpAttribute>& attributes, bool leave_all);
std::optional<MsrpPdu> DecodeMsrp(const std::uint8_t* data, std::size_t length);
std::vector<std::uint8_t> EncodeMvrp(const std::vector<MvrpAttribute>& attributes, bool leave_all);
std::optional<MvrpPdu> DecodeMvrp(const std::uint8_t* data, std::size_t length);

// The attributes cut, in order, into runs whose PDU (EncodeMsrp without
// leave-all) is at most max_bytes long; one attribute per run at least.
std::vector<std::vector<MsrpAttribute>> SplitMsrp(const std::vector<MsrpAttribute>& attributes,
                                                  std::size_t max_bytes);
std::vector<std::vector<MvrpAttribute>> SplitMvrp(const std::vector<MvrpAttribute>& attributes,
                                                  std::size_t max_bytes);

}  // namespace orvex::avb
