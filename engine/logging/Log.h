/*
 * Turns a logging statement into a temporary message object that gathers text through its stream
 * and sends the line when it is destroyed, at the end of the full statement. The LOG forms ask
 * ShouldLog first, so a disabled statement builds no message and evaluates none of its streamed
 * operands; the sampling forms are LOG_IF with a lambda that keeps its own static state. The CHECK
 * forms skip that question, and a failed one ends the process. The DCHECK forms are the same
 * checks in a debug build and do nothing when NDEBUG is set.
 */
#pragma once

// The engine's logging macros:
//   LOG(INFO|WARNING|ERROR|FATAL) << ...;   LOG(LEVEL(severity)) << ...;
//   LOG_IF(sev, cond), LOG_EVERY_N(sev, n), LOG_FIRST_N(sev, n), LOG_EVERY_N_SEC(sev, s)
//   PLOG(sev) (appends the errno text), VLOG(n)
//   CHECK(cond), CHECK_EQ/NE/LT/LE/GT/GE(a, b), PCHECK(cond), DCHECK variants.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "logging/LogMessage.h"
#include "logging/Logging.h"

// The severity word of a LOG call is pasted onto two prefixes: LOG(INFO) picks
// ORVEX_LOG_SEVERITY_INFO for the test and ORVEX_LOG_MESSAGE_INFO for the message. A new word
// needs a macro of both kinds.
#define ORVEX_LOG_SEVERITY_INFO ::orvex::log::LogSeverity::kInfo
#define ORVEX_LOG_SEVERITY_WARNING ::orvex::log::LogSeverity::kWarning
#define ORVEX_LOG_SEVERITY_ERROR ::orvex::log::LogSeverity::kError
#define ORVEX_LOG_SEVERITY_FATAL ::orvex::log::LogSeverity::kFatal
// LEVEL(x) pastes into a call of this macro, which lets in a severity computed at run time. x is
// evaluated here and again in ORVEX_LOG_MESSAGE_LEVEL, so it must have no side effects.
#define ORVEX_LOG_SEVERITY_LEVEL(severity) (severity)

#define ORVEX_LOG_MESSAGE_INFO ::orvex::log::LogMessage(__FILE__, __LINE__, ORVEX_LOG_SEVERITY_INFO)
#define ORVEX_LOG_MESSAGE_WARNING \
  ::orvex::log::LogMessage(__FILE__, __LINE__, ORVEX_LOG_SEVERITY_WARNING)
#define ORVEX_LOG_MESSAGE_ERROR ::orvex::log::LogMessage(__FILE__, __LINE__, ORVEX_LOG_SEVERITY_ERROR)
#define ORVEX_LOG_MESSAGE_FATAL ::orvex::log::LogMessageFatal(__FILE__, __LINE__)
// A kFatal value given here still ends the process, because Flush aborts on the severity, but the
// compiler is not told so as it is with LogMessageFatal.
#define ORVEX_LOG_MESSAGE_LEVEL(severity) ::orvex::log::LogMessage(__FILE__, __LINE__, (severity))

// switch(0) makes the macro safe inside an unbraced if/else.
#define ORVEX_LOG_IMPL(severity_token, condition)                                     \
  switch (0)                                                                          \
  case 0:                                                                             \
  default:                                                                            \
    !(::orvex::log::ShouldLog(ORVEX_LOG_SEVERITY_##severity_token) && (condition))    \
        ? (void)0                                                                     \
        : ::orvex::log::LogMessageVoidify() & ORVEX_LOG_MESSAGE_##severity_token.stream()

// << binds tighter than &, and & tighter than ?:, so everything streamed after the macro reaches
// stream() first. LogMessageVoidify then makes the result void, to match the (void)0 branch.
#define LOG(severity) ORVEX_LOG_IMPL(severity, true)
// The condition runs only when ShouldLog accepts the severity, so the counters of the sampling
// macros below stand still while their severity is disabled.
#define LOG_IF(severity, condition) ORVEX_LOG_IMPL(severity, (condition))

// The message's constructor saves errno before the streamed operands run, so an operand that
// changes errno does not alter the error text appended.
#define PLOG(severity)                                                                 \
  switch (0)                                                                           \
  case 0:                                                                              \
  default:                                                                             \
    !::orvex::log::ShouldLog(ORVEX_LOG_SEVERITY_##severity)                            \
        ? (void)0                                                                      \
        : ::orvex::log::LogMessageVoidify() &                                          \
              ORVEX_LOG_MESSAGE_##severity.WithPerror().stream()

// The static counter belongs to one expansion of the macro and is shared by the threads that reach
// it. fetch_add returns the count before this call, so with n = 3 the counts 0, 3 and 6 pass: the
// first, fourth and seventh call. n is a divisor and must not be 0.
#define LOG_EVERY_N(severity, n)                                                     \
  LOG_IF(severity, ([&] {                                                            \
           static std::atomic<std::uint64_t> orvex_log_count{0};                     \
           return orvex_log_count.fetch_add(1, std::memory_order_relaxed) % (n) == 0; \
         }()))

// With n = 2 the counts 0 and 1 pass and 2 is the first to fail. The counter goes on rising after
// that, so the statement stays quiet for the rest of the process.
#define LOG_FIRST_N(severity, n)                                                  \
  LOG_IF(severity, ([&] {                                                         \
           static std::atomic<std::uint64_t> orvex_log_count{0};                  \
           return orvex_log_count.fetch_add(1, std::memory_order_relaxed) < (n);  \
         }()))

// orvex_log_next holds the earliest steady time for the next line; it starts at 0, so the first
// call passes. When several threads find the time reached, the exchange lets one of them move it
// and the others return false. Fractions work: 0.5 seconds adds 500,000,000 ns.
#define LOG_EVERY_N_SEC(severity, seconds)                                                   \
  LOG_IF(severity, ([&] {                                                                    \
           static std::atomic<std::int64_t> orvex_log_next{0};                               \
           const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(    \
                                        std::chrono::steady_clock::now().time_since_epoch()) \
                                        .count();                                            \
           std::int64_t next = orvex_log_next.load(std::memory_order_relaxed);               \
           if (now < next) return false;                                                     \
           return orvex_log_next.compare_exchange_strong(                                    \
               next, now + static_cast<std::int64_t>((seconds) * 1e9));                      \
         }()))

// Both the verbosity and the INFO severity must be enabled. The level travels with the message as
// its verbosity, where a plain LOG has -1. It is written twice in the expansion, so it must have
// no side effects.
#define VLOG(level)                                                              \
  switch (0)                                                                     \
  case 0:                                                                        \
  default:                                                                       \
    !(::orvex::log::VLogIsOn(level) &&                                           \
      ::orvex::log::ShouldLog(::orvex::log::LogSeverity::kInfo))                 \
        ? (void)0                                                                \
        : ::orvex::log::LogMessageVoidify() &                                    \
              ::orvex::log::LogMessage(__FILE__, __LINE__,                       \
                                       ::orvex::log::LogSeverity::kInfo, (level)) \
                  .stream()

// The condition is evaluated once and in every build, so it may contain work the program needs.
// Its source text opens the message: a failed CHECK(p != nullptr) logs "Check failed: p != nullptr
// " and then whatever was streamed.
#define CHECK(condition)                                         \
  switch (0)                                                     \
  case 0:                                                        \
  default:                                                       \
    (condition) ? (void)0                                        \
                : ::orvex::log::LogMessageVoidify() &            \
                      ::orvex::log::LogMessageFatal(__FILE__, __LINE__, #condition).stream()

// The condition runs before the message is constructed, so the errno saved is the one a failing
// call in the condition left behind.
#define PCHECK(condition)                                                          \
  switch (0)                                                                       \
  case 0:                                                                          \
  default:                                                                         \
    (condition) ? (void)0                                                          \
                : ::orvex::log::LogMessageVoidify() &                              \
                      ::orvex::log::LogMessageFatal(__FILE__, __LINE__, #condition) \
                          .WithPerror()                                            \
                          .stream()

namespace orvex::log::internal {

// Builds "a op b (x vs. y)" when a check of two values fails, else nothing.
template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b, const char* text) {
  // Both values must be printable with <<. For CHECK_EQ(x, 3) with x = 2 this gives "x == 3 (2 vs.
  // 3)", and LogMessageFatal puts "Check failed: " in front.
  std::ostringstream out;
  out << text << " (" << a << " vs. " << b << ")";
  return std::make_unique<std::string>(std::move(out).str());
}

// A null result means the check held, so the passing path builds no string and allocates nothing.
// The operands arrive as function arguments and are thus evaluated once, though they are both
// compared and printed.
#define ORVEX_DEFINE_CHECK_OP(name, op)                                                     \
  template <typename A, typename B>                                                         \
  inline std::unique_ptr<std::string> Check##name##Impl(const A& a, const B& b,             \
                                                        const char* text) {                 \
    if (a op b) [[likely]]                                                                  \
      return nullptr;                                                                       \
    return MakeCheckOpString(a, b, text);                                                   \
  }
ORVEX_DEFINE_CHECK_OP(EQ, ==)
ORVEX_DEFINE_CHECK_OP(NE, !=)
ORVEX_DEFINE_CHECK_OP(LT, <)
ORVEX_DEFINE_CHECK_OP(LE, <=)
ORVEX_DEFINE_CHECK_OP(GT, >)
ORVEX_DEFINE_CHECK_OP(GE, >=)
#undef ORVEX_DEFINE_CHECK_OP

}  // namespace orvex::log::internal

// The while keeps the failure text alive for the message and leaves no if for a caller's else to
// attach to. It never loops: the temporary's destructor ends the process at the close of the first
// pass.
#define ORVEX_CHECK_OP(name, op, a, b)                                                        \
  while (auto orvex_check_failure =                                                           \
             ::orvex::log::internal::Check##name##Impl((a), (b), #a " " #op " " #b))          \
  ::orvex::log::LogMessageFatal(__FILE__, __LINE__, *orvex_check_failure).stream()

// The arguments are macro-expanded on their way into ORVEX_CHECK_OP, so the failure text shows
// what a macro constant stands for and not its name.
#define CHECK_EQ(a, b) ORVEX_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) ORVEX_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) ORVEX_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) ORVEX_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) ORVEX_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) ORVEX_CHECK_OP(GE, >=, a, b)

#ifdef NDEBUG
// The dead loop still accepts and compiles streamed operands, but they never run.
#define ORVEX_DCHECK_NOP(...) \
  while (false) CHECK(true)
// The condition is discarded before compilation, so it must have no side effects the program
// relies on, and names used only there can look unused in this build.
#define DCHECK(condition) ORVEX_DCHECK_NOP()
#define DCHECK_EQ(a, b) ORVEX_DCHECK_NOP()
#define DCHECK_NE(a, b) ORVEX_DCHECK_NOP()
#define DCHECK_LT(a, b) ORVEX_DCHECK_NOP()
#define DCHECK_LE(a, b) ORVEX_DCHECK_NOP()
#define DCHECK_GT(a, b) ORVEX_DCHECK_NOP()
#define DCHECK_GE(a, b) ORVEX_DCHECK_NOP()
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif
