#include "journal.h"

#include "names.h"

#include <H5FDpublic.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qelvarn::journal {

namespace {

// Journal layout (little-endian words):
//   header: magic, original length, flags, checksum of the three
//   records: offset, length, the original bytes, checksum of all three
// A record is written and synced before its range is overwritten, so a torn
// last record means that range was never touched.
constexpr uint64_t kMagic = 0x314c4e524a565100ULL;  // "\0QVJRNL1"
constexpr uint64_t kCreatedFlag = 1;                // the database did not exist before
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxRecord = 8ULL << 20;
// Overwrites of original bytes wait in memory until a flush, which saves all
// their originals with one journal sync and then makes them: a sync costs
// milliseconds, and an update overwrites a few hundred scattered ranges.
// Beyond this many bytes waiting, they are flushed early.
constexpr uint64_t kPendingLimit = 64ULL << 20;

std::atomic<long> g_failAfter{-1};

// Torn-write detection, not security: a fast word-wise mix.
uint64_t mix(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w ^ (static_cast<uint64_t>(n) << 56)) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 31);
}
constexpr uint64_t kSeed = 0x6a09e667f3bcc909ULL;

bool injectedFailure() {
    long n = g_failAfter.load();
    while (n >= 0) {
        if (n == 0) {
            errno = ENOSPC;
            return true;
        }
        if (g_failAfter.compare_exchange_weak(n, n - 1)) return false;
    }
    return false;
}

bool writeAll(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        if (injectedFailure()) return false;
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool pwriteAll(int fd, const void* buf, size_t n, uint64_t off) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        if (injectedFailure()) return false;
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        off += static_cast<uint64_t>(w);
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads n bytes; past the end of the file the rest is zero-filled.
bool preadFull(int fd, void* buf, size_t n, uint64_t off) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            std::memset(p, 0, n);
            return true;
        }
        p += r;
        off += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads exactly n bytes; false at a short file.
bool readExact(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a creation or removal in the directory durable.
bool syncDir(const std::string& path) {
    int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    int rc = ::fsync(dfd);
    ::close(dfd);
    return rc == 0;
}

std::string errnoText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct JFile {
    H5FD_t pub;  // first: HDF5 hands back this address
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool writable = false;
    std::string path;
    // The open transaction.
    bool active = false;
    bool commitOnClose = false;
    bool discard = false;
    std::string ioError;
    bool failed = false;
    int jfd = -1;
    uint64_t origLen = 0;
    std::map<uint64_t, uint64_t> saved;  // start -> end, disjoint, not adjacent
    // Overwrites of original bytes not made yet: start -> bytes, disjoint.
    std::map<uint64_t, std::vector<char>> pending;
    uint64_t pendingBytes = 0;
    // Once writes are dropped (failed or discarded), what HDF5 wrote since, by
    // page: it reads back what it believes it wrote (a chunk evicted from its
    // cache, a rewritten compressed chunk that moved to new space), and bytes
    // it never wrote would be taken as data or metadata.
    std::map<uint64_t, std::vector<char>> shadow;
    // The last read of raw data (see takeLastRawRead).
    haddr_t rawAddr = HADDR_UNDEF;
    size_t rawSize = 0;
};

herr_t pushError(const char* func, hid_t minor, const std::string& msg) {
    H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
             msg.c_str());
    return -1;
}

// A failed write is remembered on the file, and it and every later write are
// kept off the file (in the shadow pages) while HDF5 is told they succeeded:
// HDF5 1.10 does not recover from a failed flush (its cache stays half-flushed,
// and closing the file then fails and leaves it half-open). Nothing of a failed
// file is ever committed: the store sees the error (takeIoError, commit) and
// rolls back.
bool dropping(const JFile* f) { return f->discard || f->failed; }

// Lays the overwrites still waiting over a buffer read from the file.
void overlayPending(const JFile* f, uint64_t addr, size_t size, void* buf) {
    const uint64_t end = addr + size;
    auto it = f->pending.upper_bound(addr);
    if (it != f->pending.begin()) --it;
    for (; it != f->pending.end() && it->first < end; ++it) {
        const uint64_t s = std::max<uint64_t>(addr, it->first);
        const uint64_t e = std::min<uint64_t>(end, it->first + it->second.size());
        if (s < e) {
            std::memcpy(static_cast<char*>(buf) + (s - addr), it->second.data() + (s - it->first),
                        e - s);
        }
    }
}

// A dropped write goes to the shadow pages; each page starts as what the file
// holds (with the overwrites that wait).
bool shadowWrite(JFile* f, uint64_t addr, size_t size, const void* buf) {
    const char* p = static_cast<const char*>(buf);
    for (uint64_t pos = addr, end = addr + size; pos < end;) {
        const uint64_t page = pos / kPage;
        const uint64_t off = pos % kPage;
        const uint64_t n = std::min<uint64_t>(kPage - off, end - pos);
        auto it = f->shadow.find(page);
        if (it == f->shadow.end()) {
            std::vector<char> bytes(kPage);
            if (!preadFull(f->fd, bytes.data(), kPage, page * kPage)) return false;
            overlayPending(f, page * kPage, kPage, bytes.data());
            it = f->shadow.emplace(page, std::move(bytes)).first;
        }
        std::memcpy(it->second.data() + off, p + (pos - addr), n);
        pos += n;
    }
    f->eof = std::max<haddr_t>(f->eof, addr + size);
    return true;
}

// Lays the shadow pages that overlap [addr, addr + size) over a buffer read from the file.
void shadowRead(const JFile* f, uint64_t addr, size_t size, void* buf) {
    char* p = static_cast<char*>(buf);
    const uint64_t end = addr + size;
    for (auto it = f->shadow.lower_bound(addr / kPage);
         it != f->shadow.end() && it->first * kPage < end; ++it) {
        const uint64_t from = std::max(addr, it->first * kPage);
        const uint64_t to = std::min(end, (it->first + 1) * kPage);
        std::memcpy(p + (from - addr), it->second.data() + (from - it->first * kPage), to - from);
    }
}

herr_t ioFailure(JFile* f, const char* func, const std::string& msg, uint64_t addr = 0,
                 size_t size = 0, const void* buf = nullptr) {
    if (f->ioError.empty()) f->ioError = msg;
    f->failed = true;
    if (buf != nullptr && !shadowWrite(f, addr, size, buf)) {
        return pushError(func, H5E_WRITEERROR, errnoText("unable to read '" + f->path + "'", errno));
    }
    return 0;
}


bool writeHeader(int jfd, uint64_t origLen, uint64_t flags) {
    uint64_t h[4] = {kMagic, origLen, flags, 0};
    h[3] = mix(kSeed, h, 24);
    return writeAll(jfd, h, sizeof(h));
}

// Starts a transaction: the journal's header, durable before any write.
bool begin(JFile* f, uint64_t flags) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return false;
    const std::string jp = journalPath(f->path);
    int jfd = ::open(jp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (jfd < 0) return false;
    const uint64_t origLen = (flags & kCreatedFlag) ? 0 : static_cast<uint64_t>(st.st_size);
    if (!writeHeader(jfd, origLen, flags) || ::fdatasync(jfd) != 0 || !syncDir(jp)) {
        int err = errno;
        ::close(jfd);
        ::unlink(jp.c_str());
        errno = err;
        return false;
    }
    f->jfd = jfd;
    f->origLen = origLen;
    f->saved.clear();
    f->active = true;
    return true;
}

bool appendRecord(JFile* f, uint64_t start, uint64_t end, std::vector<char>& buf) {
    for (uint64_t s = start; s < end;) {
        const uint64_t len = std::min(end - s, kMaxRecord);
        buf.resize(16 + len + 8);
        std::memcpy(buf.data(), &s, 8);
        std::memcpy(buf.data() + 8, &len, 8);
        if (!preadFull(f->fd, buf.data() + 16, len, s)) return false;
        const uint64_t sum = mix(kSeed, buf.data(), 16 + len);
        std::memcpy(buf.data() + 16 + len, &sum, 8);
        if (!writeAll(f->jfd, buf.data(), buf.size())) return false;
        s += len;
    }
    return true;
}

void markSaved(JFile* f, uint64_t start, uint64_t end) {
    auto it = f->saved.lower_bound(start);
    if (it != f->saved.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = f->saved.erase(prev);
        }
    }
    while (it != f->saved.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = f->saved.erase(it);
    }
    f->saved.emplace(start, end);
}

// Saves the original bytes of [start, end) that are not saved yet, in whole
// pages, so that neighbouring writes cost one record. Durable only once the
// journal is synced (`sync`, or the caller).
bool saveOriginal(JFile* f, uint64_t start, uint64_t end, bool sync = true, uint64_t unit = kPage) {
    end = std::min(end, f->origLen);
    if (start >= end) return true;
    start -= start % unit;
    end = std::min(f->origLen, (end + unit - 1) / unit * unit);
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t cursor = start;
    auto it = f->saved.upper_bound(cursor);
    if (it != f->saved.begin()) {
        auto prev = std::prev(it);
        cursor = std::max(cursor, prev->second);
    }
    while (cursor < end) {
        const uint64_t gapEnd = it == f->saved.end() ? end : std::min(end, it->first);
        if (cursor < gapEnd) gaps.emplace_back(cursor, gapEnd);
        if (it == f->saved.end()) break;
        cursor = std::max(cursor, it->second);
        ++it;
    }
    if (gaps.empty()) return true;
    std::vector<char> buf;
    for (const auto& [s, e] : gaps) {
        if (!appendRecord(f, s, e, buf)) return false;
    }
    if (sync && ::fdatasync(f->jfd) != 0) return false;
    for (const auto& [s, e] : gaps) markSaved(f, s, e);
    return true;
}

// Keeps an overwrite of original bytes for the next flush; a later write over
// a waiting one lands on top of it.
void defer(JFile* f, uint64_t start, const char* data, uint64_t size) {
    uint64_t end = start + size;
    auto it = f->pending.upper_bound(start);
    if (it != f->pending.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() > start) it = prev;
    }
    if (it == f->pending.end() || it->first >= end) {
        f->pending.emplace(start, std::vector<char>(data, data + size));
        f->pendingBytes += size;
        return;
    }
    // Overlaps: one entry over the union, the older bytes below the new ones.
    uint64_t lo = std::min(start, it->first), hi = end;
    auto last = it;
    for (auto j = it; j != f->pending.end() && j->first < end; ++j) {
        hi = std::max<uint64_t>(hi, j->first + j->second.size());
        last = j;
    }
    std::vector<char> merged(hi - lo);
    for (auto j = it;; ++j) {
        std::memcpy(merged.data() + (j->first - lo), j->second.data(), j->second.size());
        f->pendingBytes -= j->second.size();
        if (j == last) break;
    }
    f->pending.erase(it, std::next(last));
    std::memcpy(merged.data() + (start - lo), data, size);
    f->pendingBytes += merged.size();
    f->pending.emplace(lo, std::move(merged));
}

// The waiting overwrites: their originals saved and synced once, then made.
bool flushPending(JFile* f) {
    if (f->pending.empty()) return true;
    for (const auto& [start, bytes] : f->pending) {
        if (!saveOriginal(f, start, start + bytes.size(), false)) return false;
    }
    if (::fdatasync(f->jfd) != 0) return false;
    for (const auto& [start, bytes] : f->pending) {
        if (!pwriteAll(f->fd, bytes.data(), bytes.size(), start)) return false;
    }
    f->pending.clear();
    f->pendingBytes = 0;
    return true;
}

// Commit point: the database durable, then the journal gone.
bool finish(JFile* f) {
    if (::fsync(f->fd) != 0) return false;
    ::close(f->jfd);
    f->jfd = -1;
    const std::string jp = journalPath(f->path);
    if (::unlink(jp.c_str()) != 0 && errno != ENOENT) return false;
    f->active = false;
    f->saved.clear();
    return syncDir(jp);
}

// --- driver callbacks -------------------------------------------------------

H5FD_t* jOpen(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
    if (name == nullptr || *name == '\0' || maxaddr == 0) {
        pushError("jOpen", H5E_BADVALUE, "invalid file name or address space");
        return nullptr;
    }
    auto* f = new JFile();
    std::memset(&f->pub, 0, sizeof(f->pub));
    f->path = name;
    f->writable = (flags & H5F_ACC_RDWR) != 0;
    struct stat st;
    const bool existed = ::stat(name, &st) == 0;
    const bool creating = f->writable && (flags & (H5F_ACC_CREAT | H5F_ACC_TRUNC)) != 0 &&
                          (!existed || (flags & H5F_ACC_TRUNC) != 0);
    int oflags = (f->writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (f->writable && (flags & H5F_ACC_CREAT)) oflags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
    bool ok = true;
    std::string what = "unable to open file '" + f->path + "'";
    if (creating && !existed) {
        // The journal is there before the file, so that a crash removes both.
        f->fd = -1;
        const std::string jp = journalPath(f->path);
        int jfd = ::open(jp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ok = jfd >= 0 && writeHeader(jfd, 0, kCreatedFlag) && ::fdatasync(jfd) == 0 && syncDir(jp);
        if (ok) {
            f->fd = ::open(name, oflags, 0666);
            ok = f->fd >= 0;
        }
        if (ok) {
            f->jfd = jfd;
            f->active = true;
            f->origLen = 0;
        } else {
            int err = errno;
            if (jfd >= 0) ::close(jfd);
            ::unlink(jp.c_str());
            errno = err;
        }
    } else {
        f->fd = ::open(name, oflags, 0666);
        ok = f->fd >= 0;
        if (ok && creating) {
            // Emptying an existing file: every byte of it goes to the journal first.
            ok = begin(f, 0) && saveOriginal(f, 0, f->origLen) && ::ftruncate(f->fd, 0) == 0;
        }
    }
    if (ok && ::fstat(f->fd, &st) != 0) ok = false;
    if (!ok) {
        int err = errno;
        if (f->jfd >= 0) ::close(f->jfd);
        if (f->fd >= 0) ::close(f->fd);
        delete f;
        pushError("jOpen", H5E_CANTOPENFILE, errnoText(what, err));
        return nullptr;
    }
    f->eof = static_cast<haddr_t>(st.st_size);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    return &f->pub;
}

herr_t jClose(H5FD_t* file) {
    auto* f = reinterpret_cast<JFile*>(file);
    herr_t rc = 0;
    if (f->active) {
        if (!f->commitOnClose || f->discard || f->failed) {
            // What waits is dropped: it never reached the file, and the journal undoes the rest.
            ::close(f->jfd);
        } else if (!flushPending(f) || !finish(f)) {
            rc = pushError("jClose", H5E_CANTCLOSEFILE,
                           errnoText("unable to commit '" + f->path + "'", errno));
            if (f->jfd >= 0) ::close(f->jfd);
        }
    }
    if (::close(f->fd) != 0 && rc == 0) {
        rc = pushError("jClose", H5E_CANTCLOSEFILE, errnoText("unable to close '" + f->path + "'", errno));
    }
    delete f;
    return rc;
}

int jCmp(const H5FD_t* a, const H5FD_t* b) {
    auto* x = reinterpret_cast<const JFile*>(a);
    auto* y = reinterpret_cast<const JFile*>(b);
    if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return 0;
}

herr_t jQuery(const H5FD_t*, unsigned long* flags) {
    if (flags != nullptr) {
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
                 H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA;
    }
    return 0;
}

haddr_t jGetEoa(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const JFile*>(file)->eoa; }

herr_t jSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    reinterpret_cast<JFile*>(file)->eoa = addr;
    return 0;
}

haddr_t jGetEof(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const JFile*>(file)->eof; }

herr_t jGetHandle(H5FD_t* file, hid_t, void** handle) {
    *handle = file;
    return 0;
}

herr_t jRead(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, void* buf) {
    auto* f = reinterpret_cast<JFile*>(file);
    if (type == H5FD_MEM_DRAW) {
        f->rawAddr = addr;
        f->rawSize = size;
    }
    if (addr == HADDR_UNDEF || addr + size > f->eoa) {
        return pushError("jRead", H5E_OVERFLOW, "read past the allocated end of '" + f->path + "'");
    }
    if (!preadFull(f->fd, buf, size, addr)) {
        return pushError("jRead", H5E_READERROR, errnoText("unable to read '" + f->path + "'", errno));
    }
    // Overwrites still waiting are part of what the file holds, and so is what
    // HDF5 wrote after a failure.
    overlayPending(f, addr, size, buf);
    if (!f->shadow.empty()) shadowRead(f, addr, size, buf);
    return 0;
}

herr_t jWrite(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf) {
    auto* f = reinterpret_cast<JFile*>(file);
    if (!f->writable) return pushError("jWrite", H5E_WRITEERROR, "'" + f->path + "' is read-only");
    if (addr == HADDR_UNDEF || addr + size > f->eoa) {
        return pushError("jWrite", H5E_OVERFLOW, "write past the allocated end of '" + f->path + "'");
    }
    if (dropping(f)) {
        if (shadowWrite(f, addr, size, buf)) return 0;
        return pushError("jWrite", H5E_WRITEERROR, errnoText("unable to read '" + f->path + "'", errno));
    }
    if (!f->active && !begin(f, 0)) {
        return ioFailure(f, "jWrite",
                         errnoText("unable to start the journal of '" + f->path + "'", errno), addr,
                         size, buf);
    }
    // Bytes that existed when the transaction began wait for the next flush;
    // growth past them needs no saving and is written at once.
    const uint64_t end = addr + size;
    const uint64_t split = std::min<uint64_t>(end, std::max<uint64_t>(addr, f->origLen));
    if (split > addr) defer(f, addr, static_cast<const char*>(buf), split - addr);
    if (end > split &&
        !pwriteAll(f->fd, static_cast<const char*>(buf) + (split - addr), end - split, split)) {
        // Part of it may be in the file: the shadow holds all of it.
        return ioFailure(f, "jWrite", errnoText("unable to write '" + f->path + "'", errno), addr,
                         size, buf);
    }
    f->eof = std::max<haddr_t>(f->eof, end);
    if (f->pendingBytes > kPendingLimit && !flushPending(f)) {
        // What waits stays readable: reads lay it over the file.
        return ioFailure(f, "jWrite", errnoText("unable to write '" + f->path + "'", errno));
    }
    return 0;
}

herr_t jTruncate(H5FD_t* file, hid_t, hbool_t) {
    auto* f = reinterpret_cast<JFile*>(file);
    if (f->eoa == f->eof || !f->writable) return 0;
    if (dropping(f)) {
        // What lies past the new end reads as nothing, as after a real truncation.
        f->shadow.erase(f->shadow.lower_bound((f->eoa + kPage - 1) / kPage), f->shadow.end());
        auto last = f->shadow.find(f->eoa / kPage);
        if (last != f->shadow.end()) {
            std::fill(last->second.begin() + static_cast<long>(f->eoa % kPage), last->second.end(), 0);
        }
        f->eof = f->eoa;
        return 0;
    }
    if (!f->active && !begin(f, 0)) {
        return ioFailure(f, "jTruncate",
                         errnoText("unable to start the journal of '" + f->path + "'", errno));
    }
    if (!flushPending(f)) {
        return ioFailure(f, "jTruncate", errnoText("unable to write '" + f->path + "'", errno));
    }
    if (!saveOriginal(f, f->eoa, f->origLen)) {
        return ioFailure(f, "jTruncate",
                         errnoText("unable to write the journal of '" + f->path + "'", errno));
    }
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0) {
        return ioFailure(f, "jTruncate", errnoText("unable to truncate '" + f->path + "'", errno));
    }
    f->eof = f->eoa;
    return 0;
}

H5FD_class_t makeClass() {
    H5FD_class_t c;
    std::memset(&c, 0, sizeof(c));
    c.name = "qelvarn-journal";
    c.maxaddr = static_cast<haddr_t>(INT64_MAX) - 1;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = jOpen;
    c.close = jClose;
    c.cmp = jCmp;
    c.query = jQuery;
    c.get_eoa = jGetEoa;
    c.set_eoa = jSetEoa;
    c.get_eof = jGetEof;
    c.get_handle = jGetHandle;
    c.read = jRead;
    c.write = jWrite;
    c.truncate = jTruncate;
    // Without lock callbacks HDF5 takes no lock of its own on our files.
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), c.fl_map);
    return c;
}

const H5FD_class_t g_class = makeClass();

hid_t driverId() {
    static std::once_flag once;
    static hid_t id = H5I_INVALID_HID;
    std::call_once(once, [] { id = H5FDregister(&g_class); });
    return h5check(id, "H5FDregister(journal driver)");
}

JFile* driverFile(hid_t file) {
    void* handle = nullptr;
    h5check(H5Fget_vfd_handle(file, H5P_DEFAULT, &handle), "H5Fget_vfd_handle");
    const hid_t drv = h5check(H5Fget_access_plist(file), "H5Fget_access_plist");
    Hid fapl(drv, H5Pclose);
    if (H5Pget_driver(fapl.get()) != driverId() || handle == nullptr) {
        throw std::logic_error("the file is not open through the journal driver");
    }
    return static_cast<JFile*>(handle);
}

}  // namespace

std::string journalPath(const std::string& dbPath) { return dbPath + names::kJournalSuffix; }

Hid fileAccess() {
    Hid fapl = ownPlist(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate(file access)");
    h5check(H5Pset_driver(fapl.get(), driverId(), nullptr), "H5Pset_driver");
    h5check(H5Pset_file_locking(fapl.get(), false, true), "H5Pset_file_locking");
    return fapl;
}

bool inTransaction(hid_t file) { return driverFile(file)->active; }

RawReads* rawReads(hid_t file) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return nullptr;
    const hid_t drv = H5Fget_access_plist(file);
    if (drv < 0) return nullptr;
    Hid fapl(drv, H5Pclose);
    if (H5Pget_driver(fapl.get()) != driverId()) return nullptr;
    return static_cast<RawReads*>(handle);
}

bool takeLastRawRead(RawReads* reads, haddr_t* addr, size_t* size) {
    if (reads == nullptr) return false;
    JFile* f = reinterpret_cast<JFile*>(reads);
    *addr = f->rawAddr;
    *size = f->rawSize;
    f->rawAddr = HADDR_UNDEF;
    f->rawSize = 0;
    return *addr != HADDR_UNDEF;
}

int readOnlyDescriptor(hid_t file) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
    const hid_t drv = H5Fget_access_plist(file);
    if (drv < 0) return -1;
    Hid fapl(drv, H5Pclose);
    if (H5Pget_driver(fapl.get()) != driverId()) return -1;
    const JFile* f = static_cast<const JFile*>(handle);
    return f->writable ? -1 : f->fd;
}

void commit(hid_t file) {
    h5check(H5Fflush(file, H5F_SCOPE_LOCAL), "H5Fflush");
    JFile* f = driverFile(file);
    if (f->failed) {
        throw std::runtime_error(f->ioError.empty() ? "an earlier write failed" : f->ioError);
    }
    if (!f->active) return;
    if (!flushPending(f)) {
        f->failed = true;
        if (f->ioError.empty()) f->ioError = errnoText("unable to write '" + f->path + "'", errno);
        throw std::runtime_error(f->ioError);
    }
    if (!finish(f)) throwErrno("unable to commit '" + f->path + "'");
}

void flushWrites(hid_t file) {
    JFile* f = driverFile(file);
    if (f->failed) {
        throw std::runtime_error(f->ioError.empty() ? "an earlier write failed" : f->ioError);
    }
    if (!flushPending(f)) {
        f->failed = true;
        if (f->ioError.empty()) f->ioError = errnoText("unable to write '" + f->path + "'", errno);
        throw std::runtime_error(f->ioError);
    }
}

void commitOnClose(hid_t file) { driverFile(file)->commitOnClose = true; }

std::string takeIoError(hid_t file) { return driverFile(file)->ioError; }

void discardWrites(hid_t file) {
    JFile* f = driverFile(file);
    if (f->writable) f->discard = true;
}

bool recover(const std::string& dbPath) {
    const std::string jp = journalPath(dbPath);
    int jfd = ::open(jp.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return false;
        throwErrno("unable to read the journal '" + jp + "'");
    }
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    };
    Closer jc{jfd};
    uint64_t h[4];
    // A torn header was never followed by a write to the database.
    const bool header = readExact(jfd, h, sizeof(h)) && h[0] == kMagic && h[3] == mix(kSeed, h, 24);
    if (header && (h[2] & kCreatedFlag)) {
        if (::unlink(dbPath.c_str()) != 0 && errno != ENOENT) {
            throwErrno("unable to remove the unfinished '" + dbPath + "'");
        }
    } else if (header) {
        const uint64_t origLen = h[1];
        int fd = ::open(dbPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throwErrno("unable to restore '" + dbPath + "'");
        Closer dc{fd};
        std::vector<char> buf;
        uint64_t rec[2];
        while (readExact(jfd, rec, sizeof(rec))) {
            const uint64_t off = rec[0], len = rec[1];
            if (len > kMaxRecord || off > origLen || len > origLen - off) break;
            buf.resize(16 + len + 8);
            std::memcpy(buf.data(), rec, 16);
            if (!readExact(jfd, buf.data() + 16, len + 8)) break;
            uint64_t sum;
            std::memcpy(&sum, buf.data() + 16 + len, 8);
            if (sum != mix(kSeed, buf.data(), 16 + len)) break;
            // Restoring is not subject to the failure hook: it must not fail half-way.
            const char* p = buf.data() + 16;
            for (uint64_t done = 0; done < len;) {
                ssize_t w = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throwErrno("unable to restore '" + dbPath + "'");
                done += static_cast<uint64_t>(w);
            }
        }
        if (::ftruncate(fd, static_cast<off_t>(origLen)) != 0 || ::fsync(fd) != 0) {
            throwErrno("unable to restore '" + dbPath + "'");
        }
    }
    if (::unlink(jp.c_str()) != 0 && errno != ENOENT) {
        throwErrno("unable to remove the journal '" + jp + "'");
    }
    syncDir(jp);
    return true;
}

void injectWriteFailure(long writes) { g_failAfter.store(writes < 0 ? -1 : writes); }

}  // namespace qelvarn::journal
