#pragma once

// A self-signed certificate and key made by the openssl program, for tests
// of TLS servers: <folder>/<name>.crt and <name>.key, subject CN=<commonName>.

#include <string>

#include "support/ShellCommand.h"

namespace orvex::testing {

struct CertificateFiles {
  std::string certificate;
  std::string key;
};

inline CertificateFiles MakeSelfSignedCertificate(const std::string& folder, const std::string& name,
                                                  const std::string& commonName) {
  CertificateFiles files{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
  RunShellCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                  commonName + "' -keyout '" + files.key + "' -out '" + files.certificate + "' 2>/dev/null");
  return files;
}

// The base64 sha-256 of the certificate's public key, as a browser pins it.
inline std::string SpkiOf(const std::string& certificate) {
  std::string spki = RunShellCommand("openssl x509 -in '" + certificate +
                                     "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                                     "-binary | base64")
                         .out;
  while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  return spki;
}

// The subject CN the server on 127.0.0.1:port shows in its handshake, as
// openssl s_client sees it; empty when the handshake fails.
inline std::string ServedCommonName(int port) {
  const auto result = RunShellCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                      " </dev/null 2>/dev/null | openssl x509 -noout -subject -nameopt multiline"
                                      " 2>/dev/null | sed -n 's/^ *commonName *= *//p'");
  std::string name = result.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace orvex::testing
