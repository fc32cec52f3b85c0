#include "quorvi/assertion.h"

namespace quorvi {

void assertion_failed(std::string message) { throw AssertionFailure(message); }

}  // namespace quorvi
