// Errors that abandon an action: each carries the text the error box shows.
// Thrown by the checked helpers below and caught in one place, the handler boundary.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vesko {

inline constexpr const char* kRangeCheckError = "Range check error";
inline constexpr const char* kIntegerOverflow = "Integer overflow";

// Shown in the error box (with a full stop added); the action ends at once.
class ActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fault of the sample reader: shown in a plain message box, then the action ends.
class ReaderFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The automatic run asked from outside to stop where it is: not an error, the run
// ends as after "Automat STOP".
class RunStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "run stopped"; }
};

[[noreturn]] void ThrowRangeCheck();
[[noreturn]] void ThrowOverflow();

// 64-bit value into 32 bits, or "Range check error".
inline std::int32_t RangeCheck32(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) ThrowRangeCheck();
  return static_cast<std::int32_t>(v);
}

inline std::int32_t CheckedAdd(std::int32_t a, std::int32_t b) {
  std::int32_t r;
  if (__builtin_add_overflow(a, b, &r)) ThrowOverflow();
  return r;
}
inline std::int32_t CheckedSub(std::int32_t a, std::int32_t b) {
  std::int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) ThrowOverflow();
  return r;
}

// The error box's text: the error's own text with a full stop unless it has one.
std::string WithFullStop(const std::string& text);

}  // namespace vesko
