// The drive-group module in the stand-in's application on four reactor cores, driven over its
// JSON-RPC socket and by the verify workload while the daemon's side of the page posts its
// operations; `Machine` is the shared machine, or the one with the GPU RAID engine in this process.
// A test boots with the application, brings its group up and connects `client`.
#pragma once

#include "sim/spdk/app/rpc_client.h"
#include "sim/spdk/app/workload.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

template <class Machine>
class WorkloadTestOn : public DataPathTestOn<Machine> {
protected:
    void TearDown() override
    {
        client.close();
        DataPathTestOn<Machine>::TearDown();
    }

    // One JSON-RPC call over the application's socket; the daemon's side polls while it waits.
    nlohmann::json call(const std::string& method, const std::string& params)
    {
        EXPECT_EQ(client.send(method, params, ++rpc_id), 0);
        std::string response;
        EXPECT_TRUE(wait_until([&] {
            this->daemon->poll();
            return client.receive(&response, 0) == 0;
        }));
        return response.empty() ? nlohmann::json() : nlohmann::json::parse(response);
    }

    bool bdev_exists(const std::string& name)
    {
        return call("bdev_get_bdevs", R"({"name": ")" + name + R"("})").contains("result");
    }

    // Posts one daemon operation and waits for the module's acknowledgement; its status.
    int32_t op(const std::function<bool()>& post)
    {
        EXPECT_TRUE(wait_until(post));
        EXPECT_TRUE(wait_until([&] { return this->daemon->answered(0); }));
        return this->daemon->answer_status(0);
    }

    static SimWorkloadOptions verify(std::vector<std::string> bdevs, uint64_t ios)
    {
        SimWorkloadOptions o;
        o.kind = SimWorkloadKind::verify;
        o.bdevs = std::move(bdevs);
        o.queue_depth = 8;
        o.ios = ios;
        return o;
    }

    // Runs the workload on its own thread while `during` runs here, repeatedly while `repeat`.
    SimWorkloadResult run_with(const SimWorkloadOptions& o, const std::function<void()>& during, bool repeat = false)
    {
        SimWorkloadResult result;
        done_ = false;
        int rc = -1;
        std::thread t([&] {
            rc = sim_workload_run(o, &result);
            done_ = true;
        });
        do {
            during();
        } while (repeat && !done_.load());
        t.join();
        EXPECT_EQ(rc, 0);
        return result;
    }

    // Commands the module has out on DG 0's two queues.
    static uint32_t outstanding()
    {
        return __atomic_load_n(&g_dg_cfgs[0].nvmeqs[0].inflight, __ATOMIC_ACQUIRE) +
               __atomic_load_n(&g_dg_cfgs[0].nvmeqs[1].inflight, __ATOMIC_ACQUIRE);
    }

    static void expect_clean(const SimWorkloadResult& r, uint64_t ios)
    {
        EXPECT_GE(r.ios, ios);
        EXPECT_EQ(r.error_count(), 0u);
        EXPECT_EQ(r.miscompares, 0u);
        EXPECT_GT(r.final_ios, 0u);
    }

    // The record the daemon hands over with an accepted takeover of DG 0: VDs 0 and 1.
    virtual void describe() = 0;
    // What the daemon does around a hand-over before the group is taken over again: the new owner
    // starts its queues at entry 0, so the kernel and the engine start there too.
    virtual void reset_after_handover() = 0;

    // On DG 0, taken over, whose engine knows VD 2 of `vd_blocks` already: under verified load a
    // VD created appears and takes I/O; one deleted while held open goes after its close and
    // registers again at once; RESUME 0 and 1 take the bdevs away and bring them back; a hand-over
    // and a new takeover by JSON-RPC. `load` I/Os run under each change, `check` after it.
    void vd_and_group_changes(uint64_t vd_blocks, uint64_t load, uint64_t check)
    {
        SimWorkloadResult r = run_with(verify({"qdg0n1"}, load), [&] {
            EXPECT_EQ(op([&] { return this->daemon->create_vd(0, 2, vd_blocks, 0x77); }), 0);
            EXPECT_TRUE(bdev_exists("qdg0n3"));
        });
        expect_clean(r, load);
        ASSERT_EQ(sim_workload_run(verify({"qdg0n3"}, check), &r), 0);
        expect_clean(r, check);

        r = run_with(verify({"qdg0n2"}, load), [&] {
            // Every job holds the bdev open first: a job that opened it after the delete would fail.
            EXPECT_TRUE(wait_until([&] { return sim_spdk_counts().descriptors >= 4 || done_.load(); }));
            EXPECT_EQ(op([&] { return this->daemon->delete_vd(0, 1); }), 0);
        });
        EXPECT_EQ(r.miscompares, 0u);
        EXPECT_TRUE(wait_until([&] { return !bdev_exists("qdg0n2"); }));
        EXPECT_EQ(op([&] { return this->daemon->create_vd(0, 1, vd_blocks, 0x78); }), 0);
        EXPECT_TRUE(bdev_exists("qdg0n2"));
        ASSERT_EQ(sim_workload_run(verify({"qdg0n2"}, check), &r), 0);
        expect_clean(r, check);

        EXPECT_EQ(op([&] { return this->daemon->pause(0); }), 0);
        EXPECT_EQ(op([&] { return this->daemon->resume(0, 0); }), 0);
        EXPECT_TRUE(wait_until([] { return sim_spdk_counts().bdevs == 0; }));
        EXPECT_EQ(op([&] { return this->daemon->resume(0, 1); }), 0);
        EXPECT_TRUE(wait_until([&] { return bdev_exists("qdg0n1") && bdev_exists("qdg0n2") && bdev_exists("qdg0n3"); }));
        ASSERT_EQ(sim_workload_run(verify({"qdg0n1", "qdg0n3"}, 2 * check), &r), 0);
        expect_clean(r, 2 * check);

        EXPECT_EQ(call("bdev_qorin_unregister_dg", R"({"dgid": 0})")["result"], true);
        EXPECT_FALSE(this->daemon->took_over(0));
        EXPECT_TRUE(wait_until([] { return sim_spdk_counts().bdevs == 0; }));
        reset_after_handover();
        describe();
        EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
        ASSERT_EQ(sim_workload_run(verify({"qdg0n1", "qdg0n2"}, 2 * check), &r), 0);
        expect_clean(r, 2 * check);
    }

    // On DG 0, taken over, with the engine paused so that what is submitted stays out: the daemon
    // restarts under load on VD 0 (a new pid in word 0) and its core ends (`core_ends`, where a
    // core runs); what the module has out ends ABORTED, nothing is miscompared, and new I/O on VD 1
    // fails.
    void restart_daemon_under_load(const std::function<void()>& core_ends = nullptr)
    {
        SimWorkloadResult r = run_with(verify({"qdg0n1"}, 64), [&] {
            EXPECT_TRUE(wait_until([&] { return outstanding() >= 8; }));
            this->daemon->set_pid(this->SERVER_PID + 1);
            if (core_ends)
                core_ends();
        });
        EXPECT_GE(r.errors["ABORTED"], 8u);
        EXPECT_EQ(r.miscompares, 0u);

        SimWorkloadResult after;
        ASSERT_EQ(sim_workload_run(verify({"qdg0n2"}, 64), &after), 0);
        EXPECT_GE(after.ios, 64u);
        EXPECT_EQ(after.error_count(), after.ios + after.final_ios);
    }

    std::atomic<bool> done_{false};  // the workload of run_with ended
    SimSpdkRpcClient client;
    int64_t rpc_id = 0;
};
