/*
 * Turns the results of a portal Start call into StreamInfo records, fetches the PipeWire
 * descriptor of an open session and closes that session. Parsing runs from parse_streams through
 * read_properties to small typed readers that return nullopt on an unexpected type, so a malformed
 * stream is skipped while a malformed property falls back to its default. The two portal calls
 * build their own proxy from the session's connection and check the handle as an object path
 * before it is sent.
 */
#include "portal/session.h"

#include <gio/gunixfdlist.h>

namespace quorvi::portal {

namespace {

// Reads u, i or t, bare or inside one variant. The conversion is a plain cast, so an i of -1 comes
// out as 4294967295.
std::optional<std::uint32_t> unsigned_value(GVariant* raw) {
  const Variant value = unwrap_variant_once(raw);
  if (value.is_of_type("u")) return g_variant_get_uint32(value.get());
  if (value.is_of_type("i")) return static_cast<std::uint32_t>(g_variant_get_int32(value.get()));
  if (value.is_of_type("t")) return static_cast<std::uint32_t>(g_variant_get_uint64(value.get()));
  return std::nullopt;
}

std::optional<std::int32_t> signed_value(GVariant* raw) {
  const Variant value = unwrap_variant_once(raw);
  if (value.is_of_type("i")) return g_variant_get_int32(value.get());
  if (value.is_of_type("u")) return static_cast<std::int32_t>(g_variant_get_uint32(value.get()));
  return std::nullopt;
}

// GLib hands over a new reference here and the Variant takes it, so the child outlives its
// container. The index must be below the child count.
Variant child(GVariant* container, gsize index) { return Variant::adopt(g_variant_get_child_value(container, index)); }

// Comes before the child() calls on a tuple, since asking GLib for a child past the end is an
// error. Longer tuples pass and their extra members are ignored.
bool is_structure(const Variant& value, gsize at_least) {
  return value && g_variant_type_is_tuple(g_variant_get_type(value.get())) &&
         g_variant_n_children(value.get()) >= at_least;
}

// A pair is whole or absent: if either half has the wrong type the result is nullopt, never half a
// size.
template <class T, class Read>
std::optional<std::pair<T, T>> pair_value(GVariant* raw, Read read) {
  const Variant value = unwrap_variant_once(raw);
  if (!is_structure(value, 2)) return std::nullopt;
  const auto first = read(child(value.get(), 0).get());
  const auto second = read(child(value.get(), 1).get());
  if (!first || !second) return std::nullopt;
  return std::pair<T, T>(*first, *second);
}

void read_properties(GVariant* properties, StreamInfo& info) {
  const gsize n = g_variant_n_children(properties);
  for (gsize i = 0; i < n; ++i) {
    const Variant entry = child(properties, i);
    const Variant key = child(entry.get(), 0);
    // A dictionary may have keys of another basic type, which g_variant_get_string would reject.
    if (!key.is_of_type("s")) continue;
    const std::string_view name = g_variant_get_string(key.get(), nullptr);
    const Variant raw = child(entry.get(), 1);
    if (name == "mapping_id") {
      const Variant value = unwrap_variant_once(raw.get());
      // With a repeated key the last entry decides, even when its type is wrong and it resets the
      // field.
      info.mapping_id = value.is_of_type("s")
                            ? std::optional<std::string>(g_variant_get_string(value.get(), nullptr))
                            : std::nullopt;
    } else if (name == "source_type") {
      info.source_type = unsigned_value(raw.get()).value_or(0);
    } else if (name == "size") {
      info.size = pair_value<std::uint32_t>(raw.get(), unsigned_value).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    } else if (name == "position") {
      info.position = pair_value<std::int32_t>(raw.get(), signed_value).value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
    }
  }
}

}  // namespace

std::vector<StreamInfo> parse_streams(GVariant* results) {
  std::vector<StreamInfo> streams;
  const Variant streams_value = unwrap_variant_once(results_lookup(results, "streams").get());
  if (!streams_value || !g_variant_type_is_array(g_variant_get_type(streams_value.get()))) return streams;
  const gsize n = g_variant_n_children(streams_value.get());
  for (gsize i = 0; i < n; ++i) {
    const Variant element = unwrap_variant_once(child(streams_value.get(), i).get());
    if (!is_structure(element, 2)) continue;
    const auto node_id = unsigned_value(child(element.get(), 0).get());
    if (!node_id) continue;
    StreamInfo info;
    info.node_id = *node_id;
    const Variant properties = unwrap_variant_once(child(element.get(), 1).get());
    // A stream without a usable dictionary is still kept, with its node id and default properties.
    if (properties && g_variant_is_of_type(properties.get(), G_VARIANT_TYPE_DICTIONARY)) {
      read_properties(properties.get(), info);
    }
    streams.push_back(std::move(info));
  }
  return streams;
}

Result<UniqueFd, PortalError> open_pipewire_remote(const LiveSession& session) {
  auto proxy = make_proxy(session.connection(), PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, SCREENCAST_INTERFACE);
  if (!proxy) return fail(proxy.error());
  // Formatting an "o" argument requires a valid path, so a bad handle has to be turned away before
  // g_variant_new.
  if (!g_variant_is_object_path(session.session_handle().c_str())) return fail(PortalError(PortalError::InvalidReply));

  GUnixFDList* fd_list = nullptr;
  ErrorSlot error;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      proxy->connection.raw(), proxy->destination.c_str(), proxy->object_path.c_str(), proxy->interface_name.c_str(),
      "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", session.session_handle().c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, proxy->connection.call_timeout_ms(), nullptr, &fd_list, nullptr,
      error.out());
  // Both results get owners before the check below, so an early return releases whichever one did
  // arrive.
  const Variant reply_value = Variant::adopt(reply);
  const ObjectPtr<GUnixFDList> fds(fd_list);
  if (!reply_value || !fds) return fail(PortalError(PortalError::SendFailed));

  // Take every received descriptor so that none is left open, then keep the
  // one the reply names.
  gint count = 0;
  gint* stolen = g_unix_fd_list_steal_fds(fds.get(), &count);
  std::vector<UniqueFd> received;
  for (gint i = 0; i < count; ++i) received.emplace_back(stolen[i]);
  g_free(stolen);

  gint32 handle = -1;
  g_variant_get(reply_value.get(), "(h)", &handle);
  // The reply's h value is an index into the descriptor list, not a descriptor; with exactly one
  // received, 0 is the one valid index.
  if (count != 1 || handle != 0) return fail(PortalError(PortalError::SendFailed));
  return std::move(received[0]);
}

void LiveSession::close() && {
  // Moved into a local so that the connection is let go on return, including the early ones.
  PortalConnection connection = std::move(connection_);
  const std::string handle = std::move(session_handle_);
  if (!g_variant_is_object_path(handle.c_str())) return;
  auto proxy = make_proxy(connection, PORTAL_BUS_NAME, handle, SESSION_INTERFACE);
  if (!proxy) return;
  (void)proxy->call("Close", nullptr, nullptr);
}

}  // namespace quorvi::portal
