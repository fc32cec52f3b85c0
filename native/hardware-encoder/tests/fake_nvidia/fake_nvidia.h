// Shared by the stand-in CUDA and NVENC libraries used by the probe tests.
// The test picks their behaviour through environment variables and reads
// what they saw as one line per event on the descriptor named by
// QUORVI_FAKE_NVIDIA_EVENT_FD (nothing is written when it is unset).
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fake_nvidia {

inline void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void event(const char* format, ...) {
  const char* fd_text = std::getenv("QUORVI_FAKE_NVIDIA_EVENT_FD");
  if (fd_text == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line - 2)) n = sizeof line - 2;
  line[n++] = '\n';
  // One write per line keeps lines whole when the test reads them.
  (void)!::write(std::atoi(fd_text), line, static_cast<size_t>(n));
}

inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 0);
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

// Per-device behaviour: "dev0;dev1;..." where each device is a comma list of
// key=value or bare keys. True when `key` is given for `ordinal`; `value` (if
// not null) then receives its value, "" for a bare key.
inline bool device_option(const char* env_name, int ordinal, const char* key, std::string* value) {
  const char* text = std::getenv(env_name);
  if (text == nullptr) return false;
  const auto devices = split(text, ';');
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= devices.size()) return false;
  for (const auto& token : split(devices[static_cast<size_t>(ordinal)], ',')) {
    const auto eq = token.find('=');
    const std::string name = token.substr(0, eq);
    if (name != key) continue;
    if (value != nullptr) *value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
    return true;
  }
  return false;
}

inline long device_number(const char* env_name, int ordinal, const char* key, long fallback) {
  std::string value;
  if (!device_option(env_name, ordinal, key, &value)) return fallback;
  return std::strtol(value.c_str(), nullptr, 0);
}

// The CUDA stand-in hands out pointers to these; the NVENC stand-in reads them
// to learn which device a session is opened on and whether its context lives.
constexpr std::uint32_t CONTEXT_MAGIC = 0x43545846;
struct Context {
  std::uint32_t magic;
  int ordinal;
  int alive;
};

// cuDeviceGet hands out ordinal + DEVICE_BASE so that a probe passing the
// ordinal where the device belongs is caught.
constexpr int DEVICE_BASE = 100;

} // namespace fake_nvidia
