// Import modes and diagnostics, message layouts and the descriptor rule,
// and the pacing arithmetic.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "game_capture/diagnostics.h"
#include "game_capture/messages.h"
#include "game_capture/server_loop.h"
#include "game_capture/texture_import.h"
#include "game_capture_test_support.h"
#include "hook_client.h"

namespace gc = linux_screen_capture::game_capture;
using gc::GameCaptureImportMode;

namespace {

// Builds a variable that is set and readable. The unset case is written as an empty initializer
// instead, so the tables below can tell unset apart from set but blank.
quorvi::EnvVar present(std::string value) { return {quorvi::EnvVarState::Present, std::move(value)}; }

// The value is trimmed, including non-ASCII spaces such as U+00A0 and U+3000, and ASCII letters
// are folded before it is matched. Unset, undecodable and blank values all give the automatic mode
// without the invalid flag. Only text that is left after trimming and matches no known name sets
// the flag, and it also falls back to the automatic mode. The name auto-obs-fallback, which the
// diagnostics print for that mode, is itself rejected as input; obs-fallback is the accepted
// spelling.
TEST(ImportModeChoice, VariableValues) {
  struct Case {
    quorvi::EnvVar variable;
    GameCaptureImportMode requested;
    bool invalid;
  };
  const Case cases[] = {
      {{}, GameCaptureImportMode::AutoObsFallback, false},
      {{quorvi::EnvVarState::NotUnicode, "\xff"}, GameCaptureImportMode::AutoObsFallback, false},
      {present(" CPU "), GameCaptureImportMode::LinearHostMappedDmabuf, false},
      {present("Gpu-No-Modifiers"), GameCaptureImportMode::NoModifiersDmabuf, false},
      {present("zero-copy"), GameCaptureImportMode::DefaultDmabuf, false},
      {present("\u00a0gpu-linear\u3000"), GameCaptureImportMode::LinearDmabuf, false},
      {present("SAFE"), GameCaptureImportMode::LinearHostMappedDmabuf, false},
      {present("obs-fallback"), GameCaptureImportMode::AutoObsFallback, false},
      {present("   "), GameCaptureImportMode::AutoObsFallback, false},
      {present("auto-obs-fallback"), GameCaptureImportMode::AutoObsFallback, true},
      {present("vulkan"), GameCaptureImportMode::AutoObsFallback, true},
      {present("\u0130linear"), GameCaptureImportMode::AutoObsFallback, true},  // only ASCII is folded
  };
  for (const auto& c : cases) {
    const auto choice = gc::choose_import_mode(c.variable);
    // The variable's text is appended to a failure message because the rows share one loop and
    // would otherwise look alike.
    EXPECT_EQ(choice.requested, c.requested) << c.variable.value;
    EXPECT_EQ(choice.invalid, c.invalid) << c.variable.value;
  }
}

TEST(GameCaptureDiagnostics, InitialRecordPerMode) {
  // With nothing requested, the requested and effective modes differ: the request is reported as
  // auto-obs-fallback while importMode already names the first rung of the ladder, default-dmabuf.
  const auto unset = gc::initial_game_capture_diagnostics({});
  EXPECT_EQ(unset.backend, "obs-vkcapture");
  EXPECT_EQ(unset.requestedInjectionMethod, "obs-vkcapture");
  EXPECT_EQ(unset.injectionMethod, "obs-vkcapture");
  EXPECT_EQ(unset.requestedImportMode, "auto-obs-fallback");
  EXPECT_EQ(unset.importMode, "default-dmabuf");
  EXPECT_EQ(unset.activeStrategy, "game-hook-auto-fallback");
  EXPECT_EQ(unset.frameTransport, "gpu-dmabuf-zero-copy");
  EXPECT_TRUE(unset.zeroCopy);
  EXPECT_TRUE(unset.gpuImportAvailable);
  EXPECT_FALSE(unset.mapHost);
  EXPECT_TRUE(unset.sourceDmabufMetadataAvailable);
  EXPECT_FALSE(unset.deviceUuidAdvertised);
  EXPECT_EQ(unset.lastFallbackReason,
            "OBS import ladder starts at default DMABUF zero-copy and falls back only if native GPU import cannot "
            "consume the advertised texture");
  EXPECT_EQ(unset.supportedImportModes,
            (std::vector<std::string>{"default-dmabuf", "no-modifiers-dmabuf", "linear-dmabuf",
                                      "linear-host-mapped-dmabuf"}));
  EXPECT_FALSE(unset.clientConnected);
  // Each operand is true once it holds a value, so this one check covers the whole group of unset
  // fields. A failure does not tell which one was filled.
  EXPECT_FALSE(unset.connectedClient || unset.connectedPid || unset.width || unset.height || unset.textureFormat ||
               unset.textureModifier || unset.lastPresentTimestampUs || unset.lastDiagnostic || unset.lastAddonError);
  EXPECT_EQ(unset.frameCounter + unset.droppedFrameCounter + unset.laggedFrameCounter + unset.unsupportedFrameCounter,
            0u);

  // Going through choose_import_mode rather than naming the mode ties both steps together: the raw
  // text " CPU " has to reach the host-mapped record.
  const auto cpu = gc::initial_game_capture_diagnostics(gc::choose_import_mode(present(" CPU ")));
  EXPECT_EQ(cpu.requestedImportMode, "linear-host-mapped-dmabuf");
  EXPECT_EQ(cpu.importMode, "linear-host-mapped-dmabuf");
  EXPECT_EQ(cpu.activeStrategy, "game-hook-host-mapped");
  EXPECT_EQ(cpu.frameTransport, "host-mapped-cpu-nv12-with-source-dmabuf");
  // Host mapping implies a linear layout, so both flags are set here, while the plain linear mode
  // further down sets linear without mapHost and stays zero-copy.
  EXPECT_TRUE(cpu.mapHost && cpu.linear && cpu.hostMappedCpuFallback);
  EXPECT_FALSE(cpu.zeroCopy || cpu.gpuImportAvailable || cpu.noModifiers);
  EXPECT_EQ(cpu.lastFallbackReason, "Quorvi requests OBS linear host-mapped capture for CPU NV12 conversion");

  const auto nomod = gc::initial_game_capture_diagnostics(gc::choose_import_mode(present("Gpu-No-Modifiers")));
  EXPECT_EQ(nomod.importMode, "no-modifiers-dmabuf");
  EXPECT_EQ(nomod.activeStrategy, "game-hook-gpu-import-requested");
  EXPECT_TRUE(nomod.noModifiers);
  EXPECT_FALSE(nomod.linear);
  EXPECT_EQ(nomod.lastFallbackReason, "Quorvi requests OBS no-modifiers-dmabuf capture for Linux native GPU import");

  const auto linear = gc::initial_game_capture_diagnostics(gc::choose_import_mode(present("linear")));
  EXPECT_TRUE(linear.linear);
  EXPECT_FALSE(linear.mapHost);
  EXPECT_TRUE(linear.zeroCopy);

  // A rejected value gives the same requested and effective modes as an unset one. The fallback
  // reason is what lets a reader of the record see that the setting was ignored.
  const auto invalid = gc::initial_game_capture_diagnostics(gc::choose_import_mode(present("auto-obs-fallback")));
  EXPECT_EQ(invalid.requestedImportMode, "auto-obs-fallback");
  EXPECT_EQ(invalid.importMode, "default-dmabuf");
  EXPECT_EQ(invalid.lastFallbackReason,
            "QUORVI_LINUX_GAME_CAPTURE_IMPORT_MODE was invalid; using OBS import fallback ladder starting at default "
            "DMABUF");
}

// Publishing does two separate things: it passes the event on to the callback, and for certain
// kinds it also stores the message in the shared record. The unknown kind "Diagnostic" shows the
// difference, since it reaches the recorder but leaves lastDiagnostic at "slow".
TEST(GameCaptureDiagnostics, PublishClearAndSync) {
  auto diagnostics = gc::make_shared_diagnostics(gc::initial_game_capture_diagnostics({}));
  game_capture_test::EventRecorder recorder;
  const auto callback = recorder.callback();
  gc::publish_lifecycle(diagnostics, callback, "closed", "");
  gc::publish_lifecycle(diagnostics, callback, "stalled", "slow");
  gc::publish_lifecycle(diagnostics, callback, "error", "broken");
  gc::publish_lifecycle(diagnostics, callback, "Diagnostic", "not a kind");  // compared byte for byte
  EXPECT_EQ(recorder.events(), (std::vector<game_capture_test::Event>{
                                   {"closed", ""}, {"stalled", "slow"}, {"error", "broken"}, {"Diagnostic", "not a kind"}}));
  {
    // The guard lives only inside this block, so the lock is released before
    // clear_connected_client works on the same record.
    auto d = diagnostics->lock();
    EXPECT_EQ(d->lastDiagnostic, "slow");
    EXPECT_EQ(d->lastAddonError, "broken");
    d->clientConnected = true;
    d->connectedClient = "game";
    d->connectedPid = 7;
    d->width = 16;
    d->height = 16;
    d->textureFormat = "AR24";
    d->textureModifier = "INVALID";
    d->frameCounter = 3;
  }
  gc::clear_connected_client(diagnostics);
  // The two modes differ on purpose: the request stays automatic while the second one has moved
  // down to linear. The sync has to report the second as importMode and derive flags such as
  // linear from it.
  gc::GameCaptureImportState state{GameCaptureImportMode::AutoObsFallback, GameCaptureImportMode::LinearDmabuf};
  gc::sync_import_diagnostics(diagnostics, state, std::nullopt);
  {
    auto d = diagnostics->lock();
    EXPECT_FALSE(d->clientConnected);
    EXPECT_FALSE(d->connectedClient || d->connectedPid || d->width || d->height || d->textureFormat ||
                 d->textureModifier);
    EXPECT_EQ(d->frameCounter, 3u);  // counters survive a client change
    EXPECT_EQ(d->importMode, "linear-dmabuf");
    EXPECT_TRUE(d->linear);
    EXPECT_NE(d->lastFallbackReason, std::nullopt);
  }
  // An explicit reason replaces whatever was recorded. The earlier call without one still had to
  // leave some reason in place.
  gc::sync_import_diagnostics(diagnostics, state, "why");
  EXPECT_EQ(diagnostics->lock()->lastFallbackReason, "why");
}

// An exception that unwinds through a held guard marks the lock as poisoned. Later users must
// still get the record, or one failure would silence the diagnostics for good.
TEST(GameCaptureDiagnostics, PoisonedLockIsStillUsed) {
  auto diagnostics = gc::make_shared_diagnostics(gc::initial_game_capture_diagnostics({}));
  try {
    auto guard = diagnostics->lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(diagnostics->is_poisoned());
  // With a null callback there is nobody to notify, but the message must still be stored.
  gc::publish_lifecycle(diagnostics, nullptr, "diagnostic", "after poison");
  EXPECT_EQ(diagnostics->lock()->lastDiagnostic, "after poison");
}

// Several fields start at odd or unaligned offsets, for example the modifier at 46 and the colour
// space at 59, so the expected values hold only if the parser follows the packed byte positions
// and not a padded struct. Strides fill bytes 14 to 29 and offsets 30 to 45, four bytes per plane.
TEST(Messages, TextureFieldsAreLittleEndianAtTheirOffsets) {
  std::array<std::uint8_t, 128> m{};
  m[0] = 11;
  m[1] = 2;
  const std::uint8_t width[] = {0x80, 0x07, 0, 0};           // 1920
  // All bits set must come back as -1, which shows that the dimensions are signed and are passed
  // on without a range check.
  const std::uint8_t height[] = {0xff, 0xff, 0xff, 0xff};    // -1
  const std::uint8_t fourcc[] = {'A', 'R', '2', '4'};
  std::memcpy(&m[2], width, 4);
  std::memcpy(&m[6], height, 4);
  std::memcpy(&m[10], fourcc, 4);
  m[14] = 0x00, m[15] = 0x1e;                                 // stride 0 = 7680
  m[18] = 0x01;                                               // stride 1 = 1
  m[30 + 4] = 0x10;                                           // offset 1 = 16
  // Eight different bytes, 0x10 to 0x17, expose any swap or shift: the lowest address must end up
  // as the lowest byte of 0x1716151413121110.
  for (int i = 0; i < 8; ++i) m[46 + i] = static_cast<std::uint8_t>(0x10 + i);
  m[54] = 0xAA;  // not read
  // The flag is set with 3 rather than 1, and must still read as true.
  m[58] = 3;
  m[59] = 0x48, m[60] = 0x07, m[61] = 0x9c, m[62] = 0x3b;     // 1000081224
  const auto t = gc::parse_texture_data(m);
  EXPECT_EQ(t.fd_count, 2);
  EXPECT_EQ(t.width, 1920);
  EXPECT_EQ(t.height, -1);
  EXPECT_EQ(t.fourcc, 0x34325241u);
  EXPECT_EQ(t.strides, (std::array<std::int32_t, 4>{7680, 1, 0, 0}));
  EXPECT_EQ(t.offsets, (std::array<std::int32_t, 4>{0, 16, 0, 0}));
  EXPECT_EQ(t.modifier, 0x1716151413121110ull);
  EXPECT_TRUE(t.flip);
  EXPECT_EQ(t.color_space, 0x3b9c0748u);
}

TEST(Messages, ClientDataName) {
  // The explicit length 13 keeps the embedded NUL and the text after it; a plain literal would
  // stop at "game.exe" and leave nothing to cut off.
  auto m = quorvi_test::encode_client_data(std::string_view("game.exe\0junk", 13));
  EXPECT_EQ(gc::client_data_name_bytes(m), "game.exe");
  // A name that fills all 48 bytes has no terminator, so the reader must stop at the field's end.
  // The field covers bytes 1 to 48, and the marker at 49 would show up if it read one too far.
  std::string all48(48, 'n');
  m = quorvi_test::encode_client_data(all48);
  m[49] = 'X';  // beyond the name
  EXPECT_EQ(gc::client_data_name_bytes(m), all48);
}

// After a leading 1, the next three bytes switch on no-modifiers, linear and host mapping in that
// order. The host-mapped mode needs the last two together.
TEST(Messages, ControlMessageBytesPerMode) {
  const std::pair<GameCaptureImportMode, std::array<std::uint8_t, 4>> cases[] = {
      {GameCaptureImportMode::DefaultDmabuf, {1, 0, 0, 0}},
      {GameCaptureImportMode::NoModifiersDmabuf, {1, 1, 0, 0}},
      {GameCaptureImportMode::LinearDmabuf, {1, 0, 1, 0}},
      {GameCaptureImportMode::LinearHostMappedDmabuf, {1, 0, 1, 1}},
  };
  for (const auto& [mode, head] : cases) {
    const auto m = gc::build_control_message(mode);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin())) << gc::import_mode_name(mode);
    // The rest of the message must be zero, so no uninitialised bytes are sent to the client.
    EXPECT_TRUE(std::all_of(m.begin() + 4, m.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// A control buffer as the kernel lays it out, written field by field.
std::vector<std::uint8_t> cmsg_bytes(std::uint64_t len, int level, int type, std::vector<int> fds,
                                     std::size_t total) {
  // The buffer is first made large enough for the 16-byte header and all descriptors, then cut to
  // total at the end. That lets a test claim a length in the header that the buffer does not hold,
  // without writing out of bounds here.
  std::vector<std::uint8_t> b(std::max<std::size_t>(total, 16 + 4 * fds.size()), 0);
  std::memcpy(&b[0], &len, 8);
  std::memcpy(&b[8], &level, 4);
  std::memcpy(&b[12], &type, 4);
  for (std::size_t i = 0; i < fds.size(); ++i) std::memcpy(&b[16 + 4 * i], &fds[i], 4);
  b.resize(total);  // the returned control length
  return b;
}

// The descriptor numbers are plain integers placed in a buffer, not files opened by the test, so
// nothing here may close them.
TEST(Messages, DescriptorRule) {
  {
    const auto b = cmsg_bytes(16 + 5 * 4, SOL_SOCKET, SCM_RIGHTS, {10, 11, 12, 13, 14}, 40);
    const auto d = gc::take_descriptors(b);
    EXPECT_EQ(d.slots, (std::array<int, 4>{10, 11, 12, 13}));
    // received() counts filled slots only; the fifth descriptor is reported through extra_count.
    EXPECT_EQ(d.received(), 4u);
    ASSERT_EQ(d.extra_count, 1u);  // the fifth is left for the caller to close
    EXPECT_EQ(d.extra[0], 14);
  }
  {
    // A header length of 15 is below the 16-byte header itself, so subtracting the header size
    // unchecked would wrap to a huge payload.
    const auto b = cmsg_bytes(15, SOL_SOCKET, SCM_RIGHTS, {10}, 24);
    EXPECT_EQ(gc::take_descriptors(b).received(), 0u);
  }
  {
    const auto b = cmsg_bytes(20, SOL_SOCKET, SCM_RIGHTS + 1, {10}, 24);
    EXPECT_EQ(gc::take_descriptors(b).received(), 0u);
  }
  {
    const auto b = cmsg_bytes(20, SOL_SOCKET, SCM_RIGHTS, {10}, 15);  // returned length below 16
    EXPECT_EQ(gc::take_descriptors(b).received(), 0u);
  }
  {
    // Longer than the returned control length: not taken into the slots.
    const auto b = cmsg_bytes(28, SOL_SOCKET, SCM_RIGHTS, {10, 11, 12}, 24);
    // The header claims 28 bytes but 24 were returned. Two of the three descriptors would fit, yet
    // no slot is filled from a message that runs past the end.
    const auto d = gc::take_descriptors(b);
    EXPECT_EQ(d.received(), 0u);
  }
  {
    // A second SCM_RIGHTS message never fills slots; its descriptors are extra.
    auto b = cmsg_bytes(20, SOL_SOCKET, SCM_RIGHTS, {10}, 48);
    const auto second = cmsg_bytes(20, SOL_SOCKET, SCM_RIGHTS, {20}, 24);
    // One descriptor makes a 20-byte message, padded to 24 for 8-byte alignment, so the second
    // header starts at offset 24 and not 20.
    std::copy(second.begin(), second.end(), b.begin() + 24);
    const auto d = gc::take_descriptors(b);
    EXPECT_EQ(d.slots, (std::array<int, 4>{10, -1, -1, -1}));
    ASSERT_EQ(d.extra_count, 1u);
    EXPECT_EQ(d.extra[0], 20);
  }
}

// Writing to a stream socket whose peer has closed raises SIGPIPE by default, which would end the
// process. There is no expectation after the call because returning from it is the check.
TEST(Messages, SendControlMessageToAGoneClientIsHarmless) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  quorvi::UniqueFd server(pair[0]);
  ::close(pair[1]);
  gc::send_control_message(server.get(), GameCaptureImportMode::DefaultDmabuf);  // no SIGPIPE, no error
}

TEST(FourccText, PrintableAndHex) {
  EXPECT_EQ(gc::fourcc_to_string(0x34325258), "XR24");
  EXPECT_EQ(gc::fourcc_to_string(1), "0x00000001");
  // 0x7f is the first value past the printable ASCII range, so a single such byte turns the whole
  // code into hex.
  EXPECT_EQ(gc::fourcc_to_string(0x7f325258), "0x7f325258");
  EXPECT_EQ(gc::texture_modifier_text(0), "0x0000000000000000");
  // This is the DRM value for "no modifier known", so it gets a word while other modifiers are
  // printed as 16 hex digits.
  EXPECT_EQ(gc::texture_modifier_text(0x00ffffffffffffffull), "INVALID");
  EXPECT_EQ(gc::texture_modifier_text(0x0100000000000002ull), "0x0100000000000002");
}

// The rate is held to 1 to 240 and the division rounds to nearest: 60 gives 16,666,666.67 and so
// 16,666,667, 30 rounds down to 33,333,333, 0 counts as 1, and 1000 counts as 240.
TEST(Pacing, IntervalValues) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {60, 16'666'667}, {30, 33'333'333}, {240, 4'166'667}, {0, 1'000'000'000}, {1, 1'000'000'000}, {1000, 4'166'667}};
  for (const auto& [fps, ns] : cases) EXPECT_EQ(gc::frame_interval_ns(fps), ns) << fps;
}

// The arguments are the current time and the deadline. Rounding up keeps a wait from ending just
// before the deadline and then spinning on zero waits. With the cap, a 16,666,667 ns wait takes
// two calls: 10 ms, then 7 ms for the remaining 6,666,667 ns.
TEST(Pacing, WaitRule) {
  EXPECT_EQ(gc::poll_wait_ms(100, 100), 0);
  EXPECT_EQ(gc::poll_wait_ms(200, 100), 0);
  EXPECT_EQ(gc::poll_wait_ms(0, 1), 1);                // rounded up
  EXPECT_EQ(gc::poll_wait_ms(0, 1'000'001), 2);
  EXPECT_EQ(gc::poll_wait_ms(0, 4'000'000), 4);
  EXPECT_EQ(gc::poll_wait_ms(0, 16'666'667), 10);      // held to 10
}

TEST(Pacing, MissedIntervalsCapAndSaturation) {
  const std::uint64_t i = 16'666'667;
  const std::uint64_t d = 1'000'000'000;
  auto on_time = gc::advance_deadline(d, d, i);
  EXPECT_EQ(on_time.missed, 0u);
  EXPECT_EQ(on_time.deadline_ns, d + i);
  // 40,000,000 / 16,666,667 gives 2 whole intervals missed, and the next deadline lies at
  // 50,000,001 ns, still on the original grid instead of being restarted from now.
  auto late40 = gc::advance_deadline(d, d + 40'000'000, i);  // 40 ms late at 60 fps
  EXPECT_EQ(late40.missed, 2u);
  EXPECT_EQ(late40.deadline_ns, d + 3 * i);                  // the third grid point after the late one
  auto just_before = gc::advance_deadline(d, d + i - 1, i);
  EXPECT_EQ(just_before.missed, 0u);
  // Five million intervals late, but the count stops at 0xFFFFF, and the deadline moves by that
  // count plus one.
  auto stall = gc::advance_deadline(d, d + i * 5'000'000, i);
  EXPECT_EQ(stall.missed, 0xFFFFFu);
  EXPECT_EQ(stall.deadline_ns, d + i * 0x100000);            // behind now: the next ticks do not wait
  auto top = gc::advance_deadline(UINT64_MAX - 5, UINT64_MAX, i);
  EXPECT_EQ(top.deadline_ns, UINT64_MAX);                    // saturates instead of wrapping
  // Nanoseconds are cut, not rounded, so 3 s and 999,999,999 ns stays below 4,000,000 us. A
  // seconds value too large for the multiplication gives the maximum.
  EXPECT_EQ(gc::timestamp_us({3, 999'999'999}), 3'999'999u);
  EXPECT_EQ(gc::timestamp_us({INT64_MAX, 0}), UINT64_MAX);
}

}  // namespace
