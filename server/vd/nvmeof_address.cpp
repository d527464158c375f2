/*
 * Checks a client's NVMe-oF address against a fixed table of transports and returns the text of
 * the first problem, or an empty string. The transport selects a table row and that row limits the
 * family; the family then decides how the address and service id are tested, as IP address and
 * port number or as plain text. The functions share no mutable state, so calls do not affect one
 * another.
 */
#include "server/vd/nvmeof_address.h"

#include <arpa/inet.h>

#include <array>
#include <string>

namespace {

struct TransportFamilies {
    std::string_view transport;
    std::array<std::string_view, 3> families;  // empty slots unused
};

// The families each transport listens on, as nvmet takes them.
constexpr std::array<TransportFamilies, 4> TRANSPORTS = {{
    {"tcp", {"ipv4", "ipv6", ""}},
    {"rdma", {"ipv4", "ipv6", "ib"}},
    {"fc", {"fc", "", ""}},
    {"loop", {"loop", "", ""}},
}};

// nvmet's sizes of addr_traddr and addr_trsvcid, with their terminating zero.
constexpr size_t TRADDR_SIZE = 256;
constexpr size_t TRSVCID_SIZE = 32;
// A Linux interface name, with its terminating zero (IFNAMSIZ).
constexpr size_t IFNAME_SIZE = 16;

bool is_ip_family(std::string_view fam) { return fam == "ipv4" || fam == "ipv6"; }

// nvmet keeps the first word of what is written: a blank would cut the value silently.
bool plain_text(std::string_view text, size_t size) {
    // The size includes the terminating zero, so a limit of 32 admits at most 31 characters.
    if (text.empty() || text.size() >= size) return false;
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

bool valid_port(std::string_view text) {
    // Five digits keep the sum at 99999 or less, so it cannot overflow; 70000 then fails the range
    // test below, as does 0.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// inet_pton accepts no zone suffix, so an address ending in "%eth0" is refused; the interface has
// to come in its own field.
bool valid_ip(std::string_view fam, std::string_view ip) {
    const std::string text(ip);  // inet_pton needs the terminating zero
    std::array<unsigned char, 16> out{};
    return inet_pton(fam == "ipv4" ? AF_INET : AF_INET6, text.c_str(), out.data()) == 1;
}

bool valid_interface(std::string_view name) {
    if (name.empty() || name.size() >= IFNAME_SIZE) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string refusal(const char* what, std::string_view value) { return std::string(what) + std::string(value); }

}  // namespace

// Taking substr from position 0 cannot throw, so an address shorter than six characters simply
// compares unequal.
bool nvmeof_needs_interface(std::string_view addr_fam, std::string_view ip) {
    return addr_fam == "ipv6" && ip.substr(0, 6) == "fe80::";
}

std::string nvmeof_address_error(const NvmeofAddress& a) {
    const TransportFamilies* transport = nullptr;
    for (const auto& t : TRANSPORTS)
        if (t.transport == a.trans_type) transport = &t;
    if (transport == nullptr) return refusal("Invalid transport type: ", a.trans_type);

    bool family_ok = false;
    // Unused slots are skipped, otherwise an empty family would match the padding of the fc and
    // loop rows.
    for (std::string_view fam : transport->families)
        if (!fam.empty() && fam == a.addr_fam) family_ok = true;
    if (!family_ok) return refusal("Invalid address family: ", a.addr_fam);

    const bool ip_family = is_ip_family(a.addr_fam);
    // The family decides, not the transport: rdma with ipv4 needs a parsable IP address, while
    // rdma with ib takes plain text.
    if (ip_family ? !valid_ip(a.addr_fam, a.ip) : !plain_text(a.ip, TRADDR_SIZE))
        return refusal("Invalid address: ", a.ip);
    if (ip_family ? !valid_port(a.srvc_id) : !plain_text(a.srvc_id, TRSVCID_SIZE))
        return refusal("Invalid service id: ", a.srvc_id);
    // For other addresses the interface is not looked at, so a value given there causes no
    // refusal.
    if (nvmeof_needs_interface(a.addr_fam, a.ip) && !valid_interface(a.interface))
        return refusal("Invalid interface: ", a.interface);
    return {};
}
