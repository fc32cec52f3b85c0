#include "portal/handshake.h"

#include <chrono>
#include <cstdio>

#include "portal/request_listener.h"

namespace quorvi::portal {

std::atomic<std::uint64_t> TOKEN_SEQ{1};

namespace {

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string sender_part(std::string_view unique_name) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string sender(unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}


// The request handle a ScreenCast call returned must be the path the
// listener is subscribed to.
Result<void, PortalError> call_request(const PortalProxy& proxy, const char* method, GVariant* parameters,
                                       const std::string& predicted) {
  auto reply = proxy.call(method, parameters, "(o)");
  if (!reply) return fail(PortalError(PortalError::SendFailed));
  const char* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);
  if (predicted != handle) return fail(PortalError(PortalError::InvalidReply));
  return {};
}

}  // namespace

std::string mint_token(std::string_view prefix) {
  const std::uint64_t seq = TOKEN_SEQ.fetch_add(1, std::memory_order_relaxed);
  char tail[64];
  std::snprintf(tail, sizeof tail, "_%llx_%llx", static_cast<unsigned long long>(unix_time_ms()),
                static_cast<unsigned long long>(seq));
  return std::string(prefix) + tail;
}

std::string request_path(std::string_view sender_unique_name, std::string_view token) {
  return "/org/freedesktop/portal/desktop/request/" + sender_part(sender_unique_name) + "/" + std::string(token);
}

std::string session_path(std::string_view sender_unique_name, std::string_view token) {
  return "/org/freedesktop/portal/desktop/session/" + sender_part(sender_unique_name) + "/" + std::string(token);
}

bool cursor_mode_matches(GVariant* results) {
  const Variant raw = results_lookup(results, "cursor_mode");
  if (!raw) return true;
  const Variant value = unwrap_variant_once(raw.get());
  if (value.is_of_type("u")) return g_variant_get_uint32(value.get()) == CURSOR_MODE_HIDDEN;
  if (value.is_of_type("i")) return g_variant_get_int32(value.get()) == static_cast<std::int32_t>(CURSOR_MODE_HIDDEN);
  if (value.is_of_type("t")) return static_cast<std::uint32_t>(g_variant_get_uint64(value.get())) == CURSOR_MODE_HIDDEN;
  return false;
}

Result<PickedSession, PortalError> open_session_and_pick(const PortalLimits& limits) {
  const auto version = read_portal_version(limits);
  if (!version) return fail(version.error());
  if (*version < MIN_SCREENCAST_VERSION) return fail(PortalError::portal_too_old(*version));

  const auto cursor_modes = read_available_cursor_modes(limits);
  if (!cursor_modes || (*cursor_modes & CURSOR_MODE_HIDDEN) == 0) {
    return fail(PortalError(PortalError::CursorModeUnavailable));
  }

  auto connection = open_portal_connection(limits);
  if (!connection) return fail(PortalError(PortalError::DbusError));
  const auto sender = connection->unique_name();
  if (!sender) return fail(PortalError(PortalError::DbusError));
  auto proxy = make_proxy(*connection, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, SCREENCAST_INTERFACE);
  if (!proxy) return fail(proxy.error());

  // CreateSession. Every early return below drops the PendingRequest of its
  // step, which stops and joins that step's listener before returning.
  const std::string create_token = mint_token(CREATE_TOKEN_PREFIX);
  const std::string session_token = mint_token(SESSION_TOKEN_PREFIX);
  const std::string create_path = request_path(*sender, create_token);
  const std::string predicted_session = session_path(*sender, session_token);
  std::string session_handle;
  {
    auto pending = watch_request(*connection, create_path, limits);
    if (!pending) return fail(pending.error());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    if (auto sent = call_request(*proxy, "CreateSession", g_variant_new("(a{sv})", &options), create_path); !sent) {
      return fail(sent.error());
    }
    auto response = std::move(*pending).wait();
    if (!response) return fail(response.error());
    if (response->response != 0) return fail(PortalError(PortalError::Cancelled));
    const auto handle = read_str(results_lookup(response->results.get(), "session_handle").get());
    if (!handle || *handle != predicted_session) return fail(PortalError(PortalError::InvalidReply));
    session_handle = *handle;
  }

  // SelectSources.
  {
    const std::string token = mint_token(SELECT_TOKEN_PREFIX);
    const std::string path = request_path(*sender, token);
    auto pending = watch_request(*connection, path, limits);
    if (!pending) return fail(pending.error());
    if (!g_variant_is_object_path(session_handle.c_str())) return fail(PortalError(PortalError::InvalidReply));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_TYPES_MONITOR_AND_WINDOW));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_MODE_HIDDEN));
    if (auto sent = call_request(*proxy, "SelectSources",
                                 g_variant_new("(oa{sv})", session_handle.c_str(), &options), path);
        !sent) {
      return fail(sent.error());
    }
    auto response = std::move(*pending).wait();
    if (!response) return fail(response.error());
    if (response->response != 0) return fail(PortalError(PortalError::Cancelled));
    if (!cursor_mode_matches(response->results.get())) return fail(PortalError(PortalError::CursorModeUnavailable));
  }

  // Start: the portal shows its picker while this request waits.
  std::vector<StreamInfo> streams;
  {
    const std::string token = mint_token(START_TOKEN_PREFIX);
    const std::string path = request_path(*sender, token);
    auto pending = watch_request(*connection, path, limits);
    if (!pending) return fail(pending.error());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (auto sent = call_request(*proxy, "Start",
                                 g_variant_new("(osa{sv})", session_handle.c_str(), "", &options), path);
        !sent) {
      return fail(sent.error());
    }
    auto response = std::move(*pending).wait();
    if (!response) return fail(response.error());
    if (response->response != 0) return fail(PortalError(PortalError::Cancelled));
    if (!cursor_mode_matches(response->results.get())) return fail(PortalError(PortalError::CursorModeUnavailable));
    streams = parse_streams(response->results.get());
    if (streams.empty()) return fail(PortalError(PortalError::NoStreams));
  }

  return PickedSession{LiveSession(std::move(session_handle), std::move(*connection)), std::move(streams)};
}

}  // namespace quorvi::portal
