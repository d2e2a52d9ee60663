#include "logging/ApplyProblems.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"
#include "logging/LogSiteBudget.h"
#include "logging/Logging.h"

namespace orvex {
namespace {

thread_local ApplyProblems* t_innermost = nullptr;

// Feeds the logging thread's innermost collector. Added once per process and
// never removed: collectors come and go, the sink stays.
class ProblemSink : public orvex::log::LogSink {
 public:
  void Send(const orvex::log::LogEntry& entry) override {
    // A count of lines left out is no problem of its own: the collector had
    // each of those lines already.
    if (!ApplyProblems::Collects(entry.log_severity())) return;
    if (orvex::log::LogSiteBudget::IsSentence(entry.text_message())) return;
    t_innermost->Add(entry.text_message());
  }
};

void InstallProblemSink() {
  static std::once_flag once;
  std::call_once(once, [] { orvex::log::AddLogSink(new ProblemSink); });
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsPrefixChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

}  // namespace

ApplyProblems::ApplyProblems(bool include_warnings, Listed listed)
    : include_warnings_(include_warnings), listed_(std::move(listed)), previous_(t_innermost) {
  InstallProblemSink();
  t_innermost = this;
}

ApplyProblems::~ApplyProblems() { t_innermost = previous_; }

void ApplyProblems::Add(std::string_view text) {
  std::string cleaned = Clean(text);
  if (cleaned.empty()) return;
  if (listed_ && !listed_(cleaned)) return;
  if (std::find(messages_.begin(), messages_.end(), cleaned) != messages_.end()) return;
  if (messages_.size() < kLimit) {
    messages_.push_back(std::move(cleaned));
  } else {
    ++dropped_;
  }
}

std::string ApplyProblems::Clean(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);

  // Leading "Class: ", "ns::Class: " and "Class::Method: " prefixes, one after another.
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && IsPrefixChar(text[run])) ++run;
    if (run == text.size()) {
      // A run to the end is text, not a prefix, unless it is a bare "Name:".
      if (run >= 2 && text.back() == ':') text = {};
      break;
    }
    if (run >= 2 && text[run - 1] == ':' && text[run] == ' ') {
      text.remove_prefix(run + 1);
      continue;
    }
    break;
  }

  while (!text.empty() && (text.back() == '!' || text.back() == '.')) text.remove_suffix(1);
  std::string result(text);
  if (!result.empty()) {
    result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
  }
  return result;
}

void ApplyProblems::Note(std::string_view text) {
  if (t_innermost != nullptr) t_innermost->Add(text);
}

bool ApplyProblems::Collects(orvex::log::LogSeverity severity) {
  const ApplyProblems* collector = t_innermost;
  if (collector == nullptr) return false;
  return severity >= (collector->include_warnings() ? orvex::log::LogSeverity::kWarning
                                                    : orvex::log::LogSeverity::kError);
}

}  // namespace orvex
