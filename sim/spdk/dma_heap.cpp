#include "sim/spdk/dma_heap.h"

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "sim/kmod/kmod_host_memory.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// Physical base of a private region: well away from 0 and from the virtual addresses, so that a
// module mixing the two up does not pass by luck.
constexpr uint64_t PRIVATE_PHYS_BASE = uint64_t{1} << 36;
constexpr size_t MIN_ALIGN = 64;
constexpr uint64_t REGION_ALIGN = KMOD_HOST_MEMORY_ALIGN;

struct Block {
    uint64_t len;
    bool internal;  // the runtime's own pools, not counted as the modules' allocations
};

struct Region {
    uint8_t* base = nullptr;
    uint64_t phys = 0;
    uint64_t size = 0;
};

std::mutex s_lock;
// Read without the lock by spdk_vtophys: set only while nothing else runs (set-up and teardown).
Region s_region;
std::map<uint64_t, uint64_t> s_free;         // offset -> length of free ranges, coalesced
std::unordered_map<uint64_t, Block> s_used;  // offset -> allocated block
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void set_region(uint8_t* base, uint64_t phys, uint64_t size)
{
    s_region = Region{base, phys, size};
    s_free.clear();
    s_used.clear();
    s_free[0] = size;
}

// Maps `size` bytes of fd at `offset` on a 2 MiB boundary, so that virtual and physical offsets
// share their alignment as with hugepages.
void* map_aligned(int fd, uint64_t offset, uint64_t size)
{
    void* area = ::mmap(nullptr, size + REGION_ALIGN, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return MAP_FAILED;
    auto start = reinterpret_cast<uintptr_t>(area);
    uintptr_t aligned = (start + REGION_ALIGN - 1) / REGION_ALIGN * REGION_ALIGN;
    void* p = ::mmap(reinterpret_cast<void*>(aligned), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(offset));
    int saved = errno;
    if (aligned > start)
        ::munmap(area, aligned - start);
    ::munmap(reinterpret_cast<void*>(aligned + size), start + REGION_ALIGN - aligned);
    if (p == MAP_FAILED) {
        ::munmap(reinterpret_cast<void*>(aligned), size);
        errno = saved;
    }
    return p;
}

int map_private(uint64_t size)
{
    int fd = ::memfd_create("qorin-spdk-sim-memory", MFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -errno;
    void* p = rc == 0 ? map_aligned(fd, 0, size) : MAP_FAILED;
    if (rc == 0 && p == MAP_FAILED)
        rc = -errno;
    ::close(fd);
    if (rc != 0) {
        SPDK_ERRLOG("SPDK stand-in: no private memory of %lu bytes: %s\n", static_cast<unsigned long>(size),
                    std::strerror(-rc));
        return rc;
    }
    set_region(static_cast<uint8_t*>(p), PRIVATE_PHYS_BASE, size);
    return 0;
}

// The part of the machine's host memory that this process uses, claimed by an open-file-
// description lock on its byte range of the machine's parts file, which holds each claimer's "I/N"
// at the start of its range: applications running at once never share a buffer, and a part that
// overlaps one in use is refused, naming both. The file comes open from the kernel-module stand-in
// with the region, so that an application whose run/qorin is its own (a container's) checks against
// the machine's claims; the file beside the endpoint here may be another one. The stand-in keeps
// that description open too, so the claim of an application that ended while drives may still write
// into its part outlives it (until no holder record names it); the claimer's own lock on the same
// range moved by KMOD_HOST_MEMORY_LIVE_SHIFT, on an open of its own, goes with the process and tells
// such a kept claim from a live one. A newcomer waits for a kept claim. Released when the region
// goes (or, but for a kept claim, when the process ends).
constexpr off_t LIVE_SHIFT = static_cast<off_t>(KMOD_HOST_MEMORY_LIVE_SHIFT);
constexpr int KEPT_POLL_MS = 100;
int s_part_fd = -1;
int s_live_fd = -1;
struct flock s_part_lock{};

// Set to "1", a part that cannot be checked against the machine's claims is used all the same.
constexpr const char* UNCHECKED_VARIABLE = "QORIN_SIM_MEM_PART_UNCHECKED";

std::string part_name(uint32_t part, uint32_t parts, uint64_t phys, uint64_t size)
{
    return std::to_string(part) + "/" + std::to_string(parts) + " (" + std::to_string(phys >> 20) + ".." +
           std::to_string((phys + size) >> 20) + " MiB)";
}

// The parts file to claim in when the stand-in handed none over: refused (-ENOLCK) unless the user
// accepts an unchecked part, which is then claimed in the file beside the endpoint as this process
// sees it (which keeps apart only applications that share this view of it).
int unchecked_parts_file(uint32_t part, uint32_t parts, uint64_t phys, uint64_t size)
{
    const std::string name = part_name(part, parts, phys, size);
    const char* accepted = std::getenv(UNCHECKED_VARIABLE);
    if (accepted == nullptr || std::strcmp(accepted, "1") != 0) {
        SPDK_ERRLOG("SPDK stand-in: host memory part %s cannot be checked against the parts that other "
                    "applications use: the kernel-module stand-in handed over no parts file with the memory; "
                    "refused (share the host's run/qorin with this application, or set %s=1 to use the part "
                    "unchecked)\n",
                    name.c_str(), UNCHECKED_VARIABLE);
        return -ENOLCK;
    }
    const std::string path = kmod_host_memory_parts_path();
    SPDK_WARNLOG("SPDK stand-in: host memory part %s is not checked against the machine's parts (%s=1); "
                 "claimed in %s only\n",
                 name.c_str(), UNCHECKED_VARIABLE, path.c_str());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        int rc = -errno;
        SPDK_ERRLOG("SPDK stand-in: cannot claim host memory part %s at %s: %s\n", name.c_str(), path.c_str(),
                    std::strerror(-rc));
        return rc;
    }
    return fd;
}

struct flock range_lock(short type, off_t start, off_t len)
{
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return l;
}

// The claim that stands in the way of `want` (F_UNLCK when none) and whether its claimer still runs.
struct flock blocking_claim(int fd, const struct flock& want, bool* live)
{
    struct flock held = want;
    if (::fcntl(fd, F_OFD_GETLK, &held) != 0)
        held.l_type = F_WRLCK;  // unknown: taken as live
    struct flock alive = range_lock(F_WRLCK, held.l_start + LIVE_SHIFT, held.l_len);
    *live = held.l_type == F_UNLCK || ::fcntl(fd, F_OFD_GETLK, &alive) != 0 || alive.l_type != F_UNLCK;
    return held;
}

std::string claim_name(int fd, const struct flock& held)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof(text) - 1, held.l_start);
    uint32_t i = 0, k = 0;
    return n > 0 && qorin_spdk_sim::dma_heap_parse_part(std::string_view(text, std::strlen(text)), &i, &k)
               ? part_name(i, k, static_cast<uint64_t>(held.l_start), static_cast<uint64_t>(held.l_len))
               : "of " + std::to_string(static_cast<uint64_t>(held.l_start) >> 20) + ".." +
                     std::to_string(static_cast<uint64_t>(held.l_start + held.l_len) >> 20) + " MiB";
}

// Claims the part in `fd` (the machine's parts file, or -1 when none came), which it keeps.
int claim_part(int fd, uint32_t part, uint32_t parts, uint64_t phys, uint64_t size)
{
    if (fd < 0)
        fd = unchecked_parts_file(part, parts, phys, size);
    if (fd < 0)
        return fd;
    // An open of its own, whatever the stand-in keeps: it goes with this process.
    const int live = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (live < 0) {
        int rc = -errno;
        SPDK_ERRLOG("SPDK stand-in: cannot claim host memory part %s: no open of the parts file of its own: %s\n",
                    part_name(part, parts, phys, size).c_str(), std::strerror(-rc));
        ::close(fd);
        return rc;
    }
    struct flock l = range_lock(F_WRLCK, static_cast<off_t>(phys), static_cast<off_t>(size));
    struct flock mine = range_lock(F_WRLCK, l.l_start + LIVE_SHIFT, l.l_len);
    bool waited = false;
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    while (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        rc = -errno;
        bool running = true;
        const struct flock held = blocking_claim(fd, l, &running);
        if ((rc == -EAGAIN || rc == -EACCES) && held.l_type == F_UNLCK) {
            // The claim went between the two calls: try again.
            rc = 0;
            continue;
        }
        if ((rc == -EAGAIN || rc == -EACCES) && !running) {
            if (!waited)
                SPDK_WARNLOG("SPDK stand-in: host memory part %s overlaps part %s of an application that ended while "
                             "drives may still write into it; waiting until they have stopped\n",
                             part_name(part, parts, phys, size).c_str(), claim_name(fd, held).c_str());
            waited = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(KEPT_POLL_MS));
            rc = 0;
            continue;
        }
        SPDK_ERRLOG("SPDK stand-in: host memory part %s overlaps part %s of another application running; "
                    "refused (give each application its own part)\n",
                    part_name(part, parts, phys, size).c_str(), claim_name(fd, held).c_str());
        break;
    }
    if (rc == 0 && ::fcntl(live, F_OFD_SETLK, &mine) != 0)
        rc = -errno;
    if (rc != 0) {
        ::close(live);
        ::close(fd);
        return rc == -EAGAIN || rc == -EACCES ? -EBUSY : rc;
    }
    if (waited)
        SPDK_NOTICELOG("SPDK stand-in: host memory part %s is free after %.1f s\n",
                       part_name(part, parts, phys, size).c_str(),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const std::string name = std::to_string(part) + "/" + std::to_string(parts);
    char text[32] = {};
    std::memcpy(text, name.data(), std::min(name.size(), sizeof(text) - 1));
    if (::pwrite(fd, text, sizeof(text), static_cast<off_t>(phys)) != static_cast<ssize_t>(sizeof(text)))
        SPDK_WARNLOG("SPDK stand-in: cannot note host memory part %s in the parts file\n", name.c_str());
    s_part_fd = fd;
    s_live_fd = live;
    s_part_lock = l;
    return 0;
}

void release_part()
{
    // Unlocked before the close: the stand-in's open of the same description would keep it.
    if (s_part_fd >= 0) {
        struct flock l = s_part_lock;
        l.l_type = F_UNLCK;
        ::fcntl(s_part_fd, F_OFD_SETLK, &l);
        ::close(s_part_fd);
    }
    if (s_live_fd >= 0)
        ::close(s_live_fd);
    s_part_fd = -1;
    s_live_fd = -1;
}

int map_machine(uint32_t part, uint32_t parts)
{
    std::string path = kmod_host_memory_path();
    std::shared_ptr<QorinHandle> h = qorin_os_open(path.c_str());
    if (!h || h->arena_fd < 0) {
        int rc = h ? -EPROTO : -errno;
        SPDK_ERRLOG("SPDK stand-in: cannot get host memory from %s: %s\n", path.c_str(), std::strerror(-rc));
        return rc;
    }
    KmodHostMemoryRegion region{};
    int parts_fd = -1;
    int rc = qorin_kmod_recv_with_fd(h->fd, &region, sizeof(region), &parts_fd);
    struct stat st{};
    if (rc == 0 && ::fstat(h->arena_fd, &st) != 0)
        rc = -errno;
    if (rc == 0 && (region.size == 0 || region.phys == 0 || region.phys % KMOD_HOST_MEMORY_ALIGN != 0 ||
                    region.phys > static_cast<uint64_t>(st.st_size) ||
                    region.size > static_cast<uint64_t>(st.st_size) - region.phys))
        rc = -EPROTO;
    // A part of the region: whole 2 MiB units, the last part taking what is left.
    const uint64_t unit = parts > 0 ? region.size / parts / KMOD_HOST_MEMORY_ALIGN * KMOD_HOST_MEMORY_ALIGN : 0;
    if (rc == 0 && (parts == 0 || part >= parts || unit == 0)) {
        SPDK_ERRLOG("SPDK stand-in: the host memory of %lu MiB has no part %u of %u (parts are whole 2 MiB "
                    "units)\n",
                    static_cast<unsigned long>(region.size >> 20), part, parts);
        if (parts_fd >= 0)
            ::close(parts_fd);
        return -EINVAL;
    }
    if (rc == 0) {
        region.phys += part * unit;
        region.size = part + 1 == parts ? region.size - part * unit : unit;
        release_part();
        // Before the memory is mapped: a part that is refused is never touched.
        rc = claim_part(parts_fd, part, parts, region.phys, region.size);
        parts_fd = -1;
        if (rc != 0)
            return rc;
    }
    if (parts_fd >= 0)
        ::close(parts_fd);
    void* p = MAP_FAILED;
    if (rc == 0) {
        p = map_aligned(h->arena_fd, region.phys, region.size);
        if (p == MAP_FAILED)
            rc = -errno;
    }
    if (rc != 0) {
        release_part();
        SPDK_ERRLOG("SPDK stand-in: bad host memory from %s: %s\n", path.c_str(), std::strerror(-rc));
        return rc;
    }
    set_region(static_cast<uint8_t*>(p), region.phys, region.size);
    return 0;
}

void unmap_region()
{
    if (s_region.base != nullptr)
        ::munmap(s_region.base, s_region.size);
    s_region = Region{};
    s_free.clear();
    s_used.clear();
    release_part();
}

void* alloc_locked(size_t size, size_t align, bool internal)
{
    if (size == 0 || (align & (align - 1)) != 0)
        return nullptr;
    align = align < MIN_ALIGN ? MIN_ALIGN : align;
    std::lock_guard<std::mutex> g(s_lock);
    // Before any rounding: a size near SIZE_MAX would wrap to a small block.
    if (s_region.base == nullptr || size > s_region.size || align > s_region.size)
        return nullptr;
    const uint64_t len = align_up(size, MIN_ALIGN);
    for (auto it = s_free.begin(); it != s_free.end(); ++it) {
        // Aligned as an address, whatever the region's own alignment; no sum here can wrap, as
        // every term is at most the region's size.
        const uint64_t start = it->first;
        const uint64_t rest = (reinterpret_cast<uintptr_t>(s_region.base) + start) % align;
        const uint64_t pad = rest == 0 ? 0 : align - rest;
        if (pad > it->second || len > it->second - pad)
            continue;
        const uint64_t at = start + pad, end = start + it->second;
        s_free.erase(it);
        if (at > start)
            s_free[start] = at - start;
        if (at + len < end)
            s_free[at + len] = end - (at + len);
        s_used[at] = Block{len, internal};
        return s_region.base + at;
    }
    return nullptr;
}

// The block at `buf`; length 0 when `buf` is no block's start.
Block find_block(const void* buf)
{
    std::lock_guard<std::mutex> g(s_lock);
    auto* p = static_cast<const uint8_t*>(buf);
    if (s_region.base == nullptr || p < s_region.base || p >= s_region.base + s_region.size)
        return Block{0, false};
    auto it = s_used.find(static_cast<uint64_t>(p - s_region.base));
    return it == s_used.end() ? Block{0, false} : it->second;
}

bool free_locked(void* buf)
{
    std::lock_guard<std::mutex> g(s_lock);
    auto* p = static_cast<uint8_t*>(buf);
    SIM_SPDK_CHECK(s_region.base != nullptr && p >= s_region.base && p < s_region.base + s_region.size,
                   "freeing %p, which is no DMA memory", buf);
    uint64_t off = static_cast<uint64_t>(p - s_region.base);
    auto it = s_used.find(off);
    SIM_SPDK_CHECK(it != s_used.end(), "freeing %p, which is not allocated (twice, or not its start)", buf);
    uint64_t len = it->second.len;
    bool internal = it->second.internal;
    s_used.erase(it);
    auto next = s_free.lower_bound(off);
    if (next != s_free.end() && next->first == off + len) {
        len += next->second;
        next = s_free.erase(next);
    }
    if (next != s_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += len;
            return internal;
        }
    }
    s_free[off] = len;
    return internal;
}


}  // namespace

namespace qorin_spdk_sim {

int dma_heap_map_machine(uint32_t part, uint32_t parts)
{
    std::lock_guard<std::mutex> g(s_lock);
    unmap_region();
    return map_machine(part, parts);
}

int dma_heap_map_private(uint64_t size)
{
    std::lock_guard<std::mutex> g(s_lock);
    unmap_region();
    return map_private(size);
}

void dma_heap_unmap()
{
    std::lock_guard<std::mutex> g(s_lock);
    unmap_region();
}

bool dma_heap_parse_part(std::string_view text, uint32_t* part, uint32_t* parts)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    auto number = [](std::string_view digits, uint32_t* out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
        return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    };
    uint32_t i = 0, n = 0;
    if (!number(text.substr(0, slash), &i) || !number(text.substr(slash + 1), &n) || i >= n)
        return false;
    *part = i;
    *parts = n;
    return true;
}

bool dma_heap_mapped()
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_region.base != nullptr;
}

void* dma_heap_alloc(size_t size, size_t align, bool internal) { return alloc_locked(size, align, internal); }

bool dma_heap_free(void* buf) { return free_locked(buf); }

bool dma_heap_holds(const void* buf)
{
    auto* p = static_cast<const uint8_t*>(buf);
    return s_region.base != nullptr && p >= s_region.base && p < s_region.base + s_region.size;
}

void* dma_heap_realloc(void* buf, size_t size, size_t align, bool internal)
{
    if (buf == nullptr)
        return alloc_locked(size, align, internal);
    if (size == 0) {
        free_locked(buf);
        return nullptr;
    }
    const Block old = find_block(buf);
    SIM_SPDK_CHECK(old.len != 0, "resizing %p, which is not allocated (freed, or not its start)", buf);
    SIM_SPDK_CHECK(old.internal == internal, "resizing %p, which belongs to %s", buf,
                   old.internal ? "the runtime" : "the runtime's user");
    void* p = alloc_locked(size, align, internal);
    if (p == nullptr)
        return nullptr;
    // The caller owns both blocks: the copy needs no lock.
    std::memcpy(p, buf, old.len < size ? old.len : size);
    free_locked(buf);
    return p;
}

size_t dma_heap_blocks()
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_used.size();
}

uint64_t dma_heap_vtophys(const void* buf, uint64_t* size)
{
    auto* p = static_cast<const uint8_t*>(buf);
    if (s_region.base == nullptr || p < s_region.base || p >= s_region.base + s_region.size)
        return UINT64_MAX;
    uint64_t off = static_cast<uint64_t>(p - s_region.base);
    if (size != nullptr && *size > s_region.size - off)
        *size = s_region.size - off;
    return s_region.phys + off;
}

}  // namespace qorin_spdk_sim
