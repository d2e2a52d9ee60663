#include "logging/LogMessage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "logging/ApplyProblems.h"
#include "logging/EscapeForLog.h"
#include "logging/LogEntry.h"
#include "logging/LogSiteBudget.h"
#include "logging/Logging.h"

namespace orvex::log {
namespace {

// The verbosity of a line past its site's budget that only this thread's
// problem collector takes (a VLOG level is never negative but -1 for LOG).
constexpr int kForCollectorOnly = -2;

// The text with every byte outside a well-formed UTF-8 character replaced;
// most lines are ASCII and are kept as they are.
std::string WholeCharacters(std::string text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text : ValidUtf8Text(text);
}

}  // namespace

std::string EscapeControlCharacters(std::string text) {
  const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  std::size_t at = 0;
  while (at < text.size() && !is_control(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size()) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped = text.substr(0, at);
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (!is_control(c)) {
      escaped += static_cast<char>(c);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
    }
  }
  return escaped;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, int verbosity)
    : file_(file), line_(line), severity_(severity), verbosity_(verbosity), saved_errno_(errno) {
  if (severity_ == LogSeverity::kFatal || !LogSiteBudgetOn()) return;
  LogSiteBudget& budget = ProcessLogSiteBudget();
  const std::int64_t now = LogSiteBudget::SteadyNowNs();
  const LogSiteBudget::Verdict verdict = budget.Admit(file, line, severity, now);
  site_ = verdict.site;
  budgeted_ = true;
  if (verdict.left_out.count != 0) {
    const LogEntry said(severity_, file_, line_, std::chrono::system_clock::now(), CurrentThreadId(), -1,
                        LogSiteBudget::Sentence(verdict.left_out));
    if (budget.Charge(site_, said.text_message_with_prefix_and_newline().size(), verdict.left_out.count, now))
      Dispatch(said);
    errno = saved_errno_;
  }
  if (verdict.write) return;
  if (ApplyProblems::Collects(severity_)) {
    verbosity_ = kForCollectorOnly;
    return;
  }
  // Past its budget: nothing is formatted or sent.
  flushed_ = true;
  stream_.setstate(std::ios::badbit);
}

LogMessage::~LogMessage() { Flush(); }

LogMessage& LogMessage::WithPerror() {
  perror_ = true;
  return *this;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  if (perror_) {
    char buffer[256];
    const char* text = strerror_r(saved_errno_, buffer, sizeof buffer);
    stream_ << ": " << text << " [" << saved_errno_ << "]";
  }
  // Every sink gets text that is valid UTF-8: the log stream and the
  // problems an apply answers carry it in protobuf strings, which clients
  // refuse to read otherwise (a byte a browser sent in an address would end
  // every reader's log stream).
  const std::string message = BoundLogLine(WholeCharacters(EscapeControlCharacters(std::move(stream_).str())));
  if (verbosity_ == kForCollectorOnly) {
    ApplyProblems::Note(message);
    return;
  }
  const LogEntry entry(severity_, file_, line_, std::chrono::system_clock::now(),
                       CurrentThreadId(), verbosity_, message);
  // The log's bytes, charged now that the line's length is known.
  if (budgeted_ && !ProcessLogSiteBudget().Charge(site_, entry.text_message_with_prefix_and_newline().size(), 1,
                                                  LogSiteBudget::SteadyNowNs())) {
    if (ApplyProblems::Collects(severity_)) ApplyProblems::Note(message);
    return;
  }
  Dispatch(entry);
  if (severity_ == LogSeverity::kFatal) {
    std::fflush(nullptr);
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failed_condition)
    : LogMessage(file, line, LogSeverity::kFatal) {
  stream() << "Check failed: " << failed_condition << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // Flush has ended the process already; this tells the compiler
}

}  // namespace orvex::log
