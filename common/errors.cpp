// Checked-arithmetic failures and the error box's text.
#include "common/errors.h"

namespace vesko {

void ThrowRangeCheck() { throw ActionError(kRangeCheckError); }
void ThrowOverflow() { throw ActionError(kIntegerOverflow); }

std::string WithFullStop(const std::string& text) {
  if (!text.empty() && text.back() == '.') return text;
  return text + ".";
}

}  // namespace vesko
