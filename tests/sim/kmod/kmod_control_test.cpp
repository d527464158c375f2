// The control interface against the kernel-module stand-in in this process.
#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/kmod/qorin_kmod_version.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "tests/sim/kmod/kmod_sim_fixture.h"
#include "tests/support/log_capture.h"

#include <linux/sockios.h>
#include <nvme/types.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace {

// Rows send a server version and commit id and check both the return code and the exact log. Equal
// texts pass silently, an equal commit with another version passes with a warning block, and a
// differing commit fails with -22 and three error lines.
TEST_F(KmodSimTest, VersionCheck) {
    start();
    struct Row {
        const char* version;
        const char* commit;
        int rc;
        std::vector<CapturedLine> log;
    };
    using L = spdlog::level::level_enum;
    const std::string kmod = config.version_text;
    const Row rows[] = {
        {"1.0.0-1.gabcdef12.x64", "abcdef12", 0, {}},
        {"1.0.0-2.gabcdef12.el9", "abcdef12", 0,
         {{L::warn, "========== WARN =========="},
          {L::warn, ""},
          {L::warn, ""},
          {L::warn, "Mismatched version, but git hash is matched"},
          {L::warn, "Qorin server version : 1.0.0-2.gabcdef12.el9"},
          {L::warn, "Kernel module version: " + kmod},
          {L::warn, ""},
          {L::warn, ""},
          {L::warn, "========== WARN =========="}}},
        {"1.0.0-1.g12345678.x64", "12345678", -22,
         {{L::err, "Mismatched version"},
          {L::err, "Qorin server version : 1.0.0-1.g12345678.x64"},
          {L::err, "Kernel module version: " + kmod}}},
        // The commit id must end the module's text, not just appear in it.
        {"9.9.9-1.gabcdef12", "gabcdef1", -22,
         {{L::err, "Mismatched version"},
          {L::err, "Qorin server version : 9.9.9-1.gabcdef12"},
          {L::err, "Kernel module version: " + kmod}}},
    };
    for (const auto& r : rows) {
        // A fresh capture for each row keeps the lines of one check out of the comparison for the
        // next.
        LogCapture log;
        EXPECT_EQ(qorin_os_check_kmod_ver(server, r.version, r.commit), r.rc) << r.version;
        EXPECT_EQ(log.lines(), r.log) << r.version;
    }
}

// Checks the two tables a daemon fetches at start, the queue areas and the DMA pools, and then
// maps pools through the returned addresses to see that those addresses lead to the right
// contents.
TEST_F(KmodSimTest, TablesDescribeTheArena) {
    start();
    auto table = std::make_unique<qorin_mem_addrs>();
    ASSERT_EQ(qorin_os_dma_get_prealloc(server, table.get()), 0);
    std::set<uint64_t> seen;
    // Page alignment together with the set, which refuses a repeated address, means that no two
    // areas start on the same page.
    auto area = [&](uint64_t addr) {
        EXPECT_NE(addr, 0u);
        EXPECT_EQ(addr % 4096, 0u);
        EXPECT_TRUE(seen.insert(addr).second) << "areas never overlap";
    };
    area(table->shared_ipc);
    area(table->spdk_ipc);
    for (auto a : table->dg_sqs) area(a);
    // The completion queues are kept per NUMA node. Two nodes are in use here, so the slots of
    // index 2 have to stay zero.
    for (int n = 0; n < 2; ++n)
        for (auto a : table->dg_cqs[n]) area(a);
    for (auto a : table->dg_cqs[2]) EXPECT_EQ(a, 0u) << "no third node";
    for (auto a : table->dg_dbs) area(a);
    for (auto a : table->pd_sqs) area(a);
    for (auto a : table->pd_cqs) area(a);
    for (auto a : table->kpool_pages) EXPECT_EQ(a, 0u) << "BAR1 variant only";

    uint32_t adgq = 0, nps = 0;
    ASSERT_EQ(qorin_os_get_adgq_nr(server, &adgq, &nps), 0);
    EXPECT_EQ(adgq, 8u);
    EXPECT_EQ(nps, 1u);

    QORIN_DMA_Pool pool{};
    ASSERT_EQ(qorin_os_get_dma_pool(server, &pool), 0);
    EXPECT_EQ(pool.numa_nr, 2u);
    EXPECT_EQ(pool.kern_pgnr, 16u);
    EXPECT_GT(pool.kern_alloc_pgnr, pool.kern_pgnr) << "room for the page-address table";
    // The GPU pool is allocated exactly one page larger than its usable page count, and its
    // page-address table is read further down.
    EXPECT_EQ((pool.gpu_alloc_pgnr - pool.gpu_pgnr) * 4096u, 4096u);
    EXPECT_EQ(pool.cq_node_nr, 2u);
    EXPECT_EQ(pool.gpu_page_base[1] != 0, true);
    // Each page-address table, read through a mapping of its pool, lists the pool's pages.
    for (int n = 0; n < 2; ++n) {
        // The kernel and SPDK pools of a node share one layout, so both go through the same check
        // as pairs of pool base and table address.
        for (auto [base, tbl] : {std::pair{pool.kern_page_base[n], pool.kern_paddr_tbl[n]},
                                 std::pair{pool.spdk_page_base[n], pool.spdk_paddr_tbl[n]}}) {
            // The length uses the allocated page count, not the usable one, because the table lies
            // in the extra pages and would otherwise fall outside the mapping.
            size_t len = size_t{pool.kern_alloc_pgnr} * 4096;
            auto* p = static_cast<uint8_t*>(qorin_os_map_address(server, base, len));
            ASSERT_NE(p, nullptr);
            // Both addresses are in the arena's numbering, so their difference is the table's byte
            // offset within the mapping.
            const auto* entries = reinterpret_cast<const uint64_t*>(p + (tbl - base));
            // Entry k holds the arena address of page k: entry 3 is base + 12288.
            for (uint32_t k = 0; k < pool.kern_pgnr; ++k) EXPECT_EQ(entries[k], base + k * 4096ull);
            qorin_os_unmap_address(server, p, len);
        }
    }
    auto* g = static_cast<uint8_t*>(qorin_os_map_address(server, pool.gpu_page_base[0], pool.gpu_alloc_pgnr * 4096ull));
    ASSERT_NE(g, nullptr);
    // One entry is sampled here: entry 7 must be the pool base plus 7 * 4096 = 28672.
    EXPECT_EQ(reinterpret_cast<uint64_t*>(g + (pool.gpu_paddr_tbl[0] - pool.gpu_page_base[0]))[7],
              pool.gpu_page_base[0] + 7 * 4096);
    qorin_os_unmap_address(server, g, pool.gpu_alloc_pgnr * 4096ull);
    // Nothing past the arena's end maps, as the module maps only memory it owns.
    const uint64_t end = sim->arena().size();
    // Rounding up gives the first page that is wholly past the arena. With an end of 0x10000 that
    // is 0x10000 itself.
    EXPECT_EQ(qorin_os_map_address(server, (end + 0xFFF) & ~0xFFFull, 4096), nullptr);
    // This range begins inside the arena and runs out of it. With an end of 0x10000 it starts at
    // 0xF000 and would stop at 0x11000, so a check of the start address alone would let it
    // through.
    EXPECT_EQ(qorin_os_map_address(server, (end - 1) & ~0xFFFull, 8192), nullptr);
}

TEST_F(KmodSimTest, NumaRequests) {
    config.amd_nps = 2;
    config.numa_nodes = 4;
    start();
    // -5 is a marker that no expected answer uses, so an output the request leaves alone can be
    // told from one it wrote.
    int socket = -5, core = -5;
    ASSERT_EQ(qorin_os_gpu_setup_numa(server, 3, &socket, &core), 0);
    EXPECT_EQ(socket, 1);
    EXPECT_EQ(core, 15);
    EXPECT_EQ(qorin_os_get_cpu_socket_idx_by_numa(server, 2), 1);
    EXPECT_EQ(qorin_os_get_cpu_socket_idx_by_numa(server, 4), -1) << "a failed request gives -1, not -errno";
    // The markers are set again so that the refused request for node 9 can be seen to leave its
    // output untouched.
    socket = core = -5;
    EXPECT_EQ(qorin_os_gpu_setup_numa(server, 9, &socket, &core), -EINVAL);
    EXPECT_EQ(socket, -5);
}

// A block device of the simulated machine, wrapped by the module as PD `pd`.
void add_blk_pd(const std::string& root, const QorinHandlePtr& h, int pd) {
    // The PD id picks the letter: 0 gives /dev/sda and 3 gives /dev/sdd. Ids above 25 would run
    // past 'z'.
    std::string path = "/dev/sd" + std::string(1, static_cast<char>('a' + pd));
    // An ordinary file under the machine's root plays the device. It has to exist before the
    // request, since a path with nothing behind it is answered with -ENODEV.
    std::ofstream(root + path) << "disk";
    qorin_blk_dev_param param{};
    param.minus_1 = -1;
    param.pd_id = pd;
    param.queue_nr = 64;
    ASSERT_EQ(qorin_record_set_text(param.path, sizeof(param.path), path, false), 0);
    // A failed ASSERT leaves this helper but not the test that called it, so callers that depend
    // on the device wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(qorin_os_create_blk_dev(h, &param), 0);
    EXPECT_EQ(param.pd_id, pd) << "the PD instance";
}

// Builds a complete RAID5 group record that tests send as it is or spoil in one field. It names
// PDs 0 to members - 1, which must already exist for the create request to succeed.
qorin_dg_nvme_dev raid5_record(int dg, int members) {
    qorin_dg_nvme_dev rec{};
    rec.ctlr_id = 0;
    rec.socket_idx = 0;
    rec.dg_id = dg;
    rec.block_num = 1 << 20;
    rec.state = qorin_dg_state_code(qrapi::DGS_OPTIMAL, qrapi::DGS_OPTIMAL);
    rec.const_2048 = 2048;
    rec.data_drives = qorin_dg_data_drives(qrapi::DGM_RAID5, members);
    qorin_record_set_text(rec.nqn, sizeof(rec.nqn), "nqn.2024-01.io.qorin:dg" + std::to_string(dg), false);
    qorin_record_set_text(rec.model, sizeof(rec.model), "Qorin", true);
    qorin_record_set_text(rec.serial, sizeof(rec.serial), "S0", true);
    qorin_record_set_text(rec.fw_rev, sizeof(rec.fw_rev), "1.0", true);
    rec.const_9 = 9;
    rec.parity_nr = qorin_dg_parity_nr(qrapi::DGM_RAID5);
    rec.direct_io = 1;
    rec.raid_mode = qrapi::DGM_RAID5;
    // The shift binds tighter than the or, so the member count sits in the low byte and 7 in the
    // high byte: three members give 0x0703.
    rec.members_shift = static_cast<uint16_t>(members | 7 << 8);
    // Slot i refers to PD i, so groups built here with equal member counts name the same drives
    // whatever their group id.
    for (int i = 0; i < members; ++i) rec.members[i] = qorin_dg_member_entry(i, qrapi::PDS_ONLINE);
    return rec;
}

// Records what the block layer is asked, and can hold a device busy.
class RecordingBlockLayer : public KmodBlockLayer {
public:
    int start_vd(const KmodVdStart& vd) override {
        // Devices are keyed by the combined group and drive id, the same value that the check and
        // stop calls receive.
        started.insert(qorin_vd_dev_id(vd.dg_id, vd.vd_id));
        return 0;
    }
    int check_vd(uint32_t id) override { return busy.count(id) ? -EBUSY : 0; }
    int stop_vd(uint32_t id) override {
        // The busy test comes before the erase, so a refused stop leaves the device listed as
        // started.
        if (busy.count(id)) return -EBUSY;
        started.erase(id);
        return 0;
    }
    // Tests read `started` to see which devices are up, and fill `busy` to make check and stop
    // fail with -EBUSY.
    std::set<uint32_t> started, busy;
};

// The record keeps a raw pointer to the caller's ranges, which is why they are taken by reference.
// The vector must outlive the requests that use the record and must not be resized in between.
qorin_vd_ns_dev vd_record(int dg, int vd, std::vector<qorin_vd_range>& ranges) {
    qorin_vd_ns_dev rec{};
    rec.block_num = 4096;
    rec.dg_id = dg;
    rec.vd_id = vd;
    rec.range_nr = static_cast<uint32_t>(ranges.size());
    rec.ranges = reinterpret_cast<uintptr_t>(ranges.data());
    return rec;
}

// The stand-in with a recording block layer and a RAID5 group `dg` over three wrapped block devices.
class KmodGroupTest : public KmodSimTest {
protected:
    // The stand-in holds `block`, which goes before the machine does.
    ~KmodGroupTest() override {
        server.reset();
        machine.server.reset();
        machine.sim.reset();
    }
    void start_with_group(int dg) {
        start(nullptr, &block);
        // The three member devices come before the group, because a group whose members do not
        // exist is refused with -ENODEV.
        for (int pd = 0; pd < 3; ++pd) add_blk_pd(root, server, pd);
        rec = raid5_record(dg, 3);
        ASSERT_EQ(qorin_os_create_dg(server, &rec), 0);
    }
    RecordingBlockLayer block;
    // The record is kept after the group is made, so a test can send it again to see whether the
    // id is taken (-EEXIST) or free (0).
    qorin_dg_nvme_dev rec{};
};

// Takes one group through pause, requeue, resume, offline and reset, then gives it a virtual drive
// and checks in which states the two can be torn down.
TEST_F(KmodGroupTest, DriveGroupsAndVirtualDrivesKeepDriverState) {
    start_with_group(1);
    EXPECT_EQ(qorin_os_create_dg(server, &rec), -EEXIST);
    qorin_dg_resume_req resume{1, 1, QORIN_DG_FLAG_DEALLOC, {}};
    EXPECT_EQ(qorin_os_pause_dg(server, 1), 0);
    EXPECT_EQ(qorin_os_requeue_dg(server, 1), 0);
    EXPECT_EQ(qorin_os_resume_dg(server, &resume), 0);
    EXPECT_EQ(qorin_os_offline_dg(server, 1, QORIN_DG_FLAG_READONLY), 0);
    qorin_dg_reset_req reset{0, 0, 1};
    EXPECT_EQ(qorin_os_reset_dg(server, &reset), 0);

    std::vector<qorin_vd_range> ranges{{0, 256}, {1024, 256}};
    auto vd = vd_record(1, 5, ranges);
    ASSERT_EQ(qorin_os_create_vd(server, &vd), 0);
    // The create request writes the node name back into the record: group 1 and drive 5 become
    // qv1n5.
    EXPECT_STREQ(vd.dev_name, "/dev/qv1n5");
    EXPECT_EQ(block.started.count(qorin_vd_dev_id(1, 5)), 1u);
    EXPECT_EQ(qorin_os_add_disk(server, &vd), 0);
    qorin_vd_update_param update{1, 5, QORIN_VDF_NEED_TRANSFORM, {}, 77};
    EXPECT_EQ(qorin_os_vd_update(server, &update), 0);

    // The group is busy while it has a virtual drive; a forced stop takes the drive down with it.
    EXPECT_EQ(qorin_os_destroy_dg(server, 1, 0), -EBUSY);
    // With the block layer reporting the device busy, both the check and the destroy request must
    // pass its -EBUSY on to the caller.
    block.busy.insert(qorin_vd_dev_id(1, 5));
    EXPECT_EQ(qorin_os_check_vd(server, qorin_vd_dev_id(1, 5)), -EBUSY);
    EXPECT_EQ(qorin_os_destroy_vd(server, qorin_vd_dev_id(1, 5)), -EBUSY);
    block.busy.clear();
    EXPECT_EQ(qorin_os_check_vd(server, qorin_vd_dev_id(1, 5)), 0);
    // The last argument is the force flag. With 0 the same call was refused above; with 1 it must
    // stop the virtual drive as well, which the empty `started` set confirms.
    EXPECT_EQ(qorin_os_destroy_dg(server, 1, 1), 0);
    EXPECT_TRUE(block.started.empty());
    EXPECT_EQ(qorin_os_check_vd(server, qorin_vd_dev_id(1, 5)), -ENODEV);
    EXPECT_EQ(qorin_os_create_dg(server, &rec), 0) << "the id is free again";
}

// A management daemon that dies closes its device: the group, virtual drive and wrapped block
// device it made go, so the next one can make them again; what another open device made stays.
TEST_F(KmodGroupTest, AClosedManagementDeviceTakesWhatItMadeWithIt) {
    start_with_group(1);
    auto other = qorin_os_open_server();
    ASSERT_NE(other, nullptr);
    // PD 3 is a member of no group here. It is made through the second handle so that the release
    // of a wrapped block device can be seen by itself.
    ASSERT_NO_FATAL_FAILURE(add_blk_pd(root, other, 3));
    // Group 2 uses PDs 0 to 2, which the first handle made, so closing the second handle removes
    // the group but not its member devices.
    auto second = raid5_record(2, 3);
    ASSERT_EQ(qorin_os_create_dg(other, &second), 0);
    std::vector<qorin_vd_range> ranges{{0, 256}};
    auto vd = vd_record(2, 0, ranges);
    ASSERT_EQ(qorin_os_create_vd(other, &vd), 0);
    // Destroyed by the daemon itself: nothing of it is left for the release.
    auto third = raid5_record(3, 3);
    ASSERT_EQ(qorin_os_create_dg(other, &third), 0);
    ASSERT_EQ(qorin_os_destroy_dg(other, 3, 0), 0);
    // Dropping the handle closes the device without any destroy request for group 2, its virtual
    // drive or PD 3, as when a daemon dies.
    other.reset();

    // A new opener is served once the release is done.
    auto next = qorin_os_open_server();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(block.started.count(qorin_vd_dev_id(2, 0)), 0u);
    EXPECT_EQ(qorin_os_check_vd(next, qorin_vd_dev_id(2, 0)), -ENODEV);
    // Creating the same ids again is the proof of release: anything left over from the closed
    // device would answer -EEXIST.
    EXPECT_EQ(qorin_os_create_dg(next, &second), 0);
    EXPECT_EQ(qorin_os_create_dg(next, &third), 0);
    ASSERT_NO_FATAL_FAILURE(add_blk_pd(root, next, 3));
    EXPECT_EQ(qorin_os_create_dg(server, &rec), -EEXIST) << "the open device's group stays";
}

// Follows a stripe cache pair from creation to removal, with drive 1 of group 0 as the backend and
// drive 2 as its cache.
TEST_F(KmodGroupTest, StripeCacheLifecycle) {
    start_with_group(0);
    std::vector<qorin_vd_range> ranges{{0, 64}};
    auto backend = vd_record(0, 1, ranges);
    auto cache = vd_record(0, 2, ranges);
    ASSERT_EQ(qorin_os_create_vd(server, &backend), 0);
    ASSERT_EQ(qorin_os_create_vd(server, &cache), 0);

    // Sends one operation for the fixed pair of backend 0/1 and cache 0/2, so the checks below
    // differ only in the operation code.
    auto sc = [&](int op) {
        qorin_stripecache_ioctl req{};
        req.op = op;
        req.backend_dg_id = 0;
        req.backend_vd_id = 1;
        req.cache_dg_id = 0;
        req.cache_vd_id = 2;
        return qorin_os_ctrl_stripecache(server, &req);
    };
    EXPECT_EQ(sc(QORIN_SC_STATUS), -ENODEV) << "no cache yet";
    // A pair is kept by its ids before its VDs exist; the other commands need the backend.
    qorin_stripecache_ioctl early{};
    early.op = QORIN_SC_CREATE;
    // The group ids stay 0 from the initialisation, and drives 7 and 8 of that group are never
    // made. Creating the pair works all the same, while starting it gives -ENODEV.
    early.backend_vd_id = 7;
    early.cache_vd_id = 8;
    EXPECT_EQ(qorin_os_ctrl_stripecache(server, &early), 0);
    early.op = QORIN_SC_START;
    EXPECT_EQ(qorin_os_ctrl_stripecache(server, &early), -ENODEV);
    EXPECT_EQ(sc(QORIN_SC_CREATE), 0);
    EXPECT_EQ(sc(QORIN_SC_CREATE), -EEXIST);
    EXPECT_EQ(sc(QORIN_SC_START), 0);
    EXPECT_EQ(sc(QORIN_SC_STATUS), 0);
    // 8 is not an operation the module knows, so the request is refused as invalid even though the
    // pair exists.
    EXPECT_EQ(sc(8), -EINVAL);
    EXPECT_EQ(qorin_os_destroy_vd(server, qorin_vd_dev_id(0, 2)), -EBUSY) << "the cache of another drive";
    // Removing the pair frees the cache drive: the destroy request that gave -EBUSY just before
    // succeeds after it.
    EXPECT_EQ(sc(QORIN_SC_REMOVE), 0);
    EXPECT_EQ(qorin_os_destroy_vd(server, qorin_vd_dev_id(0, 2)), 0);
}

TEST_F(KmodSimTest, InvalidRecordsGetDriverErrors) {
    start();
    // PD 0 is the one device that exists in this test. It supplies the taken id and the taken
    // path, and it is still there to be destroyed at the end.
    add_blk_pd(root, server, 0);
    auto one = raid5_record(2, 3);  // members 1 and 2 do not exist
    auto long_nqn = raid5_record(2, 1);
    long_nqn.parity_nr = 1;
    std::memset(long_nqn.nqn, 'n', sizeof(long_nqn.nqn));  // 223 characters, no terminating NUL
    // Besides its own fault, this record names members 1 and 2, which do not exist. The expected
    // -EINVAL rather than -ENODEV shows that the id is checked before the members are looked up;
    // the same holds for the parity count below.
    auto bad_id = raid5_record(8, 3);
    auto bad_parity = raid5_record(3, 3);
    bad_parity.parity_nr = 2;
    std::vector<qorin_vd_range> ranges{{0, 8}};
    auto vd_no_dg = vd_record(4, 1, ranges);
    // Group 4 does not exist either, yet the answer must be -EINVAL: an empty range list is
    // refused before the group is looked up.
    auto vd_no_ranges = vd_record(4, 1, ranges);
    vd_no_ranges.range_nr = 0;
    qorin_blk_dev_param outside{-1, 5, 64, "/dev/../../etc/passwd"};
    qorin_blk_dev_param missing{-1, 5, 64, "/dev/sdz"};
    qorin_blk_dev_param taken{-1, 0, 64, "/dev/sda"};

    // The requests run while this array is being initialised, in the order of the rows. The loop
    // after it only compares stored results, so a new row must not rely on anything done between
    // rows.
    struct Row {
        const char* what;
        int rc;
        int expected;
    } rows[] = {
        {"DG with missing members", qorin_os_create_dg(server, &one), -ENODEV},
        {"oversize NQN", qorin_os_create_dg(server, &long_nqn), -EINVAL},
        {"DG id 8", qorin_os_create_dg(server, &bad_id), -EINVAL},
        {"parity count of another mode", qorin_os_create_dg(server, &bad_parity), -EINVAL},
        {"destroy unknown DG", qorin_os_destroy_dg(server, 6, 0), -ENODEV},
        {"pause unknown DG", qorin_os_pause_dg(server, 6), -ENODEV},
        {"pause DG -1", qorin_os_pause_dg(server, -1), -EINVAL},
        {"VD on a missing DG", qorin_os_create_vd(server, &vd_no_dg), -ENODEV},
        {"VD without ranges", qorin_os_create_vd(server, &vd_no_ranges), -EINVAL},
        {"destroy unknown VD", qorin_os_destroy_vd(server, qorin_vd_dev_id(1, 1)), -ENODEV},
        {"block path leaving the root", qorin_os_create_blk_dev(server, &outside), -EINVAL},
        {"missing block device", qorin_os_create_blk_dev(server, &missing), -ENODEV},
        {"PD id taken", qorin_os_create_blk_dev(server, &taken), -EEXIST},
        {"destroy unknown block PD", qorin_os_destroy_blk_dev(server, 9), -ENODEV},
        {"reset block PD on controller 5", qorin_os_reset_blk_dev(server, 5, 0), -EINVAL},
        {"NVMe query without drives", [&] {
             // The query needs a record to write into, so a lambda called on the spot supplies one
             // and yields the return code.
             qorin_pci_nvme_dev dev{};
             return qorin_os_query_pci_nvme(server, &dev);
         }(), -ENODEV},
        {"hand-over without drives", qorin_os_nvme_set_pd_info(server, 0x10000, 3, "nvme0", false), -ENODEV},
        {"hand-over of a 223-character name", qorin_os_nvme_set_pd_info(server, 0, 3, std::string(223, 'n'), false),
         -EINVAL},
        {"doorbell forwarding end of PD -1", qorin_os_clear_dbl_fwd(server, -1), -EINVAL},
    };
    for (const auto& r : rows) EXPECT_EQ(r.rc, r.expected) << r.what;
    // The stand-in is still serving.
    EXPECT_EQ(qorin_os_destroy_blk_dev(server, 0), 0);
}

TEST_F(KmodSimTest, DriveHandOverRequestsAreLogged) {
    start();
    LogCapture capture;
    // The return codes are ignored, since there are no drives to hand over and only the log
    // matters here. The address packs the bus number above bit 16, so 0x3b0000 is logged as
    // 0000:3b:00.0.
    qorin_os_nvme_set_pd_info(server, 0x3b0000, 3, "nvme0", true);
    qorin_os_nvme_unset_pd_info(server, "nvme0");
    EXPECT_TRUE(capture.contains("set pd info PD[3] nvme0 bdf=0000:3b:00.0 use_kmem=true"));
    EXPECT_TRUE(capture.contains("unset pd info nvme0"));
}

// Pins GPU memory in the BAR1 window, publishes queue addresses inside the pinned pages, and then
// undoes each step, checking that the window's space is returned.
TEST_F(KmodSimTest, Bar1RequestsAreRecorded) {
    start();
    std::vector<uint64_t> pages(3);
    ASSERT_EQ(qorin_os_gpu_pin_bar1(server, 0, 0x7f0000000000, 3, pages.data()), 0);
    EXPECT_EQ(qorin_os_gpu_pin_bar1(server, 0, 0x7f0000000000, 1, pages.data()), -EEXIST);
    std::vector<uint64_t> more(2, 0);
    // Three of the window's four pages are taken, so two more do not fit. The same request
    // succeeds at the end, once the first pin is gone.
    EXPECT_EQ(qorin_os_gpu_pin_bar1(server, 0, 0x7f0000100000, 2, more.data()), -ENOMEM) << "4-page window";
    EXPECT_EQ(qorin_os_gpu_pin_bar1(server, 2, 0x7f0000100000, 1, more.data()), -EINVAL);

    auto table = std::make_unique<qorin_mem_addrs>();
    table->dg_sqs[0] = pages[0];
    // An address inside a pinned page is accepted, not just the start of one; this one lies 4096
    // bytes into the second page.
    table->dg_dbs[0] = pages[1] + 4096;
    ASSERT_EQ(qorin_os_dma_set_bar1(server, 0, table.get()), 0);
    auto back = std::make_unique<qorin_mem_addrs>();
    // The record is both input and output: the request takes the controller id from word 0 and
    // fills in the table that was stored for that controller.
    back->shared_ipc = 0;  // word 0: the controller id
    ASSERT_EQ(qorin_kmod_request(*server, QORIN_IOC_GET_BAR1_PREALLOC, reinterpret_cast<unsigned long>(back.get())), 0);
    EXPECT_EQ(back->dg_sqs[0], pages[0]);
    EXPECT_EQ(back->dg_dbs[0], pages[1] + 4096);

    table->dg_sqs[1] = 0x1000;  // not a pinned BAR1 page
    EXPECT_EQ(qorin_os_dma_set_bar1(server, 0, table.get()), -EINVAL);
    EXPECT_EQ(qorin_os_set_bar1_range(server, 0, 0x7f0000000000, 3 << 16), 0);
    // A controller holds one range at a time, so setting it again is refused until it is cleared.
    // The length 3 << 16 is 196608 bytes.
    EXPECT_EQ(qorin_os_set_bar1_range(server, 0, 0x7f0000000000, 3 << 16), -EBUSY);
    EXPECT_EQ(qorin_os_clear_bar1_range(server, 0), 0);
    EXPECT_EQ(qorin_os_dma_reset_bar1(server, 0), 0);
    EXPECT_EQ(qorin_os_gpu_unpin_bar1(server, 0, 0x7f0000000000), 0);
    EXPECT_EQ(qorin_os_gpu_unpin_bar1(server, 0, 0x7f0000000000), -EINVAL);
    EXPECT_EQ(qorin_os_gpu_pin_bar1(server, 0, 0x7f0000100000, 2, more.data()), 0) << "pages came back";
}

// The page names the latest opener still attached: a second application (a standby) that comes and
// goes leaves the first one named, and only the last close leaves -1 (no application).
TEST_F(KmodSimTest, SpdkDeviceNamesItsLatestOpenerStillAttached) {
    start();
    auto table = std::make_unique<qorin_mem_addrs>();
    ASSERT_EQ(qorin_os_dma_get_prealloc(server, table.get()), 0);
    auto* page = static_cast<int32_t*>(qorin_os_map_address(server, table->spdk_ipc, QORIN_SPDK_IPC_LEN));
    ASSERT_NE(page, nullptr);
    auto named = [&] { return std::atomic_ref<int32_t>(page[1]).load(); };
    // The stand-in notices a close on its own thread.
    auto wait_unnamed = [&](int32_t pid) {
        // Waits up to about five seconds (5000 sleeps of 1 ms) and then returns without failing;
        // the expectation after each call gives the verdict.
        for (int i = 0; i < 5000 && named() == pid; ++i) ::usleep(1000);
    };
    auto spdk = qorin_os_open(qorin_platform_path("/dev/qorin_spdk").c_str());
    ASSERT_NE(spdk, nullptr);
    EXPECT_EQ(named(), ::getpid());

    // The pipes put the two processes in step: `opened` tells the parent that the child has tried
    // to open the device, and `go` tells the child that it may leave.
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t second = ::fork();
    if (second == 0) {
        auto own = qorin_os_open(qorin_platform_path("/dev/qorin_spdk").c_str());
        char c = own != nullptr ? 'y' : 'n';
        // The child blocks in the read with its device still open, so the parent can see the
        // child's pid on the page. It leaves through _exit, which keeps the parent's test state
        // and destructors from running a second time.
        if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
        ::_exit(0);  // its device closes with it
    }
    ASSERT_GT(second, 0);
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(named(), second);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    // Once the child is reaped, the descriptors it inherited from the fork are closed too, so
    // resetting `spdk` below really is the last close.
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    wait_unnamed(second);
    EXPECT_EQ(named(), ::getpid()) << "still attached";
    for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);

    spdk.reset();
    wait_unnamed(::getpid());
    EXPECT_EQ(named(), -1);
    qorin_os_unmap_address(server, page, QORIN_SPDK_IPC_LEN);
}

TEST_F(KmodSimTest, UnknownRequestAndEveryControllerDevice) {
    start();
    uint64_t word = 0;
    EXPECT_EQ(qorin_kmod_request(*server, 0x8008cd77, reinterpret_cast<unsigned long>(&word)), -ENOTTY);
    for (int c = 0; c < config.controllers; ++c) {
        auto core = qorin_os_open_core(c);
        ASSERT_NE(core, nullptr) << c;
        EXPECT_EQ(qorin_os_check_kmod_ver(core, config.version_text.c_str(), "abcdef12"), 0);
    }
    // Controller ids run from 0 to controllers - 1, so the count itself is the first id without a
    // device.
    EXPECT_EQ(qorin_os_open_core(config.controllers), nullptr);
}

// A raw connection to the server device whose hello was taken (the arena descriptor closed); -1 on failure.
int raw_connect(const std::string& root) {
    // The caller owns the returned descriptor and must close it. Tests use it to send frames that
    // the normal request calls would not build.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/dev/qorin";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    QorinKmodWireHello hello{};
    int arena = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        qorin_kmod_recv_hello(fd, &hello, &arena) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(arena);
    return fd;
}

// Resident bytes of this process.
uint64_t resident_bytes() {
    // The first two numbers in statm are the total and the resident size, both in pages, hence the
    // multiplication by the page size.
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The count includes the descriptor opened to read the directory. That is the same in each call,
// so two counts can still be compared.
size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST_F(KmodSimTest, MalformedFramesDoNotHurtTheStandIn) {
    start();
    int fd = raw_connect(root);
    ASSERT_GE(fd, 0);

    // A BAR1 pin whose record is too short to hold its page count.
    QorinKmodWireRequest req{QORIN_IOC_GPU_PIN_BAR1, 4, 0, 0};
    uint32_t part = 0;
    ASSERT_EQ(qorin_kmod_send_all(fd, &req, sizeof(req)), 0);
    ASSERT_EQ(qorin_kmod_send_all(fd, &part, sizeof(part)), 0);
    QorinKmodWireReply rep{};
    ASSERT_EQ(qorin_kmod_recv_all(fd, &rep, sizeof(rep)), 0);
    // A short record is answered with an error and no data, and the connection stays open: the
    // next frame goes out on the same descriptor.
    EXPECT_EQ(rep.result, -EINVAL);
    EXPECT_EQ(rep.record_len, 0u);
    // A frame that claims a gigabyte: the stand-in hangs up rather than allocate it.
    req = QorinKmodWireRequest{QORIN_IOC_GET_DMA_POOL, 1u << 30, 0, 0};
    ASSERT_EQ(qorin_kmod_send_all(fd, &req, sizeof(req)), 0);
    EXPECT_EQ(qorin_kmod_recv_all(fd, &rep, sizeof(rep)), -EPIPE);
    ::close(fd);

    // -ENODEV is the ordinary answer for a group that does not exist, so getting it shows that the
    // request was read and handled.
    EXPECT_EQ(qorin_os_pause_dg(server, 1), -ENODEV) << "other peers are still served";
}

// A frame costs the stand-in what arrived of it, not what its header claims: peers that claim the
// largest record and extra and then stall hold a few pages each. A peer that leaves gives its
// descriptor back at once, not at the next connection.
TEST_F(KmodSimTest, StalledPeersCostWhatTheySentAndLeavingPeersAreReleased) {
    start();
    const size_t descriptors = open_descriptors();
    constexpr int PEERS = 4;
    std::vector<int> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(raw_connect(root));
        ASSERT_GE(peers.back(), 0);
    }
    // Measured after connecting, so the cost of the connections themselves is not counted as
    // growth.
    const uint64_t before = resident_bytes();
    const std::vector<uint8_t> part(4096, 0x5a);
    for (int fd : peers) {
        QorinKmodWireRequest req{QORIN_IOC_GET_DMA_POOL, QORIN_KMOD_WIRE_MAX_RECORD, 0, QORIN_KMOD_WIRE_MAX_EXTRA};
        ASSERT_EQ(qorin_kmod_send_all(fd, &req, sizeof(req)), 0);
        ASSERT_EQ(qorin_kmod_send_all(fd, part.data(), part.size()), 0);
    }
    // Every byte sent has been taken by the stand-in.
    for (int fd : peers) {
        ASSERT_TRUE(wait_until([fd] {
            int queued = -1;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
    }
    // Capping the baseline at the current size makes the growth 0 when resident memory has shrunk;
    // a plain unsigned subtraction would wrap to a huge number.
    const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
    // The limit is 8 MiB for all four peers together, far below the 80 MiB their headers claim, so
    // allocating by the claimed size and touching that memory would exceed it.
    EXPECT_LT(grown, 8u << 20) << "claimed: " << PEERS << " x 20 MiB";

    for (int fd : peers) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return open_descriptors() == descriptors; }));
    EXPECT_EQ(qorin_os_pause_dg(server, 1), -ENODEV) << "other peers are still served";
}

// A passthrough that moves no data reaches the drive with an empty transfer (no buffer at all):
// every command answers as with a zero-length buffer and touches nothing.
TEST_F(SimMachineTest, PassthroughWithoutData) {
    // The security commands in the table need a self-encrypting drive, so one is configured before
    // the machine starts.
    machine.drives_config.sed_drives = 1;
    ASSERT_TRUE(machine.start(1));
    const int instance = machine.hand_over(0, 0);
    ASSERT_GE(instance, 0);
    struct Case {
        const char* what;
        uint8_t opcode;
        uint32_t nsid, cdw10;
        int rc;
    };
    // For the security commands, cdw10 carries the protocol in its top byte and the
    // protocol-specific value from bit 8: protocol 1 with value 1 for the receive, protocol 2 with
    // value 4 for the send.
    const Case cases[] = {
        {"identify controller", nvme_admin_identify, 0, NVME_IDENTIFY_CNS_CTRL, 0},
        {"SMART log", nvme_admin_get_log_page, 0xffffffff, NVME_LOG_LID_SMART, 0},
        {"security receive", nvme_admin_security_recv, 0, 1u << 24 | 1u << 8, 0},
        {"security send", nvme_admin_security_send, 0, 2u << 24 | 4u << 8, 0},
        {"host id", nvme_admin_get_features, 0, NVME_FEAT_FID_HOST_ID, -EIO},
    };
    for (const Case& c : cases) {
        // Zero initialisation leaves the data address and length at 0, which is what makes this a
        // passthrough without a buffer.
        qorin_pd_passthru_req req{};
        req.instance = instance;
        req.const_2 = 2;
        req.cmd.opcode = c.opcode;
        req.cmd.nsid = c.nsid;
        req.cmd.cdw10 = c.cdw10;
        EXPECT_EQ(qorin_os_nvme_cmd_passthru(machine.server, &req), c.rc) << c.what;
    }
}

}  // namespace
