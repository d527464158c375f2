// A VD's stripe cache against the stand-in's stripe-cache records: a backend VD in group 2 with a
// cache VD in group 1, paired in the module and on the objects as the service pairs them.
#include "tests/server/vd/vd_test_fixture.h"

#include "common/kmod/qorin_kmod_ioctl.h"

#include <cerrno>

namespace {

using Level = spdlog::level::level_enum;

// These two bits lie above the plain state values, so a test can OR them onto a state, and the
// code has to separate them again.
constexpr uint32_t FAILED = 1u << 8;
constexpr uint32_t RESCUE = 1u << 16;

class StripeCacheTest : public VdMachineTest {
protected:
    // The base fixture comes first because it prepares the machine that the VDs are made on, and
    // pair() comes last because it links both objects.
    void SetUp() override {
        VdMachineTest::SetUp();
        backend = make_vd(2, 0);
        cache = make_vd(1, 1);
        start(*backend);
        start(*cache);
        pair();
    }

    // As the service pairs two VDs: the module's cache, the links, the stored link.
    void pair() {
        qorin_stripecache_ioctl create{};
        create.op = QORIN_SC_CREATE;
        create.backend_dg_id = 2;
        create.backend_vd_id = 0;
        create.cache_dg_id = 1;
        create.cache_vd_id = 1;
        ASSERT_EQ(qorin_os_ctrl_stripecache(machine.server, &create), 0);
        backend->cache_vd = cache.get();
        cache->set_backend_vd(backend.get());
        backend->persist();
        // The stored link packs the cache's group into the upper 16 bits and its VD number into
        // the lower: group 1 and VD 1 give 65537.
        ASSERT_EQ(stored_vd(2, 0).cache_dg_vd_id(), 1 << 16 | 1);
    }

    // Sets what the module will answer to later status requests: blocks flushed, blocks in total
    // and the state bits.
    int set_status(uint32_t flushed, uint32_t total, uint32_t state = 0) {
        return kmod().set_stripecache_status(backend->dev_id, flushed, total, state);
    }
    bool module_has_cache() {
        KmodDriver::StripeCacheView view;
        return kmod().stripecache_of(backend->dev_id, &view);
    }
    // The pair is recorded in four places: a pointer on each object, the cache's description and
    // the backend's stored link. They have to change together, so this and expect_unpaired() check
    // all four.
    void expect_paired() {
        EXPECT_EQ(backend->cache_vd, cache.get());
        EXPECT_EQ(cache->backend_vd, backend.get());
        EXPECT_EQ(cache->description, "Cache of DG2 VD0");
        EXPECT_EQ(stored_vd(2, 0).cache_dg_vd_id(), 1 << 16 | 1);
    }
    void expect_unpaired() {
        EXPECT_EQ(backend->cache_vd, nullptr);
        EXPECT_EQ(cache->backend_vd, nullptr);
        EXPECT_TRUE(cache->description.empty());
        EXPECT_EQ(stored_vd(2, 0).cache_dg_vd_id(), -1);
    }

    // The fixture owns both VDs, and the links between them are plain pointers that own nothing.
    std::unique_ptr<GPUNVMeDev> backend, cache;
};

// Progress counts in hundredths of a percent, flushed * 10000 / total rounded down: 3 of 4 blocks
// give 7500. One block short of 4294967295 gives 9999, so 10000 appears only when everything is
// flushed. A total of 0 is refused before any division.
TEST_F(StripeCacheTest, FlushProgress) {
    struct Case {
        uint32_t flushed, total, state;
        int rc;
        uint32_t progress;  // 1 = untouched
        const char* error;
    };
    const Case cases[] = {
        {3, 4, 0, 0, 7500, nullptr},
        {4, 4, 0, 0, 10000, nullptr},
        {0xFFFFFFFE, 0xFFFFFFFF, 0, 0, 9999, nullptr},  // the product needs 64 bits
        {0, 0, 0, -EINVAL, 1, "Stripecache: Invalid blocks number"},
        {1, 4, FAILED, -EROFS, 1, nullptr},
        {1, 4, RESCUE, -EROFS, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flushed << "/" << c.total << " state " << c.state);
        ASSERT_EQ(set_status(c.flushed, c.total, c.state), 0);
        LogCapture log;
        // No case expects a computed progress of 1, so finding 1 afterwards proves that a failing
        // call left the output alone.
        uint32_t progress = 1;
        EXPECT_EQ(backend->stripecache_get_flush_prog(&progress), c.rc);
        EXPECT_EQ(progress, c.progress);
        if (c.error) {
            EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{Level::err, c.error}}));
        }
    }
    // A failed status request, and a VD without a cache in front.
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO);
    uint32_t progress = 1;
    LogCapture log;
    EXPECT_EQ(backend->stripecache_get_flush_prog(&progress), -EINVAL);
    EXPECT_TRUE(log.contains("Stripecache: Failed to check status -5"));
    // The cache VD has no cache in front of itself, so nothing is left to flush and it counts as
    // complete.
    EXPECT_EQ(cache->stripecache_get_flush_prog(&progress), 0);
    EXPECT_EQ(progress, 10000u);
}

// A plain state is shown as it is, but the two high bits override it, and rescue wins over failed
// when both are set.
TEST_F(StripeCacheTest, StateShownInListings) {
    struct Case {
        uint32_t state;
        qrapi::StripeCacheState shown;
    };
    for (const Case& c : {Case{qrapi::SCS_ACTIVE, qrapi::SCS_ACTIVE}, Case{qrapi::SCS_CLEAN, qrapi::SCS_CLEAN},
                          Case{qrapi::SCS_ACTIVE | FAILED, qrapi::SCS_FAILED},
                          Case{qrapi::SCS_ACTIVE | FAILED | RESCUE, qrapi::SCS_RESCUE}}) {
        ASSERT_EQ(set_status(0, 1, c.state), 0);
        EXPECT_EQ(backend->get_sc_state(), c.shown) << c.state;
    }
    EXPECT_EQ(cache->get_sc_state(), qrapi::SCS_NOCACHE);
    // A VD without a cache shows SCS_NOCACHE, while a cache whose status request fails shows
    // SCS_NA, so the two can be told apart in a listing.
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO);
    EXPECT_EQ(backend->get_sc_state(), qrapi::SCS_NA);

    // The status request names both VDs and nothing else.
    qorin_stripecache_ioctl rec{};
    ASSERT_EQ(backend->stripecache_get_status(&rec), 0);
    // Refused without a request of its own, so the last one recorded below is still the backend's.
    EXPECT_EQ(cache->stripecache_get_status(&rec), -EINVAL);
    const qorin_stripecache_ioctl sent = kmod().stripecache_requests().back();
    EXPECT_EQ(sent.op, QORIN_SC_STATUS);
    EXPECT_EQ(sent.backend_dg_id, 2);
    EXPECT_EQ(sent.backend_vd_id, 0);
    EXPECT_EQ(sent.cache_dg_id, 1);
    EXPECT_EQ(sent.cache_vd_id, 1);
}

TEST_F(StripeCacheTest, StartPurgeAndListSendZeroedRecords) {
    LogCapture log;
    ASSERT_EQ(backend->stripecache_start(), 0);
    KmodDriver::StripeCacheView view;
    ASSERT_TRUE(kmod().stripecache_of(backend->dev_id, &view));
    EXPECT_TRUE(view.started);
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{Level::info, "Stripecache: starting DG2VD0"},
                                                      {Level::info, "Stripecache: start DG2VD0 complete"}}));
    // Purge and list go out the same through either VD of the pair.
    EXPECT_EQ(cache->stripecache_purge(), 0);
    EXPECT_TRUE(log.contains("Stripecache: clean DG1VD1"));
    EXPECT_EQ(backend->stripecache_list_inflight(), 0);

    auto sent = kmod().stripecache_requests();
    // Checked first because the index size() - 3 is unsigned and would wrap on a shorter list.
    // Counting from the end skips whatever the setup has sent.
    ASSERT_GE(sent.size(), 3u);
    qorin_stripecache_ioctl start = sent[sent.size() - 3];
    EXPECT_EQ(start.op, QORIN_SC_START);
    EXPECT_EQ(start.cache_dg_id, 0);  // backend fields only
    EXPECT_EQ(start.cache_vd_id, 0);
    // The purge went through the cache VD and the list through the backend VD, yet both records
    // must name the same pair, with the backend's ids in the backend fields.
    for (size_t i : {sent.size() - 2, sent.size() - 1}) {
        qorin_stripecache_ioctl rec = sent[i];
        EXPECT_EQ(rec.op, i == sent.size() - 2 ? QORIN_SC_PURGE : QORIN_SC_LIST_INFLIGHT);
        EXPECT_EQ(rec.backend_dg_id, 2);
        EXPECT_EQ(rec.cache_vd_id, 1);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
        // The record goes to the module as raw memory, so the bytes after the leading fields must
        // be zero and not whatever was on the stack.
        for (size_t b = 20; b < sizeof(rec); ++b) EXPECT_EQ(bytes[b], 0) << "byte " << b;
    }

    // One fail_next covers one request, so it is set again before each call. Purge, list and start
    // hand back the module's code unchanged, unlike the flush progress, which turns it into
    // -EINVAL.
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO);
    EXPECT_EQ(backend->stripecache_purge(), -EIO);
    EXPECT_TRUE(log.contains("Failed to clean stripe cache: -5"));
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO);
    EXPECT_EQ(cache->stripecache_list_inflight(), -EIO);
    EXPECT_TRUE(log.contains("Failed to list -5"));
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO);
    EXPECT_EQ(backend->stripecache_start(), -EIO);
    EXPECT_TRUE(log.contains("Failed to start stripe cache: -5"));
}

// The missing link is noticed before anything is sent: the request count stays the same and
// nothing is logged, with or without waiting.
TEST_F(StripeCacheTest, VdInNoPairIsRefusedSilently) {
    auto lone = make_vd(1, 7);
    const size_t before = kmod().stripecache_requests().size();
    LogCapture log;
    EXPECT_EQ(lone->stripecache_purge(), -ENODEV);
    EXPECT_EQ(lone->stripecache_list_inflight(), -ENODEV);
    EXPECT_EQ(lone->stripecache_remove(false), -ENODEV);
    EXPECT_EQ(lone->stripecache_remove(true), -ENODEV);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(kmod().stripecache_requests().size(), before);
}

TEST_F(StripeCacheTest, RemoveWithWaitKeepsThePairWhileDataRemains) {
    for (GPUNVMeDev* through : {backend.get(), cache.get()}) {
        // One block short of the total is enough to refuse: 9999 * 10000 / 10000 gives 9999, below
        // the 10000 that counts as done. The caller gets -EAGAIN with that progress and can try
        // again later.
        ASSERT_EQ(set_status(9999, 10000), 0);
        uint32_t progress = 0;
        EXPECT_EQ(through->stripecache_remove(true, &progress), -EAGAIN);
        EXPECT_EQ(progress, 9999u);
        expect_paired();
        EXPECT_TRUE(module_has_cache());
    }
    // A failed cache cannot be written back: its error, progress from 0.
    ASSERT_EQ(set_status(1, 4, FAILED), 0);
    // Starts at 1 and must come back as 0: a waiting removal resets the output itself, whereas
    // stripecache_get_flush_prog leaves it untouched on an error.
    uint32_t progress = 1;
    EXPECT_EQ(backend->stripecache_remove(true, &progress), -EROFS);
    EXPECT_EQ(progress, 0u);
    expect_paired();
}

TEST_F(StripeCacheTest, RemoveUnpairsThroughEitherVd) {
    for (bool through_cache : {false, true}) {
        SCOPED_TRACE(through_cache ? "through the cache" : "through the backend");
        // The first round took the pair apart, so the second has to build it again.
        if (through_cache) pair();
        // All 4 of 4 blocks are flushed, so the waiting removal finds progress 10000 and goes
        // ahead at once.
        ASSERT_EQ(set_status(4, 4), 0);
        LogCapture log;
        EXPECT_EQ((through_cache ? cache : backend)->stripecache_remove(true), 0);
        expect_unpaired();
        EXPECT_FALSE(module_has_cache());
        // The line names backend 2/0 and cache 1/1 in both rounds, so the removal works out the
        // roles from the links and not from the VD it was called on.
        EXPECT_EQ(log.lines().front(), (CapturedLine{Level::info, "Stripecache: Remove bknd:2/0 cache:1/1 start"}));
        EXPECT_EQ(log.lines().back(), (CapturedLine{Level::info, "Stripecache: Remove complete"}));
    }
}

TEST_F(StripeCacheTest, ModuleThatNoLongerKnowsTheCache) {
    // Waiting, the answer is an error and the pair stays.
    ASSERT_EQ(set_status(4, 4), 0);
    // The last argument lets one request through before the failure, so the status answer arrives
    // and only the removal gets -ENODEV.
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -ENODEV, 1);  // the removal after the status request
    LogCapture log;
    EXPECT_EQ(backend->stripecache_remove(true), -ENODEV);
    EXPECT_TRUE(log.contains("Stripecache: Remove failed -19"));
    expect_paired();

    // Without waiting there is nothing left to remove: the pair goes.
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -ENODEV);
    EXPECT_EQ(backend->stripecache_remove(false), 0);
    expect_unpaired();
}

}  // namespace
