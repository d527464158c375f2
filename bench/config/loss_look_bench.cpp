// What a look at the drive groups' member losses costs: 64 RAID 5 groups of 4 over 256 drives, one
// recorded loss each (a drive that left its group, its loss held by every drive's copy). Measured in
// the same run: (a) one look at every group's losses, drawn afresh; (b) the bound, a look that stops
// at the first holder of each loss over the views of the copy-keeping drives, as the daemon's look
// did before it kept what its holders are; (c) the looks of one idle pass in all: as many asks as an
// idle commit of the service bed makes, with nothing changed between them.
#include "bench/server/service_bed.h"

#include "server/config/qorin_config.h"
#include "server/dg/qorin_drive_group.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/service/loss_look.h"

#include "tests/support/sim_machine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr int GROUPS = 64;
constexpr int MEMBERS = 4;
constexpr int LOOKS = 200;

// A drive of a group, as the look sees it; it does no I/O.
class LookDrive final : public QorinPhysicalDrive {
public:
    using QorinPhysicalDrive::QorinPhysicalDrive;
    int get_numa_node() override { return 0; }
    bool is_hdd() const override { return false; }
    int dealloc(uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_off() override { return -EOPNOTSUPP; }
    int do_internal_io(qorin_internal_req&) override { return -EOPNOTSUPP; }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "loss look bench: %s\n", what);
    std::abort();
}

// The groups and drives of the look, over the configuration singleton of a machine root.
struct Bed {
    SimMachine machine;
    std::shared_ptr<QorinConfig> config;
    PDMap pds;
    LossLook::DGMap dgs;
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives;  // in GUID order, as the service lists them

    Bed() {
        if (!machine.make_daemon_dirs()) fail("no machine root");
        config = QorinConfig::get_instance();
        if (!config) fail("no configuration");
        for (int g = 0; g < GROUPS; ++g) {
            std::vector<PDConfView> views;
            PDList members;
            for (int m = 0; m < MEMBERS; ++m) {
                const int id = g * MEMBERS + m;
                char guid[64];
                std::snprintf(guid, sizeof guid, "nqn.2024-01.io.qorin:bench:QSIM%08d", id);
                config->create_pd_conf(id, 9000 + static_cast<uint64_t>(id), guid, qrapi::PDT_NVME_PCI,
                                       qrapi::PDF_USED, 0, 20000);
                auto pd = std::make_shared<LookDrive>(nullptr, config->get_pd_conf(id));
                pd->nr_sects = 1ull << 28;
                pd->state = qrapi::PDS_ONLINE;
                pds[guid] = pd;
                members.push_back(pd);
                views.push_back(pd->conf_view());
            }
            const qrapi::DriveGroupConfig cfg =
                config->create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_DEFAULT, 0, false, views, 0);
            for (const auto& pd : members) pd->dg_id = cfg.dg_id();
            auto dg = std::make_shared<QorinDriveGroup>(cfg, members, CopybackTask{}, nullptr, nullptr,
                                                        cfg.flags(), QorinDriveGroup::SYNC_DONE);
            dgs[cfg.dg_id()] = dg;
        }
        // Each group lost a drive that another took the place of; every drive's copy holds the loss.
        const uint64_t epoch = config->stored().config_epoch();
        for (auto& [id, dg] : *config->mutable_stored()->mutable_dg_map())
            (*dg.mutable_member_loss_epochs())["nqn.2024-01.io.qorin:bench:gone" + std::to_string(id)] = epoch;
        for (const auto& [guid, pd] : pds) {
            config->copy_found(guid, pd->current_life(), epoch, config->stored());
            drives.push_back(pd);
        }
    }

    // Draws the look afresh: the configuration's losses are taken as changed.
    void fresh_look(LossLook& look) {
        config->mutable_stored();
        look.refresh(*config, pds, dgs, keeps_copy);
    }

    // The daemon's look before it kept the holders: the views of the copy-keeping drives, and per
    // group each loss answered by the first drive whose copy holds it. The number of unrecorded losses.
    size_t first_holder_look() {
        const std::vector<MetaConfigDrive> views = QorinConfig::meta_config_views(drives);
        size_t unrecorded = 0;
        for (const auto& [id, dg] : dgs) {
            const std::set<std::string> in_sync = dg->in_sync_members();
            for (const auto& [key, record] : config->stored().dg_map()) {
                if (record.uuid() != dg->uuid) continue;
                for (const auto& [guid, since] : record.member_loss_epochs()) {
                    if (in_sync.count(guid) != 0) continue;
                    unrecorded += std::none_of(views.begin(), views.end(), [&](const MetaConfigDrive& d) {
                        const auto held = config->copy_held(d.guid, d.pd_type, d.flags, d.state, d.life);
                        return held && *held >= since;
                    });
                }
            }
        }
        return unrecorded;
    }

    LossLook::KeepsCopy keeps_copy = [](const QorinPhysicalDrive&) { return true; };
};

// How many times an idle commit of the service bed asks for the look, and how many of those draw it.
std::pair<double, double> idle_commit_asks() {
    class Idle final : public ServiceBed {
    public:
        Idle() : ServiceBed(true, ServiceBed::GROUPS) {}
        using ServiceBed::commit;
    } idle;
    idle.commit();
    const LossLook& look = idle.qorin().loss_look;
    const uint64_t asks = look.asks(), draws = look.draws();
    constexpr int COMMITS = 20;
    for (int i = 0; i < COMMITS; ++i) idle.commit();
    return {static_cast<double>(look.asks() - asks) / COMMITS, static_cast<double>(look.draws() - draws) / COMMITS};
}

void BM_LossLook(benchmark::State& state) {
    const auto [asks, draws] = idle_commit_asks();
    Bed bed;
    LossLook look;
    using clock = std::chrono::steady_clock;
    double look_ns = 0, bound_ns = 0, idle_ns = 0;
    size_t unrecorded = 0;
    for (auto _ : state) {
        for (int i = 0; i < LOOKS; ++i) {
            const auto t0 = clock::now();
            bed.fresh_look(look);
            const auto t1 = clock::now();
            unrecorded += bed.first_holder_look();
            const auto t2 = clock::now();
            for (int a = 0; a < static_cast<int>(asks + 0.5); ++a) look.refresh(*bed.config, bed.pds, bed.dgs, bed.keeps_copy);
            const auto t3 = clock::now();
            look_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
            bound_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
            idle_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
        }
    }
    for (const auto& [id, dg] : bed.dgs)
        if (look.group(id).losses.size() != 1 || !look.group(id).unrecorded.empty()) fail("a loss was not found recorded");
    if (unrecorded != 0) fail("the bound found a loss unrecorded");
    const double n = static_cast<double>(state.iterations()) * LOOKS;
    state.counters["look_us"] = look_ns / n / 1000;
    state.counters["first_holder_us"] = bound_ns / n / 1000;
    state.counters["look_vs_first_holder"] = look_ns / bound_ns;
    state.counters["idle_pass_asks"] = asks;
    state.counters["idle_pass_draws"] = draws;
    state.counters["idle_pass_looks_us"] = idle_ns / n / 1000;
}
BENCHMARK(BM_LossLook)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
