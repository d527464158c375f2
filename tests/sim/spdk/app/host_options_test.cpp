// qorin_spdk_host's command line.
#include "sim/spdk/app/host_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value because argv needs writable strings that stay in place during the
// call. The program name goes in before any pointer is taken, as inserting later could move the
// strings.
int parse(std::vector<std::string> args, SimSpdkHostOptions* o, std::string* error)
{
    args.insert(args.begin(), "qorin_spdk_host");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null matches what main receives. It is not counted, since argc comes from
    // args.size().
    argv.push_back(nullptr);
    return sim_spdk_host_parse(static_cast<int>(args.size()), argv.data(), o, error);
}

TEST(SpdkHostOptionsTest, CoreMasksAndLists)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> cores;  // empty: refused
    };
    // Masks are hexadecimal with or without 0x: "a" is binary 1010, so cores 1 and 3. Brackets
    // hold decimal numbers and ranges, up to core 1023. A reversed range, an empty list and a mask
    // with no bit set are refused.
    const Case cases[] = {
        {"0x1", {0}}, {"0xF", {0, 1, 2, 3}}, {"a", {1, 3}}, {"0x10", {4}}, {"[0,2-3]", {0, 2, 3}},
        {"[5]", {5}}, {"[1023]", {1023}}, {"0x0", {}}, {"[1024]", {}}, {"[3-1]", {}}, {"[]", {}},
        {"0xG", {}}, {"", {}}, {"[1,x]", {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cores;
        EXPECT_EQ(sim_spdk_parse_core_mask(c.text, &cores), !c.cores.empty()) << c.text;
        if (!c.cores.empty()) {
            EXPECT_EQ(cores, c.cores) << c.text;
        }
    }
}

TEST(SpdkHostOptionsTest, CommandLines)
{
    SimSpdkHostOptions o;
    std::string error;
    ASSERT_EQ(parse({"-m", "0x5", "--core-nodes", "0,1", "-r", "/s", "--json", "/c.json", "--wait-for-rpc", "-L",
                     "bdev_qorin", "-L", "qorin512e", "--load", "/l.so", "--workload", "randrw", "--bdev", "A,B",
                     "--qd", "16", "--io-size", "8192", "--time", "1.5", "--seed", "9", "--wait-bdevs", "--mem-part",
                     "1/3"},
                    &o, &error),
              0)
        << error;
    // Mask 0x5 has bits 0 and 2 set. Nodes pair with cores by position and not by core id, so
    // "0,1" puts core 2 on node 1.
    ASSERT_EQ(o.cores.size(), 2u);
    EXPECT_EQ(o.cores[1].id, 2u);
    EXPECT_EQ(o.cores[1].node, 1);
    EXPECT_EQ(o.rpc_socket, "/s");
    EXPECT_EQ(o.json_config, "/c.json");
    EXPECT_TRUE(o.wait_for_rpc);
    // A repeated -L adds to the list, while --bdev takes its names in one argument split at
    // commas.
    EXPECT_EQ(o.log_flags, (std::vector<std::string>{"bdev_qorin", "qorin512e"}));
    EXPECT_EQ(o.loads, std::vector<std::string>{"/l.so"});
    EXPECT_TRUE(o.workload);
    EXPECT_EQ(o.workload_options.kind, SimWorkloadKind::randrw);
    EXPECT_EQ(o.workload_options.bdevs, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o.workload_options.queue_depth, 16u);
    EXPECT_EQ(o.workload_options.io_size, 8192u);
    EXPECT_DOUBLE_EQ(o.workload_options.seconds, 1.5);
    EXPECT_EQ(o.workload_options.seed, 9u);
    EXPECT_TRUE(o.wait_bdevs);
    EXPECT_EQ(o.memory_part, 1u);
    EXPECT_EQ(o.memory_parts, 3u);

    // The same options object is parsed into again, so the single core 0 and the cleared workload
    // show that nothing stays from the earlier command line.
    ASSERT_EQ(parse({}, &o, &error), 0);
    ASSERT_EQ(o.cores.size(), 1u);
    EXPECT_EQ(o.cores[0].id, 0u);
    EXPECT_FALSE(o.workload);

    // Several rows break a rule between options: two cores need two nodes, a workload needs bdevs
    // and exactly one of --ios and --time, and --bdev needs a workload. Memory parts count from 0,
    // so "2/2" is out of range while "1/3" above is fine.
    const std::vector<std::vector<std::string>> bad = {
        {"-m", "0x0"},
        {"-m", "0x3", "--core-nodes", "0"},
        {"--core-nodes", "200"},
        {"--root", "/no/such/dir"},
        {"--workload", "seqwrite", "--bdev", "A", "--ios", "1"},
        {"--workload", "verify", "--ios", "10"},
        {"--workload", "verify", "--bdev", "A"},
        {"--workload", "verify", "--bdev", "A", "--ios", "10", "--time", "1"},
        {"--workload", "verify", "--bdev", "A,", "--ios", "10"},
        {"--bdev", "A", "--ios", "10"},
        {"--workload", "verify", "--bdev", "A", "--ios", "10", "--io-size", "1000"},
        {"--workload", "verify", "--bdev", "A", "--ios", "10", "--qd", "0"},
        {"--workload", "verify", "--bdev", "A", "--time", "-1"},
        {"--wait-bdevs"},
        {"--mem-part", "2/2"},
        {"--mem-part", "0/0"},
        {"--mem-part", "1"},
        {"--frobnicate"},
        {"extra"},
    };
    for (const auto& args : bad) {
        // Cleared for each row, so that a message from the row before cannot pass for this one's.
        error.clear();
        EXPECT_EQ(parse(args, &o, &error), -EINVAL) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

}  // namespace
