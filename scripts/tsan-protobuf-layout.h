/* Included first in every file scripts/sanitize thread compiles.
   protobuf's map_field.h gives MapFieldBase two members of its own when it
   sees ThreadSanitizer (__SANITIZE_THREAD__), ahead of the arena, repeated
   field, mutex and state that Debian's libprotobuf, built without it, reads
   at their usual offsets. A map field then has one layout in the program and
   another in the library: the library's reflection (the configuration
   publisher's walk over a message) found a login profile's header map's
   repeated field at the wrong place and the engine fell on a null page.
   Reading that header once without the macro gives the program the library's
   layout; include guards keep every later inclusion at this one. The
   standard library's configuration is read before, with the macro, so that
   its shared_ptr keeps the reference counting it has under ThreadSanitizer
   (_GLIBCXX_TSAN); the rest of protobuf has nothing that depends on it. */
#if defined(__cplusplus) && defined(__SANITIZE_THREAD__)
#include <cstddef>
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
