#include "transport/ring.h"

#include <memory>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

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

std::string RandomHex() {
    static const char* digits = "0123456789abcdef";
    std::random_device rd;  // the system's random source (urandom, rand_s)
    std::string s;
    while (s.size() < kHexDigits) {
        uint32_t v = rd();
        for (int i = 0; i < 8 && s.size() < kHexDigits; ++i, v >>= 4) s.push_back(digits[v & 15]);
    }
    return s;
}

bool AllOf(const std::string& s, size_t from, size_t to, const char* set) {
    if (from >= to || to > s.size()) return false;
    for (size_t i = from; i < to; ++i)
        if (!std::strchr(set, s[i])) return false;
    return true;
}

bool SizeOk(uint32_t slots, uint64_t slot_size) {
    return slots >= 1 && slots <= 64 && slot_size >= 1 && slot_size <= (uint64_t{1} << 40) / slots;
}

#ifdef _WIN32
// Under Wine the Unix file system is drive Z:.
std::wstring WinePath(const std::string& unix_path) {
    std::wstring w = L"Z:";
    for (char c : unix_path) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}
std::string LastError(const std::string& what) { return what + " failed (error " + std::to_string(GetLastError()) + ")"; }
// A security descriptor from which Wine makes an owner-only Unix mode (0700)
// for the file it creates: Wine gives the Unix owner the rights of an ACE for
// the descriptor's owner, and the group too when that owner is in the
// caller's token. So the descriptor's owner is LocalSystem (never in the
// token), allowed everything, and this user is allowed everything as well
// (no Unix bits follow from that ACE) so that other Wine processes of the
// user may open the file.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD n = sizeof user_;
        const bool got = GetTokenInformation(token, TokenUser, user_, n, &n);
        CloseHandle(token);
        DWORD system_size = sizeof system_;
        if (!got || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size)) return;
        PSID user = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
        ACL* acl = reinterpret_cast<ACL*>(acl_);
        if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system_) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
            !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&sd_, system_, FALSE) || !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE))
            return;
        attrs_.nLength = sizeof attrs_;
        attrs_.lpSecurityDescriptor = &sd_;
        attrs_.bInheritHandle = FALSE;
        ok_ = true;
    }
    SECURITY_ATTRIBUTES* Get() { return ok_ ? &attrs_ : nullptr; }

private:
    alignas(8) BYTE user_[256] = {};
    alignas(8) BYTE system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(8) BYTE acl_[512] = {};
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES attrs_{};
    bool ok_ = false;
};

// Drive Z: is the Unix file system only under Wine.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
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

struct RingWriter::Native {
    HANDLE file = INVALID_HANDLE_VALUE, section = nullptr;
    std::wstring path;
};
struct RingView::Native {
    HANDLE file = INVALID_HANDLE_VALUE, section = nullptr;
};

// A file-backed section in the Unix directory, seen through drive Z:, so that
// a native process can map the same file. Without Wine there is no such
// drive: creation fails and the connection stays on TCP. The file goes with
// its last handle, also when the process is killed (the wineserver closes
// its handles). It is created owner-only (see OwnerOnly), so that native
// receivers accept it.
std::unique_ptr<RingWriter> RingWriter::Create(const std::string& dir, uint32_t slots, uint64_t slot_size,
                                               std::string* why) {
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    if (!UnderWine()) return *why = "rings are shared with Unix processes only (under Wine)", nullptr;
    std::unique_ptr<RingWriter> r(new RingWriter());
    r->native_ = std::make_unique<Native>();
    r->path_ = dir + "/" + kRingPrefix + "w" + std::to_string(GetCurrentProcessId()) + "-" + RandomHex();
    Native& n = *r->native_;
    n.path = WinePath(r->path_);
    const uint64_t total = slots * slot_size;
    OwnerOnly owner;
    if (!owner.Get()) return *why = LastError("making an owner-only security descriptor"), nullptr;
    n.file = CreateFileW(n.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         owner.Get(), CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (n.file == INVALID_HANDLE_VALUE) return *why = LastError("CreateFile"), nullptr;
    n.section = CreateFileMappingW(n.file, nullptr, PAGE_READWRITE, static_cast<DWORD>(total >> 32),
                                   static_cast<DWORD>(total), nullptr);
    if (!n.section) return *why = LastError("CreateFileMapping"), nullptr;
    r->base_ = static_cast<uint8_t*>(MapViewOfFile(n.section, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(total)));
    if (!r->base_) return *why = LastError("MapViewOfFile"), nullptr;
    r->slots_ = slots;
    r->slot_size_ = slot_size;
    return r;
}

RingWriter::~RingWriter() {
    if (!native_) return;
    if (base_) UnmapViewOfFile(base_);
    if (native_->section) CloseHandle(native_->section);
    if (native_->file != INVALID_HANDLE_VALUE) {
        CloseHandle(native_->file);
        DeleteFileW(native_->path.c_str());
    }
}

std::shared_ptr<RingView> RingView::Open(const std::string& path, uint32_t slots, uint64_t slot_size,
                                         std::string* why) {
    if (!IsRingPath(path)) return *why = "not a ring's path: " + path, nullptr;
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    if (!UnderWine()) return *why = "rings are shared with Unix processes only (under Wine)", nullptr;
    std::shared_ptr<RingView> v(new RingView());
    v->native_ = std::make_unique<Native>();
    Native& n = *v->native_;
    const uint64_t total = slots * slot_size;
    n.file = CreateFileW(WinePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (n.file == INVALID_HANDLE_VALUE) return *why = LastError("CreateFile " + path), nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(n.file, &size) || static_cast<uint64_t>(size.QuadPart) < total)
        return *why = "ring file smaller than offered", nullptr;
    n.section = CreateFileMappingW(n.file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!n.section) return *why = LastError("CreateFileMapping"), nullptr;
    v->base_ = static_cast<const uint8_t*>(MapViewOfFile(n.section, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(total)));
    if (!v->base_) return *why = LastError("MapViewOfFile"), nullptr;
    v->size_ = total;
    v->slots_ = slots;
    v->slot_size_ = slot_size;
    return v;
}

RingView::~RingView() {
    if (!native_) return;
    if (base_) UnmapViewOfFile(base_);
    if (native_->section) CloseHandle(native_->section);
    if (native_->file != INVALID_HANDLE_VALUE) CloseHandle(native_->file);
}

int RemoveStaleRings(const std::string&) { return 0; }

#else

struct RingWriter::Native {
    size_t mapped = 0;
};
struct RingView::Native {
    size_t mapped = 0;
};

std::unique_ptr<RingWriter> RingWriter::Create(const std::string& dir, uint32_t slots, uint64_t slot_size,
                                               std::string* why) {
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    std::unique_ptr<RingWriter> r(new RingWriter());
    r->native_ = std::make_unique<Native>();
    r->path_ = dir + "/" + kRingPrefix + std::to_string(getpid()) + "-" + RandomHex();
    const uint64_t total = slots * slot_size;
    const int fd = open(r->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return *why = LastError("open " + r->path_), nullptr;
    // Reserve the memory now: a full /dev/shm fails here, not as a fault later.
    const int err = fchmod(fd, 0600) == 0 ? posix_fallocate(fd, 0, static_cast<off_t>(total)) : errno;
#ifdef MAP_POPULATE
    const int populate = MAP_POPULATE;  // no page faults on the first pictures
#else
    const int populate = 0;
#endif
    void* p = err == 0 ? mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0) : MAP_FAILED;
    const int map_errno = errno;
    close(fd);
    if (p == MAP_FAILED) {
        unlink(r->path_.c_str());
        errno = err ? err : map_errno;
        return *why = LastError(err ? "reserving the ring" : "mmap"), nullptr;
    }
    r->base_ = static_cast<uint8_t*>(p);
    r->native_->mapped = total;
    r->slots_ = slots;
    r->slot_size_ = slot_size;
    return r;
}

RingWriter::~RingWriter() {
    if (base_) munmap(base_, native_->mapped);
    if (!path_.empty()) unlink(path_.c_str());
}

std::shared_ptr<RingView> RingView::Open(const std::string& path, uint32_t slots, uint64_t slot_size,
                                         std::string* why) {
    if (!IsRingPath(path)) return *why = "not a ring's path: " + path, nullptr;
    if (!SizeOk(slots, slot_size)) return *why = "ring size out of range", nullptr;
    const uint64_t total = slots * slot_size;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return *why = LastError("open " + path), nullptr;
    struct stat st {};
    std::string bad;
    if (fstat(fd, &st) != 0) bad = LastError("fstat");
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) bad = "ring file not a regular file of ours: " + path;
    else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        bad = "ring file open to others (mode " + std::string(mode) + "): " + path;
    }
    else if (static_cast<uint64_t>(st.st_size) < total) bad = "ring file smaller than offered: " + path;
    void* p = bad.empty() ? mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (bad.empty() && p == MAP_FAILED) bad = LastError("mmap");
    close(fd);
    if (!bad.empty()) return *why = bad, nullptr;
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
