#include "net/TlsPeerName.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/IpAddr.h"

namespace orvex {

bool ExpectTlsPeerName(SSL* ssl, const std::string& name, std::string& error) {
  if (name.empty()) return true;
  bool checked = false;
  if (const auto address = IpAddr::parse(name)) {
    // OpenSSL's text form refuses brackets and a zone and keeps an
    // IPv4-mapped address as 16 bytes, which no certificate for the IPv4
    // address matches; the address's own bytes are what the entry holds.
    checked = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), address->bytes().data(), address->isV4() ? 4 : 16) == 1;
  } else {
    checked = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (checked) return true;
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  error = "cannot check the peer's certificate for '" + name + "': " + reason;
  ERR_clear_error();
  return false;
}

}  // namespace orvex
