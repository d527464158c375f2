// The platform layer's NVMe functions against the stand-in's emulated drives, in process.
#include "common/storage/device_identity.h"
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_binding.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "tests/support/log_capture.h"

#include <nvme/types.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Gives each test a temporary directory as platform root and two running 64 MiB drives inside it.
// Tests that replace or drop the drives must first clear the settle hook, since it dereferences
// the drives member whenever it is called.
class EmulatedNvmeTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qorin-nvme-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The root is set before the drives start, so that the platform functions and the drives
        // work on the same directory tree.
        qorin_set_platform_root(root);
        EmulatedDrivesConfig c;
        c.root = root;
        c.drives = 2;
        c.drive_bytes = 64u << 20;
        c.rotational_drives = 1;
        drives = std::make_unique<EmulatedNvmeDrives>(c);
        ASSERT_EQ(drives->start(), 0);
        // The hook captures the fixture and reads its drives pointer at call time, so it must not
        // outlive either of them.
        qorin_os_nvme_set_settle_sleep([this] { drives->settle(); });
    }
    void TearDown() override {
        // Teardown runs in dependency order: the hook goes before the drives it uses, and the
        // drives go before the directory that holds their files.
        qorin_os_nvme_set_settle_sleep({});
        drives.reset();
        qorin_set_platform_root("");
        std::filesystem::remove_all(root);
    }
    std::string root;
    std::unique_ptr<EmulatedNvmeDrives> drives;
};

TEST_F(EmulatedNvmeTest, DrivesAreDiscoveredAndIdentified) {
    NVMeRoot r;
    ASSERT_EQ(qorin_nvme_scan(r), 0);
    ASSERT_EQ(r.subsystems.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const EmulatedNvmeDrive& d = drives->drive(i);
        const std::string n = std::to_string(i);
        std::string nqn, model, serial, fw, transport;
        // Starts at a value no namespace has, so the 1 expected below can only come from the call.
        int nsid = -1;
        uint64_t capacity = 0;
        qorin_nvme_cap_info cap{};
        // The controller node is queried here, while the drive type further down is asked of the
        // namespace node, which has the n1 suffix.
        ASSERT_EQ(qorin_os_nvme_get_info("/dev/nvme" + n, nqn, model, serial, fw, nsid, capacity, transport, &cap), 0);
        EXPECT_EQ(nqn, d.nqn());
        EXPECT_EQ(model, d.config().model);
        EXPECT_EQ(serial, d.config().serial);
        EXPECT_EQ(fw, d.config().firmware);
        EXPECT_EQ(nsid, 1);
        EXPECT_EQ(capacity, 64u << 20);
        EXPECT_EQ(transport, "pcie");
        EXPECT_EQ(cap.lbads, d.config().lba_shift);
        EXPECT_EQ(cap.max_queue_entries, 1024u);
        EXPECT_EQ(cap.timeout_ms, 10000u);
        EXPECT_EQ(cap.nr_io_queues, 64u);
        EXPECT_EQ(r.subsystems.at("nvme-subsys" + n).get_capacity(), 64u << 20);

        std::string guid;
        qrapi::PhysicalDriveType type;
        ASSERT_EQ(qorin_os_devpath_get_pd_info("/dev/nvme" + n + "n1", guid, type), 0);
        EXPECT_EQ(guid, d.nqn());
        EXPECT_EQ(type, qrapi::PDT_NVME_PCI);

        // The last drive's block queue reports a rotating disk.
        std::ifstream rotational(root + "/sys/block/nvme" + n + "n1/queue/rotational");
        std::string text;
        EXPECT_TRUE(std::getline(rotational, text));
        EXPECT_EQ(text, i == 1 ? "1" : "0");
    }
    // The two drives differ in block size, 1 << 9 = 512 and 1 << 12 = 4096 bytes, so the lbads
    // comparison in the loop covers both.
    EXPECT_EQ(drives->drive(0).config().lba_shift, 9u);
    EXPECT_EQ(drives->drive(1).config().lba_shift, 12u);
}

TEST_F(EmulatedNvmeTest, BindUnbindAndUnbindAll) {
    // Write-only, as sysfs has them, once the stand-in holds them.
    for (const char* driver : {"nvme", "qorin-nvme"}) {
        for (const char* file : {"/bind", "/unbind"}) {
            struct stat st{};
            ASSERT_EQ(::stat((root + "/sys/bus/pci/drivers/" + driver + file).c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            // The mask drops the file type bits and keeps the permissions; 0200 is write access
            // for the owner alone.
            EXPECT_EQ(st.st_mode & 07777, 0200u) << driver << file;
        }
    }
    const std::string nqn = drives->drive(0).nqn();
    ASSERT_EQ(qorin_os_nvme_bind(nqn), 0);
    // The bind request is carried out by the drives, apart from the call that made it, so the
    // state is checked only after settling.
    drives->settle();
    EXPECT_TRUE(nvme_address_binded(drives->drive(0).address(), "qorin-nvme"));
    EXPECT_FALSE(std::filesystem::exists(root + "/dev/nvme0"));
    EXPECT_TRUE(std::filesystem::exists(root + "/dev/qpd0"));
    pci_bdf_t bdf{};
    // The NQN still leads to the same PCI address while the drive belongs to the other driver and
    // has no /dev/nvme0 node.
    ASSERT_EQ(qorin_os_nvme_get_bdf_by_nqn(nqn, bdf, true), 0);
    EXPECT_EQ(bdf.value(), drives->drive(0).address_value());
    NVMeSubsys qv;
    ASSERT_EQ(qorin_nvme_lookup_subsys(nqn, true, qv), 0);
    EXPECT_EQ(qv.get_active_address(), drives->drive(0).address());
    EXPECT_EQ(qorin_os_nvme_bind(nqn), -2);  // no longer an operating-system controller

    ASSERT_EQ(qorin_os_nvme_unbind(nqn), 0);
    drives->settle();
    EXPECT_TRUE(nvme_address_binded(drives->drive(0).address(), "nvme"));
    EXPECT_TRUE(std::filesystem::exists(root + "/dev/nvme0n1"));

    // Both drives are bound first, so that the unbind-all call has more than one to hand back.
    ASSERT_EQ(qorin_os_nvme_bind(nqn), 0);
    ASSERT_EQ(qorin_os_nvme_bind(drives->drive(1).nqn()), 0);
    drives->settle();
    ASSERT_TRUE(nvme_address_binded(drives->drive(1).address(), "qorin-nvme"));
    ASSERT_EQ(qorin_os_nvme_unbind_all(), 0);
    drives->settle();
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(nvme_address_binded(drives->drive(i).address(), "nvme"));
}

// Bytes of the file that its file system has not allocated.
uint64_t unallocated(const std::string& path) {
    struct stat st{};
    // A failed stat gives the largest value, so a check for zero unallocated bytes cannot pass on
    // a file that is not there.
    if (::stat(path.c_str(), &st) != 0) return ~0ull;
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    const auto allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    // A file may have more allocated than its length, through rounding for example. That case
    // yields 0 instead of wrapping around in the unsigned subtraction.
    return allocated < static_cast<uint64_t>(st.st_size) ? static_cast<uint64_t>(st.st_size) - allocated : 0;
}

TEST_F(EmulatedNvmeTest, BackingFilesKeepTheirSpaceReservedThroughDeallocationAndRestarts) {
    const std::string file = drives->drive(0).storage().path();
    EXPECT_EQ(unallocated(file), 0u);
    // 4096 blocks in ranges of 1024 make four ranges, which fit in one command of up to four. On
    // this drive of 512-byte blocks that is 2 MiB.
    ASSERT_EQ(qorin_os_nvme_dealloc("/dev/nvme0n1", 4, 1024, 0, 4096, 1), 0);
    EXPECT_EQ(unallocated(file), 0u) << "deallocated blocks stay the drive's";

    // A file left sparse by an earlier run is reserved when the drives start again.
    qorin_os_nvme_set_settle_sleep({});
    EmulatedDrivesConfig c;
    c.root = root;
    c.drives = 2;
    c.drive_bytes = 64u << 20;
    // The running drives are shut down before their file is altered from outside.
    drives.reset();
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Punches out the first 32 MiB but keeps the length, so the next start finds a file of the
    // right size that merely lacks space.
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 32 << 20), 0);
    ::close(fd);
    // Confirms that the hole is really there; without it the check after the restart would prove
    // nothing.
    ASSERT_GT(unallocated(file), 0u);
    drives = std::make_unique<EmulatedNvmeDrives>(c);
    ASSERT_EQ(drives->start(), 0);
    EXPECT_EQ(unallocated(file), 0u);
}

TEST_F(EmulatedNvmeTest, ADriveKeepsItsSizeAndAFailedStartRemovesTheFilesItMade) {
    qorin_os_nvme_set_settle_sleep({});
    drives.reset();
    const std::string dir = root + "/var/lib/qorin-sim/";
    // Drive 1 has data at its end, where a drive's metadata lives; drive 0 is new to this start.
    const uint64_t end = (64u << 20) - 4096;
    {
        std::fstream f(dir + "nvme1.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(end));
        f << "metadata";
    }
    // Drive 0's file is removed so that the start has to create it, and then has to undo that when
    // drive 1's file is refused.
    std::filesystem::remove(dir + "nvme0.img");
    // One size above and one below the existing 64 MiB: growing is refused just as shrinking is.
    for (uint64_t bytes : {uint64_t{128} << 20, uint64_t{32} << 20}) {
        EmulatedDrivesConfig c;
        c.root = root;
        c.drives = 2;
        c.drive_bytes = bytes;
        // A fresh capture in each round, so the message for one size cannot satisfy the check for
        // the other.
        LogCapture log;
        EmulatedNvmeDrives other(c);
        EXPECT_EQ(other.start(), -EEXIST);
        EXPECT_TRUE(log.contains("Emulated NVMe drives: " + dir + "nvme1.img holds a drive of 67108864 bytes (64 MiB), not " +
                                 std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) +
                                 " MiB); a drive keeps its size, as its metadata is at its end: start with "
                                 "--drive-size 67108864 or remove the file"))
            << bytes;
        EXPECT_EQ(std::filesystem::file_size(dir + "nvme1.img"), 64u << 20) << bytes;
        EXPECT_FALSE(std::filesystem::exists(dir + "nvme0.img")) << "the file this start made is gone";
        EXPECT_FALSE(std::filesystem::exists(root + "/sys/bus/pci/drivers/nvme/bind")) << "nothing shows";
    }
    // Reads the end of the file back. The size check alone would miss a file that was cut and
    // extended again, as its tail would then be zeros.
    std::ifstream f(dir + "nvme1.img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(end));
    std::string kept(8, '\0');
    f.read(kept.data(), 8);
    EXPECT_EQ(kept, "metadata");
}

TEST_F(EmulatedNvmeTest, DrivesLargerThanTheFreeSpaceAreRefusedNamingTheShortfallAndTheFix) {
    qorin_os_nvme_set_settle_sleep({});
    drives.reset();
    // Clears what the fixture's drives left behind, so the checks at the end see only the effects
    // of the failed start. Removing the images also returns their space before the free space is
    // measured.
    std::filesystem::remove_all(root + "/sys");
    std::filesystem::remove_all(root + "/var/lib/qorin-sim");
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
    // f_bfree is counted in units of f_frsize. It includes blocks reserved for privileged users,
    // so exceeding it is too much for any user.
    const uint64_t free = uint64_t{vfs.f_bfree} * vfs.f_frsize;
    EmulatedDrivesConfig c;
    c.root = root;
    c.drives = 2;
    // Each drive takes half the free space plus 1 GiB, rounded down to a multiple of 4096. With 10
    // GiB free that is 6 GiB each, 12 GiB together, so one drive alone could fit but the pair
    // cannot.
    c.drive_bytes = (free / 2 + (1ull << 30)) & ~4095ull;  // together past the free space
    LogCapture log;
    EmulatedNvmeDrives big(c);
    EXPECT_EQ(big.start(), -ENOSPC);
    const std::string named = "Emulated NVMe drives: cannot reserve their space under " + root + "/var/lib/qorin-sim: ";
    // The byte counts in the message depend on the machine, so only the fixed text at its start
    // and end is matched; rfind at position 0 tests for a prefix.
    bool seen = false;
    for (const std::string& line : log.texts())
        seen = seen || (line.rfind(named, 0) == 0 &&
                        line.find(" bytes short); start with fewer or smaller drives (--drives, --drive-size), or "
                                  "with the machine on a file system with more room") != std::string::npos);
    EXPECT_TRUE(seen) << "the shortfall and the fix are named";
    EXPECT_FALSE(std::filesystem::exists(root + "/sys/bus/pci/drivers/nvme")) << "nothing shows";
    EXPECT_TRUE(std::filesystem::is_empty(root + "/var/lib/qorin-sim")) << "no sparse file is left";
}

TEST_F(EmulatedNvmeTest, JunkWrittenToABindFileIsLoggedCut) {
    LogCapture log;
    // Less than the 64 KiB a Linux pipe holds by default, so the whole text can go in with one
    // write.
    const std::string junk(60000, 'x');
    // Opening a FIFO for writing blocks until it has a reader, so this line relies on the drives
    // holding the other end.
    int fd = ::open((root + "/sys/bus/pci/drivers/nvme/bind").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    drives->settle();
    // The watcher may take the write in more than one read; each piece is echoed cut.
    const std::string cut = "Emulated NVMe drives: ignored '" + std::string(256, 'x') + "...(";
    bool seen = false;
    for (const std::string& line : log.texts()) {
        // The limit applies to every captured line, not just the one being looked for.
        EXPECT_LT(line.size(), 1024u);
        seen = seen || line.rfind(cut, 0) == 0;
    }
    EXPECT_TRUE(seen);
}

TEST_F(EmulatedNvmeTest, AdministrationValuesMatchTheDrive) {
    drives->drive(0).set_temperature(321);
    qorin_nvme_smart_log smart{};
    ASSERT_EQ(qorin_os_nvme_get_log_smart("/dev/nvme0n1", smart), 0);
    nvme_smart_log parsed;
    std::memcpy(&parsed, smart.bytes, sizeof(parsed));
    // The temperature is two bytes, low byte first: 321 arrives as 65 and 1, and 65 + 256 = 321.
    EXPECT_EQ(parsed.temperature[0] | parsed.temperature[1] << 8, 321);
    EXPECT_EQ(parsed.avail_spare, 100);

    FeatureTempThreshold t{};
    ASSERT_EQ(qorin_os_nvme_get_temp_threshold("/dev/nvme0", t), 0);
    EXPECT_EQ(t.wctemp, 70);
    EXPECT_EQ(t.cctemp, 85);

    bool on = false;
    ASSERT_EQ(qorin_os_nvme_set_vwc("/dev/nvme0", false), 0);
    ASSERT_EQ(qorin_os_nvme_get_vwc("/dev/nvme0", on), 0);
    EXPECT_FALSE(on);
    // The setting is checked on both sides, through the read-back command and in the drive's own
    // state.
    EXPECT_FALSE(drives->drive(0).volatile_write_cache());

    uint64_t flags = 0;
    uint8_t mdts = 0;
    ASSERT_EQ(qorin_os_nvme_get_features("/dev/nvme0n1", 0, flags, mdts), 0);
    // The transfer limit is a power of two in units of the smallest memory page: 1 << 5 = 32
    // pages, or 128 KiB with 4 KiB pages.
    EXPECT_EQ(mdts, 5);
    // Compared for equality, so a capability reported in excess fails the test as much as a
    // missing one.
    EXPECT_EQ(flags, QORIN_NVME_CAP_DSM | QORIN_NVME_CAP_WRITE_ZEROES | QORIN_NVME_CAP_VWC |
                         QORIN_NVME_CAP_WRITE_UNCORRECTABLE | QORIN_NVME_CAP_GET_LBA_STATUS |
                         QORIN_NVME_CAP_RESERVATIONS | QORIN_NVME_CAP_DEALLOC_ZEROES);

    // Arms a failure for one admin opcode; true selects the admin commands, where the deallocation
    // test passes false for an I/O command. The status comes back negated.
    drives->drive(0).fail_command(true, nvme_admin_get_log_page, NVME_SC_INTERNAL);
    EXPECT_EQ(qorin_os_nvme_get_log_smart("/dev/nvme0", smart), -NVME_SC_INTERNAL);
    drives->remove_drive(1);
    EXPECT_EQ(qorin_os_nvme_get_log_smart("/dev/nvme1", smart), -2);  // its node is gone
}

TEST_F(EmulatedNvmeTest, ReservationsConflictBetweenHosts) {
    const std::string ns = "/dev/nvme0n1";
    // One node plays both hosts: changing the host identifier decides on whose behalf the
    // following commands run.
    ASSERT_EQ(qorin_os_nvme_set_hostid(ns, 0xa), 0);
    ASSERT_EQ(qorin_os_nvme_resv_register(ns, 1, 0x11, 0), 0);
    ASSERT_EQ(qorin_os_nvme_acquire_excl_write(ns, 1, 0x11, 0), 0);

    ASSERT_EQ(qorin_os_nvme_set_hostid(ns, 0xb), 0);
    ASSERT_EQ(qorin_os_nvme_resv_register(ns, 1, 0x22, 0), 0);
    // The reservation calls return the NVMe status as a positive number, while deallocation on the
    // next line returns the same status negated.
    EXPECT_EQ(qorin_os_nvme_acquire_excl_write(ns, 1, 0x22, 0), NVME_SC_RESERVATION_CONFLICT);
    EXPECT_EQ(qorin_os_nvme_dealloc(ns, 1, 8, 0, 8, 1), -NVME_SC_RESERVATION_CONFLICT);
    EXPECT_EQ(qorin_os_nvme_resv_unregister(ns, 1, 0x99), NVME_SC_RESERVATION_CONFLICT);  // wrong key
    // The last argument is the key of the registration to displace. It was 0 in the plain acquires
    // above.
    ASSERT_EQ(qorin_os_nvme_acquire_excl_write(ns, 1, 0x22, 0x11), 0);  // preempt host A

    // Room for the 24-byte header and four registrant entries of 24 bytes each, 120 bytes in all.
    uint8_t report[24 + 24 * 4];
    ASSERT_EQ(qorin_os_nvme_resv_report(ns, 1, report, sizeof(report), false), 0);
    EXPECT_EQ(report[4], NVME_RESERVATION_RTYPE_WE);
    EXPECT_EQ(report[5], 1);  // host A lost its registration
    uint64_t holder_host;
    // The host identifier sits 8 bytes into the first entry, at offset 24 + 8 = 32.
    std::memcpy(&holder_host, report + 24 + 8, 8);
    EXPECT_EQ(holder_host, 0xbu);
    // Bit 0 of the entry's status byte marks the registrant that holds the reservation.
    EXPECT_EQ(report[24 + 2], 1);

    ASSERT_EQ(qorin_os_nvme_set_hostid(ns, 0xa), 0);
    // The preemption also removed host A's registration, so its old key no longer lets it release
    // anything.
    EXPECT_EQ(qorin_os_nvme_release_excl_write(ns, 1, 0x11), NVME_SC_RESERVATION_CONFLICT);
}

TEST_F(EmulatedNvmeTest, DeallocationChunks) {
    const std::string ns = "/dev/nvme0n1";
    struct Case {
        uint64_t blocks;
        std::vector<uint32_t> commands;
    } cases[] = {{0, {}}, {4 * 16, {4}}, {4 * 16 + 1, {4, 1}}};
    for (const auto& c : cases) {
        // The drive's list of commands grows across the cases, so only the entries added after
        // this count are compared.
        size_t before = drives->drive(0).dsm_commands().size();
        ASSERT_EQ(qorin_os_nvme_dealloc(ns, 4, 16, 100, c.blocks, 1), 0) << c.blocks;
        auto all = drives->drive(0).dsm_commands();
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<long>(before), all.end()), c.commands) << c.blocks;
    }
    // Zero ranges per command could never make progress, so it is rejected as an invalid argument.
    EXPECT_EQ(qorin_os_nvme_dealloc(ns, 0, 16, 0, 8, 1), -22);
    // A failing first chunk stops the run with its status.
    drives->drive(0).fail_command(false, nvme_cmd_dsm, NVME_SC_INTERNAL);
    size_t before = drives->drive(0).dsm_commands().size();
    // Three blocks, one per range and one range per command, would need three commands. The failed
    // one is not recorded and the others are not sent, so the count stays as it was.
    EXPECT_EQ(qorin_os_nvme_dealloc(ns, 1, 1, 0, 3, 1), -NVME_SC_INTERNAL);
    EXPECT_EQ(drives->drive(0).dsm_commands().size(), before);
}

TEST_F(EmulatedNvmeTest, LbaStatusRangesAndMalformedPages) {
    // Pairs of first block and length: blocks 10 to 14 and block 100.
    drives->drive(0).set_unrecoverable({{10, 5}, {100, 1}});
    interval_set<unsigned long> tracked, logged;
    ASSERT_EQ(qorin_os_nvme_get_tracked_lba_status("/dev/nvme0n1", 1, tracked), 0);
    ASSERT_EQ(qorin_os_nvme_get_lba_status("/dev/nvme0n1", 1, logged), 0);
    interval_set<unsigned long> want;
    want.insert(10, 5);
    want.insert(100, 1);
    EXPECT_EQ(tracked, want);
    EXPECT_EQ(logged, want);

    // Pages whose lengths claim more than they hold are refused before use.
    std::vector<uint8_t> page(32, 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&page[off], &v, 4); };
    // The page is a 16-byte header and one 16-byte element header. Offset 0 holds the page length,
    // 4 the element count, 16 the namespace and 20 the element's range count.
    put32(0, 32);
    put32(4, 2);  // two elements announced, room for one
    put32(16, 1);
    for (auto bad : {page, [&] {
                         auto p = page;
                         uint32_t nlrd = 1000;
                         // The second bad page announces a single element, which fits, but gives
                         // it 1000 ranges although the page ends right after the element header.
                         std::memcpy(&p[4], "\1\0\0\0", 4);
                         std::memcpy(&p[20], &nlrd, 4);
                         return p;
                     }()}) {
        drives->drive(0).set_lba_status_log(bad);
        interval_set<unsigned long> s;
        EXPECT_EQ(qorin_os_nvme_get_lba_status("/dev/nvme0n1", 1, s), -EIO);
        // The caller's set stays empty, so a refused page leaves no partial result.
        EXPECT_TRUE(s.empty());
    }
}

}  // namespace

// A self-encrypting emulated drive answers the SED operations through its node, end to end.
TEST(EmulatedSedDrive, OwnershipLockAndUnlockThroughTheDriveNode) {
    char tmpl[] = "/tmp/qorin-sed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    qorin_set_platform_root(root);
    {
        EmulatedDrivesConfig c;
        c.root = root;
        c.drives = 2;
        // One of the two drives is self-encrypting, and it is drive 0; drive 1 serves as the plain
        // drive at the end.
        c.sed_drives = 1;
        c.drive_bytes = 16u << 20;
        EmulatedNvmeDrives drives(c);
        ASSERT_EQ(drives.start(), 0);
        // The SED calls are given the node's full path below the test root, so it is resolved here
        // first.
        const std::string sed = qorin_platform_path("/dev/nvme0");
        const std::string key = "owner-key-0123";
        ASSERT_EQ(qorin_os_sed_take_ownership(sed, "", "", key), 0);
        // Starts as the opposite of the expected answer, so a call that left it untouched would be
        // noticed.
        bool locked = true;
        ASSERT_EQ(qorin_os_sed_locked(sed, locked), 0);
        EXPECT_FALSE(locked);
        drives.drive(0).tper()->power_cycle();  // lock-enabled ranges lock on reset
        ASSERT_EQ(qorin_os_sed_locked(sed, locked), 0);
        EXPECT_TRUE(locked);
        // A wrong key is refused with -1, and the right one on the next line still works after
        // that failed try.
        EXPECT_EQ(qorin_os_sed_unlock(sed, "wrong"), -1);
        EXPECT_EQ(qorin_os_sed_unlock(sed, key), 0);
        ASSERT_EQ(qorin_os_sed_locked(sed, locked), 0);
        EXPECT_FALSE(locked);
        ASSERT_NE(drives.drive(0).tper(), nullptr);
        EXPECT_EQ(drives.drive(1).tper(), nullptr);
        EXPECT_NE(qorin_os_sed_locked(qorin_platform_path("/dev/nvme1"), locked), 0) << "no security commands";
    }
    qorin_set_platform_root("");
    // The inner block has ended by now, so the drives are destroyed before their directory is
    // removed.
    std::filesystem::remove_all(root);
}
