// Cutting a received byte stream into messages: each case is a byte stream, the chunks it
// arrives in, and the messages it must yield.
#include "support/vlra_test_channel.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

using Messages = std::vector<FramedMessage>;

std::string garbage(size_t n) {
    std::string g;
    for (size_t i = 0; i < n; ++i) g.push_back(char("xVLR\x01\xffVL"[i % 8]));
    return g;
}

// Feeds the stream in chunks of the given sizes (the last size repeats) and returns the final
// ParseData result.
int feed(VlraTestChannel& ch, const std::string& stream, const std::vector<size_t>& chunks) {
    size_t at = 0, k = 0;
    int rc = 0;
    while (at < stream.size()) {
        size_t n = std::min(chunks[std::min(k, chunks.size() - 1)], stream.size() - at);
        rc = ch.ParseData(stream.data() + at, int(n));
        if (rc != 0) return rc;
        at += n;
        ++k;
    }
    return rc;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<size_t> chunks;
    Messages expected;
    int result;
    int leftBuffered;
};

std::vector<Case> cases() {
    std::string a = VlraBytes(100, "first payload");
    std::string b = VlraBytes(101, std::string(3000, 'b'));
    std::string empty = VlraBytes(15, "");
    return {
        {"two messages in one chunk", a + b, {100000}, {{100, "first payload"}, {101, std::string(3000, 'b')}}, 0, 0},
        {"one-byte chunks", a + b, {1}, {{100, "first payload"}, {101, std::string(3000, 'b')}}, 0, 0},
        {"garbage before a header is skipped", garbage(37) + a, {1000}, {{100, "first payload"}}, 0, 0},
        {"garbage between messages", a + garbage(5) + b, {7}, {{100, "first payload"}, {101, std::string(3000, 'b')}}, 0, 0},
        {"a length beyond what is buffered is held", b.substr(0, 2000), {1000}, {}, 0, 2000},
        {"an empty payload at the very end is dispatched", a + empty, {1000}, {{100, "first payload"}, {15, ""}}, 0, 0},
        {"a lone header-only message", empty, {12}, {{15, ""}}, 0, 0},
        {"a trailing partial header waits", a + empty.substr(0, 7), {1000}, {{100, "first payload"}}, 0, 7},
        {"magic split over chunks", a, {5, 1, 1, 1, 1000}, {{100, "first payload"}}, 0, 0},
    };
}

TEST(Framing, StreamsYieldTheirMessages) {
    for (const Case& c : cases()) {
        VlraTestChannel ch;
        EXPECT_EQ(feed(ch, c.stream, c.chunks), c.result) << c.name;
        EXPECT_EQ(ch.messages, c.expected) << c.name;
        EXPECT_EQ(ch.bufferedLength(), c.leftBuffered) << c.name;
    }
}

TEST(Framing, AMessageSplitAtEveryByteBoundaryIsDispatchedOnceWhole) {
    std::string m = VlraBytes(7, "0123456789abcdefghij");
    for (size_t split = 1; split < m.size(); ++split) {
        VlraTestChannel ch;
        ASSERT_EQ(ch.ParseData(m.data(), int(split)), 0);
        EXPECT_TRUE(ch.messages.empty()) << split;
        ASSERT_EQ(ch.ParseData(m.data() + split, int(m.size() - split)), 0);
        ASSERT_EQ(ch.messages.size(), 1u) << split;
        EXPECT_EQ(ch.messages[0], (FramedMessage{7, "0123456789abcdefghij"})) << split;
        EXPECT_EQ(ch.bufferedLength(), 0);
    }
}

TEST(Framing, LengthFieldsNoMessageCanHaveAreProtocolErrors) {
    const int32_t maxPayload = CDataBase::kMaxMessageSize - kVlraHeadSize;
    for (int32_t length : {-12, -11, -1, INT_MIN, INT_MAX, INT_MAX - 11, maxPayload + 1, 2000000000}) {
        VlraTestChannel ch;
        std::string s = VlraHeader(9, length) + std::string(40, 'z');
        EXPECT_EQ(ch.ParseData(s.data(), int(s.size())), FRAME_PROTOCOL_ERROR) << length;
        EXPECT_TRUE(ch.messages.empty()) << length;
        // Nothing of the untrusted stream is kept; a good message afterwards frames normally.
        EXPECT_EQ(ch.bufferedLength(), 0) << length;
        std::string good = VlraBytes(1, "ok");
        EXPECT_EQ(ch.ParseData(good.data(), int(good.size())), 0);
        EXPECT_EQ(ch.messages, (Messages{{1, "ok"}})) << length;
    }
}

TEST(Framing, TheLargestMessageArrivesInThousandByteChunksWithNothingDropped) {
    const int32_t maxPayload = CDataBase::kMaxMessageSize - kVlraHeadSize;
    std::string payload(size_t(maxPayload), '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + (i >> 9));
    std::string stream = VlraBytes(42, payload) + VlraBytes(43, "after");
    VlraTestChannel ch;
    ASSERT_EQ(feed(ch, stream, {1000}), 0);
    ASSERT_EQ(ch.messages.size(), 2u);
    EXPECT_TRUE(ch.messages[0] == (FramedMessage{42, payload}));
    EXPECT_EQ(ch.messages[1], (FramedMessage{43, "after"}));
}

TEST(Framing, OneCallLargerThanTheBufferIsFramedInPieces) {
    std::string stream;
    for (int i = 0; i < 3000; ++i) stream += VlraBytes(i, std::string(size_t(500 + i % 7), char('a' + i % 26)));
    ASSERT_GT(stream.size(), size_t(CDataBase::kRecvBufferSize));
    VlraTestChannel ch;
    ASSERT_EQ(ch.ParseData(stream.data(), int(stream.size())), 0);
    ASSERT_EQ(ch.messages.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(ch.messages[size_t(i)].command, i);
}

TEST(Framing, QuitStopsFramingAtOnce) {
    struct QuitAfterFirst : VlraTestChannel {
        void ParseMsg(void* m) override {
            VlraTestChannel::ParseMsg(m);
            setQuit();
        }
    } ch;
    std::string s = VlraBytes(1, "a") + VlraBytes(2, "b");
    EXPECT_EQ(ch.ParseData(s.data(), int(s.size())), -4);
    EXPECT_EQ(ch.messages, (Messages{{1, "a"}}));
    EXPECT_EQ(ch.ParseData(s.data(), int(s.size())), -4);
}

TEST(Framing, RefusedInput) {
    VlraTestChannel ch;
    EXPECT_EQ(ch.ParseData(nullptr, 5), FRAME_DISCARDED);
    EXPECT_EQ(ch.ParseData("abc", -1), FRAME_DISCARDED);
    EXPECT_EQ(ch.ParseData(nullptr, 0), 0);
}

TEST(MessageHead, BuildsTheHeaderAndRefusesImpossibleLengths) {
    int len = 5;
    char* m = VlraMallocHead(114, len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(len, 17);
    EXPECT_EQ(std::string(m, 12), std::string("\x72\0\0\0VLRA\x05\0\0\0", 12));
    for (int i = 12; i < 17; ++i) EXPECT_EQ(m[i], 0);
    EXPECT_TRUE(VlraCheck(m));
    EXPECT_EQ(VlraTotalLength(m), 17);
    free(m);
    int bad = -1;
    EXPECT_EQ(VlraMallocHead(1, bad), nullptr);
    std::string h = VlraHeader(1, INT_MAX);
    EXPECT_EQ(VlraTotalLength(h.data()), (long long)INT_MAX + 12);
}

}  // namespace
