// UTF-8 helpers shared by every place that takes text from outside:
// environment variables, the game hook's executable name, PipeWire's error
// text, portal strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvi {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences replaced by U+FFFD, one replacement per maximal invalid
// subpart (the WHATWG / Unicode "best practice" rule).
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space from both ends of valid UTF-8 text:
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::string_view trim_unicode_whitespace(std::string_view text);

enum class EnvVarState { NotPresent, NotUnicode, Present };

struct EnvVar {
  EnvVarState state = EnvVarState::NotPresent;
  std::string value;  // the raw bytes when Present
};

// Reads an environment variable as text: absent, present but not valid
// UTF-8, or present with its value.
EnvVar read_env_var(const char* name);

}  // namespace quorvi
