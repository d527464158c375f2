// The drive-group module on a simulated machine: the kernel-module stand-in in this process (two
// NUMA nodes), the management daemon's side of the SPDK page, the SPDK stand-in with its DMA memory
// in the machine's host memory, and the bdev subsystem started, which starts the module. DGs are
// taken over and handed back through the mailbox, the daemon's side answering. A DgTestEngine
// serves a DG's queues one step at a time.
#pragma once

#include "sim/spdk/app/sim_spdk_app.h"
#include "spdk/bdev_qorin/bdev_qorin.h"
#include "spdk/bdev_qorin/bdev_qorin_cmd.h"
#include "spdk/bdev_qorin/bdev_qorin_dg.h"
#include "spdk/bdev_qorin/bdev_qorin_ipc.h"
#include "spdk/bdev_qorin/bdev_qorin_module.h"
#include "spdk/bdev_qorin/bdev_qorin_poll.h"
#include "spdk/bdev_qorin/bdev_qorin_submit.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_fixture.h"
#include "tests/support/dg_test_engine.h"
#include "tests/support/sim_machine.h"
#include "tests/support/spdk_page_daemon.h"

#include <spdk/env.h>
#include <spdk/rpc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

// What a test sees of one of its I/Os.
struct IoResult {
    std::atomic<int> calls{0};
    int status = 0;
    uint32_t cdw0 = 0;
    uint8_t sct = 0;
    uint8_t sc = 0;
    bool done() const { return calls.load() > 0; }
};

inline void io_done(spdk_bdev_io* bdev_io, bool, void* arg)
{
    auto* r = static_cast<IoResult*>(arg);
    r->status = bdev_io->internal.status;
    r->cdw0 = bdev_io->internal.error.nvme.cdw0;
    r->sct = bdev_io->internal.error.nvme.sct;
    r->sc = bdev_io->internal.error.nvme.sc;
    spdk_bdev_free_io(bdev_io);
    r->calls.fetch_add(1);
}

// A user of one VD bdev on one SPDK thread: a descriptor and its channel.
struct VdUser {
    spdk_thread* thread = nullptr;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
};

// A bdev of the test's own whose I/Os go, as they are, to the channel of a VD of the module after
// `shape` has changed them: it hands the module what SPDK's layer would not (no split at the
// optimal boundary, any buffers, a metadata buffer).
struct ForwardBdev {
    spdk_bdev bdev{};
    qorin_disk* vd = nullptr;
    std::function<void(spdk_bdev_io*)> shape;

    static spdk_bdev_module* module()
    {
        static spdk_bdev_module m = [] {
            spdk_bdev_module mod{};
            mod.name = "qorin_test_forward";
            return mod;
        }();
        return &m;
    }
    static const spdk_bdev_fn_table* functions()
    {
        static const spdk_bdev_fn_table table = [] {
            spdk_bdev_fn_table t{};
            t.destruct = [](void*) { return 0; };
            t.submit_request = [](spdk_io_channel* ch, spdk_bdev_io* io) {
                auto* self = static_cast<ForwardBdev*>(io->bdev->ctxt);
                if (self->shape)
                    self->shape(io);
                bdev_qorin_submit_request(ch, io);
            };
            t.io_type_supported = [](void*, spdk_bdev_io_type) { return true; };
            t.get_io_channel = [](void* ctx) { return spdk_get_io_channel(static_cast<ForwardBdev*>(ctx)->vd); };
            return t;
        }();
        return &table;
    }
};

// `Machine` is the shared machine, or the one with the GPU RAID engine in this process.
template <class Machine>
class DataPathTestOn : public testing::Test {
protected:
    // A live process, as the daemon's pid must be: this one.
    static inline const int32_t SERVER_PID = static_cast<int32_t>(::getpid());

    void SetUp() override { start(SimSpdkMode::deterministic); }

    void start(SimSpdkMode mode, std::vector<SimSpdkCore> cores = {{0, 0}, {1, 0}, {2, 1}, {3, 1}})
    {
        ASSERT_EQ(boot(mode, std::move(cores)), 0);
    }

    // Starts the machine, the daemon's side (before_init may change the page then) and the SPDK
    // stand-in, then the bdev subsystem, or with_app the stand-in's application with its JSON-RPC
    // socket `app_socket`; the start's result.
    int boot(SimSpdkMode mode, std::vector<SimSpdkCore> cores = {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
             const std::function<void()>& before_init = nullptr, bool with_app = false)
    {
        mode_ = mode;
        KmodSimConfig config = machine.config;
        config.numa_nodes = 2;
        config.version_text = "";  // the build's own, as the module carries it
        // Each DG's share holds the bounce pages and PRP list of a 514-block command.
        config.kern_pgnr = std::max<uint32_t>(config.kern_pgnr, QORIN_DMA_POOL_DGS * 515);
        config.spdk_host_mem_mib = 256;
        EXPECT_TRUE(machine.start_sim(config));
        daemon = std::make_unique<SpdkPageDaemon>(machine.server, SERVER_PID);
        EXPECT_TRUE(daemon->mapped());
        if (before_init)
            before_init();
        ModuleLog::get().open();
        SimSpdkOptions options;
        options.mode = mode;
        options.cores = std::move(cores);
        options.machine_memory = true;
        options.buffer_count = 16;
        options.buffer_size = 2 << 20;
        EXPECT_EQ(sim_spdk_init(options), 0);
        EXPECT_EQ(qorin_spdk_set_platform_root(machine.root.c_str()), 0);
        init = thread_on(0, "init");
        std::atomic<int> started{1};
        if (with_app) {
            // The stand-in's application: its JSON-RPC server on a socket, then the framework.
            app_socket = machine.root + "/var/tmp/spdk.sock";
            SimSpdkAppOptions app;
            app.rpc_socket = app_socket;
            app.rpc_poll_period_us = 0;
            int rc = -1;
            on(init, [&] { rc = sim_spdk_app_start(app, [&](int r) { started = r; }); });
            EXPECT_EQ(rc, 0);
            app_up_ = rc == 0;
        } else {
            spdk_rpc_set_state(SPDK_RPC_STARTUP);
            on(init, [&] { sim_spdk_bdev_subsystem_init([&](int r) { started = r; }); });
        }
        settle_until([&] { return started != 1; });
        // A failed start is followed by the stop, as an SPDK application's shut-down does.
        subsystem_up_ = !with_app;
        if (started.load() == 0) {
            if (!with_app)
                spdk_rpc_set_state(SPDK_RPC_RUNTIME);
            ModuleLog::get().clear();
        }
        return started.load();
    }

    // Stops the bdev subsystem, whose end runs the module's fini.
    void stop_subsystem()
    {
        std::atomic<bool> stopped{false};
        on(init, [&] { sim_spdk_bdev_subsystem_fini([&] { stopped = true; }); });
        settle_until([&] { return stopped.load(); });
        subsystem_up_ = false;
    }

    void TearDown() override
    {
        for (auto& u : users_)
            close(*u);
        users_.clear();
        settle();
        // Reactor threads release the channels on their own time; the DG io_devices go once no
        // channel is left, so that none of their ends travels to a thread that is stopping.
        if (mode_ != SimSpdkMode::deterministic) {
            EXPECT_TRUE(wait_until([] { return sim_spdk_counts().channels == 0; }));
        }
        // The module's fini takes every DG down.
        if (subsystem_up_)
            stop_subsystem();
        if (app_up_) {
            std::atomic<bool> stopped{false};
            on(init, [&] { sim_spdk_app_stop([&] { stopped = true; }); });
            settle_until([&] { return stopped.load(); });
        }
        if (mode_ == SimSpdkMode::deterministic) {
            for (spdk_thread* t : threads_)
                EXPECT_EQ(sim_spdk_thread_exit(t), 0);
        }
        threads_.clear();
        buffers_.clear();
        reset_module_state();
        EXPECT_EQ(sim_spdk_counts().dma_allocations, 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
        ModuleLog::get().close();
        daemon.reset();
    }

    spdk_thread* thread_on(uint32_t core, const std::string& name)
    {
        spdk_thread* t = sim_spdk_thread_create(name.c_str(), core);
        threads_.push_back(t);
        return t;
    }

    // Runs fn on thread t now: entered directly in deterministic mode (no message, no poll, so
    // tests keep their exact interleavings), through the thread's reactor otherwise.
    template <typename F>
    void on(spdk_thread* t, F&& fn)
    {
        if (mode_ == SimSpdkMode::deterministic) {
            spdk_thread* previous = sim_spdk_set_thread(t);
            fn();
            sim_spdk_set_thread(previous);
        } else {
            ASSERT_EQ(sim_spdk_run_on(t, fn), 0);
        }
    }

    // Deterministic mode: polls every thread and steps the engine until nothing moves.
    void settle()
    {
        if (mode_ != SimSpdkMode::deterministic)
            return;
        for (int i = 0; i < 100000; ++i) {
            int work = 0;
            for (spdk_thread* t : threads_)
                work += sim_spdk_poll_thread(t);
            work += step_engines();
            if (work == 0)
                return;
        }
        ADD_FAILURE() << "the threads never went idle";
    }
    void settle_until(const std::function<bool()>& done)
    {
        if (mode_ == SimSpdkMode::deterministic) {
            settle();
            EXPECT_TRUE(done());
        } else {
            EXPECT_TRUE(wait_until([&] {
                step_engines();
                return done();
            }));
        }
    }

    static std::vector<ModuleLogLine> errors() { return ModuleLog::get().lines(SPDK_LOG_ERROR); }

    static spdk_ipc_page* page() { return static_cast<spdk_ipc_page*>(qorin_vaddrs.spdk_ipc); }

    // DG d's record as the management daemon writes it into the SPDK page when it accepts a
    // takeover: controller 0 with its CQ set on node slot 1, doorbell stride 1, `queues` queues and
    // one VD of `blocks` per size given.
    spdk_dg_info& describe_dg(uint32_t d, uint16_t queues, uint16_t flags, const std::vector<uint64_t>& vd_blocks)
    {
        spdk_dg_info& info = daemon->record(d);
        std::memset(&info, 0, sizeof(info));
        info.dg_id = static_cast<uint16_t>(d);
        info.vdnr = static_cast<uint16_t>(vd_blocks.size());
        info.max_qid = queues;
        info.db_stride = 1;
        info.ctlr_id = 0;
        info.ctlr_socket_idx = 1;
        info.raid_mode = (flags & SPDK_DG_FLAG_PARITY) ? 4 : 1;
        info.flags = flags;
        for (size_t i = 0; i < vd_blocks.size(); ++i) {
            info.vd_size[i] = vd_blocks[i];
            info.vd_serial[i] = uint64_t{d} << 16 | (0x1000 + i);  // unique: serials make UUIDs
            info.block_num += vd_blocks[i];
        }
        return info;
    }

    // One period of the mailbox poller: the daemon's side polls, the clock moves on by the
    // poller's period and every thread runs until idle. Deterministic mode only.
    void tick()
    {
        daemon->poll();
        sim_spdk_clock_advance_us(QORIN_IPC_POLL_PERIOD_US);
        settle();
    }

    // Runs fn on the init thread, then ticks (or, with reactors, lets the daemon's side poll) until
    // `done` holds or `ticks` periods passed.
    void tick_until(const std::function<bool()>& done, int ticks = 50)
    {
        if (mode_ == SimSpdkMode::deterministic) {
            for (int i = 0; i < ticks && !done(); ++i)
                tick();
        } else {
            wait_until([&] {
                daemon->poll();
                return done();
            });
        }
    }

    // A takeover requested as the JSON-RPC method does, answered by the daemon's side: the
    // callback's status (0, or the refusal or set-up error), or the request's own refusal.
    int take_over(uint32_t d) { return own_op(d, qorin_register_dg); }
    // A hand-over as the JSON-RPC method asks for it, answered by the daemon's side.
    int hand_over(uint32_t d) { return own_op(d, qorin_unregister_dg); }

    int own_op(uint32_t d, int (*request)(uint32_t, qorin_dg_op_cb, void*))
    {
        struct Done {
            std::atomic<bool> called{false};
            int status = 0;
        } done;
        auto cb = [](void* arg, int32_t status) {
            auto* r = static_cast<Done*>(arg);
            r->status = status;
            r->called = true;
        };
        int rc = 0;
        on(init, [&] { rc = request(d, cb, &done); });
        if (rc != 0)
            return rc;
        tick_until([&] { return done.called.load(); });
        EXPECT_TRUE(done.called.load()) << "DG" << d << ": the request never completed";
        return done.status;
    }

    int step_engines()
    {
        int work = 0;
        for (auto& e : engines)
            work += e->step();
        return work;
    }

    // A test engine on DG d's queues, with one namespace per VD of the page's record.
    DgTestEngine& start_engine(uint32_t d)
    {
        const spdk_dg_info& info = page()->dg_info[d];
        DgTestEngineConfig c;
        c.dg = static_cast<int>(d);
        c.cq_row = info.ctlr_socket_idx;
        c.queues = info.max_qid;
        c.db_stride = info.db_stride;
        for (uint32_t i = 0; i < QORIN_DG_MAX_VDS; ++i)
            if (info.vd_size[i] != 0)
                c.namespaces[i + 1] = info.vd_size[i];
        engines.push_back(std::make_unique<DgTestEngine>(machine.arena(), c));
        return *engines.back();
    }

    // Registers a forwarding bdev `name` of `blocks` blocks to `vd`.
    ForwardBdev& forward_bdev(const char* name, qorin_disk* vd, uint64_t blocks = 1 << 20)
    {
        forwards_.push_back(std::make_unique<ForwardBdev>());
        ForwardBdev& f = *forwards_.back();
        f.vd = vd;
        f.bdev.name = const_cast<char*>(name);
        f.bdev.product_name = const_cast<char*>("test forward");
        f.bdev.blocklen = 4096;
        f.bdev.blockcnt = blocks;
        f.bdev.required_alignment = 12;
        f.bdev.module = ForwardBdev::module();
        f.bdev.fn_table = ForwardBdev::functions();
        f.bdev.ctxt = &f;
        int rc = -1;
        on(init, [&] { rc = spdk_bdev_register(&f.bdev); });
        EXPECT_EQ(rc, 0);
        settle();
        return f;
    }

    // A result that lives as long as the test's SPDK threads.
    IoResult* result()
    {
        results_.push_back(std::make_unique<IoResult>());
        return results_.back().get();
    }

    // A user of the bdev on thread t, closed at the end of the test unless closed before.
    VdUser& open(const char* bdev, spdk_thread* t)
    {
        users_.push_back(std::make_unique<VdUser>());
        VdUser& u = *users_.back();
        u.thread = t;
        on(t, [&] {
            auto event = [](spdk_bdev_event_type, spdk_bdev*, void*) {};
            ASSERT_EQ(spdk_bdev_open_ext(bdev, true, event, nullptr, &u.desc), 0);
            u.ch = spdk_bdev_get_io_channel(u.desc);
            ASSERT_NE(u.ch, nullptr);
        });
        return u;
    }
    void close(VdUser& u)
    {
        if (u.desc == nullptr)
            return;
        on(u.thread, [&] {
            spdk_put_io_channel(u.ch);
            spdk_bdev_close(u.desc);
        });
        u.desc = nullptr;
        u.ch = nullptr;
    }

    // Submits on the user's thread; the submission's result.
    int write(VdUser& u, void* buf, uint64_t lba, uint64_t blocks, IoResult* r)
    {
        int rc = 0;
        on(u.thread, [&] { rc = spdk_bdev_write_blocks(u.desc, u.ch, buf, lba, blocks, io_done, r); });
        return rc;
    }
    int read(VdUser& u, void* buf, uint64_t lba, uint64_t blocks, IoResult* r)
    {
        int rc = 0;
        on(u.thread, [&] { rc = spdk_bdev_read_blocks(u.desc, u.ch, buf, lba, blocks, io_done, r); });
        return rc;
    }

    // DMA memory the engine reaches, freed at the end of the test.
    uint8_t* dma(size_t blocks)
    {
        void* p = spdk_dma_zmalloc(blocks * 4096, 4096, nullptr);
        EXPECT_NE(p, nullptr);
        buffers_.emplace_back(p, &spdk_dma_free);
        return static_cast<uint8_t*>(p);
    }

    // The DG channel of thread t on DG d.
    static qorin_dg_channel* dg_channel(uint32_t d, spdk_thread* t)
    {
        for (uint32_t qid = 1; qid <= g_dg_cfgs[d].max_qid; ++qid) {
            qorin_dg_channel* c;
            TAILQ_FOREACH (c, &g_dg_cfgs[d].nvmeqs[qid - 1].channels, link)
                if (c->thread == t)
                    return c;
        }
        return nullptr;
    }

    // Every tracker of DG d's queues and every DMA page back in its pool.
    static bool pools_full(uint32_t d)
    {
        for (uint32_t qid = 1; qid <= g_dg_cfgs[d].max_qid; ++qid) {
            const qorin_nvmeq& q = g_dg_cfgs[d].nvmeqs[qid - 1];
            if (__atomic_load_n(&q.tracker_pool->free, __ATOMIC_ACQUIRE) != QORIN_TRACKERS_PER_QUEUE)
                return false;
        }
        for (int n = 0; n < 2; ++n)
            for (qbpool* pool : g_dma_mempools[n])
                if (__atomic_load_n(&pool->free, __ATOMIC_ACQUIRE) != static_cast<int32_t>(pool->ent_nr))
                    return false;
        return true;
    }

    Machine machine;
    std::unique_ptr<SpdkPageDaemon> daemon;
    spdk_thread* init = nullptr;
    std::string app_socket;
    std::vector<std::unique_ptr<DgTestEngine>> engines;

private:
    SimSpdkMode mode_ = SimSpdkMode::deterministic;
    bool subsystem_up_ = false;
    bool app_up_ = false;
    std::vector<spdk_thread*> threads_;
    std::vector<std::unique_ptr<VdUser>> users_;
    std::vector<std::unique_ptr<ForwardBdev>> forwards_;
    std::vector<std::unique_ptr<IoResult>> results_;
    std::vector<std::unique_ptr<void, void (*)(void*)>> buffers_;
};

using DataPathTest = DataPathTestOn<SimMachine>;
