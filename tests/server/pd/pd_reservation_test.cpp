// Reservations of drives on the simulated machine, through each command form: a PCIe drive handed
// to the module (passthrough), and an OS-bound drive's node as the MD-backed kind (standard report)
// and the NVMe-oF kind (extended report, 16-byte host identifier) use it. Another system sharing
// the drive is the emulated drive's second host.
#include "server/pd/reservation_commands.h"

#include "tests/server/pd/pd_fixture.h"

#include <endian.h>
#include <nvme/types.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pd_test {
namespace {

enum class Form { passthru, md, fabric };

// googletest appends this text to the name of each instantiated test. Blanks and dashes are not
// accepted there, so the names are plain words, and a run can be limited to one form by filtering
// on them.
std::string form_name(const testing::TestParamInfo<Form>& info) {
    switch (info.param) {
    case Form::passthru:
        return "Passthrough";
    case Form::md:
        return "MdNode";
    case Form::fabric:
        return "FabricNode";
    }
    return "?";
}

// A kind that answers its reservation slots with one of the forms.
class ResvDrive : public TestDrive {
public:
    using TestDrive::TestDrive;
    bool support_resv() override { return true; }
    // The base class is named explicitly, here and in unset_foreign(), so that the daemon's own
    // logic runs whatever TestDrive does in these slots. That logic then comes back through the
    // do_resv_* slots below, which pick the command form.
    int check_resv_status() override { return QorinPhysicalDrive::check_resv_status(); }
    // Needed by the write test at the end, where data written through the module must meet the
    // reservation conflict.
    int do_internal_io(qorin_internal_req& req) override { return do_pci_nvme_internal_io(req, true); }
    void unset_foreign() override { QorinPhysicalDrive::unset_foreign(); }
    // The node functions take a flag that selects the extended report with 16-byte host
    // identifiers, true for the fabric form and false for md. Passthrough has functions of its own
    // and no such flag.
    int do_resv_check(resv_check_t q, uint64_t& key) override {
        return form == Form::passthru ? resv_passthru_check(*this, q, key)
                                      : resv_node_check(*this, form == Form::fabric, q, key);
    }
    int do_resv_acquire(uint64_t preempt) override {
        return form == Form::passthru ? resv_passthru_acquire(*this, preempt)
                                      : resv_node_acquire(*this, form == Form::fabric, preempt);
    }
    int do_resv_release() override {
        // Sampled before the release command goes out. A test that read the life before
        // make_foreign() can then prove that the life had already advanced when the reservation
        // was given up, not merely some time afterwards.
        life_at_release = current_life();
        // Release and unregister take no form flag, so md and fabric share the same node call.
        return form == Form::passthru ? resv_passthru_release(*this) : resv_node_release(*this);
    }
    int do_resv_register() override {
        return form == Form::passthru ? resv_passthru_register(*this) : resv_node_register(*this, form == Form::fabric);
    }
    void do_resv_unregister() override {
        form == Form::passthru ? resv_passthru_unregister(*this) : resv_node_unregister(*this);
    }
    Form form = Form::passthru;
    uint64_t life_at_release = 0;
};

// STALE_KEY is registered under this system's own host identifier, as if left from an earlier
// registration, while OTHER_KEY belongs to a different host. Both differ from each other so that a
// returned key tells which registrant was found.
constexpr uint64_t STALE_KEY = 0x55;
constexpr uint64_t OTHER_KEY = 0x22;

class ResvTest : public PDSimMachineTest, public testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        ASSERT_TRUE(machine.start(1));
        // The two halves of the configured UUID serve different purposes: the first identifies the
        // host in the 8-byte forms, the second is the reservation key. The machine is started
        // first, and faults are cleared last so that each test begins with a drive that answers.
        std::tie(my_host, my_key) = config->uuid();
        drive().clear_faults();
    }

    EmulatedNvmeDrive& drive() { return machine.drives->drive(0); }

    // The drive of the form under test, brought to the state of `flags`, nothing recorded.
    std::shared_ptr<ResvDrive> make(uint32_t flags = 0) {
        const Form form = GetParam();
        const int id = config->create_pd_conf(drive().nqn(), form == Form::passthru ? qrapi::PDT_NVME_PCI
                                                                                     : qrapi::PDT_NVME_FABRIC,
                                              flags, 0, 20000);
        EXPECT_GE(id, 0);
        auto pd = std::make_shared<ResvDrive>(machine.server, config->get_pd_conf(id));
        pd->form = form;
        if (form == Form::passthru) {
            // The handed-over drive is reached through the module's node, whose number is the
            // returned instance. Instance 3, for example, gives /dev/qpd3, so the path can only be
            // built after the hand-over succeeded.
            pd->instance = machine.hand_over(0, id);
            EXPECT_GE(pd->instance, 0);
            pd->dev_path = "/dev/qpd" + std::to_string(pd->instance);
        } else {
            pd->dev_path = "/dev/nvme0n1";
        }
        if (form == Form::fabric) {
            // The module wraps the namespace node; the NVMe-oF connection carries the 16-byte host
            // identifier of this system.
            qorin_blk_dev_param p{};
            p.minus_1 = -1;
            p.pd_id = id;
            p.queue_nr = 64;
            std::strcpy(p.path, "/dev/nvme0n1");
            EXPECT_EQ(qorin_os_create_blk_dev(machine.server, &p), 0);
            pd->instance = p.pd_id;
            // Remembered so that cache_drops() can ask for this device's count. In the other forms
            // it stays -1, and cache_drops() answers 0 without asking.
            fabric_pd = id;
            // Must come before any reservation command. A registration made under another
            // identifier would not match my_id(), and this system would look like a foreign host
            // to its own checks.
            set_fabric_host_id();
        }
        // The state is computed from the record's flags here, before settle() discards what the
        // bring-up produced, so that a test sees only the log lines and calls it causes itself.
        pd->state_dirty = true;
        pd->revalidate_state(false);
        settle(*pd);
        return pd;
    }

    // This system's host identifier as the drive sees it in the form under test.
    NvmeHostId my_id() const {
        // Passthrough and md are known to the drive by 8 bytes made from the first UUID half. The
        // fabric identifier below instead holds the second half in bytes 0 to 7 and the first half
        // in bytes 8 to 15, both little-endian.
        if (GetParam() != Form::fabric) return nvme_host_id(my_host);
        NvmeHostId h{};
        const uint64_t lo = htole64(my_key), hi = htole64(my_host);
        std::memcpy(h.data(), &lo, 8);
        std::memcpy(h.data() + 8, &hi, 8);
        return h;
    }
    void set_fabric_host_id() {
        NvmeHostId h = my_id();
        nvme_passthru_cmd c{};
        c.opcode = nvme_admin_set_features;
        // The 16-byte identifier goes out as an admin command from this system's own connection,
        // not through command_as(), because it changes how the drive sees that connection from
        // then on.
        c.cdw10 = NVME_FEAT_FID_HOST_ID;
        c.cdw11 = 1;  // EXHID
        ASSERT_EQ(drive().command(true, c, h.data(), 16, nullptr, 0), 0);
    }

    // A reservation command sent by `host`.
    int as_host(const NvmeHostId& host, uint8_t opcode, uint32_t cdw10, uint64_t k1, uint64_t k2 = 0) {
        nvme_passthru_cmd c{};
        c.opcode = opcode;
        c.nsid = 1;
        c.cdw10 = cdw10;
        // The meaning of the pair depends on the opcode. The first is the sender's current key;
        // the second is the new key for a register and the key to preempt for an acquire. A first
        // registration therefore passes 0 and then the key.
        uint64_t keys[2] = {htole64(k1), htole64(k2)};
        return drive().command_as(host, false, c, reinterpret_cast<uint8_t*>(keys), sizeof(keys), nullptr, 0);
    }
    int other_register(uint64_t host, uint64_t key) { return as_host(nvme_host_id(host), nvme_cmd_resv_register, 0, 0, key); }
    int other_acquire(uint64_t host, uint64_t key, uint64_t preempt = 0) {
        // Bits 8 and up carry the reservation type, here 1 for write exclusive, and the low bits
        // the action. A plain acquire sends 0x100; with a key to preempt it becomes 0x101. A
        // preempt key of 0 cannot be asked for, since 0 selects the plain acquire.
        return as_host(nvme_host_id(host), nvme_cmd_resv_acquire, 0x100 | (preempt ? 1 : 0), key, preempt);
    }

    struct Registrant {
        uint64_t host8;
        uint64_t key;
        bool holds;
    };
    // The drive's registrants (first 8 bytes of their host identifiers).
    std::vector<Registrant> registrants() {
        std::vector<uint8_t> buf(4096);
        nvme_passthru_cmd c{};
        c.opcode = nvme_cmd_resv_report;
        c.nsid = 1;
        // The length is a count of dwords less one: (0x3FF + 1) * 4 = 4096 bytes, the size of the
        // buffer. The report is read straight from the drive, so the expectations do not depend on
        // the parsing code under test.
        c.cdw10 = 0x3FF;
        EXPECT_EQ(drive().command(false, c, nullptr, 0, buf.data(), 4096), 0);
        std::vector<Registrant> out;
        const uint16_t n = static_cast<uint16_t>(buf[5] | buf[6] << 8);
        // The announced count may exceed what was transferred. With a 24-byte header and 24-byte
        // entries, (4096 - 24) / 24 gives 169 whole entries; going by the count alone would read
        // past the buffer.
        for (size_t i = 0; i < std::min<size_t>(n, 169); ++i) {
            const uint8_t* e = &buf[24 + 24 * i];
            Registrant r{};
            std::memcpy(&r.host8, e + 8, 8);
            std::memcpy(&r.key, e + 16, 8);
            // Bit 0 of the entry's status byte marks the registrant that holds the reservation.
            r.holds = e[2] & 1;
            out.push_back(r);
        }
        return out;
    }
    uint64_t my_host8() const {
        uint64_t v;
        // The first 8 bytes of my_id() are the first UUID half in the 8-byte forms but the key
        // half in the fabric form. Comparing with my_host directly would therefore fail for
        // fabric.
        std::memcpy(&v, my_id().data(), 8);
        return v;
    }
    // False both for a registrant that does not hold and for one that is not registered at all.
    // Tests that must tell the two apart also ask registered().
    bool holds(uint64_t host8, uint64_t key) {
        for (const auto& r : registrants())
            if (r.host8 == host8 && r.key == key) return r.holds;
        return false;
    }
    bool registered(uint64_t host8, uint64_t key) {
        for (const auto& r : registrants())
            if (r.host8 == host8 && r.key == key) return true;
        return false;
    }
    // Drops of the wrapped device's cache; 0 in the forms without one.
    int cache_drops() { return fabric_pd < 0 ? 0 : machine.sim->requests().blk_cache_drops(fabric_pd); }
    bool has(const std::string& text) { return line_of(text) >= 0; }
    int walked_lines() {
        int n = 0;
        // rfind with position 0 can match only at the start of the text, so this counts lines that
        // begin with the prefix. The check logs one such line for each registrant it walks.
        for (const auto& t : log.texts()) n += t.rfind("do_resv_check: ", 0) == 0;
        return n;
    }

    uint64_t my_host = 0, my_key = 0;
    int fabric_pd = -1;
};

TEST_P(ResvTest, NothingHeldAndAStaleKeyOfThisHostIsReplaced) {
    auto pd = make();
    ASSERT_EQ(as_host(my_id(), nvme_cmd_resv_register, 0, 0, STALE_KEY), 0);

    // Starts at a value the check must overwrite, so the expected 0 cannot be a leftover.
    uint64_t key = 1;
    ASSERT_EQ(pd->do_resv_check(QorinPhysicalDrive::RCT_HOLDER, key), 0);
    EXPECT_EQ(key, 0u);
    // The standard forms stop at RTYPE 0; the extended form walks regardless.
    EXPECT_EQ(walked_lines(), GetParam() == Form::fabric ? 1 : 0);

    ASSERT_EQ(pd->do_resv_check(QorinPhysicalDrive::RCT_MY_KEY, key), 0);
    if (GetParam() == Form::md) {
        EXPECT_EQ(key, 0u) << "with nothing held the MD form reads no registrant";
        return;
    }
    // RCT_MY_KEY yields a key registered by this host that is not the current one, which tells the
    // caller what a new registration has to replace.
    EXPECT_EQ(key, STALE_KEY);
    ASSERT_EQ(pd->do_resv_register(), 0);
    EXPECT_TRUE(registered(my_host8(), my_key));
    EXPECT_FALSE(registered(my_host8(), STALE_KEY));
    // One entry remains because the registration changed the key in place. A second entry for the
    // same host would mean the stale key was still accepted.
    ASSERT_EQ(registrants().size(), 1u);
}

TEST_P(ResvTest, AcquirePreemptsAnotherHolder) {
    auto pd = make();
    ASSERT_EQ(other_register(0xbb, OTHER_KEY), 0);
    ASSERT_EQ(other_acquire(0xbb, OTHER_KEY), 0);
    // A host must be registered before it can acquire, and acquire_excl_write() does not register
    // by itself. Without this line the drive would refuse the preemption.
    ASSERT_EQ(pd->do_resv_register(), 0);

    ASSERT_EQ(pd->acquire_excl_write(), 0);
    EXPECT_TRUE(holds(my_host8(), my_key));
    EXPECT_FALSE(registered(0xbb, OTHER_KEY)) << "the preempted host lost its registration";
    EXPECT_FALSE(drive().write_blocked_flag()->load());
    EXPECT_TRUE(has("PD" + std::to_string(pd->pd_id) + ": Reservation conflict, held by"));
    const bool fabric = GetParam() == Form::fabric;
    EXPECT_EQ(cache_drops(), fabric ? 2 : 0) << "once for the preemption found, once after acquiring";

    // Held by this host now: acquiring again is no conflict and preempts nobody.
    log.clear();
    // The log was emptied just before, so the missing conflict line speaks for this second call
    // alone. The recorded calls were not emptied, so the check after it covers both acquires.
    ASSERT_EQ(pd->acquire_excl_write(), 0);
    EXPECT_FALSE(has("Reservation conflict"));
    EXPECT_TRUE(pd->calls.empty()) << "the drive was not removed";
}

TEST_P(ResvTest, FailedCheckOrAcquireRemovesTheDrive) {
    auto pd = make();
    // The report is the first command of an acquire, so its failure ends the attempt before any
    // acquire command is sent.
    drive().fail_command(false, nvme_cmd_resv_report, NVME_SC_INTERNAL);
    EXPECT_NE(pd->acquire_excl_write(), 0);
    EXPECT_EQ(pd->calls, std::vector<std::string>{"hot_removed 1"});
    EXPECT_TRUE(has("PD" + std::to_string(pd->pd_id) + ": Failed to check reservation status: "));

    drive().clear_faults();
    // Emptied so that the vector compared below can contain just the one removal caused by the
    // second attempt. This time the report succeeds and finds no holder, and the failure comes
    // from the acquire itself.
    pd->calls.clear();
    // Not registered: the drive refuses the acquire.
    EXPECT_NE(pd->acquire_excl_write(), 0);
    EXPECT_EQ(pd->calls, std::vector<std::string>{"hot_removed 1"});
    EXPECT_TRUE(has("PD" + std::to_string(pd->pd_id) + ": Failed to acquire reservation excl-write: "));
}

TEST_P(ResvTest, PreemptionByAnotherHostMakesTheDriveForeignOnce) {
    auto pd = make();
    ASSERT_EQ(pd->do_resv_register(), 0);
    ASSERT_EQ(pd->acquire_excl_write(), 0);
    EXPECT_EQ(pd->check_resv_status(), 0);
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd->pd_id) + ": check_resv_status OK"));

    ASSERT_EQ(other_register(0xbb, OTHER_KEY), 0);
    ASSERT_EQ(other_acquire(0xbb, OTHER_KEY, my_key), 0);  // preempts this system
    ASSERT_FALSE(registered(my_host8(), my_key));
    // The count so far includes drops made while acquiring, so the check below is judged by the
    // difference.
    const int drops = cache_drops();

    // The result 1 means that a preemption was found and acted on; 0 means there was nothing to
    // do. The drive is registered again but does not take the reservation back, since the other
    // host now owns the data.
    EXPECT_EQ(pd->check_resv_status(), 1);
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(record_of(*pd).flags() & qrapi::PDF_FOREIGN);
    EXPECT_TRUE(registered(my_host8(), my_key)) << "registered again";
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd->pd_id) + ": reservation have been preempted!"));
    EXPECT_EQ(cache_drops(), drops + (GetParam() == Form::fabric ? 1 : 0));

    log.clear();
    // Once FOREIGN, the check returns before it sends a report, which is why no registrant is
    // walked. The other host still holds the drive, so a check that did send would find the same
    // preemption over and over.
    EXPECT_EQ(pd->check_resv_status(), 0);
    EXPECT_EQ(walked_lines(), 0);
}

TEST_P(ResvTest, InitialisationForeignAndImportHoldOrReleaseTheReservation) {
    auto pd = make();
    ASSERT_EQ(pd->do_resv_register(), 0);
    // The key was registered beforehand; initialisation then acquires on the strength of that
    // registration.
    ASSERT_EQ(pd->post_init(false, false), 0);
    EXPECT_TRUE(holds(my_host8(), my_key)) << "a drive in use is held";

    const uint64_t life = pd->current_life();
    pd->make_foreign();
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_FALSE(holds(my_host8(), my_key)) << "given up: released";
    EXPECT_GT(pd->life_at_release, life) << "its life ended before the other host may write it";
    ASSERT_EQ(pd->post_init(false, false), 0);
    EXPECT_FALSE(holds(my_host8(), my_key)) << "a foreign drive is not taken at initialisation";

    pd->unset_foreign();
    EXPECT_NE(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(holds(my_host8(), my_key));

    // Importing takes a drive another host holds.
    pd->make_foreign();
    // The other host can acquire without preempting because make_foreign() has just released the
    // reservation.
    ASSERT_EQ(other_register(0xbb, OTHER_KEY), 0);
    ASSERT_EQ(other_acquire(0xbb, OTHER_KEY), 0);
    pd->import_foreign_conf(record_of(*pd));
    EXPECT_TRUE(holds(my_host8(), my_key));
    EXPECT_NE(pd->state, qrapi::PDS_FOREIGN);

    // The MD-backed order: while the drive cannot be held the flag stays.
    pd->make_foreign();
    drive().fail_command(false, nvme_cmd_resv_acquire, NVME_SC_INTERNAL);
    // Acquires before it clears the flag, so a failure leaves the drive FOREIGN. Clearing first
    // would leave a drive marked as usable that this system does not hold.
    EXPECT_NE(pd->unset_foreign_acquire_first(), 0);
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(has("PD" + std::to_string(pd->pd_id) + ": failed to unset foreign: "));
    drive().clear_faults();
    pd->calls.clear();
    pd->state_dirty = true;
    pd->revalidate_state(false);
    // The same call succeeds once the drive accepts the acquire, so the earlier failure did not
    // leave anything behind that blocks a retry.
    EXPECT_EQ(pd->unset_foreign_acquire_first(), 0);
    EXPECT_NE(pd->state, qrapi::PDS_FOREIGN);
}

TEST_P(ResvTest, DrivesNotInUseSendNoCommand) {
    auto pd = make();
    // A removed drive fails every command: any command sent would show as a failed check.
    drive().set_removed(true);
    // The entries build on each other, as nothing is cleared between them: the foreign step still
    // has the disabled flag set, and the missing step has both. The order therefore matters, and a
    // new entry must be one that shows through those before it.
    const std::pair<qrapi::PhysicalDriveState, std::function<void()>> states[] = {
        {qrapi::PDS_OFFLINE, [&] { pd->set_flag(qrapi::PDF_DISABLED); }},
        {qrapi::PDS_FOREIGN, [&] { pd->set_flag(qrapi::PDF_FOREIGN); }},
        {qrapi::PDS_MISSING, [&] { pd->set_missing(); }},
    };
    for (const auto& [state, enter] : states) {
        enter();
        ASSERT_EQ(pd->state, state);
        log.clear();
        EXPECT_EQ(pd->check_resv_status(), 0) << state;
        // A foreign drive still exists: importing it acquires (and would send).
        if (state != qrapi::PDS_FOREIGN) {
            EXPECT_EQ(pd->acquire_excl_write(), 0) << state;
        }
        EXPECT_FALSE(has("Failed")) << state;
    }
    // The same drive in use does send, and its check fails.
    pd->state = qrapi::PDS_UNCONFIGURED_GOOD;
    // The disabled and foreign flags from the loop are still set and have to go as well, or the
    // drive would not count as in use.
    pd->flags = 0;
    // A failed report also returns 0, because 1 is kept for a preemption that was really found.
    // The log line is what shows that a command was sent.
    EXPECT_EQ(pd->check_resv_status(), 0);
    EXPECT_TRUE(has("Failed to check reservation status"));
}

TEST_P(ResvTest, HeldByThisHostUnderAnotherKeyIsNoConflict) {
    auto pd = make();
    ASSERT_EQ(as_host(my_id(), nvme_cmd_resv_register, 0, 0, STALE_KEY), 0);
    // The holder has this host's identifier but not its current key. The check has to go by
    // identifier: judged by key alone, the drive would be taken for preempted and made FOREIGN.
    ASSERT_EQ(as_host(my_id(), nvme_cmd_resv_acquire, 0x100, STALE_KEY), 0);
    EXPECT_EQ(pd->check_resv_status(), 0);
    EXPECT_NE(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_FALSE(has("Reservation conflict"));
}

TEST_P(ResvTest, ReportAnnouncingMoreRegistrantsThanFitWalksOnlyWhatFits) {
    auto pd = make();
    for (uint64_t h = 1; h <= 200; ++h) ASSERT_EQ(other_register(0x1000 + h, 0x5000 + h), 0);
    // Something must be held, because the standard forms stop before the walk when the reservation
    // type is 0.
    ASSERT_EQ(other_acquire(0x1001, 0x5001), 0);
    // This host registered last: entry 201, past what a 4096-byte report holds.
    ASSERT_EQ(as_host(my_id(), nvme_cmd_resv_register, 0, 0, STALE_KEY), 0);

    uint64_t key = 0;
    ASSERT_EQ(pd->do_resv_check(QorinPhysicalDrive::RCT_MY_KEY, key), 0);
    EXPECT_EQ(key, 0u);
    // The extended report has a 64-byte header and 64-byte entries, so (4096 - 64) / 64 = 63 fit.
    // The standard one fits (4096 - 24) / 24 = 169. Entry 201 lies beyond both, so this host's
    // stale key is not found.
    const size_t fit = GetParam() == Form::fabric ? 63 : 169;
    EXPECT_EQ(walked_lines(), static_cast<int>(fit));
    EXPECT_TRUE(log.contains("PD" + std::to_string(pd->pd_id) + ": reservation report announces 201 registrants, only the " +
                             std::to_string(fit) + " that fit in 4096 bytes are read"));
}

// Another host preempts while the drive is in use: the daemon's next write through the module gets
// a reservation conflict and the drive becomes FOREIGN.
TEST_F(PDSimMachineTest, WriteAfterPreemptionMakesTheDriveForeign) {
    ASSERT_TRUE(machine.start(1));
    EmulatedNvmeDrive& d = machine.drives->drive(0);
    const int id = config->create_pd_conf(d.nqn(), qrapi::PDT_NVME_PCI, 0, 0, 20000);
    // The form is left at its default, passthrough, which matches the module path set below.
    auto pd = std::make_shared<ResvDrive>(machine.server, config->get_pd_conf(id));
    pd->instance = machine.hand_over(0, id);
    ASSERT_GE(pd->instance, 0);
    pd->dev_path = "/dev/qpd" + std::to_string(pd->instance);
    // Set by hand so that the writes at offsets 0 and 4096 lie within the drive.
    pd->nr_sects = 1 << 16;
    pd->state_dirty = true;
    pd->revalidate_state(false);
    ASSERT_EQ(pd->do_resv_register(), 0);
    ASSERT_EQ(pd->acquire_excl_write(), 0);

    std::vector<uint8_t> block(4096, 0x5a);
    ASSERT_EQ(pd->internal_write(block.data(), 0, block.size()), 0);
    d.reserve_by_other_host(0xbb, OTHER_KEY);
    // The conflict comes back as EBADE, and handling it marks the drive FOREIGN before the call
    // returns. The next write is turned away with EACCES instead, because of that state.
    EXPECT_EQ(pd->internal_write(block.data(), 4096, block.size()), -EBADE);
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(record_of(*pd).flags() & qrapi::PDF_FOREIGN);
    EXPECT_EQ(pd->internal_write(block.data(), 4096, block.size()), -EACCES) << "no write to a foreign drive";
}

// 16-byte host identifiers exist only in the NVMe-oF form.
using FabricResvTest = ResvTest;

TEST_P(FabricResvTest, ExtendedFormPrintsAndComparesUuidText) {
    auto pd = make();
    ASSERT_EQ(pd->do_resv_register(), 0);
    uint64_t key = 1;
    ASSERT_EQ(pd->do_resv_check(QorinPhysicalDrive::RCT_MY_KEY, key), 0);
    // This host is registered, but under its current key, so there is nothing to replace and the
    // answer is 0.
    EXPECT_EQ(key, 0u);
    const std::string me = config->uuid_str();
    // Nothing is held here, hence rcsts and rtype 0, yet the line exists because the extended form
    // walks the registrants anyway.
    EXPECT_TRUE(log.contains("do_resv_check: rcsts=0, rtype=0, hostid=" + me + ", myhostid=" + me + " rkey=" +
                             std::to_string(my_key) + " myrkey=" + std::to_string(my_key)));
    // A host whose identifier differs only in its last byte is another host.
    NvmeHostId near = my_id();
    // The first 15 bytes stay equal, so a comparison limited to 8 bytes would take this host for
    // our own and miss the conflict.
    near[15] ^= 1;
    ASSERT_EQ(as_host(near, nvme_cmd_resv_register, 0, 0, OTHER_KEY), 0);
    ASSERT_EQ(as_host(near, nvme_cmd_resv_acquire, 0x100, OTHER_KEY), 0);
    ASSERT_EQ(pd->do_resv_check(QorinPhysicalDrive::RCT_HOLDER, key), 0);
    EXPECT_EQ(key, OTHER_KEY);
    // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(resv_host_id_text(near.data()).size(), 36u);
    EXPECT_TRUE(has("held by " + resv_host_id_text(near.data())));
}

INSTANTIATE_TEST_SUITE_P(Forms, ResvTest, testing::Values(Form::passthru, Form::md, Form::fabric), form_name);
// The alias shares the fixture, but the suite name is separate, so tests written against it run
// for the fabric form alone.
INSTANTIATE_TEST_SUITE_P(Forms, FabricResvTest, testing::Values(Form::fabric), form_name);

// The base kinds never reach the reservation commands; asking them is our own fault.
TEST_F(PDTest, BaseReservationSlotsAreBugchecks) {
    class Plain : public TestDrive {
    public:
        using TestDrive::TestDrive;
        // Goes straight to the base slot, past whatever TestDrive puts there.
        int do_resv_check(resv_check_t q, uint64_t& k) override { return QorinPhysicalDrive::do_resv_check(q, k); }
    };
    const int id = config->create_pd_conf("nqn.test:plain", qrapi::PDT_SCSI, 0, 0, 20000);
    Plain pd(nullptr, config->get_pd_conf(id));
    uint64_t key = 0;
    // The call ends the process, so googletest runs it in a child and compares the exit status;
    // the test itself continues.
    EXPECT_EXIT(pd.do_resv_check(QorinPhysicalDrive::RCT_HOLDER, key), testing::ExitedWithCode(231), "");
    // Had either of these calls reached the slot, the test process would have exited. Returning 0
    // shows that they stop earlier for a drive without reservation support.
    EXPECT_EQ(pd.acquire_excl_write(), 0);
    EXPECT_EQ(pd.check_resv_status(), 0);
}

}  // namespace
}  // namespace pd_test
