// The whole system on the simulated machine, used as an operator uses it: every request goes
// through the management API with a client built from the schema alone (the generated stubs), data
// goes through the virtual drives' block files with fio's crc32c verification, faults come from the
// emulated drives' fault hooks and stops from signals. States are waited for through the API with
// deadlines.
#include "common/kmod/qorin_ipc_page.h"
#include "common/kmod/qorin_spdk_page.h"
#include "sim/kmod/drives/drive_slot_port.h"
#include "sim/kmod/drives/drive_storage.h"
#include "sim/spdk/app/workload_pattern.h"
#include "tests/support/spdk_app_e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

// Every RAID level: drives claimed, a group of each level with a VD, data written and verified on all
// of them at once, everything listed and described, each step logged and announced to a listener.
class AllLevelsE2E : public SystemE2E {
protected:
    AllLevelsE2E() : SystemE2E(15) {}
};
QORIN_TEST_DISK("AllLevelsE2E.*", 15 * SERVER_MACHINE_DRIVE_BYTES);
// The others here take SystemE2E's eight drives.
QORIN_TEST_DISK("SystemE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);
QORIN_TEST_DISK("*/FailoverE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);
QORIN_TEST_DISK("*/FailureDurableE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);
QORIN_TEST_DISK("Spdk*E2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(AllLevelsE2E, EveryLevelServesVerifiedDataAndEveryStepIsLoggedAndStreamed) {
    ChangeListener listener(sys.async_api());
    struct Level {
        qrapi::DriveGroupMode mode;
        size_t members;
        int dg = -1;
        int vd = -1;
        std::vector<uint32_t> pds;
    };
    std::vector<Level> levels{{qrapi::DGM_RAID0, 2, -1, -1, {}},
                              {qrapi::DGM_RAID1, 2, -1, -1, {}},
                              {qrapi::DGM_RAID10, 4, -1, -1, {}},
                              {qrapi::DGM_RAID5, 3, -1, -1, {}},
                              {qrapi::DGM_RAID6, 4, -1, -1, {}}};
    size_t next = 0;
    for (Level& l : levels) {
        l.pds = claim(next, l.members);
        next += l.members;
        l.dg = create_group(l.mode, l.pds);
        ASSERT_GE(l.dg, 0);
        l.vd = create_vd(l.dg, 32 * MiB, "E2E" + std::to_string(l.mode));
        ASSERT_GE(l.vd, 0);
    }
    std::vector<std::vector<std::string>> jobs;
    for (const Level& l : levels) {
        const std::string dev = device(l.dg, l.vd);
        ASSERT_FALSE(dev.empty());
        jobs.push_back(fio_job(dev, 16 * MiB));
    }
    ASSERT_NO_FATAL_FAILURE(run_fio(jobs));
    // Read back once more, all levels at once, after the writers are gone.
    for (auto& job : jobs) job.push_back("--verify_only");
    ASSERT_NO_FATAL_FAILURE(run_fio(jobs));

    // Listed and described as made.
    const auto pds = drives();
    EXPECT_EQ(pds.physical_drives_size(), 15);
    std::map<int, int> members_of;
    for (const auto& pd : pds.physical_drives()) {
        EXPECT_EQ(pd.state(), qrapi::PDS_ONLINE) << "PD" << pd.pd_id();
        ++members_of[pd.dg_id()];
    }
    const auto dgs = groups();
    ASSERT_EQ(dgs.drive_groups_size(), static_cast<int>(levels.size()));
    const auto all_vds = vds();
    ASSERT_EQ(all_vds.virtual_drives_size(), static_cast<int>(levels.size()));
    for (const Level& l : levels) {
        const auto g = group(l.dg);
        EXPECT_EQ(g.mode(), l.mode);
        EXPECT_EQ(std::vector<uint32_t>(g.pd_ids().begin(), g.pd_ids().end()), l.pds) << l.mode;
        EXPECT_EQ(g.vd_num(), 1);
        EXPECT_EQ(members_of[l.dg], static_cast<int>(l.members)) << l.mode;
        const auto v = vd(l.dg, l.vd);
        EXPECT_EQ(v.serial(), "E2E" + std::to_string(l.mode));
        EXPECT_EQ(v.block_num() * 4096, 32 * MiB) << l.mode;
        EXPECT_EQ(v.dev_path(), "/dev/qv" + std::to_string(l.dg) + "n" + std::to_string(l.vd));
    }

    // Each step is in the event log and was announced to the listener.
    const auto logged = events();
    EXPECT_EQ(logged.count(EV_PD_CREATED) ? logged.at(EV_PD_CREATED) : 0, 15);
    EXPECT_EQ(logged.count(EV_DG_CREATED) ? logged.at(EV_DG_CREATED) : 0, 5);
    EXPECT_EQ(logged.count(EV_VD_CREATED) ? logged.at(EV_VD_CREATED) : 0, 5);
    EXPECT_TRUE(eventually([&] {
        const auto seen = listener.seen();
        return seen.count(qrapi::QORIN_PD) && seen.count(qrapi::QORIN_DG) && seen.count(qrapi::QORIN_VD);
    }));
}

TEST_F(SystemE2E, BadRequestsGetTheirStatusAndChangeNothing) {
    const auto pds = claim(0, 4);
    const int dg = create_group(qrapi::DGM_RAID5, {pds[0], pds[1], pds[2]});
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 16 * MiB, "BEEF");
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB)}));
    const std::string before = configuration();

    // Requests answered with a status of their own.
    auto unknown_group = [&] {
        qrapi::DriveGroupDescribeRequest r;
        r.set_dg_id(99);
        qrapi::DriveGroupDescribeReply rep;
        return call_status(&Api::DriveGroupDescribe, r, &rep);
    };
    auto unknown_drive = [&] {
        qrapi::PhysicalDriveDescribeRequest r;
        r.set_pd_id(99);
        qrapi::PhysicalDriveDescribeReply rep;
        return call_status(&Api::PhysicalDriveDescribe, r, &rep);
    };
    auto vd_create = [&](int dg_id, uint64_t bytes, const std::string& serial) {
        return [=, this] {
            qrapi::VirtualDriveCreateRequest r;
            r.set_dg_id(dg_id);
            r.set_size(bytes);
            r.set_serial(serial);
            qrapi::VirtualDriveCreateReply rep;
            return call_status(&Api::VirtualDriveCreate, r, &rep);
        };
    };
    auto dg_create = [&](std::vector<uint32_t> members) {
        return [=, this] {
            qrapi::DriveGroupCreateRequest r;
            r.set_mode(qrapi::DGM_RAID1);
            r.set_controller_id(-1);
            for (uint32_t id : members) r.add_pd_ids(id);
            qrapi::DriveGroupCreateReply rep;
            return call_status(&Api::DriveGroupCreate, r, &rep);
        };
    };
    const struct {
        const char* what;
        std::function<grpc::Status()> request;
        grpc::StatusCode code;
    } refused[] = {
        {"unknown group", unknown_group, grpc::NOT_FOUND},
        {"unknown drive", unknown_drive, grpc::NOT_FOUND},
        {"VD on an unknown group", vd_create(99, 16 * MiB, ""), grpc::NOT_FOUND},
        {"VD larger than the free space", vd_create(dg, 64ull << 30, ""), grpc::RESOURCE_EXHAUSTED},
        {"duplicate serial", vd_create(dg, 16 * MiB, "beef"), grpc::ALREADY_EXISTS},
        {"group on a member of another group", dg_create({pds[2], pds[3]}), grpc::FAILED_PRECONDITION},
        {"group on an unknown drive", dg_create({pds[3], 99}), grpc::NOT_FOUND},
        {"group naming a drive twice", dg_create({pds[3], pds[3]}), grpc::INVALID_ARGUMENT},
    };
    for (const auto& r : refused) EXPECT_EQ(r.request().error_code(), r.code) << r.what;

    // Batch requests answer OK with a failed entry per refused id.
    qrapi::DriveGroupDeleteRequest delete_dg;
    delete_dg.add_dg_ids(static_cast<uint32_t>(dg));
    const auto dg_deleted = call(&Api::DriveGroupDelete, delete_dg);
    ASSERT_EQ(dg_deleted.failed_dgs_size(), 1);
    EXPECT_EQ(dg_deleted.failed_dgs(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
    EXPECT_EQ(dg_deleted.failed_dgs(0).error_message(), "DG" + std::to_string(dg) + " still has 1VD(s)");

    qrapi::VirtualDriveDeleteRequest delete_vd;
    delete_vd.set_dg_id(static_cast<uint32_t>(dg));
    delete_vd.add_vd_ids(7);
    const auto vd_deleted = call(&Api::VirtualDriveDelete, delete_vd);
    ASSERT_EQ(vd_deleted.failed_vds_size(), 1);
    EXPECT_EQ(vd_deleted.failed_vds(0).code(), static_cast<uint32_t>(grpc::NOT_FOUND));

    qrapi::PhysicalDriveDeleteRequest delete_pd;
    delete_pd.add_pd_ids(pds[0]);
    const auto pd_deleted = call(&Api::PhysicalDriveDelete, delete_pd);
    ASSERT_EQ(pd_deleted.failed_pds_size(), 1);
    EXPECT_EQ(pd_deleted.failed_pds(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));

    qrapi::PhysicalDriveCreateRequest again;
    again.add_nvme_devs(sys.machine.drives->drive(0).nqn());
    const auto created = call(&Api::PhysicalDriveCreate, again);
    ASSERT_EQ(created.pds_size(), 1);
    // A claimed drive belongs to the module's driver: the host no longer shows it as an NVMe device.
    EXPECT_EQ(created.pds(0).code(), static_cast<int>(grpc::NOT_FOUND));
    EXPECT_EQ(created.pds(0).error_message(), "Device " + sys.machine.drives->drive(0).nqn() + " not found");

    // Nothing changed: the configuration, the member drive still in place, the data.
    EXPECT_EQ(configuration(), before);
    EXPECT_EQ(drive(static_cast<int>(pds[0])).state(), qrapi::PDS_ONLINE);
    auto check = fio_job(dev, 8 * MiB, true);
    ASSERT_NO_FATAL_FAILURE(run_fio({check}));
}

// A forced delete of a VD whose block file is open: its device cannot go down, so the VD is
// reported with the cause and stays listed, recorded and readable, and the next VD gets a new id.
TEST_F(SystemE2E, AForcedDeleteOfAnOpenVDKeepsItWhole) {
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB)}));
    const std::string before = configuration();
    const int deleted = events()[EV_VD_DELETED];

    const int fd = ::open(dev.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    qrapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(static_cast<uint32_t>(dg));
    req.add_vd_ids(static_cast<uint32_t>(vd));
    req.set_force(true);
    const auto rep = call(&Api::VirtualDriveDelete, req);
    ::close(fd);
    ASSERT_EQ(rep.failed_vds_size(), 1);
    EXPECT_EQ(rep.failed_vds(0).id(), static_cast<uint32_t>(vd));
    EXPECT_EQ(rep.failed_vds(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
    EXPECT_EQ(rep.failed_vds(0).error_message(),
              "DG" + std::to_string(dg) + "/VD" + std::to_string(vd) + " could not be stopped: Device or resource busy");
    EXPECT_EQ(configuration(), before);
    EXPECT_EQ(events()[EV_VD_DELETED], deleted);
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB, true)}));

    const int next = create_vd(dg, 16 * MiB);
    EXPECT_GE(next, 0);
    EXPECT_NE(next, vd);
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB, true)}));

    // Closed, it goes.
    const auto gone = call(&Api::VirtualDriveDelete, req);
    EXPECT_EQ(gone.failed_vds_size(), 0);
    EXPECT_EQ(events()[EV_VD_DELETED], deleted + 1);
}

// The serial (hexadecimal) of the i-th VD of a stream of changes.
std::string change_serial(int i) {
    char text[16];
    std::snprintf(text, sizeof(text), "C%X", i);
    return text;
}

// Every daemon stopped and started again keeps configuration and data. The kernel-module stand-in
// stays, as the module stays loaded while its daemons restart.
TEST_F(SystemE2E, EveryDaemonRestartedKeepsConfigurationAndData) {
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_GE(dg, 0);
    const int vd0 = create_vd(dg, 16 * MiB, "A0");
    ASSERT_GE(vd0, 0);
    std::string dev = device(dg, vd0);
    ASSERT_FALSE(dev.empty());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB)}));
    const std::string before = configuration();

    ASSERT_EQ(sys.stop_server(SIGTERM), 0) << sys.log();
    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    dev = device(dg, vd0);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(configuration(), before);
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB, true)}));
}

// qorin_server killed (SIGKILL) amid a stream of configuration changes comes back with the
// configuration before or after the change in flight, never without one that was answered, and its
// groups serve again.
TEST_F(SystemE2E, AServerKilledAmidChangesComesBackWithItsConfiguration) {
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_GE(dg, 0);
    const int vd0 = create_vd(dg, 16 * MiB, "A0");
    ASSERT_GE(vd0, 0);
    std::string dev = device(dg, vd0);
    ASSERT_FALSE(dev.empty());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB)}));

    // A client creates VDs one after the other; the daemon is killed once three were answered, with
    // the fourth on its way.
    std::atomic<int> answered{0};
    std::thread changes([&] {
        for (int i = 1; i <= 32; ++i) {
            qrapi::VirtualDriveCreateRequest req;
            req.set_dg_id(dg);
            req.set_size(4 * MiB);
            req.set_serial(change_serial(i));
            qrapi::VirtualDriveCreateReply rep;
            if (!call_status(&Api::VirtualDriveCreate, req, &rep).ok()) return;
            answered.fetch_add(1);
        }
    });
    const bool three = eventually([&] { return answered.load() >= 3; });
    const int killed = sys.stop_server(SIGKILL);
    changes.join();
    ASSERT_TRUE(three);
    EXPECT_EQ(killed, -1);  // ended by the signal
    const int acked = answered.load();

    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    dev = device(dg, vd0);
    ASSERT_FALSE(dev.empty());
    std::set<std::string> serials;
    const auto all = vds();
    for (const auto& v : all.virtual_drives()) serials.insert(vd(v.dg_id(), v.vd_id()).serial());
    // Every answered change is there; the one in flight may be.
    for (int i = 1; i <= acked; ++i) EXPECT_EQ(serials.count(change_serial(i)), 1u) << i;
    EXPECT_TRUE(serials.size() == static_cast<size_t>(acked) + 1 || serials.size() == static_cast<size_t>(acked) + 2)
        << serials.size() << " VDs after " << acked << " answered creations";
    EXPECT_EQ(serials.count("A0"), 1u);
    EXPECT_EQ(group(dg).mode(), qrapi::DGM_RAID5);
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 8 * MiB, true)}));
}

// A block of a parity strip of `st` inside what fio wrote with a verify header in every 4 KiB: the
// middle of a run of blocks without fio's header that lies between blocks with it (the data strips
// beside it on the same member); -1 when there is none.
int64_t parity_block(DriveStorage& st) {
    constexpr size_t BLOCK = 4096;
    constexpr uint8_t ZERO = 0, DATA = 1, OTHER = 2;
    const unsigned shift = st.lba_shift();
    std::vector<uint8_t> kinds;
    std::vector<unsigned char> chunk(MiB);
    const uint64_t per_chunk = MiB >> shift;
    for (uint64_t lba = 0; lba < st.blocks(); lba += per_chunk) {
        const uint64_t n = std::min(per_chunk, st.blocks() - lba);
        iovec iov{chunk.data(), n << shift};
        if (st.read(lba, n, &iov, 1) != 0) return -1;
        for (size_t off = 0; off + BLOCK <= (n << shift); off += BLOCK) {
            const unsigned char* b = chunk.data() + off;
            if (b[0] == 0xca && b[1] == 0xac)  // fio's verify header (magic 0xacca, little-endian)
                kinds.push_back(DATA);
            else
                kinds.push_back(std::all_of(b, b + BLOCK, [](unsigned char c) { return c == 0; }) ? ZERO : OTHER);
        }
    }
    for (size_t i = 1; i < kinds.size(); ++i) {
        if (kinds[i] != OTHER || kinds[i - 1] != DATA) continue;
        size_t end = i;
        while (end < kinds.size() && kinds[end] == OTHER) ++end;
        if (end < kinds.size() && kinds[end] == DATA)
            return static_cast<int64_t>(((i + end) / 2) * (BLOCK >> shift));
        i = end;
    }
    return -1;
}

// A parity block corrupted behind the system's back: a manual consistency check with the fixing
// policy counts the inconsistency and writes the parity again; the data verifies.
TEST_F(SystemE2E, AConsistencyCheckRepairsAParityBlockCorruptedBehindTheSystemsBack) {
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_GE(dg, 0);
    const int vd0 = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd0, 0);
    const std::string dev = device(dg, vd0);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    auto job = fio_job(dev, 8 * MiB);
    job.push_back("--verify_interval=4096");  // a header in every block tells data from parity
    ASSERT_NO_FATAL_FAILURE(run_fio({job}));

    DriveStorage& st = sys.machine.drives->drive(0).storage();
    const int64_t lba = parity_block(st);
    ASSERT_GE(lba, 0) << "no parity strip found on the first member";
    const uint64_t n = 4096 >> st.lba_shift();
    std::vector<unsigned char> good(4096), bad(4096, 0x5a), now(4096);
    iovec io{good.data(), good.size()};
    ASSERT_EQ(st.read(static_cast<uint64_t>(lba), n, &io, 1), 0);
    io = {bad.data(), bad.size()};
    ASSERT_EQ(st.write(static_cast<uint64_t>(lba), n, &io, 1, true), 0);
    io = {now.data(), now.size()};
    ASSERT_EQ(st.read(static_cast<uint64_t>(lba), n, &io, 1), 0);
    ASSERT_TRUE(now == bad);

    qrapi::CCSubTask done;
    ASSERT_TRUE(consistency_check(dg, &done)) << sys.log();
    EXPECT_FALSE(done.aborted());
    EXPECT_GE(done.nr_ic_errors(), 1u) << "the corrupted parity block was found";
    io = {now.data(), now.size()};
    ASSERT_EQ(st.read(static_cast<uint64_t>(lba), n, &io, 1), 0);
    EXPECT_TRUE(now == good) << "the parity block at LBA " << lba << " was not written again";
    EXPECT_EQ(group(dg).state(), qrapi::DGS_OPTIMAL);
    auto check = fio_job(dev, 8 * MiB, true);
    check.push_back("--verify_interval=4096");
    ASSERT_NO_FATAL_FAILURE(run_fio({check}));
}

// A member (two for RAID 6) is removed during a verifying write: the group keeps serving with no
// verification error, the removal is shown and logged, registered hotspares take over, the rebuild
// runs to its end and the data verifies.
struct FailCase {
    qrapi::DriveGroupMode mode;
    size_t members;
    std::vector<size_t> victims;  // emulated drive indexes, all members
};

void PrintTo(const FailCase& c, std::ostream* out) {
    *out << qrapi::DriveGroupMode_Name(c.mode) << " of " << c.members << ", " << c.victims.size() << " failed";
}

class FailoverE2E : public SystemE2E, public testing::WithParamInterface<FailCase> {};

// The attention indicator of the hot-plug slot above emulated drive `i`, as its port's Slot Control
// holds it (PCI Express: bits 7:6, 1 on, 2 blink, 3 off); -1 when the port cannot be read.
int slot_attention(const std::string& root, size_t i) {
    std::ifstream f(root + "/sys/bus/pci/devices/" + drive_slot_port_address(static_cast<int>(i)) + "/config",
                    std::ios::binary);
    std::vector<unsigned char> cfg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cfg.size() < 256) return -1;
    for (unsigned at = cfg[0x34], hops = 0; at != 0 && at + 0x1a < cfg.size() && hops < 48; at = cfg[at + 1], ++hops)
        if (cfg[at] == 0x10) return (cfg[at + 0x18] >> 6) & 3;  // the PCI Express capability
    return -1;
}

TEST_P(FailoverE2E, MembersFailDuringAVerifyingWriteAndHotsparesRebuildTheGroup) {
    const FailCase& c = GetParam();
    const auto members = claim(0, c.members);
    const auto spares = claim(c.members, c.victims.size());
    const int dg = create_group(c.mode, members);
    ASSERT_GE(dg, 0);
    for (uint32_t pd : spares) {
        make_global_hotspare(pd);
        EXPECT_EQ(drive(static_cast<int>(pd)).hotspare(), "global") << "PD" << pd;
    }
    const int vd = create_vd(dg, 64 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());

    // The writer runs; once data lands on the first victim, a surviving member's writes are held so
    // the writer cannot finish before the victims go; then it runs on in the degraded group.
    const size_t survivor = c.members - 1;
    for (size_t v : c.victims) EXPECT_NE(slot_attention(sys.machine.root, v), 1) << "slot of drive " << v;
    const std::string victim_file = sys.machine.drives->drive(c.victims[0]).storage().path();
    const uint64_t before = stored_bytes(victim_file);
    auto writer = sys.start_fio(fio_job(dev, 48 * MiB));
    ASSERT_TRUE(eventually([&] { return stored_bytes(victim_file) >= before + 4 * MiB || !running(*writer); }));
    DriveFaults& held = sys.machine.drives->drive(survivor).faults();
    held.pause_io({0x01, 0, ~0ull});
    ASSERT_TRUE(running(*writer)) << writer->output();
    for (size_t v : c.victims) EXPECT_EQ(sys.fault("gone " + std::to_string(v)), "");
    held.resume_io();
    if (auto* q = sys.machine.drives->queues(survivor)) q->poke();
    EXPECT_EQ(exit_status(writer->wait_exit(DEADLINE_SECS)), 0) << writer->output();

    // The victims were failed out of the group, which was degraded.
    EXPECT_TRUE(eventually([&] {
        const auto all = drives();
        for (const auto& pd : all.physical_drives())
            for (size_t v : c.victims)
                if (pd.pd_id() == static_cast<int>(members[v]) && pd.dg_id() == dg) return false;
        return true;
    })) << sys.log();
    // Removed, not failed: the engine saw them gone (no command time-out), and their slots show no
    // failed drive.
    for (size_t v : c.victims) {
        EXPECT_EQ(drive(static_cast<int>(members[v])).state(), qrapi::PDS_MISSING) << "PD" << members[v];
        EXPECT_NE(slot_attention(sys.machine.root, v), 1) << "slot of drive " << v;
    }

    // The hotspares take the victims' places and the group is whole again.
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    const auto g = group(dg);
    std::set<uint32_t> now(g.pd_ids().begin(), g.pd_ids().end());
    for (uint32_t pd : spares) {
        EXPECT_EQ(now.count(pd), 1u) << "PD" << pd;
        EXPECT_EQ(drive(static_cast<int>(pd)).state(), qrapi::PDS_ONLINE) << "PD" << pd;
    }
    for (size_t v : c.victims) EXPECT_EQ(now.count(members[v]), 0u) << "PD" << members[v];

    const auto logged = events();
    for (uint64_t code : {EV_PD_REBUILD, EV_DG_OPTIMAL})
        EXPECT_GE(logged.count(code) ? logged.at(code) : 0, 1) << code;
    // RAID 6 may lose its two members one after the other: partially degraded first.
    EXPECT_GE(logged.count(EV_DG_DEGRADED) + logged.count(EV_DG_PARTIALLY_DEGRADED), 1u);

    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 48 * MiB, true)}));
}

INSTANTIATE_TEST_SUITE_P(Levels, FailoverE2E,
                         testing::Values(FailCase{qrapi::DGM_RAID5, 3, {1}}, FailCase{qrapi::DGM_RAID6, 4, {1, 2}}),
                         [](const testing::TestParamInfo<FailCase>& info) {
                             return info.param.mode == qrapi::DGM_RAID5 ? "Raid5OneMember" : "Raid6TwoMembers";
                         });

// A member of a RAID 5 group stalled until the engine fails it, under stamped writers that record
// every acknowledgement, and the daemon SIGKILLed the given time after the engine's failure; the
// cores stopped and everything started again on the same drives (as scripts/run does). The failed
// member is not trusted (failed; the hotspare takes its place and is rebuilt), and every block holds
// its last acknowledged write, or a later one that was in flight. The pause of writes at the
// failure is printed for the record.
class FailureDurableE2E : public SystemE2E, public testing::WithParamInterface<int> {};

TEST_P(FailureDurableE2E, AWriteIsAcknowledgedWithoutAMemberOnlyOnceItsFailureIsDurable) {
    using Clock = std::chrono::steady_clock;
    const auto members = claim(0, 4);
    const auto spare = claim(4, 1);
    const int dg = create_group(qrapi::DGM_RAID5, members);
    ASSERT_GE(dg, 0);
    make_global_hotspare(spare[0]);
    const int vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    FailureReports reports(sys.machine.server);
    ASSERT_TRUE(reports.mapped());
    StampedWriters writers(dev);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 2000; }));

    ASSERT_EQ(sys.fault("stall 1 on"), "");
    const bool failed = reports.wait();
    const auto failure = Clock::now();
    writers.note_failure(failure);
    if (!failed) writers.stop();
    ASSERT_TRUE(failed) << "the engine never failed the stalled member";
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    sys.stop_server(SIGKILL);
    const auto killed = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A write held for a failure the daemon could not confirm ends in an error within its bound.
    writers.stop();
    // The writers all wait behind the write the stalled member holds (the block file passes direct
    // writes on one at a time), so the first acknowledgement after the failure ends the pause.
    if (writers.pause_ms() >= 0) std::printf("[ timing   ] writes paused at the failure: %.1f ms\n", writers.pause_ms());
    std::printf("[ counts   ] daemon killed %.0f ms after the failure; %llu writes failed\n",
                std::chrono::duration<double, std::milli>(killed - failure).count(),
                static_cast<unsigned long long>(writers.errors()));

    ASSERT_EQ(sys.fault("stall 1 off"), "");
    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());

    // The stalled member is not trusted: it is failed and the hotspare rebuilds its place.
    ASSERT_NO_FATAL_FAILURE(expect_rebuilt_onto_the_spare(dg, vd, members[1], spare[0], writers));
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, FailureDurableE2E, testing::Values(0, 50, 150),
                         [](const testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

#ifdef QORIN_SPDK_HOST_PATH  // the module built against the SPDK stand-in
// An SPDK application with the drive-group module on the running system. Each phase's time is
// printed for the record; the deadlines only keep a broken run from hanging.
class SpdkE2E : public SpdkAppE2E {
protected:
    using SpdkAppE2E::SpdkAppE2E;
    // The stand-in's application with the module on two cores, under `launcher` when given; its
    // output in <root>/spdk<N>.out.
    std::unique_ptr<CoreProcess> launch_host(const std::vector<std::string>& extra,
                                             const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> args{"--root", sys.machine.root, "-m", "0x3", "--load", QORIN_SPDK_BDEV_QORIN_PATH,
                                      "-r", socket};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string path = QORIN_SPDK_HOST_PATH;
        if (!launcher.empty()) {
            args.insert(args.begin(), path);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            path = launcher.front();
        }
        auto app = start_program(path, args, sys.machine.root + "/spdk" + std::to_string(hosts++) + ".out");
        EXPECT_GT(app->pid, 0);
        return app;
    }
    void start_host(const std::vector<std::string>& extra) {
        host = launch_host(extra);
        ASSERT_GT(host->pid, 0);
    }
    // Waits until the application answers its runtime methods.
    bool host_serves() { return serves(*host); }
    // Blocks of the file that the verify workload with `seed` wrote (whole and in place), and blocks
    // that carry its mark with other data.
    std::pair<uint64_t, uint64_t> workload_blocks(const std::string& path, uint64_t bytes, uint64_t seed) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(4096);
        uint64_t written = 0, corrupt = 0;
        for (uint64_t lba = 0; lba < bytes / block.size() && in.read(block.data(), block.size()); ++lba) {
            const SimWorkloadBlock b = sim_workload_block_check(block.data(), 4096, lba, seed);
            written += b == SimWorkloadBlock::written;
            corrupt += b == SimWorkloadBlock::corrupt;
        }
        return {written, corrupt};
    }
    // Group `dg`, given back by the application, is taken out of SPDK service: it reaches `state`,
    // and VD `vd` read through the kernel holds what the verify workload with `seed` wrote, whole.
    void expect_served_by_the_kernel(int dg, int vd, int state, uint64_t bytes, uint64_t seed) {
        edit(dg, "spdk_bdev", "disable");
        EXPECT_TRUE(group_reaches(dg, state)) << sys.log();
        const std::string dev = device(dg, vd);
        ASSERT_FALSE(dev.empty());
        const auto [written, corrupt] = workload_blocks(dev, bytes, seed);
        EXPECT_GT(written, 0u);
        EXPECT_EQ(corrupt, 0u);
    }
    // Starts the application with `args` and waits until its I/O has put `bytes` more on the first
    // member drive; false when it ended first.
    bool start_host_under_io(const std::vector<std::string>& args, uint64_t bytes) {
        const std::string member_file = sys.machine.drives->drive(0).storage().path();
        const uint64_t before = stored_bytes(member_file);
        start_host(args);
        if (host->pid <= 0) return false;
        eventually([&] { return stored_bytes(member_file) >= before + bytes || !running(*host); });
        return running(*host);
    }
    // Starts a holder of group `dg` on the first half of the host memory, reading `bdev` 16 at once
    // until killed, and waits until member drive 1 serves its reads. Reads only: once drive 1 stalls,
    // each of them is soon held there with its data due in the holder's pages, where a write may wait
    // on another's stripe lock instead, or hold only the engine's read of old data.
    void start_reading_holder(int dg, const std::string& bdev) {
        ASSERT_NO_FATAL_FAILURE(start_host({"--json", write_takeover_config(dg), "--workload", "randread", "--bdev", bdev,
                                            "--qd", "16", "--time", std::to_string(UNTIL_STOPPED_SECS), "--mem-part",
                                            "0/2"}));
        ASSERT_TRUE(drive_runs(*host, 1, 256)) << host->output();
    }
    // Stalls member drive 1 until it holds 8 of `holder`'s reads; *epoch: its queues' epoch then (the
    // drives are PD instances 0..2).
    void stall_holders_reads(const CoreProcess& holder, uint32_t* epoch) {
        NvmeQueueController& victim = *sys.machine.drives->queues(1);
        const uint64_t held = victim.paused();
        ASSERT_EQ(sys.fault("stall 1 on"), "");
        ASSERT_TRUE(eventually([&] { return victim.paused() >= held + 8 || !running(holder); }))
            << "no read in flight" << holder.output() << sys.log();
        ASSERT_TRUE(running(holder)) << holder.output();
        *epoch = sys.machine.arena().pd_queue_epoch(1);
        ASSERT_EQ(*epoch & 1, 1u);
    }
    std::unique_ptr<CoreProcess> host;
    int hosts = 0;
};

TEST_F(SpdkE2E, AnApplicationTakesAGroupOverServesItHandsItBackAndLearnsOfTheDaemonsStop) {
    using clock = std::chrono::steady_clock;
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    const auto pds = claim(0, 2);
    const int dg = create_group(qrapi::DGM_RAID1, pds);
    ASSERT_EQ(dg, 0);  // an SPDK application serves groups 0 to 7
    constexpr uint64_t VD_BYTES = 32 * MiB;
    const int vd1 = create_vd(dg, VD_BYTES, "A1");
    ASSERT_GE(vd1, 0);
    ASSERT_FALSE(device(dg, vd1).empty());
    edit(dg, "spdk_bdev", "enable");
    const std::string bdev = "qdg" + std::to_string(dg) + "n" + std::to_string(vd1 + 1);

    // A takeover from the saved configuration, then verified I/O on the group's bdev.
    const std::string config = write_takeover_config(dg);
    constexpr uint64_t SEED = 101;
    auto start = clock::now();
    ASSERT_NO_FATAL_FAILURE(start_host({"--json", config, "--workload", "verify", "--bdev", bdev, "--qd", "8",
                                        "--ios", "20000", "--seed", std::to_string(SEED)}));
    ASSERT_EQ(exit_status(host->wait_exit(DEADLINE_SECS)), 0) << host->output() << sys.log();
    EXPECT_NE(host->output().find("0 errors, 0 miscompares"), std::string::npos) << host->output();
    std::printf("[ timing   ] takeover and 20000 verified I/Os: %.2f s\n", since(start));
    host.reset();
    // The application ended without a hand-over: the daemon takes the group back itself.
    ASSERT_TRUE(sys.log_shows("DG" + std::to_string(dg) + ": SPDK app gone"));

    // A takeover over the socket; a VD created and deleted through the API while it serves.
    ASSERT_NO_FATAL_FAILURE(start_host({}));
    ASSERT_TRUE(host_serves()) << host->output();
    start = clock::now();
    ASSERT_EQ(rpc("bdev_qorin_register_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    std::printf("[ timing   ] takeover over JSON-RPC: %.2f s\n", since(start));
    EXPECT_TRUE(host_has(bdev));
    start = clock::now();
    const int vd2 = create_vd(dg, 8 * MiB, "A2");
    ASSERT_GE(vd2, 0);
    const std::string bdev2 = "qdg" + std::to_string(dg) + "n" + std::to_string(vd2 + 1);
    EXPECT_TRUE(eventually([&] { return host_has(bdev2); })) << host->output();
    std::printf("[ timing   ] VD created and its bdev registered: %.2f s\n", since(start));
    start = clock::now();
    qrapi::VirtualDriveDeleteRequest delete_vd;
    delete_vd.set_dg_id(static_cast<uint32_t>(dg));
    delete_vd.add_vd_ids(static_cast<uint32_t>(vd2));
    EXPECT_EQ(call(&Api::VirtualDriveDelete, delete_vd).failed_vds_size(), 0);
    EXPECT_TRUE(eventually([&] { return !host_has(bdev2); })) << host->output();
    std::printf("[ timing   ] VD deleted and its bdev gone: %.2f s\n", since(start));

    // Handed back and no longer enabled for SPDK, the group serves the application's data through the
    // kernel block file again.
    start = clock::now();
    ASSERT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    EXPECT_TRUE(eventually([&] { return !host_has(bdev); })) << host->output();
    edit(dg, "spdk_bdev", "disable");
    const std::string dev = device(dg, vd1);
    ASSERT_FALSE(dev.empty());
    std::printf("[ timing   ] hand-over until the block file serves: %.2f s\n", since(start));
    const auto [written, corrupt] = workload_blocks(dev, VD_BYTES, SEED);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(corrupt, 0u);

    // The daemon stops while the application holds the group: the module reports it gone at once
    // and a request is answered with its error instead of waiting.
    edit(dg, "spdk_bdev", "enable");
    ASSERT_EQ(rpc("bdev_qorin_register_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    start = clock::now();
    sys.signal_server(SIGTERM);
    EXPECT_TRUE(eventually([&] { return host->output().find("qorin server is down") != std::string::npos; }))
        << host->output();
    const double gone_secs = since(start);
    ASSERT_EQ(sys.stop_server(SIGTERM), 0) << sys.log();
    std::printf("[ timing   ] daemon stop signalled: reported gone by the module after %.2f s, stopped after %.2f s\n",
                gone_secs, since(start));
    start = clock::now();
    // Taken down in the application: no daemon is left to hold anything of it.
    EXPECT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    EXPECT_TRUE(eventually([&] { return !host_has(bdev); })) << host->output();
    std::printf("[ timing   ] hand-over request answered after the daemon's stop: %.3f s\n", since(start));
    EXPECT_TRUE(running(*host));
    ::kill(host->pid, SIGTERM);
    EXPECT_EQ(exit_status(host->wait_exit(DEADLINE_SECS)), 0) << host->output();
    host.reset();

    // A daemon killed outright leaves its pid in the page: the module sees that no process has it.
    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_host({}));
    ASSERT_TRUE(host_serves()) << host->output();
    ASSERT_EQ(rpc("bdev_qorin_register_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    start = clock::now();
    sys.stop_server(SIGKILL);
    ASSERT_EQ(sys.server_pid(), -1) << "killed and reaped";
    EXPECT_TRUE(eventually([&] { return host->output().find("no longer exists") != std::string::npos; }))
        << host->output();
    std::printf("[ timing   ] daemon killed: reported gone by the module after %.2f s\n", since(start));
    EXPECT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
}

// A RAID 5 group served by the module loses a member while verified I/O runs: the engine answers the
// reads that needed the lost member "retry with pool pages" until the group's flags catch up, and
// none of them fails.
TEST_F(SpdkE2E, AMemberOfARaid5GroupRemovedUnderVerifiedIoFailsNoIo) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_EQ(dg, 0);
    const int vd = create_vd(dg, 32 * MiB, "B5");
    ASSERT_GE(vd, 0);
    edit(dg, "spdk_bdev", "enable");
    const std::string bdev = "qdg" + std::to_string(dg) + "n" + std::to_string(vd + 1);
    const std::string config = write_takeover_config(dg);

    // Once data lands on the victim, it goes; the workload runs on through the degraded group.
    const std::string victim_file = sys.machine.drives->drive(1).storage().path();
    const uint64_t before = stored_bytes(victim_file);
    ASSERT_NO_FATAL_FAILURE(start_host({"--json", config, "--workload", "verify", "--bdev", bdev, "--qd", "16",
                                        "--time", std::to_string(UNTIL_STOPPED_SECS), "--seed", "7"}));
    ASSERT_TRUE(eventually([&] { return stored_bytes(victim_file) >= before + 4 * MiB || !running(*host); }));
    ASSERT_TRUE(running(*host)) << host->output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys.fault("gone 1"), "");
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_DEGRADED)) << sys.log();
    std::printf("[ timing   ] member gone until the group is degraded: %.2f s\n", since(start));
    // A pass over the survivor's share of the VD through the degraded group, then the stop.
    EXPECT_TRUE(drive_runs(*host, 0, 16 * MiB / 4096)) << host->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*host)), 0) << host->output() << sys.log();
    EXPECT_NE(host->output().find(" 0 errors, 0 miscompares"), std::string::npos) << host->output();
    EXPECT_EQ(host->output().find("io no more retry"), std::string::npos) << host->output();
    const std::string out = host->output();
    size_t pool_retries = 0;
    for (size_t at = out.find("sc 82 sct 0"); at != std::string::npos; at = out.find("sc 82 sct 0", at + 1))
        ++pool_retries;
    std::printf("[ count    ] reads retried with pool pages (logged, at most 8 a second): %zu\n", pool_retries);
}

// An application killed while it holds a group, and another started at once: the daemon takes the
// group back from the killed one whatever the new one wrote, and the new one's takeover succeeds.
// Then the daemon goes while that one's I/O runs: every I/O fails, but the log stays short.
TEST_F(SpdkE2E, AKilledApplicationsSuccessorTakesOverAndADaemonGoneUnderLoadLogsLittle) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    const auto pds = claim(0, 2);
    const int dg = create_group(qrapi::DGM_RAID1, pds);
    ASSERT_EQ(dg, 0);
    const int vd = create_vd(dg, 16 * MiB, "C1");
    ASSERT_GE(vd, 0);
    edit(dg, "spdk_bdev", "enable");
    const std::string bdev = "qdg" + std::to_string(dg) + "n" + std::to_string(vd + 1);
    const std::string dgid = R"({"dgid": )" + std::to_string(dg) + "}";

    ASSERT_NO_FATAL_FAILURE(start_host({}));
    ASSERT_TRUE(host_serves()) << host->output();
    ASSERT_EQ(rpc("bdev_qorin_register_dg", dgid), 0) << host->output();
    ::kill(host->pid, SIGKILL);
    host->wait_exit(DEADLINE_SECS);
    host.reset();
    ASSERT_NO_FATAL_FAILURE(start_host({}));
    ASSERT_TRUE(host_serves()) << host->output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc("bdev_qorin_register_dg", dgid), 0) << host->output() << sys.log();
    std::printf("[ timing   ] takeover by the killed application's successor: %.2f s\n", since(start));
    EXPECT_TRUE(host_has(bdev));
    ::kill(host->pid, SIGTERM);
    EXPECT_EQ(exit_status(host->wait_exit(DEADLINE_SECS)), 0) << host->output();
    host.reset();

    // The daemon killed under load: the module aborts what its core's engine leaves unanswered and
    // refuses every I/O from then on. The workload runs on, so failures come by the thousand a
    // second until the application is stopped; they are logged a burst a second, with the count of
    // the rest.
    const std::string config = write_takeover_config(dg);
    const std::string member_file = sys.machine.drives->drive(0).storage().path();
    const uint64_t before = stored_bytes(member_file);
    ASSERT_NO_FATAL_FAILURE(start_host({"--json", config, "--workload", "randrw", "--bdev", bdev, "--qd", "32",
                                        "--time", std::to_string(UNTIL_STOPPED_SECS)}));
    ASSERT_TRUE(eventually([&] { return stored_bytes(member_file) >= before + 2 * MiB || !running(*host); }));
    ASSERT_TRUE(running(*host)) << host->output();
    // Timed from before the kill: the module may fail I/Os while the kill is still being reaped.
    const auto killed = std::chrono::steady_clock::now();
    sys.stop_server(SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return host->output().find("more \"io failed\" messages not logged") != std::string::npos || !running(*host);
    })) << host->output();
    ASSERT_TRUE(running(*host)) << host->output();
    ::kill(host->pid, SIGTERM);
    EXPECT_TRUE(WIFEXITED(host->wait_exit(DEADLINE_SECS))) << host->output();
    const double seconds = since(killed);
    const std::string out = host->output();
    EXPECT_NE(out.find("no longer exists"), std::string::npos) << out;
    size_t failed = 0;
    for (size_t at = out.find("io failed:"); at != std::string::npos; at = out.find("io failed:", at + 1)) ++failed;
    std::printf("[ count    ] \"io failed\" lines in the %.1f s from the daemon's kill to the application's stop: "
                "%zu, all lines %zu\n",
                seconds, failed, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
    constexpr size_t LOG_BURST = 8;  // the module's lines of one kind a second
    EXPECT_LE(failed, LOG_BURST * (static_cast<size_t>(seconds) + 2)) << out.substr(0, 20000);
}

// bdev_qorin_unregister_dg while the verifying workload runs: the call is answered, every I/O
// completes (those issued once the hand-over began with an error), nothing miscompares, and the
// group serves the data through the kernel once SPDK is disabled for it.
TEST_F(SpdkE2E, AHandOverUnderVerifiedIoCompletesEveryIo) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    constexpr uint64_t VD_BYTES = 32 * MiB;
    constexpr uint64_t SEED = 55;
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("A5", VD_BYTES, &vd);
    ASSERT_FALSE(bdev.empty());
    const int dg = 0;
    // The workload goes on with a RAM bdev once the group's is gone, until the test stops it after the
    // hand-over's answer.
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(dg, true), "--workload", "verify", "--bdev",
                                     bdev + ",Malloc0", "--qd", "32", "--io-size", "16384", "--time",
                                     std::to_string(UNTIL_STOPPED_SECS), "--seed", std::to_string(SEED)},
                                    4 * MiB))
        << host->output();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    std::printf("[ timing   ] hand-over under I/O answered: %.2f s\n", since(start));
    EXPECT_TRUE(running(*host)) << host->output();
    const int status = stop_run(*host);
    const std::string out = host->output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    std::printf("[ timing   ] hand-over until the application ended: %.2f s\n", since(start));
    EXPECT_EQ(out.find("BUGCHECK"), std::string::npos) << out;
    EXPECT_NE(out.find(" miscompares"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 miscompares"), std::string::npos) << out;
    host.reset();

    expect_served_by_the_kernel(dg, vd, qrapi::DGS_OPTIMAL, VD_BYTES, SEED);
}

// A standby application, up before the holder is killed under I/O, takes the group over and serves
// it, round after round; the last one's verified workload runs until it is stopped without an error.
TEST_F(SpdkE2E, AStandbyTakesOverFromAHolderKilledUnderIoRoundAfterRound) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("C5", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const std::string dgid = R"({"dgid": 0})";
    const std::string until_stopped = std::to_string(UNTIL_STOPPED_SECS);
    auto next_socket = [&] { socket = sys.machine.root + "/var/tmp/spdk" + std::to_string(hosts) + ".sock"; };

    next_socket();
    // Two applications at once: each has half of the machine's host memory, as each has hugepages of
    // its own on a real host; a standby takes the half that the holder killed before it used.
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(0), "--workload", "verify", "--bdev", bdev,
                                     "--qd", "32", "--time", until_stopped, "--seed", "1", "--mem-part", "0/2"},
                                    2 * MiB))
        << host->output();
    constexpr int ROUNDS = 3;
    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<CoreProcess> holder = std::move(host);
        next_socket();
        ASSERT_NO_FATAL_FAILURE(start_host({"--workload", "verify", "--bdev", bdev, "--qd", "32", "--time",
                                            until_stopped, "--seed", std::to_string(round + 1), "--wait-bdevs",
                                            "--mem-part", std::to_string(round % 2) + "/2"}));
        ASSERT_TRUE(host_serves()) << host->output();
        ASSERT_TRUE(running(*holder)) << holder->output();
        ::kill(holder->pid, SIGKILL);
        holder->wait_exit(DEADLINE_SECS);
        EXPECT_EQ(holder->output().find("BUGCHECK"), std::string::npos) << holder->output();
        const auto start = std::chrono::steady_clock::now();
        // Refused while the daemon still counts the killed one as the holder.
        int rc = -1;
        EXPECT_TRUE(eventually([&] { return (rc = rpc("bdev_qorin_register_dg", dgid)) != -EALREADY; }));
        ASSERT_EQ(rc, 0) << host->output() << sys.log();
        std::printf("[ timing   ] round %d: takeover after the holder's kill: %.2f s\n", round, since(start));
        ASSERT_TRUE(eventually([&] {
            return host->output().find("Workload: bdevs present") != std::string::npos || !running(*host);
        }));
        // Killed under I/O at the next round; the last one stopped.
        ASSERT_TRUE(drive_runs(*host, 0, 256)) << host->output();
    }
    ASSERT_EQ(exit_status(stop_run(*host)), 0) << host->output() << sys.log();
    EXPECT_NE(host->output().find(" 0 errors, 0 miscompares"), std::string::npos) << host->output();
}

// Two applications, each pid 1 of a PID namespace of its own (as two containers' applications are),
// attached at once: the daemon tells them apart by their namespaces, each takes over a group of its
// own (the first from its configuration while the second is attached, the second by JSON-RPC while
// the first is) and each verified workload runs clean.
TEST_F(SpdkE2E, TwoApplicationsThatArePid1OfTheirOwnNamespacesEachServeTheirOwnGroup) {
    const int dg0 = create_group(qrapi::DGM_RAID1, claim(0, 2));
    const int dg1 = create_group(qrapi::DGM_RAID1, claim(2, 2));
    ASSERT_EQ(dg0, 0);
    ASSERT_EQ(dg1, 1);
    for (int dg : {dg0, dg1}) {
        ASSERT_EQ(create_vd(dg, 16 * MiB, "B" + std::to_string(dg)), 0);
        edit(dg, "spdk_bdev", "enable");
    }
    const std::string second_socket = sys.machine.root + "/var/tmp/second.sock";
    socket = second_socket;
    auto second = launch_host({"--workload", "verify", "--bdev", "qdg1n1", "--wait-bdevs", "--qd", "16", "--time",
                               "2", "--seed", "12", "--mem-part", "1/2"},
                              container("second", false));
    ASSERT_TRUE(serves(*second)) << second->output();
    const std::string member_file = sys.machine.drives->drive(0).storage().path();
    const uint64_t before = stored_bytes(member_file);
    const auto start = std::chrono::steady_clock::now();
    socket = sys.machine.root + "/var/tmp/first.sock";
    // It runs until the second has ended.
    auto first = launch_host({"--json", write_takeover_config(dg0, false, "first"), "--workload", "verify", "--bdev",
                              "qdg0n1", "--qd", "16", "--time", std::to_string(UNTIL_STOPPED_SECS), "--seed", "11",
                              "--mem-part", "0/2"},
                             container("first", false));
    ASSERT_TRUE(eventually([&] { return stored_bytes(member_file) >= before + MiB || !running(*first); }));
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    std::printf("[ timing   ] takeover from the first container's configuration: %.2f s\n", since(start));
    socket = second_socket;
    ASSERT_EQ(rpc("bdev_qorin_register_dg", R"({"dgid": 1})"), 0) << second->output() << sys.log();
    ASSERT_EQ(exit_status(second->wait_exit(DEADLINE_SECS)), 0) << second->output() << sys.log();
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*first)), 0) << first->output() << sys.log();
    for (CoreProcess* app : {first.get(), second.get()})
        EXPECT_NE(app->output().find(" 0 errors, 0 miscompares"), std::string::npos) << app->output();
    EXPECT_EQ(sys.log().find("takeover refused rather than pin the wrong one"), std::string::npos) << sys.log();
    // Their own pid 1 is not ours: nothing is looked up of this machine's pid 1.
    EXPECT_EQ(sys.log().find("namespace of pid 1:"), std::string::npos) << sys.log();
}

// An application with a /run of its own (the daemon's lock is not seen, nor the memory parts file)
// in a PID namespace of its own (the daemon's pid names no process there): it says that it cannot
// watch the daemon's end and serves on, takes the group over, verifies its workload and hands the
// group back, after which the group's block file holds the workload's data.
TEST_F(SpdkE2E, AnApplicationWithItsOwnRunAndPidNamespaceTakesOverVerifiesAndHandsBack) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    constexpr uint64_t VD_BYTES = 32 * MiB;
    constexpr uint64_t SEED = 77;
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("F1", VD_BYTES, &vd);
    ASSERT_FALSE(bdev.empty());
    const std::string member_file = sys.machine.drives->drive(0).storage().path();
    const uint64_t before = stored_bytes(member_file);
    // The RAM bdev keeps the workload going once the group's bdev is gone with the hand-over, until
    // the test stops it.
    host = launch_host({"--json", write_takeover_config(0, true), "--workload", "verify", "--bdev", bdev + ",Malloc0",
                        "--qd", "32", "--io-size", "16384", "--time", std::to_string(UNTIL_STOPPED_SECS), "--seed",
                        std::to_string(SEED)},
                       container("contained", true));
    ASSERT_TRUE(eventually([&] { return stored_bytes(member_file) >= before + 4 * MiB || !running(*host); }));
    ASSERT_TRUE(running(*host)) << host->output() << sys.log();
    EXPECT_NE(host->output().find("cannot watch qorinserver's end"), std::string::npos) << host->output();
    EXPECT_EQ(host->output().find("qorin server is down"), std::string::npos) << host->output();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": 0})"), 0) << host->output();
    std::printf("[ timing   ] hand-over by the contained application answered: %.2f s\n", since(start));
    EXPECT_TRUE(sys.log_shows("DG0: Released by SPDK app")) << sys.log();
    EXPECT_TRUE(running(*host)) << host->output();
    const int status = stop_run(*host);
    const std::string out = host->output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(out.find("BUGCHECK"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 miscompares"), std::string::npos) << out;
    host.reset();

    edit(0, "spdk_bdev", "disable");
    EXPECT_TRUE(group_reaches(0, qrapi::DGS_OPTIMAL)) << sys.log();
    const std::string dev = device(0, vd);
    ASSERT_FALSE(dev.empty());
    const auto [written, corrupt] = workload_blocks(dev, VD_BYTES, SEED);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(corrupt, 0u);
}

// Applications in network and PID namespaces of their own, as container runtimes start them (the
// kernel keeps their connections to the SPDK device in their own network namespace): one takes the
// group over from its configuration and verifies clean; another, a standby beside a holder on the
// host, takes the group over once the holder is killed -9 and verifies clean.
TEST_F(SpdkE2E, ApplicationsInNetworkNamespacesOfTheirOwnTakeOverAndStandBy) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("D71", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    socket = sys.machine.root + "/var/tmp/contained.sock";
    auto start = std::chrono::steady_clock::now();
    auto contained = launch_host({"--json", write_takeover_config(0, false, "contained"), "--workload", "verify",
                                  "--bdev", bdev, "--qd", "16", "--ios", "5000", "--seed", "41"},
                                 container("contained", false, true));
    ASSERT_EQ(exit_status(contained->wait_exit(DEADLINE_SECS)), 0) << contained->output() << sys.log();
    EXPECT_NE(contained->output().find(" 0 errors, 0 miscompares"), std::string::npos) << contained->output();
    std::printf("[ timing   ] takeover and 5000 verified I/Os in a network namespace of its own: %.2f s\n",
                since(start));
    ASSERT_TRUE(sys.log_shows("DG0: SPDK app gone")) << sys.log();

    socket = sys.machine.root + "/var/tmp/holder.sock";
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(0), "--workload", "verify", "--bdev", bdev,
                                     "--qd", "32", "--time", std::to_string(UNTIL_STOPPED_SECS), "--seed", "42",
                                     "--mem-part", "0/2"},
                                    2 * MiB))
        << host->output() << sys.log();
    socket = sys.machine.root + "/var/tmp/standby.sock";
    auto standby = launch_host({"--workload", "verify", "--bdev", bdev, "--qd", "32", "--time", "3", "--seed", "43",
                                "--wait-bdevs", "--mem-part", "1/2"},
                               container("standby", false, true));
    ASSERT_TRUE(serves(*standby)) << standby->output();
    ::kill(host->pid, SIGKILL);
    host->wait_exit(DEADLINE_SECS);
    start = std::chrono::steady_clock::now();
    int rc = -1;
    EXPECT_TRUE(eventually([&] { return (rc = rpc("bdev_qorin_register_dg", R"({"dgid": 0})")) != -EALREADY; }));
    ASSERT_EQ(rc, 0) << standby->output() << sys.log();
    std::printf("[ timing   ] takeover by the standby in a network namespace of its own: %.2f s\n", since(start));
    ASSERT_EQ(exit_status(standby->wait_exit(DEADLINE_SECS)), 0) << standby->output() << sys.log();
    EXPECT_NE(standby->output().find(" 0 errors, 0 miscompares"), std::string::npos) << standby->output();
}

// A container whose run/qorin is its own (only the host-memory socket is the machine's there), on a
// memory part that overlaps the part of an application running on the host: it is refused at start,
// naming the overlap, before it touches memory, and the host application's verify stays clean.
TEST_F(SpdkE2E, AContainerWithItsOwnRunOnAnOverlappingPartIsRefusedAndTheHostsVerifyStaysClean) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E61", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    socket = sys.machine.root + "/var/tmp/first.sock";
    // It runs until the second has been refused: its memory part is taken while it runs.
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(0, true, "first"), "--workload", "verify",
                                     "--bdev", bdev + ",Malloc0", "--qd", "32", "--time",
                                     std::to_string(UNTIL_STOPPED_SECS), "--seed", "51", "--mem-part", "0/4"},
                                    2 * MiB))
        << host->output() << sys.log();
    socket = sys.machine.root + "/var/tmp/second.sock";
    auto second = launch_host({"--json", write_takeover_config(-1, true, "second"), "--workload", "verify", "--bdev",
                               "Malloc0", "--qd", "32", "--time", "6", "--seed", "52", "--mem-part", "0/4"},
                              container("second", true));
    EXPECT_NE(exit_status(second->wait_exit(DEADLINE_SECS)), 0) << second->output();
    EXPECT_NE(second->output().find("host memory part 0/4 ("), std::string::npos) << second->output();
    EXPECT_NE(second->output().find(") overlaps part 0/4 ("), std::string::npos) << second->output();
    ASSERT_TRUE(running(*host)) << host->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*host)), 0) << host->output() << sys.log();
    EXPECT_NE(host->output().find(" 0 errors, 0 miscompares"), std::string::npos) << host->output();
}

// The daemon killed under I/O, then a hand-over: the I/Os in flight end with the engine's answers
// (or, from an engine that stays silent, as aborted after a grace), the call is answered and the
// application neither crashes nor hangs.
TEST_F(SpdkE2E, ADaemonKilledUnderIoThenAHandOverNeitherCrashesNorHangs) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("D5", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const int dg = 0;
    // The workload goes on with a RAM bdev once the group's is gone: an application whose last bdev
    // went may stop before its answer to the call leaves it.
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(dg, true), "--workload", "verify", "--bdev",
                                     bdev + ",Malloc0", "--qd", "32", "--io-size", "16384", "--time",
                                     std::to_string(UNTIL_STOPPED_SECS)},
                                    4 * MiB))
        << host->output();
    sys.stop_server(SIGKILL);
    EXPECT_TRUE(eventually([&] { return host->output().find("no longer exists") != std::string::npos; }))
        << host->output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
    std::printf("[ timing   ] hand-over after the daemon's kill answered: %.2f s\n", since(start));
    EXPECT_TRUE(eventually([&] { return !host_has(bdev) || !running(*host); })) << host->output();
    EXPECT_TRUE(running(*host)) << host->output();
    ::kill(host->pid, SIGTERM);
    const int status = host->wait_exit(DEADLINE_SECS);
    const std::string out = host->output();
    EXPECT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(out.find("BUGCHECK"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 miscompares"), std::string::npos) << out;
    std::printf("[ timing   ] hand-over until the application ended: %.2f s\n", since(start));
}

// The daemon (and, in one case, then its core) SIGKILLed while a member of a RAID 5 group held by the
// application holds reads of the verifying workload (a stall). What a killed core left unanswered
// waits in the application until the members it may have reached stop. The stall is released (the
// member runs the late reads), then a daemon starts again, which hands the drives back and so stops
// them: the waiting I/Os end, none of the buffers the application got back (kept aside by the
// workload) was written since, and the group verifies after the hand-back.
class SpdkStallKillE2E : public SpdkE2E {
protected:
    void kill_during_stall(bool kill_core, uint64_t seed)
    {
        socket = sys.machine.root + "/var/tmp/spdk.sock";
        constexpr uint64_t VD_BYTES = 32 * MiB;
        const int dg = 0;
        int vd = -1;
        const std::string bdev = spdk_raid5_vd("D8", VD_BYTES, &vd);
        ASSERT_FALSE(bdev.empty());
        // The RAM bdev keeps the workload going while the group's I/O fails or waits.
        ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(dg, true), "--workload", "verify", "--bdev",
                                         bdev + ",Malloc0", "--qd", "16", "--time",
                                         std::to_string(UNTIL_STOPPED_SECS), "--seed", std::to_string(seed)},
                                        4 * MiB))
            << host->output();

        NvmeQueueController& victim = *sys.machine.drives->queues(1);
        const uint64_t held = victim.paused();
        ASSERT_EQ(sys.fault("stall 1 on"), "");
        EXPECT_TRUE(eventually([&] { return victim.paused() > held || !running(*host); })) << "no read in flight";
        sys.stop_server(SIGKILL);
        if (kill_core) {
            sys.signal_core(0, SIGKILL);
            EXPECT_TRUE(eventually([&] {
                const std::string out = host->output();
                return out.find("its core has ended") != std::string::npos ||
                       out.find("its core ended without answering") != std::string::npos || !running(*host);
            })) << host->output();
        } else {
            // The core outlives the daemon while its member holds reads; the application waits.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        ASSERT_TRUE(running(*host)) << host->output();

        const uint64_t ran = victim.executed();
        ASSERT_EQ(sys.fault("stall 1 off"), "");
        EXPECT_TRUE(eventually([&] { return victim.executed() > ran; })) << "the member ran its late reads";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // As their service manager does after the daemon's end; the daemon's start hands the drives back.
        ASSERT_EQ(sys.restart_cores(), "");
        ASSERT_NO_FATAL_FAILURE(start_server());
        ASSERT_EQ(rpc("bdev_qorin_unregister_dg", R"({"dgid": )" + std::to_string(dg) + "}"), 0) << host->output();
        ::kill(host->pid, SIGTERM);
        const int status = host->wait_exit(DEADLINE_SECS);
        const std::string out = host->output();
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(out.find("BUGCHECK"), std::string::npos) << out;
        EXPECT_NE(out.find(" 0 miscompares"), std::string::npos) << out;
        if (kill_core) {
            // What the core left unanswered kept its pages (and a zero-copy I/O its buffer) until the
            // drives were handed back.
            EXPECT_NE(out.find("commands kept back for stopped PD instances given back"), std::string::npos) << out;
            EXPECT_NE(out.find("Aborted I/Os: "), std::string::npos) << out;
        }
        const size_t aborted = out.find("Aborted I/Os: ");
        if (aborted != std::string::npos) {
            std::printf("[ counts   ] %s\n", out.substr(aborted, out.find('\n', aborted) - aborted).c_str());
            EXPECT_NE(out.find(", 0 of their buffers written since"), std::string::npos) << out;
        }
        host.reset();

        // Taken out of SPDK service, the group serves the application's data through the kernel.
        edit(dg, "spdk_bdev", "disable");
        EXPECT_TRUE(eventually([&] {
            const int state = group(dg).state();
            return state == qrapi::DGS_OPTIMAL || state == qrapi::DGS_DEGRADED;
        })) << sys.log();
        const std::string dev = device(dg, vd);
        ASSERT_FALSE(dev.empty());
        const auto [written, corrupt] = workload_blocks(dev, VD_BYTES, seed);
        EXPECT_GT(written, 0u);
        EXPECT_EQ(corrupt, 0u);
    }
};

TEST_F(SpdkStallKillE2E, ADaemonAndItsCoreKilledDuringAMembersStallLeaveWhatTheApplicationGotBackUntouched) {
    kill_during_stall(true, 79);
}

TEST_F(SpdkStallKillE2E, ADaemonKilledDuringAMembersStallThenStartedAgainLeavesTheGroupVerifying) {
    kill_during_stall(false, 83);
}

// The daemon leaves the doorbell forwarding of a failed member as it is: nothing but the stop of a
// member that the engine gave up on ends what that member fetched.
class SpdkForwardingKeptE2E : public SpdkE2E {
protected:
    SpdkForwardingKeptE2E() : SpdkE2E(8, "server_auto_dblfwd = false\n") {}
};

// A member of a RAID 5 group held by the application hangs with reads in flight under the verifying
// workload until its time-out fails it; a read the engine gave up on it waits in the application
// until it is stopped, and released under the workload it writes into none of the application's
// buffers: no miscompare, and the virtual drive verifies after the hand-back.
TEST_F(SpdkForwardingKeptE2E, AHungMemberFailedByItsTimeOutAndReleasedUnderIoWritesNoWrongByte) {
    socket = sys.machine.root + "/var/tmp/spdk.sock";
    constexpr uint64_t VD_BYTES = 32 * MiB;
    constexpr uint64_t SEED = 73;
    const auto pds = claim(0, 3);
    const int dg = create_group(qrapi::DGM_RAID5, pds);
    ASSERT_EQ(dg, 0);
    const int vd = create_vd(dg, VD_BYTES, "D7");
    ASSERT_GE(vd, 0);
    edit(dg, "spdk_bdev", "enable");
    const std::string bdev = "qdg0n" + std::to_string(vd + 1);
    ASSERT_TRUE(start_host_under_io({"--json", write_takeover_config(dg), "--workload", "verify", "--bdev", bdev,
                                     "--qd", "16", "--time", std::to_string(UNTIL_STOPPED_SECS), "--seed",
                                     std::to_string(SEED)},
                                    4 * MiB))
        << host->output();

    NvmeQueueController& victim = *sys.machine.drives->queues(1);
    const uint64_t held = victim.paused();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sys.fault("stall 1 on"), "");
    EXPECT_TRUE(eventually([&] { return victim.paused() > held || !running(*host); })) << "no read in flight";
    EXPECT_TRUE(eventually([&] { return drive(static_cast<int>(pds[1])).state() == qrapi::PDS_FAILED; })) << sys.log();
    std::printf("[ timing   ] member hung until failed: %.2f s\n", since(start));
    EXPECT_EQ(sys.fault("stall 1 off"), "");
    EXPECT_TRUE(drive_runs(*host, 0, 1024)) << host->output();
    const int status = stop_run(*host);
    const std::string out = host->output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(out.find(" 0 errors, 0 miscompares"), std::string::npos) << out;
    host.reset();

    // The daemon takes the group back from the application that ended; then it serves the
    // application's data through the kernel.
    EXPECT_TRUE(sys.log_shows("DG0: SPDK app gone")) << sys.log();
    expect_served_by_the_kernel(dg, vd, qrapi::DGS_DEGRADED, VD_BYTES, SEED);
}

// The holder is killed while a member hangs with its reads, whose data goes to the group's share of
// the DMA area and to the holder's part of the host memory. Until the member has stopped, a standby
// is refused the group (its I/O would use the same pool pages) and a newcomer is refused the
// holder's part; once it stopped, both get them, and the stall released under the standby's
// verified workload writes no wrong byte.
TEST_F(SpdkE2E, AHoldersPagesAndMemoryPartGoToNoOneWhileAHungMemberMayStillWriteThem) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E5", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const int dg = 0;
    const std::string dgid = R"({"dgid": 0})";
    auto next_socket = [&] { socket = sys.machine.root + "/var/tmp/spdk" + std::to_string(hosts) + ".sock"; };

    next_socket();
    ASSERT_NO_FATAL_FAILURE(start_reading_holder(dg, bdev));
    std::unique_ptr<CoreProcess> holder = std::move(host);
    next_socket();
    ASSERT_NO_FATAL_FAILURE(start_host({"--workload", "verify", "--bdev", bdev, "--qd", "16", "--time",
                                        std::to_string(UNTIL_STOPPED_SECS), "--seed", "32", "--wait-bdevs",
                                        "--mem-part", "1/2"}));
    ASSERT_TRUE(host_serves()) << host->output();
    const std::string standby_socket = socket;

    uint32_t epoch = 0;
    ASSERT_NO_FATAL_FAILURE(stall_holders_reads(*holder, &epoch));
    auto member_stopped = [&] { return qorin_epoch_stopped(epoch, sys.machine.arena().pd_queue_epoch(1)); };
    ::kill(holder->pid, SIGKILL);
    holder->wait_exit(DEADLINE_SECS);
    const auto killed = std::chrono::steady_clock::now();

    // A newcomer on the killed holder's part waits for it, saying why.
    std::unique_ptr<CoreProcess> standby = std::move(host);
    next_socket();
    ASSERT_NO_FATAL_FAILURE(start_host({"--mem-part", "0/2"}));
    std::unique_ptr<CoreProcess> newcomer = std::move(host);
    const std::string newcomer_socket = socket;
    EXPECT_TRUE(eventually([&] {
        return newcomer->output().find("drives may still write into it; waiting") != std::string::npos ||
               !running(*newcomer) || rpc("bdev_get_bdevs", "", nullptr, 1000) == 0;
    }));
    EXPECT_NE(newcomer->output().find("drives may still write into it; waiting"), std::string::npos)
        << newcomer->output();
    EXPECT_FALSE(member_stopped()) << "the member stopped before the newcomer came: nothing shown";

    // The standby gets the group only once the hung member can write the holder's pages no more.
    socket = standby_socket;
    int rc = -1;
    EXPECT_TRUE(eventually([&] { return (rc = rpc("bdev_qorin_register_dg", dgid)) != -EALREADY; }));
    ASSERT_EQ(rc, 0) << standby->output() << sys.log();
    std::printf("[ timing   ] takeover after the holder's kill: %.2f s\n", since(killed));
    EXPECT_TRUE(member_stopped()) << "the group went to the standby while the hung member may still write";

    // The newcomer gets the holder's part once the member has stopped.
    socket = newcomer_socket;
    EXPECT_TRUE(serves(*newcomer)) << newcomer->output();
    EXPECT_TRUE(member_stopped());
    ::kill(newcomer->pid, SIGTERM);
    EXPECT_EQ(exit_status(newcomer->wait_exit(DEADLINE_SECS)), 0) << newcomer->output();

    // The stall released while the standby's verified workload runs, which runs on after it.
    ASSERT_TRUE(eventually([&] {
        return standby->output().find("Workload: bdevs present") != std::string::npos || !running(*standby);
    }));
    ASSERT_TRUE(drive_runs(*standby, 0, 256)) << standby->output();
    EXPECT_EQ(sys.fault("stall 1 off"), "");
    EXPECT_TRUE(drive_runs(*standby, 0, 1024)) << standby->output();
    const int status = stop_run(*standby);
    ASSERT_TRUE(WIFEXITED(status)) << standby->output();
    EXPECT_NE(standby->output().find(" 0 errors, 0 miscompares"), std::string::npos) << standby->output();
}

// The holder is killed while a member hangs with its reads, whose data goes to the group's pages of
// the DMA area; the group, its virtual drive deleted, is deleted too and made again with the same id
// over other drives. A second application asking for the new group gets it only once the hung member
// has stopped (the new group's I/O uses the same pages), and verifies clean.
TEST_F(SpdkE2E, AGroupDeletedAndMadeAgainAfterItsHolderWasKilledDuringAStallGoesToTheNextOnceTheMemberStopped) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E6", 32 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const int dg = 0;
    const std::string dgid = R"({"dgid": 0})";
    socket = sys.machine.root + "/var/tmp/holder.sock";
    ASSERT_NO_FATAL_FAILURE(start_reading_holder(dg, bdev));
    std::unique_ptr<CoreProcess> holder = std::move(host);

    uint32_t epoch = 0;
    ASSERT_NO_FATAL_FAILURE(stall_holders_reads(*holder, &epoch));
    auto member_stopped = [&] { return qorin_epoch_stopped(epoch, sys.machine.arena().pd_queue_epoch(1)); };
    ::kill(holder->pid, SIGKILL);
    holder->wait_exit(DEADLINE_SECS);
    ASSERT_TRUE(sys.log_shows("DG0: SPDK app gone")) << sys.log();

    // The deletions wait for the pass that takes the group back (its commit drains the engine).
    qrapi::VirtualDriveDeleteRequest del_vd;
    del_vd.set_dg_id(dg);
    del_vd.add_vd_ids(static_cast<uint32_t>(vd));
    EXPECT_EQ(call(&Api::VirtualDriveDelete, del_vd).failed_vds_size(), 0);
    qrapi::DriveGroupDeleteRequest del_dg;
    del_dg.add_dg_ids(dg);
    const auto deleted = call(&Api::DriveGroupDelete, del_dg);
    ASSERT_EQ(deleted.failed_dgs_size(), 0) << deleted.failed_dgs(0).error_message();
    ASSERT_EQ(create_group(qrapi::DGM_RAID5, claim(3, 3)), dg);
    const int again = create_vd(dg, 32 * MiB, "E7");
    ASSERT_GE(again, 0);
    edit(dg, "spdk_bdev", "enable");

    socket = sys.machine.root + "/var/tmp/second.sock";
    ASSERT_NO_FATAL_FAILURE(start_host({"--workload", "verify", "--bdev", "qdg0n" + std::to_string(again + 1), "--qd",
                                        "16", "--time", "4", "--seed", "42", "--wait-bdevs", "--mem-part", "1/2"}));
    ASSERT_TRUE(host_serves()) << host->output();
    int rc = -1;
    EXPECT_TRUE(eventually([&] { return (rc = rpc("bdev_qorin_register_dg", dgid)) != -EALREADY; }));
    ASSERT_EQ(rc, 0) << host->output() << sys.log();
    EXPECT_TRUE(member_stopped()) << "the new group went to an application while the hung member may still write";
    EXPECT_TRUE(sys.log_shows("DG0: nothing of the SPDK app that ended holding the DG runs any more")) << sys.log();
    EXPECT_EQ(sys.fault("stall 1 off"), "");
    const int status = host->wait_exit(DEADLINE_SECS);
    ASSERT_TRUE(WIFEXITED(status)) << host->output();
    EXPECT_NE(host->output().find(" 0 errors, 0 miscompares"), std::string::npos) << host->output();
}
#endif

}  // namespace
