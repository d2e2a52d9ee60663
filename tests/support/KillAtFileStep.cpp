// Preloaded into the engine program (LD_PRELOAD) by the cases that stop it at
// a chosen step of its file writes: every call that changes which file a name
// holds (rename, link, unlink, truncate, an open for writing) on a path whose
// file name starts with ORVEX_TEST_STEP_NAME is a step, counted across all
// threads in the order they are made. The step numbered ORVEX_TEST_KILL_AT
// (from 1) kills the process with SIGKILL before it is made, as a kill -9 or a
// power cut would leave the folder; with ORVEX_TEST_STEP_LOG each step is
// appended to that file as "<number> <call> <path>" before it is made.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> steps{0};

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool Watched(const char* path) {
  const char* prefix = Setting("ORVEX_TEST_STEP_NAME");
  if (prefix == nullptr || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

void Step(const char* call, const char* path, const char* second = nullptr) {
  if (!Watched(path) && !Watched(second)) return;
  const long number = ++steps;
  if (const char* log = Setting("ORVEX_TEST_STEP_LOG")) {
    std::string line = std::to_string(number) + " " + call + " " + path + (second != nullptr ? std::string(" ") + second : "") + "\n";
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd >= 0) {
      (void)::syscall(SYS_write, fd, line.data(), line.size());
      ::syscall(SYS_close, fd);
    }
  }
  if (const char* at = Setting("ORVEX_TEST_KILL_AT"); at != nullptr && std::atol(at) == number)
    ::syscall(SYS_kill, ::getpid(), SIGKILL);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool Writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  Step("rename", from, to);
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Step("renameat", from, to);
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int link(const char* from, const char* to) {
  Step("link", from, to);
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Step("linkat", from, to);
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  Step("unlink", path);
  return Next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
  Step("unlinkat", path);
  return Next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int remove(const char* path) {
  Step("remove", path);
  return Next<int (*)(const char*)>("remove")(path);
}

int truncate(const char* path, off_t length) {
  Step("truncate", path);
  return Next<int (*)(const char*, off_t)>("truncate")(path, length);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (Writes(flags)) Step("open", path);
  return Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

// open is openat from the working folder; open64 is open where files are 64-bit by default.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));

}  // extern "C"
