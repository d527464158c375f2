// The management daemon's main road over gRPC on the simulated machine: drives, a RAID 5 group and
// a virtual drive made through the API survive a stop and a start of qorin_server; a virtual drive
// held open refuses SIGINT; after their deletion a stopped and restarted daemon shows the drives free.
#include "tests/support/system_e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int DEADLINE_SECS = 60;
constexpr uint64_t VD_BYTES = 64ull << 20;
const std::string VD_SERIAL = "4242";

const std::set<int> ACTIVE_STATES{qrapi::DGS_OPTIMAL, qrapi::DGS_DEGRADED, qrapi::DGS_PARTIALLY_DEGRADED,
                                  qrapi::DGS_RECOVERY, qrapi::DGS_INIT,     qrapi::DGS_RESYNC,
                                  qrapi::DGS_RESCUE};

// The whole-system fixture on the server machine's usual six drives.
class ServiceE2E : public system_e2e::SystemE2E {
protected:
    ServiceE2E() : SystemE2E(6) {}

    // The daemon stopped by `signal` with status 0, its core daemons restarted, and started again.
    void restart(int signal) {
        ASSERT_EQ(sys.stop_server(signal), 0) << sys.log();
        ASSERT_EQ(sys.restart_cores(), "");
        ASSERT_NO_FATAL_FAILURE(start_server());
    }

    // What must survive a restart: identities, mode, members, sizes and the serial.
    std::string identities(int dg_id, int vd_id) {
        std::ostringstream out;
        const auto pds = drives();
        for (const auto& pd : pds.physical_drives())
            out << "PD" << pd.pd_id() << " " << pd.uuid() << " " << pd.guid() << " DG" << pd.dg_id() << " "
                << pd.sector_num() << "\n";
        const auto dgs = groups();
        for (const auto& g : dgs.drive_groups())
            out << "list DG" << g.dg_id() << " " << g.uuid() << " " << g.mode() << " " << g.block_num() << " "
                << g.vd_num() << "\n";
        const qrapi::DriveGroupInfo g = group(dg_id);
        out << "DG" << g.dg_id() << " " << g.uuid() << " " << g.mode() << " " << g.block_num() << " " << g.nqn();
        for (int id : g.pd_ids()) out << " " << id;
        out << "\n";
        const auto all_vds = vds();
        for (const auto& v : all_vds.virtual_drives())
            out << "list VD" << v.dg_id() << "/" << v.vd_id() << " " << v.uuid() << " " << v.block_num() << " "
                << v.dev_path() << "\n";
        const qrapi::VirtualDriveInfo v = vd(dg_id, vd_id);
        out << "VD" << v.vd_id() << " " << v.uuid() << " " << v.block_num() << " " << v.serial() << " "
            << v.dev_path() << " " << v.nqn() << "\n";
        return out.str();
    }
    // Waits (deadline, polling) until the group is active and the VD's block device exists.
    bool group_and_device_up(int dg_id, int vd_id) {
        return wait_until(
            [&] {
                const std::string dev = vd(dg_id, vd_id).dev_path();
                return ACTIVE_STATES.count(group(dg_id).state()) != 0 && !dev.empty() &&
                       std::filesystem::exists(sys.machine.root + dev);
            },
            DEADLINE_SECS);
    }
};
QORIN_TEST_DISK("ServiceE2E.*", 6 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(ServiceE2E, ConfigurationSurvivesRestartsAndABusyDriveRefusesSigint) {
    const auto host = call(&qrapi::QorinAPIPublic::Stub::NVMeDriveList, qrapi::NVMeDriveListRequest{});
    ASSERT_EQ(host.nvme_drives_size(), 6);
    std::set<std::string> nqns;
    for (const auto& d : host.nvme_drives()) nqns.insert(d.nqn());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(nqns.count(sys.machine.drives->drive(i).nqn()), 1u) << i;

    qrapi::PhysicalDriveCreateRequest create_pds;
    create_pds.set_wipe_meta(true);  // blank drives: their headers are written afresh
    for (size_t i = 0; i < 4; ++i) create_pds.add_nvme_devs(sys.machine.drives->drive(i).nqn());
    const auto made = call(&qrapi::QorinAPIPublic::Stub::PhysicalDriveCreate, create_pds);
    qrapi::DriveGroupCreateRequest create_dg;
    create_dg.set_mode(qrapi::DGM_RAID5);
    create_dg.set_controller_id(-1);  // the daemon chooses
    ASSERT_EQ(made.pds_size(), 4);
    for (const auto& r : made.pds()) {
        ASSERT_EQ(r.code(), 0) << r.error_message();
        create_dg.add_pd_ids(static_cast<uint32_t>(r.pd_id()));
    }
    const int dg_id = call(&qrapi::QorinAPIPublic::Stub::DriveGroupCreate, create_dg).dg_id();
    qrapi::VirtualDriveCreateRequest create_vd;
    create_vd.set_dg_id(dg_id);
    create_vd.set_size(VD_BYTES);
    create_vd.set_serial(VD_SERIAL);
    const int vd_id = call(&qrapi::QorinAPIPublic::Stub::VirtualDriveCreate, create_vd).vd_id();
    ASSERT_TRUE(group_and_device_up(dg_id, vd_id)) << sys.log();
    const std::string before = identities(dg_id, vd_id);
    EXPECT_EQ(vd(dg_id, vd_id).serial(), VD_SERIAL);
    EXPECT_EQ(group(dg_id).mode(), qrapi::DGM_RAID5);

    ASSERT_NO_FATAL_FAILURE(restart(SIGTERM));
    ASSERT_TRUE(group_and_device_up(dg_id, vd_id)) << sys.log();
    EXPECT_EQ(identities(dg_id, vd_id), before);

    // A VD held open: SIGINT is refused with the busy drive named, and the daemon goes on serving.
    const std::string dev = sys.machine.root + vd(dg_id, vd_id).dev_path();
    const int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << dev;
    sys.signal_server(SIGINT);
    EXPECT_TRUE(sys.log_shows("DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id) +
                              " busy; Abort shutdown!"))
        << sys.log();
    EXPECT_EQ(drives().physical_drives_size(), 4);
    ::close(fd);

    qrapi::VirtualDriveDeleteRequest delete_vd;
    delete_vd.set_dg_id(static_cast<uint32_t>(dg_id));
    delete_vd.add_vd_ids(static_cast<uint32_t>(vd_id));
    // The stand-in learns of the close when FUSE delivers the release, which may trail close():
    // until then the drive is rightly refused as busy.
    EXPECT_TRUE(wait_until(
        [&] {
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(DEADLINE_SECS));
            qrapi::VirtualDriveDeleteReply rep;
            return api->VirtualDriveDelete(&ctx, delete_vd, &rep).ok() && rep.failed_vds_size() == 0;
        },
        DEADLINE_SECS))
        << sys.log();
    qrapi::DriveGroupDeleteRequest delete_dg;
    delete_dg.add_dg_ids(static_cast<uint32_t>(dg_id));
    EXPECT_EQ(call(&qrapi::QorinAPIPublic::Stub::DriveGroupDelete, delete_dg).failed_dgs_size(), 0);

    ASSERT_NO_FATAL_FAILURE(restart(SIGINT));
    const auto after = drives();
    ASSERT_EQ(after.physical_drives_size(), 4);
    for (const auto& pd : after.physical_drives()) {
        EXPECT_EQ(pd.state(), qrapi::PDS_UNCONFIGURED_GOOD) << pd.pd_id();
        EXPECT_EQ(pd.dg_id(), -1) << pd.pd_id();
    }
    EXPECT_EQ(groups().drive_groups_size(), 0);
}

}  // namespace
