// Deallocation by kind: the module's request for a handed-over PCIe drive, Dataset Management on a
// 4 KiB NVMe-oF namespace's node, a discard on a file-backed block device, and the kinds that
// answer 0. What the range reads afterwards is read back from the backing file.
#include "tests/server/pd/pd_fixture.h"

#include "server/pd/drive_dealloc.h"
#include "server/pd/qorin_internal_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <nvme/types.h>

namespace pd_test {
namespace {

constexpr uint64_t AREA = 64 << 10;  // patterned at the start of the device
// Both are multiples of 4 KiB, covering blocks 2 to 5 of a 4 KiB namespace. The range ends well
// inside the patterned area, so a request reaching too far on either side shows up as changed
// bytes.
constexpr uint64_t OFF = 8 << 10, LEN = 16 << 10;

enum class Kind { pci, fabric, block };

// Sends dealloc to the function of the chosen kind, with the features and block shift supplied by
// the test instead of being read from a device.
class DeallocDrive : public TestDrive {
public:
    using TestDrive::TestDrive;
    int dealloc(uint64_t offset, uint64_t length) override {
        switch (kind) {
        case Kind::pci:
            return dealloc_pci_nvme(*this, features, offset, length);
        case Kind::fabric:
            return dealloc_nvme_fabric(*this, features, ns_lba_shift, offset, length);
        case Kind::block:
            return dealloc_block(*this, offset, length);
        }
        return -EINVAL;
    }
    Kind kind = Kind::pci;
    uint64_t features = 0;
    // The namespace's own block shift, kept apart from the drive's lba_shift because the two
    // differ in the fabric case.
    uint32_t ns_lba_shift = 12;
};

// Drive 0 is handed to the module for the PCIe kind, and drive 1 keeps its ordinary node for the
// fabric kind. Tests compare the backing file with a known pattern before and after a request.
class DeallocTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        ASSERT_TRUE(machine.start(2));  // 4 KiB namespaces; drive 0 goes to the module
        instance = machine.hand_over(0, 0);
        ASSERT_GE(instance, 0);
    }
    std::shared_ptr<DeallocDrive> make(Kind kind, uint64_t features, const std::string& guid) {
        const int id = config->create_pd_conf(guid, kind == Kind::block ? qrapi::PDT_GENERIC_BLK
                                                                        : qrapi::PDT_NVME_PCI, 0, 0, 20000);
        auto pd = std::make_shared<DeallocDrive>(machine.server, config->get_pd_conf(id));
        pd->kind = kind;
        pd->features = features;
        if (kind == Kind::pci) {
            // The PCIe request goes to the module by instance, so every drive made this way refers
            // to the one handed over in SetUp.
            pd->instance = instance;
            pd->lba_shift = 12;
        } else if (kind == Kind::fabric) {
            pd->dev_path = "/dev/nvme1n1";
            pd->lba_shift = 9;  // the module's block device view, not the namespace's
            // One range of up to 1 MiB per command, so the 16 KiB request of the tests fits into a
            // single command.
            pd->dsm_max_ranges = 1;
            pd->dsm_max_bytes = 1 << 20;
        }
        pd->state_dirty = true;
        pd->revalidate_state(false);
        settle(*pd);
        return pd;
    }
    // Fills the start of `file` with a pattern.
    static void pattern(const std::string& file) {
        std::vector<uint8_t> p(AREA);
        // The factor 7 is odd, so the bytes run through all 256 values before repeating, and a
        // shifted or repeated block does not pass for an untouched one unless it moved by a
        // multiple of 256.
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
        // The file is created if needed, as the block device test requires, but not truncated, so
        // a drive's backing file keeps its size.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        ::close(fd);
    }
    // What changed in the patterned area: the first and last byte offsets that no longer hold the
    // pattern, and whether every changed byte is `fill`. {0, 0} when nothing changed.
    struct Changed {
        uint64_t begin = 0, end = 0;
        bool all_fill = true;
    };
    static Changed changed(const std::string& file, uint8_t fill) {
        std::vector<uint8_t> p(AREA);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        ::close(fd);
        Changed c;
        bool any = false;
        for (size_t i = 0; i < p.size(); ++i) {
            // A filled byte that happens to equal the pattern counts as unchanged; for zero this
            // is each offset with remainder 73 modulo 256, as 73 * 7 + 1 = 512. The first and last
            // bytes of the tested range do not coincide with either fill, so the bounds stay
            // exact.
            if (p[i] == static_cast<uint8_t>(i * 7 + 1)) continue;
            if (!any) c.begin = i;
            any = true;
            // The end is one past the last changed byte, so it is 0 only when nothing changed.
            c.end = i + 1;
            c.all_fill &= p[i] == fill;
        }
        return c;
    }
    std::string backing(int i) { return machine.drives->drive(i).config().backing_path; }
    bool has(const std::string& text) { return line_of(text) >= 0; }

    int instance = -1;
};

TEST_F(DeallocTest, PciNvmeThroughTheModule) {
    using DR = DriveStorage::DeallocRead;
    constexpr uint64_t DSM = QORIN_NVME_CAP_DSM, ZEROES = QORIN_NVME_CAP_DEALLOC_ZEROES,
                       ONES = QORIN_NVME_CAP_DEALLOC_ONES;
    struct Case {
        const char* what;
        uint64_t features;
        bool missing;
        DR reads;
        int rc;
        bool deallocated;
        uint8_t fill;
        const char* message;  // after "PD<id>"
    };
    // Features decide what the caller is told, and the drive's storage is set to behave the same
    // way. A drive reading 0xFF is refused without a request, whereas undefined contents are
    // deallocated and still answered with -EOPNOTSUPP.
    const Case cases[] = {
        {"missing, checked before the capabilities", 0, true, DR::zeroes, -ENODEV, false, 0,
         ": Cannot dealloc on missing PD"},
        {"no DSM", 0, false, DR::zeroes, -EOPNOTSUPP, false, 0, " does not support DSM"},
        {"reads 0xFF", DSM | ONES, false, DR::ones, -EOPNOTSUPP, false, 0, " reads 0xFF from deallocated LBA"},
        {"undefined: deallocated, then the caller writes zeroes", DSM, false, DR::undefined, -EOPNOTSUPP, true, 0xA5,
         " read behaviour undefined for deallocated LBA"},
        {"reads zero", DSM | ZEROES, false, DR::zeroes, 0, true, 0, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Restored for every row, because an earlier row may have deallocated the range.
        pattern(backing(0));
        machine.drives->drive(0).storage().set_dealloc_read(c.reads);
        auto pd = make(Kind::pci, c.features, "nqn.test:pci" + std::to_string(n++));
        if (c.missing) pd->set_missing();
        EXPECT_EQ(pd->dealloc(OFF, LEN), c.rc) << c.what;
        const Changed ch = changed(backing(0), c.fill);
        if (c.deallocated) {
            EXPECT_EQ(ch.begin, OFF) << c.what;
            EXPECT_EQ(ch.end, OFF + LEN) << c.what;
            EXPECT_TRUE(ch.all_fill) << c.what;
        } else {
            EXPECT_EQ(ch.end, 0u) << c.what;
        }
        if (c.message) {
            EXPECT_TRUE(has("PD" + pd->pdid_str + c.message)) << c.what;
        }
    }

    // A module failure is returned as it is.
    machine.drives->drive(0).set_removed(true);
    // This drive object is not marked missing, so -ENODEV comes from the module's answer and the
    // log line differs from the one in the table.
    auto pd = make(Kind::pci, DSM | ZEROES, "nqn.test:gone");
    EXPECT_EQ(pd->dealloc(OFF, LEN), -ENODEV);
    EXPECT_TRUE(log.contains("PD" + pd->pdid_str + ": Failed to dealloc"));
}

TEST_F(DeallocTest, MisalignedPciRangeIsABugcheck) {
    auto pd = make(Kind::pci, QORIN_NVME_CAP_DSM | QORIN_NVME_CAP_DEALLOC_ZEROES, "nqn.test:pci");
    // The bugcheck ends the process, so each call runs in a child whose exit code is checked.
    // Offset 8704 and then length 15872 are not multiples of 4096.
    EXPECT_EXIT(pd->dealloc(OFF + 512, LEN), testing::ExitedWithCode(231), "");
    EXPECT_EXIT(pd->dealloc(OFF, LEN - 512), testing::ExitedWithCode(231), "");
}

// The namespace has 4 KiB blocks while the drive's own shift is 9: exactly the bytes asked for go.
TEST_F(DeallocTest, FabricConvertsWithTheNamespaceBlockSize) {
    const uint64_t features = QORIN_NVME_CAP_DSM | QORIN_NVME_CAP_DEALLOC_ZEROES;
    pattern(backing(1));
    auto pd = make(Kind::fabric, features, "nqn.test:fabric");
    // With shift 12 the request is 4 blocks from block 2. The drive's shift of 9 would give 32
    // blocks from block 16, which on this namespace starts at 64 KiB, outside the wanted range.
    ASSERT_EQ(pd->dealloc(OFF, LEN), 0);
    const Changed ch = changed(backing(1), 0);
    EXPECT_EQ(ch.begin, OFF);
    EXPECT_EQ(ch.end, OFF + LEN);
    EXPECT_TRUE(ch.all_fill);
    EXPECT_EQ(machine.drives->drive(1).dsm_commands(), std::vector<uint32_t>{1});

    // Honours what deallocated blocks read as on the node's path too.
    pattern(backing(1));
    machine.drives->drive(1).storage().set_dealloc_read(DriveStorage::DeallocRead::undefined);
    pd->features = QORIN_NVME_CAP_DSM;
    EXPECT_EQ(pd->dealloc(OFF, LEN), -EOPNOTSUPP);
    EXPECT_TRUE(changed(backing(1), 0xA5).all_fill);

    // The command itself now fails although the features promise support; the error is logged and
    // turned into -EOPNOTSUPP.
    machine.drives->drive(1).fail_command(false, nvme_cmd_dsm, NVME_SC_INTERNAL);
    pd->features = features;
    EXPECT_EQ(pd->dealloc(OFF, LEN), -EOPNOTSUPP) << "the caller writes zeroes instead";
    EXPECT_GE(line_of("Fabric PD" + pd->pdid_str + " reports supporting DSM but dealloc returns "), 0);

    pd->set_missing();
    EXPECT_EQ(pd->dealloc(OFF, LEN), -ENODEV);
    EXPECT_TRUE(log.contains("Cannot dealloc missing PD"));
}

TEST_F(DeallocTest, BlockKindsDiscardOnTheDevice) {
    const std::string file = machine.root + "/dev/blk0";
    pattern(file);
    // Extends the file to 1 MiB, leaving the pattern in its first 64 KiB.
    ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
    auto pd = make(Kind::block, 0, "file:/dev/blk0");
    pd->dev_path = "/dev/blk0";
    int calls = 0;
    // The observer refers to a local counter, so it has to be removed before the test returns.
    qorin_pd_set_bdev_io_observer([&](int32_t, uint64_t, uint64_t) { ++calls; });

    EXPECT_EQ(pd->dealloc(OFF, LEN), -EOPNOTSUPP) << "no discard limit";
    // Without a limit the request is refused before any I/O reaches the device.
    EXPECT_EQ(calls, 0);

    pd->dsm_max_bytes = 4096;
    EXPECT_EQ(pd->dealloc(OFF, LEN), 0);
    qorin_pd_set_bdev_io_observer({});
    // The 16 KiB request is seen as one call even though the limit is 4096 bytes.
    EXPECT_EQ(calls, 1);
    const Changed ch = changed(file, 0);
    EXPECT_EQ(ch.begin, OFF);
    EXPECT_EQ(ch.end, OFF + LEN);
    EXPECT_TRUE(ch.all_fill);
}

// Both kinds report success without deallocating, and only their log lines tell them apart.
TEST_F(PDTest, MdAndFakeKindsAnswerZero) {
    auto pd = make_drive();
    EXPECT_EQ(dealloc_md(*pd), 0);
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd->pd_id) + " MD not supports dealloc"));
    EXPECT_EQ(dealloc_fake(*pd), 0);
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd->pd_id) + " supports fake dealloc"));
}

}  // namespace
}  // namespace pd_test
