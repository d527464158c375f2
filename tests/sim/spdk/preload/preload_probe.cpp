// A stand-in for a real SPDK application under libqorin_sim_spdk_preload.so: it defines what SPDK's
// own libraries would (spdk_log) and a module's root setter, finds SPDK's allocation functions only
// at run time, as an application linked against SPDK's shared libraries gets the preloaded ones, and
// prints what it got: "root DIR", "buffer PHYS LEN" (filled with bytes i & 0xff ^ 0x5a), "ok".
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string s_root = "(none)";

template <class F>
F find(const char* name)
{
    auto f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (f == nullptr)
        std::printf("missing %s\n", name);
    return f;
}

int fail(const char* what)
{
    std::printf("failed: %s\n", what);
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qorin_spdk_set_platform_root(const char* root)
{
    s_root = root;
    return 0;
}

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
    using DmaMalloc = void* (*)(size_t, size_t, uint64_t*);
    using Free = void (*)(void*);
    using Vtophys = uint64_t (*)(const void*, uint64_t*);
    auto spdk_malloc = find<Malloc>("spdk_malloc");
    auto spdk_zmalloc = find<Malloc>("spdk_zmalloc");
    auto spdk_free = find<Free>("spdk_free");
    auto spdk_dma_malloc = find<DmaMalloc>("spdk_dma_malloc");
    auto spdk_dma_zmalloc = find<DmaMalloc>("spdk_dma_zmalloc");
    auto spdk_dma_free = find<Free>("spdk_dma_free");
    auto spdk_vtophys = find<Vtophys>("spdk_vtophys");
    if (!spdk_malloc || !spdk_zmalloc || !spdk_free || !spdk_dma_malloc || !spdk_dma_zmalloc || !spdk_dma_free ||
        !spdk_vtophys)
        return 2;
    std::printf("root %s\n", s_root.c_str());
    std::fflush(stdout);

    uint64_t phys = 0;
    auto* buf = static_cast<uint8_t*>(spdk_dma_zmalloc(8192, 4096, &phys));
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
    uint64_t len = 8192;
    if (spdk_vtophys(buf + 4100, &len) != phys + 4100 || len != 8192)
        return fail("vtophys inside");
    int on_stack = 0;
    if (spdk_vtophys(&on_stack, nullptr) != UINT64_MAX)
        return fail("vtophys of the stack");
    for (size_t i = 0; i < 8192; ++i)
        buf[i] = static_cast<uint8_t>((i & 0xff) ^ 0x5a);
    std::printf("buffer %llu 8192\n", static_cast<unsigned long long>(phys));

    // The other forms, and blocks given back are given out again.
    void* a = spdk_malloc(100, 0, nullptr, -1, 1);
    void* b = spdk_zmalloc(3 * 4096 + 5, 4096, nullptr, 0, 1);
    void* c = spdk_dma_malloc(64, 64, nullptr);
    if (a == nullptr || b == nullptr || c == nullptr)
        return fail("the other allocations");
    if (spdk_vtophys(a, nullptr) == UINT64_MAX || spdk_vtophys(b, nullptr) == UINT64_MAX)
        return fail("vtophys of the other allocations");
    if (spdk_dma_malloc(64, 3, nullptr) != nullptr)
        return fail("an alignment that is no power of two");
    spdk_free(a);
    spdk_free(b);
    spdk_dma_free(c);
    spdk_dma_free(buf);
    // Everything given back: the first block is given out again.
    void* again = spdk_dma_malloc(8192, 4096, nullptr);
    if (again != buf)
        return fail("a freed block is given out again");
    spdk_dma_free(again);
    std::printf("ok\n");
    return 0;
}
