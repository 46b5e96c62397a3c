/*
 * Checks EncodeFrame and DecodeFrame: a 4-byte big-endian length, then the serialized RpcFrame.
 * Decoding consumes input only when it returns kFrame. Any short input gives kNeedMore, and a
 * length over the limit is refused from the header alone. Encoding over the limit leaves the
 * output string untouched. The limit is tested at exactly 64 MiB and one byte above it.
 */
#include "platform/svc/tcp/frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kyv {
namespace {

RpcFrame SampleFrame() {
  RpcFrame frame;
  frame.set_call_id(42);
  frame.set_kind(RpcFrame::REQUEST);
  frame.set_service("kyv.testing.EchoService");
  frame.set_method_index(1);
  frame.set_payload(std::string("\0\1\2 payload", 11));
  return frame;
}

// Most significant byte first: Header(300) is the bytes 0, 0, 1, 44.
std::string Header(uint32_t size) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(size >> 24);
  h[1] = static_cast<char>(size >> 16);
  h[2] = static_cast<char>(size >> 8);
  h[3] = static_cast<char>(size);
  return h;
}

TEST(FrameCodecTest, RoundTripsBackToBackFrames) {
  std::string wire;
  ASSERT_TRUE(EncodeFrame(SampleFrame(), &wire));
  RpcFrame second = SampleFrame();
  second.set_call_id(43);
  ASSERT_TRUE(EncodeFrame(second, &wire));
  // The prefix counts only the serialized body that follows, not its own 4 bytes.
  EXPECT_EQ(wire.substr(0, 4), Header(static_cast<uint32_t>(SampleFrame().ByteSizeLong())));

  std::string_view input(wire);
  RpcFrame frame;
  ASSERT_EQ(DecodeFrame(&input, &frame), FrameDecodeStatus::kFrame);
  EXPECT_EQ(frame.SerializeAsString(), SampleFrame().SerializeAsString());
  ASSERT_EQ(DecodeFrame(&input, &frame), FrameDecodeStatus::kFrame);
  EXPECT_EQ(frame.call_id(), 43u);
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(DecodeFrame(&input, &frame), FrameDecodeStatus::kNeedMore);
}

TEST(FrameCodecTest, EveryTruncationNeedsMoreAndConsumesNothing) {
  std::string wire;
  ASSERT_TRUE(EncodeFrame(SampleFrame(), &wire));
  // Every prefix from empty up to one byte short of the whole frame, including a partial header.
  for (size_t len = 0; len < wire.size(); ++len) {
    SCOPED_TRACE(len);
    std::string_view input(wire.data(), len);
    RpcFrame frame;
    EXPECT_EQ(DecodeFrame(&input, &frame), FrameDecodeStatus::kNeedMore);
    // Nothing may be consumed from an incomplete frame, or the next read would resume mid-frame.
    EXPECT_EQ(input.size(), len);
  }
}

TEST(FrameCodecTest, RejectsBadInput) {
  struct Case {
    const char* name;
    std::string wire;
    size_t max_bytes;
    FrameDecodeStatus want;
  };
  // In the three kTooLarge cases the body is absent or short, so the length is judged before
  // DecodeFrame waits for the rest. In every case the input must stay whole afterwards.
  const Case cases[] = {
      {"length over the limit", Header(kMaxFrameBytes + 1), kMaxFrameBytes,
       FrameDecodeStatus::kTooLarge},
      {"largest length", Header(0xffffffffu) + "abc", kMaxFrameBytes,
       FrameDecodeStatus::kTooLarge},
      {"small limit", Header(100), 99, FrameDecodeStatus::kTooLarge},
      {"garbage body", Header(6) + std::string(6, '\xff'), kMaxFrameBytes,
       FrameDecodeStatus::kMalformed},
      {"field claims more than the body", Header(3) + std::string("\x2a\x10\x01", 3),
       kMaxFrameBytes, FrameDecodeStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view input(c.wire);
    RpcFrame frame;
    EXPECT_EQ(DecodeFrame(&input, &frame, c.max_bytes), c.want);
    EXPECT_EQ(input.size(), c.wire.size());
  }
}

TEST(FrameCodecTest, EncodeRefusesFramesOverTheLimit) {
  RpcFrame frame = SampleFrame();
  std::string wire = "kept";
  // A limit one byte under the frame's serialized size refuses it, and nothing is appended to
  // `wire`.
  EXPECT_FALSE(EncodeFrame(frame, &wire, frame.ByteSizeLong() - 1));
  EXPECT_EQ(wire, "kept");
  EXPECT_TRUE(EncodeFrame(frame, &wire, frame.ByteSizeLong()));
}

// A frame whose serialized size is exactly `size` bytes (size >= 2 MiB).
RpcFrame FrameOfSize(size_t size) {
  RpcFrame frame;
  // Field 5's tag (1 byte) and a 4-byte length come before the payload.
  frame.set_payload(std::string(size - 5, 'p'));
  return frame;
}

TEST(FrameCodecTest, TheLimitIs64MiBAndAFrameOfExactlyThatSizePasses) {
  // 64 << 20 is 67,108,864 bytes.
  EXPECT_EQ(kMaxFrameBytes, size_t{64} << 20);
  const RpcFrame at_limit = FrameOfSize(kMaxFrameBytes);
  ASSERT_EQ(at_limit.ByteSizeLong(), kMaxFrameBytes);
  std::string wire;
  ASSERT_TRUE(EncodeFrame(at_limit, &wire));
  EXPECT_EQ(wire.substr(0, 4), Header(kMaxFrameBytes));
  std::string_view input(wire);
  RpcFrame decoded;
  EXPECT_EQ(DecodeFrame(&input, &decoded), FrameDecodeStatus::kFrame);
  EXPECT_TRUE(input.empty());
  // 1 tag byte and 4 length bytes plus 64 MiB - 5 payload bytes make exactly the 64 MiB limit.
  EXPECT_EQ(decoded.payload().size(), kMaxFrameBytes - 5);

  // One byte more is refused both ways.
  std::string over = "kept";
  EXPECT_FALSE(EncodeFrame(FrameOfSize(kMaxFrameBytes + 1), &over));
  EXPECT_EQ(over, "kept");
  wire = Header(kMaxFrameBytes + 1);
  input = wire;
  EXPECT_EQ(DecodeFrame(&input, &decoded), FrameDecodeStatus::kTooLarge);
}

TEST(FrameCodecTest, EmptyFrameDecodes) {
  // A zero length is a complete frame: its 4 header bytes are consumed and an empty body parses to
  // a default RpcFrame.
  std::string wire = Header(0);
  std::string_view input(wire);
  RpcFrame frame;
  EXPECT_EQ(DecodeFrame(&input, &frame), FrameDecodeStatus::kFrame);
  EXPECT_TRUE(input.empty());
}

}  // namespace
}  // namespace kyv
