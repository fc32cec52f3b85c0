// quorvi-portal-service: a desktop portal ScreenCast service of our own, for
// tests and for machines without a desktop. It owns
// "org.freedesktop.portal.Desktop" on the bus it is given, answers the calls
// a ScreenCast client makes, picks its configured sources without a dialog,
// and can be told to misbehave in the ways a real portal or a hostile peer
// might. Run with --help for the command line (also in README.md here).
//
// Every method call reaches us through a connection filter and is answered
// by hand on the main thread: that leaves the replies and signals fully under
// our control (odd types, wrong signatures, Responses before replies), which
// exported GDBus objects would not allow.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Plays the portal's side of a ScreenCast conversation, with faults chosen per step on the command
// line. main fills config, installs filter, takes the bus name and runs the loop. filter passes
// each method call under the portal's path to handle_call, which reduces it to a step name,
// records it and answers by that name. The create, select and start steps go on to answer_request,
// which replies with a Request path and emits the Response there. The globals are touched on the
// main thread only, so they need no lock.
constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REQUEST_PREFIX = "/org/freedesktop/portal/desktop/request/";
constexpr const char* SESSION_PREFIX = "/org/freedesktop/portal/desktop/session/";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";

const char* const USAGE = R"(Usage: quorvi-portal-service [OPTION...]

A desktop portal ScreenCast service for tests. Owns org.freedesktop.portal.Desktop
on the bus, prints "ready" on its own line to stdout once the name is owned, and
exits with status 0 on SIGTERM or SIGINT or when the bus goes away.

STEP is one of: version, cursor-modes, register, create, select, start, remote, close
(the Properties.Get of "version" / "AvailableCursorModes", Registry.Register,
CreateSession, SelectSources, Start, OpenPipeWireRemote, Session.Close).
Options that take STEP=VALUE or STEP may be repeated for several steps.

  --address ADDR            bus address [$DBUS_SESSION_BUS_ADDRESS]
  --version VALUE           ScreenCast "version", GVariant text; a bare number is uint32 [4]
  --cursor-modes VALUE      ScreenCast "AvailableCursorModes", as --version [7]
  --no-registry             no host Registry interface: Register gets an error
  --stream DESC             one picked stream, in order; DESC is
                            NODE[:type=N][:size=WxH][:position=X,Y][:mapping=ID]
                            [default: 42:type=1:size=1920x1080:position=0,0]
  --response STEP=CODE      response code of the step's Response [0]
  --results STEP=TEXT       a{sv} GVariant text merged into the step's results, e.g.
                            "start={'streams': <@a(ua{sv}) []>}"; @SESSION@ and
                            @REQUEST@ stand for the step's session and request paths
  --drop-result STEP=KEY    leave KEY out of the step's results
  --wrong-request-path STEP reply with a request path other than the one the caller predicts
  --early-response STEP     emit the Response before the method reply
  --bad-response STEP       first emit a Response whose body is (u), then the real one
  --foreign-response STEP   first have another connection send a Response (code 1) on the
                            request path, to the caller and to everyone, then the real one
  --no-response STEP        never emit the step's Response
  --response-delay STEP=MS  emit the Response MS milliseconds after the reply
  --reply-delay STEP=MS     answer the method call after MS milliseconds
  --error STEP              answer the method call with an error
  --vanish STEP             leave the bus (exit 0) when the step's call arrives, unanswered
  --pipewire-socket PATH    OpenPipeWireRemote hands out a new Unix socket connected to
                            PATH [$XDG_RUNTIME_DIR/pipewire-0]
  --remote-reply KIND       OpenPipeWireRemote answers wrongly: string (no descriptor),
                            two-fds (two descriptors), no-fd (a handle without descriptor)
  --record FILE             write one JSON object per line for every call received
                            ('-' for stdout): step, member, interface, path, sender,
                            signature, body (GVariant text), options {key: {type, value}},
                            and per step session_handle, parent_window, app_id, property
  --help                    this text
)";

// Per-step settings are keyed by the names in STEPS. A step missing from a map or set behaves
// normally: code 0, no delay, no fault. parse_args fills all of it before the bus is opened, and
// the handlers only read settings from it afterwards.
struct Config {
  std::string address;
  // Both property values are owned references. They must outlive the main loop, because a delayed
  // property reply holds the bare pointer until its timer fires.
  GVariant* version = nullptr;
  GVariant* cursor_modes = nullptr;
  bool registry = true;
  std::vector<std::string> streams;
  std::map<std::string, guint32> response_code;
  // Kept as text, not as parsed values, since the session and request paths that replace the
  // placeholders are known only when a call arrives.
  std::map<std::string, std::vector<std::string>> results;
  std::map<std::string, std::set<std::string>> drop_results;
  std::set<std::string> wrong_request_path, early_response, bad_response, foreign_response, no_response, error, vanish;
  std::map<std::string, guint> response_delay, reply_delay;
  std::string pipewire_socket;
  std::string remote_reply;
  std::string record_path;
};

Config config;
GDBusConnection* bus = nullptr;
GDBusConnection* foreign = nullptr;  // opened on first use
GMainLoop* loop = nullptr;
FILE* record_file = nullptr;
// Object paths of the sessions that are open: create inserts one, Close erases it, and
// known_session looks handles up here.
std::set<std::string> sessions;
// Shared by made-up request and session tokens, so the two never get the same number. With no
// tokens from the caller, the first CreateSession uses s1 for the session and t2 for the request.
unsigned request_counter = 0;

// Ends the process with status 2. Besides start-up errors, it can also be reached while a call is
// served, from parse_results and foreign_connection.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quorvi-portal-service: %s\n", message.c_str());
  std::exit(2);
}

// These names must match the ones handle_call assigns. The check is on the name alone: an option
// such as --no-response is accepted for version too, but has no effect there, because only
// answer_request reads it.
const std::set<std::string> STEPS = {"version", "cursor-modes", "register", "create",
                                     "select",  "start",        "remote",   "close"};

// Returns its argument so that the check can wrap a value at the place where it is stored.
std::string checked_step(const std::string& step) {
  if (STEPS.count(step) == 0) die("unknown step '" + step + "'");
  return step;
}

std::pair<std::string, std::string> step_value(const std::string& arg) {
  // Splits at the first '=' only, so the value may hold more of them: a results text or a key with
  // '=' in it comes through whole.
  const auto eq = arg.find('=');
  if (eq == std::string::npos) die("expected STEP=VALUE, got '" + arg + "'");
  return {checked_step(arg.substr(0, eq)), arg.substr(eq + 1)};
}

guint32 parse_uint(const std::string& text) {
  char* end = nullptr;
  // Parsing into a wider type lets the range check see overflow: 4294967296 is refused instead of
  // becoming 0, and so is -1, which strtoull turns into a huge value. The end pointer catches
  // trailing text such as 12x.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value > 0xffffffffULL) die("not an unsigned number: '" + text + "'");
  return static_cast<guint32>(value);
}

// Bare numbers become uint32; anything else is GVariant text with its own
// type ("int32 4", "<uint32 4>", "'four'").
GVariant* parse_property_value(const std::string& text) {
  // Without an expected type, GVariant text would read a plain 4 as an int32, while the property
  // is normally a uint32. Passing the type only for plain digits leaves every other text free to
  // have the wrong type on purpose.
  const bool bare_number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  GVariant* value = g_variant_parse(bare_number ? G_VARIANT_TYPE_UINT32 : nullptr, text.c_str(), nullptr, nullptr, nullptr);
  if (value == nullptr) die("not a GVariant value: '" + text + "'");
  // Leaves the caller with exactly one owned reference, whether or not the value was floating.
  return g_variant_take_ref(value);
}

std::string substitute(std::string text, const std::string& session, const std::string& request) {
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"@SESSION@", session}, {"@REQUEST@", request}}) {
    // The search goes on behind the inserted value, so a replacement that contained its own token
    // could not loop forever.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// Returns an owned reference that the caller must release. The text is parsed after the
// substitution, so a placeholder may stand inside a typed value such as an object path.
GVariant* parse_results(const std::string& text, const std::string& session, const std::string& request) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE("a{sv}"), substitute(text, session, request).c_str(), nullptr,
                                    nullptr, &error);
  if (value == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    die("bad --results text '" + text + "': " + message);
  }
  return value;
}

// Turns one DESC into the (ua{sv}) pair used in the streams result. For example
// 42:type=1:size=1920x1080 splits into 42, type=1 and size=1920x1080, and gives node 42 with
// source_type 1 and size (1920, 1080). The result is floating, so the container it is added to
// takes it over.
GVariant* stream_variant(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; (colon = spec.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(spec.substr(start, colon - start));
  }
  // The loop adds only the parts that end in a colon; this adds the rest. A DESC without any colon
  // therefore gives one part, the node number, and an empty dictionary.
  parts.push_back(spec.substr(start));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string::npos) die("bad --stream part '" + parts[i] + "'");
    const std::string key = parts[i].substr(0, eq);
    const std::string value = parts[i].substr(eq + 1);
    if (key == "type") {
      g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(parse_uint(value)));
    } else if (key == "size") {
      const auto x = value.find('x');
      if (x == std::string::npos) die("bad size '" + value + "'");
      // Sizes go through parse_uint, so a minus sign is refused here, while the position below is
      // read as signed because a monitor may lie left of or above the origin.
      g_variant_builder_add(&props, "{sv}", "size",
                            g_variant_new("(ii)", static_cast<gint32>(parse_uint(value.substr(0, x))),
                                          static_cast<gint32>(parse_uint(value.substr(x + 1)))));
    } else if (key == "position") {
      int px = 0;
      int py = 0;
      if (std::sscanf(value.c_str(), "%d,%d", &px, &py) != 2) die("bad position '" + value + "'");
      g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", px, py));
    } else if (key == "mapping") {
      g_variant_builder_add(&props, "{sv}", "mapping_id", g_variant_new_string(value.c_str()));
    } else {
      die("unknown --stream key '" + key + "'");
    }
  }
  return g_variant_new("(u@a{sv})", parse_uint(parts[0]), g_variant_builder_end(&props));
}

GVariant* streams_variant() {
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  for (const auto& spec : config.streams) g_variant_builder_add_value(&streams, stream_variant(spec));
  return g_variant_builder_end(&streams);
}

void parse_args(int argc, char** argv) {
  // The defaults are set before the loop, so a later option has to release the old value before it
  // stores the new one.
  config.version = parse_property_value("4");
  config.cursor_modes = parse_property_value("7");
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Advances the loop's own index, so the value is not read again as an option. It must be
    // called exactly once per option that takes a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (flag == "--address") {
      config.address = value();
    } else if (flag == "--version") {
      g_variant_unref(config.version);
      config.version = parse_property_value(value());
    } else if (flag == "--cursor-modes") {
      g_variant_unref(config.cursor_modes);
      config.cursor_modes = parse_property_value(value());
    } else if (flag == "--no-registry") {
      config.registry = false;
    } else if (flag == "--stream") {
      config.streams.push_back(value());
    } else if (flag == "--response") {
      const auto [step, code] = step_value(value());
      config.response_code[step] = parse_uint(code);
    } else if (flag == "--results") {
      const auto [step, text] = step_value(value());
      g_variant_unref(parse_results(text, "/x", "/x"));  // checked now, built per call
      config.results[step].push_back(text);
    } else if (flag == "--drop-result") {
      const auto [step, key] = step_value(value());
      config.drop_results[step].insert(key);
    } else if (flag == "--wrong-request-path") {
      config.wrong_request_path.insert(checked_step(value()));
    } else if (flag == "--early-response") {
      config.early_response.insert(checked_step(value()));
    } else if (flag == "--bad-response") {
      config.bad_response.insert(checked_step(value()));
    } else if (flag == "--foreign-response") {
      config.foreign_response.insert(checked_step(value()));
    } else if (flag == "--no-response") {
      config.no_response.insert(checked_step(value()));
    } else if (flag == "--response-delay") {
      const auto [step, ms] = step_value(value());
      config.response_delay[step] = parse_uint(ms);
    } else if (flag == "--reply-delay") {
      const auto [step, ms] = step_value(value());
      config.reply_delay[step] = parse_uint(ms);
    } else if (flag == "--error") {
      config.error.insert(checked_step(value()));
    } else if (flag == "--vanish") {
      config.vanish.insert(checked_step(value()));
    } else if (flag == "--pipewire-socket") {
      config.pipewire_socket = value();
    } else if (flag == "--remote-reply") {
      config.remote_reply = value();
      if (config.remote_reply != "string" && config.remote_reply != "two-fds" && config.remote_reply != "no-fd") {
        die("unknown --remote-reply kind '" + config.remote_reply + "'");
      }
    } else if (flag == "--record") {
      config.record_path = value();
    } else {
      die("unknown option '" + flag + "' (see --help)");
    }
  }
  if (config.streams.empty()) config.streams.push_back("42:type=1:size=1920x1080:position=0,0");
  // Builds each stream once and throws it away, only to have a bad DESC end the program now and
  // not at the first Start. The floating result must be sunk before it can be released.
  for (const auto& spec : config.streams) g_variant_unref(g_variant_ref_sink(stream_variant(spec)));
  if (config.address.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env == nullptr || *env == '\0') die("no bus: give --address or set DBUS_SESSION_BUS_ADDRESS");
    config.address = env;
  }
  // The path may stay empty when the variable is not set. That is no error at start;
  // OpenPipeWireRemote then answers Failed.
  if (config.pipewire_socket.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') config.pipewire_socket = std::string(runtime) + "/pipewire-0";
  }
}

// ---- the record ----

JsonNode* options_json(GVariant* options) {
  // Writes each option with its GVariant type next to its value, because JSON alone can't tell a
  // uint32 from an int32. An option multiple with the value true becomes {"multiple": {"type":
  // "b", "value": true}}.
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, options);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    json_builder_set_member_name(builder, key);
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "type");
    json_builder_add_string_value(builder, g_variant_get_type_string(value));
    json_builder_set_member_name(builder, "value");
    json_builder_add_value(builder, json_gvariant_serialize(value));
    json_builder_end_object(builder);
    // The iterator hands out a new reference to each value, while the key is only borrowed from
    // the dictionary.
    g_variant_unref(value);
  }
  json_builder_end_object(builder);
  JsonNode* node = json_builder_get_root(builder);
  g_object_unref(builder);
  return node;
}

void record(const std::string& step, GDBusMessage* message, const std::map<std::string, std::string>& extra,
            GVariant* options) {
  // Without --record this returns before any of the text is built.
  if (record_file == nullptr) return;
  GVariant* body = g_dbus_message_get_body(message);
  // Printed with type annotations, so that the text shows the exact types sent. A call without
  // arguments has no body at all and is written as the empty tuple.
  gchar* body_text = body != nullptr ? g_variant_print(body, TRUE) : g_strdup("()");
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  auto add = [&](const char* name, const char* text) {
    json_builder_set_member_name(builder, name);
    json_builder_add_string_value(builder, text != nullptr ? text : "");
  };
  add("step", step.c_str());
  add("member", g_dbus_message_get_member(message));
  add("interface", g_dbus_message_get_interface(message));
  add("path", g_dbus_message_get_path(message));
  add("sender", g_dbus_message_get_sender(message));
  add("signature", g_dbus_message_get_signature(message));
  add("body", body_text);
  for (const auto& [name, text] : extra) add(name.c_str(), text.c_str());
  if (options != nullptr) {
    json_builder_set_member_name(builder, "options");
    json_builder_add_value(builder, options_json(options));
  }
  json_builder_end_object(builder);
  JsonGenerator* generator = json_generator_new();
  JsonNode* root = json_builder_get_root(builder);
  json_generator_set_root(generator, root);
  // The generator isn't set to pretty-print, so the object stays on one line, as a reader that
  // goes line by line needs.
  gchar* line = json_generator_to_data(generator, nullptr);
  std::fprintf(record_file, "%s\n", line);
  // Flushed after every call, so a test can read the line while the service is still running.
  std::fflush(record_file);
  g_free(line);
  json_node_unref(root);
  g_object_unref(generator);
  g_object_unref(builder);
  g_free(body_text);
}

// ---- replies and signals ----

void send(GDBusMessage* message) {
  // Takes over the caller's reference to the message: it is released below, and callers must not
  // touch the message afterwards.
  g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
}

void reply_value(GDBusMessage* call, GVariant* body) {
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  // A floating body is taken over by the message. A null body gives a reply without arguments, as
  // Register and Close use it.
  g_dbus_message_set_body(reply, body);
  send(reply);
}

void reply_error(GDBusMessage* call, const char* name, const char* text) {
  send(g_dbus_message_new_method_error_literal(call, name, text));
}

// Runs the action on the main thread, either before returning when ms is 0 or once from a timer.
// Because zero means at once, a reply and a Response without delays go out in the order of the
// calls. Timers still waiting when the loop ends never run.
void after(guint ms, std::function<void()> action) {
  auto* held = new std::function<void()>(std::move(action));
  if (ms == 0) {
    (*held)();
    delete held;
    return;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Makes the caller's part of the request and session paths from its unique bus name: :1.42 becomes
// 1_42. The dots must go because an object path element can't hold them. Clients compute the same
// text to subscribe before they call.
std::string sender_part(const char* unique_name) {
  std::string sender = unique_name != nullptr ? unique_name : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

// A handle token becomes the last element of an object path: ASCII letters,
// digits and '_', at least one.
bool valid_token(const char* token) {
  if (*token == '\0') return false;
  for (const char* c = token; *c != '\0'; ++c) {
    if (!g_ascii_isalnum(*c) && *c != '_') return false;
  }
  return true;
}

// Refuses a ScreenCast call, as the real portal does, when a token it was
// given is no object-path element; true when it has answered so. An absent
// token (or one of another type) is replaced by one of ours later.
bool refuses_tokens(const std::string& step, GDBusMessage* call, GVariant* options) {
  if (step != "create" && step != "select" && step != "start") return false;
  for (const char* key : {"handle_token", "session_handle_token"}) {
    // Only CreateSession has a session token; on the other steps an option of that name is
    // ignored.
    if (step != "create" && std::strcmp(key, "session_handle_token") == 0) continue;
    const char* token = nullptr;
    // The lookup fails for an absent key and for a value that is no string, leaving token null, so
    // valid_token runs only on a real string. An empty string is found, and is refused.
    if (options != nullptr && g_variant_lookup(options, key, "&s", &token) && !valid_token(token)) {
      const std::string message = std::string("Invalid token: ") + token;
      reply_error(call, "org.freedesktop.portal.Error.InvalidArgument", message.c_str());
      return true;
    }
  }
  return false;
}

std::string lookup_string(GVariant* options, const char* key) {
  const char* text = nullptr;
  // Absent, of another type and empty all give an empty string. For the tokens, refuses_tokens has
  // already turned away the empty ones, so callers can take an empty result to mean that none was
  // given.
  if (options != nullptr && g_variant_lookup(options, key, "&s", &text)) return text;
  return {};
}

void emit_response(GDBusConnection* from, const char* destination, const std::string& path, GVariant* body) {
  g_dbus_connection_emit_signal(from, destination, path.c_str(), "org.freedesktop.portal.Request", "Response", body,
                                nullptr);
}

GDBusConnection* foreign_connection() {
  // A second connection has its own unique name on the bus, so a signal sent from it differs in
  // its sender from the service's own. It is opened once, kept for later calls and closed at the
  // end of main.
  if (foreign == nullptr) {
    foreign = g_dbus_connection_new_for_address_sync(
        config.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (foreign == nullptr) die("cannot open the second connection");
  }
  return foreign;
}

// Merges the --results texts over the step's normal results and then applies --drop-result. Every
// value in defaults is an owned reference that this function uses up. The returned dictionary is
// floating.
GVariant* build_results(const std::string& step, std::map<std::string, GVariant*> defaults, const std::string& session,
                        const std::string& request) {
  for (const auto& text : config.results[step]) {
    GVariant* extra = parse_results(text, session, request);
    GVariantIter iter;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, extra);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      // A new key starts as a null slot. For a known key the old value is released first, so the
      // configured text wins over the default, and a later --results over an earlier one.
      auto& slot = defaults[key];
      if (slot != nullptr) g_variant_unref(slot);
      slot = value;
    }
    g_variant_unref(extra);
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  for (auto& [key, value] : defaults) {
    // Dropping comes after merging, so it also removes keys that --results added. The builder
    // keeps its own reference to the value, which is why ours is released on the next line.
    if (config.drop_results[step].count(key) == 0) g_variant_builder_add(&results, "{sv}", key.c_str(), value);
    g_variant_unref(value);
  }
  return g_variant_builder_end(&results);
}

// A ScreenCast call that answers with a Request object and later emits its
// Response there.
void answer_request(const std::string& step, GDBusMessage* call, GVariant* options, const std::string& session,
                    std::map<std::string, GVariant*> default_results) {
  std::string token = lookup_string(options, "handle_token");
  if (token.empty()) token = "t" + std::to_string(++request_counter);
  const char* caller = g_dbus_message_get_sender(call);
  // For the caller :1.42 and the token abc this gives
  // /org/freedesktop/portal/desktop/request/1_42/abc, the path a client can work out before it
  // calls.
  const std::string path = REQUEST_PREFIX + sender_part(caller) + "/" + token;
  // The Response is emitted on this same path, so a client that follows the returned handle still
  // gets it, while one that listens only on the predicted path doesn't. The @REQUEST@ placeholder
  // still gets the predicted path.
  const std::string replied = config.wrong_request_path.count(step) != 0 ? path + "_other" : path;
  // The closures below are copied and may run after this function has returned, so they share
  // ownership of the results. The value is sunk first, so that sending it adds a reference and
  // doesn't use up this one.
  const std::shared_ptr<GVariant> results(g_variant_ref_sink(build_results(step, std::move(default_results), session, path)),
                                          g_variant_unref);
  const guint32 code = config.response_code.count(step) != 0 ? config.response_code[step] : 0;
  const std::string destination = caller != nullptr ? caller : "";

  auto response = [=]() {
    if (config.no_response.count(step) != 0) return;
    if (config.foreign_response.count(step) != 0) {
      // Sunk because it is emitted twice: the first emission would otherwise take over the
      // floating value and leave the second with a dangling pointer.
      GVariant* fake = g_variant_ref_sink(g_variant_new("(u@a{sv})", 1u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
      // The fake has the right path and signature, so its sender is what gives it away. It goes
      // out once addressed to the caller and once as a broadcast, since a client may filter the
      // two differently.
      emit_response(foreign_connection(), destination.c_str(), replied, fake);
      emit_response(foreign_connection(), nullptr, replied, fake);
      g_variant_unref(fake);
    }
    if (config.bad_response.count(step) != 0) emit_response(bus, nullptr, replied, g_variant_new("(u)", 0u));
    emit_response(bus, nullptr, replied, g_variant_new("(u@a{sv})", code, results.get()));
  };
  auto reply = [=]() { reply_value(call, g_variant_new("(o)", replied.c_str())); };

  // The reply may be sent from a timer, long after the filter's callback has dropped its own
  // reference to the call. This one is released once the reply has gone out.
  g_object_ref(call);
  const guint reply_ms = config.reply_delay.count(step) != 0 ? config.reply_delay[step] : 0;
  const guint response_ms = config.response_delay.count(step) != 0 ? config.response_delay[step] : 0;
  const bool early = config.early_response.count(step) != 0;
  // The Response delay counts from the reply, not from the call: with 100 ms for the reply and 50
  // ms for the Response, the Response comes after about 150 ms. An early Response goes out just
  // before the reply, and its own delay isn't used.
  after(reply_ms, [=]() {
    if (early) response();
    reply();
    if (!early) after(response_ms, response);
    g_object_unref(call);
  });
}

// The session handle a call names must be a session this service created.
bool known_session(GDBusMessage* call, const std::string& handle) {
  // On false the error has already been sent, at once and without any reply delay, so the caller
  // must not answer again. A closed session counts as unknown.
  if (sessions.count(handle) != 0) return true;
  reply_error(call, "org.freedesktop.portal.Error.NotFound", "no such session");
  return false;
}

void open_pipewire_remote(GDBusMessage* call) {
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  GUnixFDList* fds = g_unix_fd_list_new();
  if (config.remote_reply == "string") {
    g_dbus_message_set_body(reply, g_variant_new("(s)", "not a descriptor"));
  } else if (config.remote_reply == "no-fd") {
    // The body names descriptor 0, but no descriptor list is attached to the message.
    g_dbus_message_set_body(reply, g_variant_new("(h)", 0));
  } else {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The order of these tests matters: the copy runs only once the path is known to fit with its
    // ending NUL, and the connect only after the copy. A path exactly as long as sun_path is
    // refused, since it would leave no room for the NUL.
    if (fd < 0 || config.pipewire_socket.empty() || config.pipewire_socket.size() >= sizeof address.sun_path ||
        (std::memcpy(address.sun_path, config.pipewire_socket.c_str(), config.pipewire_socket.size() + 1),
         ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
      if (fd >= 0) ::close(fd);
      g_object_unref(fds);
      g_object_unref(reply);
      reply_error(call, "org.freedesktop.portal.Error.Failed", "cannot connect to the PipeWire socket");
      return;
    }
    // The list stores a duplicate of the descriptor, so ours still has to be closed below. With
    // two-fds, both entries refer to the same socket, and the body names only the first.
    g_unix_fd_list_append(fds, fd, nullptr);
    if (config.remote_reply == "two-fds") g_unix_fd_list_append(fds, fd, nullptr);
    ::close(fd);
    // The h value is an index into the attached descriptor list, not a descriptor number.
    g_dbus_message_set_body(reply, g_variant_new("(h)", 0));
    g_dbus_message_set_unix_fd_list(reply, fds);
  }
  g_object_unref(fds);
  send(reply);
}

bool body_is(GDBusMessage* message, const char* type) {
  GVariant* body = g_dbus_message_get_body(message);
  // GDBus gives a null body for a message without arguments, so null matches the empty tuple and
  // nothing else.
  return body != nullptr ? g_variant_is_of_type(body, G_VARIANT_TYPE(type)) : std::strcmp(type, "()") == 0;
}

void handle_call(GDBusMessage* call) {
  const std::string interface = g_dbus_message_get_interface(call) != nullptr ? g_dbus_message_get_interface(call) : "";
  const std::string member = g_dbus_message_get_member(call) != nullptr ? g_dbus_message_get_member(call) : "";
  const std::string path = g_dbus_message_get_path(call) != nullptr ? g_dbus_message_get_path(call) : "";
  GVariant* body = g_dbus_message_get_body(call);

  // Stays empty unless path, interface, member and signature all match. A known method called with
  // the wrong argument types therefore counts as unknown.
  std::string step;
  std::map<std::string, std::string> extra;
  GVariant* options = nullptr;
  if (path == OBJECT_PATH && interface == "org.freedesktop.DBus.Properties" && member == "Get" && body_is(call, "(ss)")) {
    const char* iface = nullptr;
    const char* property = nullptr;
    g_variant_get(body, "(&s&s)", &iface, &property);
    // Set before the property is checked, so that a Get of some other property is still recorded
    // with its names, under the step other.
    extra = {{"property_interface", iface}, {"property", property}};
    if (std::strcmp(iface, SCREENCAST) == 0 && std::strcmp(property, "version") == 0) step = "version";
    if (std::strcmp(iface, SCREENCAST) == 0 && std::strcmp(property, "AvailableCursorModes") == 0) step = "cursor-modes";
  } else if (path == OBJECT_PATH && interface == "org.freedesktop.host.portal.Registry" && member == "Register" &&
             body_is(call, "(sa{sv})") && config.registry) {
    const char* app_id = nullptr;
    // The strings are borrowed from the body and copied into extra, while options is a new
    // reference, released at the end of this function.
    g_variant_get(body, "(&s@a{sv})", &app_id, &options);
    extra = {{"app_id", app_id}};
    step = "register";
  } else if (path == OBJECT_PATH && interface == SCREENCAST && member == "CreateSession" && body_is(call, "(a{sv})")) {
    g_variant_get(body, "(@a{sv})", &options);
    step = "create";
  } else if (path == OBJECT_PATH && interface == SCREENCAST && member == "SelectSources" && body_is(call, "(oa{sv})")) {
    const char* session = nullptr;
    g_variant_get(body, "(&o@a{sv})", &session, &options);
    extra = {{"session_handle", session}};
    step = "select";
  } else if (path == OBJECT_PATH && interface == SCREENCAST && member == "Start" && body_is(call, "(osa{sv})")) {
    const char* session = nullptr;
    const char* parent = nullptr;
    g_variant_get(body, "(&o&s@a{sv})", &session, &parent, &options);
    extra = {{"session_handle", session}, {"parent_window", parent}};
    step = "start";
  } else if (path == OBJECT_PATH && interface == SCREENCAST && member == "OpenPipeWireRemote" &&
             body_is(call, "(oa{sv})")) {
    const char* session = nullptr;
    g_variant_get(body, "(&o@a{sv})", &session, &options);
    extra = {{"session_handle", session}};
    step = "remote";
  } else if (path.rfind(SESSION_PREFIX, 0) == 0 && interface == "org.freedesktop.portal.Session" && member == "Close" &&
             body_is(call, "()")) {
    step = "close";
  }

  // Recorded before anything is answered, so a client that has its reply can rely on the line
  // being there, and calls that are refused or left unanswered show up too.
  record(step.empty() ? "other" : step, call, extra, options);
  if (step.empty()) {
    reply_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such method here");
  } else if (refuses_tokens(step, call, options)) {
    // answered with the error
  } else if (config.vanish.count(step) != 0) {
    // _Exit skips the normal clean-up, stream flushing included, so the streams are flushed by
    // hand. The caller gets no reply and sees the name lose its owner.
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (config.error.count(step) != 0) {
    // This comes before the session check, so a step set to fail gives this error even for an
    // unknown session. The call is kept alive for the timer, as in the other delayed branches.
    g_object_ref(call);
    after(config.reply_delay.count(step) != 0 ? config.reply_delay[step] : 0, [call]() {
      reply_error(call, "org.freedesktop.portal.Error.Failed", "failing on purpose");
      g_object_unref(call);
    });
  } else if (step == "version" || step == "cursor-modes") {
    GVariant* value = step == "version" ? config.version : config.cursor_modes;
    g_object_ref(call);
    after(config.reply_delay.count(step) != 0 ? config.reply_delay[step] : 0, [call, value]() {
      // Wrapping the value in the variant adds a reference, so config's own value stays valid for
      // the next Get.
      reply_value(call, g_variant_new("(v)", value));
      g_object_unref(call);
    });
  } else if (step == "register" || step == "close") {
    // The session is gone at once, even if the reply is delayed, so a Start that arrives in
    // between gets NotFound. Erasing an unknown path does nothing, and Close is answered the same
    // way.
    if (step == "close") sessions.erase(path);
    g_object_ref(call);
    after(config.reply_delay.count(step) != 0 ? config.reply_delay[step] : 0, [call]() {
      reply_value(call, nullptr);
      g_object_unref(call);
    });
  } else if (step == "create") {
    std::string token = lookup_string(options, "session_handle_token");
    if (token.empty()) token = "s" + std::to_string(++request_counter);
    const std::string session = SESSION_PREFIX + sender_part(g_dbus_message_get_sender(call)) + "/" + token;
    // Inserted before any reply, whatever response code is configured, so the handle is known as
    // soon as a client can use it. A repeated token from the same caller gives the same path and
    // stays one entry.
    sessions.insert(session);
    answer_request(step, call, options, session, {{"session_handle", g_variant_ref_sink(g_variant_new_string(session.c_str()))}});
  } else if (step == "select" || step == "start") {
    const std::string session = extra["session_handle"];
    if (known_session(call, session)) {
      std::map<std::string, GVariant*> defaults;
      if (step == "start") defaults["streams"] = g_variant_ref_sink(streams_variant());
      answer_request(step, call, options, session, std::move(defaults));
    }
  } else if (step == "remote") {
    if (known_session(call, extra["session_handle"])) {
      g_object_ref(call);
      after(config.reply_delay.count(step) != 0 ? config.reply_delay[step] : 0, [call]() {
        open_pipewire_remote(call);
        g_object_unref(call);
      });
    }
  }
  if (options != nullptr) g_variant_unref(options);
}

// Runs on GDBus's worker thread: method calls to the portal's objects are
// taken out of GDBus's hands and answered on the main thread.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // The filter owns the message it is given. Returning it lets GDBus carry on as usual, which the
  // replies to our own calls, such as RequestName, depend on.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  // A prefix test, so that calls to session and request objects below the portal's path are taken
  // as well.
  if (path == nullptr || std::strncmp(path, OBJECT_PATH, std::strlen(OBJECT_PATH)) != 0) return message;
  // The null context is the default one, which main's loop runs. Our reference to the message goes
  // along and is dropped after handle_call, so code that answers later must take its own.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        handle_call(static_cast<GDBusMessage*>(data));
        return G_SOURCE_REMOVE;
      },
      message, g_object_unref);
  // Null tells GDBus that the message has been dealt with, so it sends no automatic error of its
  // own.
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  parse_args(argc, argv);
  if (!config.record_path.empty()) {
    // Appends, so lines from an earlier run are kept, and the descriptor isn't passed on to child
    // programs.
    record_file = config.record_path == "-" ? stdout : std::fopen(config.record_path.c_str(), "ae");
    if (record_file == nullptr) die("cannot open the record file " + config.record_path);
  }

  loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      config.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) die(std::string("cannot connect to the bus: ") + error->message);
  // Losing the bus must not kill the process. The closed handler below ends the loop instead, and
  // main then cleans up and returns 0.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(loop); }),
                   nullptr);
  // Installed before the name is requested, so no call sent to that name can slip past it. Calls
  // that arrive before the loop runs wait in the main context.
  g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);

  // DO_NOT_QUEUE: a second portal on the bus is a test set-up error.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", BUS_NAME, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (owned == nullptr) die(std::string("RequestName failed: ") + error->message);
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  if (answer != 1) die("the portal's bus name is already owned");

  // GLib runs these callbacks from the main loop and not inside the signal handler, so ending the
  // loop here is allowed.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGINT, +[](gpointer) -> gboolean { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }, nullptr);

  std::printf("ready\n");
  // Flushed because stdout is buffered when it is a pipe, and a test waiting for this line would
  // otherwise hang.
  std::fflush(stdout);
  g_main_loop_run(loop);

  if (record_file != nullptr) std::fflush(record_file);
  // If the loop ended because the bus went away, this only returns an error, which is ignored.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (foreign != nullptr) {
    g_dbus_connection_close_sync(foreign, nullptr, nullptr);
    g_object_unref(foreign);
  }
  g_main_loop_unref(loop);
  // Released only after the loop has ended, when no delayed property reply can run any more.
  g_variant_unref(config.version);
  g_variant_unref(config.cursor_modes);
  return 0;
}
