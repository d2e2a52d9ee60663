#pragma once

// The independent SIP peers of the telephony tests, each in a temporary folder
// of its own with a generated configuration, its output in a log file there:
// - Kamailio: Debian's kamailio as registrar and proxy on 127.0.0.1 at a free
//   port (or where Options say, with nathelper for phones behind NAT), with
//   digest authentication against a fixed table of users;
// - Baresip: Debian's baresip with one account registered at that kamailio,
//   scripted over ctrl_tcp, playing an ausine tone and recording what it hears
//   and sends with sndfile.
// Ready() says whether the peer came up; WhyNot() why not. A peer that is
// installed but does not come up also fails the case (which then skips), so
// that a peer's failure is never counted as a pass.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace orvex::testing {

// How long a peer may take to come up: on a loaded host (a whole suite at twice
// the processors) a registration took longer than 15 s.
inline constexpr std::chrono::seconds kStartBudget{30};

// A program whose output goes to a file (nothing to pump), ended by SIGTERM.
class LoggedProcess {
 public:
  LoggedProcess(const std::string& command, const std::string& log_file)
      : process_(std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{
                                                              "-c", "exec " + command + " >" + log_file + " 2>&1"})),
        log_file_(log_file) {}
  ~LoggedProcess() {
    process_->Signal(SIGTERM);
    if (!process_->Wait(std::chrono::seconds(5))) {
      process_->Signal(SIGKILL);
      process_->Wait(std::chrono::seconds(5));
    }
  }
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  std::string Log() const { return ReadWholeFile(log_file_); }
  // True once the text is in the log.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool Running() { return !process_->Wait(std::chrono::milliseconds(0)).has_value(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string log_file_;
};

class Kamailio {
 public:
  // Where it listens and how it treats phones behind NAT; the defaults are a
  // registrar on loopback at a free port.
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;                    // 0: a free port
    std::string network_namespace;   // empty: this process's
    // Keep NAT'd phones reachable, as a plant's proxy does: the received
    // address on REGISTER, a fixed Contact on other requests and replies.
    bool nat_helper = false;
    // Log every binding it saves: "registered <To URI> from <source address>".
    bool log_registrations = false;
  };

  // users: SIP user name -> password.
  explicit Kamailio(const std::map<std::string, std::string>& users) : Kamailio(users, Options{}) {}
  Kamailio(const std::map<std::string, std::string>& users, const Options& options)
      : address_(options.address), port_(options.port != 0 ? options.port : FreePort(SOCK_DGRAM)) {
    if (access("/usr/sbin/kamailio", X_OK) != 0) {
      why_ = "kamailio is not installed";
      return;
    }
    std::string passwords;
    for (const auto& [user, password] : users)
      passwords += "    if ($au == \"" + user + "\") $var(pw) = \"" + password + "\";\n";
    const bool nat = options.nat_helper;
    const std::string config = folder_.file("kamailio.cfg");
    WriteWholeFile(config,
                   "#!KAMAILIO\n"
                   "debug=2\nlog_stderror=yes\nchildren=2\ndisable_tcp=yes\nauto_aliases=no\n"
                   "listen=udp:" + domain() + "\n"
                   "alias=\"" + domain() + "\"\n"
                   "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                   "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
                   "loadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                   "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"xlog.so\"\n"
                   "loadmodule \"auth.so\"\n" +
                   (nat ? "loadmodule \"nathelper.so\"\n"
                          "modparam(\"nathelper|registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
                        : "") +
                   "modparam(\"usrloc\", \"db_mode\", 0)\nmodparam(\"rr\", \"enable_full_lr\", 1)\n"
                   "request_route {\n"
                   "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n" +
                   (nat ? "  force_rport();\n"
                          "  if (nat_uac_test(\"19\") && !is_method(\"REGISTER\")) fix_nated_contact();\n"
                        : "") +
                   "  if (has_totag()) {\n"
                   "    if (loose_route()) { t_relay(); exit; }\n"
                   "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
                   "    sl_send_reply(\"404\", \"Not here\"); exit;\n"
                   "  }\n"
                   "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
                   "  t_check_trans();\n"
                   "  if (is_method(\"REGISTER\")) {\n"
                   "    $var(pw) = \"\";\n" + passwords +
                   "    if (!pv_www_authenticate(\"$td\", \"$var(pw)\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
                   "    consume_credentials();\n" +
                   (nat ? "    if (nat_uac_test(\"19\")) fix_nated_register();\n" : "") +
                   "    if (!save(\"location\")) { sl_reply_error(); exit; }\n" +
                   (options.log_registrations ? "    xlog(\"L_NOTICE\", \"registered $tu from $si\\n\");\n" : "") +
                   "    exit;\n"
                   "  }\n"
                   "  if (is_method(\"INVITE\")) record_route();\n"
                   "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
                   "  t_relay();\n"
                   "}\n" +
                   (nat ? "onreply_route {\n  if (nat_uac_test(\"1\")) fix_nated_contact();\n}\n" : ""));
    std::filesystem::create_directories(folder_.file("run"));
    const std::string in_namespace =
        options.network_namespace.empty() ? "" : "ip netns exec " + options.network_namespace + " ";
    process_ = std::make_unique<LoggedProcess>(in_namespace + "/usr/sbin/kamailio -f " + config + " -DD -E -Y " +
                                                   folder_.file("run") + " -P " + folder_.file("run/kamailio.pid") +
                                                   " -w " + folder_.path().string(),
                                               folder_.file("kamailio.log"));
    if (process_->WaitForLog("SO_RCVBUF is finally", kStartBudget)) {
      ready_ = true;
      return;
    }
    why_ = "kamailio did not start: " + process_->Log();
    ADD_FAILURE() << why_;
  }

  bool Ready() const { return ready_; }
  const std::string& WhyNot() const { return why_; }
  int port() const { return port_; }
  // The SIP domain of its users: its address and port.
  std::string domain() const { return address_ + ":" + std::to_string(port_); }
  std::string Log() const { return process_ ? process_->Log() : std::string(); }

 private:
  TempFolder folder_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<LoggedProcess> process_;
  bool ready_ = false;
  std::string why_;
};

class Baresip {
 public:
  // Where it listens for SIP; the defaults are loopback in this process's
  // network namespace. Its control port is on loopback wherever it runs.
  struct Options {
    std::string address = "127.0.0.1";
    std::string network_namespace;  // empty: this process's
  };

  // One account user@domain with the password, registered there; the tone it
  // sends is ausine at the frequency.
  Baresip(const std::string& user, const std::string& password, const std::string& domain, int tone_hz)
      : Baresip(user, password, domain, tone_hz, Options{}) {}
  Baresip(const std::string& user, const std::string& password, const std::string& domain, int tone_hz,
          const Options& options)
      : sip_port_(FreePort(SOCK_DGRAM)), control_port_(FreePort()), rtp_ports_(FreePortBlock(kRtpPorts)) {
    if (access("/usr/bin/baresip", X_OK) != 0) {
      why_ = "baresip is not installed";
      return;
    }
    std::filesystem::create_directories(recordings());
    WriteWholeFile(folder_.file("config"),
                   "sip_listen " + options.address + ":" + std::to_string(sip_port_) + "\n"
                   "audio_player alsa,null\naudio_alert alsa,null\n"
                   "audio_source ausine," + std::to_string(tone_hz) + "\n"
                   "module_path /usr/lib/baresip/modules\n"
                   "module opus.so\nmodule g711.so\nmodule aufile.so\nmodule ausine.so\nmodule alsa.so\n"
                   "module sndfile.so\n"
                   "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                   "ctrl_tcp_listen 127.0.0.1:" + std::to_string(control_port_) + "\n" +
                   // Its media on leased ports: left to itself, baresip takes
                   // them from 1024-49152, where another test's leases are.
                   (rtp_ports_ != 0 ? "rtp_ports " + std::to_string(rtp_ports_) + "-" +
                                          std::to_string(rtp_ports_ + kRtpPorts - 1) + "\n"
                                    : std::string()) +
                   "snd_path " + recordings() + "\n");
    WriteWholeFile(folder_.file("accounts"), "<sip:" + user + "@" + domain + ">;auth_pass=" + password +
                                                 ";audio_codecs=opus/48000/2\n");
    const std::string in_namespace =
        options.network_namespace.empty() ? "" : "ip netns exec " + options.network_namespace + " ";
    process_ = std::make_unique<LoggedProcess>(
        in_namespace + "/usr/bin/baresip -f " + folder_.path().string() + " </dev/null", folder_.file("baresip.log"));
    if (process_->WaitForLog("200 OK", kStartBudget)) {
      ready_ = true;
      return;
    }
    why_ = "baresip did not register: " + process_->Log();
    ADD_FAILURE() << why_;
  }

  bool Ready() const { return ready_; }
  const std::string& WhyNot() const { return why_; }
  int control_port() const { return control_port_; }
  std::string recordings() const { return folder_.file("recordings"); }
  std::string Log() const { return process_ ? process_->Log() : std::string(); }

 private:
  TempFolder folder_;
  static constexpr int kRtpPorts = 16;  // RTP and RTCP of a few calls at once
  int sip_port_ = 0;
  int control_port_ = 0;
  int rtp_ports_ = 0;
  std::unique_ptr<LoggedProcess> process_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace orvex::testing
