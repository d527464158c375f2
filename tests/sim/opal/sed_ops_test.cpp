/*
 * Tests the self-encrypting drive code, from the qorin_os_sed calls down to single sed sessions,
 * against simulated TPers. The fixture swaps the Opal platform hooks: opening a path finds a
 * simulator in a map, and sleeping only records the time. A test usually takes ownership first,
 * which sets the keys and activates locking, then runs an operation and looks at the simulator's
 * PINs, ranges and recorded calls. Results come in three kinds: 0, a negative errno, and from the
 * lower layer also a positive status, which qorin_sed_status_to_errno maps.
 */
#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"
#include "sim/opal/opal_tper_sim.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The keys are long and unusual on purpose: the log test searches for them as plain text, and a
// common word could match by chance.
const std::string OWNER_KEY = "owner-key-7Hq2-PLAIN";
const std::string NEW_KEY = "rotated-key-9Zx4-PLAIN";

// A machine root with drive nodes served by simulated TPers; sleeps are recorded, never slept.
class SedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directories.
        root_ = fs::temp_directory_path() / ("qorin-opal-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "dev");
        // Has to come before any call of qorin_platform_path, whose result is also the key under
        // which a drive is stored.
        qorin_set_platform_root(root_.string());
        path_ = qorin_platform_path("/dev/nvme0n1");
        OpalPlatform platform;
        // A path without a simulator gives -19, no such device. Each open makes a new connection
        // to the same simulator, so its PINs and locks outlast a closed device.
        platform.open = [this](const std::string& path, bool, std::unique_ptr<OpalTransport>& out) {
            auto it = drives_.find(path);
            if (it == drives_.end()) return -19;
            out = it->second->connect();
            return 0;
        };
        platform.sleep_us = [this](uint32_t us) { sleeps_.push_back(us); };
        opal_set_platform(platform);
        add_drive(path_, OpalTperSim::Config{});
    }
    void TearDown() override {
        // The hooks hold a pointer to this fixture, so they are taken out before it goes away.
        opal_set_platform({});
        qorin_set_platform_root("");
        fs::remove_all(root_);
    }
    OpalTperSim& add_drive(const std::string& path, const OpalTperSim::Config& config) {
        // A path used before gets a fresh simulator, and references to the old one become invalid.
        drives_[path] = std::make_unique<OpalTperSim>(config);
        return *drives_[path];
    }
    OpalTperSim& sim() { return *drives_[path_]; }
    // The caller closes the device with sed_deinit.
    sed_device* open_device() {
        sed_device* dev = nullptr;
        EXPECT_EQ(sed_init(&dev, path_.c_str(), true), 0);
        return dev;
    }
    static sed_key key_of(const std::string& text) {
        sed_key k{};
        EXPECT_EQ(sed_key_init(&k, text.data(), text.size()), 0);
        return k;
    }
    // With neither a PSID nor a SID key nothing is reverted, so this only works on a drive still
    // in its factory state.
    int own() { return qorin_os_sed_take_ownership(path_, "", "", OWNER_KEY); }
    int count_calls(const uint8_t* method) {
        int n = 0;
        // Ends of sessions are recorded in the same list but are not method calls. The comparison
        // reads as many bytes from method as a recorded id has, so the pointer must lead to a full
        // id.
        for (const auto& c : sim().calls())
            if (!c.end_of_session && std::equal(c.method.begin(), c.method.end(), method)) ++n;
        return n;
    }

    fs::path root_;
    std::string path_;
    std::map<std::string, std::unique_ptr<OpalTperSim>> drives_;
    std::vector<uint32_t> sleeps_;
};

TEST_F(SedFixture, OpenReadsDiscoveryAndSizesBuffersToTheTPer) {
    sed_device* dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->io.comid, 0x07FE);
    EXPECT_EQ(dev->io.size, 4096u);
    EXPECT_TRUE(opal_feature_present(dev->discovery, OPAL_FEAT_OPAL2));
    EXPECT_TRUE(opal_feature_present(dev->discovery, OPAL_FEAT_LOCKING));
    EXPECT_FALSE(opal_feature_present(dev->discovery, OPAL_FEAT_PYRITE2));
    // The second exchange announced the TPer's own limits, echoed back as host properties.
    ASSERT_GE(dev->host_prop_count, 1u);
    // The 16 characters of MaxComPacketSize fill the field with no room for a terminator; the
    // temporary string adds one.
    EXPECT_STREQ(std::string(dev->host_props[0].name, 16).c_str(), "MaxComPacketSize");
    EXPECT_EQ(dev->host_props[0].value, 4096u);
    EXPECT_EQ(sed_deinit(dev), 0);
}

TEST_F(SedFixture, OpenRefusals) {
    sed_device* dev = nullptr;
    const std::string sda = qorin_platform_path("/dev/sda");
    // Neither path has a drive, yet this one gives -22 and not -19, so the name is refused before
    // the open hook is called.
    EXPECT_EQ(sed_init(&dev, sda.c_str(), true), -22);
    EXPECT_EQ(sed_init(&dev, qorin_platform_path("/dev/nvme9").c_str(), true), -19);
    OpalTperSim::Config no_max;
    // Without this property the host can't size its buffers, so opening fails.
    no_max.report_max_com_packet = false;
    const std::string p1 = qorin_platform_path("/dev/qpd1");
    add_drive(p1, no_max);
    EXPECT_EQ(sed_init(&dev, p1.c_str(), true), -22);
    EXPECT_EQ(dev, nullptr);
}

TEST_F(SedFixture, PropertiesFileComesFromTheDataDirectory) {
    fs::create_directories(root_ / "usr/share/qorin/opal");
    // Names and values take turns, one to a line. The file has to be there before the device is
    // opened, since the properties are exchanged at that point.
    std::ofstream(root_ / "usr/share/qorin/opal/properties") << "MaxComPacketSize\n2048\nMaxPackets\n7\n";
    sed_device* dev = open_device();
    ASSERT_NE(dev, nullptr);
    std::map<std::string, uint64_t> host;
    for (uint32_t k = 0; k < dev->host_prop_count; ++k)
        host[std::string(dev->host_props[k].name, strnlen(dev->host_props[k].name, OPAL_PROP_NAME_LEN))] =
            dev->host_props[k].value;
    // The file wins over the TPer's own limit of 4096.
    EXPECT_EQ(host["MaxComPacketSize"], 2048u);
    EXPECT_EQ(host["MaxPackets"], 7u);
    EXPECT_EQ(host["MaxMethods"], 1u);  // from the TPer's table
    sed_deinit(dev);
}

TEST_F(SedFixture, TakeOwnershipActivatesAndLockEnablesTheGlobalRange) {
    ASSERT_EQ(own(), 0);
    EXPECT_EQ(sim().sid_pin(), OWNER_KEY);
    EXPECT_EQ(sim().admin1_pin(), OWNER_KEY);
    EXPECT_TRUE(sim().locking_sp_active());
    const auto global = sim().range(0);
    // Lock-enabled is not the same as locked: the range stays open for now and locks at the next
    // power cycle.
    EXPECT_TRUE(global.read_lock_enabled && global.write_lock_enabled);
    EXPECT_FALSE(global.read_locked || global.write_locked);
    EXPECT_EQ(count_calls(opal_method[OPAL_REVERT_METHOD]), 0);  // no PSID, no SID key: no revert
    EXPECT_FALSE(sim().session_open());
    EXPECT_EQ(qorin_os_sed_verify_key(path_, OWNER_KEY), 0);
    EXPECT_EQ(qorin_os_sed_verify_key(path_, "wrong"), -1);
}

TEST_F(SedFixture, LockAndUnlockTheGlobalRange) {
    ASSERT_EQ(own(), 0);
    // Starts with the opposite of the expected answer, so the call has to write it.
    bool locked = true;
    ASSERT_EQ(qorin_os_sed_locked(path_, locked), 0);
    EXPECT_FALSE(locked);
    sim().power_cycle();  // lock-enabled ranges lock on reset
    ASSERT_EQ(qorin_os_sed_locked(path_, locked), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(qorin_os_sed_unlock(path_, "not-the-key"), -1);
    EXPECT_EQ(qorin_os_sed_unlock(path_, OWNER_KEY), 0);
    ASSERT_EQ(qorin_os_sed_locked(path_, locked), 0);
    EXPECT_FALSE(locked);

    sed_device* dev = open_device();
    const sed_key k = key_of(OWNER_KEY);
    // The last argument is the kind of access: 1 leaves the range readable and locks writing.
    EXPECT_EQ(sed_lock_unlock(dev, &k, opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], 0, false, 1), 0);  // read only
    EXPECT_FALSE(sim().range(0).read_locked);
    EXPECT_TRUE(sim().range(0).write_locked);
    const int sends = sim().sends();
    // Kind 9 is refused by the host side, which the unchanged send counter proves.
    EXPECT_EQ(sed_lock_unlock(dev, &k, opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], 0, false, 9), -22);
    EXPECT_EQ(sim().sends(), sends);  // refused before anything was sent
    sim().clear_calls();
    // Kind 3 does reach the drive and comes back as the positive status 12. The session must be
    // closed on this road too, or it would stay open on the TPer.
    EXPECT_EQ(sed_lock_unlock(dev, &k, opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], 0, false, 3), 12);
    ASSERT_FALSE(sim().calls().empty());
    EXPECT_TRUE(sim().calls().back().end_of_session);
    EXPECT_FALSE(sim().session_open());
    sed_deinit(dev);
}

TEST_F(SedFixture, LockedReportsUnsupportedLocking) {
    OpalTperSim::Config cfg;
    cfg.locking_supported = false;
    const std::string p = qorin_platform_path("/dev/nvme1");
    add_drive(p, cfg);
    bool locked = true;
    // -95 says the drive can't do it. The output is set to false even on failure, so a caller that
    // looks only at it sees an unlocked drive.
    EXPECT_EQ(qorin_os_sed_locked(p, locked), -95);
    EXPECT_FALSE(locked);
}

TEST_F(SedFixture, SetPasswordChangesSidAndAdmin1) {
    ASSERT_EQ(own(), 0);
    EXPECT_EQ(qorin_os_sed_set_password(path_, "wrong-old", NEW_KEY), -1);  // step 1 refused, nothing restored
    EXPECT_EQ(sim().sid_pin(), OWNER_KEY);
    // One call changes both credentials, SID first and then Admin1, so that a single key goes on
    // opening both.
    ASSERT_EQ(qorin_os_sed_set_password(path_, OWNER_KEY, NEW_KEY), 0);
    EXPECT_EQ(sim().sid_pin(), NEW_KEY);
    EXPECT_EQ(sim().admin1_pin(), NEW_KEY);
    EXPECT_EQ(qorin_os_sed_verify_key(path_, NEW_KEY), 0);
}

TEST_F(SedFixture, Admin1FailureRestoresTheSidKey) {
    ASSERT_EQ(own(), 0);
    // Admin1 gets a credential of its own, so the second step of the change fails.
    sed_device* dev = open_device();
    const sed_key owner = key_of(OWNER_KEY), other = key_of("admin1-only");
    // Admin1 signs in with the owner key and replaces its own PIN; SID keeps the owner key.
    ASSERT_EQ(sed_set_password(dev, opal_uid[OPAL_LOCKINGSP_UID], opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], &owner,
                               opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], &other),
              0);
    sed_deinit(dev);
    LogCapture log;
    // The SID step succeeds, then the owner key no longer opens Admin1. The SID key is put back,
    // so the caller's old key stays valid after the error.
    EXPECT_EQ(qorin_os_sed_set_password(path_, OWNER_KEY, NEW_KEY), -1);
    EXPECT_EQ(sim().sid_pin(), OWNER_KEY);
    EXPECT_TRUE(log.contains("Set SED SID key successfully, but failed to set " + path_ +
                             " SED admin1 key, trying to restore original SED SID key"));
}

TEST_F(SedFixture, RevertWithSidErasesAndEndsWithoutEndOfSession) {
    ASSERT_EQ(own(), 0);
    // Drops the calls made while taking ownership, so the last entry below belongs to the revert.
    sim().clear_calls();
    ASSERT_EQ(qorin_os_sed_revert(path_, OWNER_KEY), 0);
    EXPECT_EQ(sim().erase_count(), 1);
    // After a revert the SID PIN is the MSID again, the default printed into the factory state.
    EXPECT_EQ(sim().sid_pin(), OpalTperSim::Config{}.msid);
    EXPECT_FALSE(sim().locking_sp_active());
    const auto calls = sim().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls.back().end_of_session);  // the TPer closed the session itself
}

TEST_F(SedFixture, TakeOwnershipRevertsWithThePsidOnly) {
    ASSERT_EQ(own(), 0);
    sim().clear_calls();
    // A wrong SID key is never used when a PSID is given.
    ASSERT_EQ(qorin_os_sed_take_ownership(path_, OpalTperSim::Config{}.psid, "wrong-sid", NEW_KEY), 0);
    // Exactly one revert took place, so the PSID was used and the wrong SID key was not tried.
    EXPECT_EQ(count_calls(opal_method[OPAL_REVERT_METHOD]), 1);
    EXPECT_EQ(sim().erase_count(), 1);
    EXPECT_EQ(sim().sid_pin(), NEW_KEY);
    EXPECT_EQ(sim().admin1_pin(), NEW_KEY);

    LogCapture log;
    // A refused PSID stops the whole operation at status 1, mapped to -1, before any key is
    // changed.
    EXPECT_EQ(qorin_os_sed_take_ownership(path_, "wrong-psid", "", OWNER_KEY), -1);
    EXPECT_TRUE(log.contains("Failed to do SED revert with PSID for " + path_ + ": 1"));
    EXPECT_EQ(sim().sid_pin(), NEW_KEY);
}

TEST_F(SedFixture, FailedActivateIsReportedAndMapped) {
    // The log shows the status in decimal, 0x3F = 63, while the caller gets the errno it maps to,
    // -5.
    sim().fail_method(opal_method[OPAL_ACTIVATE_METHOD], 0x3F);
    LogCapture log;
    EXPECT_EQ(own(), -5);
    EXPECT_TRUE(log.contains("Failed to activate sp for " + path_ + ": 63"));
    // The SID key is set before the activation, so it stays changed when the activation fails.
    EXPECT_EQ(sim().sid_pin(), OWNER_KEY);
    EXPECT_FALSE(sim().locking_sp_active());
}

TEST_F(SedFixture, InitRetriesFiveTimesOneSecondApart) {
    sim().fail_transport(4, 0x06);  // internal error, then a working drive
    LogCapture log;
    sed_device* dev = nullptr;
    ASSERT_EQ(qorin_sed_init(&dev, path_), 0);
    sed_deinit(dev);
    // Four failures give four waits of 1000000 us, one after each failed try; the fifth try
    // succeeds.
    EXPECT_EQ(sleeps_, std::vector<uint32_t>(4, 1000000u));
    EXPECT_TRUE(log.contains("qorin_sed_init: Retry initializing " + path_ + ": rc = 6. retry = 4"));

    sleeps_.clear();
    sim().fail_transport(5, 0x06);
    EXPECT_EQ(qorin_sed_init(&dev, path_), -5);
    // Five failed tries but only four waits: after the last one the call gives up without
    // sleeping.
    EXPECT_EQ(sleeps_.size(), 4u);
    EXPECT_TRUE(log.contains("qorin_sed_init: Failed to initialize " + path_ + ": rc = 6, exceed maximum retry"));
}

TEST_F(SedFixture, DriveWithoutSecurityCommandsIsUnsupportedAtOnce) {
    sim().set_unsupported(true);
    bool locked = false;
    EXPECT_EQ(qorin_os_sed_locked(path_, locked), -95);
    EXPECT_EQ(qorin_os_sed_unlock(path_, OWNER_KEY), -95);
    EXPECT_EQ(qorin_os_sed_revert(path_, OWNER_KEY), -95);
    EXPECT_EQ(qorin_os_sed_set_password(path_, OWNER_KEY, NEW_KEY), -95);
    EXPECT_EQ(qorin_os_sed_take_ownership(path_, "", "", NEW_KEY), -95);
    EXPECT_EQ(qorin_os_sed_verify_key(path_, OWNER_KEY), -95);
    // An unsupported drive won't change by waiting, so the retry loop is left at the first answer.
    EXPECT_TRUE(sleeps_.empty());
    // One receive for each of the six calls above.
    EXPECT_EQ(sim().receives(), 6);
}

TEST_F(SedFixture, KeyLengthLimit) {
    // 255 bytes is the longest key that is accepted.
    ASSERT_EQ(qorin_os_sed_take_ownership(path_, "", "", std::string(255, 'k')), 0);
    EXPECT_EQ(sim().sid_pin(), std::string(255, 'k'));
    const int sends = sim().sends();
    // One byte more is refused before anything is sent, for a PSID as well as for a key; the
    // counter below shows it.
    EXPECT_EQ(qorin_os_sed_unlock(path_, std::string(256, 'k')), -1);
    EXPECT_EQ(qorin_os_sed_take_ownership(path_, std::string(256, 'p'), "", NEW_KEY), -1);
    EXPECT_EQ(sim().sends(), sends);
}

TEST_F(SedFixture, ReceivePollingIsPacedAndBounded) {
    ASSERT_EQ(own(), 0);
    sed_device* dev = open_device();
    const sed_key k = key_of(OWNER_KEY);
    sleeps_.clear();
    // The next three receives report that the answer is still pending, which costs one wait of 15
    // ms each.
    sim().report_outstanding(3);
    sed_session s{};
    ASSERT_EQ(sed_start_session(dev, &k, opal_uid[OPAL_ADMINSP_UID], opal_uid[OPAL_SID_AUTH_UID], &s), 0);
    EXPECT_EQ(sleeps_, std::vector<uint32_t>(3, 15000u));
    EXPECT_EQ(sed_end_session(dev, &s), 0);

    sleeps_.clear();
    sim().report_outstanding(1000000);
    // The time-out is the positive ETIMEDOUT here, unlike the negative errors of refused
    // arguments.
    EXPECT_EQ(sed_start_session(dev, &k, opal_uid[OPAL_ADMINSP_UID], opal_uid[OPAL_SID_AUTH_UID], &s), ETIMEDOUT);
    // The EndOfSession that follows the failed start is polled within the same bound.
    EXPECT_EQ(sleeps_.size(), 2 * OPAL_RECV_MAX_POLLS);
    // Lets the simulator answer normally again before the device is closed.
    sim().report_outstanding(0);
    sed_deinit(dev);
}

TEST_F(SedFixture, SessionNumbersAreChecked) {
    ASSERT_EQ(own(), 0);
    sed_device* dev = open_device();
    const sed_key k = key_of(OWNER_KEY);
    sed_session s{};
    sim().force_next_tsn(4095);
    sim().clear_calls();
    EXPECT_EQ(sed_start_session(dev, &k, opal_uid[OPAL_ADMINSP_UID], opal_uid[OPAL_SID_AUTH_UID], &s), -22);
    // The TPer has already opened its side when the host refuses the number 4095, so the host must
    // still end that session.
    EXPECT_TRUE(sim().calls().back().end_of_session);
    const int sends = sim().sends();
    // A missing key is refused without any traffic.
    EXPECT_EQ(sed_start_session(dev, nullptr, opal_uid[OPAL_ADMINSP_UID], opal_uid[OPAL_SID_AUTH_UID], &s), -22);
    EXPECT_EQ(sim().sends(), sends);
    sed_deinit(dev);
}

TEST_F(SedFixture, MalformedAnswersFailTheCommand) {
    sed_device* dev = open_device();
    sed_key msid{};
    const std::vector<std::pair<std::vector<uint8_t>, int64_t>> answers = {
        {{0xF0, 0xA5, 'a'}, -1},                                     // atom past the payload
        {{0xF0, 0xF1, 0xF9, 0xF0}, 5000},                            // SubPacket longer than the buffer
        {{0xF0, 0x00, 0x00, 0xF1}, -1},                              // no status list
    };
    // The first two answers can't be parsed and give -22. The third can, but lacks its status
    // list, which has a status of its own, 137; the errno map turns that into -5.
    const int expected[] = {-22, -22, 137};
    for (size_t k = 0; k < answers.size(); ++k) {
        sim().replace_next_payload(answers[k].first, answers[k].second);
        EXPECT_EQ(sed_get_msid_pin(dev, &msid), expected[k]) << k;
        sim().power_cycle();  // the TPer would drop the half-open session after its time-out
    }
    // The same device works again, so a bad answer leaves nothing behind in the host's buffers.
    EXPECT_EQ(sed_get_msid_pin(dev, &msid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msid.key), msid.len), OpalTperSim::Config{}.msid);
    sed_deinit(dev);
    EXPECT_EQ(qorin_sed_status_to_errno(137), -5);
}

TEST_F(SedFixture, DataStoreReadAndWriteInChunks) {
    ASSERT_EQ(own(), 0);
    sed_device* dev = open_device();
    const sed_key k = key_of(OWNER_KEY);
    // More than the 4096-byte buffer holds, so both directions have to split the data into several
    // calls.
    std::vector<uint8_t> data(5000);
    // Neighbouring bytes differ, so a chunk put at a slightly wrong offset breaks the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(sed_ds_write(dev, 19, &k, data.data(), data.size(), 100), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(sed_ds_read(dev, 19, &k, back.data(), back.size(), 100), 0);
    EXPECT_EQ(back, data);
    uint8_t one = 0;
    // The data was written from offset 100, so offset 107 holds data[7], which is 7 * 7 = 49.
    ASSERT_EQ(sed_ds_read(dev, 19, &k, &one, 1, 107), 0);
    EXPECT_EQ(one, data[7]);
    // 8000 + 5000 = 13000 goes past the end of the store. A write reports no space, -28, while a
    // read of the same span is a bad argument, -22.
    EXPECT_EQ(sed_ds_write(dev, 19, &k, data.data(), data.size(), 8000), -28);
    EXPECT_EQ(sed_ds_read(dev, 19, &k, back.data(), back.size(), 8000), -22);
    EXPECT_EQ(sed_ds_read(dev, 19, nullptr, back.data(), 1, 0), -22);
    sed_deinit(dev);
}

TEST_F(SedFixture, ListLockingRanges) {
    ASSERT_EQ(own(), 0);
    sed_device* dev = open_device();
    const sed_key k = key_of(OWNER_KEY);
    uint8_t r2[8];
    opal_locking_range_uid(2, r2);
    // Sets range 2 to start at 4096 with length 8192; the two ones at the end enable its read and
    // write locks.
    ASSERT_EQ(sed_setup_lr(dev, &k, opal_uid[OPAL_LOCKINGSP_UID], opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], r2, 4096, 8192, 1, 1),
              0);
    ASSERT_EQ(sed_lock_unlock(dev, &k, opal_uid[OPAL_LOCKINGSP_ADMIN1_UID], 2, false, 8), 0);
    sed_opal_lockingranges lr{};
    ASSERT_EQ(sed_list_lr(dev, &k, &lr), 0);
    // The global range counts as entry 0, followed by ranges 1 to 8, so an index is also the
    // range's number.
    EXPECT_EQ(lr.count, 9u);
    EXPECT_EQ(lr.ranges[2].start, 4096u);
    EXPECT_EQ(lr.ranges[2].length, 8192u);
    EXPECT_EQ(lr.ranges[2].flags, 0x02 | 0x10 | 0x20 | 0x40 | 0x80);
    // The global range was enabled by taking ownership but never locked, so it lacks the 0x10 and
    // 0x20 that range 2 got from the lock call above.
    EXPECT_EQ(lr.ranges[0].flags, 0x40 | 0x80);
    sed_deinit(dev);
}

TEST(OpalRangeList, Parsing) {
    bool all = false;
    uint8_t ranges[OPAL_MAX_RANGES_LISTED];
    size_t n = 0;
    ASSERT_EQ(opal_parse_range_list("00-00-08-02-00-03-00-02, 00-00-08-02-00-00-00-01", all, ranges, n), 0);
    EXPECT_FALSE(all);
    ASSERT_EQ(n, 2u);
    // The order of the list is kept. The last byte of a numbered range's id gives its number, and
    // the id ending in 00-00-00-01 is the global range, number 0.
    EXPECT_EQ(ranges[0], 2);
    EXPECT_EQ(ranges[1], 0);
    // The id of the whole table stands for all ranges, so it is reported through the flag and
    // can't be combined with single ranges, as the next case shows.
    ASSERT_EQ(opal_parse_range_list("00-00-08-02-00-00-00-00", all, ranges, n), 0);
    EXPECT_TRUE(all);
    EXPECT_EQ(opal_parse_range_list("00-00-08-02-00-00-00-00,00-00-08-02-00-03-00-01", all, ranges, n), -22);
    EXPECT_EQ(opal_parse_range_list("00-00-08-02-00-03", all, ranges, n), -22);
    // Well formed, but an id from another table.
    EXPECT_EQ(opal_parse_range_list("00-00-00-09-00-00-00-06", all, ranges, n), -22);
    uint32_t sizes[255];
    EXPECT_EQ(opal_parse_ds_sizes("1024, 2048", sizes, n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(opal_parse_ds_sizes("12,x", sizes, n), -22);
}

TEST(OpalStatusMap, TcgStatusesToErrno) {
    // Negative values are already errnos and pass unchanged, as -19 does. Statuses without a
    // closer match, such as 2, 15 or 63, become the general I/O error -5.
    const std::pair<int, int> table[] = {{0, 0},    {1, -1},   {2, -5},   {3, -16},  {4, -5},   {7, -2},  {8, -17},
                                         {9, -12},  {10, -12}, {11, -22}, {12, -22}, {13, -22}, {15, -5}, {17, -5},
                                         {18, -34}, {63, -5},  {137, -5}, {-19, -19}};
    for (const auto& [status, err] : table) EXPECT_EQ(qorin_sed_status_to_errno(status), err) << status;
}

// Every road that carries a key, success and failure, leaves no key text in any log line.
TEST_F(SedFixture, NoKeyInAnyLogLine) {
    LogCapture log;
    // The lowest level lets every message through to the capture, including those normally left
    // out.
    spdlog::set_level(spdlog::level::trace);
    ASSERT_EQ(own(), 0);
    // The results of these calls are ignored, since most are meant to fail; only what they log
    // counts.
    qorin_os_sed_set_password(path_, "bad-old-secret", NEW_KEY);
    qorin_os_sed_set_password(path_, OWNER_KEY, NEW_KEY);
    qorin_os_sed_verify_key(path_, "bad-verify-secret");
    qorin_os_sed_unlock(path_, "bad-unlock-secret");
    qorin_os_sed_take_ownership(path_, "bad-psid-secret", "bad-sid-secret", OWNER_KEY);
    qorin_os_sed_revert(path_, "bad-revert-secret");
    // Five failures use up all tries, so the retry and give-up messages are searched too.
    sim().fail_transport(5, 0x06);
    qorin_os_sed_unlock(path_, NEW_KEY);
    // Without any captured line the search below would pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.texts()) {
        // Each of the wrong keys above contains the word "secret", so one search covers them all.
        for (const std::string& secret : {OWNER_KEY, NEW_KEY, std::string("secret"), OpalTperSim::Config{}.msid,
                                          OpalTperSim::Config{}.psid})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

}  // namespace
