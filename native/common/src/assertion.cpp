/*
 * Throws AssertionFailure, its flag telling constant condition texts from texts carrying values.
 */
#include "quorvi/assertion.h"

namespace quorvi {

void assertion_failed(const char* fixed_text) { throw AssertionFailure(fixed_text, true); }
void assertion_failed_with_values(std::string text) { throw AssertionFailure(text, false); }

}  // namespace quorvi
