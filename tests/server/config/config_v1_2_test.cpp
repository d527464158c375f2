/*
 * Exercises convert_v1_2_config, which turns a payload in the 1.2 layout into the current stored
 * message. A builder makes one old-layout message whose bytes the tests feed either straight to
 * the converter or, through a file and reload(), to the start-up path. They check that both uuid
 * halves reach the right fields, that maps are replaced while fields the old layout lacks survive,
 * and that an unparsable payload leaves the uuid as it was.
 */
#include "tests/server/config/config_fixture.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

namespace config_test {
namespace {

// The two halves differ, so a swapped, shifted or dropped half shows up in the comparisons.
constexpr uint64_t A = 0x2000000000000aaa;
constexpr uint64_t B = 0x2000000000000bbb;

// A configuration as the 1.2 releases wrote it: layout 3, system uuid in fields 14 and 15.
qrapi::QorinConfigV12 v1_2_message() {
    qrapi::QorinConfigV12 old;
    old.set_config_ver(3);
    old.set_config_epoch(41);
    old.set_uuid_low(A);
    old.set_uuid_high(B);
    (*old.mutable_pd_id_map())[0] = "nqn.2014-08.org.example:disk0";
    (*old.mutable_pd_map_v3())[0].set_guid("eui.0001");
    auto& dg = (*old.mutable_dg_map())[0];
    dg.set_dg_id(0);
    dg.set_mode(qrapi::DGM_RAID1);
    (*dg.mutable_physical_drives_map())[0] = "eui.0001";
    (*dg.mutable_physical_drives_map())[1] = "eui.0002";
    (*old.mutable_exported_map())[1].set_port_id(1);
    return old;
}

TEST_F(ConfigTest, A1_2PayloadKeepsItsSystemUuidAndReplacesTheTablesWhole) {
    const std::string payload = v1_2_message().SerializeAsString();
    qrapi::QorinConfig plain;
    // Parsing succeeds because the wire format carries field numbers, not names. The old high half
    // is then read as the low one, so a successful parse cannot tell the layouts apart.
    ASSERT_TRUE(plain.ParseFromString(payload)) << "a 1.2 payload parses as the current message";
    EXPECT_EQ(plain.uuid_low(), B);
    EXPECT_EQ(plain.uuid_high(), 0u);

    QorinConfig config;
    auto& conf = *config.mutable_stored();
    (*conf.mutable_dg_map())[5].set_dg_id(5);  // an entry the payload does not have
    (*conf.mutable_controller_map())[2].set_id(2);
    conf.set_qorin_ver(77);
    ASSERT_TRUE(config.convert_v1_2_config(payload));
    // Taken by value: conf refers into config, which the second conversion writes again.
    const qrapi::QorinConfig once = conf;
    EXPECT_EQ(conf.uuid_low(), A);
    EXPECT_EQ(conf.uuid_high(), B);
    EXPECT_EQ(conf.config_ver(), 3u);
    EXPECT_EQ(conf.config_epoch(), 41u);
    EXPECT_EQ(conf.dg_map().size(), 1u) << "the maps hold exactly the payload's entries";
    EXPECT_EQ(conf.pd_id_map().at(0), "nqn.2014-08.org.example:disk0");
    EXPECT_EQ(conf.pd_map_v3().at(0).guid(), "eui.0001");
    EXPECT_EQ(conf.exported_map().at(1).port_id(), 1);
    EXPECT_EQ(conf.controller_map().size(), 1u) << "fields the 1.2 layout lacks are not touched";
    EXPECT_EQ(conf.qorin_ver(), 77u);
    EXPECT_TRUE(conf.has_led_conf());
    EXPECT_TRUE(conf.has_sed_conf());
    EXPECT_TRUE(conf.has_cc_conf());
    // Sizes are unsigned, so a zero sum means all three sub-messages are present but empty.
    EXPECT_EQ(conf.led_conf().ByteSizeLong() + conf.sed_conf().ByteSizeLong() + conf.cc_conf().ByteSizeLong(), 0u);

    ASSERT_TRUE(config.convert_v1_2_config(payload));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(conf, once)) << "converting again changes nothing";
}

TEST_F(ConfigTest, APayloadThatIsNo1_2MessageIsRefusedAndChangesNothing) {
    QorinConfig config;
    config.mutable_stored()->set_uuid_low(A);
    LogCapture logs;
    // Every byte has its continuation bit set, so the first tag never ends and the parse fails.
    EXPECT_FALSE(config.convert_v1_2_config("\xff\xff\xff"));
    EXPECT_EQ(logs.lines(), (std::vector<CapturedLine>{{spdlog::level::err, "Failed to parse config using v1.2 format"}}));
    EXPECT_EQ(config.stored().uuid_low(), A);
}

// Through the start-up: the file of a 1.2 release, bare as they wrote it, loads with its own
// system uuid and is rewritten in the current layout.
TEST_F(ConfigTest, AFileOfThe1_2ReleasesLoadsWithItsSystemUuid) {
    FakeClock clock;  // the upgrade's uuids wait for the next millisecond
    put_file(v1_2_message().SerializeAsString());
    auto config = reload();
    ASSERT_TRUE(config);
    // uuid() puts the high half first.
    EXPECT_EQ(config->uuid(), std::make_pair(B, A));
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.config_ver(), 9u);
    EXPECT_EQ(on_disk.uuid_low(), A);
    EXPECT_EQ(on_disk.uuid_high(), B);
    EXPECT_TRUE(on_disk.GetReflection()->GetUnknownFields(on_disk).empty()) << "the misread uuid half is not kept";
}

}  // namespace
}  // namespace config_test
