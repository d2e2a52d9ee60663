// MSRP and MVRP PDUs: the byte layout the encoders write, vectors of many
// values and unknown messages in the decoders, and the split of a long
// declaration list over several PDUs.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "avb/MsrpCodec.h"

namespace {

using namespace orvex::avb;
using Bytes = std::vector<std::uint8_t>;

MsrpAttribute Talker(std::uint64_t id, MrpEvent event = MrpEvent::New) {
  MsrpAttribute a;
  a.type = kTalkerAdvertise;
  a.event = event;
  a.talker.stream_id = id;
  a.talker.destination = DefaultDestinationMac(id);
  a.talker.max_frame_size = 60;
  return a;
}

MsrpAttribute Listener(std::uint64_t id, ListenerDeclaration declaration) {
  MsrpAttribute a;
  a.type = kListener;
  a.event = MrpEvent::JoinMt;
  a.listener_stream_id = id;
  a.declaration = declaration;
  return a;
}

TEST(MsrpCodec, EncoderLayouts) {
  const Bytes talker = EncodeMsrp({Talker(0x0102030405060708)}, false);
  ASSERT_EQ(talker.size(), 37u);
  EXPECT_EQ(Bytes(talker.begin(), talker.begin() + 7), (Bytes{0x00, 0x01, 0x19, 0x00, 0x1E, 0x00, 0x01}));
  EXPECT_EQ(Bytes(talker.begin() + 7, talker.begin() + 15), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(talker[7 + 8 + 6 + 2 + 2 + 2], 0x70);  // priority 3, rank
  EXPECT_EQ(Bytes(talker.end() - 5, talker.end()), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));

  // A leave-all of no values carries a first value too (zeros), as bridges
  // and dissectors read every vector.
  Bytes expected_empty = {0x00};
  for (const auto& [type, length] : {std::pair{0x01, 25}, std::pair{0x03, 8}, std::pair{0x04, 4}}) {
    const Bytes message = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length), 0x00,
                           static_cast<std::uint8_t>(2 + length + 2), 0x20, 0x00};
    expected_empty.insert(expected_empty.end(), message.begin(), message.end());
    expected_empty.insert(expected_empty.end(), static_cast<std::size_t>(length) + 2, 0x00);
  }
  expected_empty.insert(expected_empty.end(), {0x00, 0x00});
  EXPECT_EQ(EncodeMsrp({}, true), expected_empty);

  const Bytes listener = EncodeMsrp({Listener(9, ListenerDeclaration::Ready)}, false);
  ASSERT_GE(listener.size(), 5u);
  EXPECT_EQ(listener[1], kListener);
  EXPECT_EQ(listener[4], 14);  // 2 + 8 + 1 + 1 + 2
  EXPECT_EQ(listener[5 + 2 + 8], 3 * 36);
  EXPECT_EQ(listener[5 + 2 + 8 + 1], 2 * 64);

  const Bytes leave_all = EncodeMsrp({Talker(1), Talker(2)}, true);
  EXPECT_EQ(leave_all[5], 0x20);
  EXPECT_EQ(leave_all[5 + 28], 0x00);

  EXPECT_EQ(EncodeMvrp({{2, MrpEvent::JoinMt}}, false),
            (Bytes{0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02, 108, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(EncodeMvrp({}, true), (Bytes{0x00, 0x01, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(MsrpCodec, EncodedDeclarationsDecodeAgain) {
  MsrpAttribute failed = Talker(77, MrpEvent::JoinIn);
  failed.type = kTalkerFailed;
  failed.talker.failure_bridge_id = 0x8000001B21AABBCC;
  failed.talker.failure_code = 8;
  MsrpAttribute domain;
  domain.type = kDomain;
  domain.event = MrpEvent::JoinMt;
  domain.domain_class_id = 5;
  domain.domain_priority = 2;
  domain.domain_vid = 7;
  const std::vector<MsrpAttribute> in = {Talker(5, MrpEvent::Lv), failed, Listener(6, ListenerDeclaration::AskingFailed),
                                         domain};
  const Bytes pdu = EncodeMsrp(in, false);
  const auto out = DecodeMsrp(pdu.data(), pdu.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->attributes, in);
  EXPECT_FALSE(out->talker_leave_all || out->listener_leave_all || out->domain_leave_all);

  const Bytes all = EncodeMsrp({Listener(6, ListenerDeclaration::Ready)}, true);
  const auto flags = DecodeMsrp(all.data(), all.size());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->talker_leave_all && flags->listener_leave_all && flags->domain_leave_all);
  EXPECT_EQ(flags->attributes.size(), 1u);

  const std::vector<MvrpAttribute> vlans = {{2, MrpEvent::JoinMt}, {100, MrpEvent::Lv}};
  const Bytes mvrp = EncodeMvrp(vlans, true);
  const auto back = DecodeMvrp(mvrp.data(), mvrp.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attributes, vlans);
  EXPECT_TRUE(back->leave_all);
}

TEST(MsrpCodec, VectorsOfSeveralValuesAndForeignMessages) {
  MrpEvent events[3];
  UnpackThreeEvents(215, events);
  EXPECT_EQ(events[0], MrpEvent::Lv);
  EXPECT_EQ(events[2], MrpEvent::Lv);
  UnpackThreeEvents(0, events);
  EXPECT_EQ(events[1], MrpEvent::New);
  EXPECT_EQ(PackThreeEvents(MrpEvent::JoinIn, MrpEvent::In, MrpEvent::Mt), 36 + 12 + 4);
  ListenerDeclaration four[4];
  UnpackFourDeclarations(PackFourDeclarations(ListenerDeclaration::Ready, ListenerDeclaration::Ignore,
                                              ListenerDeclaration::ReadyFailed, ListenerDeclaration::AskingFailed),
                         four);
  EXPECT_EQ(four[0], ListenerDeclaration::Ready);
  EXPECT_EQ(four[2], ListenerDeclaration::ReadyFailed);
  EXPECT_EQ(four[3], ListenerDeclaration::AskingFailed);
  EXPECT_TRUE(IsDeclaringEvent(MrpEvent::JoinMt));
  EXPECT_FALSE(IsDeclaringEvent(MrpEvent::Mt));

  // A talker vector of three values: ids and MACs count up from the first.
  Bytes pdu = EncodeMsrp({Talker(0x10)}, false);
  pdu[6] = 3;  // three values share the one event byte
  pdu[5 + 2 + 25] = PackThreeEvents(MrpEvent::New, MrpEvent::JoinMt, MrpEvent::Lv);
  auto decoded = DecodeMsrp(pdu.data(), pdu.size());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->attributes.size(), 3u);
  EXPECT_EQ(decoded->attributes[2].talker.stream_id, 0x12u);
  EXPECT_EQ(decoded->attributes[2].talker.destination, DefaultDestinationMac(0x12));
  EXPECT_EQ(decoded->attributes[1].event, MrpEvent::JoinMt);
  EXPECT_EQ(decoded->attributes[2].event, MrpEvent::Lv);
  // Ten values need four event bytes, more than the list holds.
  pdu[6] = 10;
  EXPECT_FALSE(DecodeMsrp(pdu.data(), pdu.size()));

  // Version 1 is refused; a message of type 7 before a listener is skipped.
  Bytes listener = EncodeMsrp({Listener(3, ListenerDeclaration::Ready)}, false);
  Bytes v1 = listener;
  v1[0] = 1;
  EXPECT_FALSE(DecodeMsrp(v1.data(), v1.size()));
  const Bytes foreign = {0x07, 0x02, 0x00, 0x07, 0x20, 0x01, 0xAA, 0xBB, 36, 0x00, 0x00};
  listener.insert(listener.begin() + 1, foreign.begin(), foreign.end());
  decoded = DecodeMsrp(listener.data(), listener.size());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->attributes.size(), 1u);
  EXPECT_EQ(decoded->attributes[0].listener_stream_id, 3u);
  EXPECT_FALSE(decoded->talker_leave_all);

  // A talker message of attribute length 24 is skipped, leave-all and all.
  Bytes short_talker = EncodeMsrp({Talker(1)}, true);
  short_talker[2] = 24;
  decoded = DecodeMsrp(short_talker.data(), short_talker.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->attributes.empty());
  EXPECT_FALSE(decoded->talker_leave_all);
  EXPECT_TRUE(decoded->listener_leave_all);

  // A bridge's leave-all of no values keeps its first value (here a listener
  // it had and a VLAN it had), and the declarations beside it are read.
  const Bytes bridge = {0x00, 0x03, 0x08, 0x00, 0x0C, 0x20, 0x00, 0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC, 0x00,
                        0x02, 0x00, 0x00, 0x04, 0x04, 0x00, 0x09, 0x00, 0x01, 0x06, 0x03, 0x00, 0x02, 3 * 36,
                        0x00, 0x00, 0x00, 0x00};
  decoded = DecodeMsrp(bridge.data(), bridge.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->listener_leave_all);
  ASSERT_EQ(decoded->attributes.size(), 1u);
  EXPECT_EQ(decoded->attributes[0].type, kDomain);
  EXPECT_EQ(decoded->attributes[0].domain_class_id, 6);
  EXPECT_EQ(decoded->attributes[0].domain_vid, 2);
  const Bytes bridge_vlans = {0x00, 0x01, 0x02, 0x20, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x05, 3 * 36,
                              0x00, 0x00, 0x00, 0x00};
  const auto bridge_mvrp = DecodeMvrp(bridge_vlans.data(), bridge_vlans.size());
  ASSERT_TRUE(bridge_mvrp);
  EXPECT_TRUE(bridge_mvrp->leave_all);
  EXPECT_EQ(bridge_mvrp->attributes, (std::vector<MvrpAttribute>{{5, MrpEvent::JoinMt}}));
  // One whose list ends before a first value would fit has none.
  const Bytes bare = {0x00, 0x03, 0x08, 0x00, 0x04, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
  decoded = DecodeMsrp(bare.data(), bare.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->listener_leave_all);
  EXPECT_TRUE(decoded->attributes.empty());

  // A list longer than the PDU, a cut header, an empty input.
  Bytes cut = EncodeMsrp({Talker(1)}, false);
  cut.resize(20);
  EXPECT_FALSE(DecodeMsrp(cut.data(), cut.size()));
  const Bytes three = {0x00, 0x01, 0x19};
  EXPECT_FALSE(DecodeMsrp(three.data(), three.size()));
  EXPECT_FALSE(DecodeMsrp(nullptr, 0));
  const Bytes version_only = {0x00};
  EXPECT_TRUE(DecodeMsrp(version_only.data(), version_only.size()));

  const Bytes mvrp_cut = {0x00, 0x01, 0x02, 0x00, 0x05, 0x00, 0x02};
  EXPECT_FALSE(DecodeMvrp(mvrp_cut.data(), mvrp_cut.size()));
  // A leave-all without values as the last bytes: nothing is read past them.
  const Bytes mvrp_tail = {0x00, 0x01, 0x02, 0x20, 0x03, 0x00, 0x02, 0x02, 0x20, 0x00};
  const auto tail = DecodeMvrp(mvrp_tail.data(), mvrp_tail.size());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->attributes.size(), 3u);
  EXPECT_TRUE(tail->leave_all);
  const Bytes mvrp_run = {0x00, 0x01, 0x02, 0x00, 0x04, 0x00, 0xFF, 0x00, 36, 0x00, 0x00, 0x00, 0x00};
  const auto vlans = DecodeMvrp(mvrp_run.data(), mvrp_run.size());
  ASSERT_TRUE(vlans);
  ASSERT_EQ(vlans->attributes.size(), 4u);
  EXPECT_EQ(vlans->attributes[3].vlan_id, 0x102);
  EXPECT_EQ(vlans->attributes[3].event, MrpEvent::JoinIn);
}

TEST(MsrpCodec, LongListsAreSplitIntoPdusThatFitAFrame) {
  std::vector<MsrpAttribute> list;
  for (std::uint64_t id = 1; id <= 200; ++id) list.push_back(Talker(id, MrpEvent::JoinMt));
  for (std::uint64_t id = 1; id <= 100; ++id) list.push_back(Listener(1000 + id, ListenerDeclaration::Ready));
  const auto runs = SplitMsrp(list, 1500);
  ASSERT_GT(runs.size(), 1u);
  std::vector<MsrpAttribute> joined;
  for (const auto& run : runs) {
    const Bytes pdu = EncodeMsrp(run, false);
    EXPECT_LE(pdu.size(), 1500u);
    const auto back = DecodeMsrp(pdu.data(), pdu.size());
    ASSERT_TRUE(back);
    joined.insert(joined.end(), back->attributes.begin(), back->attributes.end());
  }
  EXPECT_EQ(joined, list);
  // Full runs: one more attribute would not have fitted.
  EXPECT_GT(EncodeMsrp(runs[0], false).size() + 28, 1500u);
  EXPECT_EQ(SplitMsrp({}, 1500).size(), 0u);

  std::vector<MvrpAttribute> vlans;
  for (std::uint16_t v = 1; v <= 400; ++v) vlans.push_back({v, MrpEvent::JoinMt});
  const auto vlan_runs = SplitMvrp(vlans, 1500);
  ASSERT_EQ(vlan_runs.size(), 2u);
  std::size_t total = 0;
  for (const auto& run : vlan_runs) {
    EXPECT_LE(EncodeMvrp(run, false).size(), 1500u);
    total += run.size();
  }
  EXPECT_EQ(total, 400u);
}

}  // namespace
