/*
 * A thread-local pointer to the outermost holder decides whether a finished line is queued there
 * or logged at once.
 */
#include "logging/DeferredLogLines.h"

#include <utility>

namespace orvex::log {

namespace {
// The outermost DeferredLogLines alive on this thread, if any.
thread_local DeferredLogLines* t_active = nullptr;
}  // namespace

DeferredLogLines::DeferredLogLines() : outermost_(t_active == nullptr) {
  if (outermost_) t_active = this;
}

DeferredLogLines::~DeferredLogLines() {
  if (!outermost_) return;
  // Cleared before the loop, so a deferred line that a sink logs meanwhile is written directly and
  // lines_ does not grow under the iteration.
  t_active = nullptr;
  for (Held& held : lines_) LogMessage(held.file, held.line, held.severity).stream() << held.text;
}

DeferredLogLines::Line::~Line() {
  if (t_active == nullptr) {
    LogMessage(file_, line_, severity_).stream() << text_.str();
    return;
  }
  t_active->lines_.push_back(Held{file_, line_, severity_, text_.str()});
}

}  // namespace orvex::log
