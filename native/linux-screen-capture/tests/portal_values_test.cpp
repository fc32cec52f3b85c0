// The portal module's pure pieces: error texts, limits, results readers,
// stream decoding, cursor-mode check, desktop entry ids, tokens and paths.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "portal/connection.h"
#include "portal/handshake.h"
#include "portal/request_listener.h"
#include "portal/session.h"
#include "portal_test_support.h"

namespace quorvi::portal {
namespace {

using quorvi_test::parse_variant;

// Read before main: no token has been minted yet.
const std::uint64_t TOKEN_SEQ_AT_START = TOKEN_SEQ.load();

// An error without a payload displays as its bare name. The too-old error adds its version in
// unsigned decimal, so 4294967295, the largest uint32, must not come out as -1.
TEST(PortalError, DisplayTexts) {
  const std::vector<std::pair<PortalError, std::string>> cases = {
      {PortalError::DbusError, "DbusError"},
      {PortalError::PortalTimeout, "PortalTimeout"},
      {PortalError::InvalidReply, "InvalidReply"},
      {PortalError::SendFailed, "SendFailed"},
      {PortalError::Cancelled, "Cancelled"},
      {PortalError::CursorModeUnavailable, "CursorModeUnavailable"},
      {PortalError::portal_too_old(3), "PortalTooOld(version=3)"},
      {PortalError::portal_too_old(4294967295u), "PortalTooOld(version=4294967295)"},
      {PortalError::NoStreams, "NoStreams"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The version takes part in equality: two too-old errors with different versions are different
  // errors.
  EXPECT_NE(PortalError::portal_too_old(3), PortalError::portal_too_old(2));
}

TEST(PortalLimits, ProductionValues) {
  // Nothing is set here, so these checks pin the values a caller gets from a default-constructed
  // PortalLimits.
  const PortalLimits limits;
  EXPECT_EQ(limits.method_call_timeout, std::chrono::seconds(30));
  EXPECT_EQ(limits.subscription_limit, std::chrono::seconds(5));
  EXPECT_EQ(limits.stop_check_interval, std::chrono::milliseconds(200));
  EXPECT_EQ(limits.response_limit, std::chrono::seconds(300));
  EXPECT_EQ(RESPONSE_STREAM_CAPACITY, 8u);
  EXPECT_STREQ(REQUEST_LISTENER_THREAD_NAME, "quorvi-linux-screen-capture-req");
}

// One row of the ParseStreams table. The whole vector is compared, so the number of streams, their
// order and each field all count.
struct StreamsCase {
  const char* name;
  const char* results;  // a{sv} GVariant text
  std::vector<StreamInfo> expected;
};

// The expected stream when no property could be used: only the id is set and the rest keeps its
// defaults. Rows with a refused property expect this too, because a bad property costs its own
// field and not the stream.
StreamInfo node(std::uint32_t id) {
  StreamInfo info;
  info.node_id = id;
  return info;
}

// The braces fill StreamInfo by position, so the order here has to follow the order of its
// members.
StreamInfo full(std::uint32_t id, std::optional<std::string> mapping, std::uint32_t type,
                std::pair<std::uint32_t, std::uint32_t> size, std::pair<std::int32_t, std::int32_t> position) {
  return StreamInfo{id, std::move(mapping), type, size, position};
}

// A malformed list element is dropped and its neighbours survive, while a malformed property only
// leaves its field at the default. Wide integers keep their low 32 bits: node id 4294967353 is
// 2^32 + 57 and reads as 57, source_type 8589934594 is 2 * 2^32 + 2 and reads as 2. Signs are
// reinterpreted and not clamped, so a size of -1 becomes 4294967295 and a position of uint32
// 4294967295 becomes -1. One extra variant is unwrapped around the list or an element, but not
// around source_type.
TEST(ParseStreams, Table) {
  const std::vector<StreamsCase> cases = {
      {"empty results", "@a{sv} {}", {}},
      {"no streams key", "{'other': <uint32 1>}", {}},
      {"streams is a string", "{'streams': <'57'>}", {}},
      {"streams in an extra variant", "{'streams': <<@a(ua{sv}) [(57, {})]>>}", {node(57)}},
      {"one full stream",
       "{'streams': <[(uint32 57, {'mapping_id': <'m-1'>, 'source_type': <uint32 1>, 'size': <(1920, 1080)>,"
       " 'position': <(0, 0)>})]>}",
       {full(57, "m-1", 1, {1920, 1080}, {0, 0})}},
      {"two streams keep their order",
       "{'streams': <[(uint32 7, {'source_type': <uint32 2>}), (uint32 3, @a{sv} {})]>}",
       {full(7, std::nullopt, 2, {0, 0}, {0, 0}), node(3)}},
      {"properties member is a string", "{'streams': <[(uint32 9, 'props')]>}", {node(9)}},
      {"one-member structure and string node id skipped",
       "{'streams': <[<(uint32 1,)>, <('x', @a{sv} {})>, <(uint32 5, @a{sv} {})>]>}",
       {node(5)}},
      {"element in a variant, extra members ignored", "{'streams': <[<(uint32 6, @a{sv} {}, 'extra')>]>}", {node(6)}},
      {"element in two variants is skipped", "{'streams': <[<<(uint32 6, @a{sv} {})>>]>}", {}},
      {"size as two uint32", "{'streams': <[(uint32 1, {'size': <(uint32 640, uint32 480)>})]>}",
       {full(1, std::nullopt, 0, {640, 480}, {0, 0})}},
      {"size -1 by bit pattern", "{'streams': <[(uint32 1, {'size': <(-1, 1080)>})]>}",
       {full(1, std::nullopt, 0, {4294967295u, 1080}, {0, 0})}},
      {"size with a string member", "{'streams': <[(uint32 1, {'size': <(1920, 'tall')>})]>}", {node(1)}},
      {"size with one member", "{'streams': <[(uint32 1, {'size': <(1920,)>})]>}", {node(1)}},
      {"size members in variants", "{'streams': <[(uint32 1, {'size': <(<1920>, <uint64 4294968376>)>})]>}",
       {full(1, std::nullopt, 0, {1920, 1080}, {0, 0})}},
      {"position as two uint64", "{'streams': <[(uint32 1, {'position': <(uint64 5, uint64 6)>})]>}", {node(1)}},
      {"position from uint32 bit pattern", "{'streams': <[(uint32 1, {'position': <(uint32 4294967295, -20)>})]>}",
       {full(1, std::nullopt, 0, {0, 0}, {-1, -20})}},
      {"node id as uint64 low bits", "{'streams': <[(uint64 4294967353, @a{sv} {})]>}", {node(57)}},
      {"node id as int32", "{'streams': <[(-1, @a{sv} {})]>}", {node(4294967295u)}},
      {"node id as int16 skipped", "{'streams': <[(int16 4, @a{sv} {})]>}", {}},
      {"source_type as a string", "{'streams': <[(uint32 1, {'source_type': <'window'>})]>}", {node(1)}},
      {"source_type as uint64", "{'streams': <[(uint32 1, {'source_type': <uint64 8589934594>})]>}",
       {full(1, std::nullopt, 2, {0, 0}, {0, 0})}},
      {"mapping_id as an object path", "{'streams': <[(uint32 1, {'mapping_id': <objectpath '/m'>})]>}", {node(1)}},
      {"property in two variants is refused", "{'streams': <[(uint32 1, {'source_type': <<uint32 2>>})]>}", {node(1)}},
      {"properties with non-string keys", "{'streams': <[(uint32 1, {uint32 1: <uint32 2>})]>}", {node(1)}},
      {"properties as a{ss}", "{'streams': <[(uint32 1, {'mapping_id': 'plain'})]>}",
       {full(1, "plain", 0, {0, 0}, {0, 0})}},
      {"unknown keys ignored", "{'streams': <[(uint32 1, {'colour': <'blue'>, 'source_type': <uint32 1>})]>}",
       {full(1, std::nullopt, 1, {0, 0}, {0, 0})}},
      {"streams as a dictionary", "{'streams': <{uint32 1: @a{sv} {}}>}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Variant stays alive for the whole pass, so the raw pointer given to parse_streams is
    // valid while it reads.
    const Variant results = Variant::adopt(parse_variant(c.results, "a{sv}"));
    EXPECT_EQ(parse_streams(results.get()), c.expected);
  }
  // Null results count as no streams.
  EXPECT_TRUE(parse_streams(nullptr).empty());
}

// A string is read directly or through one variant, not through two. Object paths are refused
// although they hold text as well, so the GVariant type decides and not the content.
TEST(ReadStr, Types) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"'text'", "text"},
      {"<'inner'>", "inner"},
      {"<<'two levels'>>", std::nullopt},
      {"objectpath '/org/x'", std::nullopt},
      {"<objectpath '/org/x'>", std::nullopt},
      {"uint32 1", std::nullopt},
      {"['a']", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const Variant value = Variant::adopt(parse_variant(text));
    EXPECT_EQ(read_str(value.get()), expected);
  }
  EXPECT_EQ(read_str(nullptr), std::nullopt);
}

TEST(ResultsLookup, ExactKeyOnly) {
  const Variant results = Variant::adopt(parse_variant("{'session_handle': <'/s'>}", "a{sv}"));
  // The Variant returned by the lookup is a temporary that lives until the end of this statement,
  // which keeps the pointer passed to read_str valid.
  EXPECT_EQ(read_str(results_lookup(results.get(), "session_handle").get()), "/s");
  // A missing key gives a Variant that tests false. Differences in case or a trailing space make
  // it a different key.
  EXPECT_FALSE(results_lookup(results.get(), "Session_handle"));
  EXPECT_FALSE(results_lookup(results.get(), "session_handle "));
}

// A missing cursor_mode counts as a match; one that is present must read as 1. 4294967297 is 2^32
// + 1, so its low 32 bits pass, yet int64 and uint16 are refused even when they hold 1. One
// variant beyond the dictionary's own is accepted here, unlike for source_type in parse_streams,
// and a second is not.
TEST(CursorModeMatches, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"@a{sv} {}", true},
      {"{'other': <uint32 2>}", true},
      {"{'cursor_mode': <uint32 1>}", true},
      {"{'cursor_mode': <int32 1>}", true},
      {"{'cursor_mode': <uint64 1>}", true},
      {"{'cursor_mode': <uint64 4294967297>}", true},
      {"{'cursor_mode': <<uint32 1>>}", true},
      {"{'cursor_mode': <<<uint32 1>>>}", false},
      {"{'cursor_mode': <uint32 2>}", false},
      {"{'cursor_mode': <uint32 0>}", false},
      {"{'cursor_mode': <int64 1>}", false},
      {"{'cursor_mode': <uint16 1>}", false},
      {"{'cursor_mode': <'1'>}", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const Variant results = Variant::adopt(parse_variant(text, "a{sv}"));
    EXPECT_EQ(cursor_mode_matches(results.get()), expected);
  }
}

// Outer white space goes first, Unicode spaces included, then a single case-sensitive ".desktop"
// at the very end. What remains must not be empty, start with a dot, or contain spaces, slashes or
// non-ASCII letters. "Capture.desktop.desktop" therefore keeps one suffix, and "a.desktop." keeps
// everything because it ends in a dot.
TEST(DesktopEntryId, Rules) {
  // The limit of 255 applies after the suffix is removed: 255 letters plus ".desktop" are 263
  // characters and still pass, while 256 letters fail.
  const std::string max_valid(255, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Capture_Tool-2.desktop ", "Capture_Tool-2"},
      {"Capture.desktop.desktop", "Capture.desktop"},
      {"org.example.App", "org.example.App"},
      {"\u00a0\u3000app\u2003", "app"},
      {"x.desktop", "x"},
      {".desktop", std::nullopt},
      {"a.desktop.", "a.desktop."},
      {"App.Desktop", "App.Desktop"},
      {".hidden", std::nullopt},
      {"two words", std::nullopt},
      {"path/app", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {max_valid, max_valid},
      {max_valid + "a", std::nullopt},
      {max_valid + ".desktop", max_valid},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(desktop_entry_id_from(raw), expected);
  }
}

TEST(Tokens, FormatAndStrictlyIncreasingSequence) {
  // Both numbers are lower-case hex. The second may not start with 0, which also rules out a
  // sequence number of zero.
  const std::regex form("quorvi_sc_select_([0-9a-f]+)_([1-9a-f][0-9a-f]*)");
  std::uint64_t last_seq = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string token = mint_token(SELECT_TOKEN_PREFIX);
    // The match refers into the token's characters, so the token has to be a named string that
    // outlives it.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(token, m, form)) << token;
    const std::uint64_t ms = std::stoull(m[1].str(), nullptr, 16);
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    // The clock is read after minting, so the token's time cannot be ahead of it; the next check
    // leaves a minute for a slow run.
    EXPECT_LE(ms, now_ms);
    EXPECT_GT(ms + 60'000, now_ms);
    const std::uint64_t seq = std::stoull(m[2].str(), nullptr, 16);
    // Only growth is required, not steps of one, since the counter is shared by the whole process.
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
  }
  // The counter is process-wide and starts at 1.
  EXPECT_EQ(TOKEN_SEQ_AT_START, 1u);
  // Starting from 1, the 200 tokens above bring the counter to at least 201; other tests in the
  // same process may have pushed it further.
  EXPECT_GE(TOKEN_SEQ.load(), 201u);
}

// Both threads use the same prefix and often the same millisecond, so the sequence number is what
// keeps their tokens apart.
TEST(Tokens, DistinctAcrossThreads) {
  std::vector<std::string> a, b;
  std::thread t([&] {
    for (int i = 0; i < 500; ++i) a.push_back(mint_token(CREATE_TOKEN_PREFIX));
  });
  for (int i = 0; i < 500; ++i) b.push_back(mint_token(CREATE_TOKEN_PREFIX));
  // Each thread fills its own vector; the join is what makes it valid to read the other one's
  // here.
  t.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // The set drops duplicates, so 1000 entries mean that none of the 2 * 500 tokens repeated.
  EXPECT_EQ(all.size(), 1000u);
}

// The sender loses one leading colon and its dots become underscores, so ":1.42" turns into
// "1_42"; the token is appended unchanged.
TEST(PredictedPaths, SenderForms) {
  EXPECT_EQ(request_path(":1.42", "quorvi_sc_create_18bcfe5687b_1a"),
            "/org/freedesktop/portal/desktop/request/1_42/quorvi_sc_create_18bcfe5687b_1a");
  EXPECT_EQ(session_path(":1.42", "quorvi_sc_session_18bcfe5687b_1b"),
            "/org/freedesktop/portal/desktop/session/1_42/quorvi_sc_session_18bcfe5687b_1b");
  EXPECT_EQ(request_path("1.42.7", "t"), "/org/freedesktop/portal/desktop/request/1_42_7/t");
  // Only the first colon is removed; a second one stays in the path.
  EXPECT_EQ(request_path("::1.2", "t"), "/org/freedesktop/portal/desktop/request/:1_2/t");
}

}  // namespace
}  // namespace quorvi::portal
