// What a receiver maps when a peer of this machine offers a ring: only a
// sealed memory file of its own user, offered as a descriptor path. A table
// of hostile and broken files, each refused for its own reason; and, end to
// end, a FIFO offered to a live receiver neither hangs its network thread nor
// its destruction. Registered twice: as the user the tests run as (root) and
// as an unprivileged user (nobody), so that the owner check meets a file it
// really does not own either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "net/tcp.h"
#include "transport/protocol.h"
#include "transport/ring.h"

using namespace testing_transport;
using namespace ndirt::transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

constexpr uint32_t kSlots = 2;
constexpr uint64_t kSlotSize = 4096;
constexpr uint64_t kTotal = kSlots * kSlotSize;

std::string FdPath(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

// A scratch folder (removed with what is in it).
class Scratch {
public:
    Scratch() {
        char tmp[] = "/tmp/orvelin-ring-files-XXXXXX";
        if (mkdtemp(tmp)) dir_ = tmp;
    }
    ~Scratch() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    bool Ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// A memory file of `size` bytes, mode `mode`, with `seals` added.
int MemoryFile(uint64_t size, mode_t mode, unsigned seals) {
    const int fd = memfd_create("orvelin-ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fchmod(fd, mode) != 0 ||
        (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr unsigned kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// One case: makes what is offered (descriptors it opens go in *fds), and
// returns the path to offer; "" when it could not be made.
struct FileCase {
    const char* name;
    std::function<std::string(const Scratch&, std::vector<int>*)> make;
    const char* refused_for;  // part of the reason; nullptr: mapped
};

std::vector<FileCase> Cases() {
    return {
        {"SealedMemoryFile",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal, 0600, kSealed);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         nullptr},
        {"Fifo",
         [](const Scratch& s, std::vector<int>* fds) {
             if (mkfifo(s.Path("fifo").c_str(), 0600) != 0) return std::string();
             const int fd = open(s.Path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "not a regular file"},
        {"Symlink",
         [](const Scratch& s, std::vector<int>* fds) {
             const int target = MemoryFile(kTotal, 0600, kSealed);
             fds->push_back(target);
             if (target < 0 || symlink(FdPath(target).c_str(), s.Path("link").c_str()) != 0) return std::string();
             const int fd = open(s.Path("link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "not a regular file"},
        {"HardLinkedFile",
         [](const Scratch& s, std::vector<int>* fds) {
             const int fd = open(s.Path("file").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             fds->push_back(fd);
             if (fd < 0 || ftruncate(fd, kTotal) != 0 || link(s.Path("file").c_str(), s.Path("file2").c_str()) != 0)
                 return std::string();
             return FdPath(fd);
         },
         "2 links"},
        {"FileWithAName",
         [](const Scratch& s, std::vector<int>* fds) {
             const int fd = open(s.Path("file").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             fds->push_back(fd);
             if (fd < 0 || ftruncate(fd, kTotal) != 0) return std::string();
             return FdPath(fd);
         },
         "1 links"},
        {"OtherOwner",
         [](const Scratch&, std::vector<int>* fds) {
             int fd = -1;
             if (geteuid() == 0) {
                 // As root: a perfect ring but for its owner.
                 fd = MemoryFile(kTotal, 0600, kSealed);
                 if (fd >= 0 && fchown(fd, 65534, 65534) != 0) return std::string();
             } else {
                 // Unprivileged: a file of root's (this program's own file).
                 fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
                 struct stat st {};
                 if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid == geteuid())) return std::string();
             }
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "not this user's file"},
        {"OpenToOthers",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal, 0644, kSealed);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "open to others"},
        // One that could be cut short while mapped.
        {"NotSealed",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal, 0600, 0);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "not sealed"},
        {"SealedAgainstShrinkingOnly",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal, 0600, F_SEAL_SHRINK);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "not sealed"},
        {"Smaller",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal - kSlotSize, 0600, kSealed);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "size 4096 where 8192"},
        {"Larger",
         [](const Scratch&, std::vector<int>* fds) {
             const int fd = MemoryFile(kTotal + kSlotSize, 0600, kSealed);
             fds->push_back(fd);
             return fd < 0 ? std::string() : FdPath(fd);
         },
         "size 12288 where 8192"},
        // Ring files with a name (an older sender's, or one under Wine): a
        // FIFO there is never opened.
        {"FifoWithARingName",
         [](const Scratch&, std::vector<int>*) {
             const std::string path = std::string(kRingDir) + "/" + kRingPrefix + std::to_string(getpid()) + "-" +
                                      std::string(32, 'f');
             unlink(path.c_str());
             return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
         },
         "a ring file with a name"},
        {"NotARingPath",
         [](const Scratch&, std::vector<int>*) { return std::string("/etc/passwd"); },
         "not a ring's path"},
        {"DescriptorOfAnotherProcess",
         [](const Scratch&, std::vector<int>*) { return std::string("/proc/1/fd/0"); },
         ""},  // refused (not ours, or not even visible): any reason
    };
}

}  // namespace

class RingFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(RingFiles, OnlyASealedMemoryFileOfOursIsMapped) {
    const FileCase& c = GetParam();
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    std::vector<int> fds;
    const std::string path = c.make(scratch, &fds);
    ASSERT_FALSE(path.empty()) << "the case could not be made: " << std::strerror(errno);
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<RingView> v = RingView::Open(path, kSlots, kSlotSize, &why);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (!c.refused_for) {
        ASSERT_TRUE(v) << why;
        EXPECT_EQ(v->Size(), kTotal);
        EXPECT_EQ(v->Base()[kTotal - 1], 0);  // every byte readable
    } else {
        EXPECT_FALSE(v);
        EXPECT_NE(why.find(c.refused_for), std::string::npos) << why;
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (std::string(c.name) == "FifoWithARingName") unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ring, RingFiles, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// A sender's ring is what a receiver maps: it cannot be cut short, so a
// mapping of it stays whole.
TEST(RingFiles, TheSendersRingCannotBeCutShort) {
    std::string why;
    auto ring = RingWriter::Create(kRingDir, kSlots, kSlotSize, &why);
    ASSERT_TRUE(ring) << why;
    std::memset(ring->Slot(1), 0x5A, kSlotSize);
    auto view = RingView::Open(ring->Path(), kSlots, kSlotSize, &why);
    ASSERT_TRUE(view) << why;
    const int fd = open(ring->Path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(ftruncate(fd, 0), 0);
    close(fd);
    EXPECT_EQ(view->Base()[kTotal - 1], 0x5A);
}

// ---- End to end: a receiver offered a FIFO ----

namespace {

class NoBodies : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t) override { return nullptr; }
};

bool ReadKind(TcpSocket& s, Kind kind, Message* m) {
    SocketSource src(s);
    NoBodies none;
    for (int i = 0; i < 50; ++i) {
        if (ReadMessage(src, Role::Sender, none, m, 5000, 5000) != ReadStatus::Ok) return false;
        if (m->kind == kind) return true;
    }
    return false;
}

}  // namespace

struct FifoCase {
    const char* name;
    bool ring_name;  // at a ring file's path, else behind a descriptor path
};

class RingFifo : public ::testing::TestWithParam<FifoCase> {};

// The receiver answers 0 at once, keeps its connection, and is destroyed
// promptly: nothing waits for a writer that never comes.
TEST_P(RingFifo, RefusedWithoutWaiting) {
    const FifoCase c = GetParam();
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    std::string path;
    int fd = -1;
    if (c.ring_name) {
        path = std::string(kRingDir) + "/" + kRingPrefix + std::to_string(getpid()) + "-" + std::string(32, 'e');
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
        ASSERT_EQ(mkfifo(scratch.Path("fifo").c_str(), 0600), 0);
        fd = open(scratch.Path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        path = FdPath(fd);
    }
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    ReceiverOptions ro;
    ro.machine = "RINGBOX";
    ro.keepalive_ms = 100;
    NDIlib_recv_create_v3_t settings{};
    const std::string address = Address(port);
    settings.source_to_connect_to.p_url_address = address.c_str();
    auto recv = std::make_unique<Receiver>(settings, ro);
    TcpSocket peer;
    ASSERT_EQ(listener.Accept(&peer, 5000), IoResult::Ok);
    Message m;
    ASSERT_TRUE(ReadKind(peer, Kind::Hello, &m));
    ASSERT_EQ(m.caps & kCapRing, kCapRing);
    uint8_t buf[kHeaderSize + kMaxFixed];
    ASSERT_EQ(peer.WriteAll(buf, EncodeWelcome2(buf, "RINGBOX (fifo)", "RINGBOX"), 1000), IoResult::Ok);
    RingInfo info;
    info.generation = 1;
    info.slots = kSlots;
    info.slot_size = kSlotSize;
    std::snprintf(info.path, sizeof info.path, "%s", path.c_str());
    ASSERT_EQ(peer.WriteAll(buf, EncodeRingOffer(buf, info), 1000), IoResult::Ok);
    ASSERT_TRUE(ReadKind(peer, Kind::RingReply, &m)) << "no answer to the offer";
    EXPECT_FALSE(m.ok);
    const auto start = std::chrono::steady_clock::now();
    recv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (fd >= 0) close(fd);
    if (c.ring_name) unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ring, RingFifo,
                         ::testing::Values(FifoCase{"AtARingName", true}, FifoCase{"BehindADescriptor", false}),
                         [](const ::testing::TestParamInfo<FifoCase>& i) { return std::string(i.param.name); });
