// NVMe-oF namespaces on the simulated machine: the stand-in presents two connected remote
// namespaces (--fabric-drives 2) whose controllers know this host by the configuration's uuid, as
// the host connected with it. The second namespace is formatted with 4096-byte blocks.
#include "server/pd/nvme_fabric_drive.h"

#include "server/pd/reservation_commands.h"

#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_le_fields.h"

#include "tests/server/pd/pd_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pd_test {
namespace {

// Checks a drive reached over NVMe-oF through its life: bring-up, internal I/O, loss of the
// reservation to another host and destruction. make() builds a bare drive for tests that call
// do_init themselves, while create() takes it through the complete bring-up. Results are mostly
// read from the far side: keys from the reservation report, stored bytes from the emulated
// namespace, and the module's block device from blk_cache_drops, which is -1 when there is none.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t OTHER_HOST = 0x77;
constexpr uint64_t OTHER_KEY = 0x22;

class FabricTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        machine.drives_config.fabric_drives = 2;
        machine.drives_config.drive_bytes = 256 * MiB;
        machine.drives_config.lba_shift = 0;
        ASSERT_TRUE(machine.start(0));
        // The controllers must know this host by the same id before a drive registers, so it is
        // derived from the uuid text and set here for both.
        NvmeHostId me{};
        ASSERT_TRUE(nvme_host_id_from_text(config->uuid_str(), me));
        for (size_t j = 0; j < 2; ++j) machine.drives->fabric_drive(j).set_host_id(me);
    }

    EmulatedNvmeDrive& remote(size_t j) { return machine.drives->fabric_drive(j); }
    std::shared_ptr<NVMeFabricDrive> make(const std::string& guid) {
        const int id = config->create_pd_conf(guid, qrapi::PDT_NVME_FABRIC, 0, 0, 20000);
        return std::make_shared<NVMeFabricDrive>(machine.server, config->get_pd_conf(id));
    }
    // Brought up as a drive creation that writes its header anew: registered, holding Write Exclusive.
    std::shared_ptr<QorinPhysicalDrive> create(size_t j) {
        const int id = config->create_pd_conf(remote(j).wwid(), qrapi::PDT_NVME_FABRIC, 0, 0, 20000);
        return QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id),
                                          QorinPhysicalDrive::PDCM_NEW_REWRITE);
    }
    // The keys registered on namespace j, read through its node (extended report).
    std::vector<uint64_t> registered_keys(size_t j) {
        std::vector<uint8_t> buf(RESV_REPORT_BYTES);
        // The node is named after the emulated drive's own index, so the report does not depend on
        // a drive object and also works after its destruction.
        const std::string node = "/dev/nvme" + std::to_string(remote(j).config().index) + "n1";
        EXPECT_EQ(qorin_os_nvme_resv_report(node, 1, buf.data(), RESV_REPORT_BYTES, true), 0);
        std::vector<uint64_t> keys;
        const uint16_t n = nvme_le16_at(&buf[5]);
        // In the extended report the key is at byte 8 of an entry, ahead of the longer host id; in
        // the standard report it is at byte 16.
        for (uint16_t i = 0; i < n && i < RESV_EXT_ENTRIES_MAX; ++i)
            keys.push_back(nvme_le64_at(&buf[RESV_EXT_HEADER + i * RESV_EXT_ENTRY + 8]));
        return keys;
    }
    uint64_t my_key() { return config->uuid().second; }
};

TEST_F(FabricTest, WwidNotInTheHostsTreeLeavesTheDriveMissingQuietly) {
    auto pd = make("eui.00000000deadbeef");
    // Drops the lines from building the drive, so that the loop below judges those of do_init
    // alone.
    log.clear();
    EXPECT_LT(pd->do_init(), 0);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    EXPECT_EQ(pd->instance, -1);
    // The state event is the drive's only word.
    for (const CapturedLine& line : log.lines()) {
        if (line.text.find("state has transitioned") == std::string::npos) {
            EXPECT_LT(line.level, spdlog::level::warn) << line.text;
        }
    }
}

TEST_F(FabricTest, InitRegistersAndCreatesTheBlockDevice) {
    auto pd = make(remote(1).wwid());
    ASSERT_EQ(pd->do_init(), 0);
    EXPECT_EQ(pd->dev_path, "/dev/nvme1n1");
    EXPECT_EQ(pd->active_nsid, 1);
    EXPECT_EQ(pd->model, "Qorin Emulated Remote NVMe");
    EXPECT_EQ(pd->instance, pd->pd_id);
    EXPECT_EQ(pd->lba_shift, 9u) << "the module's block device is used in 512-byte sectors";
    EXPECT_EQ(pd->ns_lba_shift, 12u);
    // 256 MiB less the 64 MiB metadata area leaves 192 MiB, or 393,216 sectors of 512 bytes,
    // although the namespace itself counts in blocks of 4096.
    EXPECT_EQ(pd->nr_sects, (256 - 64) * MiB / 512);
    EXPECT_EQ(registered_keys(1), std::vector<uint64_t>{my_key()});
    // 0 means that the device exists and its cache has not been dropped yet.
    EXPECT_EQ(machine.sim->requests().blk_cache_drops(pd->pd_id), 0) << "the module's block device exists";
}

TEST_F(FabricTest, InternalIoRoundTripsThroughTheNodeAndDeallocatesInNamespaceBlocks) {
    for (size_t j : {0u, 1u}) {
        auto pd = create(j);
        ASSERT_TRUE(pd);
        ASSERT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD) << j;
        std::vector<char> out(12288), in(12288);
        // Adding j makes the pattern differ between the two namespaces, so data that landed on the
        // wrong one would be noticed.
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + j);
        ASSERT_EQ(pd->internal_write(out.data(), 8192, out.size()), 0) << j;
        ASSERT_EQ(pd->internal_read(in.data(), 8192, in.size()), 0) << j;
        EXPECT_EQ(in, out) << j;
        // What landed on the namespace, read the module's way.
        qorin_internal_req req{0, QORIN_IIO_READ, 0, 8192, 4096};
        std::vector<uint8_t> stored(4096);
        // Asks the emulated namespace itself and not the drive under test, so a write and a read
        // that are wrong in the same way cannot hide each other.
        ASSERT_EQ(remote(j).internal_io(req, stored.data()), 0);
        EXPECT_EQ(std::memcmp(stored.data(), out.data(), 4096), 0) << j;

        // With 4096-byte blocks this range is block 2 with a count of 1. Offset and length are
        // multiples of 4096, so they fit whole blocks.
        const int rc = pd->dealloc(8192, 4096);
        // -95 is EOPNOTSUPP on Linux and is accepted too, but the deallocate command must have
        // reached the namespace exactly once either way.
        EXPECT_TRUE(rc == 0 || rc == -95) << rc;
        ASSERT_EQ(remote(j).dsm_commands().size(), 1u) << j;
        ASSERT_EQ(pd->internal_read(in.data(), 8192, in.size()), 0);
        EXPECT_EQ(std::vector<char>(in.begin(), in.begin() + 4096), std::vector<char>(4096, 0)) << j;
        EXPECT_EQ(std::vector<char>(in.begin() + 4096, in.end()), std::vector<char>(out.begin() + 4096, out.end()))
            << "only the range asked for is deallocated";
        EXPECT_EQ(pd->internal_flush(), 0);
    }
}

TEST_F(FabricTest, PreemptedWriteTurnsIntoReservationConflictAndForeign) {
    auto pd = create(0);
    ASSERT_TRUE(pd);
    ASSERT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    remote(0).reserve_by_other_host(OTHER_HOST, OTHER_KEY);
    // Read after the other host has taken over and before the write, so that any increase comes
    // from handling the conflict.
    const int drops = machine.sim->requests().blk_cache_drops(pd->pd_id);
    std::vector<char> out(4096, 'x');
    // -52 is -EBADE on Linux, the reservation conflict, and it turns the drive foreign.
    EXPECT_EQ(pd->internal_write(out.data(), 0, out.size()), -52);
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(pd->flags & qrapi::PDF_FOREIGN);
    EXPECT_GT(machine.sim->requests().blk_cache_drops(pd->pd_id), drops) << "the module's cache is dropped";
}

TEST_F(FabricTest, DestroyingTheDriveUnregistersItsKey) {
    auto pd = create(0);
    ASSERT_TRUE(pd);
    // Kept aside because the drive object is gone when the module is asked about it.
    const int pd_id = pd->pd_id;
    ASSERT_EQ(registered_keys(0), std::vector<uint64_t>{my_key()});
    pd.reset();
    // Not just the reservation but the registration itself must be gone, so the report lists no
    // key at all.
    EXPECT_TRUE(registered_keys(0).empty());
    EXPECT_EQ(machine.sim->requests().blk_cache_drops(pd_id), -1) << "the module's block device is gone";
}

}  // namespace
}  // namespace pd_test
