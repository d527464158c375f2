// SPDK stand-in application: the built-in methods, RAM bdevs by JSON-RPC and the replay of a saved
// configuration.
#include "spdk/log.h"
#include "tests/sim/spdk/app/spdk_app_fixture.h"

#include <algorithm>

namespace {

// A log flag of this program, as a module registers its own.
spdk_log_flag s_app_test_flag{};
// The lambda runs during static initialization, before any test body, so the name "app_test" is
// already known when a test or a replayed configuration sets the flag. The bool only gives the
// call an initializer to run in.
const bool s_app_test_flag_registered = [] {
    spdk_log_register_flag("app_test", &s_app_test_flag);
    return true;
}();

// Follows one application through its start: what it lists and answers while it waits, then the
// same calls once framework_start_init has gone through.
TEST_F(SpdkAppTest, BuiltInMethodsBeforeAndAfterTheFrameworkStarts)
{
    SimSpdkAppOptions o;
    o.wait_for_rpc = true;
    ASSERT_EQ(start_app(o), 0);
    EXPECT_EQ(init_rc, INT_MIN);  // waits for framework_start_init

    // With "current" the list holds the methods that can be called in the present state. Without
    // it the methods of the other state are listed too.
    json startup = result("rpc_get_methods", R"({"current": true})");
    json all = result("rpc_get_methods");
    auto has = [](const json& list, const char* name) { return std::find(list.begin(), list.end(), name) != list.end(); };
    for (const char* m : {"rpc_get_methods", "framework_start_init", "save_config", "log_set_flag", "log_clear_flag"})
        EXPECT_TRUE(has(startup, m)) << m;
    // Looking in both lists shows that a bdev method is registered and only held back by the
    // state, not absent altogether.
    for (const char* m : {"bdev_get_bdevs", "bdev_malloc_create", "bdev_malloc_delete"}) {
        EXPECT_FALSE(has(startup, m)) << m;
        EXPECT_TRUE(has(all, m)) << m;
    }
    // Code -1 answers a known method called in the wrong state. The second framework_start_init
    // below gets the same code from the other side of the start.
    EXPECT_EQ(call("bdev_get_bdevs")["error"]["code"], -1);
    // Before the start the bdev subsystem is saved with a null config, not with an empty array.
    EXPECT_EQ(result("save_config"),
              json::parse(R"({"subsystems": [{"subsystem": "bdev", "config": null}]})"));
    // Even an empty params object is refused by a method that takes none. The refusal must not
    // start the framework, or the call without params below would fail.
    EXPECT_EQ(call("framework_start_init", "{}")["error"]["code"], -32602);

    EXPECT_EQ(result("framework_start_init"), true);
    // start_app's own 0 says only that the start was accepted. The outcome of the framework's
    // initialization arrives separately in init_rc.
    EXPECT_EQ(init_rc, 0);
    EXPECT_EQ(call("framework_start_init")["error"]["code"], -1);  // startup only
    EXPECT_EQ(result("bdev_get_bdevs"), json::array());
}

TEST_F(SpdkAppTest, RamBdevsByJsonRpc)
{
    ASSERT_EQ(start_app(), 0);
    ASSERT_EQ(init_rc, 0);
    // A fixed uuid lets the listing, the lookup and the saved configuration be compared exactly.
    // Malloc0 is created without one, so its uuid is read back from the listing instead.
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    EXPECT_EQ(result("bdev_malloc_create", R"({"name": "Malloc0", "num_blocks": 2048, "block_size": 512})"),
              "Malloc0");
    // The first raw literal ends just after the opening quote of the uuid value and the second
    // begins with the closing quote, so the joined text is one JSON object.
    EXPECT_EQ(result("bdev_malloc_create", R"({"name": "Malloc1", "num_blocks": 64, "block_size": 4096, "uuid": ")" +
                                               uuid + R"(", "optimal_io_boundary": 8})"),
              "Malloc1");
    struct Bad {
        const char* params;
        json error;
    };
    // The first four rows decode but are then refused with a negative errno. The last two, a
    // missing num_blocks and the extra key md_size, fail in decoding and get -32603.
    const Bad bad[] = {
        {R"({"name": "M", "num_blocks": 8, "block_size": 1000})", error(-22, "Invalid argument")},
        {R"({"name": "M", "num_blocks": 0, "block_size": 512})", error(-22, "Invalid argument")},
        {R"({"name": "M", "num_blocks": 8, "block_size": 512, "uuid": "not-a-uuid"})", error(-22, "Invalid argument")},
        {R"({"name": "Malloc0", "num_blocks": 8, "block_size": 512})", error(-17, "File exists")},
        {R"({"name": "M", "block_size": 512})", error(-32603, "spdk_json_decode_object failed")},
        {R"({"name": "M", "num_blocks": 8, "block_size": 512, "md_size": 8})",
         error(-32603, "spdk_json_decode_object failed")},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(call("bdev_malloc_create", b.params)["error"], b.error) << b.params;

    json bdevs = result("bdev_get_bdevs");
    // Exactly two bdevs also shows that none of the refused calls left one behind.
    ASSERT_EQ(bdevs.size(), 2u);
    json one = bdevs[1];
    // The whole object is compared, so a field too many fails the test as well as a wrong value.
    EXPECT_EQ(one, json({{"name", "Malloc1"},
                         {"product_name", "Malloc disk"},
                         {"block_size", 4096},
                         {"num_blocks", 64},
                         {"uuid", uuid},
                         {"claimed", false},
                         {"driver_specific", json::object()}}));
    EXPECT_EQ(result("bdev_get_bdevs", R"({"name": "Malloc1"})"), json::array({one}));
    // The "name" parameter also finds a bdev by its uuid.
    EXPECT_EQ(result("bdev_get_bdevs", R"({"name": ")" + uuid + R"("})"), json::array({one}));
    EXPECT_EQ(call("bdev_get_bdevs", R"({"name": "nope"})")["error"], error(-19, "No such device"));

    json config = result("save_config");
    ASSERT_EQ(config["subsystems"].size(), 1u);
    // Each saved entry is a method with its params, the form in which a configuration file is
    // replayed at start.
    json calls = config["subsystems"][0]["config"];
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "bdev_malloc_create");
    EXPECT_EQ(calls[0]["params"]["name"], "Malloc0");
    // No uuid was given for Malloc0, yet its saved call carries the one it got, so a replay brings
    // back the same uuid.
    EXPECT_EQ(calls[0]["params"]["uuid"], bdevs[0]["uuid"]);
    EXPECT_EQ(calls[1]["params"], json({{"name", "Malloc1"},
                                        {"num_blocks", 64},
                                        {"block_size", 4096},
                                        {"uuid", uuid},
                                        {"optimal_io_boundary", 8}}));

    EXPECT_EQ(result("bdev_malloc_delete", R"({"name": "Malloc0"})"), true);
    EXPECT_EQ(call("bdev_malloc_delete", R"({"name": "Malloc0"})")["error"], error(-19, "No such device"));
    EXPECT_EQ(result("bdev_get_bdevs").size(), 1u);
}

// The flag is read directly with spdk_log_get_flag, since the application runs in this process.
// That checks the effect of each call and not just its reply.
TEST_F(SpdkAppTest, LogFlags)
{
    ASSERT_EQ(start_app(), 0);
    EXPECT_EQ(result("log_set_flag", R"({"flag": "app_test"})"), true);
    EXPECT_TRUE(spdk_log_get_flag("app_test"));
    EXPECT_EQ(result("log_clear_flag", R"({"flag": "app_test"})"), true);
    EXPECT_FALSE(spdk_log_get_flag("app_test"));
    EXPECT_EQ(call("log_set_flag", R"({"flag": "no_such_flag"})")["error"],
              error(-22, "Unknown log flag no_such_flag"));
    // Without params the call fails in decoding, before any flag is looked up, hence a different
    // code from the unknown flag above.
    EXPECT_EQ(call("log_set_flag")["error"]["code"], -32603);
}

class SpdkAppConfigTest : public SpdkAppTest {
protected:
    // Puts the text into the simulated machine's file and returns options naming that same file.
    // Options beyond json_config keep their defaults.
    SimSpdkAppOptions with_config(const std::string& text)
    {
        machine.write("/etc/spdk.json", text);
        SimSpdkAppOptions o;
        o.json_config = machine.path("/etc/spdk.json");
        return o;
    }
};

TEST_F(SpdkAppConfigTest, SavedConfigurationIsReplayedInOrder)
{
    // log_set_flag stands in the bdev subsystem's list although it is no bdev method: the entries
    // are run as plain calls.
    ASSERT_EQ(start_app(with_config(R"({"subsystems": [{"subsystem": "bdev", "config": [
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 16, "block_size": 512}},
        {"method": "bdev_malloc_create", "params": {"name": "B", "num_blocks": 16, "block_size": 4096,
                                                    "uuid": "11111111-2222-4333-8444-555555555555"}},
        {"method": "log_set_flag", "params": {"flag": "app_test"}}]}]})")),
              0);
    EXPECT_EQ(init_rc, 0);
    json bdevs = result("bdev_get_bdevs");
    ASSERT_EQ(bdevs.size(), 2u);
    EXPECT_EQ(bdevs[0]["name"], "A");
    EXPECT_EQ(bdevs[1]["uuid"], "11111111-2222-4333-8444-555555555555");
    EXPECT_TRUE(spdk_log_get_flag("app_test"));
    // The flag belongs to the program and not to one application, so left set it would carry over
    // to later tests in this process.
    spdk_log_clear_flag("app_test");
}

TEST_F(SpdkAppConfigTest, AFailedCallFailsTheStart)
{
    ASSERT_EQ(start_app(with_config(R"({"subsystems": [{"subsystem": "bdev", "config": [
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 16, "block_size": 512}},
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 16, "block_size": 512}},
        {"method": "bdev_malloc_create", "params": {"name": "C", "num_blocks": 16, "block_size": 512}}]}]})")),
              0);
    // The file is well formed, so start_app returns 0. The second "A" then fails with -17, the
    // code of a duplicate name, and that becomes the result of the start.
    EXPECT_EQ(init_rc, -17);
    // The one bdev left is the first "A": calls made before the failure are not undone, and the
    // application still answers.
    EXPECT_EQ(result("bdev_get_bdevs").size(), 1u);  // the calls after the failed one are not made
}

TEST_F(SpdkAppConfigTest, FilesThatAreNoConfigurationAreRefused)
{
    // Broken JSON, a "subsystems" that is no array, an unknown subsystem and an entry without a
    // method. These are refused by start_app itself, unlike a failing call, which shows up in
    // init_rc.
    for (const char* text : {"{", R"({"subsystems": 1})", R"({"subsystems": [{"subsystem": "vmd", "config": []}]})",
                             R"({"subsystems": [{"subsystem": "bdev", "config": [{"params": {}}]}]})"})
        EXPECT_EQ(start_app(with_config(text)), -EINVAL) << text;
    SimSpdkAppOptions o;
    o.json_config = machine.path("/etc/missing.json");
    EXPECT_EQ(start_app(o), -EINVAL);
}

}  // namespace
