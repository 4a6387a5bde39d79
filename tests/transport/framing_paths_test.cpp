// The two ways a channel frames: through the header shape its session declares (what every
// session uses), and through the virtual operations alone. Random streams with garbage, split
// anywhere, must come out the same both ways, for both header families. And RecvData, which takes
// bytes straight into the receive buffer, with the largest message there can be.
#include "mjpeg/MJHead.h"
#include "support/loopback.h"
#include "support/vlra_test_channel.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

// The legacy family's control header, framed either way.
class MjTestChannel : public CDataBase {
public:
    explicit MjTestChannel(bool shaped) : CDataBase(nullptr) {
        if (shaped) setFrameShape(kMJControlFrameShape);
    }
    void ParseMsg(void* message) override {
        const char* m = static_cast<const char*>(message);
        messages.push_back({MJOperation(m), std::string(m + kMJHeadSize, size_t(MJTotalLength(m) - kMJHeadSize))});
    }
    int GetConterMsgHeadSize() override { return kMJHeadSize; }
    bool CheckDataString(void* at) override { return MJCheck(at, kMJControlMagic); }
    long long GetDataLength(void* at) override { return MJTotalLength(at); }
    char* mallocCtlHead(int command, int& length) override { return MJMallocHead(kMJControlMagic, command, length); }

    std::vector<FramedMessage> messages;
};

std::string MjBytes(int code, const std::string& payload) {
    int len = int(payload.size());
    char* m = MJMallocHead(kMJControlMagic, code, len);
    std::memcpy(m + kMJHeadSize, payload.data(), payload.size());
    std::string out(m, size_t(len));
    free(m);
    return out;
}

// Messages of many sizes (empty payloads too) with garbage between them: stray bytes, pieces of
// the magic, and now and then a header whose length no message can have.
std::string RandomStream(std::mt19937& rng, bool mj) {
    const std::string magic = mj ? "MO_O" : "VLRA";
    std::string s;
    int items = int(rng() % 60) + 1;
    for (int i = 0; i < items; ++i) {
        switch (rng() % 8) {
        case 0:
            for (int k = int(rng() % 40); k > 0; --k) s.push_back(char(rng()));
            break;
        case 1:
            s += magic.substr(0, rng() % 4);
            break;
        case 2:
            if (rng() % 6 == 0) {
                // A header claiming a length no message can have.
                std::string h = mj ? MjBytes(3, "") : VlraHeader(3, 0);
                WriteLE32(&h[mj ? 15 : 8], uint32_t(rng() % 2 ? 0xfffffff0u : 2000000u));
                s += h;
            }
            break;
        default: {
            size_t n = rng() % 4 == 0 ? rng() % 5000 : rng() % 120;
            std::string payload(n, '\0');
            for (char& c : payload) c = char(rng());
            int code = int(rng() % 300);
            s += mj ? MjBytes(code, payload) : VlraBytes(code, payload);
        }
        }
    }
    return s;
}

template <class Channel, class Messages>
void Feed(Channel& ch, const std::string& s, const std::vector<size_t>& cuts, std::vector<int>& results,
          std::vector<int>& buffered, Messages& out) {
    size_t at = 0;
    for (size_t cut : cuts) {
        size_t n = std::min(cut, s.size() - at);
        results.push_back(ch.ParseData(s.data() + at, int(n)));
        buffered.push_back(ch.bufferedLength());
        at += n;
        if (at == s.size()) break;
    }
    out = ch.messages;
}

TEST(FramingPaths, ShapeAndOperationsFrameEveryStreamAlike) {
    std::mt19937 rng(20240521);
    for (int round = 0; round < 300; ++round) {
        bool mj = round % 2 == 1;
        // Several streams one after another through the same channels: state carries over.
        std::string s;
        for (int k = 0; k < 3; ++k) s += RandomStream(rng, mj);
        std::vector<size_t> cuts;
        for (size_t total = 0; total < s.size();) {
            size_t c = rng() % 3 == 0 ? rng() % 4000 + 1 : rng() % 64 + 1;
            cuts.push_back(c);
            total += c;
        }
        std::vector<int> r1, r2, b1, b2;
        std::vector<FramedMessage> m1, m2;
        if (mj) {
            MjTestChannel shaped(true), plain(false);
            Feed(shaped, s, cuts, r1, b1, m1);
            Feed(plain, s, cuts, r2, b2, m2);
        } else {
            VlraTestChannel shaped(nullptr, true, true), plain(nullptr, true, false);
            Feed(shaped, s, cuts, r1, b1, m1);
            Feed(plain, s, cuts, r2, b2, m2);
        }
        ASSERT_EQ(r1, r2) << "round " << round;
        ASSERT_EQ(b1, b2) << "round " << round;
        ASSERT_EQ(m1.size(), m2.size()) << "round " << round;
        ASSERT_TRUE(m1 == m2) << "round " << round;
    }
}

TEST(FramingPaths, RecvDataTakesTheLargestMessageWholeBehindSmallOnes) {
    TcpListener listener;
    VlraTestChannel ch;
    ASSERT_TRUE(ch.connectLoopback(listener.port()));
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // Small messages first, so that the big one starts anywhere but the front of the buffer.
    const int32_t maxPayload = CDataBase::kMaxMessageSize - kVlraHeadSize;
    std::string big(size_t(maxPayload), '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 11));
    std::string stream;
    for (int i = 0; i < 300; ++i) stream += VlraBytes(i, std::string(size_t(i % 97), char('a' + i % 26)));
    stream += VlraBytes(1000, big) + VlraBytes(1001, big) + VlraBytes(1002, "after");
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size();) {
            ssize_t n = write(peer, stream.data() + at, std::min<size_t>(65536, stream.size() - at));
            if (n <= 0) break;
            at += size_t(n);
        }
    });
    char chunk[CDataBase::kChunkSize];
    auto t0 = std::chrono::steady_clock::now();
    while (ch.messages.size() < 303 && SecondsSince(t0) < 30) {
        int counter = 0;
        ASSERT_GE(ch.RecvData(chunk, counter), 0);
    }
    writer.join();
    close(peer);
    ASSERT_EQ(ch.messages.size(), 303u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ch.messages[size_t(i)].command, i);
    EXPECT_TRUE(ch.messages[300] == (FramedMessage{1000, big}));
    EXPECT_TRUE(ch.messages[301] == (FramedMessage{1001, big}));
    EXPECT_EQ(ch.messages[302], (FramedMessage{1002, "after"}));
    EXPECT_EQ(ch.bufferedLength(), 0);
}

}  // namespace
