// Which processor this is, and whether peer-to-peer DMA between drives and GPUs is fast on it.
#pragma once

#include <cstdint>
#include <string>

namespace qorinutils {

struct CPUID_Regs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

void get_cpu_id(unsigned leaf, CPUID_Regs* regs);
// The brand string of CPUID leaves 0x80000002..0x80000004, up to its first NUL.
std::string get_cpu_name();

// Each question on this machine's brand string, and on a given one.
bool is_server_cpu();
bool is_server_cpu(const std::string& brand);
bool amd_fast_p2p_dma();
bool amd_fast_p2p_dma(const std::string& brand);
bool intel_fast_p2p_dma();
bool intel_fast_p2p_dma(const std::string& brand);
bool amd_before_rome();
bool amd_before_rome(const std::string& brand);

}  // namespace qorinutils
