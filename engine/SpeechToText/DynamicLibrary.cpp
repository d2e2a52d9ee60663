/*
 * Wraps dlopen, dlsym and dlclose around one handle, where null means that no library is held.
 */
#include "SpeechToText/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace orvex::stt {

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

bool DynamicLibrary::Open(const std::string& path, std::string* error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  const char* reason = dlerror();
  if (error) *error = reason ? reason : "it could not be opened";
  return false;
}

void* DynamicLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

// Nulls the member, so the destructor closes nothing and later Symbol calls return null.
void* DynamicLibrary::Release() { return std::exchange(handle_, nullptr); }

}  // namespace orvex::stt
