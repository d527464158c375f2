// A configuration commit to the file against the bound of its durability steps: the same bytes
// through open, write, fsync, rename and a directory fsync, measured alternately in the same run.
#include "server/config/qorin_config.h"

#include "common/base/platform_root.h"
#include "common/base/scope_cleaner.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// DRIVES has to be a multiple of GROUPS: members are dealt out by the quotient, here 32 / 8 = 4
// per group. With 34 drives the quotient would still be 4, and drive 33 would name group 8, which
// populate never creates.
constexpr int DRIVES = 32;
constexpr int GROUPS = 8;
constexpr int VIRTUAL_DRIVES = 1000;

// Records filled as a running system fills them.
void populate(qrapi::QorinConfig& c) {
    // The drives come first because the group loop below reads their GUIDs back out of pd_map_v3.
    for (int id = 0; id < DRIVES; ++id) {
        auto& pd = (*c.mutable_pd_map_v3())[id];
        pd.set_pd_id(id);
        pd.set_dg_id(id / (DRIVES / GROUPS));
        pd.set_guid(fmt::format("nqn.2014-08.org.nvmexpress:uuid:5e1f0c2a-8d7b-4c11-9a3e-{:012x}", id));
        pd.set_pd_type(qrapi::PDT_NVME_PCI);
        pd.set_flags(qrapi::PDF_USED | qrapi::PDF_VWC_SUPPORTED);
        pd.set_rebuild_pos(~0ull);
        pd.set_timeout_ms(30000);
        pd.set_uuid(0x1234567800000000ull + id);
        pd.set_model("SAMSUNG MZQL23T8HCLS-00A07");
        pd.set_nr_sects(7501476528);
    }
    for (int g = 0; g < GROUPS; ++g) {
        auto& dg = (*c.mutable_dg_map())[g];
        dg.set_dg_id(g);
        dg.set_mode(qrapi::DGM_RAID5);
        dg.set_block_num(2812999680);
        dg.set_flags(qrapi::DGF_ALLOC_TABLE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE);
        dg.set_uuid(0x2234567800000000ull + g);
        dg.set_serial(fmt::format("{:016X}", 0xC0FFEE00ull + g));
        dg.set_model("QORIN-TQ");
        dg.set_alloc_tbl_off1(-58605568);
        dg.set_alloc_tbl_off2(-29302784);
        dg.set_alloc_tbl_aval1(29302784);
        dg.set_alloc_tbl_aval2(29302784);
        // Mirrors the dg_id given to the drives above: group 2 takes drives 8 to 11, and each of
        // those has id / 4 == 2.
        for (int m = 0; m < DRIVES / GROUPS; ++m) {
            (*dg.mutable_physical_drives_map())[m] = c.pd_map_v3().at(g * (DRIVES / GROUPS) + m).guid();
        }
        for (int v = 0; v < VIRTUAL_DRIVES / GROUPS; ++v) {
            auto& vd = (*dg.mutable_virtual_drives_map())[v];
            vd.set_vd_id(v);
            vd.set_block_num(22503997);
            // The cast widens before multiplying; as int the product would overflow from v = 96
            // on. The 125 extents lie end to end and finish at 2812999625, just inside the group's
            // block_num.
            vd.set_block_offset(static_cast<uint64_t>(v) * 22503997);
            vd.set_cache_dg_vd_id(-1);
            // The factor 1000 keeps uuids distinct across groups as long as a group has at most
            // 1000 virtual drives.
            vd.set_uuid(0x3234567800000000ull + g * 1000 + v);
            vd.add_exported_targets(0);
        }
    }
}

// The bound: the same durability steps with nothing but system calls.
void raw_replace(const std::string& path, const std::string& dir, const std::string& header,
                 const std::string& payload) {
    // The temporary name sits in the same directory as the target, so the rename stays within one
    // filesystem and replaces the target atomically. The caller must pass that directory as dir.
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A short write counts as failure. The fsync precedes the rename so that the final name cannot
    // come to refer to contents that have not been flushed.
    if (fd < 0 || ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
        ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()) || ::fsync(fd) != 0) {
        std::abort();
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) std::abort();
    // The rename changes a directory entry, which is made durable by syncing the directory rather
    // than the file.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
}

// The library may call this several times while it searches for an iteration count, so each call
// builds its own root and tears it down again.
void BM_ConfigWriteFileOnly(benchmark::State& state) {
    char root[] = "/tmp/qorin-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, hence a writable array instead of a string
    // literal.
    if (::mkdtemp(root) == nullptr) std::abort();
    const std::string etc = std::string(root) + "/etc";
    std::filesystem::create_directories(etc);
    qorin_set_platform_root(root);
    auto cleaner = std::make_unique<ScopeCleaner>();
    g_shutdown_cleaner = cleaner.get();
    auto config = QorinConfig::get_instance();
    if (!config) std::abort();
    populate(*config->mutable_stored());
    config->write(nullptr, true);

    // Taken once, after the first write, so the bound writes identical bytes in each iteration.
    const std::string payload = config->stored().SerializeAsString();
    qorin_meta_config_hdr hdr;
    hdr.init(config->stored().config_ver(), config->stored().config_epoch(), payload.size(),
             qorin_meta_crc(payload.data(), payload.size()));
    const std::string header(reinterpret_cast<const char*>(&hdr), sizeof hdr);
    const std::string bound_path = etc + "/bound.conf";

    using Clock = std::chrono::steady_clock;
    Clock::duration write_time{}, bound_time{}, encode_time{};
    std::string encoded;
    // Alternating which goes first cancels any advantage of following the other's flush.
    bool config_first = true;
    for (auto _ : state) {
        Clock::duration spent_write{}, spent_bound{};
        for (int turn = 0; turn < 2; ++turn) {
            auto t0 = Clock::now();
            // With config_first true, turn 0 commits and turn 1 runs the bound; with it false the
            // order swaps. Either way both run once per iteration.
            if ((turn == 0) == config_first) {
                if (config->write(nullptr, true) != 0) std::abort();
                spent_write = Clock::now() - t0;
            } else {
                raw_replace(bound_path, etc, header, payload);
                spent_bound = Clock::now() - t0;
            }
        }
        config_first = !config_first;
        // What the commit adds to the bound's work: serializing the message and its checksum.
        auto e0 = Clock::now();
        // The string is reused across iterations, so its buffer need not be allocated anew each
        // time.
        config->stored().SerializeToString(&encoded);
        benchmark::DoNotOptimize(qorin_meta_crc(encoded.data(), encoded.size()));
        encode_time += Clock::now() - e0;
        write_time += spent_write;
        bound_time += spent_bound;
        // Only the commit counts as iteration time, so the minimum time set at registration is
        // filled by commits alone and the run itself lasts longer.
        state.SetIterationTime(std::chrono::duration<double>(spent_write).count());
    }
    const double n = static_cast<double>(state.iterations());
    const double write_us = std::chrono::duration<double, std::micro>(write_time).count() / n;
    const double bound_us = std::chrono::duration<double, std::micro>(bound_time).count() / n;
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
    state.counters["write_us"] = write_us;
    state.counters["bound_us"] = bound_us;
    // A value of 1.2 means a commit took 20% longer than the bare system calls.
    state.counters["vs_bound"] = write_us / bound_us;
    state.counters["encode_us"] = std::chrono::duration<double, std::micro>(encode_time).count() / n;

    // The configuration reference goes first, then the global pointer is cleared before the
    // cleaner it borrows is destroyed, so it never dangles. The directory is deleted last.
    config.reset();
    g_shutdown_cleaner = nullptr;
    cleaner.reset();
    qorin_set_platform_root("");
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_ConfigWriteFileOnly)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
