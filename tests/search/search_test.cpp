// The LAN search against the virtual camera's responder: on loopback through the target seam,
// and with a real broadcast between two network namespaces the test makes itself.
#include "SearchResponder.h"

#include "search/Search.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using camsim::SearchAnswer;
using camsim::SearchResponder;

// Collects what the search's callback reports so the test can check it afterwards: answers holds
// each answer body as a string, and progress holds each length reported with id 100, in arrival
// order.
struct Collector {
    // Held for the whole of each callback, so two callbacks never touch the vectors at once.
    std::mutex lock;
    std::vector<std::string> answers;
    std::vector<int> progress;
    int stopAfter = 0;  // return -4 after this many answers (0: never)
    // Atomic because runSearch polls it from the test thread while the callback sets it. It turns
    // true on the final progress call (length 0) or when stopAfter is reached.
    std::atomic<bool> finished{false};

    // id 1 carries an answer body of length bytes, and id 100 carries a progress value with null
    // data. Other ids are ignored and get 0. Returning -4 asks the search to stop; 0 lets it go
    // on.
    static int callback(int id, void* data, int length, void* user) {
        auto* c = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> g(c->lock);
        if (id == 1) {
            c->answers.emplace_back(static_cast<char*>(data), size_t(length));
            // Reads one byte past the body, so the search must hand over a buffer of at least
            // length + 1 bytes with a zero there.
            EXPECT_EQ(static_cast<char*>(data)[length], 0) << "answer bodies come terminated";
            // With stopAfter 2, the second answer returns -4 and marks the run finished.
            if (c->stopAfter && int(c->answers.size()) >= c->stopAfter) {
                c->finished = true;
                return -4;
            }
        } else if (id == 100) {
            EXPECT_EQ(data, nullptr);
            c->progress.push_back(length);
            // A progress length of 0 is the search's last call and ends the wait in runSearch.
            if (length == 0) c->finished = true;
        }
        return 0;
    }
};

// Runs one search to its end (or to a stop the callback asks for).
void runSearch(CDevSearch& s, Collector& c, int durationMs, bool repeat) {
    s.StartSearch(&Collector::callback, &c, durationMs, repeat);
    // The deadline allows 10 s beyond the duration, so a search that never makes its final call
    // fails the checks instead of hanging. Polling is every 5 ms, and StopSearch runs whether or
    // not the finish was seen.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs + 10000);
    while (!c.finished && std::chrono::steady_clock::now() < end) usleep(5000);
    s.StopSearch();
}

TEST(SearchRequest, IsTheTwentySevenByteDatagram) {
    unsigned char req[CDevSearch::kRequestSize];
    CDevSearch::BuildRequest(req);
    // The built request must match this array byte for byte.
    const unsigned char expected[27] = {'M', 'O', '_', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        4,   0,   0,   0,   4, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(req, expected, 27), 0);
}

TEST(Search, AnswerKindsOnLoopback) {
    struct Case {
        SearchAnswer kind;
        size_t answers;
    };
    // Expected number of delivered answers per kind: Twice gives two, WrongLength none, and every
    // other kind one.
    const Case cases[] = {{SearchAnswer::Normal, 1},     {SearchAnswer::Garbage, 1}, {SearchAnswer::Split, 1},
                          {SearchAnswer::Twice, 2},      {SearchAnswer::EmptyFirst, 1},
                          {SearchAnswer::WrongLength, 0}};
    for (const Case& k : cases) {
        // Each case gets a fresh responder and search, so one kind's leftovers cannot reach the
        // next.
        SearchResponder cam;
        cam.setIdentity("00C0FFEE0001", "Camera One");
        cam.setAnswer(k.kind);
        ASSERT_TRUE(cam.start());
        CDevSearch s;
        s.setTarget("127.0.0.1", cam.port());
        Collector c;
        runSearch(s, c, 700, false);
        EXPECT_EQ(c.answers.size(), k.answers) << int(k.kind);
        // Every delivered answer must equal the body the responder built, however it was sent.
        for (auto& a : c.answers) EXPECT_EQ(a, cam.body()) << int(k.kind);
        // Sent once, and an empty datagram did not start the search over.
        EXPECT_EQ(cam.requestsSeen(), 1) << int(k.kind);
        ASSERT_FALSE(c.progress.empty());
        EXPECT_EQ(c.progress.back(), 0);
        // Progress values may stay the same or fall but never rise, and the last one is 0.
        for (size_t i = 1; i < c.progress.size(); ++i) EXPECT_LE(c.progress[i], c.progress[i - 1]);
    }
}

TEST(Search, EveryAnswerGenerationIsDelivered) {
    // Three body lengths; each must arrive whole as exactly one answer of that length.
    for (int len : {106, 98, 65}) {
        SearchResponder cam;
        cam.setIdentity("00C0FFEE0002", "Camera Two", len);
        ASSERT_TRUE(cam.start());
        CDevSearch s;
        s.setTarget("127.0.0.1", cam.port());
        Collector c;
        runSearch(s, c, 500, false);
        ASSERT_EQ(c.answers.size(), 1u) << len;
        EXPECT_EQ(c.answers[0].size(), size_t(len));
    }
}

TEST(Search, ZeroDurationEndsAtOnceAndMinusFourEndsWithoutTheFinalCall) {
    {
        SearchResponder quiet;
        ASSERT_TRUE(quiet.start());
        CDevSearch s;
        s.setTarget("127.0.0.1", quiet.port());
        Collector c;
        // With zero duration the only callback is a single progress call with 0.
        runSearch(s, c, 0, false);
        EXPECT_EQ(c.progress, std::vector<int>{0});
        // Waits 100 ms so that a request sent late would still be counted.
        usleep(100 * 1000);
        EXPECT_EQ(quiet.requestsSeen(), 0) << "a search of no duration asks nobody";
    }
    SearchResponder cam;
    cam.setAnswer(SearchAnswer::Twice);
    ASSERT_TRUE(cam.start());
    CDevSearch s;
    s.setTarget("127.0.0.1", cam.port());
    Collector c;
    // Twice sends two answers. Returning -4 on the first must keep the second from being delivered
    // and skip the final progress call with 0.
    c.stopAfter = 1;
    runSearch(s, c, 3000, false);
    EXPECT_EQ(c.answers.size(), 1u);
    EXPECT_TRUE(c.progress.empty() || c.progress.back() != 0);
}

TEST(SearchTarget, AnAddressThatIsNotDottedIpv4IsRefusedAndNeverBecomesABroadcast) {
    SearchResponder cam;
    ASSERT_TRUE(cam.start());
    CDevSearch s;
    // A valid target is set first, so the refusals below have one to leave in place.
    ASSERT_TRUE(s.setTarget("127.0.0.1", cam.port()));
    // An empty string, too few or too many parts, a host name and an out-of-range part are each
    // refused.
    for (const char* bad : {"", "127.0.0", "127.0.0.1.5", "camera.local", "256.1.1.1"}) EXPECT_FALSE(s.setTarget(bad, 10000)) << bad;
    EXPECT_FALSE(s.setTarget(nullptr, 10000));
    // The earlier target still stands.
    Collector c;
    runSearch(s, c, 500, false);
    // Exactly one request reaching the responder shows the search still aims at the first target.
    EXPECT_EQ(cam.requestsSeen(), 1);
}

TEST(Search, StopEndsALongSearchPromptly) {
    CDevSearch s;
    // No responder is started here. The search runs in repeat mode with a 60 s duration, and
    // StopSearch must still return within 2 s.
    s.setTarget("127.0.0.1", 9);
    Collector c;
    s.StartSearch(&Collector::callback, &c, 60000, true);
    // Lets the search get going before it is stopped.
    usleep(200 * 1000);
    auto t0 = std::chrono::steady_clock::now();
    s.StopSearch();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

TEST(SearchFraming, SendersDoNotCorruptEachOther) {
    SearchResponder cam;
    cam.setIdentity("00C0FFEE0003", "Camera Three");
    // A 23-byte header starting with the same four characters, with two bytes set, is put before
    // the body to form one answer datagram.
    std::string d(23, '\0');
    std::memcpy(&d[0], "MO_I", 4);
    d[4] = 1;
    d[15] = 106;
    std::string answer = d + cam.body();
    Collector c;
    CDevSearch s;
    s.setTarget("127.0.0.1", 9);
    s.StartSearch(&Collector::callback, &c, 0, false);  // only to bind the callback
    s.StopSearch();
    // Clears anything the brief search may have reported, so only the direct calls below are
    // counted.
    c.answers.clear();
    // Only the addresses are set. ParseDatagram must keep each sender's partial answer apart.
    sockaddr_in a{}, b{};
    a.sin_addr.s_addr = htonl(0x7f000002);
    b.sin_addr.s_addr = htonl(0x7f000003);
    // A's answer comes in two pieces; B's garbage arrives in between.
    EXPECT_EQ(s.ParseDatagram(a, answer.data(), 50), 0);
    EXPECT_EQ(s.ParseDatagram(b, "MO_I\x01garbage-garbage-garbage-garbage", 36), 0);
    EXPECT_EQ(s.ParseDatagram(a, answer.data() + 50, int(answer.size() - 50)), 0);
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0], cam.body());
}

// Two network namespaces joined by a veth pair: the search broadcasts from one, the camera
// answers from the other. Nothing leaves the pair.
class NetnsPair {
public:
    // Builds both namespaces and the veth pair in one shell script. set -e stops at the first
    // failing command, and a non-zero status leaves ok() false so the tests skip.
    NetnsPair() {
        char name[32];
        // The process id in the names keeps concurrent test processes from clashing.
        std::snprintf(name, sizeof name, "kv%d", int(getpid() % 100000));
        a_ = std::string(name) + "a";
        b_ = std::string(name) + "b";
        // The last command routes the all-ones broadcast address out through A's veth end, so the
        // search's broadcast travels over the pair.
        std::string script = "set -e; ip netns add " + a_ + "; ip netns add " + b_ +
                             "; ip link add " + a_ + "v type veth peer name " + b_ + "v" +
                             "; ip link set " + a_ + "v netns " + a_ + "; ip link set " + b_ + "v netns " + b_ +
                             "; ip -n " + a_ + " addr add 10.213.77.1/24 dev " + a_ + "v" +
                             "; ip -n " + b_ + " addr add 10.213.77.2/24 dev " + b_ + "v" +
                             "; ip -n " + a_ + " link set " + a_ + "v up; ip -n " + b_ + " link set " + b_ + "v up" +
                             "; ip -n " + a_ + " link set lo up; ip -n " + b_ + " link set lo up" +
                             "; ip -n " + a_ + " route add 255.255.255.255 dev " + a_ + "v";
        int status = -1;
        // stderr is merged into the captured text, which error() reports when setup fails.
        error_ = RunCommand("(" + script + ") 2>&1", &status);
        ok_ = status == 0;
    }
    // Errors are discarded so that a half-made pair is still torn down without noise.
    ~NetnsPair() { RunCommand("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null"); }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Runs fn on a thread that lives in the namespace (threads it starts stay there too).
    void runIn(const std::string& ns, const std::function<void()>& fn) {
        // setns moves only the calling thread, which is why fn runs on a fresh thread rather than
        // the test's own. Joining before returning keeps the captured references valid. A failed
        // open or setns ends the thread before fn runs.
        std::thread t([&] {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            fn();
        });
        t.join();
    }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_, error_;
    bool ok_ = false;
};

TEST(SearchBroadcast, ReachesACameraInAnotherNamespace) {
    NetnsPair net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here: " << net.error();
    SearchResponder cam;
    cam.setIdentity("00C0FFEE00BC", "Broadcast Cam");
    bool bound = false;
    // The responder binds on all addresses at the search port inside namespace b.
    net.runIn(net.b(), [&] { bound = cam.start("0.0.0.0", CDevSearch::kSearchPort); });
    ASSERT_TRUE(bound);
    Collector c;
    net.runIn(net.a(), [&] {
        CDevSearch s;  // aimed at 255.255.255.255:10000, as in production
        // Runs to its end inside a; c is read only after the thread is joined.
        runSearch(s, c, 1500, false);
    });
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0], cam.body());
    EXPECT_EQ(cam.requestsSeen(), 1);
}

TEST(SearchBroadcast, RepeatModeAsksFirstAboutFiveSecondsAfterTheStart) {
    NetnsPair net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here: " << net.error();
    SearchResponder cam;
    cam.setIdentity("00C0FFEE00BD", "Repeat Cam");
    bool bound = false;
    net.runIn(net.b(), [&] { bound = cam.start("0.0.0.0", CDevSearch::kSearchPort); });
    ASSERT_TRUE(bound);
    Collector c;
    int64_t startMs = 0;
    net.runIn(net.a(), [&] {
        CDevSearch s;
        // startMs comes from steady_clock, so the responder's requestTimes must use the same clock
        // for the difference to mean anything.
        startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        // The test expects exactly one request during these 6.5 s.
        runSearch(s, c, 6500, true);
    });
    // Nothing at the start; one request after 5 s, answered within the search.
    std::vector<int64_t> times = cam.requestTimes();
    ASSERT_EQ(times.size(), 1u);
    // Allows up to 100 ms early against the expected 5 s.
    EXPECT_GE(times[0] - startMs, 4900);
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0], cam.body());
}

}  // namespace
