// Metadata headers and payloads on emulated NVMe drives (through the kernel module's requests) and
// on a file (through the block path), the check of a drive's metadata against the running
// configuration, and the configuration copies a commit writes.
#include "server/pd/qorin_internal_io.h"

#include "server/config/foreign_config.h"
#include "server/config/metadata_headers.h"
#include "server/config/metadata_layout.h"

#include "tests/server/pd/pd_io_drives.h"
#include "tests/support/sim_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace pd_test {
namespace {

constexpr uint64_t DRIVE_BYTES = 128ull << 20;
// The last 64 MiB of the 128 MiB are kept out of the data area, which leaves 131072 sectors.
constexpr uint64_t NR_SECTS = (DRIVE_BYTES - (64ull << 20)) / 512;
// First byte after the data, at 64 MiB. Metadata headers sit at fixed distances from here.
constexpr uint64_t S = NR_SECTS * 512;

// Runs the drive code against a simulated machine with four drives and a root directory of its
// own. Tests reach a drive through PciDrive, or a plain file through FileDrive, and share the
// configuration singleton held in `config`.
class PDMachineTest : public testing::Test {
protected:
    void SetUp() override {
        machine.drives_config.drive_bytes = DRIVE_BYTES;
        ASSERT_TRUE(machine.make_daemon_dirs());
        ASSERT_TRUE(machine.start(DRIVES));
        // Handing drive i over as instance i lets the tests use one index for both.
        for (int i = 0; i < DRIVES; ++i) ASSERT_EQ(machine.hand_over(i, i), i);
        load();
        // The global points into this fixture, so TearDown has to clear it before `page` is
        // destroyed.
        g_shared_ipc = &page;
    }
    void TearDown() override {
        g_shared_ipc = nullptr;
        // A test's observer may capture locals by reference; left installed, it would be called on
        // later block I/O after they are gone.
        qorin_pd_set_bdev_io_observer({});
    }
    // Also called after restart_singletons(), when the old pointer no longer stands for the
    // current configuration.
    void load() {
        config = QorinConfig::get_instance();
        ASSERT_TRUE(config);
    }
    // Drive `i` of the machine under a record of `guid`, in the state its flags give; no check ran.
    std::shared_ptr<PciDrive> pci(int i, const std::string& guid, uint32_t flags = 0) {
        auto pd = kind_drive<PciDrive>(*config, flags, NR_SECTS, guid, machine.server, qrapi::PDT_NVME_PCI);
        // The instance picks the simulated drive and the guid picks the record. Two objects can
        // thus address the same drive, which the tests use to write with one and check with
        // another.
        pd->instance = i;
        return pd;
    }
    std::shared_ptr<FileDrive> file_drive() {
        std::filesystem::create_directories(machine.root + "/dev");
        const int fd = ::open((machine.root + "/dev/blk0").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // Gives the file its full size so that the area from S on exists; bytes never written read
        // as zero.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(DRIVE_BYTES)), 0);
        ::close(fd);
        auto pd = kind_drive<FileDrive>(*config, 0, NR_SECTS, "file:blk0");
        // Named without the machine's root, under which the file was created above.
        pd->dev_path = "/dev/blk0";
        return pd;
    }
    // The current configuration as a drive copy with `epoch`.
    std::pair<qorin_meta_config_hdr, std::string> copy_of(uint64_t epoch, const qrapi::QorinConfig* conf = nullptr) {
        qrapi::QorinConfig c = conf ? *conf : config->stored();
        // The epoch goes into the configuration before it is serialized, so that payload and
        // header carry the same one. The length and CRC are then taken from the serialized bytes.
        c.set_config_epoch(epoch);
        std::pair<qorin_meta_config_hdr, std::string> out;
        c.SerializeToString(&out.second);
        out.first.init(c.config_ver(), epoch, out.second.size(), qorin_meta_crc(out.second.data(), out.second.size()));
        return out;
    }
    // A valid header with the running configuration's uuid, which is what marks a drive as
    // belonging to this system.
    qorin_meta_hdr_v2 own_hdr() {
        qorin_meta_hdr_v2 h;
        h.init(config->uuid().first, config->uuid().second);
        return h;
    }

    static constexpr int DRIVES = 4;
    SimMachine machine;
    LogCapture log;
    std::shared_ptr<QorinConfig> config;
    SharedIPC page{};
};

TEST_F(PDMachineTest, HeadersAndPayloadsRoundTrip) {
    // The same steps run on both kinds of drive, so the kernel request path and the block path
    // must behave alike.
    std::vector<std::shared_ptr<IoDrive>> drives = {pci(0, "nqn.test:rt"), file_drive()};
    for (auto& pd : drives) {
        SCOPED_TRACE(pd->pdid_str);
        // A configuration copy on a drive flagged for a header rewrite: the metadata header comes first.
        std::string payload(10000, 'c');
        // One odd byte in a uniform payload, so that data read back from a shifted position would
        // not compare equal.
        payload[17] = 'x';
        qorin_meta_config_hdr chdr;
        chdr.init(9, 5, payload.size(), qorin_meta_crc(payload.data(), payload.size()));
        pd->transient_flags |= qrapi::PDTF_REWRITE_HDR;
        // With the flag set, this one call writes the metadata header as well as the copy, then
        // clears the flag. The reads below look for both headers.
        ASSERT_EQ(pd->internal_write_meta(chdr, payload.data(), 0), 0);
        EXPECT_FALSE(pd->transient_flags & qrapi::PDTF_REWRITE_HDR);
        qorin_meta_hdr_v2 mhdr{};
        ASSERT_EQ(pd->internal_read_meta_hdr(mhdr, 0), 0);
        const auto want = own_hdr();
        EXPECT_EQ(std::memcmp(&mhdr, &want, sizeof(mhdr)), 0);
        qorin_meta_config_hdr cback{};
        ASSERT_EQ(pd->internal_read_meta_hdr(cback, 0), 0);
        std::string out;
        ASSERT_EQ(pd->internal_read_meta(cback, out), 0);
        EXPECT_EQ(out, payload);

        // An allocation record in slot 1 with its payload below S.
        std::string alloc(5000, 'a');
        qorin_meta_alloc_hdr ahdr;
        // The payload offset is relative to S, so -(1 << 20) puts the payload 1 MiB before it,
        // inside the last data sectors.
        ahdr.init(3, -(1 << 20), alloc.size(), qorin_meta_crc(alloc.data(), alloc.size()), 1 << 20, 0);
        ASSERT_EQ(pd->internal_write_meta(ahdr, alloc.data(), 1), 0);
        qorin_meta_alloc_hdr aback{};
        ASSERT_EQ(pd->internal_read_meta_hdr(aback, 1), 0);
        ASSERT_EQ(pd->internal_read_meta(aback, out), 0);
        EXPECT_EQ(out, alloc);

        // A payload that no longer matches its CRC leaves nothing with the caller.
        std::string garbage(4096, 'g');
        // Overwrites the first 4096 of the 10000 payload bytes. The header on the drive stays
        // valid, so the read fails on the payload's CRC, and `out`, which still held the
        // allocation payload, must be emptied.
        ASSERT_EQ(pd->internal_write(garbage.data(), S + QORIN_META_CONFIG_PAYLOAD_OFFSET, garbage.size()), 0);
        EXPECT_EQ(pd->internal_read_meta(cback, out), -EBADMSG);
        EXPECT_TRUE(out.empty());
        // A header changed after sealing.
        cback.epoch = 6;
        // Headers are written as given, without a new checksum, so the mismatch shows up on
        // reading.
        ASSERT_EQ(pd->internal_write_meta_hdr(cback, 0), 0);
        EXPECT_EQ(pd->internal_read_meta_hdr(cback, 0), -EBADMSG);
        // Neither failed read has changed the drive's state; that is left to check_metadata.
        EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    }
}

TEST_F(PDMachineTest, HeaderFieldsNamingNoPayloadAreRefusedUnread) {
    auto pd = file_drive();
    int reads = 0;
    // The observer sees block I/O, which is why this test uses the file drive. It counts requests
    // of any type.
    qorin_pd_set_bdev_io_observer([&](int32_t, uint64_t, uint64_t) { ++reads; });
    qorin_meta_config_hdr big, moved;
    // 2 MiB of payload, starting after the header at S, would run into the allocation headers at S
    // + 2 MiB.
    big.init(9, 1, 2 << 20, 0);
    moved.init(9, 1, 100, 0);
    // A configuration payload has one fixed place, so a header naming another is refused even
    // though 100 bytes would fit.
    moved.payload_offset = 4096;
    qorin_meta_alloc_hdr v4, v1, before_drive;
    // One byte longer than the 1 MiB given for it.
    v4.init(1, -(1 << 20), (1 << 20) + 1, 0, 1 << 20, 0);
    v1.init(1, 0x202000, 0x1EFF001, 0, 0, 0);
    v1.version = 1;
    // Relative to S, this offset comes out at byte -4096, before the start of the drive.
    before_drive.init(1, -static_cast<int64_t>(S) - 4096, 4096, 0, 1 << 20, 0);
    // Starts non-empty so that the check below proves a refusal clears the caller's string.
    std::string out = "kept?";
    EXPECT_EQ(pd->internal_read_meta(big, out), -EBADMSG);
    EXPECT_EQ(pd->internal_read_meta(moved, out), -EBADMSG);
    EXPECT_EQ(pd->internal_read_meta(v4, out), -EBADMSG);
    EXPECT_EQ(pd->internal_read_meta(v1, out), -EBADMSG);
    EXPECT_EQ(pd->internal_read_meta(before_drive, out), -EBADMSG);
    EXPECT_TRUE(out.empty());
    // The refusals rest on the header fields alone; no length or offset from a bad header may
    // reach the drive.
    EXPECT_EQ(reads, 0);
}

TEST(PDMetadataDeathTest, OnlyTheKnownSlotsExist) {
    // Allocation headers have slots 0 and 1, configuration headers just slot 0. An unknown slot
    // ends the process instead of giving an offset that would hit other metadata.
    EXPECT_EXIT(QorinPhysicalDrive::get_hdr_offset<qorin_meta_alloc_hdr>(2), testing::ExitedWithCode(231), "");
    EXPECT_EXIT(QorinPhysicalDrive::get_hdr_offset<qorin_meta_config_hdr>(1), testing::ExitedWithCode(231), "");
    EXPECT_EQ(QorinPhysicalDrive::get_hdr_offset<qorin_meta_alloc_hdr>(1), (2u << 20) + 4096);
}

TEST_F(PDMachineTest, CheckMetadataDecides) {
    // The order matters: these values index `want` at the end of the test.
    enum Outcome { keep, rewrite, offline, foreign };
    // A known epoch with room below and above it for the older and newer copies.
    config->mutable_stored()->set_config_epoch(10);
    const uint64_t r = 10;
    auto v1 = [&](uint32_t legacy, uint64_t version, bool own, bool good_crc) {
        qorin_meta_hdr_v1 h{};
        std::memcpy(h.magic, QORIN_META_MAGIC, sizeof(h.magic));
        h.legacy_word = legacy;
        h.version = version;
        h.uuid_high = own ? config->uuid().first : 77;
        h.uuid_low = own ? config->uuid().second : 88;
        // The CRC covers the bytes before its own field, so it must be computed last. Adding 1
        // gives a header that is wrong in nothing but its checksum.
        h.crc = qorin_meta_crc(&h, offsetof(qorin_meta_hdr_v1, crc)) + (good_crc ? 0 : 1);
        return h;
    };
    // The outcomes depend on the fields in turn: a legacy word of 1 asks for a rewrite, version 3
    // takes the drive offline, and a bad checksum is a rewrite here although it is offline for a
    // v2 header.
    auto put_v1 = [&](IoDrive& w, uint32_t legacy, uint64_t version, bool own, bool good_crc) {
        const auto h = v1(legacy, version, own, good_crc);
        ASSERT_EQ(w.internal_write(&h, S, sizeof(h)), 0);
    };
    struct Case {
        const char* name;
        bool accept;
        std::function<void(IoDrive&)> lay;
        Outcome outcome;
    };
    // Lays down this system's header and a copy with the given epoch. A copy newer than the
    // running epoch is rewritten just like an older one: the running configuration is not replaced
    // from the drive.
    auto with_copy = [&](uint64_t epoch) {
        return [this, epoch](IoDrive& w) {
            auto [h, p] = copy_of(epoch);
            ASSERT_EQ(w.internal_write_meta_hdr(own_hdr(), 0), 0);
            ASSERT_EQ(w.internal_write_meta(h, p.data(), 0), 0);
        };
    };
    const Case cases[] = {
        {"no magic, accepted", true, [](IoDrive&) {}, rewrite},
        {"no magic", false, [](IoDrive&) {}, offline},
        {"bad v2 checksum", false,
         [&](IoDrive& w) {
             // Changed after init, so the stored checksum no longer fits.
             auto h = own_hdr();
             h.reserved1 = 1;
             ASSERT_EQ(w.internal_write_meta_hdr(h, 0), 0);
         },
         offline},
        {"another system", false,
         [&](IoDrive& w) {
             // The checksum is valid and just the uuid differs, so this is foreign and not
             // damaged.
             qorin_meta_hdr_v2 h;
             h.init(1, 2);
             ASSERT_EQ(w.internal_write_meta_hdr(h, 0), 0);
         },
         foreign},
        {"config header checksum", false,
         [&](IoDrive& w) {
             // A good copy goes down first and its header is then replaced by one altered after
             // sealing, so the payload is still sound and the header alone is at fault.
             with_copy(r)(w);
             auto [h, p] = copy_of(r);
             h.time ^= 1;
             ASSERT_EQ(w.internal_write_meta_hdr(h, 0), 0);
         },
         rewrite},
        {"payload checksum", false,
         [&](IoDrive& w) {
             with_copy(r)(w);
             ASSERT_EQ(w.internal_write("zz", S + QORIN_META_CONFIG_PAYLOAD_OFFSET, 2), 0);
         },
         rewrite},
        {"parse failure", false,
         [&](IoDrive& w) {
             const std::string bad = "\xff\xff\xff\xff";
             qorin_meta_config_hdr h;
             // Length and CRC match these bytes, so the check gets past them and fails in parsing.
             h.init(9, r, bad.size(), qorin_meta_crc(bad.data(), bad.size()));
             ASSERT_EQ(w.internal_write_meta_hdr(own_hdr(), 0), 0);
             ASSERT_EQ(w.internal_write_meta(h, bad.data(), 0), 0);
         },
         rewrite},
        {"older epoch", false, with_copy(r - 1), rewrite},
        {"newer epoch", false, with_copy(r + 1), rewrite},
        {"equal epoch", false, with_copy(r), keep},
        {"v1 up to 1.2.2", false,
         [&](IoDrive& w) { put_v1(w, 1, 1, true, true); }, rewrite},
        {"v1 unknown version", false,
         [&](IoDrive& w) { put_v1(w, 0, 3, true, true); }, offline},
        {"v1 bad checksum", false,
         [&](IoDrive& w) { put_v1(w, 0, 1, true, false); }, rewrite},
        {"v1 another system", false,
         [&](IoDrive& w) { put_v1(w, 0, 1, false, true); }, foreign},
        {"v1 ours, copy current", false,
         [&](IoDrive& w) {
             // The copy has to go first, because with_copy puts a v2 header at S. The v1 header
             // then replaces that one, while the configuration copy behind it stays readable.
             with_copy(r)(w);
             put_v1(w, 0, 1, true, true);
         },
         keep},
    };
    auto writer = pci(0, "nqn.test:writer");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the headers and the copy of the previous case, which share the same drive. The
        // two cases without magic lay down nothing and rely on this.
        ASSERT_EQ(writer->internal_write_zero(S, 2 << 20), 0);
        c.lay(*writer);
        // Shared by all rounds, so it has to be cleared or a rewrite in one case would show up in
        // the next.
        config->meta_rewrite_needed = false;
        auto pd = pci(0, "nqn.test:check" + std::to_string(n++));
        pd->fake = false;
        pd->check_metadata(c.accept);
        const bool rewritten = (pd->transient_flags & qrapi::PDTF_REWRITE_HDR) != 0;
        EXPECT_EQ(rewritten, c.outcome == rewrite);
        EXPECT_EQ(config->meta_rewrite_needed, c.outcome == rewrite);
        // Keep and rewrite end in the same state; the flag tested above is what tells them apart.
        const qrapi::PhysicalDriveState want[] = {qrapi::PDS_UNCONFIGURED_GOOD, qrapi::PDS_UNCONFIGURED_GOOD,
                                                  qrapi::PDS_OFFLINE, qrapi::PDS_FOREIGN};
        EXPECT_EQ(pd->state, want[c.outcome]);
        EXPECT_EQ(config->get_pd_conf(pd->pd_id).flags(), pd->flags);
    }
}

// A commit on four drives, a fresh start that finds the copies, a drive whose copy fell behind,
// and a drive of another system.
// A configuration copy holds nothing of its drive and may outlast it; it writes while the drive's
// life goes on, and sends nothing once that life is over (the drive went, or its object is gone),
// whatever has the drive's number in the module by then.
TEST_F(PDMachineTest, AConfigurationCopySendsNothingOnceItsDrivesLifeIsOver) {
    enum End { NONE, GONE, DROPPED };
    for (End end : {NONE, GONE, DROPPED}) {
        SCOPED_TRACE(end);
        auto pd = pci(0, "nqn.test:copy" + std::to_string(end));
        // Epochs 10, 11 and 12, one for each round, so that the header found on the drive tells
        // which round wrote it.
        const auto [hdr, payload] = copy_of(10 + end);
        // Built inside a lambda so that the view and the temporary shared pointer are gone before
        // the drive is; otherwise they could keep it alive in the DROPPED round.
        const MetaConfigCopy copy = [&, &hdr = hdr, &payload = payload] {
            const MetaConfigDrive view = meta_config_drive(std::shared_ptr<QorinPhysicalDrive>(pd));
            return view.prepare_copy(hdr, std::make_shared<const std::string>(payload));
        }();
        if (end == GONE) pd->set_missing();
        if (end == DROPPED) {
            const std::weak_ptr<PciDrive> held = pd;
            pd.reset();
            EXPECT_TRUE(held.expired()) << "the copy keeps no reference";
        }
        EXPECT_EQ(copy.write().rc, end == NONE ? 0 : -ENODEV);
        // The simulated drive itself is still there under instance 0, so a new object can read
        // what really reached it.
        auto reader = pci(0, "nqn.test:reader" + std::to_string(end));
        qorin_meta_config_hdr on_drive{};
        ASSERT_EQ(reader->internal_read_meta_hdr(on_drive, 0), 0);
        // After the other two rounds the drive must still hold epoch 10 from the first. NONE
        // therefore has to run first: without its copy there would be no valid header to read.
        EXPECT_EQ(on_drive.epoch == hdr.epoch, end == NONE);
    }
}

TEST_F(PDMachineTest, CommitWritesTheCopiesThatTheNextStartChecks) {
    // Makes one object for each simulated drive, reusing the record whose guid matches. After the
    // restart the drives thus get the records saved by the first run and not new ones.
    auto drives_of = [&](bool check) {
        std::vector<std::shared_ptr<QorinPhysicalDrive>> out;
        for (int i = 0; i < DRIVES; ++i) {
            const std::string guid = "nqn.test:member" + std::to_string(i);
            const auto& records = config->stored().pd_map_v3();
            int id = -1;
            for (const auto& [rid, rec] : records)
                if (rec.guid() == guid) id = static_cast<int>(rid);
            if (id < 0) id = config->create_pd_conf(guid, qrapi::PDT_NVME_PCI, 0, 0, 20000);
            auto pd = std::make_shared<PciDrive>(machine.server, config->get_pd_conf(id));
            pd->nr_sects = NR_SECTS;
            pd->lba_shift = 12;
            pd->instance = i;
            // A fake drive skips the metadata check, which the first run needs because nothing has
            // been written to its drives yet.
            pd->fake = !check;
            pd->state_dirty = true;
            pd->revalidate_state(false);  // with `check`, the drive's metadata is checked here
            out.push_back(pd);
        }
        return out;
    };
    auto drives = drives_of(false);
    for (auto& pd : drives) pd->post_init(true, true);  // new drives: header and copy on the next write
    ASSERT_EQ(config->write(&drives, false), 0);
    EXPECT_TRUE(std::filesystem::exists(machine.root + "/etc/qorin.conf"));
    // Read after the write, so that it is the epoch the copies were given.
    const uint64_t first = config->stored().config_epoch();
    for (auto& pd : drives) {
        qorin_meta_config_hdr h{};
        ASSERT_EQ(pd->internal_read_meta_hdr(h, 0), 0);
        EXPECT_EQ(h.epoch, first);
        EXPECT_FALSE(pd->transient_flags & qrapi::PDTF_REWRITE_HDR);
    }
    // A change written while drive 3 was away leaves it one epoch behind.
    config->changed = true;
    std::vector<std::shared_ptr<QorinPhysicalDrive>> three(drives.begin(), drives.begin() + 3);
    ASSERT_EQ(config->write(&three, false), 0);
    const uint64_t second = config->stored().config_epoch();
    ASSERT_EQ(second, first + 1);

    // A fresh start: everything is loaded again from the root and the drives are checked.
    drives.clear();
    three.clear();
    // The drives and this pointer are released before the singletons restart, so the test holds on
    // to nothing from the first run.
    config.reset();
    machine.restart_singletons();
    load();
    ASSERT_EQ(config->stored().config_epoch(), second);
    drives = drives_of(true);
    for (int i = 0; i < DRIVES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drives[i]->state, qrapi::PDS_UNCONFIGURED_GOOD);
        // Drive 3 still has the copy with epoch `first`, so it alone is flagged; the other three
        // match `second`.
        EXPECT_EQ((drives[i]->transient_flags & qrapi::PDTF_REWRITE_HDR) != 0, i == 3);
    }
    EXPECT_TRUE(config->meta_rewrite_needed);

    // The next write copies to drive 3 only, without a new epoch: a write to another would fail.
    for (int i = 0; i < 3; ++i) machine.drives->drive(i).faults().fail_always(0x01, 0x0281);
    EXPECT_EQ(config->write(&drives, false), 0);
    for (int i = 0; i < 3; ++i) machine.drives->drive(i).faults().fail_always(0x01, 0);
    EXPECT_EQ(config->stored().config_epoch(), second);
    qorin_meta_config_hdr h{};
    ASSERT_EQ(drives[3]->internal_read_meta_hdr(h, 0), 0);
    EXPECT_EQ(h.epoch, second);

    // Drive 3 goes to another system, which writes its own header and copy there.
    qrapi::QorinConfig other = config->stored();
    other.set_uuid_high(0xAAAA);
    other.set_uuid_low(0xBBBB);
    // Epoch 3 is unrelated to this system's epochs; the differing uuid decides before epochs are
    // compared.
    auto [oh, op] = copy_of(3, &other);
    qorin_meta_hdr_v2 ohdr;
    ohdr.init(0xAAAA, 0xBBBB);
    auto& d3 = *drives[3];
    // Written piece by piece to leave exactly what the other system would have left. It must
    // happen before the check below, since writes are refused once the drive is foreign.
    ASSERT_EQ(d3.internal_write_meta_hdr(ohdr, 0), 0);
    ASSERT_EQ(d3.internal_write_meta_hdr(oh, 0), 0);
    ASSERT_EQ(d3.internal_write(op.data(), S + QORIN_META_CONFIG_PAYLOAD_OFFSET, op.size()), 0);
    EXPECT_FALSE(d3.read_foreign_config());  // not foreign yet
    d3.check_metadata(false);
    ASSERT_EQ(d3.state, qrapi::PDS_FOREIGN);
    auto foreign = d3.read_foreign_config();
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->conf().uuid_low(), 0xBBBBu);
    // A foreign drive is not written by this system.
    EXPECT_EQ(d3.internal_write_meta_hdr(own_hdr(), 0), -EACCES);
}

}  // namespace
}  // namespace pd_test
