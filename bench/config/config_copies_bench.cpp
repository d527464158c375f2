// A configuration commit with its drive copies: QorinConfig::write with copies on 32 emulated NVMe
// drives against the same write with one drive, alternately in the same run. The copies go out in
// parallel, one task per drive, so the ratio shows what the per-drive work costs beyond one drive.
#include "server/config/qorin_config.h"
#include "server/pd/qorin_physical_drive.h"

#include "tests/support/sim_machine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

constexpr int DRIVES = 32;
constexpr uint64_t DRIVE_BYTES = 128ull << 20;

// An NVMe PCIe drive that does nothing but internal I/O through the kernel module.
class CopyDrive final : public QorinPhysicalDrive {
public:
    using QorinPhysicalDrive::QorinPhysicalDrive;
    int get_numa_node() override { return 0; }
    bool is_hdd() const override { return false; }
    int handle_lba_alert(bool) override { return 0; }
    int dealloc(uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int check_resv_status() override { return 0; }
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -95; }
    int debug_io_pause_off() override { return -95; }
    int do_internal_io(qorin_internal_req& req) override { return do_pci_nvme_internal_io(req, true); }
    int do_resv_check(resv_check_t, uint64_t&) override { return 0; }
    int do_resv_acquire(uint64_t) override { return 0; }
    int do_resv_release() override { return 0; }
    int do_resv_register() override { return 0; }
    void do_resv_unregister() override {}
};

void BM_WriteCopies(benchmark::State& state) {
    SimMachine machine;
    machine.drives_config.drive_bytes = DRIVE_BYTES;
    if (!machine.make_daemon_dirs() || !machine.start(DRIVES)) {
        state.SkipWithError("the machine did not start");
        return;
    }
    auto config = QorinConfig::get_instance();
    std::vector<std::shared_ptr<QorinPhysicalDrive>> all;
    for (int i = 0; i < DRIVES; ++i) {
        if (machine.hand_over(i, i) != i) {
            state.SkipWithError("a drive was not handed over");
            return;
        }
        const int id = config->create_pd_conf("nqn.bench:copy" + std::to_string(i), qrapi::PDT_NVME_PCI, 0, 0, 20000);
        auto pd = std::make_shared<CopyDrive>(machine.server, config->get_pd_conf(id));
        pd->instance = i;
        pd->nr_sects = (DRIVE_BYTES - (64ull << 20)) / 512;
        pd->lba_shift = 12;
        pd->state = qrapi::PDS_UNCONFIGURED_GOOD;
        all.push_back(pd);
    }
    std::vector<std::shared_ptr<QorinPhysicalDrive>> one(all.begin(), all.begin() + 1);

    using clock = std::chrono::steady_clock;
    double many_ns = 0, one_ns = 0;
    auto timed = [&](std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives, double& ns) {
        config->changed = true;
        const auto t0 = clock::now();
        if (config->write(&drives, false) != 0) std::abort();
        ns += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    for (auto _ : state) {
        timed(all, many_ns);
        timed(one, one_ns);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["copies32_us"] = many_ns / n / 1000;
    state.counters["copies1_us"] = one_ns / n / 1000;
    state.counters["vs_one"] = many_ns / one_ns;
}
BENCHMARK(BM_WriteCopies)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
