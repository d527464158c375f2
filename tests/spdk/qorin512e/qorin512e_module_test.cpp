// The 512-byte emulation module through JSON-RPC: devices over 4 KiB bases, deferred creation, the
// base's removal and return, refusals, deletion, and the saved configuration replayed.
#include "spdk/qorin512e/qorin512e_mempool.h"
#include "tests/spdk/qorin512e/qorin512e_fixture.h"

namespace {

using Module512eTest = Qorin512eAppTest;

// Fixed, because the device's UUID is derived from it and is compared with a constant below.
const std::string BASE_UUID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
// Version 5 of BASE_UUID and the 15 bytes "Qorin512e-UUID\0", worked out apart from the module.
const std::string DEVICE_UUID = "543e32b8-5db3-5c5a-897d-af552da413d2";

// Two rounds create the same device on the same base. Round 0 deletes it and round 1 leaves it in
// place for the descriptor checks, so a UUID made afresh on each create would fail the comparison.
TEST_F(Module512eTest, ADeviceOfEightSectorsPerBaseBlockWithAStableUuid)
{
    EXPECT_EQ(qorin512e_mempool_va, nullptr) << "no bounce buffers before the first device";
    EXPECT_EQ(result("bdev_malloc_create", json{{"name", "Base0"},
                                                {"num_blocks", 100},
                                                {"block_size", 4096},
                                                {"uuid", BASE_UUID}}
                                               .dump()),
              "Base0");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(create("Base0", "E0")["result"], "E0");
        EXPECT_NE(qorin512e_mempool_va, nullptr);
        const json info = {{"qorin512e", {{"name", "E0"}, {"base_bdev_name", "Base0"}}}};
        // 100 base blocks of 4096 bytes hold 8 sectors each, hence 800 blocks of 512.
        EXPECT_EQ(bdev("E0"), json({{"name", "E0"},
                                    {"product_name", "Qorin512e"},
                                    {"block_size", 512},
                                    {"num_blocks", 800},
                                    {"uuid", DEVICE_UUID},
                                    {"claimed", false},
                                    {"driver_specific", info}}));
        EXPECT_EQ(bdev("Base0")["claimed"], true);
        if (round == 0) {
            EXPECT_EQ(result("bdev_qorin512e_delete", R"({"name": "E0"})"), true);
        }
    }
    // One notice for each round, both with the same UUID.
    EXPECT_EQ(log.count(SPDK_LOG_NOTICE, "qorin512e_bdev E0 (" + DEVICE_UUID + ") registered on base Base0\n"), 2u);

    const spdk_bdev* b = find_bdev("E0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->write_unit_size, 1u);
    // SPDK keeps this as a power of two: 12 asks for buffers aligned to 4096 bytes, the base's
    // block size, although the device's own blocks are 512 bytes.
    EXPECT_EQ(b->required_alignment, 12);
    EXPECT_TRUE(b->split_on_optimal_io_boundary);
    EXPECT_EQ(b->optimal_io_boundary, 4096u);  // the base has none: 512 base blocks
    // 2 MiB, the same length as the 4096 sectors between two boundaries.
    EXPECT_EQ(b->max_segment_size, 2u << 20);
    EXPECT_EQ(b->md_len, 0u);
    // The range runs over read, write, unmap and flush, which are consecutive in SPDK's enum.
    // Every other type, reset among them, must be reported as unsupported.
    for (int type = 0; type < SPDK_BDEV_NUM_IO_TYPES; ++type) {
        bool want = type >= SPDK_BDEV_IO_TYPE_READ && type <= SPDK_BDEV_IO_TYPE_FLUSH;
        EXPECT_EQ(b->fn_table->io_type_supported(b->ctxt, static_cast<spdk_bdev_io_type>(type)), want) << type;
    }
    // With no per-device hook, the create calls that the last test finds in the saved
    // configuration have to come from elsewhere in the module.
    EXPECT_EQ(b->fn_table->write_config_json, nullptr);

    create_base("Base1", 64, 4096, 16);
    EXPECT_EQ(create("Base1", "E1")["result"], "E1");
    // The base's boundary of 16 blocks is carried over in sectors: 16 * 8 = 128.
    EXPECT_EQ(find_bdev("E1")->optimal_io_boundary, 128u);
}

TEST_F(Module512eTest, RefusalsLeaveNoRecord)
{
    create_base("Base0", 64);
    create_base("Small", 64, 512);
    EXPECT_EQ(create("Small", "S0")["error"], error(-22, "Invalid argument"));
    EXPECT_TRUE(log.contains(SPDK_LOG_ERROR, "Invalid block size 512B (must be 4KB).\n"));
    // The refused create must not leave its claim on the base.
    EXPECT_EQ(bdev("Small")["claimed"], false);

    EXPECT_EQ(create("Base0", "E0")["result"], "E0");
    EXPECT_EQ(create("Base0", "E0")["error"], error(-17, "File exists"));
    EXPECT_EQ(create("Missing", "D0")["result"], "D0");  // recorded without its device
    // D0 has no bdev yet, but its record alone reserves the name, even for a request that names
    // another base.
    EXPECT_EQ(create("Base0", "D0")["error"], error(-17, "File exists"));

    // The base is claimed by E0: opening it for writing is refused.
    EXPECT_EQ(create("Base0", "E1")["error"], error(-1, "Operation not permitted"));
    EXPECT_TRUE(log.contains(SPDK_LOG_ERROR, "Could not open base bdev Base0\n"));
    EXPECT_EQ(bdev("E1"), json());

    // No record was kept of S0 or E1: their names are free.
    EXPECT_EQ(create("Later", "S0")["result"], "S0");
    EXPECT_EQ(create("Later", "E1")["result"], "E1");

    EXPECT_EQ(call("bdev_qorin512e_delete", R"({"name": "nope"})")["error"], error(-19, "No such device"));
    // Base0 exists as a bdev but is no device of this module, so it gets the same answer as an
    // unknown name.
    EXPECT_EQ(call("bdev_qorin512e_delete", R"({"name": "Base0"})")["error"], error(-19, "No such device"));

    const json decode_failed = error(-32603, "spdk_json_decode_object failed");
    // The base name is missing, then the name has the wrong type, then there is a key the decoder
    // does not know.
    for (const char* params : {R"({"name": "X"})", R"({"base_bdev_name": "Base0", "name": 7})",
                               R"({"base_bdev_name": "Base0", "name": "X", "size": 1})", ""})
        EXPECT_EQ(call("bdev_qorin512e_create", params)["error"], decode_failed) << params;
    for (const char* params : {R"({})", R"({"name": true})", ""})
        EXPECT_EQ(call("bdev_qorin512e_delete", params)["error"], decode_failed) << params;
}

TEST_F(Module512eTest, TheDeviceFollowsItsBaseUntilDeleted)
{
    EXPECT_EQ(create("Base0", "E0")["result"], "E0");
    EXPECT_TRUE(log.contains(SPDK_LOG_NOTICE, "bdev creation deferred pending base-bdev arrival\n"));
    EXPECT_EQ(bdev("E0"), json());
    create_base("Base0", 32);
    EXPECT_EQ(bdev("E0")["num_blocks"], 256);

    // Hot removal takes the device but keeps the request.
    delete_base("Base0");
    poll();
    EXPECT_EQ(bdev("E0"), json());
    EXPECT_TRUE(log.contains(SPDK_LOG_NOTICE, "Destructing qorin512e bdev 'E0'\n"));
    // No create call is made here: the record kept from the first one brings the device back,
    // again with 32 * 8 = 256 blocks.
    create_base("Base0", 32);
    EXPECT_EQ(bdev("E0")["num_blocks"], 256);

    EXPECT_EQ(result("bdev_qorin512e_delete", R"({"name": "E0"})"), true);
    EXPECT_EQ(bdev("E0"), json());
    EXPECT_EQ(bdev("Base0")["claimed"], false);
    EXPECT_TRUE(log.contains(SPDK_LOG_NOTICE, "qorin512e 'E0' delete complete.\n"));
    // Unlike hot removal, deletion drops the record too, so the base's return must not bring E0
    // back.
    delete_base("Base0");
    create_base("Base0", 32);
    EXPECT_EQ(bdev("E0"), json());
    EXPECT_EQ(create("Base0", "E0")["result"], "E0");  // the name is free again
}

TEST_F(Module512eTest, SavedConfigurationHoldsOneCreatePerDeviceAndRebuildsThem)
{
    create_base("Base0", 16);
    create_base("Base1", 8);
    EXPECT_EQ(create("Base0", "E0")["result"], "E0");
    EXPECT_EQ(create("Base1", "E1")["result"], "E1");

    json saved = result("save_config");
    json creates = json::array();
    // The saved list also holds other methods' calls, so only this module's are picked out.
    for (const json& c : saved["subsystems"][0]["config"])
        if (c["method"] == "bdev_qorin512e_create")
            creates.push_back(c["params"]);
    // Arrays compare in order, so the calls must be saved in the order the devices were created.
    EXPECT_EQ(creates, json::parse(R"([{"base_bdev_name": "Base0", "name": "E0"},
                                       {"base_bdev_name": "Base1", "name": "E1"}])"));

    std::string path = machine.path("/spdk.json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // new application reads it.
    std::ofstream(path) << saved.dump();
    stop_app();
    SimSpdkAppOptions o;
    o.json_config = path;
    ASSERT_EQ(start_app(o), 0);
    ASSERT_EQ(init_rc, 0);
    EXPECT_EQ(bdev("E0")["num_blocks"], 128);
    EXPECT_EQ(bdev("E1")["num_blocks"], 64);
    // Saving again after the replay must give the same document, so loading neither loses, repeats
    // nor reorders an entry.
    EXPECT_EQ(result("save_config"), saved);
}

}  // namespace
