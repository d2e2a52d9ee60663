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

// The text of the oldest error on this thread's queue, which it takes off,
// with the words the error was raised with, when it carries any.
inline std::string OpenSslErrorText() {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  std::string text = OpenSslErrorText(code);
  if (code != 0 && (flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') text += std::string(" (") + data + ")";
  return text;
}

}  // namespace orvex
