/* Linked into every program of scripts/sanitize address, never into the
 * normal build.
 *
 * GCC links AddressSanitizer and UndefinedBehaviorSanitizer as two runtimes,
 * libasan and libubsan, each with its own copy of the sanitizers' common code
 * and its own report file. libubsan sets its report path from UBSAN_OPTIONS'
 * log_path through an exported function that resolves to libasan's copy,
 * since libasan comes first: libasan's path changed and libubsan's stayed
 * standard error, so a report of undefined behaviour went to the process's
 * standard error instead of sanitizer-reports/ (an engine's, through its
 * test's pipe, was lost once the test stopped reading).
 *
 * This sets libubsan's own path, looked up in libubsan itself, before any of
 * the program's static initialisers runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor(101))) static void SetUndefinedBehaviorReportPath(void) {
  static const char kKey[] = "log_path=";
  const char* options = getenv("UBSAN_OPTIONS");
  if (!options) return;
  /* The last log_path given wins, as it does for the runtime's own options. */
  const char* value = NULL;
  for (const char* at = strstr(options, kKey); at; at = strstr(at + 1, kKey)) {
    if (at == options || at[-1] == ':') value = at + sizeof kKey - 1;
  }
  if (!value) return;
  char path[4096];
  const size_t length = strcspn(value, ":");
  if (length == 0 || length >= sizeof path) return;
  memcpy(path, value, length);
  path[length] = '\0';
  void* runtime = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!runtime) return;
  void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(runtime, "__sanitizer_set_report_path");
  if (set_report_path) set_report_path(path);
  dlclose(runtime);
}
