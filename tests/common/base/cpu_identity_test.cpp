/*
 * The brand string of the running machine gets only a check of its form, as its text differs from
 * host to host. The classifiers take the brand as an argument, so the table runs the same on any
 * processor.
 */
#include "common/base/cpu_identity.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuIdentity, BrandStringOfThisMachine) {
    const std::string name = qorinutils::get_cpu_name();
    // CPUID delivers the brand in 48 bytes, padded with NULs, which must not end up in the name.
    EXPECT_LE(name.size(), 48u);
    EXPECT_EQ(name.find('\0'), std::string::npos);
}

TEST(CpuIdentity, Classification) {
    struct Row {
        const char* brand;
        bool server, amd_fast, intel_fast, before_rome;
    };
    // Several rows differ by little: 7742 and 7713 part only in the last column, 6338 and 6248
    // only in intel_fast, and the Threadripper counts as a server part only with PRO. The Hygon
    // row answers as an AMD one.
    const Row rows[] = {
        {"AMD EPYC 7742 64-Core Processor", true, true, false, true},
        {"AMD EPYC 7713 64-Core Processor", true, true, false, false},
        {"AMD EPYC 7551 32-Core Processor", true, true, false, true},
        {"AMD EPYC 9654 96-Core Processor", true, true, false, false},
        {"AMD EPYC 7742", true, true, false, false},  // no blank after the model number
        {"AMD Ryzen Threadripper PRO 3995WX 64-Cores", true, true, false, false},
        {"AMD Ryzen Threadripper 3990X 64-Core Processor", false, false, false, false},
        {"Hygon C86 7285 32-core Processor", true, true, false, true},
        {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", true, false, true, false},
        {"Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz", true, false, false, false},
        {"Intel(R) Xeon(R) Platinum 8480+", true, false, true, false},
        {"Intel(R) Xeon(R) CPU Max 9480", true, false, true, false},
        {"Intel(R) Core(TM) i9-13900K", false, false, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(qorinutils::is_server_cpu(row.brand), row.server) << row.brand;
        EXPECT_EQ(qorinutils::amd_fast_p2p_dma(row.brand), row.amd_fast) << row.brand;
        EXPECT_EQ(qorinutils::intel_fast_p2p_dma(row.brand), row.intel_fast) << row.brand;
        EXPECT_EQ(qorinutils::amd_before_rome(row.brand), row.before_rome) << row.brand;
    }
}

}  // namespace
