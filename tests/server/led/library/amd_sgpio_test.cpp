// SATA drives of AMD AHCI controllers lit through SGPIO messages in the em_buffer attribute, with
// the bank state shared through the POSIX shared-memory cache.
#include "server/led/library/amd.h"
#include "server/led/library/amd_sgpio.h"
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_utils.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using ::testing::ElementsAre;

namespace {

using Bytes = std::vector<uint8_t>;

// The three messages, byte by byte as the controller takes them.
Bytes amd_msg(int initiator) {
    // Selects the bank: the initiator goes into the low bits of byte 12, so bank 1 is sent as
    // 0x61. In all three messages byte 2 equals the message's length, 16 here and 20 for the
    // configuration.
    return {0x30, 0, 0x10, 0, 0x40, 0x82, 0xC0, 0, 1, 0, 0, 0, static_cast<uint8_t>(0x60 | initiator), 0, 0, 0};
}
// Both blink generator rates share byte 17, A in the low four bits and B in the high four: rates 7
// and 2 are sent as 0x27.
Bytes cfg_msg(uint8_t rate_a, uint8_t rate_b) {
    return {0x30, 0, 0x14, 0, 0x40, 0x82, 0, 0, 2, 0, 0, 0,
            0, 0, 0x80, 0, 0, static_cast<uint8_t>(rate_a | (rate_b << 4)), 0x21, 0};
}
// One byte for each bay, d0 for bay 0 to d3 for bay 3. The error value sits in the lowest three
// bits and activity in the top three, so the idle triple with activity 5 is 5 << 5 = 0xA0 and an
// error value of 2 is 0x02.
Bytes tx_msg(uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3) {
    return {0x30, 0, 0x10, 0, 0x40, 0x82, 3, 0, 1, 0, 0, 0, d0, d1, d2, d3};
}

bool same_triple(const amd_led_triple& t, uint8_t error, uint8_t locate, uint8_t activity) {
    return t.error == error && t.locate == locate && t.activity == activity;
}

// Whether another open description of the cache could take its lock now, asked from a child so that
// no lock of this process is touched.
bool lock_free_elsewhere(const char* name) {
    // flock belongs to an open file description, and a descriptor inherited through fork would
    // share the parent's lock. The child therefore opens the object anew. Its own lock vanishes
    // when it exits.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = shm_open(name, O_RDWR, 0);
        // A missing object also counts as not lockable, so a true result means that the cache
        // exists and nobody holds it.
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An AHCI controller with eight ports, which form two banks of four. sdb and sdc share bank 0 and
// sdf is in bank 1, so tests can tell effects within a bank from effects across banks. The
// recorded writes are the messages the code under test sent to em_buffer.
class AmdSgpioTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    const SgpioCacheName& cache = m.sgpio_cache();
    FakeEmBuffer em;
    std::string ahci, em_buffer, sdb, sdc, sdf;
    std::string ata[9];

    void SetUp() override {
        m.libahci_em_messages(true);
        // A product name that is none of the IPMI platforms, so that SGPIO is the transport
        // chosen.
        m.product_name("MZ32-AR0-00");
        ahci = m.pci("0000:05:00.0", 0x010601, 0x1022, 0x7901, "ahci");
        // Index 0 stays empty so that the index equals the ATA number; the host number is one
        // lower.
        for (int a = 1; a <= 8; ++a) ata[a] = m.ata_port(ahci, a, a, a - 1);
        // The buffer of the first port's host serves the whole controller, including disks on
        // other ports.
        em_buffer = ahci + "/ata1/host0/scsi_host/host0/em_buffer";
        sdb = m.ata_disk(ata[2], 1, "sdb", 16);  // port_no 2: bay 2 of bank 0
        sdc = m.ata_disk(ata[3], 2, "sdc", 32);  // port_no 3: bay 1 of bank 0
        sdf = m.ata_disk(ata[6], 5, "sdf", 80);  // port_no 6: bay 2 of bank 1
    }

    std::vector<Bytes> sent() const {
        std::vector<Bytes> out;
        for (const FakeEmBuffer::Write& w : em.writes) out.push_back(w.bytes);
        return out;
    }
    // The block stays owned by the context and must not be used after it is freed. Null when no
    // disk has this path.
    static block_device* find_block(led_ctx* ctx, const std::string& path) {
        for (block_device* b : ctx->sys.block)
            if (b->sysfs_path == path) return b;
        return nullptr;
    }
    // A context that has scanned the machine, the banks initialised and the messages forgotten.
    void scan(LedContext& ctx) {
        // A failed ASSERT leaves this helper but not the calling test. The writes are cleared
        // because the first scan on a fresh cache sends the initialisation of both banks.
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        em.writes.clear();
    }
};

// Initialising a bank takes three messages in fixed order: selection, generator configuration,
// then the LED states. The cache outlives the context, so the second scan finds both banks
// initialised and sends nothing; repeating the messages would wipe patterns already shown.
TEST_F(AmdSgpioTest, FirstScanInitialisesEachBankOnceTheNextWritesNothing) {
    {
        LedContext ctx(log);
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        ASSERT_EQ(list_size(&ctx->sys.cntrl), 1u);
        EXPECT_EQ(ctx->sys.cntrl.head->item->cntrl_type, LED_CNTRL_TYPE_AMD);
        EXPECT_EQ(amd_interface, AMD_INTF_SGPIO);
        EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(0, 0), tx_msg(0xA0, 0xA0, 0xA0, 0xA0), amd_msg(1),
                                        cfg_msg(0, 0), tx_msg(0xA0, 0xA0, 0xA0, 0xA0)));
        for (const FakeEmBuffer::Write& w : em.writes) EXPECT_EQ(w.node, em_buffer);
        EXPECT_TRUE(log.contains("  DEBUG: Initializing host 1..4:"));
        EXPECT_TRUE(log.contains("  DEBUG: Initializing host 5..8:"));
        EXPECT_TRUE(log.contains("  DEBUG: \tbuffer: /ata1/host0/scsi_host/host0/em_buffer"));

        // Every disk of the controller goes through the one buffer.
        std::vector<std::string> disks;
        for (block_device* b : ctx->sys.block) {
            disks.push_back(b->sysfs_path);
            EXPECT_EQ(b->cntrl_path, em_buffer);
            EXPECT_EQ(b->send_fn, amd_write);
            EXPECT_EQ(b->flush_fn, do_not_flush);
        }
        EXPECT_THAT(disks, ElementsAre(sdb, sdc, sdf));
        // The cache is held only within an operation.
        EXPECT_EQ(ctx->sgpio_cache, nullptr);
        EXPECT_EQ(ctx->sgpio_cache_fd, -1);
    }
    // All four drives of both banks hold the idle triple with activity 5, the 0xA0 seen in the
    // messages. Entry 2 stays zero, since no port of this machine belongs to it.
    for (size_t bank : {0u, 1u})
        for (const amd_led_triple& t : cache.entry(bank).leds) EXPECT_TRUE(same_triple(t, 0, 0, 5)) << bank;
    EXPECT_TRUE(same_triple(cache.entry(2).leds[0], 0, 0, 0));

    em.writes.clear();
    LedContext again(log);
    ASSERT_EQ(led_scan(again.ctx), LED_STATUS_SUCCESS);
    EXPECT_EQ(list_size(&again->sys.cntrl), 1u);
    EXPECT_TRUE(em.writes.empty());
}

// A bank has two blink generators and its LED message covers all four bays. REBUILD needs rate 7
// and takes A; HOTSPARE needs rate 2, finds A in use and takes B. Its triple then comes from the B
// table, error 6 instead of 2. sdb's 0x02 is sent again from the cache, or the second message
// would switch its pattern off.
TEST_F(AmdSgpioTest, RebuildTakesGeneratorAThenHotspareTakesB) {
    LedContext ctx(log);
    scan(ctx);
    EXPECT_EQ(led_set(ctx.ctx, sdb.c_str(), LED_IBPI_PATTERN_REBUILD), LED_STATUS_SUCCESS);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(7, 0), tx_msg(0xA0, 0xA0, 0x02, 0xA0)));
    em.writes.clear();
    EXPECT_EQ(led_set(ctx.ctx, sdc.c_str(), LED_IBPI_PATTERN_HOTSPARE), LED_STATUS_SUCCESS);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(7, 2), tx_msg(0xA0, 0x06, 0x02, 0xA0)));
    // The attribute holds the last message as written.
    std::string file = m.read(em_buffer).substr(0, 16);
    EXPECT_EQ(Bytes(file.begin(), file.end()), tx_msg(0xA0, 0x06, 0x02, 0xA0));

    amd_sgpio_cache_entry bank0 = cache.entry(0);
    // The entry records the rate and the pattern of each generator, which is how a later call
    // knows what is taken.
    EXPECT_EQ(bank0.blink_gen_a, 7);
    EXPECT_EQ(bank0.ibpi_a, LED_IBPI_PATTERN_REBUILD);
    EXPECT_EQ(bank0.blink_gen_b, 2);
    EXPECT_EQ(bank0.ibpi_b, LED_IBPI_PATTERN_HOTSPARE);
    EXPECT_TRUE(same_triple(bank0.leds[2], 2, 0, 0));
    EXPECT_TRUE(same_triple(bank0.leds[1], 6, 0, 0));

    // The other bank has generators of its own.
    em.writes.clear();
    // LOCATE gets generator A here although both generators of bank 0 are in use.
    EXPECT_EQ(led_set(ctx.ctx, sdf.c_str(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(1), cfg_msg(7, 0), tx_msg(0xA0, 0xA0, 0x42, 0xA0)));
    EXPECT_TRUE(log.contains("   INFO: Setting LOCATE..."));
    EXPECT_TRUE(log.contains("  DEBUG: \tdevice: .../ata6/host5/target5:0:0/5:0:0:0/block/sdf"));
    EXPECT_TRUE(log.contains("  DEBUG: AMD Drive: port 6, ata port 6, drive bay 2, initiator 1"));
}

// The setters change process-wide tables. A pattern set for generator A also sets the B table:
// nonzero error and activity values are raised by 4 and locate is kept, so 3, 1, 2 becomes 7, 1,
// 6.
TEST_F(AmdSgpioTest, BlinkTablesAndTheirSetters) {
    // A rate of 0: no generator, and the triple comes from the B table.
    EXPECT_EQ(led_amd_sgpio_set_blink_rate(LED_IBPI_PATTERN_HOTSPARE, 0), 0);
    LedContext ctx(log);
    scan(ctx);
    EXPECT_EQ(led_set(ctx.ctx, sdb.c_str(), LED_IBPI_PATTERN_HOTSPARE), LED_STATUS_SUCCESS);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(0, 0), tx_msg(0xA0, 0xA0, 0x06, 0xA0)));
    EXPECT_EQ(cache.entry(0).blink_gen_a, 0);

    EXPECT_EQ(led_amd_sgpio_set_blink_pattern(LED_IBPI_PATTERN_PFA, 3, 1, 2), 0);
    EXPECT_TRUE(same_triple(tx_leds_blink_gen_a[LED_IBPI_PATTERN_PFA], 3, 1, 2));
    EXPECT_TRUE(same_triple(tx_leds_blink_gen_b[LED_IBPI_PATTERN_PFA], 7, 1, 6));
    // Only the low 8 bits of each value count.
    EXPECT_EQ(led_amd_sgpio_set_blink_pattern(LED_IBPI_PATTERN_LOCATE, 0x102, 0x201, 0x303), 0);
    EXPECT_TRUE(same_triple(tx_leds_blink_gen_a[LED_IBPI_PATTERN_LOCATE], 2, 1, 3));
    EXPECT_TRUE(same_triple(tx_leds_blink_gen_b[LED_IBPI_PATTERN_LOCATE], 6, 1, 7));
    EXPECT_EQ(led_amd_sgpio_set_blink_rate(LED_IBPI_PATTERN_REBUILD, 0x105), 0);
    EXPECT_EQ(ibpi_pattern[LED_IBPI_PATTERN_REBUILD], 5);
    // The initial triple has an index of its own in the pattern table and can be set like a
    // pattern.
    EXPECT_EQ(led_amd_sgpio_set_blink_pattern(AMD_SGPIO_INIT_TRIPLE, 0, 0, 4), 0);

    // Pattern numbers outside the tables are refused and change nothing.
    auto rates = ibpi_pattern;
    auto table_a = tx_leds_blink_gen_a;
    for (int ibpi : {12, 255, -1}) {
        errno = 0;
        EXPECT_EQ(led_amd_sgpio_set_blink_rate(ibpi, 1), -1) << ibpi;
        EXPECT_EQ(errno, EINVAL);
    }
    // The number has to be checked before it is narrowed: 256 cut to 8 bits would become 0 and
    // pass. errno is cleared beforehand so that EINVAL can come from this call only.
    for (int ibpi : {100, 256, -1}) {
        errno = 0;
        EXPECT_EQ(led_amd_sgpio_set_blink_pattern(ibpi, 1, 1, 1), -1) << ibpi;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ibpi_pattern, rates);
    EXPECT_EQ(memcmp(tx_leds_blink_gen_a.data(), table_a.data(), sizeof(table_a)), 0);
}

// With n = port_no - 1, the initiator is n / 4 and the bay is 3 - n % 4. Port 6 gives n = 5, so
// initiator 1 and bay 2; port 8 gives initiator 1 and bay 0. port_no must be 1 to 8, and the ATA
// number may not exceed 168, the last one with a cache entry.
TEST_F(AmdSgpioTest, DriveLocationAndItsBounds) {
    m.ata_disk(m.ata_port(ahci, 10, 9, 9), 9, "sdj", 144);
    m.ata_disk(m.ata_port(ahci, 11, 0, 10), 10, "sdk", 160);
    m.ata_disk(m.ata_port(ahci, 168, 8, 167), 167, "sdl", 176);
    m.ata_disk(m.ata_port(ahci, 169, 1, 168), 168, "sdm", 192);
    // Two incomplete ports: ata12 has a host but no port_no, and ata13 has a port_no that is not a
    // number.
    m.mkdir(ahci + "/ata12/host11");
    m.write(ahci + "/ata13/ata_port/ata13/port_no", "x\n");
    struct Case {
        std::string path;
        int result;
        int ata_port, port, bay, initiator;
        const char* logged;
    };
    const Case cases[] = {
        {sdf, 0, 6, 6, 2, 1, "AMD Drive: port 6, ata port 6, drive bay 2, initiator 1"},
        {sdb, 0, 2, 2, 2, 0, "AMD Drive: port 2, ata port 2, drive bay 2, initiator 0"},
        {em_buffer, 0, 1, 1, 3, 0, nullptr},
        {ata[8] + "/host7", 0, 8, 8, 0, 1, nullptr},
        {"/sys/block/sdl", 0, 168, 8, 0, 1, nullptr},
        {"/sys/block/sdj", -1, 0, 0, 0, 0, "  ERROR: SGPIO: ata port 10, port 9 lies outside the SGPIO banks"},
        {"/sys/block/sdk", -1, 0, 0, 0, 0, "  ERROR: SGPIO: ata port 11, port 0 lies outside the SGPIO banks"},
        {"/sys/block/sdm", -1, 0, 0, 0, 0, "  ERROR: SGPIO: ata port 169, port 1 lies outside the SGPIO banks"},
        {ahci + "/ata12/host11", -1, 0, 0, 0, 0, "   INFO: Couldn't find 'port_no' for"},
        {ahci + "/ata13/x", -1, 0, 0, 0, 0, nullptr},
        {ahci + "/atax/host1", -1, 0, 0, 0, 0, nullptr},
        {ahci + "/ata3", 1, 0, 0, 0, 0, nullptr},
        {std::string(LedMachine::PCI_ROOT) + "/0000:06:00.0/host1", -1, 0, 0, 0, 0, "   INFO: Couldn't find ata path"},
    };
    LedContext ctx(log);
    for (const Case& c : cases) {
        // The ata directory appears in the resolved device path, not in the /sys/block name, so
        // these paths are resolved first.
        std::string path = c.path.starts_with("/sys/block/") ? led_resolve(c.path) : c.path;
        amd_drive drive;
        drive.ctx = ctx.ctx;
        EXPECT_EQ(_get_amd_sgpio_drive(path, &drive), c.result) << c.path;
        // The location fields in the table count for successful lookups only. A path that ends at
        // the ata directory itself returns 1 rather than -1.
        if (c.result == 0) {
            EXPECT_EQ(drive.ata_port, c.ata_port) << c.path;
            EXPECT_EQ(drive.port, c.port) << c.path;
            EXPECT_EQ(drive.drive_bay, c.bay) << c.path;
            EXPECT_EQ(drive.initiator, c.initiator) << c.path;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.path;
        }
    }
}

// The range is checked before the shared object is opened, so a refused ATA port neither sends a
// message nor creates the cache.
TEST_F(AmdSgpioTest, OutOfRangeEntriesAndShortCachesAreRefused) {
    LedContext ctx(log);
    // Built by hand instead of scanned, so that the write function itself has to refuse the drive.
    cntrl_device cntrl;
    cntrl.cntrl_type = LED_CNTRL_TYPE_AMD;
    cntrl.ctx = ctx.ctx;
    block_device far;
    far.cntrl = &cntrl;
    far.cntrl_path = em_buffer;
    far.sysfs_path = m.ata_disk(m.ata_port(ahci, 169, 1, 168), 168, "sdm", 192);
    EXPECT_EQ(_amd_sgpio_write(&far, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_TRUE(em.writes.empty());
    EXPECT_FALSE(cache.exists());

    for (int ata_port : {0, -3, 169, 1000}) {
        amd_drive drive;
        drive.ctx = ctx.ctx;
        drive.ata_port = ata_port;
        EXPECT_EQ(_get_cache(&drive), nullptr) << ata_port;
    }
    EXPECT_FALSE(cache.exists());
    EXPECT_TRUE(log.contains("  ERROR: SGPIO cache has no entry for ata port 169"));

    amd_drive last;
    last.ctx = ctx.ctx;
    last.ata_port = 168;
    amd_sgpio_cache_entry* entry = _get_cache(&last);
    ASSERT_NE(entry, nullptr);
    // Four ports share an entry of 24 bytes: port 168 has index (168 - 1) / 4 = 41, so its entry
    // starts at byte 984 and ends at 1008, within the 1024 bytes of the cache.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(entry) - static_cast<uint8_t*>(ctx->sgpio_cache), 41 * 24);
    // _get_cache leaves the mapping and the lock with the context; they have to be given back
    // before the object is replaced below.
    amd_sgpio_cache_free(ctx.ctx);

    // An object another writer left shorter than the cache is not mapped beyond its end.
    shm_unlink(cache.name());
    int fd = shm_open(cache.name(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 512), 0);
    close(fd);
    // Entry 0 would fit into the 512 bytes, yet the object is refused, because its size is checked
    // against the whole cache. The descriptor and the lock must be given up on this path too.
    last.ata_port = 1;
    EXPECT_EQ(_get_cache(&last), nullptr);
    EXPECT_TRUE(log.contains("  ERROR: SGPIO cache holds 512 bytes, fewer than 1024"));
    EXPECT_EQ(ctx->sgpio_cache_fd, -1);
    EXPECT_TRUE(lock_free_elsewhere(cache.name()));
}

// A pattern without an SGPIO form gives EOPNOTSUPP, and one outside the range the transport
// handles gives ERANGE. Both return -1 before any message.
TEST_F(AmdSgpioTest, RefusedPatternsWriteNothing) {
    LedContext ctx(log);
    scan(ctx);
    block_device* disk = find_block(ctx.ctx, sdb);
    ASSERT_NE(disk, nullptr);
    const std::pair<led_ibpi_pattern, int> refused[] = {
        {LED_IBPI_PATTERN_DEGRADED, EOPNOTSUPP}, {LED_IBPI_PATTERN_FAILED_ARRAY, EOPNOTSUPP},
        {LED_IBPI_PATTERN_ADDED, ERANGE},        {LED_IBPI_PATTERN_UNKNOWN, ERANGE},
    };
    for (const auto& [ibpi, err] : refused) {
        errno = 0;
        EXPECT_EQ(amd_write(disk, ibpi), -1) << ibpi;
        EXPECT_EQ(errno, err) << ibpi;
    }
    // A repeated pattern returns 1 without a message, whether it comes through amd_write or
    // straight to the SGPIO function.
    disk->ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), 1);
    EXPECT_EQ(_amd_sgpio_write(disk, LED_IBPI_PATTERN_LOCATE), 1);
    EXPECT_TRUE(em.writes.empty());
}

// The cache must describe what the controller shows. If a message fails, the entry is put back
// byte for byte; otherwise generator B would stay marked as taken by a pattern that was never lit.
TEST_F(AmdSgpioTest, FailedMessageRestoresTheEntryAndReleasesTheCache) {
    LedContext ctx(log);
    scan(ctx);
    ASSERT_EQ(led_set(ctx.ctx, sdb.c_str(), LED_IBPI_PATTERN_REBUILD), LED_STATUS_SUCCESS);
    amd_sgpio_cache_entry before = cache.entry(0);
    block_device* disk = find_block(ctx.ctx, sdc);

    // The TX register fails after the configuration took generator B for HOTSPARE.
    em.writes.clear();
    // Two messages pass and the third fails. The fake records failed writes as well, so all three
    // appear in the list. EIO is not retried.
    em.fail_after = 2;
    em.failures = 1;
    em.fail_errno = EIO;
    EXPECT_EQ(_amd_sgpio_write(disk, LED_IBPI_PATTERN_HOTSPARE), -1);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(7, 2), tx_msg(0xA0, 0x06, 0x02, 0xA0)));
    amd_sgpio_cache_entry after = cache.entry(0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_TRUE(log.contains("  ERROR: Couldn't write SGPIO register: Input/output error"));
    EXPECT_EQ(ctx->sgpio_cache, nullptr);
    EXPECT_TRUE(lock_free_elsewhere(cache.name()));

    // A failed bank selection stops the operation there.
    em.writes.clear();
    // Now the first message fails, so neither the configuration nor the LED states may follow;
    // they would reach whichever bank was selected before.
    em.failures = 1;
    EXPECT_EQ(_amd_sgpio_write(disk, LED_IBPI_PATTERN_HOTSPARE), -1);
    EXPECT_EQ(em.writes.size(), 1u);
    after = cache.entry(0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);

    // A buffer that cannot be opened.
    em.writes.clear();
    // The open fails before any message, and the entry still has to come back unchanged.
    disk->cntrl_path = ahci + "/ata1/host0/scsi_host/host0/missing";
    EXPECT_EQ(_amd_sgpio_write(disk, LED_IBPI_PATTERN_HOTSPARE), -1);
    EXPECT_TRUE(log.contains("  ERROR: Couldn't open EM buffer " + disk->cntrl_path + ": No such file"));
    after = cache.entry(0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

// EBUSY is retried with the same message, up to three attempts. Two failures are therefore
// survived, and the configuration and LED states follow the third attempt; three failures end the
// operation with -1.
TEST_F(AmdSgpioTest, BusyControllerIsAskedThreeTimes) {
    LedContext ctx(log);
    scan(ctx);
    em.fail_errno = EBUSY;
    em.failures = 2;
    EXPECT_EQ(_amd_sgpio_write(find_block(ctx.ctx, sdb), LED_IBPI_PATTERN_LOCATE), 0);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), amd_msg(0), amd_msg(0), cfg_msg(7, 0), tx_msg(0xA0, 0xA0, 0x42, 0xA0)));

    em.writes.clear();
    em.failures = 3;
    EXPECT_EQ(_amd_sgpio_write(find_block(ctx.ctx, sdc), LED_IBPI_PATTERN_FAILED_DRIVE), -1);
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), amd_msg(0), amd_msg(0)));
    EXPECT_TRUE(log.contains("  ERROR: Couldn't write SGPIO register: Device or resource busy"));

    // Any other failure ends the attempts at once.
    em.writes.clear();
    em.failures = 1;
    em.fail_errno = EINVAL;
    EXPECT_EQ(_amd_sgpio_write(find_block(ctx.ctx, sdc), LED_IBPI_PATTERN_FAILED_DRIVE), -1);
    EXPECT_EQ(em.writes.size(), 1u);
}

// Each case spoils one condition that the check depends on: the libahci parameter, the message
// type, the host capabilities or the port number. No message may be sent in any of them, since
// bank initialisation comes after the checks.
TEST_F(AmdSgpioTest, EnclosureManagementRefusals) {
    const std::string host0 = ahci + "/ata1/host0/scsi_host/host0";
    const std::string param = "/sys/module/libahci/parameters/ahci_em_messages";
    struct Case {
        std::string file;
        const char* content;  // null: the file is removed
        std::string logged;
    };
    const Case cases[] = {
        {param, "N\n", "   INFO: Kernel libahci module enclosure management messaging not enabled."},
        {param, nullptr, "   INFO: Kernel libahci module enclosure management messaging not enabled."},
        {host0 + "/em_message_supported", "led\n", "   INFO: SGPIO EM not supported for " + host0},
        {host0 + "/em_message_supported", nullptr, "   INFO: Couldn't get 'em_messages_supported' for " + host0},
        {host0 + "/ahci_host_caps", nullptr, "   INFO: Couldn't read host capabilities for " + host0},
        {host0 + "/ahci_host_caps", "zz\n", "   INFO: Couldn't parse host capabilities for " + host0},
        {host0 + "/ahci_host_caps", "c734ff25\n", "   INFO: EM not supported for " + host0},
        {ata[1] + "/ata_port/ata1/port_no", "0\n", "  ERROR: Couldn't find drive info for " + host0 + "/em_buffer"},
    };
    for (const Case& c : cases) {
        // The old content is kept and written back at the end of the round, so that the next case
        // fails for its own reason alone.
        std::string kept = m.read(c.file);
        if (c.content != nullptr)
            m.write(c.file, c.content);
        else
            std::filesystem::remove(m.root().path(c.file));
        LedContext ctx(log);
        EXPECT_FALSE(_amd_sgpio_em_enabled(ahci, ctx.ctx)) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_TRUE(em.writes.empty()) << c.logged;
        m.write(c.file, kept);
    }

    // A function without an enclosure-management buffer, detected as an AMD controller, is none.
    std::string bare = m.pci("0000:06:00.0", 0x010601, 0x1022, 0x7901, "ahci");
    LedContext ctx(log);
    EXPECT_EQ(cntrl_device_init(bare, ctx.ctx), nullptr);
    EXPECT_TRUE(log.contains("   INFO: Couldn't find base EM path for " + bare));
    EXPECT_TRUE(log.contains("  ERROR: controller discovery: " + bare + " - enclosure management not supported."));
    EXPECT_EQ(_amd_sgpio_get_path(bare, ctx.ctx), std::nullopt);
    EXPECT_TRUE(log.contains("  ERROR: Couldn't find EM buffer for " + bare));
    EXPECT_EQ(_amd_sgpio_get_path(ahci, ctx.ctx), em_buffer);
}

// Bank state lives in shared memory, so a process that never lit the first drive still sends that
// drive's triple along with its own. The first scan initialises the banks before the fork, so
// neither process does it again.
TEST_F(AmdSgpioTest, TwoProcessesShareTheBankState) {
    {
        LedContext ctx(log);
        scan(ctx);
    }
    // Another process lights one drive of bank 0 ...
    pid_t pid = fork();
    // The child uses a context of its own and reports through its exit status, because its memory
    // is a copy and assertions made there would not reach the parent. _exit skips the destructors
    // of the copied fixture.
    if (pid == 0) {
        led_ctx* ctx = nullptr;
        bool ok = led_new(&ctx) == LED_STATUS_SUCCESS && led_scan(ctx) == LED_STATUS_SUCCESS &&
                  led_set(ctx, sdb.c_str(), LED_IBPI_PATTERN_REBUILD) == LED_STATUS_SUCCESS;
        led_free(ctx);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting here fixes the order: the child's REBUILD is in the cache before this process
    // writes.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // ... and this one another: it finds generator A taken and keeps the first drive's triple.
    LedContext ctx(log);
    scan(ctx);
    EXPECT_EQ(led_set(ctx.ctx, sdc.c_str(), LED_IBPI_PATTERN_HOTSPARE), LED_STATUS_SUCCESS);
    // The rate 7 and the byte 0x02 can come from the shared entry alone, as this process set
    // neither.
    EXPECT_THAT(sent(), ElementsAre(amd_msg(0), cfg_msg(7, 2), tx_msg(0xA0, 0x06, 0x02, 0xA0)));
    amd_sgpio_cache_entry bank0 = cache.entry(0);
    EXPECT_TRUE(same_triple(bank0.leds[2], 2, 0, 0));
    EXPECT_TRUE(same_triple(bank0.leds[1], 6, 0, 0));

    // While one context holds the cache, no other open of it can lock it; led_free lets go.
    amd_drive drive;
    drive.ctx = ctx.ctx;
    drive.ata_port = 1;
    // Called directly, _get_cache keeps the lock until the cache is released, here by led_free.
    ASSERT_NE(_get_cache(&drive), nullptr);
    EXPECT_FALSE(lock_free_elsewhere(cache.name()));
    led_free(ctx.ctx);
    // The context is already freed, so the wrapper must not keep the pointer.
    ctx.ctx = nullptr;
    EXPECT_TRUE(lock_free_elsewhere(cache.name()));
}

}  // namespace
