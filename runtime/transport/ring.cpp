#include "transport/ring.h"

#include <memory>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ndirt::transport {

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kHexDigits = 32;  // 128 random bits in every name

bool AllOf(const std::string& s, size_t from, size_t to, const char* set) {
    if (from >= to || to > s.size()) return false;
    for (size_t i = from; i < to; ++i)
        if (!std::strchr(set, s[i])) return false;
    return true;
}

[[maybe_unused]] bool SizeOk(uint32_t slots, uint64_t slot_size) {
    return slots >= 1 && slots <= 64 && slot_size >= 1 && slot_size <= (uint64_t{1} << 40) / slots;
}

#ifndef _WIN32
std::string LastError(const std::string& what) { return what + ": " + std::strerror(errno); }
#endif

}  // namespace

bool SameMachine(const std::string& a, const std::string& b) {
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

uint64_t SlotSizeFor(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

bool IsRingPath(const std::string& path) {
    const std::string start = std::string(kRingDir) + "/" + kRingPrefix;
    if (path.compare(0, start.size(), start) != 0) return false;
    size_t i = start.size();
    if (i < path.size() && path[i] == 'w') ++i;  // made under Wine
    const size_t dash = path.find('-', i);
    if (dash == std::string::npos || dash - i > 10 || !AllOf(path, i, dash, "0123456789")) return false;
    return path.size() == dash + 1 + kHexDigits && AllOf(path, dash + 1, path.size(), "0123456789abcdef");
}

#ifdef _WIN32

// No rings under Wine: a ring with a name can be cut short while mapped, and
// a receiver there could not check what it maps (seals, owner, links) as a
// native one does. Connections with a Windows end stay on TCP.
struct RingWriter::Native {};
struct RingView::Native {};

std::unique_ptr<RingWriter> RingWriter::Create(const std::string&, uint32_t, uint64_t, std::string* why) {
    return *why = "no shared-memory rings in the Windows build", nullptr;
}

RingWriter::~RingWriter() = default;

std::shared_ptr<RingView> RingView::Open(const std::string& path, uint32_t, uint64_t, std::string* why) {
    return *why = "rings are not mapped in the Windows build: " + path, nullptr;
}

RingView::~RingView() = default;

int RemoveStaleRings(const std::string&) { return 0; }

#else

struct RingWriter::Native {
    size_t mapped = 0;
    int fd = -1;  // the memory file: kept open, since its path names this descriptor
};
struct RingView::Native {
    size_t mapped = 0;
};

namespace {

constexpr unsigned kRingSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// "/proc/<pid>/fd/<n>": the process id and descriptor, or false.
bool ParseDescriptorPath(const std::string& path, long* pid, long* fd) {
    const std::string start = "/proc/";
    if (path.compare(0, start.size(), start) != 0) return false;
    const size_t slash = path.find('/', start.size());
    if (slash == std::string::npos || slash - start.size() > 10 || !AllOf(path, start.size(), slash, "0123456789"))
        return false;
    const std::string mid = "/fd/";
    if (path.compare(slash, mid.size(), mid) != 0) return false;
    const size_t n = slash + mid.size();
    if (path.size() - n > 10 || !AllOf(path, n, path.size(), "0123456789")) return false;
    *pid = std::strtol(path.c_str() + start.size(), nullptr, 10);
    *fd = std::strtol(path.c_str() + n, nullptr, 10);
    return *pid > 0 && *fd >= 0;
}

// What a ring's memory file must be, as fstat and the seals show it: an
// anonymous (no name, so no links) regular file of this user, owner-only,
// that can neither shrink nor grow, exactly `total` long. "" when it is.
std::string CheckRingFile(const struct stat& st, int fd, uint64_t total) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "not this user's file (owner " + std::to_string(st.st_uid) + ")";
    if (st.st_nlink != 0) return "a file with a name (" + std::to_string(st.st_nlink) + " links), not a memory file";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return "open to others (mode " + std::string(mode) + ")";
    }
    if (fd >= 0) {
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (static_cast<unsigned>(seals) & kRingSeals) != kRingSeals)
            return "not sealed against shrinking and growing";
    }
    if (static_cast<uint64_t>(st.st_size) != total)
        return "size " + std::to_string(st.st_size) + " where " + std::to_string(total) + " was offered";
    return {};
}

}  // namespace

// A sealed memory file (memfd): it cannot be shrunk or grown while any
// process has it mapped, it has no name in any directory, and it goes with
// the last descriptor and mapping (a killed sender leaves nothing behind).
// The receiver opens it through this process's descriptor in /proc, which
// only processes of the same user may do.
std::unique_ptr<RingWriter> RingWriter::Create(const std::string&, uint32_t slots, uint64_t slot_size,
                                               std::string* why) {
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    std::unique_ptr<RingWriter> r(new RingWriter());
    r->native_ = std::make_unique<Native>();
    const uint64_t total = slots * slot_size;
    const int fd = memfd_create(kRingPrefix, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return *why = LastError("memfd_create"), nullptr;
    r->native_->fd = fd;
    // Reserve the memory now: a full tmpfs fails here, not as a fault later.
    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    if (err == 0 && ftruncate(fd, static_cast<off_t>(total)) != 0) err = errno;
    if (err == 0) err = posix_fallocate(fd, 0, static_cast<off_t>(total));
    if (err == 0 && fcntl(fd, F_ADD_SEALS, kRingSeals | F_SEAL_SEAL) != 0) err = errno;
    if (err != 0) {
        errno = err;
        return *why = LastError("making the ring's memory file"), nullptr;
    }
#ifdef MAP_POPULATE
    const int populate = MAP_POPULATE;  // no page faults on the first pictures
#else
    const int populate = 0;
#endif
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0);
    if (p == MAP_FAILED) return *why = LastError("mmap"), nullptr;
    r->base_ = static_cast<uint8_t*>(p);
    r->native_->mapped = total;
    r->slots_ = slots;
    r->slot_size_ = slot_size;
    r->path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    return r;
}

RingWriter::~RingWriter() {
    if (base_) munmap(base_, native_->mapped);
    if (native_ && native_->fd >= 0) close(native_->fd);
}

std::shared_ptr<RingView> RingView::Open(const std::string& path, uint32_t slots, uint64_t slot_size,
                                         std::string* why) {
    long pid = 0, number = 0;
    if (!ParseDescriptorPath(path, &pid, &number)) {
        // Files with a name (rings of senders under Wine or of older
        // versions) can be cut short while mapped: never mapped here.
        return *why = IsRingPath(path) ? "a ring file with a name, which could shrink while mapped: " + path
                                       : "not a ring's path: " + path,
               nullptr;
    }
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    const uint64_t total = slots * slot_size;
    // Looked at before it is opened (stat follows the descriptor's link and
    // opens nothing): opening a device or a FIFO could have effects of its own.
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) return *why = LastError("stat " + path), nullptr;
    std::string bad = CheckRingFile(before, -1, total);
    if (!bad.empty()) return *why = "ring " + path + ": " + bad, nullptr;
    // O_NONBLOCK: whatever it has become meanwhile, opening it never waits.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return *why = LastError("open " + path), nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) bad = LastError("fstat");
    else if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) bad = "replaced while it was opened";
    else bad = CheckRingFile(st, fd, total);
    void* p = bad.empty() ? mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (bad.empty() && p == MAP_FAILED) bad = LastError("mmap");
    close(fd);  // the mapping keeps the file
    if (!bad.empty()) return *why = "ring " + path + ": " + bad, nullptr;
    std::shared_ptr<RingView> v(new RingView());
    v->native_ = std::make_unique<Native>();
    v->native_->mapped = total;
    v->base_ = static_cast<const uint8_t*>(p);
    v->size_ = total;
    v->slots_ = slots;
    v->slot_size_ = slot_size;
    return v;
}

RingView::~RingView() {
    if (base_) munmap(const_cast<uint8_t*>(base_), native_->mapped);
}

int RemoveStaleRings(const std::string& dir) {
    // Closed however this ends, a failed allocation below included.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d.get())) {
        const std::string path = dir + "/" + e->d_name;
        if (dir != kRingDir || !IsRingPath(path)) continue;
        const char* digits = e->d_name + std::strlen(kRingPrefix);
        if (*digits == 'w') continue;  // a Windows process id: not ours to judge
        const long pid = std::strtol(digits, nullptr, 10);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

#endif

}  // namespace ndirt::transport
