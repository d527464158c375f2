// Device events on a machine with emulated drives: a returning NVMe subsystem whose self-encrypting
// drive is slow to unlock, udev's disk reports classified from the real device nodes, and the
// periodic upkeep of a remote target whose namespaces come and go.
#include "tests/support/fake_nvmf_host_stack.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_root.h"

#include "server/pd/nvme_pci_drive.h"
#include "server/vd/nvme_fabric_target.h"

#include "common/base/platform_root.h"
#include "common/nvme/nvme_binding.h"
#include "common/opal/opal_device.h"
#include "common/opal/sed_ops.h"
#include "common/storage/device_identity.h"

#include <sys/sysmacros.h>

#include <chrono>
#include <map>

namespace {

using std::chrono::seconds;

const std::string SED_KEY = "owner-key-0123";

class DeviceEventsTest : public ServiceTest {
protected:
    void SetUp() override {
        machine_drives = 2;  // nvme0 self-encrypting, nvme1 plain; nvme2 a remote namespace
        machine.drives_config.sed_drives = 1;
        machine.drives_config.fabric_drives = 1;
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        service->initialized = true;
    }
    void TearDown() override {
        ServiceTest::TearDown();
        qorin_os_set_udev_lookup(nullptr);
    }
    void drain() {
        std::lock_guard<std::mutex> hold(service->state_lock.plain());
        service->process_pd_change_event();
    }
    bool with_module(size_t i) {
        machine.drives->settle();
        return nvme_address_binded(machine.drives->drive(i).address(), "qorin-nvme");
    }
    std::vector<std::chrono::nanoseconds> second_sleeps() {
        std::vector<std::chrono::nanoseconds> out;
        for (auto d : clock.owner_sleeps())
            if (d >= seconds(1)) out.push_back(d);
        return out;
    }

    // Drive 0 locked with SED_KEY (its ranges lock at power-on), under a record that does not yet
    // know the key: its object comes up MISSING and the drive stays with "nvme". Then the key is
    // known, as after an operator set it.
    std::shared_ptr<NVMePCIDrive> locked_missing_drive() {
        const std::string node = qorin_platform_path("/dev/nvme0n1");
        EXPECT_EQ(qorin_os_sed_take_ownership(node, "", "", SED_KEY), 0);
        machine.drives->drive(0).tper()->power_cycle();
        const std::string nqn = machine.drives->drive(0).nqn();
        const int id = config->create_pd_conf(nqn, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        auto pd = std::make_shared<NVMePCIDrive>(machine.server, config->get_pd_conf(id));
        machine.drives->settle();
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        EXPECT_FALSE(with_module(0));
        pd->sed_key = SED_KEY;
        service->pds[nqn] = pd;
        log.clear();
        return pd;
    }
    // The TPer answers the next `n` session starts with NO_SESSIONS_AVAILABLE (another host holds
    // them), which the unlock reports as -2.
    void refuse_sessions(int n) {
        machine.drives->drive(0).tper()->fail_method(opal_method[OPAL_STARTSESSION_METHOD], 7, n);
    }
    size_t retries(const std::string& nqn) {
        size_t n = 0;
        for (int i = 1; i <= 5; ++i)
            n += count_lines("handle_nvme_subsys_added: " + nqn + " not found. Retry " + std::to_string(i));
        return n;
    }
};
QORIN_TEST_DISK("DeviceEventsTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(DeviceEventsTest, AReturningSubsystemIsUnlockedWithRetriesThenRebound) {
    settings("pd_hotplug_timeout = 3\n");
    auto pd = locked_missing_drive();
    refuse_sessions(2);

    service->handle_nvme_subsys_add_event(pd->guid + "\n");
    drain();
    EXPECT_EQ(retries(pd->guid), 2u);
    EXPECT_EQ(count_lines("Retry 3"), 0u);
    EXPECT_EQ(count_lines("is unlocked"), 1u);
    EXPECT_EQ(second_sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(1)}));
    EXPECT_TRUE(with_module(0)) << "handed back to the kernel module";
    EXPECT_EQ(count_lines("Unexpected binding error"), 0u);
}

TEST_F(DeviceEventsTest, RetriesStopAfterTheHotplugTimeoutAndTheBindFollowsOnlyAPresentDevice) {
    settings("pd_hotplug_timeout = 3\n");
    auto pd = locked_missing_drive();
    refuse_sessions(10);

    // The drive is there but never unlocks: three numbered warnings a second apart, then the
    // function is found and the drive goes to the kernel module all the same.
    service->queue_nvme_subsys_added(pd->guid);
    drain();
    EXPECT_EQ(retries(pd->guid), 3u);
    EXPECT_EQ(count_lines("Retry 4"), 0u);
    EXPECT_EQ(second_sleeps().size(), 3u);
    EXPECT_TRUE(with_module(0));

    // A device that never appears: the same three retries, and no bind without its function.
    qorin_os_nvme_unbind(pd->guid);
    machine.drives->settle();
    machine.drives->remove_drive(0);
    pd->state = qrapi::PDS_MISSING;
    log.clear();
    const size_t sleeps_before = second_sleeps().size();
    service->queue_nvme_subsys_added(pd->guid);
    drain();
    EXPECT_EQ(retries(pd->guid), 3u);
    EXPECT_EQ(second_sleeps().size(), sleeps_before + 3);
    EXPECT_EQ(count_lines("Unexpected binding error"), 0u);
    EXPECT_EQ(count_lines("Unexpected sed unlocking error"), 0u);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
}

TEST_F(DeviceEventsTest, AnUnlockErrorOtherThanNotFoundEndsTheRetriesAtOnce) {
    auto pd = locked_missing_drive();
    pd->sed_key = "wrong-key-9876";
    service->queue_nvme_subsys_added(pd->guid);
    drain();
    EXPECT_EQ(retries(pd->guid), 0u);
    EXPECT_EQ(count_lines("handle_nvme_subsys_added: Unexpected sed unlocking error of " + pd->guid), 1u);
    EXPECT_TRUE(second_sleeps().empty());
}

// udev's view of the nodes the test makes: each device number's type and partition entry.
std::map<dev_t, QorinUdevInfo>& udev_entries() {
    static std::map<dev_t, QorinUdevInfo> entries;
    return entries;
}

int udev_lookup(dev_t devnum, bool, QorinUdevInfo& info) {
    auto it = udev_entries().find(devnum);
    if (it == udev_entries().end()) return -2;
    info = it->second;
    return 0;
}

TEST_F(DeviceEventsTest, UdevDiskReportsAreClassifiedFromTheDeviceNode) {
    PlatformTree tree{machine.root};
    const std::string wwid = "naa.5000c500a1b2c3d4", part_uuid = "0f1e2d3c-0001";
    ASSERT_TRUE(tree.mknod("/dev/sdb", true, 8, 16));
    ASSERT_TRUE(tree.mknod("/dev/sdb1", true, 8, 17));
    tree.write("/sys/block/sdb/device/wwid", wwid + "\n");
    udev_entries() = {{makedev(8, 16), {"disk", std::nullopt}}, {makedev(8, 17), {"partition", part_uuid}}};
    qorin_os_set_udev_lookup(&udev_lookup);

    // Known drives for the SCSI disk and the partition; the NVMe namespaces have none of their own.
    auto known = [&](const std::string& guid, qrapi::PhysicalDriveState state) {
        auto pd = make_memory_drive(*config, guid, state);
        service->pds[guid] = pd;
        return pd;
    };
    const std::vector<std::shared_ptr<MemoryDrive>> drives = {
        known(wwid, qrapi::PDS_MISSING), known(QORIN_GUID_BLK_PREFIX + part_uuid, qrapi::PDS_UNCONFIGURED_GOOD)};

    struct Case {
        const char* dev;
        std::string line;
        std::shared_ptr<MemoryDrive> pd;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"/dev/nvme1n1", "Ignore PCIe NVMe disk", nullptr, {}},
        {"/dev/nvme2n1", "Ignore NVMe-oF disk", nullptr, {}},
        {"/dev/sdb", "handle_pd_added: guid '" + wwid + "' (/dev/sdb) type " + std::to_string(qrapi::PDT_SCSI) +
                         " added",
         drives[0], {"hot_plugged"}},
        {"/dev/sdb1", "hotplugged while not removed previously; remove it first", drives[1],
         {"hot_removed 1", "hot_plugged"}},
        {"/dev/sdq", "handle_pd_added: /dev/sdq dev path does not exists", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        log.clear();
        for (auto& pd : drives) pd->TestDrive::calls.clear();
        service->handle_disk_added(c.dev, {});
        drain();
        EXPECT_EQ(count_lines(c.line), 1u);
        for (auto& pd : drives) EXPECT_EQ(pd->TestDrive::calls, pd == c.pd ? c.calls : std::vector<std::string>{});
    }
}

// Without emulated drives, so that the scripted stack's controllers take the first numbers.
using TargetUpkeepTest = ServiceTest;

TEST_F(TargetUpkeepTest, RemoteNamespacesReachTheQueueOnEveryEighthPass) {
    const std::string nqn = "nqn.2024-01.io.remote:a";
    PlatformTree tree{machine.root};
    auto stack = std::make_shared<FakeNvmfHostStack>(tree);
    stack->log_entries = {{2, nqn}};
    stack->served = {{nqn, {{1, "uuid.known"}, {2, "uuid.stranger"}}}};
    qorin_set_nvmf_host_stack(stack);

    qrapi::NVMeoFTarget record;
    record.set_trans_type("tcp");
    record.set_trans_addr(stack->traddr);
    record.set_addr_fam("ipv4");
    record.set_srvc_id(stack->trsvcid);
    record.set_uuid(77);
    auto target = std::make_shared<NVMeFabricTarget>(record, "00112233-4455-6677-8899-aabbccddeeff");
    // As initialisation registers every remote target.
    target->add_event_callback([svc = service.get()](const std::map<std::string, bool>& e) {
        svc->nvmeof_event_callback(e);
    });
    service->remote_targets[0] = target;
    service->pds["uuid.known"] = make_memory_drive(*config, "uuid.known", qrapi::PDS_UNCONFIGURED_GOOD);
    auto events = [&] {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& ev : service->pd_events) out.emplace_back(ev.action, ev.name);
        service->pd_events.clear();
        return out;
    };

    // Pass 7 leaves the target alone; pass 8 connects, waits a second for the new controller, and
    // reports both namespaces: the drive's is queued, the stranger only logged.
    service->pass_count = 7;
    service->refresh_nvmeof_targets();
    EXPECT_TRUE(stack->connects.empty());
    service->pass_count = 8;
    service->refresh_nvmeof_targets();
    EXPECT_EQ(stack->connects.size(), 1u);
    ASSERT_FALSE(clock.owner_sleeps().empty());
    EXPECT_EQ(clock.owner_sleeps().back(), seconds(1));
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::string>>{{1, "uuid.known"}}));
    EXPECT_EQ(count_lines("wwid uuid.stranger not a PD"), 1u);

    // The drive's namespace goes behind the live controller: a removal, and no second wait.
    stack->remove_namespace(nqn, 1);
    const size_t sleeps = clock.owner_sleeps().size();
    service->pass_count = 16;
    service->refresh_nvmeof_targets();
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::string>>{{2, "uuid.known"}}));
    EXPECT_EQ(clock.owner_sleeps().size(), sleeps);

    service->remote_targets.clear();
    target.reset();
    qorin_set_nvmf_host_stack(nullptr);
}

}  // namespace
