/*
 * Decodes UTF-8 strictly, one sequence at a time, with a single decoder behind validation, lossy
 * repair, trimming and environment reading. Callers step forward by the length it returns. A
 * return of 0 marks a bad sequence, which validation rejects, repair replaces and trimming takes
 * as the place to stop.
 */
#include "quorvi/utf8.h"

#include <cstdint>
#include <cstdlib>

namespace quorvi {
namespace {

// Length of the valid sequence starting at `i`, or 0 when invalid; on an
// invalid sequence `bad_len` is the length of its maximal invalid subpart.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The first continuation byte is narrowed: below A0 after E0 is overlong, above 9F after ED is
    // a surrogate (U+D800-U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // Below 90 after F0 is overlong; above 8F after F4 passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only past accepted bytes: for E2 82 41 it stands at 2 when 41 fails, so repair emits
    // one U+FFFD and resumes at 41.
    bad_len = k + 1;
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_at(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_at(bytes, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_at(text, begin, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_at(text, start, cp, bad);
    // The sequence must end exactly at `end`: for 20 80 the decoder returns 1, not 2, so the stray
    // 80 is kept.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

EnvVar read_env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  // Copied at once, since a later setenv may invalidate getenv's pointer.
  std::string value(raw);
  if (!is_valid_utf8(value)) return {EnvVarState::NotUnicode, std::move(value)};
  return {EnvVarState::Present, std::move(value)};
}

}  // namespace quorvi
