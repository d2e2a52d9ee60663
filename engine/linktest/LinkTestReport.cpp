/*
 * Joins what the two cores measured into one report, with an explanation for each step and a
 * recommendation for the stream. BuildReport cuts the plan into its steps again, finds each core's
 * result by step index, joins the two outcomes and, where both connected, pairs one core's sent
 * figures with the other's received ones for each direction. The order matters: Explain prints the
 * directions and UDP paths, so it runs once they are set, and Recommend reads the finished steps
 * of the whole report. Nothing is kept between calls; all state lives in the messages passed
 * along.
 */
#include "linktest/LinkTestReport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "config/SrtSettingsConfig.h"
#include "config/SystemConfigData.h"
#include "linktest/LinkTestPlan.h"
#include "link_test.pb.h"

namespace orvex::linktest {
namespace {

using audio_worker::LinkTestDirectionReport;
using audio_worker::LinkTestOutcome;
using audio_worker::LinkTestPlan;
using audio_worker::LinkTestRole;
using audio_worker::LinkTestStepReport;
using audio_worker::LinkTestStepResult;

// A fraction, so 0.001 is 0.1 %. At or below it Recommend takes direct UDP over SRT; above it UDP
// is taken only when SRT did not connect, and with a warning.
constexpr double kUdpLossLimit = 0.001;
// The part of the measured capacity that audio may fill in the channel counts: 10 Mbit/s leaves 7
// for it.
constexpr double kAudioShare = 0.7;

// Digits past the 63 the buffer holds are cut, not written beyond it: a double in plain notation
// can run to over 300 digits.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

const char* ProtocolName(int protocol) {
  switch (protocol) {
    case audio_worker::LINK_TEST_PROTOCOL_UDP:
      return "UDP";
    case audio_worker::LINK_TEST_PROTOCOL_TCP:
      return "TCP";
    case audio_worker::LINK_TEST_PROTOCOL_SRT:
      return "SRT";
    default:
      return "?";
  }
}

// Any role but SOURCE reads as destination, the unspecified listener of a UDP step included.
const char* RoleWord(LinkTestRole role) { return role == audio_worker::LINK_TEST_ROLE_SOURCE ? "source" : "destination"; }

LinkTestRole Other(LinkTestRole role) {
  return role == audio_worker::LINK_TEST_ROLE_SOURCE ? audio_worker::LINK_TEST_ROLE_DESTINATION
                                                     : audio_worker::LINK_TEST_ROLE_SOURCE;
}

const audio_worker::LinkTestEndpoint& EndpointOf(const LinkTestPlan& plan, LinkTestRole role) {
  return role == audio_worker::LINK_TEST_ROLE_SOURCE ? plan.source() : plan.destination();
}

std::string EndpointText(const LinkTestPlan& plan, LinkTestRole role) {
  const auto& endpoint = EndpointOf(plan, role);
  return endpoint.address() + ":" + std::to_string(endpoint.port());
}

bool IsCapacity(audio_worker::LinkTestPhaseKind kind) {
  return kind == audio_worker::LINK_TEST_PHASE_CAPACITY_TO_DESTINATION ||
         kind == audio_worker::LINK_TEST_PHASE_CAPACITY_TO_SOURCE ||
         kind == audio_worker::LINK_TEST_PHASE_CAPACITY_BOTH;
}

// A search that met no bad step and never reached its ceiling was still
// rising when its phase ended (the default 20 s of 2 s steps end at 512
// Mbit/s): what it found is a lower bound, not the capacity. TCP's steps are
// no search (they offer no rate).
bool CutShort(const audio_worker::LinkTestSent& sent) {
  // The empty list has to be ruled out here, as all_of is true for an empty range and a phase
  // without steps would count as cut short.
  if (sent.capacity_at_ceiling() || sent.capacity_steps().empty()) return false;
  return std::all_of(sent.capacity_steps().begin(), sent.capacity_steps().end(),
                     [](const audio_worker::LinkTestCapacityStep& step) { return step.good() && step.offered_mbps() > 0; });
}

// The records the sender sent in a phase that never arrived. A record is
// counted lost by its sequence number only once a later one arrives, so a
// link that stopped carrying anything before the end of a step (and took the
// End records with it) shows no gap at all; the sender's own count shows it.
// A send that failed (the sender's interface down, its route gone) did not
// get across either.
std::uint64_t Unseen(const audio_worker::LinkTestSent& sent, const audio_worker::LinkTestReceived& received) {
  // The counts are unsigned: without the comparison, a receiver's count above the sender's would
  // wrap round to a huge loss.
  return sent.packets() > received.packets() ? sent.packets() - received.packets() : 0;
}

// packets are those that arrived, so the whole is lost plus packets: 1 lost and 99 arrived give
// 0.01. With neither, the loss is 0 and not the NaN of 0 / 0.
double LossOf(std::uint64_t lost, std::uint64_t packets) {
  return lost + packets > 0 ? static_cast<double>(lost) / static_cast<double>(lost + packets) : 0.0;
}

// The first result with the index wins and later duplicates are ignored. The pointer leads into
// the request's own list; null means this core handed in no result for the step.
const LinkTestStepResult* FindResult(const google::protobuf::RepeatedPtrField<LinkTestStepResult>& results,
                                     std::uint32_t index) {
  for (const auto& result : results) {
    if (result.step().index() == index) return &result;
  }
  return nullptr;
}

// One direction of a connected step: the sent half of the sender's phases joined with the received
// half of the receiver's. BuildReport calls it twice with the two results swapped. Phases are
// paired by position, which works because both cores run the same phases in the same order.
LinkTestDirectionReport BuildDirection(LinkTestRole from, const LinkTestStepResult& sender,
                                       const LinkTestStepResult& receiver) {
  LinkTestDirectionReport report;
  report.set_from(from);
  report.set_to(Other(from));
  std::uint64_t lost = 0;
  std::uint64_t unseen = 0;
  std::uint64_t packets = 0;
  bool jitter_taken = false;
  bool one_way_taken = false;
  // Where one core has fewer phases, as after a run that ended early, the surplus phases of the
  // other have no partner and are left out.
  const int pairs = std::min(sender.phases_size(), receiver.phases_size());
  for (int i = 0; i < pairs; ++i) {
    const auto& sender_phase = sender.phases(i);
    const auto& sent = sender_phase.sent();
    const auto& received = receiver.phases(i).received();
    const auto kind = sender_phase.kind();
    // The burst is the worst of all the phases, while reordered and duplicated records add up over
    // them, capacity phases included.
    report.set_longest_loss_burst(std::max(report.longest_loss_burst(), received.longest_loss_burst()));
    report.set_reordered(report.reordered() + received.reordered());
    report.set_duplicated(report.duplicated() + received.duplicated());
    // Losses of a capacity phase stay out of the direction's loss: a search raises its rate until
    // steps go bad, so they tell of the search and not of the link in normal use.
    if (IsCapacity(kind)) {
      // In sequential order the phase to the source follows the one to the destination. Without
      // this skip its empty sent figures would overwrite the capacity the source had just found.
      if (!sender_phase.sending()) continue;
      report.set_capacity_mbps(sent.capacity_mbps());
      report.set_capacity_at_ceiling(sent.capacity_at_ceiling());
      report.set_capacity_ceiling_mbps(sent.capacity_ceiling_mbps());
      report.set_capacity_cut_short(CutShort(sent));
      for (const auto& step : sent.capacity_steps()) *report.add_capacity_steps() = step;
      *report.mutable_rtt_loaded() = sent.rtt();
    } else if (kind == audio_worker::LINK_TEST_PHASE_IDLE) {
      *report.mutable_rtt_idle() = sent.rtt();
      // SRT's own round trip comes first, since probes sent over SRT also wait in its buffer.
      // Without one, the median of the probes stands in.
      report.set_network_rtt_ms(sent.srt_rtt_ms() > 0 ? sent.srt_rtt_ms() : sent.rtt().p50_ms());
      // Idle jitter is only a first figure: the sustained phase replaces it below if it has one.
      // One-way latency goes the other way round, and the idle figure stays once taken.
      if (!jitter_taken && received.delay_variation().count() != 0) {
        *report.mutable_jitter() = received.delay_variation();
        report.set_rfc3550_jitter_ms(received.rfc3550_jitter_ms());
        jitter_taken = true;
      }
      if (received.one_way_latency().count() != 0) {
        *report.mutable_one_way_latency() = received.one_way_latency();
        one_way_taken = true;
      }
      lost += received.lost();
      unseen += Unseen(sent, received);
      packets += received.packets();
    } else if (kind == audio_worker::LINK_TEST_PHASE_SUSTAINED) {
      // When only one side loads the link, the other still sends probes. Their losses count below
      // the block, but the direction gets no sustained figures.
      if (sender_phase.sending()) {
        if (received.delay_variation().count() != 0) {
          *report.mutable_jitter() = received.delay_variation();
          report.set_rfc3550_jitter_ms(received.rfc3550_jitter_ms());
          jitter_taken = true;
        }
        if (!one_way_taken && received.one_way_latency().count() != 0) {
          *report.mutable_one_way_latency() = received.one_way_latency();
          one_way_taken = true;
        }
        for (const auto& sample : receiver.phases(i).samples()) *report.add_sustained() = sample;
        report.set_sustained_mbps(received.average_mbps());
        // The higher of two views: gaps in the sequence numbers, and sent minus received. If the
        // link dies and the last 100 of 1000 records vanish, no gap shows, yet the count gives 100
        // / 1000 = 0.1.
        report.set_sustained_loss(
            std::max(received.loss(), LossOf(Unseen(sent, received), received.packets())));
        // The round trip under load belongs to the capacity phase; the sustained phase fills it in
        // only when that gave none.
        if (report.rtt_loaded().count() == 0) *report.mutable_rtt_loaded() = sent.rtt();
      }
      lost += received.lost();
      unseen += Unseen(sent, received);
      packets += received.packets();
    }
  }
  // The larger of the two and not their sum, as a record missed by its number is also missing from
  // the count. With 1000 sent, 980 received and 15 known lost, unseen is 20 and the loss is 20 /
  // 1000 = 2 %.
  report.set_loss(LossOf(std::max(lost, unseen), packets));
  return report;
}

// Makes one outcome of the source's (s) and the destination's (d). The order of the tests is their
// precedence: a cause that lies in one core is named before the symptom it leaves on the other.
LinkTestOutcome JoinOutcome(const audio_worker::LinkTestStep& step, LinkTestOutcome s, LinkTestOutcome d) {
  using namespace audio_worker;
  if (s == LINK_TEST_OUTCOME_CONNECTED && d == LINK_TEST_OUTCOME_CONNECTED) return LINK_TEST_OUTCOME_CONNECTED;
  // A core that could not bind or was cancelled explains why the other timed out: BIND_FAILED with
  // TIMED_OUT gives BIND_FAILED. If both cores have such an outcome, the source's stands.
  if (s == LINK_TEST_OUTCOME_BIND_FAILED || s == LINK_TEST_OUTCOME_CANCELLED) return s;
  if (d == LINK_TEST_OUTCOME_BIND_FAILED || d == LINK_TEST_OUTCOME_CANCELLED) return d;
  if (s == LINK_TEST_OUTCOME_PEER_NOT_RESPONDING || d == LINK_TEST_OUTCOME_PEER_NOT_RESPONDING) {
    return LINK_TEST_OUTCOME_PEER_NOT_RESPONDING;
  }
  if (step.protocol() == LINK_TEST_PROTOCOL_UDP) {
    // Only a timeout on both sides means that nothing got through. One side connected and the
    // other timed out falls through to ONE_WAY.
    if (s == LINK_TEST_OUTCOME_TIMED_OUT && d == LINK_TEST_OUTCOME_TIMED_OUT) return LINK_TEST_OUTCOME_TIMED_OUT;
    if (s == LINK_TEST_OUTCOME_ERROR || d == LINK_TEST_OUTCOME_ERROR) return LINK_TEST_OUTCOME_ERROR;
    return LINK_TEST_OUTCOME_ONE_WAY;
  }
  const bool source_listens = step.listener() == LINK_TEST_ROLE_SOURCE;
  // For TCP and SRT the connecting side learns the reason, while a listener only sees that nobody
  // came. With the source listening, REFUSED at the destination and TIMED_OUT at the source give
  // REFUSED.
  const LinkTestOutcome connecting = source_listens ? d : s;
  const LinkTestOutcome listening = source_listens ? s : d;
  return connecting != LINK_TEST_OUTCOME_CONNECTED ? connecting : listening;
}

std::string DirectionText(const LinkTestDirectionReport& d) {
  std::string text = std::string(RoleWord(d.from())) + "->" + RoleWord(d.to());
  if (d.capacity_mbps() > 0) {
    // The plus marks a lower bound: the search stopped at its ceiling or ran out of time, not at
    // the link's limit.
    text += " " + Fixed(d.capacity_mbps(), 1) + (d.capacity_at_ceiling() || d.capacity_cut_short() ? "+" : "") + " Mbit/s";
  }
  if (d.network_rtt_ms() > 0) text += ", RTT " + Fixed(d.network_rtt_ms(), 1) + " ms";
  // Only a probe median well above the network's round trip is worth a note: at 20 ms it must pass
  // 1.5 x 20 + 5 = 35 ms. Where the network figure is that median itself, the note never appears.
  if (d.rtt_idle().count() != 0 && d.rtt_idle().p50_ms() > 1.5 * d.network_rtt_ms() + 5) {
    text += " (" + Fixed(d.rtt_idle().p50_ms(), 1) + " ms end to end through SRT's buffer)";
  }
  if (d.jitter().count() != 0) text += ", jitter p99 " + Fixed(d.jitter().p99_ms(), 2) + " ms";
  text += ", loss " + Percent(d.loss());
  return text;
}

// Begins with a space because Explain appends it to a finished sentence.
std::string NatSentence(const LinkTestPlan& plan, LinkTestRole role) {
  const std::string word = RoleWord(role);
  return " Packets reach the " + word + " only as replies to its own: the " + word +
         " is behind NAT or a stateful firewall, so it must send first (" + EndpointText(plan, role) +
         " isn't reachable unprompted).";
}

// Reads the outcome, directions, UDP paths and details of the step report, so they must be set
// before the call.
std::string Explain(const LinkTestPlan& plan, const LinkTestStepReport& r) {
  using namespace audio_worker;
  const auto& step = r.step();
  const std::string protocol = ProtocolName(step.protocol());
  const bool udp = step.protocol() == LINK_TEST_PROTOCOL_UDP;
  const LinkTestRole listener = step.listener();
  const std::string listener_word = RoleWord(listener);
  switch (r.outcome()) {
    case LINK_TEST_OUTCOME_CONNECTED: {
      std::string text = protocol;
      if (!udp) text += " with the " + listener_word + " listening";
      text += " connected.";
      for (const auto& direction : r.directions()) text += " " + DirectionText(direction) + ".";
      if (udp) {
        if (r.udp_to_destination() == LINK_TEST_UDP_PATH_REPLY_ONLY) text += NatSentence(plan, LINK_TEST_ROLE_DESTINATION);
        if (r.udp_to_source() == LINK_TEST_UDP_PATH_REPLY_ONLY) text += NatSentence(plan, LINK_TEST_ROLE_SOURCE);
      }
      return text;
    }
    case LINK_TEST_OUTCOME_REFUSED:
      return protocol + " to the " + listener_word + " (" + EndpointText(plan, listener) +
             ") was refused: the host answered, but nothing listens on that port or a firewall rejects it.";
    case LINK_TEST_OUTCOME_TIMED_OUT:
      // A UDP step has no listener to name, so its timeout is told with both endpoints.
      if (udp) {
        return "No UDP packets got through either way between " + EndpointText(plan, LINK_TEST_ROLE_SOURCE) + " and " +
               EndpointText(plan, LINK_TEST_ROLE_DESTINATION) + ": firewalls on both sides, or wrong addresses.";
      }
      return protocol + " to the " + listener_word + " (" + EndpointText(plan, listener) +
             ") timed out: likely a firewall dropping it, or NAT without a port forward on the " + listener_word + ".";
    case LINK_TEST_OUTCOME_HANDSHAKE_FAILED:
      return "The SRT listener on the " + listener_word + " answered but turned the connection down.";
    case LINK_TEST_OUTCOME_ONE_WAY:
      if (r.udp_to_destination() != LINK_TEST_UDP_PATH_NONE && r.udp_to_source() == LINK_TEST_UDP_PATH_NONE) {
        return "UDP reaches the destination, but nothing gets back to the source (" +
               EndpointText(plan, LINK_TEST_ROLE_SOURCE) + "): a firewall or NAT on the source side.";
      }
      if (r.udp_to_destination() == LINK_TEST_UDP_PATH_NONE && r.udp_to_source() != LINK_TEST_UDP_PATH_NONE) {
        return "UDP reaches the source, but nothing gets to the destination (" +
               EndpointText(plan, LINK_TEST_ROLE_DESTINATION) + "): a firewall or NAT on the destination side.";
      }
      return "UDP only worked one way.";
    case LINK_TEST_OUTCOME_BIND_FAILED:
      // Takes the source's detail when its bind failed, the same precedence as JoinOutcome, so
      // text and outcome speak of the same core.
      return "A core couldn't open its port: " +
             (r.source_outcome() == LINK_TEST_OUTCOME_BIND_FAILED ? r.source_detail() : r.destination_detail()) + ".";
    case LINK_TEST_OUTCOME_PEER_NOT_RESPONDING:
      return std::string("The ") +
             (r.source_outcome() == LINK_TEST_OUTCOME_PEER_NOT_RESPONDING ? "source" : "destination") +
             " core didn't report this step.";
    case LINK_TEST_OUTCOME_CANCELLED:
      return "Cancelled.";
    default:
      return "Failed: " + (!r.source_detail().empty() ? r.source_detail() : r.destination_detail());
  }
}

double NetworkRtt(const LinkTestDirectionReport& d) {
  return d.network_rtt_ms() > 0 ? d.network_rtt_ms() : d.rtt_idle().p50_ms();
}

// The first positive capacity from this role: the chosen step first, then every connected step.
double CapacityFrom(const audio_worker::LinkTestReport& report, const LinkTestStepReport& chosen, LinkTestRole from) {
  const auto first_from = [from](const LinkTestStepReport& step) -> double {
    for (const auto& d : step.directions()) {
      // A step holds at most one direction per sender, so the first match settles it. A capacity
      // of 0 there sends the caller on to the next connected step.
      if (d.from() == from) return d.capacity_mbps();
    }
    return 0.0;
  };
  if (const double c = first_from(chosen); c > 0) return c;
  for (const auto& step : report.steps()) {
    if (step.outcome() != audio_worker::LINK_TEST_OUTCOME_CONNECTED) continue;
    if (const double c = first_from(step); c > 0) return c;
  }
  return 0.0;
}

// Works in order: actions for closed ports, the choice of protocol, the delay or latency from the
// chosen step's figures, then packet time, channel counts and warnings. The actions come first so
// that a link found unusable, where the function returns early, still tells which ports to open.
void Recommend(const LinkTestPlan& plan, audio_worker::LinkTestReport& report) {
  using namespace audio_worker;
  LinkTestRecommendation& rec = *report.mutable_recommendation();
  // A plan may repeat a protocol, and its steps would then ask for the same port again; the set
  // lets each text in once.
  std::set<std::string> seen;
  const auto action = [&](const std::string& text) {
    if (seen.insert(text).second) rec.add_actions(text);
  };
  for (const auto& step : report.steps()) {
    const auto outcome = step.outcome();
    const auto protocol = step.step().protocol();
    if (protocol == LINK_TEST_PROTOCOL_UDP) {
      // Other outcomes, such as a failed bind, a cancel or a core that did not report, say nothing
      // about a firewall, so no port advice follows from them.
      if (outcome != LINK_TEST_OUTCOME_CONNECTED && outcome != LINK_TEST_OUTCOME_TIMED_OUT &&
          outcome != LINK_TEST_OUTCOME_ONE_WAY) {
        continue;
      }
      for (const auto& [path, role] : {std::pair{step.udp_to_destination(), LINK_TEST_ROLE_DESTINATION},
                                       std::pair{step.udp_to_source(), LINK_TEST_ROLE_SOURCE}}) {
        // Both a path that heard nothing and one that heard only replies lead to the advice to
        // open the port.
        if (path == LINK_TEST_UDP_PATH_DIRECT) continue;
        action("To receive UDP unprompted, open or forward UDP port " + std::to_string(EndpointOf(plan, role).port()) +
               " to the " + RoleWord(role) + " core (" + EndpointText(plan, role) + ").");
      }
    } else if (outcome == LINK_TEST_OUTCOME_REFUSED || outcome == LINK_TEST_OUTCOME_TIMED_OUT) {
      const LinkTestRole listener = step.step().listener();
      // SRT runs over UDP, so for an SRT listener it is a UDP port that has to be opened.
      action(std::string("For ") + ProtocolName(protocol) + " with the " + RoleWord(listener) +
             " listening, open or forward " + (protocol == LINK_TEST_PROTOCOL_TCP ? "TCP" : "UDP") + " port " +
             std::to_string(EndpointOf(plan, listener).port()) + " to the " + RoleWord(listener) + " core (" +
             EndpointText(plan, listener) + ").");
    }
  }

  // The first connected step of each protocol, pointing into the report, so no step may be added
  // while they are in use. BuildSteps puts the listening destination first, so that step wins when
  // TCP or SRT connects both ways round.
  const LinkTestStepReport* u = nullptr;
  const LinkTestStepReport* s = nullptr;
  const LinkTestStepReport* t = nullptr;
  for (const auto& step : report.steps()) {
    if (step.outcome() != LINK_TEST_OUTCOME_CONNECTED) continue;
    const auto protocol = step.step().protocol();
    if (protocol == LINK_TEST_PROTOCOL_UDP && !u) u = &step;
    if (protocol == LINK_TEST_PROTOCOL_SRT && !s) s = &step;
    if (protocol == LINK_TEST_PROTOCOL_TCP && !t) t = &step;
  }
  if (!u && !s && !t) {
    rec.set_usable(false);
    rec.add_reasons("No protocol carried traffic both ways.");
    return;
  }
  rec.set_usable(true);

  double udp_loss = 0.0;
  if (u) {
    // The worse direction decides, as one protocol has to serve both.
    for (const auto& d : u->directions()) udp_loss = std::max(udp_loss, d.loss());
  }
  const bool direct =
      u && u->udp_to_destination() == LINK_TEST_UDP_PATH_DIRECT && u->udp_to_source() == LINK_TEST_UDP_PATH_DIRECT;
  const LinkTestStepReport* chosen = nullptr;
  if (u && direct && udp_loss <= kUdpLossLimit) {
    rec.set_protocol(LINK_TEST_PROTOCOL_UDP);
    rec.add_reasons("UDP works directly both ways with " + Percent(udp_loss) +
                    " loss: the lowest latency, and nothing to recover.");
    chosen = u;
  } else if (u && !s) {
    rec.set_protocol(LINK_TEST_PROTOCOL_UDP);
    rec.add_reasons("UDP is the only protocol that worked both ways.");
    if (udp_loss > kUdpLossLimit) {
      rec.add_warnings("UDP loses " + Percent(udp_loss) + " and nothing recovers it: test SRT, which retransmits.");
    }
    if (!direct) rec.add_warnings("UDP only works while the side behind NAT keeps sending first.");
    chosen = u;
  } else if (s) {
    rec.set_protocol(LINK_TEST_PROTOCOL_SRT);
    rec.set_listener(s->step().listener());
    // Tested before loss: UDP that is both lossy and open only to replies is explained by the NAT
    // alone.
    if (u && !direct) {
      rec.add_reasons(
          "UDP only gets through as replies to the other side's packets (NAT or a stateful firewall), so a "
          "connection one side opens is safer.");
    } else if (!u) {
      rec.add_reasons("SRT connected; UDP wasn't tested or didn't get through.");
    } else {
      rec.add_reasons("UDP loses " + Percent(udp_loss) + "; SRT retransmits what's lost.");
    }
    rec.add_reasons(std::string("SRT connected with the ") + RoleWord(s->step().listener()) + " listening and the " +
                    RoleWord(Other(s->step().listener())) + " calling.");
    chosen = s;
  } else {
    // Only TCP can be left here: UDP and SRT were handled above, and the early return ruled out
    // that none connected, so t is not null.
    rec.set_protocol(LINK_TEST_PROTOCOL_TCP);
    rec.set_listener(t->step().listener());
    rec.add_reasons("Only TCP got through: UDP-based transport (UDP and SRT) is blocked.");
    rec.add_warnings("TCP holds everything behind a lost packet until it's resent, so it needs a larger buffer.");
    chosen = t;
  }

  double rtt = 0.0;
  double loss = 0.0;
  double jitter = 0.0;
  // One delay setting serves both directions, so each figure is that of the worse one.
  for (const auto& d : chosen->directions()) {
    rtt = std::max(rtt, NetworkRtt(d));
    loss = std::max(loss, d.loss());
    jitter = std::max(jitter, d.jitter().p99_ms());
  }
  // A chosen step without a round trip, such as one whose probes brought no answer, borrows that
  // of the UDP step over the same link.
  if (rtt <= 0 && u) {
    for (const auto& d : u->directions()) rtt = std::max(rtt, NetworkRtt(d));
  }
  // Whole milliseconds, held within what the count holds: the round trip
  // and jitter come from the client's results, and a figure past 2^32 (or
  // none at all) made no count of milliseconds, only garbage.
  const auto ceil_ms = [](double value) -> std::uint32_t {
    // Written as a negation so that NaN ends here too; value <= 0 would let it pass.
    if (!(value > 0)) return 0;
    const double whole = std::ceil(value);
    // Compared as a double before the cast, because converting a double out of the integer's range
    // is undefined.
    return whole >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(whole);
  };
  if (rec.protocol() == LINK_TEST_PROTOCOL_UDP) {
    // A p99 jitter of 4 ms gives 1.5 x 4 + 2 = 8 ms.
    rec.set_playout_delay_ms(std::max<std::uint32_t>(2, ceil_ms(1.5 * jitter + 2)));
    rec.add_reasons("Playout delay " + std::to_string(rec.playout_delay_ms()) + " ms: 1.5 x the " + Fixed(jitter, 2) +
                    " ms p99 jitter, plus 2 ms.");
  } else if (rec.protocol() == LINK_TEST_PROTOCOL_TCP) {
    // With 2 ms jitter and a 20 ms round trip: 3 + 40 + 2 = 45 ms. On a very short link the floor
    // of 5 ms holds instead.
    rec.set_playout_delay_ms(std::max<std::uint32_t>(5, ceil_ms(1.5 * jitter + 2 * rtt + 2)));
    rec.add_reasons("Playout delay " + std::to_string(rec.playout_delay_ms()) +
                    " ms: room for one retransmission (2 x the round trip) plus jitter.");
  } else {
    // The more is lost, the more round trips the buffer spans, so that a packet lost again can be
    // resent again: 4 up to 1 % loss, 6 up to 3 %, 8 beyond.
    const int m = loss <= 0.01 ? 4 : loss <= 0.03 ? 6 : 8;
    // 64 bits wide, so that rounding up cannot wrap when ceil_ms returned its largest value.
    std::uint64_t latency = ceil_ms(m * rtt);
    // Rounds up to whole tens: a 33 ms round trip at low loss needs 132 ms and becomes 140. A 20
    // ms one gives 80, which the next line lifts to 120.
    latency = (latency + 9) / 10 * 10;
    latency = std::max<std::uint64_t>(latency, 120);
    rec.add_reasons("SRT latency " + std::to_string(latency) + " ms: " + std::to_string(m) + " x the " + Fixed(rtt, 1) +
                    " ms round trip (at least 120 ms), so lost packets can be resent in time.");
    if (loss > 0.03) rec.add_warnings("Loss of " + Percent(loss) + " is high even for SRT; expect gaps.");
    // A latency the stream settings refuse is no advice: the longest SRT
    // carries, kept to whole tens of milliseconds as every other figure.
    constexpr std::uint64_t kLongest = kSrtMaxLatencyMs / 10 * 10;
    if (latency > kLongest) {
      rec.add_warnings("The link needs an SRT latency of " + std::to_string(latency) + " ms, beyond the " +
                       std::to_string(kSrtMaxLatencyMs) +
                       " ms SRT carries at most: packets resent later than that are lost.");
      // Lowered only after the reason and the warning were written, so both name what the link
      // needs while the setting holds what SRT can carry.
      latency = kLongest;
    }
    rec.set_srt_latency_ms(static_cast<std::uint32_t>(latency));
  }
  // The SRT branch leaves this delay unset, so it reads as 0 and the check passes it by.
  if (rec.playout_delay_ms() > orvex::kMaxPlayoutDelayMs) {
    rec.add_warnings("The link needs a playout delay of " + std::to_string(rec.playout_delay_ms()) +
                     " ms, beyond the " + std::to_string(orvex::kMaxPlayoutDelayMs) +
                     " ms an engine plays at most: packets later than that are lost.");
    rec.set_playout_delay_ms(static_cast<std::uint32_t>(orvex::kMaxPlayoutDelayMs));
  }

  // Named by where the load goes: cd is sent by the source to the destination, cs the other way.
  const double cd = CapacityFrom(report, *chosen, LINK_TEST_ROLE_SOURCE);
  const double cs = CapacityFrom(report, *chosen, LINK_TEST_ROLE_DESTINATION);
  // The slower direction counts. If only one was measured, the other is 0 and the maximum picks
  // the measured one.
  const double link = cd > 0 && cs > 0 ? std::min(cd, cs) : std::max(cd, cs);
  // 3 Mbit/s gives 4000 us, 5 gives 2000 and 20 gives 1000. An unmeasured link (0) also gets 1000,
  // as nothing calls for longer packets.
  const unsigned packet_time = link > 0 && link < 5 ? 4000 : link >= 5 && link < 20 ? 2000 : 1000;
  rec.set_packet_time_us(packet_time);
  if (packet_time != 1000) {
    rec.add_reasons("Packet time " + Fixed(packet_time / 1000.0, 0) + " ms: on a " + Fixed(link, 1) +
                    " Mbit/s link, longer packets spend less on headers.");
  }
  // Bytes charged once per packet, however many channels it carries, which is why longer packets
  // leave more room for audio.
  const unsigned header = rec.protocol() == LINK_TEST_PROTOCOL_UDP ? 40 : rec.protocol() == LINK_TEST_PROTOCOL_TCP ? 52 : 56;
  rec.set_max_channels_to_destination(ChannelsThatFit(cd, kAudioShare, packet_time, header));
  rec.set_max_channels_to_source(ChannelsThatFit(cs, kAudioShare, packet_time, header));
  if (cd <= 0 || cs <= 0) {
    rec.add_warnings("Capacity wasn't measured both ways, so the channel counts are incomplete: enable the capacity phases.");
  }
  // The ceiling a direction reached is its sender's: the plan's, bounded by
  // the sending core's [link_test] max_mbps, which this core's plan cannot
  // tell. Cores of different limits had the warning name this core's figure
  // (1000.0 Mbit/s for a direction the other core held at 2).
  for (const auto& step : report.steps()) {
    if (step.outcome() != LINK_TEST_OUTCOME_CONNECTED) continue;
    for (const auto& d : step.directions()) {
      if (!d.capacity_at_ceiling()) continue;
      const double ceiling = d.capacity_ceiling_mbps() > 0 ? d.capacity_ceiling_mbps() : plan.capacity().max_mbps();
      rec.add_warnings(std::string(RoleWord(d.from())) + "->" + RoleWord(d.to()) + " reached the test's ceiling of " +
                       Fixed(ceiling, 1) + " Mbit/s: the link may carry more.");
      break;
    }
  }
  // No direction gets this warning and the one above: CutShort is false once the ceiling was
  // reached.
  for (const auto& step : report.steps()) {
    if (step.outcome() != LINK_TEST_OUTCOME_CONNECTED) continue;
    for (const auto& d : step.directions()) {
      if (!d.capacity_cut_short()) continue;
      rec.add_warnings(std::string(RoleWord(d.from())) + "->" + RoleWord(d.to()) + " was still rising at " +
                       Fixed(d.capacity_mbps(), 1) +
                       " Mbit/s when its capacity phase ended: the link may carry more, and a longer capacity.phase_s "
                       "lets the search go on.");
      break;
    }
  }
}

}  // namespace

// Takes a fraction. Below 1 % it keeps two decimals, so small losses stay visible: 0.0012 reads
// 0.12%, 0.025 reads 2.5%.
std::string Percent(double fraction) {
  return Fixed(fraction * 100.0, fraction < 0.01 ? 2 : 1) + "%";
}

// How many audio channels fit into one packet when packets of this length fill the given share of
// the capacity; the result lies between 0 and 256.
unsigned ChannelsThatFit(double capacity_mbps, double share, unsigned packet_time_us, unsigned overhead_bytes) {
  if (capacity_mbps <= 0 || packet_time_us == 0) return 0;
  // Bytes each packet may have: 10 Mbit/s at a share of 0.7 is 875000 bytes a second, or 875 for
  // each of the 1000 packets of 1000 us.
  const double available = capacity_mbps * share * 1000000.0 / 8.0 / (1000000.0 / packet_time_us);
  const double per_channel = packet_time_us * 144.0 / 1000.0;
  // Continuing with 40 bytes of overhead and 144 per channel: (875 - 40) / 144 = 5.8, so 5
  // channels.
  const double channels = std::floor((available - overhead_bytes) / per_channel);
  // On a slow link the overhead alone may exceed the packet's share. The negative result must stop
  // here, as casting it to unsigned is undefined.
  if (channels <= 0) return 0;
  return static_cast<unsigned>(std::min(channels, 256.0));
}

// Steps come from the plan and not from the results, so a step that neither core reported still
// gets its entry and explanation.
audio_worker::LinkTestReport BuildReport(const audio_worker::BuildLinkTestReportRequest& request,
                                         std::int64_t created_unix_ms) {
  const LinkTestPlan& plan = request.plan();
  audio_worker::LinkTestReport report;
  report.set_test_id(plan.test_id());
  report.set_created_unix_ms(created_unix_ms);
  *report.mutable_source() = plan.source();
  *report.mutable_destination() = plan.destination();
  for (const auto& step : BuildSteps(plan)) {
    LinkTestStepReport& r = *report.add_steps();
    *r.mutable_step() = step;
    const LinkTestStepResult* source = FindResult(request.source_results(), step.index());
    const LinkTestStepResult* destination = FindResult(request.destination_results(), step.index());
    r.set_source_outcome(source ? source->outcome() : audio_worker::LINK_TEST_OUTCOME_PEER_NOT_RESPONDING);
    r.set_destination_outcome(destination ? destination->outcome() : audio_worker::LINK_TEST_OUTCOME_PEER_NOT_RESPONDING);
    if (source) r.set_source_detail(source->detail());
    if (destination) r.set_destination_detail(destination->detail());
    r.set_outcome(JoinOutcome(step, r.source_outcome(), r.destination_outcome()));
    if (step.protocol() == audio_worker::LINK_TEST_PROTOCOL_UDP) {
      // The receiving core knows best what reached it. If its result is missing, the sender's
      // record of what the peer said it heard stands in.
      r.set_udp_to_destination(destination ? destination->udp_heard()
                               : source    ? source->udp_peer_heard()
                                           : audio_worker::LINK_TEST_UDP_PATH_UNSPECIFIED);
      r.set_udp_to_source(source        ? source->udp_heard()
                          : destination ? destination->udp_peer_heard()
                                        : audio_worker::LINK_TEST_UDP_PATH_UNSPECIFIED);
    }
    // Steps that did not connect get no directions, so the loops over directions in Explain and
    // Recommend pass over them.
    if (source && destination && r.outcome() == audio_worker::LINK_TEST_OUTCOME_CONNECTED) {
      *r.add_directions() = BuildDirection(audio_worker::LINK_TEST_ROLE_SOURCE, *source, *destination);
      *r.add_directions() = BuildDirection(audio_worker::LINK_TEST_ROLE_DESTINATION, *destination, *source);
      // One-way latency compares the clocks of two cores, so the common clock counts only when
      // both report it.
      r.set_ptp_common_clock(source->ptp_common_clock() && destination->ptp_common_clock());
    }
    r.set_explanation(Explain(plan, r));
  }
  Recommend(plan, report);
  return report;
}

}  // namespace orvex::linktest
