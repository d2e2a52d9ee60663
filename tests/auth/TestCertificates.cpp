#include "auth/TestCertificates.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace orvex::testing {
namespace {

void Run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

std::filesystem::path TestCertificates::MakeCa(const std::string& name) {
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' -keyout '" +
      Key(name).string() + "' -out '" + Pem(name).string() + "'");
  return Pem(name);
}

std::filesystem::path TestCertificates::MakeLeaf(const std::string& name, const std::string& ca,
                                                 const std::string& san, const std::string& serial_hex, int days) {
  auto extensions = folder_ / (name + ".ext");
  WriteWholeFile(extensions, "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
  auto request = folder_ / (name + ".csr");
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout '" +
      Key(name).string() + "' -out '" + request.string() + "'");
  Run("openssl x509 -req -in '" + request.string() + "' -CA '" + Pem(ca).string() + "' -CAkey '" +
      Key(ca).string() + "' -set_serial 0x" + serial_hex + " -days " + std::to_string(days) + " -extfile '" +
      extensions.string() + "' -out '" + Pem(name).string() + "'");
  return Pem(name);
}

std::string TestCertificates::PemText(const std::string& name) const { return ReadWholeFile(Pem(name)); }
std::string TestCertificates::KeyText(const std::string& name) const { return ReadWholeFile(Key(name)); }

}  // namespace orvex::testing
