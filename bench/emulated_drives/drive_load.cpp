/*
 * Three load drivers share one pattern: NVMe queues in arena pages, io_uring on the backing files,
 * and asynchronous requests to a block layer. Each hands a per-thread function to
 * run_load_threads, which starts the threads, raises `stop` after the load's time and joins them.
 * Within a thread, LoadOffsets supplies offsets, a full depth of commands is kept going by issuing
 * a new one for each that completes, and the commands left at `stop` are drained before the
 * buffers go away. The rest fills backing files, reads CPU clocks and parses the benchmarks'
 * options.
 */
#include "bench/emulated_drives/drive_load.h"

#include "common/base/wake_channel.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <fcntl.h>
#include <liburing.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace {
double clock_seconds(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double process_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
// The clock covers only the thread that asks, so run_load_threads calls this inside each load
// thread as its last step.
double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }


LoadResult run_queued_load(SimMachine& machine, int drives, const DriveLoad& load) {
    KmodArena& arena = machine.arena();
    ArenaPages pages = ArenaPages::gpu_pool(arena, 0);
    const uint32_t page_nr = load.block_bytes / 4096;
    struct Drive {
        NvmeHostQueue q;
        std::vector<qorin_addr_t> data;  // page_nr pages per slot
        std::vector<qorin_addr_t> list;  // a PRP list per slot when more than two pages
        unsigned lba_shift;
    };
    // Filled completely before the threads start and kept until they are joined; thread d touches
    // only ds[d], so it needs no lock.
    std::vector<Drive> ds;
    for (int d = 0; d < drives; ++d) {
        qorin_os_reset_pci_nvme(machine.server, 0, d);
        Drive x{NvmeHostQueue::pd(arena, d, 1, machine.bar0_doorbells(static_cast<size_t>(d))), {}, {},
                machine.drives->drive(static_cast<size_t>(d)).config().lba_shift};
        for (uint32_t s = 0; s < load.depth; ++s) {
            for (uint32_t k = 0; k < page_nr; ++k) x.data.push_back(pages.take());
            // Slots without a list still push a 0, so that list[slot] lines up with the slot
            // number.
            x.list.push_back(page_nr > 2 ? pages.take() : 0);
            if (page_nr > 2) {
                auto* l = reinterpret_cast<uint64_t*>(pages.host(x.list.back()));
                // The list starts at the slot's second page, because the command itself carries
                // the first. A 128-KiB block has 32 pages, so l[0] to l[30] hold pages 1 to 31.
                for (uint32_t k = 1; k < page_nr; ++k) l[k - 1] = x.data[s * page_nr + k];
            }
        }
        ds.push_back(std::move(x));
    }
    return run_load_threads(drives, load, [&](int d, std::atomic<bool>& stop) {
        Drive& x = ds[static_cast<size_t>(d)];
        LoadOffsets off(load, static_cast<unsigned>(d) + 1);
        const uint8_t op = load.write ? 0x01 : 0x02;
        auto command = [&](uint16_t slot) {
            // NVMe gives this field two meanings: with exactly two pages it is the second page's
            // address, with more it is the address of the list. A one-page command passes 0.
            const uint64_t prp2 = page_nr == 2 ? x.data[slot * page_nr + 1] : x.list[slot];
            // Offset and length go from bytes to logical blocks: with lba_shift 12, 131072 bytes
            // become 32 blocks.
            return NvmeSqe::io(op, slot, 1, off.next() >> x.lba_shift, load.block_bytes >> x.lba_shift,
                               x.data[slot * page_nr], page_nr > 1 ? prp2 : 0);
        };
        for (uint16_t s = 0; s < load.depth; ++s) x.q.submit(command(s), false);
        x.q.ring();
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // A completed command's cid is its slot, whose pages are free again, so the next
            // command reuses them. The replacements of one reap share a single ring() afterwards.
            int got = x.q.reap([&](const NvmeCqe& c) {
                ++n;
                x.q.submit(command(c.cid), false);
            });
            if (got > 0) x.q.ring();
        }
        while (x.q.outstanding() > 0) x.q.reap([](const NvmeCqe&) {});
        // Commands drained after `stop` are not in n, although the drain does fall within the
        // measured seconds.
        return n;
    });
}

uint64_t run_file_load(const std::string& path, int flags, const DriveLoad& load, unsigned seed,
                       const std::atomic<bool>& stop, uint64_t* errors) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | flags);
    if (fd < 0) {
        if (errors != nullptr) ++*errors;
        return 0;
    }
    io_uring ring{};
    if (io_uring_queue_init(load.depth, &ring, 0) != 0) {
        ::close(fd);
        if (errors != nullptr) ++*errors;
        return 0;
    }
    // Page-aligned, as direct I/O wants.
    const size_t bytes = size_t{load.depth} * load.block_bytes;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::aligned_alloc(4096, bytes)), &std::free);
    std::memset(buf.get(), 0x33, bytes);
    // Sized once and never grown, since the prepared entries hold pointers into it.
    std::vector<iovec> iov(load.depth);
    LoadOffsets off(load, seed);
    auto queue = [&](uint32_t slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        iov[slot] = iovec{buf.get() + size_t{slot} * load.block_bytes, load.block_bytes};
        if (load.write)
            io_uring_prep_writev(sqe, fd, &iov[slot], 1, off.next());
        else
            io_uring_prep_readv(sqe, fd, &iov[slot], 1, off.next());
        // Completions can arrive in any order; the slot number carried here tells which buffer
        // became free.
        io_uring_sqe_set_data64(sqe, slot);
    };
    for (uint32_t s = 0; s < load.depth; ++s) queue(s);
    io_uring_submit(&ring);
    uint64_t n = 0;
    uint32_t in_flight = load.depth;
    // Once `stop` is seen, completions are no longer replaced and in_flight runs down to 0. Unlike
    // in run_queued_load, these last commands are counted.
    while (in_flight > 0) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0) break;
        const auto slot = static_cast<uint32_t>(io_uring_cqe_get_data64(cqe));
        // res is the byte count or a negative error, so a short transfer, such as 2048 of 4096
        // bytes, counts as failed.
        if (cqe->res == static_cast<int>(load.block_bytes))
            ++n;
        else if (errors != nullptr)
            ++*errors;
        // Gives the entry back to the ring for reuse, so slot and res have to be read before it.
        io_uring_cqe_seen(&ring, cqe);
        --in_flight;
        if (!stop.load(std::memory_order_relaxed)) {
            queue(slot);
            ++in_flight;
            io_uring_submit(&ring);
        }
    }
    io_uring_queue_exit(&ring);
    ::close(fd);
    return n;
}

bool fill_with_data(const std::string& path, uint64_t bytes) {
    // Without O_CREAT the file has to exist already; a missing one gives false.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    bool ok = true;
    for (uint64_t off = 0; off < bytes && ok; off += chunk.size()) {
        // The last chunk is cut to fit: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - off));
        // A short write counts as failure and ends the loop.
        ok = ::pwrite(fd, chunk.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    }
    ::close(fd);
    return ok;
}

LoadResult run_direct_load(SimMachine& machine, int drives, const DriveLoad& load) {
    // The seeds d + 1 match run_queued_load's, so both draw the same random offsets per drive.
    // With no error counter passed, a failed command only shows as a lower count.
    return run_load_threads(drives, load, [&](int d, std::atomic<bool>& stop) {
        return run_file_load(machine.drives->drive(static_cast<size_t>(d)).config().backing_path, 0, load,
                             static_cast<unsigned>(d) + 1, stop, nullptr);
    });
}

LoadResult run_block_load(KmodQueueBlockLayer& block, uint32_t dev, int threads, const DriveLoad& l,
                          std::atomic<int>& errors) {
    struct Waiter {
        std::atomic<int> finished{0};
        std::atomic<int>* errors;
    };
    return run_load_threads(threads, l, [&](int t, std::atomic<bool>& stop) {
        std::vector<uint8_t> buf(size_t{l.depth} * l.block_bytes, 0x33);
        Waiter w{{0}, &errors};
        WakeChannel& bell = wake_channel_for(&w);
        LoadOffsets off(l, static_cast<unsigned>(t) + 1);
        // Only sequential loads use pos: with 2048 slots and 4 threads they start at slots 0, 512,
        // 1024 and 1536.
        off.pos = static_cast<uint64_t>(t) * (off.slots / static_cast<uint64_t>(threads));
        // The order matters: once `finished` is raised the submitter may drain, return and destroy
        // its Waiter. The error is therefore counted first, and afterwards only the Waiter's
        // address is used, to find the channel.
        auto done = [](void* c, int rc) {
            auto* x = static_cast<Waiter*>(c);
            if (rc != 0) x->errors->fetch_add(1);
            x->finished.fetch_add(1);
            wake_channel_for(x).notify();  // x may be gone already
        };
        uint64_t completed = 0;
        uint32_t in_flight = 0, issued = 0;
        // The submitter sleeps on a futex until a completion: no spinning or yielding in between.
        while (!stop.load(std::memory_order_relaxed) || in_flight > 0) {
            // Sampled before `finished` is read, so a completion arriving between that read and
            // the wait below is noticed instead of slept through.
            const uint32_t seen = bell.sample();
            const int f = w.finished.exchange(0);
            in_flight -= static_cast<uint32_t>(f);
            completed += static_cast<uint64_t>(f);
            if (!stop.load(std::memory_order_relaxed) && in_flight < l.depth) {
                uint8_t* b = buf.data() + size_t{issued++ % l.depth} * l.block_bytes;
                // `done` may run before submit returns. That does no harm, as it only raises
                // `finished`, which this thread subtracts in a later round, after its own
                // increment.
                if (block.submit(dev, l.write ? BlockOp::write : BlockOp::read, off.next(), l.block_bytes, b, done, &w) == 0)
                    ++in_flight;
                else
                    errors.fetch_add(1);
            } else if (f == 0) {
                // Reached only when nothing finished this round and nothing may be issued: the
                // depth is full, or `stop` is set and requests remain.
                bell.wait(seen, 1000000000ull);
            }
        }
        return completed;
    });
}

bool take_bench_options(int& argc, char** argv, const char* program,
                        const std::function<int(const std::string& name, const std::string& value)>& take) {
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        // "--drives=8" has its '=' at index 8, giving the name "drives" (6 characters) and the
        // value "8"; "--journal" gives an empty value. Arguments without "--" are kept unasked.
        const int took = a.rfind("--", 0) == 0 ? take(a.substr(2, eq == std::string::npos ? eq : eq - 2),
                                                      eq == std::string::npos ? std::string() : a.substr(eq + 1))
                                               : 0;
        if (took < 0) {
            std::fprintf(stderr, "%s: bad option %s\n", program, a.c_str());
            return false;
        }
        // Kept arguments move down in place; out never passes i, so no unread argument is
        // overwritten.
        if (took == 0) argv[out++] = argv[i];
    }
    argc = out;
    return true;
}

bool bench_number(const std::string& v, long long lo, long long hi, long long* out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    // Empty text needs its own test, because there *end is already the terminator. "12x" fails on
    // the 'x', and *out is left alone on failure.
    if (v.empty() || *end != '\0' || errno != 0 || x < lo || x > hi) return false;
    *out = x;
    return true;
}

bool bench_number(const std::string& v, double* out) {
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    // Written as !(x > 0) so that NaN is refused too.
    if (v.empty() || *end != '\0' || !(x > 0)) return false;
    *out = x;
    return true;
}

int MachineBenchOptions::take(const std::string& name, const std::string& v) {
    if (name == "seconds") return bench_number(v, &seconds) ? 1 : -1;
    // 0 leaves the name to the caller, which may have options of its own, as engine_bench does
    // with "journal" and "modes".
    if (name != "drives" && name != "sms" && name != "queues" && name != "drive-mib") return 0;
    // The engine's grids need at least 5 SMs.
    const long long lo = name == "drives" ? min_drives : name == "sms" ? 5 : name == "queues" ? 1 : 16;
    const long long hi = name == "drives" ? 32 : 1ll << 40;
    long long x = 0;
    if (!bench_number(v, lo, hi, &x)) return -1;
    if (name == "drives") drives = static_cast<int>(x);
    if (name == "sms") sms = static_cast<int>(x);
    if (name == "queues") queues = static_cast<uint32_t>(x);
    if (name == "drive-mib") drive_mib = static_cast<uint64_t>(x);
    return 1;
}

double idle_cpu_share(double seconds) {
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // CPU time adds up over all threads, so the share can exceed 1; 0.04 CPU seconds over 2
    // seconds gives 0.02.
    return (process_cpu_seconds() - cpu0) / seconds;
}
