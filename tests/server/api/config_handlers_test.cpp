// ConfigEdit, ConfigDescribe and ConfigDelete over the daemon's server: the type rules, the SED keys
// through the commit into the configuration file (masked, all or nothing, never shown), and the LED
// configuration in force.
#include "server/config/metadata_headers.h"
#include "server/config/qorin_config.h"
#include "server/led/qorin_led_manager.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// Requests as a client builds them.
qrapi::ConfigEditRequest sed_edit(const std::vector<std::tuple<std::string, uint32_t, std::string>>& keys) {
    // Both levels of the map are filled through operator[], which creates an entry on first use.
    // Tuples with the same GUID therefore merge under one entry, and a repeated (guid, range)
    // keeps the last key.
    qrapi::ConfigEditRequest req;
    req.set_type(qrapi::CT_SED);
    auto* key_map = req.mutable_sed_conf()->mutable_key_map();
    for (const auto& [guid, range, key] : keys) (*(*key_map)[guid].mutable_range_key())[range] = key;
    return req;
}

// The range is set even when it is 0. A test that wants the server's default has to clear the
// field again, as the deletion of B's key does below.
qrapi::ConfigDeleteRequest sed_delete(const std::string& guid, uint32_t range, uint32_t flags = 0) {
    qrapi::ConfigDeleteRequest req;
    req.set_type(qrapi::CT_SED);
    req.mutable_sed_req()->set_guid(guid);
    req.mutable_sed_req()->set_range(range);
    req.mutable_sed_req()->set_flags(flags);
    return req;
}

class ConfigHandlersTest : public ApiServerTest {
protected:
    // Set in the constructor because gtest runs SetUp only after it, so the fixture sees the count
    // before it prepares anything.
    ConfigHandlersTest() { machine_drives = 2; }

    qrapi::QorinConfig config_file(std::string* raw = nullptr) { return stored_config_file(raw); }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value. If the call fails,
    // the test is marked failed and goes on with whatever the reply holds.
    std::vector<std::string> described_guids() {
        qrapi::ConfigDescribeRequest req;
        req.set_type(qrapi::CT_SED);
        qrapi::ConfigDescribeReply rep;
        EXPECT_TRUE(call(&Public::ConfigDescribe, req, &rep).ok());
        // The store's map has no order of its own: sorted, each GUID still shows how often it came.
        std::vector<std::string> guids(rep.sed_reply().guids().begin(), rep.sed_reply().guids().end());
        std::sort(guids.begin(), guids.end());
        return guids;
    }
    // The map is keyed by another id, so the record is found by scanning for the GUID. A missing
    // record also yields an empty string, but with a recorded failure, so a test that expects ""
    // cannot pass just because the record is gone.
    std::string record_plain_key(const qrapi::QorinConfig& stored, const std::string& guid) {
        for (const auto& [id, record] : stored.pd_map_v3())
            if (record.guid() == guid) return record.sed_key();
        ADD_FAILURE() << "no record for " << guid;
        return {};
    }
    grpc::Status remove(const qrapi::ConfigDeleteRequest& req) {
        qrapi::ConfigDeleteReply rep;
        return call(&Public::ConfigDelete, req, &rep);
    }
};

// The accepted types differ by request: an edit refuses CT_LED, while describe and delete take it.
// The message prints the enum's number, so CT_QORIN appears as 2.
TEST_F(ConfigHandlersTest, TypesOutsideEachRequestsSetAreUnknown) {
    bring_online();
    // Drops the lines of the start-up, so the count at the end covers only the five refused
    // requests.
    log.clear();
    for (auto type : {qrapi::CT_LED, qrapi::CT_QORIN}) {
        qrapi::ConfigEditRequest req;
        req.set_type(type);
        qrapi::ConfigEditReply rep;
        expect_status(call(&Public::ConfigEdit, req, &rep), grpc::NOT_FOUND,
                      "Unknown config type: " + std::to_string(type));
    }
    qrapi::ConfigDescribeRequest describe;
    describe.set_type(qrapi::CT_QORIN);
    qrapi::ConfigDescribeReply described;
    expect_status(call(&Public::ConfigDescribe, describe, &described), grpc::NOT_FOUND, "Unknown config type: 2");
    qrapi::ConfigDeleteRequest del;
    del.set_type(qrapi::CT_QORIN);
    expect_status(remove(del), grpc::NOT_FOUND, "Unknown config type: 2");
    EXPECT_EQ(count_lines("Unknown config type"), 0u) << "a client's mistake is not logged";
}

TEST_F(ConfigHandlersTest, EachRefusesBeforeInitialisationUnderItsOwnName) {
    qrapi::ConfigEditReply edited;
    expect_status(call(&Public::ConfigEdit, sed_edit({{"g", 0, "secret"}}), &edited), grpc::UNAVAILABLE,
                  "Service not activated");
    qrapi::ConfigDescribeRequest describe;
    describe.set_type(qrapi::CT_SED);
    qrapi::ConfigDescribeReply described;
    expect_status(call(&Public::ConfigDescribe, describe, &described), grpc::UNAVAILABLE, "Service not activated");
    expect_status(remove(sed_delete("g", 0)), grpc::UNAVAILABLE, "Service not activated");
    // The three replies carry the same text, so only the log's prefix tells which request was
    // refused.
    for (const char* rpc : {"ConfigEdit", "ConfigDescribe", "ConfigDelete"})
        EXPECT_TRUE(log.contains(std::string(rpc) + ": Service not activated")) << rpc;
    // Looks past the refusal at the configuration itself: the edit must be turned away before its
    // key is stored.
    EXPECT_FALSE(config->has_sed_key("g", 0));
}

// Follows four keys through edit, drive claim and the deletions. The steps build on each other:
// each check relies on the keys that the earlier steps left behind.
TEST_F(ConfigHandlersTest, SedKeysRoundTripMaskedAndNeverShown) {
    bring_online();
    const std::string a = machine.drives->drive(0).nqn();
    const std::string b = machine.drives->drive(1).nqn();
    const std::vector<std::string> secrets{"first-A0-secret", "second-A0-secret", "range3-A-secret", "B0-secret"};
    qrapi::ConfigEditReply edited;
    ASSERT_TRUE(call(&Public::ConfigEdit, sed_edit({{a, 0, secrets[0]}, {a, 3, secrets[2]}, {b, 0, secrets[3]}}),
                     &edited).ok());
    // An edit merges into what is stored. This one names only range 0 of A, and the checks below
    // still find A's range 3 and B's key from the first edit.
    ASSERT_TRUE(call(&Public::ConfigEdit, sed_edit({{a, 0, secrets[1]}}), &edited).ok());
    // The expected list is written as {a, b} while described_guids() sorts, so the comparison
    // needs A's NQN to come first.
    ASSERT_LT(a, b);
    EXPECT_EQ(described_guids(), (std::vector<std::string>{a, b}));

    {  // the drives claimed now take their plain range-0 copy into their records
        std::unique_lock<StateLock> lock(service->state_lock);
        ASSERT_EQ(claim_drives(2).size(), 2u);
    }
    std::string raw;
    // Fetches the file in two forms: the parsed message for checks on single fields, and the raw
    // bytes for searches that would find a key in whatever field it sat.
    qrapi::QorinConfig stored = config_file(&raw);
    const auto& key_map = stored.sed_conf().key_map();
    // Three keys give two entries, because ranges 0 and 3 of A sit under one GUID.
    ASSERT_EQ(key_map.size(), 2u);
    // The mask takes the GUID as input, so each expected value is computed with the GUID that its
    // key is stored under.
    EXPECT_EQ(key_map.at(a).range_key().at(0), qorin_sed_key_mask(secrets[1], a));
    EXPECT_EQ(key_map.at(a).range_key().at(3), qorin_sed_key_mask(secrets[2], a));
    EXPECT_EQ(key_map.at(b).range_key().at(0), qorin_sed_key_mask(secrets[3], b));
    // The copy in the drive record is unmasked and comes from range 0. A was claimed after its key
    // was replaced, so its record holds secrets[1].
    EXPECT_EQ(record_plain_key(stored, a), secrets[1]);
    EXPECT_EQ(record_plain_key(stored, b), secrets[3]);
    // Only secrets[0] and secrets[2] are searched for: secrets[1] and secrets[3] are in the file
    // as the plain copies checked just above.
    EXPECT_EQ(raw.find(secrets[0]), std::string::npos) << "the replaced key is gone";
    EXPECT_EQ(raw.find(secrets[2]), std::string::npos) << "only range 0 has a plain copy";

    // 5. Range 3 of A alone goes.
    ASSERT_TRUE(remove(sed_delete(a, 3)).ok());
    EXPECT_TRUE(config->has_sed_key(a, 0));
    EXPECT_FALSE(config->has_sed_key(a, 3));
    EXPECT_TRUE(config->has_sed_key(b, 0));
    // 6. B by the default range: its entry and, after the commit, its plain copy.
    qrapi::ConfigDeleteRequest b_default = sed_delete(b, 0);
    // Removes the 0 that sed_delete() set, so the request leaves the range out and the server has
    // to fall back on range 0.
    b_default.mutable_sed_req()->clear_range();
    ASSERT_TRUE(remove(b_default).ok());
    // Range 0 was B's only key, so its GUID leaves the list. A stayed listed when it lost range 3,
    // because it still had range 0.
    EXPECT_EQ(described_guids(), (std::vector<std::string>{a}));
    stored = config_file();
    EXPECT_FALSE(stored.sed_conf().key_map().contains(b));
    EXPECT_EQ(record_plain_key(stored, b), "");
    EXPECT_EQ(record_plain_key(stored, a), secrets[1]);
    // 7. A (guid, range) without a key changes nothing.
    expect_status(remove(sed_delete(a, 3)), grpc::NOT_FOUND, a + " not found in SED key map");
    expect_status(remove(sed_delete("no-such-guid", 0)), grpc::NOT_FOUND, "no-such-guid not found in SED key map");
    EXPECT_TRUE(config->has_sed_key(a, 0));

    // No reply, log line or event carried a key, plain or masked.
    qrapi::EventListRequest all_events;
    // With the end of the window at the largest value, no event is left out for being too late.
    all_events.set_endtime(UINT64_MAX);
    qrapi::EventListReply events;
    ASSERT_TRUE(call(&Public::EventList, all_events, &events).ok());
    for (const std::string& secret : secrets) {
        // Each secret is tried plain and masked with either GUID, which makes 12 texts for the 4
        // secrets. This test never clears the log, so the lines since the start-up are searched
        // too.
        for (const std::string& text : {secret, qorin_sed_key_mask(secret, a), qorin_sed_key_mask(secret, b)}) {
            for (const auto& line : log.texts()) EXPECT_EQ(line.find(text), std::string::npos) << line;
            EXPECT_EQ(events.DebugString().find(text), std::string::npos);
        }
    }

    // 8. Flags 1 takes every key, the plain copies included, whatever guid says.
    ASSERT_TRUE(remove(sed_delete("ignored", 7, 1)).ok());
    // The request named a GUID and a range that hold no key and still succeeded, while the same
    // kind of request without the flag was NOT_FOUND above.
    EXPECT_TRUE(described_guids().empty());
    stored = config_file(&raw);
    EXPECT_TRUE(stored.sed_conf().key_map().empty());
    EXPECT_EQ(record_plain_key(stored, a), "");
    // secrets[1] was the last plain key in the file, as A's record copy. The raw bytes were read
    // again after the deletion, so this shows that it has left the file.
    EXPECT_EQ(raw.find(secrets[1]), std::string::npos);
}

TEST_F(ConfigHandlersTest, EditIsAllOrNothingAndStoresNothingWithoutASedPart) {
    bring_online();
    log.clear();
    qrapi::ConfigEditReply edited;
    // An empty GUID would be masked with nothing: refused before any key is stored.
    expect_status(call(&Public::ConfigEdit, sed_edit({{"guid-a", 0, "k1"}, {"", 0, "k2"}, {"guid-z", 1, "k3"}}),
                       &edited),
                  grpc::INVALID_ARGUMENT, "Invalid GUID in SED config");
    EXPECT_TRUE(log.contains("ConfigEdit: Invalid GUID in SED config"));
    // Neither valid neighbour was kept. The GUIDs travel in a map without a defined order, so this
    // must hold whether the server meets the empty one first or last.
    EXPECT_TRUE(described_guids().empty());
    EXPECT_TRUE(config_file().sed_conf().key_map().empty());

    // The type says SED but the message carries an LED part. The request succeeds and has no
    // effect: the type decides which part is read, and the LED part is not stored either.
    qrapi::ConfigEditRequest led_instead;
    led_instead.set_type(qrapi::CT_SED);
    led_instead.mutable_led_conf()->set_product("not a SED part");
    ASSERT_TRUE(call(&Public::ConfigEdit, led_instead, &edited).ok());
    EXPECT_TRUE(described_guids().empty());
    EXPECT_FALSE(config->stored().has_led_conf());

    // The daemon still serves.
    ASSERT_TRUE(call(&Public::ConfigEdit, sed_edit({{"guid-a", 0, "k1"}}), &edited).ok());
    EXPECT_EQ(described_guids(), (std::vector<std::string>{"guid-a"}));
}

// Covers three situations in turn: no LED configuration, one in force, and one cleared. The
// replies and the file are both checked.
TEST_F(ConfigHandlersTest, LedConfigurationInForceIsDescribedAndCleared) {
    qrapi::ConfigDescribeRequest describe;
    describe.set_type(qrapi::CT_LED);
    qrapi::ConfigDeleteRequest del;  // an empty request is CT_LED
    qrapi::ConfigDescribeReply described;

    bring_online();
    expect_status(call(&Public::ConfigDescribe, describe, &described), grpc::NOT_FOUND, "LED config does not exist");
    ASSERT_TRUE(remove(del).ok()) << "nothing in force still clears";

    // A stored configuration, applied by a manager built over it as start-up builds one.
    qrapi::LedConfig led;
    led.set_vendor("Acme");
    led.set_product("X200");
    led.set_slot_id_offset(4);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        *config->mutable_stored()->mutable_led_conf() = led;
        // The message was edited directly, without a setter that could record the change, so it is
        // marked as changed by hand.
        config->changed = true;
        // Has to come after the configuration is stored, since the manager takes it from config
        // when it is built.
        service->led_mgr = std::make_shared<QorinLedManager>(config);
    }
    ASSERT_TRUE(service->led_mgr->conf.configured);
    ASSERT_TRUE(config_file().has_led_conf());

    ASSERT_TRUE(call(&Public::ConfigDescribe, describe, &described).ok());
    // Protobuf messages have no equality operator, so the serialised bytes are compared.
    EXPECT_EQ(described.led_conf().SerializeAsString(), led.SerializeAsString());

    // An earlier delete has already succeeded in this test. Clearing the log ties the line checked
    // below to this one.
    log.clear();
    ASSERT_TRUE(remove(del).ok());
    EXPECT_TRUE(log.contains("LED config cleared"));
    expect_status(call(&Public::ConfigDescribe, describe, &described), grpc::NOT_FOUND, "LED config does not exist");
    EXPECT_FALSE(config_file().has_led_conf());
}

}  // namespace
