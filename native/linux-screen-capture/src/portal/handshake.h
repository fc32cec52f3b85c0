// The ScreenCast conversation that ends with a live session and the
// sources the user picked, and its small pieces: handle tokens, predicted
// object paths and the cursor-mode check.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "portal/connection.h"
#include "portal/session.h"

namespace quorvi::portal {

inline constexpr const char* CREATE_TOKEN_PREFIX = "quorvi_sc_create";
inline constexpr const char* SESSION_TOKEN_PREFIX = "quorvi_sc_session";
inline constexpr const char* SELECT_TOKEN_PREFIX = "quorvi_sc_select";
inline constexpr const char* START_TOKEN_PREFIX = "quorvi_sc_start";

inline constexpr std::uint32_t MIN_SCREENCAST_VERSION = 4;
inline constexpr std::uint32_t CURSOR_MODE_HIDDEN = 1;
inline constexpr std::uint32_t SOURCE_TYPES_MONITOR_AND_WINDOW = 3;

// Process-wide; every token takes the next value. Starts at 1, never reset.
extern std::atomic<std::uint64_t> TOKEN_SEQ;

std::string mint_token(std::string_view prefix);
std::string request_path(std::string_view sender_unique_name, std::string_view token);
std::string session_path(std::string_view sender_unique_name, std::string_view token);

// True when a Response results map (a{sv}, borrowed) has no "cursor_mode"
// or has the hidden one.
bool cursor_mode_matches(GVariant* results);

struct PickedSession {
  LiveSession session;
  std::vector<StreamInfo> streams;  // never empty
};

// Blocks for the whole conversation, including the user's time in the
// portal's picker.
Result<PickedSession, PortalError> open_session_and_pick(const PortalLimits& limits = PortalLimits{});

}  // namespace quorvi::portal
