// One drive group's VD on two paths in one run, the same engine serving the group: (a) the kernel-
// module stand-in's block layer, (b) the drive-group SPDK module's bdev from one reactor, direct and
// with the parity flag (bounce pages). 4-KiB random reads and writes at depth 1 and 32; IOPS and the
// process's CPU seconds per million I/Os; `Ratios` gives module over block layer and bounce over
// direct. On the module's paths also 128-KiB and 1-MiB transfers at depth 1 and 32 (MiB/s and CPU
// seconds per GiB). Goals: module >= 1.0 x block layer at depth 32 without parity; bounce >= 0.8 x direct.
// The engine is the pass-through engine on one drive, or with `--engine=gpu` the GPU RAID engine
// (CPU backend) on a RAID 5 group of four drives; a RAID 5 group always carries the parity flag, so
// its "direct" path is parity with the optimal flag (reads into the application's buffers, writes
// through bounce pages).
#include "common/kmod/qorin_kmod_requests.h"
#include "sim/spdk/app/workload.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev_qorin/bdev_qorin_kdev.h"
#include "spdk/bdev_qorin/bdev_qorin_records.h"
#include "tests/support/passthrough_engine.h"
#include "tests/support/sim_engine_machine.h"
#include "tests/support/sim_machine.h"
#include "tests/support/spdk_page_daemon.h"

#include <benchmark/benchmark.h>
#include <spdk/bdev.h>
#include <spdk/env.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t VD_BLOCKS = 8192;  // 32 MiB on the pass-through engine
constexpr size_t RAID5_DRIVES = 4;
constexpr uint64_t RAID5_STRIPES = 2816;  // 33 MiB of VD on the GPU engine
constexpr uint16_t QUEUES = 2;
constexpr int SOCKET = 1;
constexpr uint32_t VD0 = qorin_vd_dev_id(0, 0);

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

enum class Path { block, direct, bounce };

// Pages of each node's SPDK DMA area (--dma-pages=N).
uint32_t g_dma_pages = 1100;

// The machine, the group and the engine, then the SPDK side once a module path is asked for.
class Rig {
public:
    explicit Rig(bool gpu) : gpu_(gpu) {
        if (gpu_) {
            gpu_machine_ = std::make_unique<SimEngineMachine>();
            m_ = gpu_machine_.get();
        } else {
            own_machine_ = std::make_unique<SimMachine>();
            m_ = own_machine_.get();
        }
    }

    bool start() {
        if (gpu_) return start_gpu();
        SimMachine& machine = *m_;
        machine.drives_config.drives = 1;
        machine.config.numa_nodes = 2;
        machine.config.version_text = "";
        machine.config.kern_pgnr = g_dma_pages;
        machine.config.gpu_pgnr = 64;
        machine.config.dg_queues = QUEUES;
        machine.config.spdk_host_mem_mib = 256;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        if (!machine.start_sim(machine.config) || machine.hand_over(0, 0) != 0) return false;
        if (machine.bring_up_dg(0, 0, VD_BLOCKS, 0, SOCKET) != 0) return false;
        std::vector<qorin_vd_range> ranges{{0, VD_BLOCKS}};
        qorin_vd_ns_dev vd{};
        vd.block_num = VD_BLOCKS;
        vd.range_nr = 1;
        vd.ranges = reinterpret_cast<uintptr_t>(ranges.data());
        if (qorin_os_create_vd(machine.server, &vd) != 0) return false;
        PassthroughEngineConfig ec;
        ec.socket = SOCKET;
        ec.queues = QUEUES;
        ec.pd_doorbells = machine.bar0_doorbells(0);
        engine = std::make_unique<PassthroughEngine>(machine.arena(), ec);
        engine->start();
        return true;
    }

    // A RAID 5 group over four drives with one VD, started in the block layer, on the GPU engine.
    bool start_gpu() {
        SimEngineMachine& machine = *gpu_machine_;
        machine.drives_config.drives = RAID5_DRIVES;
        machine.config.numa_nodes = 2;
        machine.config.dg_queues = QUEUES;
        machine.config.spdk_host_mem_mib = 256;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        if (!machine.start_sim(machine.config) || !machine.start_core()) return false;
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (size_t i = 0; i < RAID5_DRIVES; ++i) g.drives.push_back(i);
        g.stripes = RAID5_STRIPES;
        if (machine.bring_up(g) != 0) return false;
        vd_blocks = RAID5_STRIPES * (RAID5_DRIVES - 1);
        socket_ = machine.core->gdev->socket_idx;
        return true;
    }

    ~Rig() {
        if (reader_.desc != nullptr) {
            sim_spdk_run_on(init, [&] {
                spdk_put_io_channel(reader_.ch);
                spdk_bdev_close(reader_.desc);
                spdk_dma_free(reader_.buf);
            });
        }
        if (init != nullptr) {
            std::atomic<bool> stopped{false};
            sim_spdk_run_on(init, [&] { sim_spdk_bdev_subsystem_fini([&] { stopped = true; }); });
            wait_for([&] { return stopped.load(); });
            sim_spdk_fini();
        }
        engine.reset();
        daemon.reset();  // before the machine it maps the page from
    }

    // The group in the state `p` needs: the module takes it over (with the parity flag for bounce).
    bool enter(Path p) {
        if (p == path) return true;
        if (p == Path::block) return false;  // the block layer runs first
        if (init == nullptr && !start_spdk()) return false;
        if (path != Path::block && !rpc("bdev_qorin_unregister_dg")) return false;
        reset_queues();
        spdk_dg_info& info = daemon->record(0);
        std::memset(&info, 0, sizeof(info));
        info.dg_id = 0;
        info.vdnr = 1;
        info.max_qid = QUEUES;
        info.db_stride = 1;
        info.ctlr_socket_idx = static_cast<uint16_t>(socket_);
        if (gpu_) {
            info.flags = p == Path::bounce ? SPDK_DG_FLAG_PARITY : SPDK_DG_FLAG_PARITY | SPDK_DG_FLAG_OPTIMAL;
            info.raid_mode = qrapi::DGM_RAID5;
        } else {
            info.flags = p == Path::bounce ? SPDK_DG_FLAG_PARITY : 0;
            info.raid_mode = p == Path::bounce ? 4 : 1;
        }
        info.vd_size[0] = vd_blocks;
        info.vd_serial[0] = 0x1000;
        info.block_num = vd_blocks;
        if (!rpc("bdev_qorin_register_dg")) return false;
        path = p;
        return true;
    }

    // Closed loop of `depth` 4-KiB I/Os on the block layer's VD; the seconds taken.
    double run_block(bool write, uint32_t depth, uint64_t ios) {
        struct Slot {
            Rig* rig;
            std::vector<uint8_t> buf = std::vector<uint8_t>(4096, 0x5a);
            uint64_t x;
        };
        std::vector<Slot> slots(depth);
        issued_ = 0;
        done_ = 0;
        total_ = ios;
        write_ = write;
        failed_ = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < depth; ++i) {
            slots[i] = Slot{this, std::vector<uint8_t>(4096, 0x5a), 0x9e3779b97f4a7c15ull * (i + 1)};
            submit_next(&slots[i]);
        }
        wait_for([&] { return done_.load() >= std::min<uint64_t>(ios, issued_.load()) && issued_.load() >= ios; });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    // One 4-KiB read of the module's VD from the init thread, on the direct path of the pass-through
    // engine: its round trip in seconds; or, with the engine naming the member in dword 1, the time
    // from the kernel side's step of the member's epoch (its queues created again, as a prompt stop
    // does) until the application has the read. Negative when it failed.
    double one_read(bool named) {
        if (reader_.desc == nullptr) {
            sim_spdk_run_on(init, [&] {
                auto event = [](spdk_bdev_event_type, spdk_bdev*, void*) {};
                if (spdk_bdev_open_ext("qdg0n1", false, event, nullptr, &reader_.desc) != 0) return;
                reader_.ch = spdk_bdev_get_io_channel(reader_.desc);
                reader_.buf = spdk_dma_zmalloc(4096, 4096, nullptr);
            });
            if (reader_.ch == nullptr || reader_.buf == nullptr) return -1;
        }
        engine->name_strays(named ? 1u : 0);
        reader_.done = false;
        reader_.ok = false;
        auto t0 = std::chrono::steady_clock::now();
        int rc = -1;
        sim_spdk_run_on(init, [&] {
            rc = spdk_bdev_read_blocks(reader_.desc, reader_.ch, reader_.buf, 0, 1,
                                       [](spdk_bdev_io* io, bool success, void* arg) {
                                           auto* r = static_cast<Reader*>(arg);
                                           r->end = std::chrono::steady_clock::now();
                                           r->ok = success;
                                           spdk_bdev_free_io(io);
                                           r->done = true;
                                       },
                                       &reader_);
        });
        if (rc != 0) return -1;
        if (named) {
            auto kept = [] {
                uint32_t n = 0;
                for (const qorin_nvmeq& q : g_dg_cfgs[0].nvmeqs) n += __atomic_load_n(&q.kept_nr, __ATOMIC_ACQUIRE);
                return n;
            };
            if (!wait_for([&] { return kept() != 0 || reader_.done.load(); }) || reader_.done.load()) return -1;
            engine->name_strays(0);
            t0 = std::chrono::steady_clock::now();
            m_->arena().pd_queues_up(0);
        }
        if (!wait_for([&] { return reader_.done.load(); }) || !reader_.ok) return -1;
        return std::chrono::duration<double>(reader_.end - t0).count();
    }

    std::unique_ptr<PassthroughEngine> engine;
    std::unique_ptr<SpdkPageDaemon> daemon;
    spdk_thread* init = nullptr;
    Path path = Path::block;
    std::atomic<uint64_t> failed_{0};
    uint64_t vd_blocks = VD_BLOCKS;

private:
    template <typename Slot>
    void submit_next(Slot* s) {
        if (issued_.fetch_add(1) >= total_) return;
        s->x ^= s->x << 13;
        s->x ^= s->x >> 7;
        s->x ^= s->x << 17;
        const uint64_t off = (s->x % vd_blocks) * 4096;
        auto done = [](void* ctx, int result) {
            auto* slot = static_cast<Slot*>(ctx);
            if (result != 0) slot->rig->failed_.fetch_add(1);
            slot->rig->done_.fetch_add(1);
            slot->rig->submit_next(slot);
        };
        if (m_->block->submit(VD0, write_ ? BlockOp::write : BlockOp::read, off, 4096, s->buf.data(), done, s) != 0) {
            failed_.fetch_add(1);
            done_.fetch_add(1);
        }
    }

    bool start_spdk() {
        daemon = std::make_unique<SpdkPageDaemon>(m_->server, static_cast<int32_t>(::getpid()));
        daemon->set_dma_reserved(1u << 0);  // the one group in SPDK mode
        SimSpdkOptions o;
        o.mode = SimSpdkMode::reactors;
        o.cores = {{0, 0}};
        o.machine_memory = true;
        o.buffer_count = 16;
        o.buffer_size = 2 << 20;
        o.busy_poll = true;  // an SPDK reactor polls its queues without sleeping
        if (sim_spdk_init(o) != 0 || qorin_spdk_set_platform_root(m_->root.c_str()) != 0) return false;
        init = sim_spdk_thread_create("init", 0);
        std::atomic<int> started{1};
        spdk_rpc_set_state(SPDK_RPC_STARTUP);
        sim_spdk_run_on(init, [&] { sim_spdk_bdev_subsystem_init([&](int r) { started = r; }); });
        if (!wait_for([&] { return started.load() != 1; }) || started.load() != 0) return false;
        spdk_rpc_set_state(SPDK_RPC_RUNTIME);
        return true;
    }

    // The kernel resets the group's queues and the engine starts them afresh, as the management
    // daemon has it done before a new owner takes the group.
    void reset_queues() {
        if (gpu_) {
            SimEngineMachine& machine = *gpu_machine_;
            machine.launcher_pause();
            machine.reset_dg(0, 0, socket_);
            for (size_t i = 0; i < RAID5_DRIVES; ++i) qorin_os_reset_pci_nvme(machine.server, 0, machine.instance(i));
            machine.launcher_resume(machine.resume_info({0}, true));
            return;
        }
        engine->pause();
        m_->reset_dg(0, 0, SOCKET);
        qorin_os_reset_pci_nvme(m_->server, 0, 0);
        engine->reset_queues();
        engine->resume();
    }

    bool rpc(const char* method) {
        std::atomic<bool> answered{false};
        std::string response;
        sim_spdk_run_on(init, [&] {
            sim_spdk_rpc_call_local(method, R"({"dgid": 0})", [&](const std::string& r) {
                response = r;
                answered = true;
            });
        });
        const bool ok = wait_for([&] {
            daemon->poll();
            return answered.load();
        });
        if (!ok || response.find("\"result\":true") == std::string::npos) {
            std::fprintf(stderr, "%s: %s\n", method, ok ? response.c_str() : "no answer");
            return false;
        }
        return true;
    }

    struct Reader {
        spdk_bdev_desc* desc = nullptr;
        spdk_io_channel* ch = nullptr;
        void* buf = nullptr;
        std::atomic<bool> done{false};
        bool ok = false;
        std::chrono::steady_clock::time_point end;
    } reader_;
    std::atomic<uint64_t> issued_{0}, done_{0};
    uint64_t total_ = 0;
    bool write_ = false;
    const bool gpu_;
    int socket_ = SOCKET;
    std::unique_ptr<SimMachine> own_machine_;
    std::unique_ptr<SimEngineMachine> gpu_machine_;
    SimMachine* m_ = nullptr;
};

bool g_gpu_engine = false;

Rig* rig() {
    static Rig* r = [] {
        auto* x = new Rig(g_gpu_engine);
        if (!x->start()) std::fprintf(stderr, "the simulated machine did not start\n");
        return x;
    }();
    return r;
}

std::map<std::string, double> g_iops;

std::string key(Path p, bool write, uint32_t depth) {
    static const char* names[] = {"block", "direct", "bounce"};
    return std::string(names[static_cast<int>(p)]) + (write ? "_write_qd" : "_read_qd") + std::to_string(depth);
}

// The rig with the group on path `p`; null (the benchmark skipped) when it cannot be put there.
Rig* rig_on(benchmark::State& state, Path p) {
    Rig* r = rig();
    if (r->enter(p)) return r;
    state.SkipWithError("the group could not be put on this path");
    return nullptr;
}

// A closed loop of `ios` random reads or writes of `io_size` bytes at `depth` on the module's VD.
bool run_module(bool write, uint32_t depth, uint32_t io_size, uint64_t ios, SimWorkloadResult* res) {
    SimWorkloadOptions o;
    o.kind = write ? SimWorkloadKind::randwrite : SimWorkloadKind::randread;
    o.bdevs = {"qdg0n1"};
    o.queue_depth = depth;
    o.io_size = io_size;
    o.ios = ios;
    return sim_workload_run(o, res) == 0 && res->passed();
}

void BM_Vd(benchmark::State& state, Path p, bool write) {
    const auto depth = static_cast<uint32_t>(state.range(0));
    const uint64_t ios = depth == 1 ? 4000 : 40000;
    Rig* r = rig_on(state, p);
    if (r == nullptr) return;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        double seconds = 0;
        uint64_t done = 0;
        if (p == Path::block) {
            r->failed_ = 0;
            seconds = r->run_block(write, depth, ios);
            done = ios;
            if (r->failed_.load() != 0) state.SkipWithError("block-layer I/O failed");
        } else {
            SimWorkloadResult res;
            if (!run_module(write, depth, 4096, ios, &res)) state.SkipWithError("module I/O failed");
            seconds = res.seconds;
            done = res.ios;
        }
        state.SetIterationTime(seconds);
        const double cpu = cpu_seconds() - cpu0;
        state.counters["IOPS"] = static_cast<double>(done) / seconds;
        state.counters["cpu_s_per_M_io"] = cpu / static_cast<double>(done) * 1e6;
        g_iops[key(p, write, depth)] = static_cast<double>(done) / seconds;
    }
}

// Large transfers on the module's paths: random reads or writes of `io_size` bytes.
void BM_VdLarge(benchmark::State& state, Path p, bool write, uint32_t io_size) {
    const auto depth = static_cast<uint32_t>(state.range(0));
    const uint64_t ios = (depth == 1 ? 2u : 8u) * (uint64_t{64} << 20) / io_size;
    if (rig_on(state, p) == nullptr) return;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        SimWorkloadResult res;
        if (!run_module(write, depth, io_size, ios, &res)) {
            state.SkipWithError("module I/O failed");
            return;
        }
        state.SetIterationTime(res.seconds);
        const double gib = static_cast<double>(res.bytes) / double(1u << 30);
        state.counters["MiB_s"] = static_cast<double>(res.bytes) / double(1u << 20) / res.seconds;
        state.counters["cpu_s_per_GiB"] = (cpu_seconds() - cpu0) / gib;
    }
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    for (bool write : {false, true})
        for (uint32_t depth : {1u, 32u}) {
            const std::string rw = std::string(write ? "write" : "read") + "_qd" + std::to_string(depth);
            const double block = g_iops[key(Path::block, write, depth)];
            const double direct = g_iops[key(Path::direct, write, depth)];
            const double bounce = g_iops[key(Path::bounce, write, depth)];
            if (block > 0) state.counters["mod_" + rw] = direct / block;
            if (direct > 0) state.counters["bounce_" + rw] = bounce / direct;
        }
}

// A zero-copy read whose completion names the member in dword 1 waits in the module until the
// member has stopped: the wait after the kernel side's epoch step, against the round trip of the
// same read unnamed, measured in turn (pass-through engine only).
void BM_KeptRead(benchmark::State& state) {
    Rig* r = rig();
    if (g_gpu_engine || !r->enter(Path::direct)) {
        state.SkipWithError("needs the direct path of the pass-through engine");
        return;
    }
    constexpr int N = 200;
    for (auto _ : state) {
        double plain = 0, release = 0, worst = 0;
        for (int i = 0; i < N; ++i) {
            const double p = r->one_read(false);
            const double w = r->one_read(true);
            if (p < 0 || w < 0) {
                state.SkipWithError("a read failed");
                return;
            }
            plain += p;
            release += w;
            worst = std::max(worst, w);
        }
        state.SetIterationTime(plain + release);
        state.counters["read_us"] = plain / N * 1e6;
        state.counters["release_us"] = release / N * 1e6;
        state.counters["release_max_us"] = worst * 1e6;
        state.counters["release_over_read"] = release / plain;
    }
}

void args(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(32)->Iterations(1)->UseManualTime(); }

BENCHMARK_CAPTURE(BM_Vd, block_read, Path::block, false)->Apply(args);
BENCHMARK_CAPTURE(BM_Vd, block_write, Path::block, true)->Apply(args);
BENCHMARK_CAPTURE(BM_Vd, module_read, Path::direct, false)->Apply(args);
BENCHMARK_CAPTURE(BM_Vd, module_write, Path::direct, true)->Apply(args);
BENCHMARK_CAPTURE(BM_Vd, module_bounce_read, Path::bounce, false)->Apply(args);
BENCHMARK_CAPTURE(BM_Vd, module_bounce_write, Path::bounce, true)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, direct_read_128k, Path::direct, false, 128u << 10)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, direct_write_128k, Path::direct, true, 128u << 10)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, direct_read_1m, Path::direct, false, 1u << 20)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, direct_write_1m, Path::direct, true, 1u << 20)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, bounce_read_128k, Path::bounce, false, 128u << 10)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, bounce_write_128k, Path::bounce, true, 128u << 10)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, bounce_read_1m, Path::bounce, false, 1u << 20)->Apply(args);
BENCHMARK_CAPTURE(BM_VdLarge, bounce_write_1m, Path::bounce, true, 1u << 20)->Apply(args);
BENCHMARK(BM_Ratios)->Iterations(1);
BENCHMARK(BM_KeptRead)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Our own flags, taken out before the library reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--engine=gpu") == 0)
            g_gpu_engine = true;
        else if (std::strncmp(argv[i], "--dma-pages=", 12) == 0)
            g_dma_pages = static_cast<uint32_t>(std::strtoul(argv[i] + 12, nullptr, 10));
        else if (std::strcmp(argv[i], "--engine=passthrough") != 0)
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete rig();
    return 0;
}
