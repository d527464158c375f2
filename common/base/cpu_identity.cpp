/*
 * Reads the processor's brand string through CPUID and answers yes-or-no questions about it by
 * matching text. Each question without an argument fetches the string afresh and passes it to the
 * overload that takes one, so the rules can be tried on any brand text. No state is kept between
 * calls except one compiled pattern.
 */
#include "common/base/cpu_identity.h"

#include <cpuid.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <regex>

namespace qorinutils {

namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* needle) { return text.find(needle) != std::string::npos; });
}

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

void get_cpu_id(unsigned leaf, CPUID_Regs* regs) {
    __cpuid(leaf, regs->eax, regs->ebx, regs->ecx, regs->edx);
}

std::string get_cpu_name() {
    // Three leaves of 16 bytes fill 48; the zeroed 49th byte ends the string even when the brand
    // uses them all.
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        CPUID_Regs regs{};
        get_cpu_id(0x80000002u + i, &regs);
        // Relies on CPUID_Regs holding eax, ebx, ecx, edx in that order without padding; leaf
        // 0x80000003 lands at bytes 16 to 31.
        std::memcpy(brand + 16 * i, &regs, sizeof(regs));
    }
    return std::string(brand);
}

bool is_server_cpu() { return is_server_cpu(get_cpu_name()); }

bool is_server_cpu(const std::string& brand) {
    // Matched case-sensitively, unlike the DMA questions, hence both spellings of Xeon.
    return contains_any(brand, {"Xeon(R)", "XEON(R)", "EPYC", "Threadripper PRO", "Hygon C86"});
}

bool amd_fast_p2p_dma() { return amd_fast_p2p_dma(get_cpu_name()); }

bool amd_fast_p2p_dma(const std::string& brand) {
    return contains_any(upper(brand), {"THREADRIPPER PRO 39", "THREADRIPPER PRO 59", "EPYC", "HYGON C86"});
}

bool intel_fast_p2p_dma() { return intel_fast_p2p_dma(get_cpu_name()); }

bool intel_fast_p2p_dma(const std::string& brand) {
    // Needles are model prefixes: "XEON(R) GOLD 63" accepts a Gold 6338.
    return contains_any(upper(brand),
                        {"XEON(R) CPU MAX", "XEON(R) PLATINUM 83", "XEON(R) PLATINUM 84", "XEON(R) PLATINUM 85",
                         "XEON(R) GOLD 53", "XEON(R) GOLD 54", "XEON(R) GOLD 55", "XEON(R) GOLD 63",
                         "XEON(R) GOLD 64", "XEON(R) GOLD 65", "XEON(R) SILVER 43", "XEON(R) SILVER 44",
                         "XEON(R) SILVER 45"});
}

bool amd_before_rome() { return amd_before_rome(get_cpu_name()); }

bool amd_before_rome(const std::string& brand) {
    if (!amd_fast_p2p_dma(brand)) return false;
    // Older EPYC generations end their 4-digit model number in 0, 1 or 2.
    static const std::regex before_rome(".* EPYC \\d{3}[012] .*", std::regex::ECMAScript);
    // regex_match must cover the whole string, so a space has to follow the four digits.
    return std::regex_match(brand, before_rome) || brand.find("Hygon C86") != std::string::npos;
}

}  // namespace qorinutils
