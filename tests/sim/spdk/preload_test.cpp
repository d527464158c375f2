// The preload library that gives a real SPDK application the simulated machine: a probe application
// run under it gets its DMA buffers from the machine's host memory (every allocation function, sizes
// beyond it refused, blocks it did not hand out passed on to SPDK's own definitions), where the arena
// holds what it wrote at the physical address it was told, and its module's root setter gets
// QORIN_SIM_ROOT; QORIN_SIM_MEM_PART gives it a part of the host memory of its own.
#include "tests/sim/kmod/kmod_sim_fixture.h"
#include "tests/support/core_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

class SpdkPreloadTest : public KmodSimTest {
protected:
    // Starts the probe under the preload library with `env`. A sanitized build's runtime must come
    // first among the libraries loaded, so it is preloaded ahead of ours.
    std::unique_ptr<CoreProcess> start_probe(const std::vector<std::string>& env)
    {
        ProgramRun run;
        run.env = env;
        const std::string runtime = QORIN_SANITIZER_RUNTIME;
        run.env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + QORIN_SIM_SPDK_PRELOAD_PATH);
        return start_program(QORIN_SIM_SPDK_PRELOAD_PROBE_PATH, {}, root + "/probe" + std::to_string(runs++) + ".out",
                             run);
    }
    // Its exit status (or -1) and output.
    static std::pair<int, std::string> result(CoreProcess& p)
    {
        const int status = p.wait_exit(60);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, p.output()};
    }
    std::pair<int, std::string> probe(const std::vector<std::string>& env) { return result(*start_probe(env)); }
    // The physical address of the probe's first buffer, from its output.
    static uint64_t buffer_of(const std::string& out)
    {
        const size_t at = out.find("buffer ");
        if (at == std::string::npos)
            return 0;
        std::istringstream in(out.substr(at + 7));
        uint64_t phys = 0;
        in >> phys;
        return phys;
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
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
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

// Two applications at once, on parts 0/2 and 1/2, each allocate from the start of their own half.
TEST_F(SpdkPreloadTest, ApplicationsOnTheirOwnPartsNeverShareABuffer)
{
    config.spdk_host_mem_mib = 64;
    start();
    const KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    auto first = start_probe({"QORIN_SIM_ROOT=" + root, "QORIN_SIM_MEM_PART=0/2"});
    auto second = start_probe({"QORIN_SIM_ROOT=" + root, "QORIN_SIM_MEM_PART=1/2"});
    const auto [status0, out0] = result(*first);
    const auto [status1, out1] = result(*second);
    ASSERT_EQ(status0, 0) << out0;
    ASSERT_EQ(status1, 0) << out1;
    const uint64_t half = region.size / 2;
    EXPECT_EQ(buffer_of(out0), region.phys) << out0;
    EXPECT_EQ(buffer_of(out1), region.phys + half) << out1;
}

// A part that is no part gives no memory and says why, rather than another part or the whole.
TEST_F(SpdkPreloadTest, ABadPartGivesNoMemory)
{
    config.spdk_host_mem_mib = 64;
    start();
    struct Case {
        const char* part;
        const char* says;
    } cases[] = {
        {"2/2", "QORIN_SIM_MEM_PART=2/2 is no part of the host memory: I/N with I below N"},
        {"0/0", "QORIN_SIM_MEM_PART=0/0 is no part"},
        {"1", "QORIN_SIM_MEM_PART=1 is no part"},
        {"-1/2", "QORIN_SIM_MEM_PART=-1/2 is no part"},
        {"0/2x", "QORIN_SIM_MEM_PART=0/2x is no part"},
        {"0/64", "has no part 0 of 64"},  // smaller than one 2 MiB unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        const auto [status, out] = probe({"QORIN_SIM_ROOT=" + root, std::string("QORIN_SIM_MEM_PART=") + c.part});
        EXPECT_EQ(status, 3) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
