// SES pages, slots and control elements against an in-memory enclosure.
#include "server/led/library/block_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/scsi.h"
#include "server/led/library/ses.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <scsi/sg_cmds_extra.h>
#include <unistd.h>

using ::testing::ElementsAre;

namespace {

// The path has no expander part, which is why the enclosure built on it is expected to have SAS
// address 0.
constexpr const char* SCSI_DEV = "/sys/devices/pci0000:00/0000:01:00.0/host0/target0:0:8/0:0:8:0";

// Makes n descriptors with element indexes 0 to n-1 and consecutive SAS addresses, so slot 4 has
// an address ending in 104. The distinct addresses let a test see whether a slot was matched with
// the right descriptor.
std::vector<FakeSesEnclosure::Descriptor> eip_slots(int n) {
    std::vector<FakeSesEnclosure::Descriptor> d;
    for (int i = 0; i < n; ++i) d.push_back({6, true, i, 0x5000c50000000100u + static_cast<uint64_t>(i)});
    return d;
}

// Fixture that puts a fake SES transport under the library: the sysfs tree names sg1, and the
// enclosure added as /dev/sg1 answers the page reads and records the pages sent.
class SesTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    FakeSesTransport ses;
    LedContext ctx{log};
    // Initialised through m, so it has to be declared after it.
    std::string path = m.enclosure(SCSI_DEV, "sg1");

    // The device path must agree with the sg1 given to m.enclosure, as this is where the two
    // halves of the fake meet. Tests use the returned reference to alter elements and inspect sent
    // pages.
    FakeSesEnclosure& add(std::vector<FakeSesEnclosure::Type> types, std::vector<FakeSesEnclosure::Descriptor> d) {
        return ses.add(FakeSesEnclosure("/dev/sg1", std::move(types), std::move(d)));
    }
    // Element bytes of the last control page sent, at a page-2 position.
    static std::vector<uint8_t> sent_element(const FakeSesEnclosure& e, size_t at) {
        // Needs at least one page sent before, since back() on an empty vector is undefined; tests
        // flush first.
        const std::vector<uint8_t>& p = e.sent.back();
        return {p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at) + 4};
    }
};

// With both slot types present, a request goes to the Array Device Slot type (0x17) if it has that
// index, and otherwise to the Device Slot type (0x01).
TEST_F(SesTest, ArrayDeviceSlotWinsOverDeviceSlot) {
    FakeSesEnclosure& e = add({{0x01, 4}, {0x17, 4}}, eip_slots(4));
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->slots.size(), 4u);
    EXPECT_EQ(enc->sg_path, "/dev/sg1");
    EXPECT_EQ(enc->sas_address, 0u);  // behind no expander

    ASSERT_EQ(scsi_ses_write_enclosure(enc, 1, LED_IBPI_PATTERN_NORMAL), 0);
    ASSERT_EQ(scsi_ses_flush_enclosure(enc), 0);
    // Device Slot elements start at 12, Array Device Slot elements at 32.
    EXPECT_THAT(sent_element(e, 12 + 4), ElementsAre(0x01, 0, 0, 0));  // status as read: not selected
    // Offset 32 follows from the layout: 8 header bytes and a 4-byte overall element lead to 12,
    // four elements of 4 bytes end at 28, and the second type's overall element takes 28 to 31.
    // Element 1 is then at 36.
    EXPECT_THAT(sent_element(e, 32 + 4), ElementsAre(0x80, 0x80, 0, 0));
    EXPECT_EQ(e.element(1, 1)[1], 0x80);
    EXPECT_EQ(e.bad_arguments, 0);
    enclosure_device_fini(enc);

    // Only the Device Slot type has an element 3: it takes the request, without byte 1.
    ses.enclosures.clear();
    FakeSesEnclosure& f = add({{0x01, 4}, {0x17, 2}}, eip_slots(4));
    enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(scsi_ses_write_enclosure(enc, 3, LED_IBPI_PATTERN_NORMAL), 0);
    ASSERT_EQ(scsi_ses_flush_enclosure(enc), 0);
    // Type 0x17 has elements 0 and 1 here, so index 3 falls to the first type, at 12 + 3 * 4 = 24.
    // The 0x80 that NORMAL puts in byte 1 of an array slot is absent.
    EXPECT_THAT(sent_element(f, 12 + 12), ElementsAre(0x80, 0, 0, 0));
    enclosure_device_fini(enc);
}

// Here the first type, 0x02, is no slot type. Although a valid 0x17 type follows with enough
// elements, requests are turned down with 1.
TEST_F(SesTest, FirstTypeThatIsNoSlotTypeMakesEveryWriteGiveOne) {
    FakeSesEnclosure& e = add({{0x02, 1}, {0x17, 4}}, eip_slots(4));
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    // Walks the enumerators by number, so the range covers whatever lies between these two in the
    // enum.
    for (int p = LED_IBPI_PATTERN_NORMAL; p <= LED_SES_REQ_FAULT; ++p)
        EXPECT_EQ(scsi_ses_write_enclosure(enc, 0, static_cast<led_ibpi_pattern>(p)), 1) << p;
    // Refused requests are not counted as changes, and the flush below depends on this: with no
    // change pending it gives 0 and sends nothing.
    EXPECT_EQ(enc->ses_pages->changes, 0);

    block_device disk;
    disk.sysfs_path = "/sys/block/sdx";
    disk.enclosure = enc;
    disk.encl_index = 0;
    EXPECT_EQ(scsi_ses_flush(&disk), 0);
    EXPECT_TRUE(e.sent.empty());
    enclosure_device_fini(enc);
}

TEST_F(SesTest, SlotPatternsReadFromTheStatusPage) {
    struct Case {
        uint8_t byte2;
        uint8_t byte3;
        led_ibpi_pattern expected;
    };
    // Bit 0x02 of byte 2 reads as LOCATE, and either 0x40 or 0x20 of byte 3 as FAILED_DRIVE. The
    // third row has both kinds set and shows that failure wins. The last row sets other bits,
    // which leave the slot NORMAL.
    const Case cases[] = {
        {0x00, 0x00, LED_IBPI_PATTERN_NORMAL},       {0x02, 0x00, LED_IBPI_PATTERN_LOCATE},
        {0x02, 0x40, LED_IBPI_PATTERN_FAILED_DRIVE}, {0x00, 0x20, LED_IBPI_PATTERN_FAILED_DRIVE},
        {0x40, 0x10, LED_IBPI_PATTERN_NORMAL},
    };
    FakeSesEnclosure& e = add({{0x17, 5}}, eip_slots(5));
    // The elements are changed before the enclosure is initialised because the slot patterns are
    // taken from the status page read at that time.
    for (size_t i = 0; i < std::size(cases); ++i) {
        e.element(0, static_cast<int>(i))[2] = cases[i].byte2;
        e.element(0, static_cast<int>(i))[3] = cases[i].byte3;
    }
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(enc->slots[i].ibpi, cases[i].expected) << i;
    EXPECT_EQ(enc->slots[4].sas_address, 0x5000c50000000104u);
    enclosure_device_fini(enc);
}

// Writes each request into the page buffer and compares the four bytes directly, without sending
// anything.
TEST_F(SesTest, ControlElementOfEachPattern) {
    struct Case {
        led_ibpi_pattern ibpi;
        std::array<uint8_t, 4> element;
    };
    // Bit 0x80 of byte 0 selects the element and is set in every row. PFA adds 0x40 in the same
    // byte, giving 0xC0. Two pairs share their bytes: FAILED_DRIVE with LED_SES_REQ_FAULT, and
    // LOCATE with LED_SES_REQ_IDENT.
    const Case cases[] = {
        {LED_IBPI_PATTERN_NORMAL, {0x80, 0x80, 0, 0}},       {LED_IBPI_PATTERN_ONESHOT_NORMAL, {0x80, 0x80, 0, 0}},
        {LED_IBPI_PATTERN_DEGRADED, {0x80, 0x08, 0, 0}},     {LED_IBPI_PATTERN_HOTSPARE, {0x80, 0x20, 0, 0}},
        {LED_IBPI_PATTERN_REBUILD, {0x80, 0x02, 0, 0}},      {LED_IBPI_PATTERN_FAILED_ARRAY, {0x80, 0x04, 0, 0}},
        {LED_IBPI_PATTERN_PFA, {0xC0, 0, 0, 0}},             {LED_IBPI_PATTERN_FAILED_DRIVE, {0x80, 0, 0, 0x20}},
        {LED_IBPI_PATTERN_LOCATE, {0x80, 0, 0x02, 0}},       {LED_SES_REQ_ABORT, {0x80, 0x01, 0, 0}},
        {LED_SES_REQ_CONS_CHECK, {0x80, 0x10, 0, 0}},        {LED_SES_REQ_RSVD_DEV, {0x80, 0x40, 0, 0}},
        {LED_SES_REQ_RM, {0x80, 0, 0x04, 0}},                {LED_SES_REQ_INS, {0x80, 0, 0x08, 0}},
        {LED_SES_REQ_MISSING, {0x80, 0, 0x10, 0}},           {LED_SES_REQ_DNR, {0x80, 0, 0x40, 0}},
        {LED_SES_REQ_ACTIVE, {0x80, 0, 0x80, 0}},            {LED_SES_REQ_EN_BB, {0x80, 0, 0, 0x04}},
        {LED_SES_REQ_EN_BA, {0x80, 0, 0, 0x08}},             {LED_SES_REQ_DEV_OFF, {0x80, 0, 0, 0x10}},
        {LED_SES_REQ_FAULT, {0x80, 0, 0, 0x20}},             {LED_SES_REQ_IDENT, {0x80, 0, 0x02, 0}},
    };
    add({{0x17, 2}}, eip_slots(2));
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    // All rows write the same element without a reset, so each request must replace the bits of
    // the one before. FAILED_DRIVE after PFA, for instance, has to bring byte 0 back from 0xC0 to
    // 0x80.
    for (const Case& c : cases) {
        ASSERT_EQ(ses_write_msg(c.ibpi, enc->ses_pages, 1), 0) << c.ibpi;
        // Element 1 of the first type: 8 header bytes, 4 for the overall element and 4 for element
        // 0.
        const uint8_t* el = enc->ses_pages->page2.buf + 16;
        EXPECT_THAT(std::vector<uint8_t>(el, el + 4), ::testing::ElementsAreArray(c.element)) << c.ibpi;
    }
    // Each accepted request counts once, even though they all went to one element.
    EXPECT_EQ(enc->ses_pages->changes, static_cast<int>(std::size(cases)));
    // Patterns without a control element give 1 and, as the second count check shows, leave the
    // counter as it was.
    for (led_ibpi_pattern p : {LED_IBPI_PATTERN_NONE, LED_IBPI_PATTERN_ADDED, LED_IBPI_PATTERN_REMOVED})
        EXPECT_EQ(ses_write_msg(p, enc->ses_pages, 1), 1) << p;
    EXPECT_EQ(ses_write_msg(LED_IBPI_PATTERN_LOCATE, enc->ses_pages, 2), 1);  // no element 2
    EXPECT_EQ(enc->ses_pages->changes, static_cast<int>(std::size(cases)));
    enclosure_device_fini(enc);
}

TEST_F(SesTest, LocateOffKeepsTheOtherBits) {
    FakeSesEnclosure& e = add({{0x17, 2}}, eip_slots(2));
    // Sets bits that must survive and bits that must not. Byte 0 keeps 0x40, loses 0x01 and gains
    // the select bit: 0xC0. Byte 2 is 0x43 and keeps 0x40, losing the locate bit 0x02 as well as
    // 0x01. Byte 3 is 0x62 and keeps 0x20.
    e.element(0, 0) = {0x41, 0x88, 0x42 | 0x01, 0x60 | 0x02};
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(scsi_ses_write_enclosure(enc, 0, LED_IBPI_PATTERN_LOCATE_OFF), 0);
    ASSERT_EQ(scsi_ses_flush_enclosure(enc), 0);
    EXPECT_THAT(sent_element(e, 12), ElementsAre(0xC0, 0x88, 0x40, 0x20));
    EXPECT_EQ(e.element(0, 0)[2] & 0x02, 0);
    enclosure_device_fini(enc);
}

// First the requests that must be rejected, then proof that none of them left a change behind, and
// last the repeated sending of an accepted one.
TEST_F(SesTest, SendOperationChecksAndEveryLaterFlushSendsThePage) {
    FakeSesEnclosure& e = add({{0x17, 2}}, eip_slots(2));
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    block_device disk;
    disk.sysfs_path = "/sys/block/sdx";
    disk.enclosure = enc;
    disk.encl_index = 1;

    // Cleared so that the ERANGE checked next can't be left over from earlier calls.
    errno = 0;
    EXPECT_EQ(scsi_ses_write(&disk, LED_SES_REQ_PRDFAIL), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(scsi_ses_write_enclosure(enc, 1, LED_SES_REQ_PRDFAIL), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(scsi_ses_write_enclosure(enc, -1, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_EQ(errno, EINVAL);
    // Asking for the pattern the disk already had gives 1, which is neither success nor an error
    // with errno.
    disk.ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    EXPECT_EQ(scsi_ses_write(&disk, LED_IBPI_PATTERN_LOCATE), 1);
    EXPECT_EQ(scsi_ses_write(&disk, LED_IBPI_PATTERN_NONE), -1);
    EXPECT_EQ(errno, ERANGE);
    // A copy of the disk without its enclosure: writing fails with EINVAL, while flushing gives 1
    // instead of -1.
    block_device lost = disk;
    lost.enclosure = nullptr;
    EXPECT_EQ(scsi_ses_write(&lost, LED_IBPI_PATTERN_FAILED_DRIVE), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(scsi_ses_flush(&lost), 1);

    // Nothing is sent because the rejected writes above left no change pending.
    EXPECT_EQ(scsi_ses_flush(&disk), 0);
    EXPECT_TRUE(e.sent.empty());
    // One accepted write is followed by three flushes and three pages sent, so a flush does not
    // clear the pending change. Code that flushes in a loop sends the page each time.
    EXPECT_EQ(scsi_ses_write(&disk, LED_SES_REQ_FAULT), 0);
    EXPECT_EQ(scsi_ses_flush(&disk), 0);
    EXPECT_EQ(scsi_ses_flush(&disk), 0);
    EXPECT_EQ(scsi_ses_flush(&disk), 0);
    EXPECT_EQ(e.sent.size(), 3u);
    EXPECT_EQ(e.element(0, 1)[3] & 0x20, 0x20);
    // The request was LED_SES_REQ_FAULT, but the slot record holds the IBPI pattern with the same
    // meaning, FAILED_DRIVE.
    EXPECT_EQ(enc->slots[1].ibpi, LED_IBPI_PATTERN_FAILED_DRIVE);
    enclosure_device_fini(enc);
}

// Three failures are tolerated for a page read, and the fourth makes the initialisation fail.
TEST_F(SesTest, PageReadsAreAttemptedFourTimes) {
    FakeSesEnclosure& e = add({{0x17, 2}}, eip_slots(2));
    e.failures_left = 3;
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    // The first page takes three failed reads and one good one, and the other two pages one read
    // each, six in all.
    EXPECT_EQ(e.reads, 4 + 1 + 1);
    enclosure_device_fini(enc);

    e.reads = 0;
    e.failures_left = 4;
    EXPECT_EQ(enclosure_device_init(path, ctx.ctx), nullptr);
    // Giving up on the first page ends the initialisation, so the remaining pages are not read.
    EXPECT_EQ(e.reads, 4);
    EXPECT_TRUE(log.contains("WARNING: failed to initialize enclosure_device " + path));
    EXPECT_EQ(e.bad_arguments, 0);
}

// Breaks one page at a time and expects the parser to stop at the exact offset where the data
// ends, with a message naming it.
TEST_F(SesTest, PagesThatAnnounceMoreThanTheyHoldAreRefused) {
    FakeSesEnclosure& e = add({{0x17, 4}}, eip_slots(4));
    const std::vector<uint8_t> page1 = e.page(SES_PAGE_CONFIGURATION);
    const std::vector<uint8_t> page2 = e.page(SES_PAGE_ENCLOSURE_STATUS);
    const std::vector<uint8_t> page10 = e.page(SES_PAGE_ADDITIONAL_STATUS);
    // Rewrites only the announced length and not the vector's size. The field counts the bytes
    // after the first four, high byte first: 5000 becomes 4996, stored as 0x13 0x84. The page
    // comes in by value, so the good original stays intact for other rows.
    auto with_length = [](std::vector<uint8_t> p, size_t len) {
        p[2] = static_cast<uint8_t>((len - 4) >> 8);
        p[3] = static_cast<uint8_t>((len - 4) & 0xff);
        return p;
    };
    struct Case {
        const char* name;
        int code;
        std::vector<uint8_t> page;
        const char* logged;
    };
    std::vector<uint8_t> more_enclosures = page1;
    more_enclosures[1] = 3;  // four enclosure descriptors, one present
    std::vector<uint8_t> more_types = page1;
    more_types[8 + 2] = 9;  // nine type headers, one present
    std::vector<uint8_t> far_index = page10;
    far_index[8 + 3] = 200;  // EIP element index beyond page 2
    // The offsets follow from the layout. Page 2 cut to 24 bytes ends where element 3 of four
    // would begin, at 12 + 3 * 4. Index 200 leads to 12 + 200 * 4 = 812.
    const Case cases[] = {
        {"page 1 over the buffer", SES_PAGE_CONFIGURATION, with_length(page1, 5000), "SES: page 1 announces 5000 bytes"},
        {"enclosure descriptors", SES_PAGE_CONFIGURATION, more_enclosures, "SES: Error, response pare 1 truncated at 52"},
        {"type headers", SES_PAGE_CONFIGURATION, more_types, "SES: Response page 1 truncated at 52"},
        // The last descriptor lies in the buffer, past the length announced: it must not be read.
        {"page 10 cut", SES_PAGE_ADDITIONAL_STATUS, with_length(page10, page10.size() - 1),
         "SES: Response page 10 truncated at 116"},
        {"page 2 cut", SES_PAGE_ENCLOSURE_STATUS, with_length(page2, 24), "SES: Response page 2 truncated at 24"},
        {"slot beyond page 2", SES_PAGE_ADDITIONAL_STATUS, far_index, "SES: Response page 2 truncated at 812"},
        {"page 10 over the buffer", SES_PAGE_ADDITIONAL_STATUS, with_length(page10, 4100),
         "SES: page 10 announces 4100 bytes"},
    };
    for (const Case& c : cases) {
        // Drops the previous row's page, so the fake builds the other pages itself and just one is
        // faulty.
        e.raw_pages.clear();
        e.raw_pages[c.code] = c.page;
        EXPECT_EQ(enclosure_device_init(path, ctx.ctx), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << c.logged;
    }
    e.raw_pages.clear();
    // The same enclosure is accepted once the replaced pages are gone, so the refusals left
    // nothing behind that blocks a later try.
    enclosure_device* enc = enclosure_device_init(path, ctx.ctx);
    ASSERT_NE(enc, nullptr);
    enclosure_device_fini(enc);
}

// sg3_utils itself, on a descriptor that is no SCSI generic device.
int s_receive_calls = 0;
// Counts the call and passes it on unchanged. The counter is a global because the transport's
// signature has no argument that could carry it.
int counting_receive(int fd, bool pcv, int pg, void* resp, int len, bool noisy, int verbose) {
    ++s_receive_calls;
    return ses_transport_sg.receive_diag(fd, pcv, pg, resp, len, noisy, verbose);
}

TEST_F(SesTest, ProductionTransportFailsItsFourAttemptsCleanly) {
    // Receiving is wrapped and sending is not, so the ses_send_diag call below does not add to the
    // count.
    ses_transport counting = {counting_receive, ses_transport_sg.send_diag};
    const ses_transport* previous = g_ses_transport;
    g_ses_transport = &counting;
    int fd = open(m.root().path("/dev/sg1").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ses_page page;
    s_receive_calls = 0;
    EXPECT_NE(get_ses_page(fd, &page, SES_PAGE_CONFIGURATION), 0);
    EXPECT_EQ(s_receive_calls, 4);
    // After failed reads the page must have length 0, so that a caller can't take the buffer for
    // data.
    EXPECT_EQ(page.len, 0u);
    ses_pages pages{};
    pages.page2.len = 8;
    EXPECT_NE(ses_send_diag(fd, &pages), 0);
    close(fd);
    EXPECT_EQ(enclosure_device_init(path, ctx.ctx), nullptr);
    // Four more than before: enclosure_device_init gave up after the attempts for its first page.
    EXPECT_EQ(s_receive_calls, 8);
    g_ses_transport = previous;
}

}  // namespace
