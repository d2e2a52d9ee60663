// SIP calls of a plant whose phones sit behind NAT, through the running
// engine: two network namespaces, the plant side with the engine and a
// kamailio registrar and proxy (with nathelper, as a plant's proxy has), the
// phone side with baresip on a private address behind nftables masquerading.
// Baresip's SDP names its private address, which the engine cannot reach and
// from which nothing ever arrives; its RTP comes from the NAT's address.
// The client (sip_nat_client.py) judges what each side hears, the engine's
// call statistics, the "call ended" of a call cancelled while ringing, and
// the route events automation hears for two activators on one route.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SipPeers.h"
#include "support/TempFolder.h"

namespace sip_nat_process_test {

using orvex::testing::LoggedProcess;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

// The phone's private network behind the NAT on the phone side (namespace a).
constexpr const char* kPhoneAddress = "192.168.77.2";
constexpr const char* kPhoneLink = "orvP";
constexpr const char* kPhonePeerLink = "orvQ";
constexpr int kKamailioPort = 5070;
constexpr int kBaresipSipPort = 5080;
constexpr int kBaresipControlPort = 4444;
constexpr int kBaresipToneHz = 700;

bool Run(const std::string& command, std::string& why) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  why = "failed: " + command;
  return false;
}

// The phone side's private address and its NAT: outgoing packets from the
// private network leave with the phone side's own address, and the private
// address can't be reached from the plant except by the NAT's replies.
bool MakeNat(const NetworkNamespacePair& namespaces, const TempFolder& folder, std::string& why) {
  const std::string a = namespaces.NameA();
  const std::string b = namespaces.NameB();
  const std::string rules = folder.file("nat.nft");
  WriteWholeFile(rules,
                 "table ip orvex_nat {\n"
                 "  chain pre { type nat hook prerouting priority -100; }\n"
                 "  chain post { type nat hook postrouting priority 100;\n"
                 "    oifname \"" + std::string(NetworkNamespacePair::kLinkA) + "\" ip saddr 192.168.77.0/24 masquerade\n"
                 "  }\n"
                 "  chain in { type filter hook input priority 0;\n"
                 "    iifname \"" + std::string(NetworkNamespacePair::kLinkA) +
                     "\" ip daddr 192.168.77.0/24 ct status snat accept\n"
                 "    iifname \"" + std::string(NetworkNamespacePair::kLinkA) + "\" ip daddr 192.168.77.0/24 drop\n"
                 "  }\n"
                 "}\n");
  for (const std::string& command : {
           // The private network's link: a veth pair with both ends on the phone side.
           "ip -n " + a + " link add " + kPhoneLink + " type veth peer name " + kPhonePeerLink,
           "ip -n " + a + " addr add " + kPhoneAddress + "/24 dev " + kPhoneLink,
           "ip -n " + a + " link set " + kPhoneLink + " up",
           "ip -n " + a + " link set " + kPhonePeerLink + " up",
           "ip -n " + a + " route add default via " + NetworkNamespacePair::kB + " dev " +
               NetworkNamespacePair::kLinkA,
           // The engine takes the interface of the default route as its SIP and RTP address.
           "ip -n " + b + " route add default via " + NetworkNamespacePair::kA1 + " dev " +
               NetworkNamespacePair::kLinkB,
           "ip netns exec " + a + " nft -f " + rules,
       }) {
    if (!Run(command, why)) return false;
  }
  return true;
}

// Baresip on the phone's private address, registered as far through the NAT.
std::unique_ptr<LoggedProcess> StartBaresip(const NetworkNamespacePair& namespaces, const TempFolder& folder,
                                            std::string& why) {
  const std::string recordings = folder.file("recordings");
  std::filesystem::create_directories(recordings);
  const std::string home = folder.file("baresip");
  std::filesystem::create_directories(home);
  WriteWholeFile(home + "/config",
                 "sip_listen " + std::string(kPhoneAddress) + ":" + std::to_string(kBaresipSipPort) + "\n"
                 "net_interface " + kPhoneLink + "\n"
                 "audio_player alsa,null\naudio_alert alsa,null\n"
                 "audio_source ausine," + std::to_string(kBaresipToneHz) + "\n"
                 "module_path /usr/lib/baresip/modules\n"
                 "module opus.so\nmodule g711.so\nmodule aufile.so\nmodule ausine.so\nmodule alsa.so\n"
                 "module sndfile.so\n"
                 "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                 "ctrl_tcp_listen 127.0.0.1:" + std::to_string(kBaresipControlPort) + "\n"
                 "snd_path " + recordings + "\n");
  WriteWholeFile(home + "/accounts", "<sip:far@" + std::string(NetworkNamespacePair::kB) + ":" +
                                         std::to_string(kKamailioPort) +
                                         ">;auth_pass=far-secret;audio_codecs=opus/48000/2\n");
  auto process = std::make_unique<LoggedProcess>(
      "ip netns exec " + namespaces.NameA() + " /usr/bin/baresip -f " + home + " </dev/null",
      home + "/baresip.log");
  if (!process->WaitForLog("200 OK", std::chrono::seconds(15))) {
    why = "baresip did not register through the NAT: " + process->Log();
    return nullptr;
  }
  return process;
}

TEST(SipNatProcessTest, APhoneBehindNatIsHeardAndHearsTheEngine) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  if (access("/usr/sbin/kamailio", X_OK) != 0 || access("/usr/bin/baresip", X_OK) != 0 ||
      access("/usr/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "needs kamailio, baresip and nft";
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  std::string why;
  ASSERT_TRUE(MakeNat(namespaces, folder, why)) << why;
  // Kamailio on the plant side, keeping the NAT'd phone reachable as a plant's proxy does.
  orvex::testing::Kamailio::Options plant;
  plant.address = NetworkNamespacePair::kB;
  plant.port = kKamailioPort;
  plant.network_namespace = namespaces.NameB();
  plant.nat_helper = true;
  orvex::testing::Kamailio kamailio({{"engine", "engine-secret"}, {"far", "far-secret"}}, plant);
  ASSERT_TRUE(kamailio.Ready()) << kamailio.WhyNot();
  auto baresip = StartBaresip(namespaces, folder, why);
  ASSERT_TRUE(baresip) << why;
  RunningEngine engine("sip_port = 5060\n", namespaces.NameB());
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();

  // The client talks to baresip's control port on the phone side; the
  // engine's local socket is reachable from there.
  ASSERT_TRUE(namespaces.EnterA());
  const auto result = PythonClient::Run(
      "engine/sip_nat_client.py",
      {"nat", engine.data().file("grpc.sock"), kamailio.domain(),
       std::to_string(kBaresipControlPort), folder.file("recordings")},
      std::chrono::seconds(120));
  namespaces.Leave();
  EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- baresip:\n"
                            << baresip->Log() << "\n--- kamailio:\n"
                            << kamailio.Log() << "\n--- engine:\n"
                            << engine.Log();
  std::cout << result.out;
  // The answered call latched once, onto the NAT's address, and said so.
  EXPECT_EQ(engine.CountInLog("latched onto " + std::string(NetworkNamespacePair::kA1) + ":"), 1u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("latched onto"), 1u);
  EXPECT_EQ(engine.CountInLog("symmetric RTP: nothing came from the SDP's address " + std::string(kPhoneAddress)),
            1u);
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace sip_nat_process_test
