#pragma once

namespace orvex::log {

// Severities in increasing order; the numbers are the engine's log levels 0 to 3.
enum class LogSeverity : int {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

// "INFO", "WARNING", "ERROR" or "FATAL".
const char* SeverityName(LogSeverity severity);

// The first letter of the name: the prefix's first character.
inline char SeverityLetter(LogSeverity severity) { return SeverityName(severity)[0]; }

// Clamps any integer into a valid severity (below 0 is INFO, above 3 is FATAL).
LogSeverity NormalizeSeverity(int level);

}  // namespace orvex::log
