/*
 * Runs a Python file server as a child process for the lifetime of one object. The constructor
 * makes a certificate if TLS is asked for, starts the process and reads the port from its first
 * output; Url() then builds addresses from that port, and the destructor kills the process.
 */
#pragma once

// The tests' model file server (model_server.py) on a folder of its own, over
// HTTP or HTTPS, and the test certificates it serves with.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::stt::testing {

// A certificate for 127.0.0.1 and localhost, self-signed: its own CA.
inline void MakeServerCertificate(const std::string& certificate, const std::string& key) {
  // -nodes leaves the key without a passphrase, so nothing has to prompt for one. Clients match
  // the host against subjectAltName, so a name used in Url() must be listed there.
  orvex::testing::RunShellCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:raw.githubusercontent.com -keyout " +
      orvex::testing::ShellQuoted(key) + " -out " + orvex::testing::ShellQuoted(certificate) + " 2>/dev/null");
}

class ModelServer {
 public:
  // tls: serve HTTPS with a certificate made here (certificate() is its CA).
  explicit ModelServer(bool tls = false, int port = 0, const std::string& network_namespace = "") {
    std::vector<std::string> args{ORVEX_TEST_MODEL_SERVER, files_.path().string(), std::to_string(port)};
    if (tls) {
      MakeServerCertificate(certificate(), keys_.file("server.key"));
      args.push_back(certificate());
      args.push_back(keys_.file("server.key"));
    }
    if (network_namespace.empty()) {
      process_ = std::make_unique<orvex::testing::ChildProcess>("/usr/bin/python3", args);
    } else {
      // Goes in front of the script, so ip runs python3 with the same arguments as in the branch
      // above.
      args.insert(args.begin(), {"netns", "exec", network_namespace, "/usr/bin/python3"});
      process_ = std::make_unique<orvex::testing::ChildProcess>("/usr/sbin/ip", args);
    }
    if (process_->WaitForStdout("\n", std::chrono::seconds(10))) {
      const std::string& out = process_->out();
      // Takes the number after the first space: "x 8123" gives 8123. With no output line in ten
      // seconds, port_ stays 0.
      port_ = std::stoi(out.substr(out.find(' ') + 1));
    }
  }
  ~ModelServer() {
    // Killed and waited for here, before the members, folders included, are destroyed.
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& kind, const std::string& name, const std::string& host = "127.0.0.1") const {
    return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/" + kind + "/" + name;
  }
  // Judged by the file, which only a TLS constructor makes.
  bool tls() const { return std::filesystem::exists(certificate()); }
  std::string certificate() const { return keys_.file("server.crt"); }
  const std::filesystem::path& folder() const { return files_.path(); }
  // Lets held answers finish.
  void Release() const {
    // -k because the certificate is self-signed; the path is /release/.
    orvex::testing::RunShellCommand("curl -sk " + orvex::testing::ShellQuoted(Url("release", "")) + " >/dev/null");
  }

 private:
  orvex::testing::TempFolder files_;
  orvex::testing::TempFolder keys_;
  std::unique_ptr<orvex::testing::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace orvex::stt::testing
