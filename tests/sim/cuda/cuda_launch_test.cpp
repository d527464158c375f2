/*
 * Launches small probe kernels on the simulated CUDA runtime and checks what they leave in device
 * memory. The first tests cover indexes, launch limits, shared memory and warp operations,
 * including groups of lanes that meet apart and waits that can never end. Later ones hold a kernel
 * running on a flag the host sets, which makes "not ready" answers and stream ordering certain
 * instead of a matter of timing. Sleeping warps are woken through WakeChannel bells installed as a
 * hook. The ordering tests at the end run tables of calls against such a held kernel to show which
 * wait for it and which do not.
 */
#include "gpu/probe/probe_kernels.h"
#include "tests/sim/cuda/sim_cuda_fixture.h"

#include "common/base/wake_channel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using CudaLaunchTest = SimCudaTest;

// Gives zeroed device memory, or null if either step fails. Tests also read and write it from the
// host through the same pointer, which works because the simulated device memory is directly
// reachable.
int* zeroed_int(size_t n = 1) {
    int* p = nullptr;
    if (cudaMalloc(&p, n * sizeof(int)) != cudaSuccess || cudaMemset(p, 0, n * sizeof(int)) != cudaSuccess)
        return nullptr;
    return p;
}

TEST_F(CudaLaunchTest, EveryThreadOfEveryBlockRunsWithItsIndexes) {
    const dim3 grid(3, 2, 2), block(40, 2, 1);  // 80 threads: two full warps and a partial one
    const unsigned threads = 80, blocks = 12;
    ProbeIndex* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, blocks * threads * sizeof(ProbeIndex)), cudaSuccess);
    // Filled with ones so that a record no thread wrote cannot match the expected indexes.
    ASSERT_EQ(cudaMemset(out, 0xff, blocks * threads * sizeof(ProbeIndex)), cudaSuccess);
    ASSERT_EQ(gpu_launch(probe_record_indices, grid, block, 0, nullptr, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<ProbeIndex> rec(blocks * threads);
    ASSERT_EQ(cudaMemcpy(rec.data(), out, rec.size() * sizeof(ProbeIndex), cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < threads; ++t) {
            // Records lie in linear order with x running fastest. Block 7 of the 3 by 2 by 2 grid
            // is (1, 0, 1), and thread 75 of the 40 by 2 block is (35, 1), which is lane 11 of
            // warp 2.
            const ProbeIndex& r = rec[b * threads + t];
            SCOPED_TRACE(testing::Message() << "block " << b << " thread " << t);
            EXPECT_EQ(r.block.x, b % 3);
            EXPECT_EQ(r.block.y, (b / 3) % 2);
            EXPECT_EQ(r.block.z, b / 6);
            EXPECT_EQ(r.thread.x, t % 40);
            EXPECT_EQ(r.thread.y, t / 40);
            EXPECT_EQ(r.thread.z, 0u);
            EXPECT_EQ(r.lane, t % 32);
            EXPECT_EQ(r.warp, t / 32);
        }
    }
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaLaunchTest, BadLaunchesAreRefused) {
    ProbeIndex* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, 64 * sizeof(ProbeIndex)), cudaSuccess);
    // An empty grid, 1025 threads in a block and a z size of 65 are each refused; the last two are
    // one past the limits of 1024 and 64.
    EXPECT_EQ(gpu_launch(probe_record_indices, dim3(0), dim3(32), 0, nullptr, out), cudaErrorInvalidConfiguration);
    EXPECT_EQ(gpu_launch(probe_record_indices, dim3(1), dim3(1025), 0, nullptr, out), cudaErrorInvalidConfiguration);
    EXPECT_EQ(gpu_launch(probe_record_indices, dim3(1), dim3(1, 1, 65), 0, nullptr, out),
              cudaErrorInvalidConfiguration);
    // The refused launches left this error behind. Reading it also clears it, so it does not reach
    // a later check.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    void* args[] = {&out};
    int not_a_kernel = 0;
    // The address belongs to no registered kernel, so the launch must be refused before the
    // arguments are used.
    EXPECT_EQ(cudaLaunchKernel(&not_a_kernel, dim3(1), dim3(1), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaLaunchTest, DynamicSharedMemoryBeyondTheDefaultNeedsTheAttribute) {
    const unsigned blocks = 2, threads = 1024;
    const size_t shared = 64 * 1024;  // more than the 48 KiB a kernel gets without asking
    unsigned* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, blocks * threads * sizeof(unsigned)), cudaSuccess);
    // The attribute belongs to the kernel and not to one launch, so this refusal has to be tested
    // before the attribute is raised below.
    EXPECT_EQ(gpu_launch(probe_shared_sum, dim3(blocks), dim3(threads), shared, nullptr, out), cudaErrorInvalidValue);
    // 200 KiB is more than the device can give a block, so the request itself is refused.
    EXPECT_EQ(cudaFuncSetAttribute(probe_shared_sum, cudaFuncAttributeMaxDynamicSharedMemorySize, 200 * 1024),
              cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(probe_shared_sum, cudaFuncAttributeMaxDynamicSharedMemorySize, int(shared)),
              cudaSuccess);
    cudaFuncAttributes attr;
    ASSERT_EQ(cudaFuncGetAttributes(&attr, probe_shared_sum), cudaSuccess);
    EXPECT_EQ(attr.maxDynamicSharedSizeBytes, int(shared));
    ASSERT_EQ(gpu_launch(probe_shared_sum, dim3(blocks), dim3(threads), shared, nullptr, out), cudaSuccess);
    std::vector<unsigned> sums(blocks * threads);
    ASSERT_EQ(cudaMemcpy(sums.data(), out, sums.size() * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    // Each thread reports the sum over its whole block, 1 + 2 + ... + 1024 = 524800. A thread that
    // passed a barrier too early would see less.
    for (unsigned s : sums) ASSERT_EQ(s, threads * (threads + 1) / 2);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaLaunchTest, WarpOperationsSeeTheWholeWarp) {
    unsigned* out = nullptr;
    // Three results for each of the 32 lanes, so value k of lane n is at 3 * n + k.
    ASSERT_EQ(cudaMalloc(&out, 96 * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(gpu_launch(probe_warp_ops, dim3(1), dim3(32), 0, nullptr, out), cudaSuccess);
    unsigned r[96];
    ASSERT_EQ(cudaMemcpy(r, out, sizeof(r), cudaMemcpyDeviceToHost), cudaSuccess);
    // Lane 5's first two results. The second has the bits of the odd lanes set.
    EXPECT_EQ(r[3 * 5], 100u);
    EXPECT_EQ(r[3 * 5 + 1], 0xaaaaaaaau);
    EXPECT_EQ(r[2], 31u * 32 / 2);  // lane 0 ends with the whole warp's sum
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Three groups of one warp meet apart: a ring of shuffles among lanes 0..7, a butterfly sum and a
// ballot among lanes 8..15, and lanes 17..31 waiting on lane 16 while it sleeps first.
__global__ void probe_sub_mask_ops(unsigned* out) {
    const unsigned lane = gpu_lane_id();
    if (lane < 8) {
        unsigned v = lane;
        // Each round takes the value of the next lane in the ring, so after five rounds lane 6
        // holds (6 + 5) % 8 = 3.
        for (int r = 0; r < 5; ++r) v = __shfl_sync(0xffu, v, int(lane + 1) & 7);
        out[lane] = v;
        // The odd lanes 1, 3, 5 and 7 vote yes, which gives 0xaa.
        out[32 + lane] = __ballot_sync(0xffu, lane & 1);
    } else if (lane < 16) {
        unsigned sum = lane;
        // Distances 4, 2 and 1 double the number of lanes summed each time. Lane 8 holds 8 + 12 =
        // 20, then 44 with lane 10's 24, then 92 with lane 9's 48, which is the sum of 8 to 15.
        // Flipping these bits never leads out of the group.
        for (int d = 4; d > 0; d /= 2) sum += __shfl_xor_sync(0xff00u, sum, d);
        out[lane] = sum;
        // The mask selects lanes 8 to 15, and 12 to 15 of them vote yes: 0xf000.
        out[32 + lane] = __ballot_sync(0xff00u, lane >= 12);
    } else {
        // The source lane arrives late, so the others must wait in the shuffle and cannot take a
        // value it has not offered yet.
        if (lane == 16)
            for (int i = 0; i < 3; ++i) __nanosleep(100);
        // All of these lanes receive lane 16's value, 16 + 61 = 77, whatever they offered
        // themselves.
        out[lane] = __shfl_sync(0xffff0000u, lane + 61, 16);
        // Which lanes are active together depends on how the warp was divided at this moment, so
        // the test compares nothing with this value.
        out[32 + lane] = __activemask();
    }
}

// Lane 0 waits for lane 1 of its own warp through an operation of its own alone (bounded, so a
// lane that never lets the other run fails instead of hanging).
__global__ void probe_wait_on_own_lane(int* flag, unsigned* spins) {
    const unsigned lane = gpu_lane_id();
    // Lane 1 must get to run while lane 0 is still looping, or this store never happens and lane 0
    // reaches its bound.
    if (lane == 1) gpu_store_release(flag, 1);
    if (lane != 0) return;
    unsigned n = 0;
    while (gpu_load_acquire(flag) == 0 && n < 1000000) {
        // The mask names lane 0 alone, so the operation completes without any partner. It is still
        // the one point in the loop where the other lanes can be given their turn.
        __syncwarp(1u);
        ++n;
    }
    *spins = n;
}

TEST_F(CudaLaunchTest, WarpOperationsAmongSomeLanesCompleteWhileOthersRun) {
    unsigned* out = nullptr;
    // The first 32 words hold each lane's value and the next 32 its mask.
    ASSERT_EQ(cudaMalloc(&out, 64 * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(gpu_launch(probe_sub_mask_ops, dim3(1), dim3(32), 0, nullptr, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned r[64];
    ASSERT_EQ(cudaMemcpy(r, out, sizeof(r), cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned lane = 0; lane < 32; ++lane) {
        SCOPED_TRACE(testing::Message() << "lane " << lane);
        if (lane < 8) {
            EXPECT_EQ(r[lane], (lane + 5) % 8);
            EXPECT_EQ(r[32 + lane], 0xaau);
        } else if (lane < 16) {
            EXPECT_EQ(r[lane], 8u + 9 + 10 + 11 + 12 + 13 + 14 + 15);
            EXPECT_EQ(r[32 + lane], 0xf000u);
        } else {
            EXPECT_EQ(r[lane], 77u);
        }
    }
    int* flag = zeroed_int();
    ASSERT_NE(flag, nullptr);
    // The buffer is used again, but the kernel writes just its first word, the number of turns
    // lane 0 waited.
    ASSERT_EQ(gpu_launch(probe_wait_on_own_lane, dim3(1), dim3(32), 0, nullptr, flag, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned spins = 0;
    ASSERT_EQ(cudaMemcpy(&spins, out, sizeof(spins), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_LT(spins, 1000000u) << "lane 1 never ran while lane 0 waited for it";
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Half of warp 0 ends, some of it only after the other half waits for the whole warp; warp 1
// runs whole. Lanes that ended count in no warp or block operation: after the barrier every
// running thread sees every ballot.
__global__ void probe_lanes_end(unsigned* out) {
    const unsigned tid = gpu_linear_thread_id(), lane = gpu_lane_id();
    if (gpu_warp_id() == 0 && lane >= 16) {
        // Lanes 16 to 23 end at once, while 24 to 31 are still alive when the lower half reaches
        // __syncwarp. The wait must then be completed by their ending.
        if (lane >= 24) __nanosleep(1000);
        return;
    }
    __syncwarp();
    // Sixteen lanes are left in warp 0, which gives 0xffff, and warp 1 votes with all 32.
    out[tid] = __ballot_sync(0xffffffffu, 1);
    // The ballots must all be written before any thread adds them up, and the barrier must not
    // wait for the sixteen threads that have ended.
    __syncthreads();
    unsigned seen = 0;
    for (unsigned t = 0; t < 64; ++t) seen += gpu_load_volatile(&out[t]);
    out[64 + tid] = seen;
}

// Lanes 0 and 1 name different groups, so no operation can ever complete.
__global__ void probe_mismatched_masks() {
    const unsigned lane = gpu_lane_id();
    // Lane 0 waits for lanes 0 and 1, while lanes 1 and 2 wait for lanes 0, 1 and 2. Lane 1 never
    // joins the first group and lane 0 never joins the second.
    if (lane == 0) __syncwarp(0x3u);
    if (lane == 1 || lane == 2) __syncwarp(0x7u);
}

TEST_F(CudaLaunchTest, LanesThatEndNoLongerCountAndWaitsThatCannotEndFailTheLaunch) {
    unsigned* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, 128 * sizeof(unsigned)), cudaSuccess);
    // Threads 16 to 31 end without writing, so their words must already be 0 for the sums and the
    // comparisons.
    ASSERT_EQ(cudaMemset(out, 0, 128 * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(gpu_launch(probe_lanes_end, dim3(1), dim3(64), 0, nullptr, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned r[128];
    ASSERT_EQ(cudaMemcpy(r, out, sizeof(r), cudaMemcpyDeviceToHost), cudaSuccess);
    unsigned all = 0;
    for (unsigned t = 0; t < 64; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        EXPECT_EQ(r[t], t < 16 ? 0xffffu : t < 32 ? 0u : 0xffffffffu);
        // The sum wraps at 32 bits just as it does in the kernel: 16 times 0xffff plus 32 times
        // 0xffffffff gives 0xfffd0 on both sides.
        all += r[t];
    }
    for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(r[64 + t], t >= 16 && t < 32 ? 0u : all) << "thread " << t;
    // A launch returns before the kernel runs, so the endless wait can be reported only by the
    // synchronisation that follows.
    EXPECT_EQ(gpu_launch(probe_mismatched_masks, dim3(1), dim3(32), 0, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(CudaLaunchTest, StreamIsNotReadyWhileItsKernelWaits) {
    int* flag = zeroed_int();
    int* done = zeroed_int();
    ASSERT_TRUE(flag != nullptr && done != nullptr);
    cudaStream_t s;
    cudaEvent_t before, after;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(after), cudaSuccess);  // never recorded
    // Recorded ahead of the kernel in the same stream, so this event completes while the one
    // recorded after the launch stays pending.
    ASSERT_EQ(cudaEventRecord(before, s), cudaSuccess);
    // Each of the 2 * 64 threads adds to the counter when it leaves, hence the 128 expected at the
    // end.
    ASSERT_EQ(gpu_launch(probe_wait_flag, dim3(2), dim3(64), 0, s, static_cast<const int*>(flag), done), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(after, s), cudaSuccess);

    // The kernel cannot end before the flag is set, so these answers are certain.
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(after), cudaErrorNotReady);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not ready is no error
    ASSERT_EQ(cudaEventSynchronize(before), cudaSuccess);
    // No thread may have passed the flag yet. The host reads the word directly, since a copy on
    // the default stream would wait for the kernel.
    EXPECT_EQ(gpu_load_volatile(done), 0);

    // The kernel spins on this word, so every synchronisation that depends on it has to come after
    // this store.
    gpu_store_release(flag, 1);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(after), cudaSuccess);
    EXPECT_EQ(*done, 128);
    float ms = -1;
    // Both events have completed by now, which the time between them requires.
    EXPECT_EQ(cudaEventElapsedTime(&ms, before, after), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(cudaEventDestroy(before), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // A destroyed handle must be recognised and refused, not followed.
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    EXPECT_EQ(cudaFree(done), cudaSuccess);
}

TEST_F(CudaLaunchTest, DefaultStreamWaitsForBlockingStreamsButNotNonBlocking) {
    int* flag = zeroed_int();
    int* done = zeroed_int();
    ASSERT_TRUE(flag != nullptr && done != nullptr);
    cudaStream_t blocking, free_running;
    ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&free_running, cudaStreamNonBlocking), cudaSuccess);
    // Keeps the blocking stream busy until the flag is set, so the two copies below show which
    // streams are ordered behind it.
    ASSERT_EQ(gpu_launch(probe_wait_flag, dim3(1), dim3(32), 0, blocking, static_cast<const int*>(flag), done),
              cudaSuccess);
    // Starts at -1 to tell a copy that never ran from one that read the counter's 0.
    int seen = -1;
    // A copy on the non-blocking stream completes while the kernel waits ...
    ASSERT_EQ(cudaMemcpyAsync(&seen, done, sizeof(int), cudaMemcpyDeviceToHost, free_running), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(free_running), cudaSuccess);
    EXPECT_EQ(seen, 0);
    // ... one on the default stream waits for it.
    ASSERT_EQ(cudaMemcpyAsync(&seen, done, sizeof(int), cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
    // The copy has been queued but must not have run. The flag is set after this line, so a copy
    // call that waited for the kernel itself would never return.
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
    gpu_store_release(flag, 1);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(seen, 32);
    EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(free_running), cudaSuccess);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    EXPECT_EQ(cudaFree(done), cudaSuccess);
}

// The process ends as on the GPU: an idle device goes with its streams and the records of destroyed
// ones (a sanitized build's leak check, which runs after, finds none of them), while a device whose
// kernel still runs is left to the end without waiting for it.
TEST_F(CudaLaunchTest, ProcessEndReleasesIdleDevicesAndLeavesBusyOnes) {
    // This style runs the test binary again for the child. A plain fork would copy just the
    // calling thread and leave the runtime without its workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Device 0 is idle when the process ends, while device 1 still has a kernel running.
    machine(2);
    // Each exit code from 1 to 6 names the step that failed, so a wrong code in the report points
    // to its place.
    auto end_with_work_left = [] {
        cudaStream_t kept, destroyed, running;
        if (cudaStreamCreate(&kept) != cudaSuccess || cudaStreamCreate(&destroyed) != cudaSuccess) std::exit(1);
        int* used = zeroed_int();
        // Gives the stream some work before it is destroyed, so that a used stream's record is
        // among what the process end must release.
        if (used == nullptr || cudaMemsetAsync(used, 1, sizeof(int), destroyed) != cudaSuccess) std::exit(2);
        if (cudaStreamDestroy(destroyed) != cudaSuccess || cudaFree(used) != cudaSuccess) std::exit(3);
        if (cudaSetDevice(1) != cudaSuccess || cudaStreamCreate(&running) != cudaSuccess) std::exit(4);
        int* flag = zeroed_int();
        int* done = zeroed_int();
        if (flag == nullptr || done == nullptr) std::exit(5);
        // The flag is never set in this process, so the kernel cannot finish. An exit that waited
        // for it would hang.
        if (gpu_launch(probe_wait_flag, dim3(1), dim3(32), 0, running, static_cast<const int*>(flag), done) !=
            cudaSuccess)
            std::exit(6);
        // std::exit runs the static destructors, which is where the release of the devices is put
        // to the test.
        std::exit(0);
    };
    EXPECT_EXIT(end_with_work_left(), testing::ExitedWithCode(0), "");
}

TEST_F(CudaLaunchTest, RingEndsASleepingWarpsSleep) {
    int* flag = zeroed_int();
    int* done = zeroed_int();
    ASSERT_TRUE(flag != nullptr && done != nullptr);
    WakeChannel bell;
    // The hook is asked which channel a sleeping warp waits on. This one ignores the queue number
    // and returns the bell handed over as context.
    qorin_sim_cuda_set_wake(
        SimCudaWake{[](void* ctx, unsigned) { return static_cast<WakeChannel*>(ctx); }, nullptr, &bell});
    // Every sleep now outlasts the test's time-out: only the ring can end it.
    qorin_sim_cuda_set_sleep_factor(1000000000u);
    ASSERT_EQ(gpu_launch(probe_wait_flag, dim3(1), dim3(32), 0, nullptr, static_cast<const int*>(flag), done),
              cudaSuccess);
    while (bell.waiters.load() == 0) std::this_thread::yield();  // the warp sleeps on the bell
    // The flag must be set before the ring. A warp woken first could read 0 and fall asleep again,
    // with no further ring to end it.
    gpu_store_release(flag, 1);
    bell.notify();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*done, 32);
    // The factor and the hook are global to the simulation and the bell is a local variable, so
    // both are put back once no warp can be waiting on it.
    qorin_sim_cuda_set_sleep_factor(1);
    qorin_sim_cuda_set_wake(SimCudaWake{});
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    EXPECT_EQ(cudaFree(done), cudaSuccess);
}

// Two warps serve queues 1 and 2: a ring of queue 1's word ends the first warp's sleep and leaves
// the second asleep (it makes no further pass) until its own word rings.
TEST_F(CudaLaunchTest, RingOfAQueueWakesOnlyTheWarpServingIt) {
    int* flags = zeroed_int(2);
    int* passes = zeroed_int(2);
    int* done = zeroed_int(2);
    ASSERT_TRUE(flags != nullptr && passes != nullptr && done != nullptr);
    WakeChannel bells[3];
    // Queue q maps to bells[q] and queue 0 has none, so the array needs three entries for the two
    // queues.
    qorin_sim_cuda_set_wake(SimCudaWake{
        [](void* ctx, unsigned q) { return q == 0 ? nullptr : &static_cast<WakeChannel*>(ctx)[q]; }, nullptr, bells});
    qorin_sim_cuda_set_sleep_factor(1000000000u);  // only a ring can end a sleep
    ASSERT_EQ(gpu_launch(probe_wait_own_queue, dim3(2), dim3(32), 0, nullptr, static_cast<const int*>(flags), passes,
                         done),
              cudaSuccess);
    while (bells[1].waiters.load() == 0 || bells[2].waiters.load() == 0) std::this_thread::yield();
    // Taken once the second warp is on its bell. Any pass it makes after this would show that the
    // wrong ring woke it.
    const int asleep_after = gpu_load_volatile(&passes[1]);
    // The flags, passes and done words are indexed by block, one below the queue number: block 0
    // serves queue 1.
    gpu_store_release(&flags[0], 1);
    bells[1].notify();
    while (gpu_load_acquire(&done[0]) == 0) std::this_thread::yield();
    EXPECT_EQ(gpu_load_volatile(&passes[1]), asleep_after);
    EXPECT_EQ(gpu_load_volatile(&done[1]), 0);
    // The second warp is still registered on its own bell, so it did not wake and finish without
    // being counted.
    EXPECT_EQ(bells[2].waiters.load(), 1u);
    gpu_store_release(&flags[1], 1);
    bells[2].notify();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(gpu_load_volatile(&done[1]), 1);
    qorin_sim_cuda_set_sleep_factor(1);
    qorin_sim_cuda_set_wake(SimCudaWake{});
    for (int* p : {flags, passes, done}) EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(CudaLaunchTest, StickyErrorEndsTheDevicesWork) {
    // The error is set for the whole device. The query, the synchronisation and the launch must
    // all report it, while creating and destroying a stream still work.
    ASSERT_EQ(qorin_sim_cuda_inject_error(0, cudaErrorECCUncorrectable), cudaSuccess);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorECCUncorrectable);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorECCUncorrectable);
    EXPECT_EQ(gpu_launch(probe_printf, dim3(1), dim3(1), 0, s, 1), cudaErrorECCUncorrectable);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(CudaLaunchTest, DevicePrintfAppearsAtSynchronisation) {
    FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    qorin_sim_cuda_set_printf_sink(sink);
    ASSERT_EQ(gpu_launch(probe_printf, dim3(2), dim3(32), 0, nullptr, 7), cudaSuccess);
    // Device output is collected while the kernel runs and reaches the sink here, so the file is
    // not read before this call.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The sink is taken away before the file is closed, so the runtime is not left with a closed
    // stream.
    qorin_sim_cuda_set_printf_sink(nullptr);
    std::rewind(sink);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, sink);
    std::fclose(sink);
    const std::string text(buf, n);
    EXPECT_NE(text.find("probe 7 block 0\n"), std::string::npos);
    EXPECT_NE(text.find("probe 7 block 1\n"), std::string::npos);
    // The two texts found above must make up the whole output: one line for each block, although a
    // block has 32 threads. The order of the blocks is left open.
    EXPECT_EQ(text.size(), 2 * std::string("probe 7 block 0\n").size());
}

// The runtime's ordering rules as the GPU applies them: which calls wait while a kernel of another
// stream still runs (one that only ends when the host says so, like the engine's grids), and which
// do not.

// A hang guard, never a timing assertion.
constexpr auto GUARD = std::chrono::seconds(60);

// Device variable that gives the symbol copies in the tables a destination.
__device__ unsigned long long g_word;

// Holds a kernel running on a flag so that other calls can be tried against it. The flag must be 0
// when start_kernel is called, and release() sets it to 1, so a test that starts a second kernel
// clears it in between, after the first has ended.
class CudaOrderingTest : public SimCudaTest {
protected:
    void SetUp() override {
        SimCudaTest::SetUp();
        ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&done, sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMemset(flag, 0, sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&spare, 64), cudaSuccess);
        // The default stream orders itself behind the first of these and leaves the two
        // non-blocking ones alone. free_running carries the held kernel in one test, and own is
        // kept for the calls being tried.
        ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&free_running, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        // Must come first: a test that failed early may have left its kernel waiting, and the
        // synchronisation below would then never return.
        release();
        cudaDeviceSynchronize();
        for (cudaStream_t s : {blocking, free_running, own}) cudaStreamDestroy(s);
        // spare is null after a case that freed it, and cudaFree accepts null.
        for (void* p : {static_cast<void*>(flag), static_cast<void*>(done), spare}) cudaFree(p);
        SimCudaTest::TearDown();
    }
    // A kernel on `s` that runs until release().
    void start_kernel(cudaStream_t s) {
        ASSERT_EQ(gpu_launch(probe_wait_flag, dim3(1), dim3(32), 0, s, static_cast<const int*>(flag), done),
                  cudaSuccess);
    }
    void release() { gpu_store_release(flag, 1); }

    // `call` does not return while the kernel runs: it is seen waiting in the runtime, and it
    // returns success once the kernel ends.
    void expect_waits_for_kernel(const std::function<cudaError_t()>& call) {
        // Read before the call starts, so that a rise can only come after this point.
        const unsigned before = qorin_sim_cuda_waiting_calls();
        // The call needs a thread of its own, since this one has to release the kernel it is
        // waiting for.
        auto answer = std::async(std::launch::async, call);
        const auto deadline = std::chrono::steady_clock::now() + GUARD;
        // Ends when the runtime counts another waiting call, when the call returns, or after the
        // guard time. Seeing the call inside the runtime avoids taking a thread that has not
        // started yet for one that waits.
        while (qorin_sim_cuda_waiting_calls() == before &&
               answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout &&
               std::chrono::steady_clock::now() < deadline) {
        }
        // A zero wait just asks for the state: the call must still be open before the kernel is
        // let go.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "returned while the kernel runs";
        release();
        // If the guard time runs out here, the future's destructor still waits for the call to
        // end.
        ASSERT_EQ(answer.wait_for(GUARD), std::future_status::ready);
        EXPECT_EQ(answer.get(), cudaSuccess);
    }
    // `call` returns while the kernel runs.
    void expect_answers(const std::function<cudaError_t()>& call) {
        auto answer = std::async(std::launch::async, call);
        if (answer.wait_for(GUARD) != std::future_status::ready) {
            ADD_FAILURE() << "waits for the kernel";
            // The future's destructor waits for its thread, so after a failure the kernel must be
            // let go or this function could not return.
            release();
            return;
        }
        EXPECT_EQ(answer.get(), cudaSuccess);
    }

public:
    // Public because the calls in the tables below are lambdas outside the class that work on
    // these members.
    int* flag = nullptr;
    int* done = nullptr;
    void* spare = nullptr;
    cudaStream_t blocking = nullptr, free_running = nullptr, own = nullptr;
    unsigned long long word = 7;
};

// The call takes the fixture as an argument because the tables are built before any fixture object
// exists.
struct Case {
    const char* name;
    std::function<cudaError_t(CudaOrderingTest&)> call;
};

// Calls that wait for a kernel on a stream made with cudaStreamCreate: the legacy default stream
// is ordered behind such streams, and some calls synchronise the whole device.
const Case LEGACY_OR_DEVICE_WIDE[] = {
    {"cudaMemcpyToSymbol", [](CudaOrderingTest& t) { return cudaMemcpyToSymbol(g_word, &t.word, sizeof(t.word)); }},
    {"cudaMemcpy", [](CudaOrderingTest& t) { return cudaMemcpy(t.spare, &t.word, sizeof(t.word), cudaMemcpyHostToDevice); }},
    {"cudaMemset", [](CudaOrderingTest& t) { return cudaMemset(t.spare, 0, 64); }},
    {"default stream copy", [](CudaOrderingTest& t) {
         // The copy call itself may return at once; it is the synchronisation of the default
         // stream that has to wait.
         cudaError_t e = cudaMemcpyAsync(&t.word, t.spare, sizeof(t.word), cudaMemcpyDeviceToHost, nullptr);
         return e == cudaSuccess ? cudaStreamSynchronize(nullptr) : e;
     }},
    {"cudaDeviceSynchronize", [](CudaOrderingTest&) { return cudaDeviceSynchronize(); }},
    {"cudaFree", [](CudaOrderingTest& t) {
         // Cleared before the free so that TearDown does not free it a second time. All rounds
         // share one fixture, so cases that use spare must stand before this one in the table.
         void* p = t.spare;
         t.spare = nullptr;
         return cudaFree(p);
     }},
    // A device allocation orders all later work behind all earlier work, even on a stream the
    // default stream leaves alone.
    {"copy after cudaMalloc", [](CudaOrderingTest& t) {
         void* p = nullptr;
         if (cudaError_t e = cudaMalloc(&p, 256); e != cudaSuccess) return e;
         // The stream is non-blocking and the copy would not wait on its own account. The
         // allocation just before it is what puts it behind the kernel.
         cudaError_t e = cudaMemcpyAsync(&t.word, p, sizeof(t.word), cudaMemcpyDeviceToHost, t.own);
         if (e == cudaSuccess) e = cudaStreamSynchronize(t.own);
         // Queued behind the copy on the same stream, so the memory is not released while it is
         // being read. It also runs when the copy failed, and the copy's error is still the one
         // returned.
         cudaFreeAsync(p, t.own);
         return e == cudaSuccess ? cudaStreamSynchronize(t.own) : e;
     }},
};

// Calls that answer while the kernel runs: asynchronous work on a non-blocking stream of their
// own, waited for on that stream alone.
const Case OWN_STREAM[] = {
    {"cudaMemcpyToSymbolAsync", [](CudaOrderingTest& t) {
         cudaError_t e = cudaMemcpyToSymbolAsync(g_word, &t.word, sizeof(t.word), 0, cudaMemcpyHostToDevice, t.own);
         return e == cudaSuccess ? cudaStreamSynchronize(t.own) : e;
     }},
    {"cudaMemcpyAsync", [](CudaOrderingTest& t) {
         // The same kind of copy as after cudaMalloc in the other table, but from memory allocated
         // before the kernel started, so nothing orders it behind the kernel.
         cudaError_t e = cudaMemcpyAsync(&t.word, t.spare, sizeof(t.word), cudaMemcpyDeviceToHost, t.own);
         return e == cudaSuccess ? cudaStreamSynchronize(t.own) : e;
     }},
    {"cudaMallocAsync and cudaFreeAsync", [](CudaOrderingTest& t) {
         void* p = nullptr;
         cudaError_t e = cudaMallocAsync(&p, 4096, t.own);
         // Allocation and release are ordered on this one stream, which is why neither has to wait
         // for the rest of the device.
         if (e == cudaSuccess) e = cudaFreeAsync(p, t.own);
         return e == cudaSuccess ? cudaStreamSynchronize(t.own) : e;
     }},
    {"cudaStreamCreateWithFlags and cudaStreamDestroy", [](CudaOrderingTest&) {
         cudaStream_t s = nullptr;
         cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
         return e == cudaSuccess ? cudaStreamDestroy(s) : e;
     }},
};

TEST_F(CudaOrderingTest, DefaultStreamAndDeviceWideCallsWaitForABlockingStreamsKernel) {
    for (const Case& c : LEGACY_OR_DEVICE_WIDE) {
        SCOPED_TRACE(c.name);
        // The round before ended with the flag set, and a kernel started now would finish at once.
        gpu_store_release(flag, 0);
        start_kernel(blocking);
        expect_waits_for_kernel([&] { return c.call(*this); });
        // The kernel must have ended before the next round clears the flag, or it could read 0
        // again and go on waiting.
        ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
    }
}

TEST_F(CudaOrderingTest, OwnNonBlockingStreamAnswersWhileTheKernelRuns) {
    start_kernel(blocking);
    for (const Case& c : OWN_STREAM) {
        SCOPED_TRACE(c.name);
        expect_answers([&] { return c.call(*this); });
    }
    // One kernel spans all the cases. That it still runs here proves none of them got its answer
    // by outlasting it. TearDown releases it.
    EXPECT_EQ(cudaStreamQuery(blocking), cudaErrorNotReady);
}

TEST_F(CudaOrderingTest, OnlyDeviceWideCallsWaitForANonBlockingStreamsKernel) {
    start_kernel(free_running);
    // These two use the default stream, which waited in the test with the blocking stream but is
    // not ordered behind a non-blocking one.
    expect_answers([&] { return cudaMemcpyToSymbol(g_word, &word, sizeof(word)); });
    expect_answers([&] { return cudaMemcpy(spare, &word, sizeof(word), cudaMemcpyHostToDevice); });
    expect_waits_for_kernel([] { return cudaDeviceSynchronize(); });
    // The device was synchronised just above, so the first kernel has ended and the flag can be
    // cleared for a second one.
    gpu_store_release(flag, 0);
    start_kernel(free_running);
    expect_waits_for_kernel([&] {
        void* p = spare;
        // The member is cleared first so that TearDown passes null and does not free the same
        // memory twice.
        spare = nullptr;
        return cudaFree(p);
    });
}

}  // namespace
