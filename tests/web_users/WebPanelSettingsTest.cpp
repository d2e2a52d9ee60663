// The web panel settings: the API message checked field by field, the
// panel's ports against the engine's others, and the start, stop and restart
// decisions on a running panel.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "web_users/WebPanel.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserServiceFactory.h"
#include "web_users/WebUserTestSupport.h"
#include "config/IntrameshConfig.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system.pb.h"

namespace web_panel_settings_test {

using orvex::WebPanelConfigData;

// A field the text doesn't name stays unset, which is how the tests send a partial change. A text
// that doesn't parse records a failure with that text, and the message is still returned.
audio_worker::WebPanelSettings Message(const std::string& text) {
  audio_worker::WebPanelSettings message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

TEST(WebPanelSettingsTest, FromProtoTakesValidFieldsAndNamesTheFirstRefusal) {
  struct Case {
    const char* message;
    const char* error;
  };
  // The numbers sit just outside their ranges where a bound matters: 65536 over 65535, 2147483648
  // over 2147483647, and 0 under a minimum of 1. The row with web_port 9000 puts a valid field
  // next to a refused one.
  const Case cases[] = {
      {"web_port: 70000", "web_port 70000 is outside 1-65535"},
      {"webrtc_udp_port: 0", "webrtc_udp_port 0 is outside 1-65535"},
      {"http_redirect_port: 65536", "http_redirect_port 65536 is outside 1-65535"},
      {"bind_address: 'nonsense'",
       "bind_address 'nonsense' is not a valid IPv4 or IPv6 address (0.0.0.0 or :: listens on every interface)"},
      {"bind_address: ''", "bind_address '' is empty (0.0.0.0 or :: listens on every interface)"},
      {"bind_address: '::'",
       "bind_address '::' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server"},
      {"certificate_file: '/tmp/c.pem'",
       "certificate_file and private_key_file must both be set, or both empty to use the core's certificate"},
      {"session_idle_timeout_s: 0", "session_idle_timeout_s 0 is outside 1-2147483647"},
      {"session_idle_timeout_s: -1", "session_idle_timeout_s -1 is outside 1-2147483647"},
      {"session_hard_timeout_s: 2147483648", "session_hard_timeout_s 2147483648 is outside 1-2147483647"},
      {"audio_profile { complexity: 12 }", "audio_profile complexity 12 must be 0-10"},
      {"video_profile { max_kbps: 50 }", "video_profile max_kbps 50 must be 100-20000"},
      {"audio_profile { codec: -1 }", "audio_profile codec -1 isn't a codec panels can use"},
      {"audio_profile { application: -2 }", "audio_profile application -2 isn't an Opus mode"},
      {"video_profile { codec: -5 }", "video_profile codec -5 isn't a video codec panels can use"},
      {"web_port: 9000 session_idle_timeout_s: 0", "session_idle_timeout_s 0 is outside 1-2147483647"},
      {"certificate_file: '/tmp/c.pem ' private_key_file: '/tmp/k.pem'",
       "certificate_file '/tmp/c.pem ' cannot be kept in a settings file: it would be read back otherwise (white "
       "space at either end, a ';' after white space, a blank line, "
       "a line after the first that begins with '#' or ';', a carriage return or a NUL byte)"},
  };
  for (const Case& c : cases) {
    // Fresh defaults for each row, so the comparison below proves that a refused message writes
    // nothing. In the row with web_port 9000 and a zero timeout, the valid port must not stay
    // behind when the timeout is refused.
    WebPanelConfigData settings;
    EXPECT_EQ(WebPanel::FromProto(Message(c.message), settings), c.error) << c.message;
    EXPECT_EQ(settings, WebPanelConfigData{}) << c.message;
  }

  WebPanelConfigData settings;
  ASSERT_EQ(WebPanel::FromProto(Message("web_port: 9000 http_redirect_port: 8080 session_idle_timeout_s: 2147483647 "
                                        "certificate_file: '/tmp/c.pem' private_key_file: '/tmp/k.pem' "
                                        "audio_profile { packet_time_ms: 20 } webrtc_stun_servers: ''"),
                                settings),
            "");
  EXPECT_EQ(settings.web_port, 9000);
  EXPECT_EQ(settings.http_redirect_port, 8080);
  EXPECT_EQ(settings.idle_timeout_s.count(), 2147483647);
  EXPECT_EQ(settings.audio_profile.packet_time_ms, 20u);
  EXPECT_EQ(settings.stun_servers, "");
  // Only the key: the certificate stays. Both empty: the pair goes. Port 0: no redirect.
  ASSERT_EQ(WebPanel::FromProto(Message("private_key_file: '/tmp/k2.pem'"), settings), "");
  // The lone private_key_file was accepted because the pair is judged together with what the
  // settings already hold: /tmp/c.pem came from the message before. Against the defaults, the lone
  // certificate_file in the table is refused.
  EXPECT_EQ(settings.certificates->certificate_file, "/tmp/c.pem");
  EXPECT_EQ(settings.certificates->private_key_file, "/tmp/k2.pem");
  ASSERT_EQ(WebPanel::FromProto(Message("certificate_file: '' private_key_file: '' http_redirect_port: 0"), settings), "");
  EXPECT_FALSE(settings.certificates);
  // For the redirect, 0 is the off switch and clears the optional, while webrtc_udp_port refuses 0
  // in the table above.
  EXPECT_FALSE(settings.http_redirect_port);

  audio_worker::WebPanelSettings full;
  WebPanel::ToProto(settings, &full);
  // Reading into a fresh record makes the round trip strict: a field that differs from its default
  // and gets lost in ToProto or FromProto shows as a difference.
  WebPanelConfigData back;
  ASSERT_EQ(WebPanel::FromProto(full, back), "");
  EXPECT_EQ(back, settings);

  // IPv6 is off here: an IPv6 bind address the panel holds (IPv6 turned off
  // since, or so in web_panel.ini) is taken back as it was read.
  WebPanelConfigData held;
  held.bind_address = *orvex::IpAddr::parse("::");
  audio_worker::WebPanelSettings read;
  WebPanel::ToProto(held, &read);
  read.set_web_port(9001);
  // The target has to begin as a copy of held. An IPv6 address equal to the one already in the
  // target passes, while the same address sent against the defaults is the refused '::' row above.
  WebPanelConfigData sent = held;
  ASSERT_EQ(WebPanel::FromProto(read, sent), "");
  EXPECT_EQ(sent.bind_address, held.bind_address);
  EXPECT_EQ(sent.web_port, 9001);
}

TEST(WebPanelSettingsTest, RestartFollowsPortsAddressAndCertificate) {
  const WebPanelConfigData base;
  // NeedsRestart gets both records as arguments, so no panel or server is needed. Each call below
  // changes one field of a fresh copy, so a true answer comes from that field alone.
  auto changed = [&](auto change) {
    WebPanelConfigData after = base;
    change(after);
    return WebPanel::NeedsRestart(base, after);
  };
  EXPECT_FALSE(changed([](WebPanelConfigData& s) { s.stun_servers = "stun:other"; }));
  EXPECT_FALSE(changed([](WebPanelConfigData& s) { s.audio_profile.complexity = 3; }));
  EXPECT_FALSE(changed([](WebPanelConfigData& s) { s.allow_browser_connections = false; }));
  EXPECT_TRUE(changed([](WebPanelConfigData& s) { s.webrtc_udp_port = 9999; }));
  EXPECT_TRUE(changed([](WebPanelConfigData& s) { s.web_port = 9999; }));
  EXPECT_TRUE(changed([](WebPanelConfigData& s) { s.bind_address = *orvex::IpAddr::parse("127.0.0.1"); }));
  EXPECT_TRUE(changed([](WebPanelConfigData& s) { s.http_redirect_port = 80; }));
  EXPECT_TRUE(changed([](WebPanelConfigData& s) { s.certificates = orvex::TlsIdentity{"/a", "/b"}; }));
}

// Gives each test a service with its users file in a temporary folder, and configs the test may
// edit before or after it builds its own WebPanel. Members are destroyed in reverse order of
// declaration, so server_ is let go first, while the folder, the configs and the log sink still
// exist.
class WebPanelTest : public ::testing::Test {
 protected:
  WebPanelTest() {
    // A free port keeps a started server from meeting one already in use on the machine. rpc_port
    // below is fixed instead, because the tests need a known number to collide with and expect it
    // in the refusal text.
    configs_.webPanel.write()->data.web_port = static_cast<std::uint16_t>(orvex::testing::FreePort());
    configs_.system.write()->data.base.rpc_port = 50051;
    server_ = std::make_shared<WebUserService>(folder_.file("web_users.json"), configs_);
  }
  orvex::testing::CapturingLogSink log_;
  orvex::testing::TempFolder folder_;
  orvex::EngineConfigs configs_ = orvex::testing::TestConfigs();
  std::shared_ptr<WebUserService> server_;
};

// The panel is built before the configs are edited, so the answers show that PortConflict judges
// by the configs as they are at the call, not as they were at construction.
TEST_F(WebPanelTest, PortsClashWithTheEnginesOthers) {
  WebPanel panel(configs_, server_, true);
  struct Case {
    std::uint16_t web;
    std::optional<std::uint16_t> redirect;
    bool nmos;
    const char* clash;
  };
  configs_.system.write()->data.nmos.nmos_port = 7000;
  // Web port 7000 appears twice: it is free while NMOS is off and taken once NMOS is on, so a
  // configured port counts only when its service is enabled.
  const Case cases[] = {
      {8443, 8443, false, "http_redirect_port 8443 is already web_port"},
      {50051, std::nullopt, false, "web_port 50051 is already the gRPC (rpc_port) port"},
      {8443, 50051, false, "http_redirect_port 50051 is already the gRPC (rpc_port) port"},
      {7000, std::nullopt, false, ""},
      {7000, std::nullopt, true, "web_port 7000 is already the NMOS (nmos_port) port"},
      {5060, std::nullopt, false, "web_port 5060 is already the SIP (sip_port) port"},
      {8443, 5060, false, "http_redirect_port 5060 is already the SIP (sip_port) port"},
  };
  for (const Case& c : cases) {
    configs_.system.write()->data.nmos.nmos_enabled = c.nmos;
    WebPanelConfigData settings;
    settings.web_port = c.web;
    settings.http_redirect_port = c.redirect;
    EXPECT_EQ(panel.PortConflict(settings), c.clash) << c.web;
  }
  // The WebRTC media port is UDP: it clashes with SIP's UDP transport, not with a TCP listener.
  WebPanelConfigData media;
  media.webrtc_udp_port = 5060;
  EXPECT_EQ(panel.PortConflict(media), "webrtc_udp_port 5060 is already the SIP (sip_port) port");
  media.webrtc_udp_port = 50051;
  EXPECT_EQ(panel.PortConflict(media), "");
}

// One panel goes through a chain of changes, and each step starts from what the last one left:
// applied live, restarted, refused, stopped and started again. The unavailable panels at the end
// need the server still running.
TEST_F(WebPanelTest, AppliedSettingsStartStopOrRestartThePanel) {
  WebPanel panel(configs_, server_, true);
  panel.StartIfEnabled();
  ASSERT_TRUE(server_->httpStatus().running);
  EXPECT_FALSE(server_->httpStatus().tls);

  auto settings = panel.Settings();
  settings.stun_servers = "stun:elsewhere";
  auto outcome = panel.Apply(settings);
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.warnings.empty());
  EXPECT_FALSE(log_.any("restarting the browser panel"));
  EXPECT_EQ(panel.Settings().stun_servers, "stun:elsewhere");

  // Two changes of different reach go in together. The UDP port is met by restarting the panel,
  // while the idle timeout waits for a restart of the core. So the outcome is ok with a warning,
  // and restart_required still names the timeout after the panel has restarted.
  settings.webrtc_udp_port = 9999;
  settings.idle_timeout_s = std::chrono::seconds(60);
  outcome = panel.Apply(settings);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.warnings, std::vector<std::string>{"the session timeouts apply when Orvex Core restarts"});
  EXPECT_TRUE(log_.any("WebPanel: port, address or certificate changed, restarting the browser panel"));
  EXPECT_EQ(server_->httpStatus().webrtcUdpPort, 9999);
  audio_worker::WebPanelStatus status;
  panel.FillStatus(&status);
  EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_NO_TLS);
  EXPECT_EQ(std::vector<std::string>(status.restart_required().begin(), status.restart_required().end()),
            std::vector<std::string>{"session_idle_timeout_s"});

  settings.web_port = 50051;
  outcome = panel.Apply(settings);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "web_port 50051 is already the gRPC (rpc_port) port");
  // The refused record isn't kept by the panel, but the local settings still holds port 50051, so
  // applying it again further down would be refused too.
  EXPECT_NE(panel.Settings().web_port, 50051);

  EXPECT_TRUE(panel.SetEnabled(false).ok);
  EXPECT_FALSE(server_->httpStatus().running);
  // Cleared before it is filled again, so that a restart_required entry or state from the last
  // fill can't pass for a new one.
  status.Clear();
  panel.FillStatus(&status);
  EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_DISABLED);
  EXPECT_TRUE(panel.SetEnabled(true).ok);
  EXPECT_TRUE(server_->httpStatus().running);

  // A panel that may not run is left alone and says why: safe mode with its
  // reason, or a mesh witness (no reason).
  const std::string witness = "this core is a mesh witness (witness in intramesh.ini), which serves no browser panel";
  struct Case {
    std::string safeModeReason;
    std::string warning;
    std::string error;
  };
  for (const Case& c : {Case{"the disk is full", "Orvex Core is in safe mode; the browser panel starts with these settings once it isn't",
                             "Orvex Core is in safe mode: the disk is full"},
                        Case{"", witness + "; it starts with these settings once the core is no longer a witness",
                             witness}}) {
    SCOPED_TRACE(c.error);
    orvex::EngineConfigs configs = configs_;
    configs.safeModeReason = c.safeModeReason;
    // This panel shares server_, which the first panel left running, and its last argument says it
    // may not run. SetEnabled(false) must therefore change the settings without stopping the
    // server, which the check of running below confirms.
    WebPanel unavailable(configs, server_, false);
    outcome = unavailable.SetEnabled(false);
    EXPECT_EQ(outcome.warnings.back(), c.warning);
    EXPECT_TRUE(server_->httpStatus().running);
    status.Clear();
    unavailable.FillStatus(&status);
    // UNAVAILABLE goes before DISABLED: the panel was turned off just above, yet the status
    // reports why it can't run.
    EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_UNAVAILABLE);
    EXPECT_EQ(status.error(), c.error);
  }
}

// The certificate store writes the panel's pair without the panel lock: a
// pair installed while a change of settings is judged stays, and the change
// is made over it, where the record read before was saved over it.
TEST_F(WebPanelTest, APairWrittenWhileAChangeIsJudgedIsKept) {
  WebPanel panel(configs_, server_, true);
  const orvex::TlsIdentity installed{folder_.file("server.crt"), folder_.file("server.key")};
  int judged = 0;
  // This form of Apply takes a function that edits the record and returns an error text. The
  // function must bear being called again, as Apply repeats it on a newly read record when the
  // stored one changed in the meantime.
  const WebPanel::Outcome outcome = panel.Apply([&](WebPanelConfigData& settings) {
    // The first call alone writes the pair, between Apply's read and its save; a write that
    // changed the record on every call could keep Apply repeating. The block also ends the write
    // access before the function returns to Apply.
    if (judged++ == 0) {
      auto cell = configs_.webPanel.write();
      cell->data.certificates = installed;
    }
    settings.stun_servers = "stun:elsewhere";
    return std::string();
  });
  EXPECT_TRUE(outcome.ok) << outcome.message;
  // The first call edited a record read without the pair, and that result was dropped. The second
  // started from the record with the pair, added the STUN servers and was saved.
  EXPECT_EQ(judged, 2);
  EXPECT_EQ(panel.Settings().certificates, installed);
  EXPECT_EQ(panel.Settings().stun_servers, "stun:elsewhere");
}

// Connected panels are told of a changed core profile, and only then; also
// in safe mode, where the server is left alone.
TEST_F(WebPanelTest, AChangedProfileRefreshesTheConnectedPanels) {
  int refreshes = 0;
  WebAudioHooks audio;
  audio.refreshMediaProfiles = [&refreshes] { ++refreshes; };
  SetWebUserAudio(*server_, audio);
  WebPanel panel(configs_, server_, false);
  struct Case {
    const char* change;
    void (*apply)(WebPanelConfigData&);
    int refreshes;
  };
  // The order of the rows matters, since each change lands on the settings left by the rows before
  // it. Packet time 20 refreshes once; the same value again gives 0 because nothing differs any
  // more.
  const Case cases[] = {
      {"STUN servers", [](WebPanelConfigData& s) { s.stun_servers = "stun:elsewhere"; }, 0},
      {"audio bitrate", [](WebPanelConfigData& s) { s.audio_profile.bitrate_kbps = 24; }, 1},
      {"audio packet time", [](WebPanelConfigData& s) { s.audio_profile.packet_time_ms = 20; }, 1},
      {"the same audio again", [](WebPanelConfigData& s) { s.audio_profile.packet_time_ms = 20; }, 0},
      {"video codec", [](WebPanelConfigData& s) { s.video_profile.codec = orvex::panel_media::VideoCodec::vp9; }, 1},
      {"video frame rate", [](WebPanelConfigData& s) { s.video_profile.max_fps = 25; }, 1},
  };
  for (const Case& c : cases) {
    refreshes = 0;
    auto settings = panel.Settings();
    c.apply(settings);
    EXPECT_TRUE(panel.Apply(settings).ok) << c.change;
    EXPECT_EQ(refreshes, c.refreshes) << c.change;
  }
  {
    refreshes = 0;
    auto settings = panel.Settings();
    settings.audio_profile.bitrate_kbps = 32;
    // The bitrate goes from 24 to 32, which would refresh the panels by itself. The clashing port
    // makes Apply refuse the whole record, so the refresh has to come after the port check.
    settings.web_port = 50051;
    EXPECT_FALSE(panel.Apply(settings).ok);
    EXPECT_EQ(refreshes, 0) << "a refused change refreshes nothing";
  }
}

// The panel page and "/api/route" of a core that the mesh's routing record
// says takes no new users: a browser without a session is sent to the
// preferred core once; one with a session cookie, or routed here, is served.
TEST_F(WebPanelTest, TheRoutingRecordSendsANewBrowserOnceToThePreferredCore) {
  const auto served = orvex::testing::MakeSelfSignedCertificate(folder_.path().string(), "panel", "core.test");
  configs_.webPanel.write()->data.certificates = orvex::TlsIdentity{served.certificate, served.key};
  // With these hooks the service takes itself for core 1 of a running mesh, so the route entry of
  // core 1 below is its own.
  WebUserService::MeshHooks hooks;
  hooks.coreId = [] { return 1; };
  hooks.running = [] { return true; };
  server_->setMesh(hooks);
  audio_worker::ClientRouting routing;
  routing.set_preferred_core_id(2);
  (*routing.mutable_routes())[1].set_accepting_new_users(false);
  (*routing.mutable_routes())[2].set_public_web_url("https://b.example/panel?lang=en");
  (*routing.mutable_routes())[2].set_accepting_new_users(true);
  server_->applyClientRouting(routing);
  WebPanel panel(configs_, server_, true);
  panel.StartIfEnabled();
  ASSERT_TRUE(server_->httpStatus().tls);
  EXPECT_FALSE(panel.AcceptingNewUsers());

  const std::string base = "https://127.0.0.1:" + std::to_string(configs_.webPanel.read()->data.web_port);
  struct Case {
    const char* name;
    const char* path;
    const char* cookie;
    const char* answer;  // status and Location
  };
  // The target address already has a query, so the routed mark joins it with '&'. The mark
  // prevents a loop: a browser that carries it is served even by a core closed to new users, so
  // two such cores can't send it back and forth. The cookie names no real session; its presence is
  // enough.
  const Case cases[] = {
      {"new browser", "/", "", "302 https://b.example/panel?lang=en&routed=1"},
      {"with a session cookie", "/", "orvex_session=anything", "200 "},
      {"routed here already", "/?routed=2", "", "200 "},
      {"routed with no value", "/?routed", "", "200 "},
  };
  for (const Case& c : cases) {
    // curl isn't told to follow redirects, so the core's own first answer is compared. -k accepts
    // the self-signed certificate, and the single quotes keep the shell from reading the '?' in
    // the path.
    const auto result = orvex::testing::RunShellCommand(
        "curl -sk -o /dev/null -w '%{http_code} %{redirect_url}' " +
        (std::string(c.cookie).empty() ? std::string() : "-H 'Cookie: " + std::string(c.cookie) + "' ") + "'" + base +
        c.path + "'");
    EXPECT_EQ(result.out, c.answer) << c.name;
  }
  const auto route = orvex::testing::RunShellCommand("curl -sk '" + base + "/api/route'");
  // Compared as text, so the order of the keys counts too. Unlike the Location header above,
  // redirect_url here comes without the routed mark.
  EXPECT_EQ(route.out,
            R"({"accepting":false,"core_id":1,"preferred_core_id":2,"preferred_url":"https://b.example/panel?lang=en",)"
            R"("redirect_url":"https://b.example/panel?lang=en"})");
  // A record that reached the mesh state without the API's check, and an
  // address with a fragment: the page is served, or "routed" lands in the query.
  const std::pair<const char*, const char*> records[] = {
      {"https://b.example/\r\nSet-Cookie: a=b", "200 "},
      {"https://b.example/panel#top", "302 https://b.example/panel?routed=1#top"},
  };
  for (const auto& [url, answer] : records) {
    (*routing.mutable_routes())[2].set_public_web_url(url);
    server_->applyClientRouting(routing);
    // Reads the Location header as the server sent it, where the redirect_url used above is the
    // address curl works out from it.
    EXPECT_EQ(orvex::testing::RunShellCommand(
                  "curl -sk -o /dev/null -w '%{http_code} %header{location}' '" + base + "/'").out,
              answer)
        << url;
  }
  // An empty record: this core takes new users again and serves its page.
  server_->applyClientRouting({});
  EXPECT_TRUE(panel.AcceptingNewUsers());
  EXPECT_EQ(orvex::testing::RunShellCommand("curl -sk -o /dev/null -w '%{http_code}' '" + base + "/'").out, "200");
  server_->stopHttpServer();
}

}  // namespace web_panel_settings_test
