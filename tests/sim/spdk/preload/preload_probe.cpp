// A stand-in for a real SPDK application under libqorin_sim_spdk_preload.so: it defines what SPDK's
// own libraries would (spdk_log) and a module's root setter, finds SPDK's allocation functions only
// at run time, as an application linked against SPDK's shared libraries gets the preloaded ones, and
// prints what it got: "root DIR", "buffer PHYS LEN" (filled with bytes i & 0xff ^ 0x5a), "ok". SPDK's
// own definitions, behind the preloaded ones, are probe_env's, whose blocks the preload must hand on.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

extern "C" {
// Looks up SPDK's allocation functions by name and puts them through a fixed series of checks,
// reporting on stdout and by exit status: 0 when all pass, 1 for a failed check, 2 for a missing
// function, 3 for no memory. One patterned 8 KiB buffer is held while tables of allocators,
// resizers and foreign blocks are worked through around it. The probe_env functions supply blocks
// from another allocator and counters that show whether a call reached that library's definitions.
void* probe_env_block(size_t size);
int probe_env_frees();
int probe_env_reallocs();
}

namespace {

// Keeps its initial text unless the root setter below is called before main prints it.
std::string s_root = "(none)";

// RTLD_DEFAULT searches the loaded libraries in their global order, so a preloaded definition is
// found ahead of a later one with the same name. F must be the function's exact pointer type,
// since nothing checks the cast.
template <class F>
F find(const char* name)
{
    auto f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (f == nullptr)
        std::printf("missing %s\n", name);
    return f;
}

// Prints the reason and gives main's exit status for a failed check, so callers can write return
// fail(...).
int fail(const std::string& what)
{
    std::printf("failed: %s\n", what.c_str());
    return 1;
}

// Writes a pattern that depends on position and seed: seed 1 gives 1, 8, 15 and so on, modulo 256.
// Two different seeds disagree at every byte, so old contents can't pass for new ones.
void fill(void* buf, size_t len, uint8_t seed)
{
    for (size_t i = 0; i < len; ++i)
        static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>(i * 7 + seed);
}

// Counterpart of fill. It may check a shorter prefix than was filled, as the resize checks do.
bool holds(const void* buf, size_t len, uint8_t seed)
{
    for (size_t i = 0; i < len; ++i)
        if (static_cast<const uint8_t*>(buf)[i] != static_cast<uint8_t>(i * 7 + seed))
            return false;
    return true;
}

}  // namespace

// Exported with C linkage so that it can be found by name at run time. It copies the text, so root
// need not outlive the call.
extern "C" __attribute__((visibility("default"))) int qorin_spdk_set_platform_root(const char* root)
{
    s_root = root;
    return 0;
}

// Drops the level and source position and prints the message to stdout, so log messages land in
// the same output as the probe's own lines.
extern "C" __attribute__((visibility("default"))) void spdk_log(int, const char*, int, const char*, const char* format,
                                                                 ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

int main()
{
    using Malloc = void* (*)(size_t, size_t, uint64_t*, int, uint32_t);
    using Realloc = void* (*)(void*, size_t, size_t);
    using DmaMalloc = void* (*)(size_t, size_t, uint64_t*);
    using DmaMallocSocket = void* (*)(size_t, size_t, uint64_t*, int);
    using DmaRealloc = void* (*)(void*, size_t, size_t, uint64_t*);
    using Free = void (*)(void*);
    using Vtophys = uint64_t (*)(const void*, uint64_t*);
    auto spdk_malloc = find<Malloc>("spdk_malloc");
    auto spdk_zmalloc = find<Malloc>("spdk_zmalloc");
    auto spdk_realloc = find<Realloc>("spdk_realloc");
    auto spdk_free = find<Free>("spdk_free");
    auto spdk_dma_malloc = find<DmaMalloc>("spdk_dma_malloc");
    auto spdk_dma_malloc_socket = find<DmaMallocSocket>("spdk_dma_malloc_socket");
    auto spdk_dma_zmalloc = find<DmaMalloc>("spdk_dma_zmalloc");
    auto spdk_dma_zmalloc_socket = find<DmaMallocSocket>("spdk_dma_zmalloc_socket");
    auto spdk_dma_realloc = find<DmaRealloc>("spdk_dma_realloc");
    auto spdk_dma_free = find<Free>("spdk_dma_free");
    auto spdk_vtophys = find<Vtophys>("spdk_vtophys");
    // Checked only after all the lookups, so one run names every missing function.
    if (!spdk_malloc || !spdk_zmalloc || !spdk_realloc || !spdk_free || !spdk_dma_malloc || !spdk_dma_malloc_socket ||
        !spdk_dma_zmalloc || !spdk_dma_zmalloc_socket || !spdk_dma_realloc || !spdk_dma_free || !spdk_vtophys)
        return 2;
    std::printf("root %s\n", s_root.c_str());
    // Pushes the root line out now; it would be lost in the buffer if a later step crashed the
    // process.
    std::fflush(stdout);

    uint64_t phys = 0;
    // Two pages, aligned to a page; phys receives the physical address that the checks below
    // compare with spdk_vtophys.
    auto* buf = static_cast<uint8_t*>(spdk_dma_zmalloc(8192, 4096, &phys));
    // A status of its own, so that a caller can tell refused memory from a failed check.
    if (buf == nullptr) {
        std::printf("no memory\n");
        return 3;
    }
    if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0)
        return fail("alignment");
    for (size_t i = 0; i < 8192; ++i)
        if (buf[i] != 0)
            return fail("zeroed");
    if (spdk_vtophys(buf, nullptr) != phys)
        return fail("vtophys of the start");
    // Offset 4100 lies in the second page, so the translation must hold past the first one. The
    // length must come back as 8192 although only 4092 bytes of the buffer remain from there.
    uint64_t len = 8192;
    if (spdk_vtophys(buf + 4100, &len) != phys + 4100 || len != 8192)
        return fail("vtophys inside");
    // Stack memory is outside the host memory, and UINT64_MAX is the answer for an address without
    // a translation.
    int on_stack = 0;
    if (spdk_vtophys(&on_stack, nullptr) != UINT64_MAX)
        return fail("vtophys of the stack");
    // Byte 0 becomes 0x5a, byte 1 0x5b and byte 255 0xa5, then the pattern repeats. It is meant to
    // be read from outside through the physical address printed next.
    for (size_t i = 0; i < 8192; ++i)
        buf[i] = static_cast<uint8_t>((i & 0xff) ^ 0x5a);
    std::printf("buffer %llu 8192\n", static_cast<unsigned long long>(phys));

    // Every allocation function gives aligned host memory (zeroed where it says so), which its
    // free function takes back.
    struct Allocator {
        const char* name;
        std::function<void*(size_t, size_t)> alloc;
        bool zeroed;
        Free free;
    };
    // The lambdas bring the different signatures down to size and alignment, each with a null
    // physical address pointer where the function takes one. The realloc rows pass a null block,
    // which makes them plain allocations.
    const Allocator allocators[] = {
        {"spdk_malloc", [&](size_t s, size_t a) { return spdk_malloc(s, a, nullptr, -1, 1); }, false, spdk_free},
        {"spdk_zmalloc", [&](size_t s, size_t a) { return spdk_zmalloc(s, a, nullptr, 0, 1); }, true, spdk_free},
        {"spdk_realloc", [&](size_t s, size_t a) { return spdk_realloc(nullptr, s, a); }, false, spdk_free},
        {"spdk_dma_malloc", [&](size_t s, size_t a) { return spdk_dma_malloc(s, a, nullptr); }, false, spdk_dma_free},
        {"spdk_dma_malloc_socket", [&](size_t s, size_t a) { return spdk_dma_malloc_socket(s, a, nullptr, 0); },
         false, spdk_dma_free},
        {"spdk_dma_zmalloc", [&](size_t s, size_t a) { return spdk_dma_zmalloc(s, a, nullptr); }, true,
         spdk_dma_free},
        {"spdk_dma_zmalloc_socket", [&](size_t s, size_t a) { return spdk_dma_zmalloc_socket(s, a, nullptr, -1); },
         true, spdk_dma_free},
        {"spdk_dma_realloc", [&](size_t s, size_t a) { return spdk_dma_realloc(nullptr, s, a, nullptr); }, false,
         spdk_dma_free},
    };
    for (const Allocator& a : allocators) {
        const std::string name = a.name;
        // Dirty bytes first, so that a zeroing allocation shows it zeroes.
        void* dirty = a.alloc(3 * 4096 + 5, 4096);
        if (dirty == nullptr)
            return fail(name + ": no block");
        std::memset(dirty, 0xee, 3 * 4096 + 5);
        a.free(dirty);
        auto* p = static_cast<uint8_t*>(a.alloc(3 * 4096 + 5, 4096));
        // Getting the same address back shows that the free worked. It also means the zero check
        // below looks at memory that was just filled with 0xee.
        if (p != dirty)
            return fail(name + ": a freed block is given out again");
        if (reinterpret_cast<uintptr_t>(p) % 4096 != 0 || spdk_vtophys(p, nullptr) == UINT64_MAX)
            return fail(name + ": aligned host memory");
        if (a.zeroed)
            for (size_t i = 0; i < 3 * 4096 + 5; ++i)
                if (p[i] != 0)
                    return fail(name + ": zeroed");
        if (a.alloc(64, 3) != nullptr)
            return fail(name + ": an alignment that is no power of two");
        // Sizes beyond the host memory, whose rounding would wrap to a small block.
        for (size_t size : {SIZE_MAX, SIZE_MAX - 62, SIZE_MAX - 127, SIZE_MAX / 2 + 1, size_t{1} << 40})
            if (a.alloc(size, 64) != nullptr)
                return fail(name + ": a size of " + std::to_string(size));
        // Returned so that the next allocator starts from the same state.
        a.free(p);
    }

    // Resizing keeps the contents and stays in the host memory; size 0 gives the block back.
    struct Resizer {
        const char* name;
        std::function<void*(void*, size_t)> resize;
        Free free;
    };
    const Resizer resizers[] = {
        {"spdk_realloc", [&](void* b, size_t s) { return spdk_realloc(b, s, 64); }, spdk_free},
        {"spdk_dma_realloc", [&](void* b, size_t s) { return spdk_dma_realloc(b, s, 4096, nullptr); },
         spdk_dma_free},
    };
    for (const Resizer& r : resizers) {
        const std::string name = r.name;
        void* p = r.resize(nullptr, 100);
        if (p == nullptr)
            return fail(name + ": no block");
        // Seed 1 marks the 100 bytes that must survive growing, possibly to another address.
        fill(p, 100, 1);
        void* grown = r.resize(p, 3 * 4096);
        if (grown == nullptr || !holds(grown, 100, 1) || spdk_vtophys(grown, nullptr) == UINT64_MAX)
            return fail(name + ": grown with its contents");
        // Refilled with seed 2 over the full size, so the later checks can't pass on the first
        // pattern.
        fill(grown, 3 * 4096, 2);
        // SIZE_MAX - 62 is 2^64 - 63, which wraps to 0 when rounded up to a multiple of 64. As
        // with C's realloc, the refusal must leave the old block valid and unchanged.
        if (r.resize(grown, SIZE_MAX - 62) != nullptr || !holds(grown, 3 * 4096, 2))
            return fail(name + ": a refused size keeps the block");
        void* shrunk = r.resize(grown, 50);
        if (shrunk == nullptr || !holds(shrunk, 50, 2))
            return fail(name + ": shrunk with its contents");
        // The null result means the block was released, not that the call failed, so shrunk must
        // not be used or freed after this.
        if (r.resize(shrunk, 0) != nullptr)
            return fail(name + ": size 0");
    }

    // Blocks the preload did not hand out go to SPDK's own definitions, whatever function gets them.
    struct Foreign {
        const char* name;
        std::function<bool(void*)> give;  // true: the block is gone
    };
    // A resized foreign block comes from the C heap, because probe_env's realloc made it. It is
    // released with std::free, which also leaves the counters alone.
    const Foreign foreign[] = {
        {"spdk_free", [&](void* b) { spdk_free(b); return true; }},
        {"spdk_dma_free", [&](void* b) { spdk_dma_free(b); return true; }},
        {"spdk_realloc", [&](void* b) { void* p = spdk_realloc(b, 4096, 64); std::free(p); return p != nullptr; }},
        {"spdk_dma_realloc",
         [&](void* b) { void* p = spdk_dma_realloc(b, 4096, 64, nullptr); std::free(p); return p != nullptr; }},
    };
    for (const Foreign& f : foreign) {
        // Taken before the call, so that the check below can ask for exactly one more free or
        // realloc, whichever function was used.
        const int frees = probe_env_frees(), reallocs = probe_env_reallocs();
        void* block = probe_env_block(256);
        if (!f.give(block))
            return fail(std::string(f.name) + ": a foreign block");
        if (probe_env_frees() + probe_env_reallocs() != frees + reallocs + 1)
            return fail(std::string(f.name) + ": a foreign block goes to the next definition");
    }

    // Held until now so that the tables above had to work around it. The block is taken again with
    // spdk_dma_malloc, which does not promise zeroed memory; a zeroing function would wipe the
    // pattern that is read at this address after the probe has ended.
    spdk_dma_free(buf);
    // Everything given back: the first block is given out again.
    void* again = spdk_dma_malloc(8192, 4096, nullptr);
    if (again != buf)
        return fail("a freed block is given out again");
    spdk_dma_free(again);
    // Printed only when every check has passed.
    std::printf("ok\n");
    return 0;
}
