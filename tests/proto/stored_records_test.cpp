// Round trips that stored configuration records and drive metadata depend on.
#include <gtest/gtest.h>

#include <string>

#include "qorinapi_async.pb.h"
#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"
#include "qorincore.pb.h"

namespace {

TEST(StoredConfig, AllDefaultRecordIsZeroBytesAndParses) {
    qrapi::QorinConfig config;
    EXPECT_EQ(config.ByteSizeLong(), 0u);
    EXPECT_TRUE(config.SerializeAsString().empty());
    qrapi::QorinConfig back;
    ASSERT_TRUE(back.ParseFromString(""));
    EXPECT_EQ(back.config_ver(), 0u) << "an empty record reads as version 0, which the upgrade raises";
}

// Reserved numbers are never written by us, but a record that carries them (or any number we do not
// know) keeps them through a read and a rewrite.
TEST(StoredConfig, UnknownAndReservedNumbersSurviveRewrite) {
    qrapi::QorinConfig config;
    config.set_config_ver(9);
    auto& ctlr = (*config.mutable_controller_map())[0];
    ctlr.set_id(0);
    ctlr.set_sn("S1");
    std::string known = config.SerializeAsString();

    // QorinConfig 7 (varint 5), 20 (varint 7) and 99 (bytes "xy").
    const std::string extra = std::string("\x38\x05", 2) + std::string("\xa0\x01\x07", 3) +
                              std::string("\x9a\x06\x02xy", 5);
    qrapi::QorinConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(known + extra));
    EXPECT_EQ(parsed.config_ver(), 9u);
    EXPECT_EQ(parsed.SerializeAsString(), known + extra);

    // ControllerConfig 6 inside a stored record.
    qrapi::ControllerConfig c;
    ASSERT_TRUE(c.ParseFromString(ctlr.SerializeAsString() + std::string("\x30\x01", 2)));
    EXPECT_EQ(c.sn(), "S1");
    EXPECT_EQ(c.SerializeAsString(), ctlr.SerializeAsString() + std::string("\x30\x01", 2));
}

// The older layout numbers uuid_low 14 and uuid_high 15; read as the current record, 14 (now a map)
// is not understood and 15 lands in uuid_low. Only the older message keeps the uuid.
TEST(StoredConfig, Version3PayloadKeepsUuidOnlyAsV12) {
    qrapi::QorinConfigV12 old;
    old.set_config_ver(3);
    old.set_uuid_low(0x1111);
    old.set_uuid_high(0x2222);
    (*old.mutable_dg_map())[4].set_name("dg4");
    const std::string payload = old.SerializeAsString();

    qrapi::QorinConfig current;
    ASSERT_TRUE(current.ParseFromString(payload));
    EXPECT_EQ(current.config_ver(), 3u) << "the version tells the reader to parse again";
    EXPECT_NE(current.uuid_low(), 0x1111u);
    EXPECT_TRUE(current.controller_map().empty());
    EXPECT_EQ(current.dg_map().at(4).name(), "dg4");

    qrapi::QorinConfigV12 back;
    ASSERT_TRUE(back.ParseFromString(payload));
    EXPECT_EQ(back.uuid_low(), 0x1111u);
    EXPECT_EQ(back.uuid_high(), 0x2222u);
}

// A masked key is any byte sequence; the stored record must read back what it wrote.
TEST(StoredConfig, MaskedSedKeyBytesRoundTrip) {
    const std::string masked("\xff\x00\x80\xc3\x28", 5);
    qrapi::QorinConfig config;
    (*(*config.mutable_sed_conf()->mutable_key_map())["nqn.x"].mutable_range_key())[0] = masked;
    (*config.mutable_sed_conf()->mutable_key_map())["nqn.empty"];
    qrapi::QorinConfig back;
    ASSERT_TRUE(back.ParseFromString(config.SerializeAsString()));
    EXPECT_EQ(back.sed_conf().key_map().at("nqn.x").range_key().at(0), masked);
    EXPECT_TRUE(back.sed_conf().key_map().at("nqn.empty").range_key().empty());
}

TEST(CoreApi, NothingCollectedIsEmptyAndGapsStayUnknown) {
    qrcore::GdevFetchStatusRes res;
    EXPECT_TRUE(res.SerializeAsString().empty());
    EXPECT_EQ(res.lba_alert_stage(), qrapi::LBA_ALERT_IDLE);

    // GdevCreateReq has no field 4: a sender that sets it is parsed with the number kept.
    qrcore::GdevCreateReq req;
    ASSERT_TRUE(req.ParseFromString(std::string("\x08\x01\x20\x07", 4)));
    EXPECT_EQ(req.ctlr_id(), 1);
    EXPECT_EQ(req.GetReflection()->GetUnknownFields(req).field_count(), 1);
}

TEST(AsyncApi, PhysicalDrivesOnlyStillSendsTheZeroValue) {
    qrapi::ResourceChangeInfo info;
    info.add_types(qrapi::QORIN_PD);
    EXPECT_EQ(info.SerializeAsString(), std::string("\x0a\x01\x00", 3));
}

}  // namespace
