#include "avb/MsrpCodec.h"

#include <array>

namespace orvex::avb {

namespace {

constexpr std::uint16_t kLeaveAllHeader = 0x2000;
constexpr std::uint16_t kValueCountMask = 0x1fff;
constexpr std::uint8_t kMvrpVlanType = 1;
constexpr std::uint8_t kMvrpVlanLength = 2;

// The first-value length of each MSRP attribute type (index = type).
constexpr std::array<std::uint8_t, 5> kFirstValueLength = {0, 25, 34, 8, 4};

std::uint8_t FirstValueLength(std::uint8_t type) { return type < kFirstValueLength.size() ? kFirstValueLength[type] : 0; }

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t ReadBigEndian(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

void PutTalker(std::vector<std::uint8_t>& out, const TalkerInfo& t, bool failed) {
  AppendBigEndian(out, t.stream_id, 8);
  out.insert(out.end(), t.destination.begin(), t.destination.end());
  Append16(out, t.vlan_id);
  Append16(out, t.max_frame_size);
  Append16(out, t.max_interval_frames);
  out.push_back(static_cast<std::uint8_t>(((t.priority & 7) << 5) | (t.rank ? 0x10 : 0)));
  AppendBigEndian(out, t.accumulated_latency_ns, 4);
  if (failed) {
    AppendBigEndian(out, t.failure_bridge_id, 8);
    out.push_back(t.failure_code);
  }
}

TalkerInfo GetTalker(const std::uint8_t* in, bool failed) {
  TalkerInfo t;
  t.stream_id = ReadBigEndian(in, 8);
  for (int i = 0; i < 6; ++i) t.destination[i] = in[8 + i];
  t.vlan_id = static_cast<std::uint16_t>(ReadBigEndian(in + 14, 2));
  t.max_frame_size = static_cast<std::uint16_t>(ReadBigEndian(in + 16, 2));
  t.max_interval_frames = static_cast<std::uint16_t>(ReadBigEndian(in + 18, 2));
  t.priority = static_cast<std::uint8_t>(in[20] >> 5);
  t.rank = (in[20] & 0x10) != 0;
  t.accumulated_latency_ns = static_cast<std::uint32_t>(ReadBigEndian(in + 21, 4));
  if (failed) {
    t.failure_bridge_id = ReadBigEndian(in + 25, 8);
    t.failure_code = in[33];
  }
  return t;
}

Mac MacPlus(const Mac& mac, std::uint64_t add) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : mac) value = (value << 8) | b;
  value += add;
  Mac out{};
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

std::size_t Ceil(std::size_t n, std::size_t d) { return (n + d - 1) / d; }

// The bytes after the header of a vector of no values (a leave-all with
// nothing to declare). A bridge writes its first value all the same, as every
// vector has one; a vector whose list ends before a first value would fit
// (what engines of earlier versions wrote) has none. Read as none, a first
// value was taken for the next vector's header, and the whole PDU was dropped
// for a vector that did not fit: the declarations beside the leave-all lost.
std::size_t NoValueVectorBytes(std::size_t attribute_length, std::size_t remaining) {
  return attribute_length <= remaining ? attribute_length : 0;
}

// Bytes of one encoded single-value vector of the type.
std::size_t MsrpAttributeBytes(std::uint8_t type) {
  return 2 + FirstValueLength(type) + 1 + (type == kListener ? 1 : 0);
}

}  // namespace

std::uint8_t PackThreeEvents(MrpEvent e0, MrpEvent e1, MrpEvent e2) {
  return static_cast<std::uint8_t>(static_cast<int>(e0) * 36 + static_cast<int>(e1) * 6 + static_cast<int>(e2));
}

void UnpackThreeEvents(std::uint8_t byte, MrpEvent out[3]) {
  out[0] = static_cast<MrpEvent>((byte / 36) % 6);
  out[1] = static_cast<MrpEvent>((byte / 6) % 6);
  out[2] = static_cast<MrpEvent>(byte % 6);
}

std::uint8_t PackFourDeclarations(ListenerDeclaration d0, ListenerDeclaration d1, ListenerDeclaration d2,
                                  ListenerDeclaration d3) {
  return static_cast<std::uint8_t>(static_cast<int>(d0) * 64 + static_cast<int>(d1) * 16 +
                                   static_cast<int>(d2) * 4 + static_cast<int>(d3));
}

void UnpackFourDeclarations(std::uint8_t byte, ListenerDeclaration out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<ListenerDeclaration>((byte >> (6 - 2 * i)) & 3);
}

bool IsDeclaringEvent(MrpEvent event) { return static_cast<std::uint8_t>(event) < 4; }

std::vector<std::uint8_t> EncodeMsrp(const std::vector<MsrpAttribute>& attributes, bool leave_all) {
  // Groups by type, in ascending type order; unknown types after the four.
  std::array<std::vector<const MsrpAttribute*>, 256> groups;
  std::array<bool, 256> present{};
  for (const MsrpAttribute& a : attributes) {
    groups[a.type].push_back(&a);
    present[a.type] = true;
  }
  if (leave_all) {
    for (const std::uint8_t type : {kTalkerAdvertise, kListener, kDomain}) present[type] = true;
  }
  std::vector<std::uint8_t> out{0x00};
  for (std::size_t type = 0; type < groups.size(); ++type) {
    if (!present[type]) continue;
    std::vector<std::uint8_t> list;
    const auto& group = groups[type];
    if (group.empty()) {
      // A vector of no values still carries a first value (zeros here).
      Append16(list, kLeaveAllHeader);
      list.insert(list.end(), FirstValueLength(static_cast<std::uint8_t>(type)), 0);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      const MsrpAttribute& a = *group[i];
      Append16(list, static_cast<std::uint16_t>((leave_all && i == 0 ? kLeaveAllHeader : 0) | 1));
      switch (a.type) {
        case kTalkerAdvertise:
        case kTalkerFailed: PutTalker(list, a.talker, a.type == kTalkerFailed); break;
        case kListener: AppendBigEndian(list, a.listener_stream_id, 8); break;
        case kDomain:
          list.push_back(a.domain_class_id);
          list.push_back(a.domain_priority);
          Append16(list, a.domain_vid);
          break;
        default: break;
      }
      list.push_back(static_cast<std::uint8_t>(static_cast<int>(a.event) * 36));
      if (a.type == kListener) list.push_back(static_cast<std::uint8_t>(static_cast<int>(a.declaration) * 64));
    }
    Append16(list, 0);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(FirstValueLength(static_cast<std::uint8_t>(type)));
    Append16(out, static_cast<std::uint16_t>(list.size()));
    out.insert(out.end(), list.begin(), list.end());
  }
  Append16(out, 0);
  return out;
}

std::optional<MsrpPdu> DecodeMsrp(const std::uint8_t* data, std::size_t length) {
  if (!data || length == 0 || data[0] != 0) return std::nullopt;
  MsrpPdu pdu;
  std::size_t pos = 1;
  while (length - pos >= 2) {
    if (data[pos] == 0 && data[pos + 1] == 0) break;  // the PDU's end mark
    if (length - pos < 4) return std::nullopt;
    const std::uint8_t type = data[pos];
    const std::uint8_t attribute_length = data[pos + 1];
    const std::size_t list_length = ReadBigEndian(data + pos + 2, 2);
    const std::size_t list_start = pos + 4;
    if (list_length > length - list_start) return std::nullopt;
    const std::size_t list_end = list_start + list_length;
    const bool known = type >= kTalkerAdvertise && type <= kDomain && attribute_length == FirstValueLength(type);

    std::size_t p = list_start;
    while (list_end - p >= 2) {
      const auto header = static_cast<std::uint16_t>(ReadBigEndian(data + p, 2));
      p += 2;
      if (header == 0) break;  // the list's end mark
      const std::size_t n = header & kValueCountMask;
      const bool leave_all = (header >> 13) == 1;
      const std::size_t size = n == 0 ? NoValueVectorBytes(attribute_length, list_end - p)
                                      : attribute_length + Ceil(n, 3) + (type == kListener ? Ceil(n, 4) : 0);
      if (size > list_end - p) return std::nullopt;
      if (known) {
        if (leave_all) {
          if (type == kListener) pdu.listener_leave_all = true;
          else if (type == kDomain) pdu.domain_leave_all = true;
          else pdu.talker_leave_all = true;
        }
        const std::uint8_t* first = data + p;
        const std::uint8_t* events = first + attribute_length;
        const std::uint8_t* declarations = events + Ceil(n, 3);
        for (std::size_t i = 0; i < n; ++i) {
          MsrpAttribute a;
          a.type = type;
          MrpEvent unpacked[3];
          UnpackThreeEvents(events[i / 3], unpacked);
          a.event = unpacked[i % 3];
          switch (type) {
            case kTalkerAdvertise:
            case kTalkerFailed:
              a.talker = GetTalker(first, type == kTalkerFailed);
              a.talker.stream_id += i;
              a.talker.destination = MacPlus(a.talker.destination, i);
              break;
            case kListener: {
              a.listener_stream_id = ReadBigEndian(first, 8) + i;
              ListenerDeclaration four[4];
              UnpackFourDeclarations(declarations[i / 4], four);
              a.declaration = four[i % 4];
              break;
            }
            default:
              a.domain_class_id = static_cast<std::uint8_t>(first[0] + i);
              a.domain_priority = first[1];
              a.domain_vid = static_cast<std::uint16_t>(ReadBigEndian(first + 2, 2));
              break;
          }
          pdu.attributes.push_back(a);
        }
      }
      p += size;
    }
    pos = list_end;
  }
  return pdu;
}

std::vector<std::uint8_t> EncodeMvrp(const std::vector<MvrpAttribute>& attributes, bool leave_all) {
  std::vector<std::uint8_t> out{0x00, kMvrpVlanType, kMvrpVlanLength};
  if (attributes.empty() && leave_all) {
    Append16(out, kLeaveAllHeader);
    Append16(out, 0);  // its first value
  }
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    Append16(out, static_cast<std::uint16_t>((leave_all && i == 0 ? kLeaveAllHeader : 0) | 1));
    Append16(out, attributes[i].vlan_id);
    out.push_back(static_cast<std::uint8_t>(static_cast<int>(attributes[i].event) * 36));
  }
  Append16(out, 0);
  Append16(out, 0);
  return out;
}

std::optional<MvrpPdu> DecodeMvrp(const std::uint8_t* data, std::size_t length) {
  if (!data || length == 0 || data[0] != 0) return std::nullopt;
  MvrpPdu pdu;
  std::size_t pos = 1;
  while (length - pos >= 2) {
    if (data[pos] == 0 && data[pos + 1] == 0) break;
    const std::uint8_t type = data[pos];
    const std::uint8_t attribute_length = data[pos + 1];
    pos += 2;
    const bool vlan = type == kMvrpVlanType && attribute_length == kMvrpVlanLength;
    while (length - pos >= 2) {
      const auto header = static_cast<std::uint16_t>(ReadBigEndian(data + pos, 2));
      pos += 2;
      if (header == 0) break;
      const std::size_t n = header & kValueCountMask;
      if ((header >> 13) == 1) pdu.leave_all = true;
      const std::size_t size = n == 0 ? NoValueVectorBytes(attribute_length, length - pos) : attribute_length + Ceil(n, 3);
      if (size > length - pos) return std::nullopt;
      if (vlan && n > 0) {
        const auto first = static_cast<std::uint16_t>(ReadBigEndian(data + pos, 2));
        for (std::size_t i = 0; i < n; ++i) {
          MrpEvent unpacked[3];
          UnpackThreeEvents(data[pos + 2 + i / 3], unpacked);
          pdu.attributes.push_back({static_cast<std::uint16_t>(first + i), unpacked[i % 3]});
        }
      }
      pos += size;
    }
  }
  return pdu;
}

std::vector<std::vector<MsrpAttribute>> SplitMsrp(const std::vector<MsrpAttribute>& attributes,
                                                  std::size_t max_bytes) {
  std::vector<std::vector<MsrpAttribute>> runs;
  std::array<bool, 256> types{};
  std::size_t size = 0;
  for (const MsrpAttribute& a : attributes) {
    // A type new to the run adds its message header and list end mark.
    std::size_t added = MsrpAttributeBytes(a.type) + (types[a.type] ? 0 : 6);
    if (runs.empty() || (size + added > max_bytes && !runs.back().empty())) {
      runs.emplace_back();
      types = {};
      size = 3;  // version and the PDU's end mark
      added = MsrpAttributeBytes(a.type) + 6;
    }
    runs.back().push_back(a);
    types[a.type] = true;
    size += added;
  }
  return runs;
}

std::vector<std::vector<MvrpAttribute>> SplitMvrp(const std::vector<MvrpAttribute>& attributes,
                                                  std::size_t max_bytes) {
  constexpr std::size_t kFixed = 3 + 4;  // version, type, length; two end marks
  constexpr std::size_t kPerAttribute = 2 + 2 + 1;
  std::vector<std::vector<MvrpAttribute>> runs;
  for (const MvrpAttribute& a : attributes) {
    if (runs.empty() || kFixed + (runs.back().size() + 1) * kPerAttribute > max_bytes) runs.emplace_back();
    runs.back().push_back(a);
  }
  return runs;
}

}  // namespace orvex::avb
