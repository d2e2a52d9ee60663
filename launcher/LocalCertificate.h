#pragma once

// The browser panel's self-signed certificate for this machine, kept in
// "dev_certs" of the storage folder and made with openssl when there is none,
// when it is older than 800 days or when the machine's names or LAN addresses
// changed. Its notes go into the engine's log file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex::launcher {

class LocalCertificate {
 public:
  struct Files {
    std::filesystem::path certificate;  // "panel_cert.pem"
    std::filesystem::path privateKey;   // "panel_key.pem"
  };

  // What the certificate is made from, and the tool that makes it.
  struct Machine {
    std::string openssl = "/usr/bin/openssl";
    // The local host name without a domain; empty when the machine has none.
    std::function<std::string()> hostName = &LocalCertificate::localHostName;
    std::function<std::vector<std::string>()> addresses = &LocalCertificate::lanIPv4Addresses;
  };

  // The pair to serve, or nothing (the reason is in the log). log_fd is the
  // open log file the engine's output goes to; openssl writes there too.
  // served: an engine runs serving the pair in place, which it keeps when no
  // new one can be made.
  static std::optional<Files> ensure(const std::filesystem::path& storage_folder, int log_fd,
                                     const Machine& machine, bool served = false);
  static std::optional<Files> ensure(const std::filesystem::path& storage_folder, int log_fd);

  // Whether the pair in the storage folder is missing, damaged or due for
  // renewal by its age or its validity, whatever names it was made for.
  static bool due(const std::filesystem::path& storage_folder);

  // "DNS:localhost", "DNS:<host>.local" when there is a host name,
  // "IP:127.0.0.1", then "IP:" + each LAN address, joined by commas.
  static std::string subjectAltNames(const Machine& machine);
  // The IPv4 addresses of interfaces that are up and not loopback, without
  // link-local 169.254 ones and repeats, sorted as text.
  static std::vector<std::string> lanIPv4Addresses();
  // gethostname up to its first ".", or empty.
  static std::string localHostName();

  // The certificate is made again once it is this old (25 days before its
  // 825 days are over).
  static constexpr long long kRenewAfterSeconds = 69'120'000;
  static constexpr int kValidDays = 825;

 private:
  static void write(int log_fd, const std::string& note);
};

}  // namespace orvex::launcher
