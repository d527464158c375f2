// Virtual-drive edit on the service fixture: a RAID 1 group of solid-state drives holds the cache
// VDs, a RAID 5 group of four rotating drives (strip shift 1) the backend; every VD is started on
// the kernel-module stand-in, which records each stripe-cache request.
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/logged_events.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/md/qorin_md_drive.h"
#include "server/vd/gpu_nvme_dev.h"
#include "sim/kmod/kmod_driver.h"

#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

namespace {

// Also the smallest size accepted for a cache VD. The fixture's cache has exactly this size, so
// one block less is enough to be refused.
constexpr uint64_t GIB = 1ull << 30;

// Comparing raw bytes also covers the reserved and padding bytes, which a comparison field by
// field would pass over.
std::array<uint8_t, 64> bytes_of(const qorin_stripecache_ioctl& rec) {
    std::array<uint8_t, 64> out{};
    std::memcpy(out.data(), &rec, out.size());
    return out;
}

// Writes the value with its lowest byte first: 6 becomes 06 00 00 00. The cast to unsigned makes
// the shifts of a negative value well defined, so -1 becomes four bytes of ff.
void put_word(std::array<uint8_t, 64>& rec, size_t offset, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (size_t i = 0; i < 4; ++i) rec[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The create record as the kernel module reads it, built byte by byte.
std::array<uint8_t, 64> create_record(int32_t bdg, int32_t bvd, int32_t cdg, int32_t cvd, uint32_t width,
                                      uint8_t new_cache, uint8_t iu_shift) {
    // The array starts zeroed, so each byte not written below is expected to be zero in the
    // module's record, byte 40 and the tail from 43 on included.
    std::array<uint8_t, 64> rec{};
    put_word(rec, 0, 2);
    put_word(rec, 4, bdg);
    put_word(rec, 8, bvd);
    put_word(rec, 12, cdg);
    put_word(rec, 16, cvd);
    // Covers the four words at 20, 24, 28 and 32.
    for (size_t off = 20; off < 36; off += 4) put_word(rec, off, -1);
    put_word(rec, 36, static_cast<int32_t>(width));
    rec[41] = new_cache;
    rec[42] = iu_shift;
    return rec;
}

class VirtualDriveEditTest : public ApiHandlerTest {
protected:
    void SetUp() override {
        ApiHandlerTest::SetUp();
        ssd = add_drives(2);
        hdd = add_drives(4);
        // Room for a cache VD of 1 GiB and a second VD beside it.
        for (auto& pd : ssd) pd->nr_sects = 8 * GIB / 512;
        // The backend must consist of rotating drives for an edit with iu shift 0 to pass, so the
        // flag is set before the group is made.
        for (auto& pd : hdd) pd->hdd = true;
        cache_dg = create_group(qrapi::DGM_RAID1, ssd, 0);
        backend_dg = create_group(qrapi::DGM_RAID5, hdd, 1, 1);
        ASSERT_TRUE(cache_dg && backend_dg);
        // The groups become optimal only with this commit, and the stripe-cache checks refuse a
        // pair whose groups are not active.
        commit();
        ASSERT_EQ(cache_dg->state, qrapi::DGS_OPTIMAL);
        ASSERT_EQ(backend_dg->state, qrapi::DGS_OPTIMAL);
        cache_id = make_vd(cache_dg, GIB);
        ssd_vd_id = make_vd(cache_dg, 64ull << 20);
        backend_id = make_vd(backend_dg, 64ull << 20);
        // These are plain pointers to VDs that their groups hold, so they are of use only as long
        // as the VDs exist; no test here deletes one.
        cache = cache_dg->get_vd(cache_id);
        backend = backend_dg->get_vd(backend_id);
        ASSERT_TRUE(cache && backend && cache_dg->get_vd(ssd_vd_id));
        // block_num counts blocks of 4096 bytes, so the cache has 262144 of them. The size must
        // not be rounded up, or the row that takes one block away would no longer fall below the
        // limit.
        ASSERT_EQ(cache->block_num * 4096, GIB);
        ASSERT_TRUE(cache->started && backend->started);
        // Reads and drops the events of the set-up, so that later calls return those of the edits
        // alone.
        new_event_codes();
    }

    // A failed create is reported here without ending the test; SetUp then stops at its assertion
    // on the VD pointers.
    int32_t make_vd(const std::shared_ptr<QorinDriveGroup>& group, uint64_t size) {
        qrapi::VirtualDriveCreateRequest req;
        req.set_dg_id(group->dg_id);
        req.set_size(size);
        qrapi::VirtualDriveCreateReply reply;
        EXPECT_TRUE(service->VirtualDriveCreate(nullptr, &req, &reply).ok());
        return reply.vd_id();
    }

    // The cache pair is filled in for each value, "stat" and "none" included, so a test has to
    // change only the field it is about.
    qrapi::VirtualDriveEditRequest request(const std::string& value, int32_t dg_id, int32_t vd_id) {
        qrapi::VirtualDriveEditRequest req;
        req.set_dg_id(dg_id);
        req.set_vd_id(vd_id);
        req.set_attr("sc");
        req.set_value(value);
        req.set_cache_dg_id(cache_dg->dg_id);
        req.set_cache_vd_id(cache_id);
        return req;
    }
    grpc::Status edit(const qrapi::VirtualDriveEditRequest& req) {
        qrapi::VirtualDriveEditReply reply;
        return service->VirtualDriveEdit(nullptr, &req, &reply);
    }
    // The short form works on the fixture's backend VD. force is what the command line's -f stands
    // for in the messages.
    grpc::Status edit(const std::string& value, bool force = false) {
        auto req = request(value, backend_dg->dg_id, backend_id);
        req.set_force(force);
        return edit(req);
    }

    // The stand-in's stripe-cache requests for single VDs (commits start every cache of a group too).
    std::vector<qorin_stripecache_ioctl> sc_requests() {
        std::vector<qorin_stripecache_ioctl> out;
        for (const auto& rec : machine.sim->requests().stripecache_requests())
            if (rec.backend_vd_id != -1) out.push_back(rec);
        return out;
    }
    // Reads the stored configuration and not the live object, so a link that was dropped in memory
    // but left in the record is noticed. at() throws if the group or the VD has no record.
    int32_t stored_link() {
        return config->stored().dg_map().at(backend_dg->dg_id).virtual_drives_map().at(backend_id).cache_dg_vd_id();
    }
    // The lookup in the module goes by the backend's device id and must find nothing; -1 is the
    // stored form of no cache.
    void expect_unlinked() {
        EXPECT_EQ(backend->cache_vd, nullptr);
        EXPECT_EQ(cache->backend_vd, nullptr);
        EXPECT_EQ(stored_link(), -1);
        KmodDriver::StripeCacheView view;
        EXPECT_FALSE(machine.sim->requests().stripecache_of(backend->dev_id, &view));
    }
    std::string name(int32_t dg_id, int32_t vd_id) {
        return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
    }

    std::vector<std::shared_ptr<MemoryDrive>> ssd, hdd;
    std::shared_ptr<QorinDriveGroup> cache_dg, backend_dg;
    int32_t cache_id = -1, ssd_vd_id = -1, backend_id = -1;
    GPUNVMeDev* cache = nullptr;
    GPUNVMeDev* backend = nullptr;
};

TEST_F(VirtualDriveEditTest, CreateLinksAndRemoveReportsWriteBack) {
    // "stat" and "infl" answer OK without a cache too; "none" has nothing to remove.
    EXPECT_TRUE(edit("stat").ok());
    EXPECT_TRUE(edit("infl").ok());
    expect_status(edit("none"), grpc::NOT_FOUND, "No stripe cache configured");

    ASSERT_TRUE(edit("on").ok());
    auto records = sc_requests();
    // The create goes out first and the start second; nothing else may be sent for a single VD.
    ASSERT_EQ(records.size(), 2u);
    // Four members of RAID 5 hold three data strips; strip shift 1 doubles them.
    EXPECT_EQ(bytes_of(records[0]), create_record(backend_dg->dg_id, backend_id, cache_dg->dg_id, cache_id, 6, 1, 0));
    // The pair is started by a request of its own, so a create that succeeded does not yet mean a
    // running cache.
    EXPECT_EQ(records[1].op, QORIN_SC_START);
    EXPECT_EQ(backend->cache_vd, cache);
    EXPECT_EQ(cache->backend_vd, backend);
    EXPECT_EQ(cache->description,
              "Cache of DG" + std::to_string(backend_dg->dg_id) + " VD" + std::to_string(backend_id));
    // Group and VD share one integer, with the group in the upper half: group 1 and VD 2 give 1 <<
    // 16 | 2 = 65538. The shift binds tighter than the OR, so no parentheses are needed.
    EXPECT_EQ(stored_link(), cache_dg->dg_id << 16 | cache_id);
    EXPECT_EQ(new_event_codes(), std::vector<uint64_t>{TQ_RAID_VD_STRIPE_CACHE_CREATED});

    // The numbers come back below as avail_nr and total_nr, and their ratio is the progress that a
    // refused removal reports: 4567 of 10000 is 45.67%.
    ASSERT_EQ(machine.sim->requests().set_stripecache_status(backend->dev_id, 4567, 10000, 0), 0);
    // Leaves only the lines of this "stat" in the log. The reply carries no text that the test
    // looks at; the report is found in the log.
    log.clear();
    EXPECT_TRUE(edit("stat").ok());
    const std::string stat = "= Stripe-Cache at DG" + std::to_string(cache_dg->dg_id) + " VD" +
                             std::to_string(cache_id) +
                             " =\nstripe_width: 0\nhigh_wm_percent: 0\nlow_wm_percent: 0\nmax_writeback_jobs: 0\n"
                             "max_age_msecs: 0\nstatus: 0\nreadnr: 0\nwritenr: 0\navail_nr: 4567\ntotal_nr: 10000";
    EXPECT_TRUE(log.contains(stat));
    EXPECT_TRUE(edit("infl").ok());

    // The progress is shown as hundredths with the remainder printed plainly.
    expect_status(edit("none"), grpc::INTERNAL, "Cached data not completely write back to backend: 45.67%");
    ASSERT_EQ(machine.sim->requests().set_stripecache_status(backend->dev_id, 4501, 10000, 0), 0);
    expect_status(edit("none"), grpc::INTERNAL, "Cached data not completely write back to backend: 45.1%");
    // With 0 of 10000 written back the progress message would apply too. The other text is
    // expected, so the state is tested before the progress.
    ASSERT_EQ(machine.sim->requests().set_stripecache_status(backend->dev_id, 0, 10000, 1u << 8), 0);
    expect_status(edit("none"), grpc::INTERNAL, "Stripe cache in unavailable state. Use -f to do unclean remove.");
    EXPECT_EQ(backend->cache_vd, cache) << "a refused removal keeps the pair";
    // Three removals were refused since the last read, and none of them may raise an event.
    EXPECT_TRUE(new_event_codes().empty());

    EXPECT_TRUE(edit("none", true).ok());
    expect_unlinked();
    EXPECT_EQ(new_event_codes(), std::vector<uint64_t>{TQ_RAID_VD_STRIPE_CACHE_DELETED});

    // Once written back, a plain removal goes through as well.
    ASSERT_TRUE(edit("on").ok());
    // 10 of 10 means that nothing is left to write back, which is what lets a removal without
    // force succeed.
    ASSERT_EQ(machine.sim->requests().set_stripecache_status(backend->dev_id, 10, 10, 0), 0);
    EXPECT_TRUE(edit("none").ok());
    expect_unlinked();
}

// Each row changes either the request or the service, then compares the status and the log line.
// The status carries the bare message, while the log puts "EditVD: " before it. The level differs
// too: a group or VD that is not found is a warning, the other two are errors.
TEST_F(VirtualDriveEditTest, LookupAndAttributeRefusals) {
    const std::string g = "DG" + std::to_string(backend_dg->dg_id);
    const std::string v = name(backend_dg->dg_id, backend_id);
    struct Row {
        // Takes the request by reference; the first row ignores it and creates an entry in the MD
        // drive's group map instead, by the mere access with operator[].
        std::function<void(qrapi::VirtualDriveEditRequest&)> change;
        grpc::StatusCode code;
        std::string message;
        spdlog::level::level_enum level;
    } rows[] = {
        {[&](auto&) { service->md_drive->dg_map[static_cast<uint32_t>(backend_dg->dg_id)]; }, grpc::NOT_FOUND,
         g + "is imported bootable drive", spdlog::level::err},
        {[](auto& r) { r.set_dg_id(6); }, grpc::NOT_FOUND, "DG6 not found", spdlog::level::warn},
        {[](auto& r) { r.set_vd_id(77); }, grpc::NOT_FOUND, g + "/VD77 not found", spdlog::level::warn},
        {[](auto& r) { r.set_attr("cache"); }, grpc::INVALID_ARGUMENT, "Unknown VD attribute cache", spdlog::level::err},
    };
    for (auto& row : rows) {
        // A fresh object for each row. The entry made by the first row would otherwise stay, and
        // the later rows that use the same group would be refused as imported too.
        service->md_drive = std::make_shared<QorinMDDrive>();
        auto req = request("on", backend_dg->dg_id, backend_id);
        row.change(req);
        log.clear();
        expect_status(edit(req), row.code, row.message);
        const CapturedLine line{row.level, "EditVD: " + row.message};
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << row.message;
    }
    // The checks that follow use the backend group again, this time without an MD drive.
    service->md_drive.reset();

    // An SPDK application's group refuses every value, the read-only ones included.
    backend_dg->flags |= qrapi::DGF_SPDK_EXTERNAL;
    for (const char* value : {"stat", "infl", "none", "on"})
        expect_status(edit(value), grpc::FAILED_PRECONDITION, v + " is exclusively used by SPDK bdev_qorin module");
    // Clears only this bit and leaves the group's other flags as they were.
    backend_dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_SPDK_EXTERNAL);

    auto req = request("on", backend_dg->dg_id, backend_id);
    req.set_attr("stripecache");
    // This edit succeeds and links the pair, so from here on the backend has a cache.
    EXPECT_TRUE(edit(req).ok()) << "the long attribute name";

    // "stat" succeeds in any other state of the VD shown here, so the refusal can only come from
    // the missing initialisation.
    service->initialized = false;
    expect_status(edit("stat"), grpc::UNAVAILABLE, "Service not activated");
    service->initialized = true;
}

// Each row breaks one condition of an otherwise valid create and repairs it afterwards. Only the
// row with both VDs exported breaks two at once: the message about the backend shows that its
// export is tested before that of the cache.
TEST_F(VirtualDriveEditTest, CreateRefusalsInOrder) {
    // Serves as the other VD: once as a cache the backend already has, once as a backend the cache
    // already serves.
    GPUNVMeDev* ssd_vd = cache_dg->get_vd(ssd_vd_id);
    const std::string cache_name = name(cache_dg->dg_id, cache_id);
    // A VD counts as exported as soon as the map is not empty, so a null target under an arbitrary
    // id will do. A second call empties the map again, which lets the rows use the same function
    // to set and to undo.
    auto toggle_exported = [](GPUNVMeDev* vd) {
        if (vd->exported_targets.empty())
            vd->exported_targets.emplace(5, nullptr);
        else
            vd->exported_targets.clear();
    };
    // set runs after the request was built and may change the request, the live objects or both;
    // undo takes only the objects back, because each row gets a new request. The smallest refused
    // iu shift is 256: the value has a single byte in the module's record, so 255 is the last that
    // fits.
    struct Row {
        std::string what;
        std::function<void(qrapi::VirtualDriveEditRequest&)> set;
        std::function<void()> undo;
        grpc::StatusCode code;
        std::string message;
    } rows[] = {
        {"cache already configured", [&](auto&) { backend->cache_vd = ssd_vd; }, [&] { backend->cache_vd = nullptr; },
         grpc::FAILED_PRECONDITION, name(backend_dg->dg_id, backend_id) + " has configured stripe-cache already"},
        {"cache group missing", [](auto& r) { r.set_cache_dg_id(7); }, [] {}, grpc::NOT_FOUND, "DG7 not found"},
        {"cache VD missing", [](auto& r) { r.set_cache_vd_id(99); }, [] {}, grpc::NOT_FOUND,
         "Failed to find the corresponding DG" + std::to_string(cache_dg->dg_id) + "/VD99"},
        {"cache serves another backend", [&](auto&) { cache->backend_vd = ssd_vd; },
         [&] { cache->backend_vd = nullptr; }, grpc::FAILED_PRECONDITION,
         cache_name + " is already a stripe cache for " + name(cache_dg->dg_id, ssd_vd_id)},
        {"backend not active", [&](auto&) { backend_dg->state = qrapi::DGS_OFFLINE; },
         [&] { backend_dg->state = qrapi::DGS_OPTIMAL; }, grpc::FAILED_PRECONDITION, "Backend VD not in active state."},
        {"cache not active", [&](auto&) { cache_dg->state = qrapi::DGS_FAILED; },
         [&] { cache_dg->state = qrapi::DGS_OPTIMAL; }, grpc::FAILED_PRECONDITION, "Cache VD not in active state."},
        {"both exported", [&](auto&) { toggle_exported(backend), toggle_exported(cache); },
         [&] { toggle_exported(backend), toggle_exported(cache); }, grpc::FAILED_PRECONDITION,
         "Cannot configure stripe cache with backend VD already exported."},
        {"cache exported", [&](auto&) { toggle_exported(cache); }, [&] { toggle_exported(cache); },
         grpc::FAILED_PRECONDITION, "Cannot configure stripe cache with cache VD already exported."},
        {"cache a block below 1 GiB", [&](auto&) { --cache->block_num; }, [&] { ++cache->block_num; },
         grpc::FAILED_PRECONDITION, "stripe cache cannot be smaller than 1 GiB"},
        {"backend of solid-state drives", [&](auto&) { for (auto& pd : hdd) pd->hdd = false; },
         [&] { for (auto& pd : hdd) pd->hdd = true; }, grpc::FAILED_PRECONDITION,
         "The backend VD's DG must be configured with HDDs"},
        {"cache group with a rotating drive", [&](auto&) { ssd[1]->hdd = true; }, [&] { ssd[1]->hdd = false; },
         grpc::FAILED_PRECONDITION, "The cache VD's DG cannot have HDD"},
        {"backend not RAID 5 or 6", [&](auto&) { backend_dg->mode = qrapi::DGM_RAID10; },
         [&] { backend_dg->mode = qrapi::DGM_RAID5; }, grpc::FAILED_PRECONDITION,
         "Backend DG of stripe cache must be RAID5 or RAID6"},
        {"backend not started", [&](auto&) { backend->started = false; }, [&] { backend->started = true; },
         grpc::FAILED_PRECONDITION, "The backend VD is inactive"},
        {"cache not started", [&](auto&) { cache->started = false; }, [&] { cache->started = true; },
         grpc::FAILED_PRECONDITION, "The cache VD is inactive"},
        {"iu shift beyond a byte", [](auto& r) { r.set_iu_shift(256); }, [] {}, grpc::INVALID_ARGUMENT,
         "iu_shift 256 is larger than 255"},
    };
    // undo has to run before the next row, or that row would meet the earlier condition first and
    // report its message. The count of requests also shows that a refusal comes before anything is
    // sent to the module.
    for (auto& row : rows) {
        auto req = request("on", backend_dg->dg_id, backend_id);
        row.set(req);
        expect_status(edit(req), row.code, row.message);
        row.undo();
        // The refusal must come from this row's condition alone.
        ASSERT_TRUE(sc_requests().empty()) << row.what;
    }
    EXPECT_TRUE(new_event_codes().empty());
    // Confirms that the rows which set the cache pointers by hand took them back, and that nothing
    // reached the stored record.
    expect_unlinked();
}

// With iu shift 0 the backend must be RAID 5 or 6 on rotating drives; any other shift lifts both
// demands. Each half first shows the refusal with 0 and then changes nothing but the shift to 12.
TEST_F(VirtualDriveEditTest, NonZeroIuShiftAcceptsSolidStateAndRaid1Backends) {
    for (auto& pd : hdd) pd->hdd = false;
    auto req = request("on", backend_dg->dg_id, backend_id);
    expect_status(edit(req), grpc::FAILED_PRECONDITION, "The backend VD's DG must be configured with HDDs");
    req.set_iu_shift(12);
    EXPECT_TRUE(edit(req).ok());

    // A backend on the RAID 1 group, cached by another VD of the same group.
    auto remove = request("none", backend_dg->dg_id, backend_id);
    remove.set_force(true);
    EXPECT_TRUE(edit(remove).ok());
    // Backend and cache are now two VDs of the same RAID 1 group, which is allowed.
    auto raid1 = request("on", cache_dg->dg_id, ssd_vd_id);
    expect_status(edit(raid1), grpc::FAILED_PRECONDITION, "The backend VD's DG must be configured with HDDs");
    raid1.set_iu_shift(12);
    EXPECT_TRUE(edit(raid1).ok());
    EXPECT_EQ(cache_dg->get_vd(ssd_vd_id)->cache_vd, cache);
    auto records = sc_requests();
    ASSERT_FALSE(records.empty());
    // The last two requests are the create and the start of this pair, so the create is the last
    // but one. A RAID 1 group holds one data strip and its strip shift is 0, which gives the width
    // 1 << 0 = 1.
    EXPECT_EQ(bytes_of(records[records.size() - 2]),
              create_record(cache_dg->dg_id, ssd_vd_id, cache_dg->dg_id, cache_id, 1, 1, 12));
}

// Covers a failure at each of the two steps and a pair the module knows but the service does not.
// The created event may only follow a complete success.
TEST_F(VirtualDriveEditTest, ModuleFailuresLeaveNoLink) {
    // The start fails: the module, the objects and the stored record all lose the pair.
    machine.sim->requests().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EIO, 1);
    // The create had already succeeded in the module when the start failed, so the handler has to
    // take it back there as well; expect_unlinked() would still find the pair otherwise.
    expect_status(edit("on"), grpc::INTERNAL, "Failed to start stripe cache");
    expect_unlinked();
    EXPECT_TRUE(new_event_codes().empty());

    // Without the last argument the very next request fails, which is the create; the different
    // message tells the two steps apart.
    machine.sim->requests().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -ENOMEM);
    expect_status(edit("on"), grpc::INTERNAL, "Failed to add stripe cache");
    expect_unlinked();

    // A pair the module still holds is not linked by the create, so it is not started either.
    qorin_stripecache_ioctl held{};
    // This request goes straight to the module, so the service has no link of its own and its
    // check for a configured cache lets the edit pass.
    held.op = QORIN_SC_CREATE;
    held.backend_dg_id = backend_dg->dg_id;
    held.backend_vd_id = backend_id;
    held.cache_dg_id = cache_dg->dg_id;
    held.cache_vd_id = cache_id;
    ASSERT_EQ(qorin_os_ctrl_stripecache(machine.server, &held), 0);
    // Counted just before the edit, because the earlier attempts and the direct create have left
    // records too.
    const size_t before = sc_requests().size();
    expect_status(edit("on"), grpc::INTERNAL, "Failed to add stripe cache");
    // One more request means the create alone: neither a start nor a removal followed, so the pair
    // that the module already held is left in place.
    EXPECT_EQ(sc_requests().size(), before + 1) << "only the create went out";
    // expect_unlinked() would not do here, since the module still holds the pair; only the
    // service's own pointer must stay empty.
    EXPECT_EQ(backend->cache_vd, nullptr);
}

}  // namespace
