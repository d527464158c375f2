// The preload library that gives a real SPDK application the simulated machine: a probe application
// run under it gets its DMA buffers from the machine's host memory, where the arena holds what it
// wrote at the physical address it was told, and its module's root setter gets QORIN_SIM_ROOT.
#include "tests/sim/kmod/kmod_sim_fixture.h"
#include "tests/support/core_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

class SpdkPreloadTest : public KmodSimTest {
protected:
    // Runs the probe under the preload library with `env`; its exit status (or -1) and output.
    std::pair<int, std::string> probe(const std::vector<std::string>& env)
    {
        ProgramRun run;
        run.env = env;
        run.env.push_back(std::string("LD_PRELOAD=") + QORIN_SIM_SPDK_PRELOAD_PATH);
        auto p = start_program(QORIN_SIM_SPDK_PRELOAD_PROBE_PATH, {}, root + "/probe" + std::to_string(runs++) + ".out",
                               run);
        const int status = p->wait_exit(60);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, p->output()};
    }
    int runs = 0;
};

TEST_F(SpdkPreloadTest, AnApplicationsDmaBuffersAreTheMachinesHostMemory)
{
    config.spdk_host_mem_mib = 64;
    start();
    const KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    const auto [status, out] = probe({"QORIN_SIM_ROOT=" + root});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("root " + root + "\n"), std::string::npos) << out;
    const size_t at = out.find("buffer ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream in(out.substr(at + 7));
    uint64_t phys = 0, len = 0;
    in >> phys >> len;
    ASSERT_EQ(len, 8192u);
    EXPECT_GE(phys, region.phys);
    EXPECT_LE(phys + len, region.phys + region.size);
    const uint8_t* seen = sim->arena().at(phys, len);
    ASSERT_NE(seen, nullptr);
    size_t same = 0;
    for (size_t i = 0; i < len; ++i)
        same += seen[i] == static_cast<uint8_t>((i & 0xff) ^ 0x5a);
    EXPECT_EQ(same, len) << "the probe's writes are in the arena at the address it was given";
}

// Without the variable, or without a machine under it, there is no DMA memory, and the application
// is told so instead of getting memory no drive reaches.
TEST_F(SpdkPreloadTest, NoRootOrNoMachineNoMemory)
{
    struct Case {
        const char* name;
        bool with_root;
    } cases[] = {{"no QORIN_SIM_ROOT", false}, {"no machine at the root", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, out] = probe(c.with_root ? std::vector<std::string>{"QORIN_SIM_ROOT=" + root}
                                                     : std::vector<std::string>{"QORIN_SIM_ROOT="});
        EXPECT_EQ(status, 3) << out;
        EXPECT_NE(out.find("no memory"), std::string::npos) << out;
    }
}

}  // namespace
