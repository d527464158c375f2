/*
 * Tests the mirroring of the EFI file system, the wait for an EFI partition inside an all-drive
 * array, and the locking of a whole import. Each test shapes a machine root and scripted commands,
 * calls QorinMDDrive, then judges it by return code, the commands run, log lines and files left
 * behind. Time comes from a fake clock, so a bound of 1800 seconds is counted in sleeps and not
 * waited for. The lock tests replace the drive object with one whose commit function takes a mutex
 * of the test, and let reader threads compete for it.
 */
#include "tests/server/md/md_import_fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace md_test;
using Calls = std::vector<std::vector<std::string>>;

// Stands for an array other than the imported one: the owner of an EFI partition already in use,
// and later the all-drive array md125.
const std::string UUID2 = "99999999:aaaaaaaa:bbbbbbbb:cccccccc";

class MDEfiMirrorTest : public MDImportTest {
public:
    void SetUp() override {
        MDImportTest::SetUp();
        boot_disks();
        // The mirror is expected to become md128, so its sysfs entry must be there before the
        // call, or its sync state could not be read.
        array_sysfs("md128");
        root.write("/boot/efi/EFI/debian/grubx64.efi", "grub");
        root.write("/boot/efi/startup.nsh", "boot");
        root.write("/keep/outside", "not ours");
        // A link out of the EFI tree, which shows whether clearing the old entries follows links:
        // /keep/outside has to survive.
        root.symlink("/keep", "/boot/efi/link");
    }
    // The commands that change something (the mount list, mdadm's reports and sfdisk left out).
    std::vector<std::string> changes() const {
        // The bare "mount" is matched whole, so "mount /dev/md128 /boot/efi" stays in the list,
        // while the other two filters match by prefix.
        std::vector<std::string> out;
        for (const std::string& cmd : commands_run())
            if (cmd != "mount" && cmd.rfind("mdadm --examine", 0) != 0 && cmd.rfind("sfdisk", 0) != 0) out.push_back(cmd);
        return out;
    }
    // The archive of the first tar call, as a machine path.
    std::string archive() const {
        // Index 1 is the argument after "cf", as the program name is not part of a recorded call.
        // Without a tar call the result is empty.
        const Calls calls = calls_of(tar);
        return calls.empty() ? "" : calls[0].at(1);
    }
};

TEST_F(MDEfiMirrorTest, MirrorsTheMountedEFIFileSystem) {
    ASSERT_EQ(md->create_raid1_EFI("/dev/sda", "/dev/sdb", MD_DEV_SD, MD_DEV_SD), 0);
    // The primary is the partition mounted on /boot/efi (sdb1); md126 and md127 are taken.
    const std::string backup = archive();
    // The order protects the data: the archive exists before the unmount, and the restore comes
    // after the new array is mounted. The array starts with the primary alone, which mdadm accepts
    // for a RAID 1 only with --force, and then grows by the second partition. Metadata 0.90 sits
    // at the end of the partition, so firmware still finds a plain file system at its start.
    EXPECT_EQ(changes(), (std::vector<std::string>{
                             "tar cf " + backup + " -C /boot/efi .",
                             "umount /boot/efi",
                             "mdadm --create /dev/md128 --level=1 --raid-devices=1 --metadata=0.90 --force --run /dev/sdb1",
                             "mdadm --grow /dev/md128 --raid-devices=2 --add /dev/sda1",
                             "mount /dev/md128 /boot/efi",
                             "tar xf " + backup + " -C /boot/efi .",
                         }));
    // Each argument apart, never a shell line.
    EXPECT_EQ(calls_of(tar)[0], (std::vector<std::string>{"cf", backup, "-C", "/boot/efi", "."}));
    EXPECT_EQ(calls_of(mdadm).back(),
              (std::vector<std::string>{"--grow", "/dev/md128", "--raid-devices=2", "--add", "/dev/sda1"}));
    // A private directory of its own under /tmp, named in the log, gone at the end.
    EXPECT_EQ(backup.rfind("/tmp/qorin-efi-backup.", 0), 0u);
    // "/efi_backup.tar" is 15 characters long; what stands between it and the prefix is the
    // directory's own changing suffix.
    EXPECT_EQ(backup.substr(backup.size() - 15), "/efi_backup.tar");
    EXPECT_FALSE(std::filesystem::exists(root.path(backup)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root.path(backup)).parent_path()));
    EXPECT_TRUE(logged(spdlog::level::info, "Backup of /boot/efi kept in " + root.path(backup) +
                                                " until the EFI mirror is in place"));
    // The old entries went without a command; the link went without what it points at.
    EXPECT_TRUE(std::filesystem::is_empty(root.path("/boot/efi")));
    EXPECT_TRUE(std::filesystem::exists(root.path("/keep/outside")));
    EXPECT_TRUE(logged(spdlog::level::debug, "remove file /boot/efi/EFI"));
    EXPECT_TRUE(logged(spdlog::level::debug, "Create RAID1 on /dev/sdb1 and /dev/sda1 Finished"));
}

struct DeviceCase {
    std::vector<std::string> nodes;  // md nodes in /dev
    std::string device;
};

TEST_F(MDEfiMirrorTest, FirstFreeDeviceFrom127) {
    // The search starts at md127 and goes up: a lone md0 still gives md127, and 127 to 129 taken
    // in any order give md130. The last row shows that a partition node such as md127p1 and a name
    // without a number take no place.
    const std::vector<DeviceCase> cases = {
        {{"md126", "md127"}, "/dev/md128"},
        {{"md0"}, "/dev/md127"},
        {{}, "/dev/md127"},
        {{"md127", "md129", "md128"}, "/dev/md130"},
        {{"md127", "md127p1", "md_x"}, "/dev/md128"},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.device);
        // Takes away the two default nodes, so that a row's own list alone decides; they would
        // otherwise push the choice to md128.
        for (const char* node : {"md126", "md127"}) std::filesystem::remove(root.path(std::string("/dev/") + node));
        for (const std::string& node : c.nodes) root.write("/dev/" + node, "");
        // substr(5) cuts "/dev/", so "/dev/md130" becomes "md130", the array whose sync state this
        // row will read.
        array_sysfs(c.device.substr(5));
        log.clear();
        ASSERT_EQ(md->create_raid1_EFI("/dev/sda", "/dev/sdb", MD_DEV_SD, MD_DEV_SD), 0);
        // Index 2 is the create call, after tar and umount. The space after the device name keeps
        // /dev/md128 from also matching a longer number.
        EXPECT_EQ(changes().at(2).rfind("mdadm --create " + c.device + " ", 0), 0u);
        for (const std::string& node : c.nodes) std::filesystem::remove(root.path("/dev/" + node));
    }
}

TEST_F(MDEfiMirrorTest, NothingToDo) {
    // Each row is a reason to skip the mirror, which counts as success: one disk has no partition
    // of the EFI type, or one of the two partitions already carries an array's superblock.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"No paired EFI partition to create RAID1", [&] { set_table("/dev/sdb", {{"/dev/sdb2"}, {"/dev/sdb3"}}); }},
        {"EFI partition /dev/sda1 is already been created MD raid1",
         [&] { set_superblock("/dev/sda1", UUID2); }},
        {"EFI partition /dev/sdb1 is already been created MD raid1",
         [&] { set_superblock("/dev/sdb1", UUID2); }},
    };
    for (const auto& [line, setup] : cases) {
        SCOPED_TRACE(line);
        // Undoes the row before: fresh partition tables, and an examine that fails for both
        // partitions, which stands for no superblock.
        boot_disks();
        mdadm.answer_call({"--examine", "--export", root.path("/dev/sda1")}, "", 1);
        mdadm.answer_call({"--examine", "--export", root.path("/dev/sdb1")}, "", 1);
        setup();
        log.clear();
        EXPECT_EQ(md->create_raid1_EFI("/dev/sda", "/dev/sdb", MD_DEV_SD, MD_DEV_SD), 0);
        EXPECT_TRUE(logged(spdlog::level::info, line));
        EXPECT_TRUE(changes().empty());
    }
}

TEST_F(MDEfiMirrorTest, FailuresStopWhereTheyHappen) {
    struct Case {
        const char* line;
        std::function<void()> setup;
        int rc;
        // True from the unmount step on, even when umount itself fails. Earlier failures leave
        // nothing in /tmp.
        bool backup_kept;
    };
    // An answer for the empty prefix breaks the listing of mounts, while answer_call with the two
    // paths breaks just the mounting of the new array. The rows rely on that difference to fail at
    // one chosen step.
    const std::vector<Case> cases = {
        {"Failed to determine primary EFI partition", [&] { set_mounts({{"/dev/sdc1", "/boot/efi"}}); }, -1, false},
        {"Failed to check /dev/sda1 is primary EFI or not", [&] { mount.answer("", "", 1); }, -1, false},
        {"Failed to backup EFI partition", [&] { tar.answer("cf", "", 2); }, -1, false},
        {"Failed to unmount device /dev/sdb1", [&] { umount.answer_call({root.path("/boot/efi")}, "", 32); }, -1, true},
        {"Create MD boot drive failed: mdadm --grow /dev/md128 --raid-devices=2 --add /dev/sda1",
         [&] { mdadm.answer("--grow", "", 1); }, -1, true},
        {"Failed to mount device /dev/md128 to /boot/efi", [&] { mount.answer_call({root.path("/dev/md128"), root.path("/boot/efi")}, "", 32); },
         -1, true},
        {"Failed to restore EFI partition", [&] { tar.answer("xf", "", 2); }, -1, true},
        {"Create raid EFI failed, get /dev/sdb EFI failed.", [&] { set_sfdisk_output("/dev/sdb", "", 1); }, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        boot_disks();
        // Scripted answers outlast a row, so each one a row may have broken is set back to success
        // before the next setup.
        tar.answer("cf", "");
        tar.answer("xf", "");
        mdadm.answer("--grow", "");
        umount.answer_call({root.path("/boot/efi")}, "");
        mount.answer_call({root.path("/dev/md128"), root.path("/boot/efi")}, "");
        // An archive kept by an earlier row would be counted again below.
        std::filesystem::remove_all(root.path("/tmp"));
        root.mkdir("/tmp");
        c.setup();
        log.clear();
        EXPECT_EQ(md->create_raid1_EFI("/dev/sda", "/dev/sdb", MD_DEV_SD, MD_DEV_SD), c.rc);
        EXPECT_TRUE(logged(spdlog::level::err, c.line));
        // Kept for a restore by hand once the file system was taken down, in a directory only root reads.
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(root.path("/tmp"))) left.insert(entry.path().string());
        EXPECT_EQ(left.size(), c.backup_kept ? 1u : 0u);
        // EXPECT_EQ does not end the test, so the size is checked once more before begin() is
        // dereferenced.
        if (c.backup_kept && left.size() == 1) {
            struct stat st {};
            ASSERT_EQ(stat(left.begin()->c_str(), &st), 0);
            // The mask drops the file type bits of st_mode and leaves the permissions, here access
            // for the owner alone.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(std::filesystem::exists(*left.begin() + "/efi_backup.tar"));
        }
    }
}

TEST_F(MDEfiMirrorTest, AMirrorThatNeverSyncsEndsAfterTheBound) {
    array_sysfs("md128", "1", "10 / 100");
    // -110 is -ETIMEDOUT on Linux. The progress stays at 10 of 100, so the wait uses up its 1800
    // sleeps of one second.
    EXPECT_EQ(md->create_raid1_EFI("/dev/sda", "/dev/sdb", MD_DEV_SD, MD_DEV_SD), -110);
    EXPECT_TRUE(logged(spdlog::level::err, "EFI mirror not in sync after 1800 s"));
    EXPECT_EQ(clock.sleeps().size(), 1800u);
    // Left as it is: the array, the unmounted file system, the backup.
    EXPECT_EQ(changes().back(), "mdadm --grow /dev/md128 --raid-devices=2 --add /dev/sda1");
    EXPECT_TRUE(std::filesystem::exists(root.path(archive())));
}

// An all-drive array md125 (UUID2) whose table holds the EFI partition as its second partition,
// sectors 2048 .. 6143.
class MDEfiPartSyncTest : public MDImportTest {
public:
    void SetUp() override {
        MDImportTest::SetUp();
        add_array("md125", UUID2);
        // Only the second entry has the EFI type, so the wait must look up md125p2 and take its
        // bounds from sysfs. Start 2048 plus size 4096 gives 6144 as the first sector behind it.
        set_table("/dev/md125", {{"/dev/md125p1"}, {"/dev/md125p2", EFI_TYPE}});
        root.write(md_dir("md125") + "/md125p2/start", "2048\n");
        root.write(md_dir("md125") + "/md125p2/size", "4096\n");
    }
    void resync(const std::string& progress) {
        set_attr("md125", "degraded", "1");
        set_attr("md125", "sync_completed", progress);
    }
};

TEST_F(MDEfiPartSyncTest, WaitsForTheEndOfTheEFIPartition) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        int rc;
        size_t sleeps;
    };
    // The wait ends once the synced count reaches 6144: "6144 / 100000" returns without a sleep,
    // while 6143 is one sector short and runs into the bound. A degraded array whose
    // sync_completed is "none" has no resync to wait for, so it also returns 0 at once.
    const std::vector<Case> cases = {
        {"resync past the partition", [&] { resync("6144 / 100000"); }, 0, 0},
        {"resync over", [&] {}, 0, 0},
        {"degraded without resync", [&] { resync("none"); }, 0, 0},
        {"resync that never gets there", [&] { resync("6143 / 100000"); }, -110, 1800},
        {"no EFI partition", [&] { set_table("/dev/md125", {{"/dev/md125p1"}}); }, 0, 0},
        {"unknown array", [&] { std::filesystem::remove(root.path("/dev/disk/by-id/md-uuid-" + UUID2)); }, -1, 0},
        {"partition end unreadable", [&] { std::filesystem::remove(root.path(md_dir("md125") + "/md125p2/size")); }, -1, 0},
        {"array unreadable", [&] { std::filesystem::remove(root.path(md_dir("md125") + "/md/degraded")); }, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again by hand to rebuild the array that a row has altered. The clock goes on
        // counting, hence the difference from `before`.
        SetUp();
        const size_t before = clock.sleeps().size();
        c.setup();
        EXPECT_EQ(md->md_uuid_waitfor_EFIpart_sync(UUID2), c.rc);
        EXPECT_EQ(clock.sleeps().size() - before, c.sleeps);
    }
    EXPECT_TRUE(logged(spdlog::level::warn, "Failed to find EFI partition in all-drive-MD"));
    EXPECT_TRUE(logged(spdlog::level::err, "Failed to find MD device of all-drive-MD"));
    EXPECT_TRUE(logged(spdlog::level::err, "Faield to get EFI partition end sector"));
}

// The service mutex as the import sees it: the function handed over at construction takes it.
class MDImportLockTest : public MDImportTest {
public:
    void SetUp() override {
        MDImportTest::SetUp();
        boot_disks();
        md = std::make_unique<QorinMDDrive>([this](const std::function<void()>& body) {
            // exchange(false) lets just one commit stop here, since setting a promise twice
            // throws. It waits before taking the service mutex, so others can still lock it
            // meanwhile.
            if (gated.exchange(false)) {
                arrived.set_value();
                gate.get_future().wait();
            }
            std::lock_guard<std::mutex> g(service);
            body();
            ++commits;
        });
    }
    std::mutex service;
    int commits = 0;  // under `service`
    std::atomic<bool> gated{false};
    std::promise<void> arrived;
    std::promise<void> gate;
};

// The worker's status step and a listing, each under the service mutex, in threads of their own
// until stopped.
class Readers {
public:
    Readers(QorinMDDrive& md, std::mutex& service) {
        threads.emplace_back([&] {
            while (!stop) {
                std::lock_guard<std::mutex> g(service);
                const MdStatus status = md.get_status();
                // Before the import has made its records there is no group to update, and the
                // status read alone is exercised.
                if (!md.dg_map.empty()) md.update_status(status);
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                std::lock_guard<std::mutex> g(service);
                // Empty maps pass, but a half-made import would not: under the mutex a drive must
                // already name group 8 and the group must already hold both drives.
                for (const auto& [id, pd] : md.pd_map) EXPECT_EQ(pd.dg_id(), 8);
                for (const auto& [id, dg] : md.dg_map) EXPECT_EQ(dg.pds().size(), 2u);
            }
        });
    }
    // The threads use references to the drive object and the mutex, and destroying a thread that
    // was not joined would end the program.
    ~Readers() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

TEST_F(MDImportLockTest, TheLongStepsRunBesideTheWorkerAndTheListings) {
    array_sysfs("md128", "1", "10 / 100");  // the EFI mirror resyncs until the test lets it finish
    // Makes the importer block in its first sleep, so wait_sleeps(1) below returns at a known
    // point: inside the wait for the resync.
    clock.hold_sleeps();
    std::string message;
    int rc = 1;
    std::thread importer;
    {
        Readers readers(*md, service);
        importer = std::thread([&] { rc = md->import_md("/dev/sda", "/dev/sdb", message); });
        clock.wait_sleeps(1);
    }
    // The import waits for the mirror's resync without the service mutex.
    const bool free = service.try_lock();
    // EXPECT and not ASSERT: leaving the test here would destroy the importer thread while it is
    // still running.
    EXPECT_TRUE(free);
    if (free) {
        EXPECT_TRUE(md->pd_map.empty());
        service.unlock();
    }
    {
        Readers readers(*md, service);
        // The finished state has to be in place before the sleeps are released, or the importer
        // would read the old progress and sleep on.
        array_sysfs("md128");
        clock.release_all();
        importer.join();
    }
    EXPECT_EQ(rc, 0) << message;
    std::lock_guard<std::mutex> g(service);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(md->pd_map.size(), 2u);
    EXPECT_EQ(md->get_status().pd_states.size(), 2u);
}

TEST_F(MDImportLockTest, TwoImportsRunOneAfterTheOther) {
    os_release("rhel");
    gated = true;
    std::string message1;
    std::string message2;
    int rc1 = 1;
    int rc2 = 1;
    std::thread first([&] { rc1 = md->import_md("/dev/sda", "/dev/sdb", message1); });
    arrived.get_future().wait();  // the first holds the import mutex, its records not yet made
    // The first import has done its mdadm calls by now, so this count is what one import needs up
    // to its commit.
    const size_t examined = mdadm.calls().size();
    std::promise<void> second_started;
    std::thread second([&] {
        second_started.set_value();
        rc2 = md->import_md("/dev/sdb", "/dev/sda", message2);
    });
    second_started.get_future().wait();
    // The promise only shows that the second thread runs; the unchanged count shows that it has
    // made no mdadm call.
    EXPECT_EQ(mdadm.calls().size(), examined);  // the second has not begun its own steps
    gate.set_value();
    first.join();
    second.join();
    EXPECT_EQ(rc1, 0) << message1;
    // -22 is -EINVAL on Linux. Naming the two disks in the other order does not get round the
    // check for drives already imported.
    EXPECT_EQ(rc2, -22);
    EXPECT_EQ(message2, "Import MD Failed: /dev/sda has already been imported!");
    EXPECT_EQ(mdadm.calls().size(), 2 * examined);
    // The refused import is counted too, so its check ran inside the handed-over function, under
    // the service mutex, where the first import's records were visible.
    EXPECT_EQ(commits, 2);
}

}  // namespace
