// An SPDK application with the drive-group module on the whole system, for end-to-end tests: a group
// enabled for SPDK, an application configuration that takes it over at start, JSON-RPC calls on the
// application's socket and the data that reached the emulated drives. Which application runs (the
// stand-in's host or a real SPDK's) is the test's.
#pragma once

#include "sim/spdk/app/rpc_client.h"
#include "tests/support/system_e2e_fixture.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace system_e2e {

// Bytes of data the drive's backing file holds: its extents less those reserved and never written
// (the stand-in reserves each drive's space up front). Where the file system cannot list extents,
// the blocks it holds (then a sparse file, which grows as data lands).
inline uint64_t stored_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    constexpr unsigned EXTENTS = 256;
    std::vector<uint8_t> buf(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buf.data());
    uint64_t written = 0;
    uint64_t start = 0;
    for (;;) {
        std::fill(buf.begin(), buf.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = EXTENTS;
        map->fm_flags = FIEMAP_FLAG_SYNC;  // data still in the page cache sits in extents marked unwritten
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            struct stat st {};
            written = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
            break;
        }
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            if ((e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0) written += e.fe_length;
            start = e.fe_logical + e.fe_length;
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        if (last) break;
    }
    ::close(fd);
    return written;
}

class SpdkAppE2E : public SystemE2E {
protected:
    using SystemE2E::SystemE2E;

    // The run time of a workload that the test ends itself (stop_run) once the other applications
    // it must outlast are done: only a hang reaches it.
    static constexpr int UNTIL_STOPPED_SECS = 600;

    // An application configuration that takes group `dg` over at start (none for a negative `dg`),
    // with `with_ram` also a RAM bdev "Malloc0" (16 MiB), as <root>/<name>.json; its path.
    std::string write_takeover_config(int dg, bool with_ram = false, const std::string& name = "spdk") {
        const std::string config = sys.machine.root + "/" + name + ".json";
        nlohmann::json calls = nlohmann::json::array();
        if (with_ram)
            calls.push_back({{"method", "bdev_malloc_create"},
                             {"params", {{"name", "Malloc0"}, {"num_blocks", 4096}, {"block_size", 4096}}}});
        if (dg >= 0) calls.push_back({{"method", "bdev_qorin_register_dg"}, {"params", {{"dgid", dg}}}});
        std::ofstream(config) << nlohmann::json{{"subsystems", {{{"subsystem", "bdev"}, {"config", calls}}}}}.dump();
        return config;
    }
    // One JSON-RPC call on `socket`: 0 with its result, or the error's code. `timeout_ms` 0: the
    // fixture's deadline.
    int rpc(const std::string& method, const std::string& params, nlohmann::json* result = nullptr,
            int timeout_ms = 0) {
        std::string out;
        SimSpdkRpcError error;
        const int rc = sim_spdk_rpc_call(socket, method, params, timeout_ms > 0 ? timeout_ms : DEADLINE_SECS * 1000,
                                         &out, &error);
        if (rc != 0) return error.code != 0 ? error.code : rc;
        if (result != nullptr) *result = nlohmann::json::parse(out);
        return 0;
    }
    // Waits until the application `app` answers on `socket`; false when it ended first.
    bool serves(const CoreProcess& app) {
        return eventually([&] {
            std::string result;
            SimSpdkRpcError error;
            return !running(app) || sim_spdk_rpc_call(socket, "bdev_get_bdevs", "", 1000, &result, &error) == 0;
        }) && running(app);
    }
    std::vector<std::string> bdev_names() {
        nlohmann::json bdevs;
        std::vector<std::string> names;
        if (rpc("bdev_get_bdevs", "", &bdevs) == 0)
            for (const auto& b : bdevs) names.push_back(b["name"]);
        return names;
    }
    bool host_has(const std::string& bdev) {
        const auto names = bdev_names();
        return std::find(names.begin(), names.end(), bdev) != names.end();
    }
    // Group 0: RAID 5 over three drives with one VD of `bytes`, enabled for SPDK; the VD's bdev name,
    // empty when a step failed.
    std::string spdk_raid5_vd(const std::string& serial, uint64_t bytes, int* vd_id) {
        const int dg = create_group(qrapi::DGM_RAID5, claim(0, 3));
        *vd_id = dg == 0 ? create_vd(dg, bytes, serial) : -1;
        if (*vd_id < 0) return {};
        edit(dg, "spdk_bdev", "enable");
        return "qdg0n" + std::to_string(*vd_id + 1);
    }
    // A launcher (for `path args...` after it) that runs an application as pid 1 of a PID namespace
    // of its own with its own /proc, as a container does; with `own_network` also in a network
    // namespace of its own, as container runtimes give one by default. With `own_run` also in a mount
    // namespace whose <root>/run/qorin is an empty file system of its own (the daemon's lock and the
    // memory parts file are not seen there), with only the stand-in's host-memory socket bound into
    // it, as a container is given its hugepages; `name` keeps that socket's place apart from
    // another's.
    std::vector<std::string> container(const std::string& name, bool own_run, bool own_network = false) {
        std::vector<std::string> launcher{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL"};
        if (own_network) launcher.insert(launcher.begin() + 1, "--net");
        if (!own_run) return launcher;
        const std::string run = sys.machine.root + "/run/qorin";
        std::filesystem::create_directories(sys.machine.root + "/var/tmp");
        const std::string kept = sys.machine.root + "/var/tmp/" + name + ".host-memory";
        std::ofstream(kept).close();
        launcher.insert(launcher.end(),
                        {"/bin/sh", "-ec",
                         R"(mount --bind "$1/spdk-host-memory" "$2"; mount -t tmpfs tmpfs "$1"; )"
                         R"(: > "$1/spdk-host-memory"; mount --bind "$2" "$1/spdk-host-memory"; shift 2; exec "$@")",
                         "sh", run, kept});
        return launcher;
    }
    // Waits until emulated drive `drive` has carried out `commands` more commands while application
    // `app` runs; false when it ended first. Unlike the bytes a drive stores, the count goes on growing
    // while a workload goes over blocks it wrote before.
    bool drive_runs(const CoreProcess& app, size_t drive, uint64_t commands) {
        const NvmeQueueController& queues = *sys.machine.drives->queues(drive);
        const uint64_t before = queues.executed();
        eventually([&] { return queues.executed() >= before + commands || !running(app); });
        return running(app);
    }
    // Ends a run that the test itself ends (one started for UNTIL_STOPPED_SECS) as an operator's
    // Ctrl-C does: on SIGINT the application stops its workload and reports it as at the end of its
    // time. Under unshare, which keeps the signal from what it runs, its one child gets it. The exit
    // status, or -1 when it did not end.
    int stop_run(CoreProcess& app) {
        const std::string proc = "/proc/" + std::to_string(app.pid);
        std::string comm;
        std::ifstream(proc + "/comm") >> comm;
        pid_t target = app.pid;
        if (comm == "unshare") std::ifstream(proc + "/task/" + std::to_string(app.pid) + "/children") >> target;
        EXPECT_EQ(::kill(target, SIGINT), 0) << comm << " " << target;
        return app.wait_exit(DEADLINE_SECS);
    }
    static double since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The application's JSON-RPC socket.
    std::string socket;
};

}  // namespace system_e2e
