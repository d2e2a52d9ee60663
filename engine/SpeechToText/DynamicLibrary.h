#pragma once

#include <string>

namespace orvex::stt {

// A shared library opened at run time (dlopen with immediate binding and
// local symbols), closed with the object unless Release() kept it open.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // False with the loader's reason when the file does not open.
  bool Open(const std::string& path, std::string* error);
  // Resolves a symbol into a function pointer; false (and missing noted) when absent.
  template <typename Function>
  bool Resolve(const char* name, Function*& out) {
    out = reinterpret_cast<Function*>(Symbol(name));
    if (!out && missing_.empty()) missing_ = name;
    return out != nullptr;
  }
  // The first symbol that did not resolve, empty when all did.
  const std::string& missing() const { return missing_; }
  // Leaves the library open for the process and hands out its handle.
  void* Release();

 private:
  void* Symbol(const char* name) const;

  void* handle_ = nullptr;
  std::string missing_;
};

}  // namespace orvex::stt
