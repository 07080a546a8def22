// The monitor's judgement of a source without a runtime: the one state
// serve exports for it (from what it knows), what the first bytes of a
// port's answer to a Hello mean, and the probe against small loopback peers
// that answer in other ways.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe.h"
#include "source_state.h"

using namespace orvelin::monitor;

namespace {

TEST(SourceState, OneStateFromWhatIsKnown) {
    const struct {
        SourceFacts f;
        SourceState state;
        const char* name;
    } kCases[] = {
        // listed, connected, ever connected, foreign, any picture, since last picture, watched
        {{true, true, true, false, true, 0.1, 60}, SourceState::kLive, "live"},
        {{true, true, true, false, true, 4.9, 60}, SourceState::kLive, "live"},
        {{true, true, true, false, true, 5.1, 60}, SourceState::kStalled, "stalled"},
        {{true, true, true, false, false, 60, 60}, SourceState::kNoPicturesYet, "no_pictures_yet"},
        {{true, false, false, false, false, 1, 1}, SourceState::kNoPicturesYet, "no_pictures_yet"},  // connecting
        {{true, false, false, false, false, 6, 6}, SourceState::kDown, "down"},  // listed, takes no connection
        {{true, false, true, false, true, 1, 60}, SourceState::kDown, "down"},   // its connection was lost
        {{false, true, true, false, true, 0.1, 60}, SourceState::kDown, "down"},  // left discovery
        {{false, false, true, true, true, 60, 60}, SourceState::kDown, "down"},  // once ours after all
        {{true, false, false, true, false, 1, 1}, SourceState::kIncompatible, "incompatible"},
        {{false, false, false, true, false, 60, 60}, SourceState::kIncompatible, "incompatible"},  // and gone
        {{true, false, false, true, false, 600, 600}, SourceState::kIncompatible, "incompatible"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(StateOf(c.f), c.state) << c.name << " listed " << c.f.listed << " connected " << c.f.connected
                                         << " last " << c.f.since_last_picture_s << " watched " << c.f.watched_s;
        EXPECT_STREQ(StateName(StateOf(c.f)), c.name);
    }
    EXPECT_EQ(kSourceStates.size(), 5u);
}

TEST(PeerProbe, TheFirstBytesOfTheAnswerSayWhoAnswered) {
    const struct {
        const char* bytes;
        AnswerEnd end;
        PeerKind kind;
    } kCases[] = {
        {"ORVT", AnswerEnd::kComplete, PeerKind::kOurs},
        {"ORV", AnswerEnd::kTimedOut, PeerKind::kOurs},  // the rest was on its way
        {"OR", AnswerEnd::kClosed, PeerKind::kForeign},
        {"HTTP", AnswerEnd::kComplete, PeerKind::kForeign},
        {"OX", AnswerEnd::kTimedOut, PeerKind::kForeign},
        {"<", AnswerEnd::kClosed, PeerKind::kForeign},
        {"", AnswerEnd::kTimedOut, PeerKind::kSilent},
        {"", AnswerEnd::kClosed, PeerKind::kClosed},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ClassifyAnswer(reinterpret_cast<const uint8_t*>(c.bytes), std::strlen(c.bytes), c.end), c.kind)
            << "'" << c.bytes << "'";
    }
    EXPECT_TRUE(Incompatible(PeerKind::kForeign));
    EXPECT_TRUE(Incompatible(PeerKind::kSilent));
    for (PeerKind k : {PeerKind::kOurs, PeerKind::kClosed, PeerKind::kUnreachable, PeerKind::kUnknown})
        EXPECT_FALSE(Incompatible(k)) << PeerKindText(k);
}

TEST(PeerProbe, TheHelloIsVersionOneWithItsLength) {
    uint8_t out[64];
    const size_t n = EncodeProbeHello(out, sizeof(out));
    ASSERT_GT(n, 18u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "ORVT");
    EXPECT_EQ(out[4], 1);  // version
    EXPECT_EQ(out[5], 1);  // Hello
    EXPECT_EQ(out[6] | out[7], 0);
    const uint32_t length = out[8] | out[9] << 8 | out[10] << 16 | static_cast<uint32_t>(out[11]) << 24;
    EXPECT_EQ(length, n - 12);
    EXPECT_EQ(out[16] | out[17] << 8, static_cast<int>(n - 18));
    EXPECT_EQ(EncodeProbeHello(out, 20), 0u) << "too little room";
}

// A loopback peer that answers every connection its way.
enum class Answer { kWelcomeStart, kHttp, kNothing, kClose };
class LoopbackPeer {
public:
    explicit LoopbackPeer(Answer a) : answer_(a) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(at);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(fd_, 4) != 0) return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackPeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void Serve() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char hello[64];
        (void)!recv(c, hello, sizeof(hello), 0);
        const char* text = answer_ == Answer::kWelcomeStart ? "ORVT\x01\x02" : answer_ == Answer::kHttp ? "HTTP/1.1 400 Bad Request\r\n\r\n" : "";
        if (*text) (void)!send(c, text, std::strlen(text), MSG_NOSIGNAL);
        if (answer_ == Answer::kNothing) {
            char rest[16];
            (void)!recv(c, rest, sizeof(rest), 0);  // until the probe gives up and closes
        }
        close(c);
    }
    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(PeerProbe, AnswersOfLoopbackPeers) {
    const struct {
        Answer answer;
        PeerKind kind;
    } kCases[] = {
        {Answer::kWelcomeStart, PeerKind::kOurs},
        {Answer::kHttp, PeerKind::kForeign},
        {Answer::kNothing, PeerKind::kSilent},
        {Answer::kClose, PeerKind::kClosed},
    };
    for (const auto& c : kCases) {
        LoopbackPeer peer(c.answer);
        EXPECT_EQ(ProbePeer(peer.Url(), 1000, 500), c.kind) << PeerKindText(c.kind);
    }
    // A port nobody listens on (one just closed), and no address at all.
    std::string url;
    {
        LoopbackPeer closed(Answer::kClose);
        url = closed.Url();
    }
    EXPECT_EQ(ProbePeer(url, 1000, 500), PeerKind::kUnreachable);
    EXPECT_EQ(ProbePeer("not an address", 1000, 500), PeerKind::kUnreachable);
}

TEST(PeerProbe, TheCheckRunsOnItsOwnThreadAndCanBeCancelled) {
    LoopbackPeer peer(Answer::kNothing);  // would hold the probe for the whole handshake time
    const auto start = std::chrono::steady_clock::now();
    {
        PeerCheck check;
        EXPECT_TRUE(check.Start(peer.Url()));
        EXPECT_FALSE(check.Start(peer.Url())) << "one probe at a time";
        EXPECT_EQ(check.Last(), PeerKind::kUnknown);
    }  // the destructor cancels it
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    LoopbackPeer http(Answer::kHttp);
    PeerCheck check;
    ASSERT_TRUE(check.Start(http.Url()));
    for (int i = 0; i < 100 && check.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(check.Last(), PeerKind::kForeign);
}

}  // namespace
