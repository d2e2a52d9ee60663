#pragma once

// The test program's getaddrinfo, which passes every lookup through
// NameLookups on its way to the C library. Defines the function: include this
// in exactly one source file of a program.

#include <dlfcn.h>
#include <netdb.h>

#include "support/NameLookups.h"

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (orvex::testing::NameLookups::Seen(node)) return EAI_NONAME;
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (const std::string answer = orvex::testing::NameLookups::AnswerOf(node); !answer.empty())
    return real(answer.c_str(), service, hints, result);
  return real(node, service, hints, result);
}
