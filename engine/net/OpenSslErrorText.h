#pragma once

#include <openssl/err.h>

#include <string>

namespace orvex {

// OpenSSL's text for an error code from its error queue.
inline std::string OpenSslErrorText(unsigned long code) {
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The text of the oldest error on this thread's queue, which it takes off.
inline std::string OpenSslErrorText() { return OpenSslErrorText(ERR_get_error()); }

}  // namespace orvex
