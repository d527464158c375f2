// The volatile write cache: the checks at initialisation against an emulated NVMe drive and a SCSI
// disk's cache type, the flags they leave, the candidate check, and set_vwc's answers.
#include "tests/server/pd/pd_fixture.h"
#include "tests/server/pd/pd_io_drives.h"

#include "server/pd/drive_write_cache.h"

#include "common/base/platform_root.h"
#include "common/nvme/nvme_admin.h"

#include <nvme/types.h>

#include <fstream>

namespace pd_test {
namespace {

class WriteCacheTest : public PDSimMachineTest {
protected:
    // The base set-up comes first because it prepares the machine that is started here. One drive
    // is started, which the tests reach as `drive()` and as /dev/nvme0. A failed assertion in
    // SetUp keeps the test body from running.
    void SetUp() override {
        PDSimMachineTest::SetUp();
        ASSERT_TRUE(machine.start(1));
    }
    EmulatedNvmeDrive& drive() { return machine.drives->drive(0); }
    // A SCSI disk sda whose cache type attribute holds `cache_type` (none: no attribute).
    void scsi_disk(const char* cache_type) {
        const std::string dev = "/sys/devices/pci0000:00/host0/target0:0:0/0:0:0:0";
        std::filesystem::create_directories(machine.root + dev + "/scsi_disk/0:0:0:0");
        // The disk's directory exists either way, so a null argument gives a SCSI disk that lacks
        // only the attribute.
        if (cache_type != nullptr) std::ofstream(machine.root + dev + "/scsi_disk/0:0:0:0/cache_type") << cache_type;
        std::filesystem::create_directories(machine.root + "/sys/class/block/sda");
        // The link is relative, so it stays inside the machine root. From /sys/class/block/sda,
        // three steps up lead to /sys, and the rest of the target continues at devices/pci0000:00.
        std::filesystem::create_symlink("../../../devices/pci0000:00/host0/target0:0:0/0:0:0:0",
                                        machine.root + "/sys/class/block/sda/device");
    }
    // Reads the first line without its newline, so it can be compared directly with the cache type
    // names.
    std::string scsi_cache_type() {
        std::ifstream in(machine.root + "/sys/devices/pci0000:00/host0/target0:0:0/0:0:0:0/scsi_disk/0:0:0:0/cache_type");
        std::string s;
        std::getline(in, s);
        return s;
    }
};

// The two failures are treated differently. When the set fails, the check still answers 0 and
// reports the cache as enabled and always on. When the get fails, nothing is known about the
// cache, so the error is returned and both outputs keep their starting values.
TEST_F(WriteCacheTest, CheckTurnsAnEnabledCacheOffOrRecordsItAlwaysOn) {
    struct Case {
        const char* what;
        bool cache_on;
        uint8_t failing;  // admin opcode that fails, 0 for none
        int rc;
        qrapi::EnableStatus vwc;
        bool always_on;
    };
    const Case cases[] = {
        {"enabled and settable", true, 0, 0, qrapi::ES_DISABLED, false},
        {"already off", false, 0, 0, qrapi::ES_DISABLED, false},
        {"enabled, the set fails", true, nvme_admin_set_features, 0, qrapi::ES_ENABLED, true},
        {"the get fails", true, nvme_admin_get_features, -NVME_SC_INTERNAL, qrapi::ES_UNKNOWN, true},
    };
    for (const Case& c : cases) {
        // Faults are cleared before the cache is put into the row's state, since a set fault left
        // from the previous row would make that preparation fail. For the same reason the row's
        // own fault is armed only afterwards.
        drive().clear_faults();
        ASSERT_EQ(qorin_os_nvme_set_vwc("/dev/nvme0", c.cache_on), 0);
        if (c.failing) drive().fail_command(true, c.failing, NVME_SC_INTERNAL);
        // Values the check must overwrite, or leave when it fails.
        qrapi::EnableStatus vwc = qrapi::ES_UNKNOWN;
        // Starts as true so that a false result must have been written by the check. The row with
        // the failing get expects this very value to survive.
        bool always_on = true;
        log.clear();
        EXPECT_EQ(QorinPhysicalDrive::check_nvme_vwc("/dev/nvme0", vwc, always_on), c.rc) << c.what;
        EXPECT_EQ(vwc, c.vwc) << c.what;
        EXPECT_EQ(always_on, c.always_on) << c.what;
        // The cache may remain on only where it was on and a command failed, which holds for the
        // last two rows.
        EXPECT_EQ(drive().volatile_write_cache(), c.cache_on && c.failing != 0) << c.what;
        const char* message = c.failing == nvme_admin_set_features   ? "Device /dev/nvme0: Failed to disable VWC: "
                              : c.failing == nvme_admin_get_features ? "Device /dev/nvme0: Failed to get VWC: rc = "
                                                                     : nullptr;
        if (message != nullptr) {
            EXPECT_GE(line_of(message), 0) << c.what;
        }
    }
}

// Covers both directions. The check turns "write back" into "write through", and the switch for a
// drive object turns it back again.
TEST_F(WriteCacheTest, ScsiCheckWritesTheCacheType) {
    scsi_disk("write back");
    qrapi::EnableStatus vwc = qrapi::ES_UNKNOWN;
    bool always_on = true;
    ASSERT_EQ(QorinPhysicalDrive::check_scsi_vwc("/dev/sda", vwc, always_on), 0);
    EXPECT_EQ(vwc, qrapi::ES_DISABLED);
    EXPECT_FALSE(always_on);
    EXPECT_EQ(scsi_cache_type(), "write through");

    const int id = config->create_pd_conf("naa.5000", qrapi::PDT_SCSI, 0, 0, 20000);
    TestDrive pd(nullptr, config->get_pd_conf(id));
    // The switch is given only the drive object, so the path tells it which disk's attribute to
    // write.
    pd.dev_path = "/dev/sda";
    EXPECT_EQ(do_set_vwc_scsi(pd, true), 0);
    EXPECT_EQ(scsi_cache_type(), "write back");
}

// With no attribute to read, the check must fail and leave the status unknown, rather than report
// a cache that is off.
TEST_F(WriteCacheTest, ScsiCheckWithoutTheAttributeFails) {
    scsi_disk(nullptr);
    qrapi::EnableStatus vwc = qrapi::ES_UNKNOWN;
    bool always_on = false;
    EXPECT_NE(QorinPhysicalDrive::check_scsi_vwc("/dev/sda", vwc, always_on), 0);
    EXPECT_EQ(vwc, qrapi::ES_UNKNOWN);
}

TEST_F(WriteCacheTest, FlagsAtInitialisationFollowTheDriveAndArePersisted) {
    // The drive starts with the always-on bit already in its flags, to prove that a successful
    // turn-off clears a stale bit as well as adding the support bit.
    auto pd = make_drive(qrapi::PDF_VWC_ALWAYS_ON);
    pd->dev_path = "/dev/nvme0";
    ASSERT_EQ(pd->init_vwc_flags(true, false), 0);
    EXPECT_EQ(pd->flags & (qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON), qrapi::PDF_VWC_SUPPORTED);
    EXPECT_EQ(pd->vwc, qrapi::ES_DISABLED);
    EXPECT_EQ(record_of(*pd).flags(), pd->flags);

    // Shows that the fault really blocks the set. It then has to be cleared to switch the cache
    // on, and armed again so that the initialisation finds an enabled cache it cannot turn off.
    drive().fail_command(true, nvme_admin_set_features, NVME_SC_INTERNAL);
    ASSERT_EQ(qorin_os_nvme_set_vwc("/dev/nvme0", true), -NVME_SC_INTERNAL);
    drive().clear_faults();
    ASSERT_EQ(qorin_os_nvme_set_vwc("/dev/nvme0", true), 0);
    drive().fail_command(true, nvme_admin_set_features, NVME_SC_INTERNAL);
    ASSERT_EQ(pd->init_vwc_flags(true, false), 0);
    EXPECT_TRUE(pd->flags & qrapi::PDF_VWC_ALWAYS_ON);
    EXPECT_EQ(pd->vwc, qrapi::ES_ENABLED);
    EXPECT_EQ(record_of(*pd).flags(), pd->flags);

    drive().fail_command(true, nvme_admin_get_features, NVME_SC_INTERNAL);
    EXPECT_NE(pd->init_vwc_flags(true, false), 0) << "a cache that cannot be read fails the initialisation";

    // With a false first argument the call succeeds and clears both bits that the earlier steps
    // left set, and the record follows.
    ASSERT_EQ(pd->init_vwc_flags(false, false), 0);
    EXPECT_EQ(pd->flags & (qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON), 0u);
    EXPECT_EQ(record_of(*pd).flags(), pd->flags);
}

// The check is made on a candidate, yet it changes the device: the cache is off afterwards.
TEST_F(WriteCacheTest, CandidateCheckTurnsTheCacheOff) {
    std::set<std::string> root_guids{"none"};
    QorinPhysicalDrive::PDAttrs attrs;
    std::string err;
    ASSERT_EQ(QorinPhysicalDrive::pre_create_check(drive().nqn(), false, attrs, err, &root_guids, nullptr, nullptr), 0)
        << err;
    EXPECT_FALSE(attrs.vwc_always_on);
    EXPECT_FALSE(drive().volatile_write_cache());

    // The first check left the cache off, and a cache that is already off passes without a
    // problem. It is switched on again so that the failing set matters.
    ASSERT_EQ(qorin_os_nvme_set_vwc("/dev/nvme0", true), 0);
    drive().fail_command(true, nvme_admin_set_features, NVME_SC_INTERNAL);
    // A cache that cannot be turned off does not reject the candidate. The answer stays 0 and only
    // the attribute reports it.
    ASSERT_EQ(QorinPhysicalDrive::pre_create_check(drive().nqn(), false, attrs, err, &root_guids, nullptr, nullptr), 0)
        << err;
    EXPECT_TRUE(attrs.vwc_always_on);
}

// A kind whose cache switch answers what the test says and counts its calls.
class VwcDrive : public TestDrive {
public:
    using TestDrive::TestDrive;
    int do_set_vwc(bool on) override {
        // Feeds `calls`, whose size tells SetVwcAnswers whether the request reached the drive.
        record(on ? "do_set_vwc on" : "do_set_vwc off");
        return answer;
    }
    int answer = 0;
};

// The request is sent only when the drive supports it and the known status differs; an unknown
// status differs from both. The status changes only after a successful answer. A failed "on" is
// swallowed, except for -EOPNOTSUPP, while a failed "off" is returned, because a cache left on
// matters to the caller.
TEST_F(PDTest, SetVwcAnswers) {
    struct Case {
        const char* what;
        bool supported;
        qrapi::EnableStatus before;
        bool on;
        int answer;
        int rc;
        bool sent;
        qrapi::EnableStatus after;
    };
    constexpr auto U = qrapi::ES_UNKNOWN, E = qrapi::ES_ENABLED, D = qrapi::ES_DISABLED;
    const Case cases[] = {
        {"on without support", false, U, true, 0, -EOPNOTSUPP, false, U},
        {"off without support", false, U, false, 0, 0, false, U},
        {"on", true, D, true, 0, 0, true, E},
        {"off", true, E, false, 0, 0, true, D},
        {"already on", true, E, true, 0, 0, false, E},
        {"already off", true, D, false, 0, 0, false, D},
        {"off from unknown", true, U, false, 0, 0, true, D},
        {"on from unknown", true, U, true, 0, 0, true, E},
        {"kind without a switch", true, D, true, -EOPNOTSUPP, -EOPNOTSUPP, true, D},
        {"on fails: a warning only", true, D, true, -EIO, 0, true, D},
        {"off fails: an error", true, E, false, -EIO, -EIO, true, E},
    };
    for (const Case& c : cases) {
        // Each row creates its record under the same NQN and removes it at the end of the row, so
        // the next one starts from a fresh record with its own support flag.
        const int id = config->create_pd_conf("nqn.test:vwc", qrapi::PDT_NVME_PCI,
                                              c.supported ? qrapi::PDF_VWC_SUPPORTED : 0, 0, 20000);
        VwcDrive pd(nullptr, config->get_pd_conf(id));
        pd.vwc = c.before;
        pd.answer = c.answer;
        log.clear();
        EXPECT_EQ(pd.set_vwc(c.on), c.rc) << c.what;
        EXPECT_EQ(pd.calls.size(), c.sent ? 1u : 0u) << c.what;
        EXPECT_EQ(pd.vwc, c.after) << c.what;
        // EIO is 5 on Linux, which is where the "err=-5" in both messages comes from. The
        // -EOPNOTSUPP rows are not checked for a message.
        if (c.answer == -EIO) {
            EXPECT_TRUE(log.contains(c.on ? "PD" + pd.pdid_str + ": failed to set vwc on (err=-5), performance may be degraded"
                                          : "PD" + pd.pdid_str + ": failed to set vwc off (err=-5)"))
                << c.what;
        }
        config->remove_pd_conf(id);
    }
}

// The drive-group reset turns the cache as the group wants it; a cache that stays on when it must be
// off loses the drive.
TEST_F(PDTest, ResetSetsTheCacheAndRemovesTheDriveWhenItCannotBeTurnedOff) {
    class ResetDrive : public IoDrive {
    public:
        using IoDrive::IoDrive;
        int do_set_vwc(bool) override { return answer; }
        int answer = 0;
    };
    struct Case {
        int answer;
        int rc;
        bool removed;
    } const cases[] = {{0, 0, false}, {-EOPNOTSUPP, 0, false}, {-EIO, -EIO, true}};
    int n = 0;
    for (const Case& c : cases) {
        auto pd = kind_drive<ResetDrive>(*config, qrapi::PDF_VWC_SUPPORTED, 1 << 20, "nqn.test:reset" + std::to_string(n++));
        // The cache must be known as enabled, since turning off one already known as disabled is
        // never sent, and `answer` would then have no influence.
        pd->vwc = qrapi::ES_ENABLED;
        pd->answer = c.answer;
        log.clear();
        EXPECT_EQ(pd->reset(0, false), c.rc) << c.answer;
        // Removal shows as the missing state. The two log checks below exclude each other: a reset
        // either reports the failed turn-off or reports that it is done.
        EXPECT_EQ(pd->state == qrapi::PDS_MISSING, c.removed) << c.answer;
        EXPECT_EQ(log.contains("Failed to turn off VWC of PD" + pd->pdid_str + ": -5"), c.removed) << c.answer;
        EXPECT_EQ(log.contains("Reset PD" + pd->pdid_str + " done"), !c.removed) << c.answer;
    }
}

TEST_F(PDTest, BaseKindHasNoCacheSwitch) {
    // The support flag is set to get past the support check, which gives the same -EOPNOTSUPP. The
    // answer then comes from the base kind's own switch.
    auto pd = make_drive(qrapi::PDF_VWC_SUPPORTED);
    EXPECT_EQ(pd->set_vwc(true), -EOPNOTSUPP);
}

}  // namespace
}  // namespace pd_test
