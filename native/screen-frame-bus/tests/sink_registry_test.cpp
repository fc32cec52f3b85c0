/*
 * Covers registering, finding and removing sinks by name. The registry is one object for the whole
 * process, so a test that registers a name has to remove it again, or later tests would still find
 * it.
 */
#include <gtest/gtest.h>

#include "lib/sink_registry.h"

using namespace screen_frame_bus;

namespace {

// Counts frames without looking at them; a plain int is enough because the test calls it from a
// single thread.
struct CountingSink : ScreenFrameSink {
  int frames = 0;
  FrameSinkStatus enqueue_video_frame(BusVideoFrame) override {
    ++frames;
    return FrameSinkStatus::Coalesced;
  }
};

// Runs first in this program: the registry of a fresh process is empty.
TEST(SinkRegistry, AFreshProcessHasNoSinks) {
  EXPECT_EQ(get_sink("capture-1"), nullptr);
  EXPECT_EQ(get_sink(""), nullptr);
}

TEST(SinkRegistry, NamesAreComparedByteForByte) {
  auto sink = std::make_shared<CountingSink>();
  register_sink("Capture-1", sink);
  EXPECT_EQ(get_sink("Capture-1"), sink);
  EXPECT_EQ(get_sink("capture-1"), nullptr);
  EXPECT_EQ(get_sink(" Capture-1"), nullptr);
  EXPECT_EQ(get_sink("Capture-1 "), nullptr);
  EXPECT_EQ(get_sink(""), nullptr);

  auto found = get_sink("Capture-1");
  EXPECT_EQ(found->enqueue_video_frame(BusCpuFrame{FrameData(std::vector<std::uint8_t>(6))}),
            FrameSinkStatus::Coalesced);
  EXPECT_TRUE(unregister_sink("Capture-1"));
  EXPECT_FALSE(unregister_sink("Capture-1"));
  EXPECT_EQ(get_sink("Capture-1"), nullptr);
  // A reference taken before removal stays usable.
  EXPECT_EQ(found->enqueue_video_frame(BusDmaBufFrame{}), FrameSinkStatus::Coalesced);
  // One frame arrived while the sink was registered and one after its removal, both at the same
  // object.
  EXPECT_EQ(sink->frames, 2);
}

}  // namespace
