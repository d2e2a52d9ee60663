#pragma once

// A CA and a server certificate for 127.0.0.1 and localhost made by openssl,
// and a second, unrelated CA, in one folder: ca.crt, server.crt, server.key,
// other-ca.crt. For tests of clients that check the server's certificate.

#include <string>

#include "support/ShellCommand.h"

namespace orvex::testing {

// Empty on success, else openssl's complaint.
inline std::string MakeLoopbackCertificateAuthority(const std::string& folder) {
  const auto made = RunShellCommand(
      "cd " + ShellQuoted(folder) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout ca.key -out ca.crt 2>&1"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Other CA'"
      " -addext basicConstraints=critical,CA:TRUE -keyout other-ca.key -out other-ca.crt 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
      " -keyout server.key -out server.csr 2>&1"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext"
      " -out server.crt 2>&1 && chmod 644 server.key");
  return made.code == 0 ? std::string() : "openssl: " + made.out + made.err;
}

}  // namespace orvex::testing
