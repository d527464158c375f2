/*
 * Checks where the configuration keeps drive keys and where they must not appear. A key set by
 * GUID and range is stored masked in sed_conf and unmasked again by get_sed_key; a key set by
 * drive number goes as plain text into that drive's record. Most tests work on a configuration in
 * memory and watch its changed flag, while the last one writes to the file and a drive and
 * compares both with the log.
 */
#include "tests/server/config/config_fixture.h"

#include "tests/support/log_capture.h"

namespace config_test {
namespace {

// Reads the stored bytes directly, without the unmasking of get_sed_key. The drive and the range
// must already exist.
std::string masked(const QorinConfig& config, const std::string& guid, uint32_t range) {
    return config.stored().sed_conf().key_map().at(guid).range_key().at(range);
}

TEST(SedKeys, MaskingWithTheGuidReadBackwardsAndCyclically) {
    QorinConfig config;
    config.set_sed_key("xy", 0, "abc");
    EXPECT_TRUE(config.changed);
    // Read backwards, "xy" gives y, x and then y again, so the third key byte meets the same mask
    // byte as the first.
    EXPECT_EQ(masked(config, "xy", 0), (std::string{'a' ^ 'y', 'b' ^ 'x', 'c' ^ 'y'}));
    EXPECT_EQ(config.get_sed_key("xy", 0), "abc");

    // Any byte may come out of the mask, NUL included, and is kept.
    config.set_sed_key("guid", 3, "key dwell");
    // The full length shows that the value is not cut at the NUL. The mask runs d, i, u, g and
    // starts over at index 4, where the key has its own 'd', and equal bytes XOR to zero.
    EXPECT_EQ(masked(config, "guid", 3).size(), 9u);
    EXPECT_EQ(masked(config, "guid", 3)[4], '\0') << "'d' of the key against the GUID's 'd'";
    EXPECT_EQ(config.get_sed_key("guid", 3), "key dwell");

    config.set_sed_key("guid", 3, "second");
    EXPECT_EQ(config.get_sed_key("guid", 3), "second") << "a second key of a range replaces the first";
    EXPECT_EQ(config.get_sed_key("guid", 1), "") << "another range of the same drive has none";
    EXPECT_FALSE(config.has_sed_key("guid", 1));
    EXPECT_EQ(config.get_sed_key("other", 0), "");

    // get_sed_key answers an empty string for a missing key too, so has_sed_key is needed to tell
    // the two apart.
    config.set_sed_key("xy", 5, "");
    EXPECT_TRUE(config.has_sed_key("xy", 5)) << "an empty key is a key";
    EXPECT_EQ(config.get_sed_key("xy", 5), "");
}

TEST(SedKeys, RemovingTheLastRangeRemovesTheDrive) {
    QorinConfig config;
    config.set_sed_key("g1", 0, "k0");
    config.set_sed_key("g1", 1, "k1");
    // The two calls above left the flag set; cleared here, it can show what the removal does.
    config.changed = false;
    config.remove_sed_key("g1", 0);
    EXPECT_TRUE(config.changed);
    EXPECT_FALSE(config.has_sed_key("g1", 0));
    EXPECT_TRUE(config.has_sed_key("g1", 1));
    config.remove_sed_key("g1", 1);
    EXPECT_FALSE(config.stored().sed_conf().key_map().contains("g1"));
    EXPECT_FALSE(config.has_sed_key("g1", 1));
}

TEST(SedKeys, AnEmptyGuidStoresNothing) {
    QorinConfig config;
    LogCapture logs;
    config.set_sed_key("", 0, "secret");
    EXPECT_FALSE(config.changed);
    EXPECT_FALSE(config.has_sed_key("", 0));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, spdlog::level::err);
    // The error must be logged without the key that was refused.
    EXPECT_EQ(logs.lines()[0].text.find("secret"), std::string::npos);
}

TEST(SedKeys, TheDriveRecordsPlainKey) {
    QorinConfig config;
    (*config.mutable_stored()->mutable_pd_map_v3())[2].set_pd_id(2);
    config.set_sed_key(2, "plain");
    EXPECT_TRUE(config.changed);
    EXPECT_EQ(config.stored().pd_map_v3().at(2).sed_key(), "plain");
    config.changed = false;
    config.set_sed_key(2, "plain");
    EXPECT_FALSE(config.changed) << "the same text again changes nothing";
}

TEST(SedKeysDeathTest, ViolatedInvariantsAndAMissingRange) {
    QorinConfig config;
    config.set_sed_key("g1", 0, "k0");
    // Each statement runs in a child process, so this configuration still has "g1" for the last
    // check. An unknown GUID or a drive without a record ends with 231, a missing range of a known
    // drive with 1.
    EXPECT_EXIT(config.remove_sed_key("unknown", 0), testing::ExitedWithCode(231), "");
    EXPECT_EXIT(config.set_sed_key(7, "k"), testing::ExitedWithCode(231), "");
    EXPECT_EXIT(config.remove_sed_key("g1", 4), testing::ExitedWithCode(1), "");
}

// The file keeps the keys for the unlock path; the copies on the drives carry none, and no key
// reaches a log line whatever the store does.
TEST_F(ConfigTest, KeysStayInTheFileAndOutOfDriveCopiesAndLogs) {
    const std::string guid = "nqn.2014-08.org.example:sed-drive";
    const std::string key = "Opal-Admin1-Key!";
    LogCapture logs;
    auto config = reload();
    ASSERT_TRUE(config);
    (*config->mutable_stored()->mutable_pd_map_v3())[0].set_pd_id(0);
    config->set_sed_key(guid, 0, key);
    // The same key goes into both stores, so one search of the drive copy covers both.
    config->set_sed_key(0, key);
    EXPECT_EQ(config->get_sed_key(guid, 0), key);
    auto d = drive(0);
    Drives drives{d};
    ASSERT_EQ(config->write(&drives, false), 0);

    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.pd_map_v3().at(0).sed_key(), key);
    EXPECT_EQ(on_disk.sed_conf().key_map().at(guid).range_key().at(0), qorin_sed_key_mask(key, guid));

    ASSERT_EQ(d->copies.size(), 1u);
    qorin_meta_config_hdr hdr;
    qrapi::QorinConfig copy;
    ASSERT_TRUE(parse_copy(d->copies[0], hdr, copy)) << "the copy's header describes the key-free payload";
    EXPECT_FALSE(copy.has_sed_conf());
    EXPECT_EQ(copy.pd_map_v3().at(0).sed_key(), "");
    // Equal epochs tie the copy to the same write as the file.
    EXPECT_EQ(copy.config_epoch(), on_disk.config_epoch());
    EXPECT_EQ(d->copies[0].find(key), std::string::npos);

    // Removing the key and writing again puts the log lines of those steps under the check as
    // well.
    config->remove_sed_key(guid, 0);
    ASSERT_EQ(config->write(&drives, false), 0);
    for (const auto& line : logs.texts()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        // The masked form counts as a leak too, since the GUID is enough to undo it.
        EXPECT_EQ(line.find(qorin_sed_key_mask(key, guid)), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace config_test
