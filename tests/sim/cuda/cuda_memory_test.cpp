/*
 * Exercises the simulated CUDA runtime and driver API through the public calls a program would
 * make, checking returned data as well as error codes. The fixture resets the runtime before and
 * after each test, so a test starts from a fresh runtime. Within a test the order matters:
 * refusals are checked around a live allocation, registration or symbol, so that the one wrong
 * argument is what causes the error. Results of stream work are read only after the stream is
 * synchronized.
 */
#include "gpu/gpu_runtime.h"
#include "tests/sim/cuda/sim_cuda_fixture.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

// 64 entries of 8 bytes give the 512-byte bound that the symbol copies are tested against.
// Ordinary host variables serve as device symbols here, so the tests can read them directly after
// a copy.
unsigned long long g_table[64];
int g_value;

using CudaMemoryTest = SimCudaTest;

TEST_F(CudaMemoryTest, CopiesRoundTripThroughDeviceMemory) {
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dev) % 256, 0u);
    std::vector<char> in(4096), out(4096, 0);
    // Since 7 is odd, the byte values repeat only every 256 bytes, so a copy shifted by a few
    // bytes would not compare equal.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 7);
    ASSERT_EQ(cudaMemcpy(dev, in.data(), in.size(), cudaMemcpyHostToDevice), cudaSuccess);
    // Changes bytes 100 to 109 on the device only; the same edit is made to the host copy before
    // comparing, which shows that the fill respects both its start and its length.
    ASSERT_EQ(cudaMemset(static_cast<char*>(dev) + 100, 0x5a, 10), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), dev, out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    std::memset(in.data() + 100, 0x5a, 10);
    EXPECT_EQ(in, out);

    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // The fill, copy and free are queued on one stream and run in that order, so the copy sees the
    // fill and finishes before the memory goes away. out may be read only after the synchronize.
    ASSERT_EQ(cudaMemsetAsync(dev, 1, 4096, s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(out.data(), dev, 16, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(dev, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaErrorInvalidValue);  // already freed on the stream
}

TEST_F(CudaMemoryTest, RefusesCopiesOutsideDeviceMemory) {
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
    char host[512];
    EXPECT_EQ(cudaMemcpy(dev, host, 512, cudaMemcpyHostToDevice), cudaErrorInvalidValue);  // past the end
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Reading the last error also clears it, so the second read reports success.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host, host + 256, 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // Both pointers and the size are valid here, which leaves the direction as the only reason to
    // refuse.
    EXPECT_EQ(cudaMemcpy(host, dev, 16, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(CudaMemoryTest, AllocationsCountAgainstTheGpuMemory) {
    std::vector<SimGpu> gpus{sim_gpu_default(0)};
    gpus[0].memory_bytes = 1 << 20;
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);
    // The runtime has to restart after the new description is stored, so that it takes up the 1
    // MiB limit.
    qorin_sim_cuda_reset();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 768 << 10), cudaSuccess);
    EXPECT_EQ(qorin_sim_cuda_bytes_allocated(gpus[0].uuid.c_str()), 768u << 10);
    // 786432 bytes are in use and 524288 more would make 1310720, above the limit of 1048576.
    // Either request alone would fit. b receives no memory, so only a is freed.
    EXPECT_EQ(cudaMalloc(&b, 512 << 10), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(qorin_sim_cuda_bytes_allocated(gpus[0].uuid.c_str()), 0u);
}

TEST_F(CudaMemoryTest, RegisteredHostMemoryIsSeenAtItsHostAddress) {
    const size_t len = 2 * 4096;
    void* area = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    void* dev = nullptr;
    EXPECT_EQ(cudaHostGetDevicePointer(&dev, area, 0), cudaErrorInvalidValue);  // not registered yet
    ASSERT_EQ(cudaHostRegister(area, len, cudaHostRegisterPortable | cudaHostRegisterMapped), cudaSuccess);
    // The second page lies inside the registered range, so an overlap is refused even though the
    // start address differs.
    EXPECT_EQ(cudaHostRegister(static_cast<char*>(area) + 4096, 4096, cudaHostRegisterMapped),
              cudaErrorHostMemoryAlreadyRegistered);
    ASSERT_EQ(cudaHostGetDevicePointer(&dev, static_cast<char*>(area) + 8, 0), cudaSuccess);
    EXPECT_EQ(dev, static_cast<char*>(area) + 8);
    EXPECT_EQ(cudaHostGetDevicePointer(&dev, area, 1), cudaErrorInvalidValue);  // flags must be 0
    EXPECT_EQ(cudaMemset(area, 0x11, len), cudaSuccess);  // the GPU may write it
    EXPECT_EQ(static_cast<unsigned char*>(area)[len - 1], 0x11);
    // An inner address is good enough to look up a device pointer, but unregistering needs the
    // address the range was registered with.
    EXPECT_EQ(cudaHostUnregister(static_cast<char*>(area) + 8), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(area), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(area), cudaErrorHostMemoryNotRegistered);
    munmap(area, len);
    // An unmapped range cannot be registered, I/O memory or not.
    EXPECT_EQ(cudaHostRegister(area, len, cudaHostRegisterMapped | cudaHostRegisterIoMemory), cudaErrorInvalidValue);
}

TEST_F(CudaMemoryTest, SymbolsHaveAddressSizeAndBoundedCopies) {
    void* addr = nullptr;
    size_t size = 0;
    ASSERT_EQ(cudaGetSymbolAddress(&addr, g_table), cudaSuccess);
    EXPECT_EQ(addr, static_cast<void*>(g_table));
    ASSERT_EQ(cudaGetSymbolSize(&size, g_table), cudaSuccess);
    EXPECT_EQ(size, sizeof(g_table));
    // Once named, the plain address works too.
    EXPECT_EQ(cudaGetSymbolSize(&size, static_cast<const void*>(g_table)), cudaSuccess);
    // g_value has not yet been passed as a symbol, so its plain address is unknown. This check
    // must stay ahead of the copy into g_value below.
    EXPECT_EQ(cudaGetSymbolSize(&size, static_cast<const void*>(&g_value)), cudaErrorInvalidSymbol);

    unsigned long long in[4] = {1, 2, 3, 4}, out[4] = {};
    // Offset 480 plus 32 bytes ends exactly at 512, the size of the table, so entries 60 to 63
    // become 1 to 4. One entry further, 488 plus 32 is 520 and the copy is refused.
    ASSERT_EQ(cudaMemcpyToSymbol(g_table, in, sizeof(in), 60 * 8), cudaSuccess);
    EXPECT_EQ(g_table[63], 4u);
    EXPECT_EQ(cudaMemcpyToSymbol(g_table, in, sizeof(in), 61 * 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(g_table, in, 8, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbolAsync(out, g_table, sizeof(out), 60 * 8, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    int v = 9;
    ASSERT_EQ(cudaMemcpyToSymbol(g_value, &v, sizeof(v)), cudaSuccess);
    EXPECT_EQ(g_value, 9);

    // A plain address with the default offset and direction reaches the symbol it names, not the
    // pointer variable that holds it.
    const void* plain = g_table;
    const unsigned long long word = 77;
    ASSERT_EQ(cudaMemcpyToSymbol(plain, &word, sizeof(word)), cudaSuccess);
    EXPECT_EQ(g_table[0], 77u);
    unsigned long long back = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&back, plain, sizeof(back)), cudaSuccess);
    EXPECT_EQ(back, 77u);
    // Had the copy written to the pointer variable, plain would now hold 77 instead of the table's
    // address.
    EXPECT_EQ(plain, static_cast<const void*>(g_table));
}

TEST_F(CudaMemoryTest, DriverApiAnswersHonestly) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUdevice dev;
    CUcontext ctx;
    ASSERT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
    // The default machine has a single GPU, so index 1 is already out of range.
    EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
    CUdeviceptr p;
    ASSERT_EQ(cuMemAlloc(&p, 1024), CUDA_SUCCESS);
    char tokens[16];
    EXPECT_EQ(cuPointerGetAttribute(tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, p), CUDA_ERROR_NOT_SUPPORTED);
    const char* text = nullptr;
    ASSERT_EQ(cuGetErrorString(CUDA_ERROR_NOT_SUPPORTED, &text), CUDA_SUCCESS);
    EXPECT_STREQ(text, "operation not supported");
    EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
    int one = 1, got = 0;
    // got starts at 0, so reading back 1 shows that the attribute was stored for this allocation.
    EXPECT_EQ(cuPointerSetAttribute(&one, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, p), CUDA_SUCCESS);
    EXPECT_EQ(cuPointerGetAttribute(&got, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, p), CUDA_SUCCESS);
    EXPECT_EQ(got, 1);
    uint32_t word = 0xabcd;
    ASSERT_EQ(cuMemcpyHtoD(p, &word, 4), CUDA_SUCCESS);
    // Clearing the word makes sure the value compared below came back from device memory.
    word = 0;
    ASSERT_EQ(cuMemcpyDtoH(&word, p, 4), CUDA_SUCCESS);
    EXPECT_EQ(word, 0xabcdu);
    EXPECT_EQ(cuMemFree(p), CUDA_SUCCESS);
    EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    // One retain is matched by one release; a second release has no reference left to drop.
    EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT);
}

}  // namespace
