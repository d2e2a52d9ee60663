#pragma once

// avahi-daemon as an independent mDNS/DNS-SD peer in namespace b of a
// NetworkNamespacePair, on a private dbus-daemon. avahi-daemon allows one of
// itself per host through its pid file in /run/avahi-daemon: each peer mounts
// a tmpfs of its own there (in the mount namespace that "ip netns exec" makes
// for it), so that tests with avahi run side by side. Its client tools
// (avahi-browse, avahi-resolve, avahi-publish) run in the same network
// namespace on the same bus.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class AvahiPeer {
 public:
  static constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
  static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

  static bool Exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
  }
  // Why avahi cannot run here (a tool is missing), empty when it can.
  static std::string Missing(const std::vector<const char*>& tools) {
    for (const char* tool : tools)
      if (!Exists(tool)) return std::string(tool) + " is missing (scripts/packages/discovery.txt)";
    return {};
  }

  // Starts the bus and the daemon in the pair's namespace b; started() says
  // whether the daemon came up (err() says why not).
  explicit AvahiPeer(const NetworkNamespacePair& ns) : ns_(ns) {
    using namespace std::chrono_literals;
    bus_ = "unix:path=" + folder_.file("system_bus_socket");
    {
      std::ofstream config(folder_.file("bus.conf"));
      config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>system</type><listen>"
             << bus_
             << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    }
    {
      std::ofstream config(folder_.file("avahi.conf"));
      config << "[server]\nhost-name=avahipeer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces="
             << NetworkNamespacePair::kLinkB
             << "\nenable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                "[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-addresses=no\npublish-hinfo=no\npublish-workstation=no\npublish-domain=no\n";
    }
    dbus_ = std::make_unique<ChildProcess>(
        kDbusDaemon, std::vector<std::string>{"--config-file=" + folder_.file("bus.conf"), "--nofork", "--nopidfile"});
    for (int i = 0; i < 200 && !Exists(folder_.file("system_bus_socket").c_str()); ++i)
      std::this_thread::sleep_for(10ms);
    if (!Exists(folder_.file("system_bus_socket").c_str())) {
      why_ = "dbus-daemon did not start: " + dbus_->err();
      return;
    }
    avahi_ = std::make_unique<ChildProcess>(
        "/usr/sbin/ip", "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", ns_.NameB(), "/bin/sh", "-c",
                                 "mkdir -p /run/avahi-daemon && mount -t tmpfs avahipeer /run/avahi-daemon && "
                                 "exec \"$0\" \"$@\"",
                                 kAvahiDaemon, "-f", folder_.file("avahi.conf"), "--no-drop-root", "--no-chroot",
                                 "--no-rlimits", "--no-proc-title"},
        Environment());
    if (!avahi_->WaitForStderr("Server startup complete", 10s)) why_ = "avahi-daemon did not start: " + avahi_->err();
  }
  ~AvahiPeer() {
    using namespace std::chrono_literals;
    if (avahi_) avahi_->Signal(SIGTERM);
    if (avahi_) avahi_->Wait(10s);
    if (dbus_) dbus_->Signal(SIGTERM);
    if (dbus_) dbus_->Wait(10s);
  }
  AvahiPeer(const AvahiPeer&) = delete;
  AvahiPeer& operator=(const AvahiPeer&) = delete;

  bool started() const { return why_.empty(); }
  const std::string& err() const { return why_; }
  std::vector<std::string> Environment() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}; }
  // A client tool of avahi in namespace b, to completion; its output.
  std::string RunClient(const std::string& tool, const std::vector<std::string>& args) const {
    using namespace std::chrono_literals;
    std::vector<std::string> all{"netns", "exec", ns_.NameB(), "timeout", "20", tool};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess client("/usr/sbin/ip", "/usr/sbin/ip", all, Environment());
    client.Wait(30s);
    return client.out() + client.err();
  }
  // A client tool of avahi in namespace b that runs until it is ended.
  std::unique_ptr<ChildProcess> StartClient(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> all{"netns", "exec", ns_.NameB(), tool};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/usr/sbin/ip", "/usr/sbin/ip", all, Environment());
  }

 private:
  const NetworkNamespacePair& ns_;
  TempFolder folder_;
  std::string bus_;
  std::string why_;
  std::unique_ptr<ChildProcess> dbus_;
  std::unique_ptr<ChildProcess> avahi_;
};

}  // namespace orvex::testing
