// Stripe caches at start-up: a stored pair is linked again by Initialize, a pair the kernel-module
// stand-in still holds counts as linked, and a pair that names no live VD stops the start.
#include "tests/support/service_fixture.h"

#include "server/config/qorin_config.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <cerrno>

namespace {

class StripeCacheStartTest : public ServiceDrivesTest<6> {
protected:
    // A RAID 1 group over drives 0 and 1 holding the cache VD, a RAID 5 group over drives 2 to 5
    // holding the backend, the pair linked; then the restart.
    void SetUp() override {
        ServiceDrivesTest<6>::SetUp();
        ASSERT_EQ(initialize(), 0);
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            const std::vector<PDConfView> pds = claim_drives(6);
            ASSERT_EQ(pds.size(), 6u);
            cache_dg = add_group(qrapi::DGM_RAID1, {pds[0], pds[1]});
            backend_dg = add_group(qrapi::DGM_RAID5, {pds[2], pds[3], pds[4], pds[5]});
            ASSERT_TRUE(cache_dg >= 0 && backend_dg >= 0);
        }
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            add_vds(cache_dg, 1);
            add_vds(backend_dg, 1);
        }
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            ASSERT_EQ(service->stripecache_create(backend(), cache(), 12, true), 0);
        }
        shutdown();
        restart_service();
        ASSERT_EQ(stored_link(), cache_dg << 16);
        from = machine.sim->requests().stripecache_requests().size();
    }

    GPUNVMeDev* backend() { return service->dgs.at(backend_dg)->get_vd(0); }
    GPUNVMeDev* cache() { return service->dgs.at(cache_dg)->get_vd(0); }
    qrapi::VirtualDriveConfig* backend_record() {
        return &service->config->mutable_stored()->mutable_dg_map()->at(backend_dg).mutable_virtual_drives_map()->at(0);
    }
    int32_t stored_link() { return backend_record()->cache_dg_vd_id(); }
    // The stripe-cache requests since the restart.
    std::vector<qorin_stripecache_ioctl> new_requests() {
        auto all = machine.sim->requests().stripecache_requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }

    int cache_dg = -1;
    int backend_dg = -1;
    size_t from = 0;
};
QORIN_TEST_DISK("StripeCacheStartTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_F(StripeCacheStartTest, AStoredPairIsLinkedAgain) {
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(backend()->cache_vd, cache());
    EXPECT_EQ(cache()->backend_vd, backend());
    EXPECT_EQ(stored_link(), cache_dg << 16);
    auto records = new_requests();
    ASSERT_FALSE(records.empty());
    const qorin_stripecache_ioctl& create = records.front();
    EXPECT_EQ(create.op, QORIN_SC_CREATE);
    EXPECT_EQ(create.backend_dg_id, backend_dg);
    EXPECT_EQ(create.cache_dg_id, cache_dg);
    EXPECT_EQ(create.data_shift, 3u) << "three data drives, strip shift 0";
    EXPECT_EQ(create.by_user, 0) << "a cache set up again";
    EXPECT_EQ(create.iu_shift, 255);
    EXPECT_TRUE(log.contains("Stripecache: Create bknd:" + std::to_string(backend_dg) + "/0 cache:" +
                             std::to_string(cache_dg) + "/0 complete."));
}

TEST_F(StripeCacheStartTest, APairTheModuleStillHoldsCountsAsLinked) {
    qorin_stripecache_ioctl held{};
    held.op = QORIN_SC_CREATE;
    held.backend_dg_id = backend_dg;
    held.backend_vd_id = 0;
    held.cache_dg_id = cache_dg;
    held.cache_vd_id = 0;
    ASSERT_EQ(qorin_os_ctrl_stripecache(machine.server, &held), 0);
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(backend()->cache_vd, nullptr);
    EXPECT_EQ(cache()->backend_vd, nullptr);
    EXPECT_TRUE(log.contains("Stripecache: bknd:" + std::to_string(backend_dg) + "/0 cache:" +
                             std::to_string(cache_dg) + "/0 already exist: -17"));
}

TEST_F(StripeCacheStartTest, ALinkToNoLiveDriveStopsTheStart) {
    const std::string failed = "Failed to alloc stripe cache for DG" + std::to_string(backend_dg) + "/VD0";
    // The cache group is gone; then the group is there but the VD is not.
    for (const int32_t link : {7 << 16, cache_dg << 16 | 9}) {
        backend_record()->set_cache_dg_vd_id(link);
        log.clear();
        EXPECT_EQ(initialize(), -EINVAL);
        EXPECT_TRUE(log.contains("Stripecache: VD not init while setting up stripe-cache"));
        EXPECT_TRUE(log.contains(failed));
        for (const auto& rec : new_requests()) EXPECT_NE(rec.op, QORIN_SC_CREATE) << "nothing was paired";
        shutdown();
        restart_service();
    }

    // A malformed link is skipped with a warning and the daemon starts.
    backend_record()->set_cache_dg_vd_id(-5);
    ASSERT_EQ(initialize(), 0);
    EXPECT_EQ(backend()->cache_vd, nullptr);
}

}  // namespace
