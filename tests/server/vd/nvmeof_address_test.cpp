// The NVMe-oF address check: each field's rule, the transport-family pairs, and the check order
// (the first failing field is the one named).
#include "server/vd/nvmeof_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the address validation with a table in which each row holds the five fields of an address
// and the exact message expected for it. A message names the first field that fails and repeats
// its value unchanged. Several rows have more than one bad field, so that changing the order of
// the checks would change their result.
struct Row {
    const char* trans;
    const char* fam;
    std::string ip;
    std::string srvc;
    const char* iface;
    std::string error;  // empty: accepted
};

TEST(NvmeofAddressTest, EachRuleAndTheCheckOrder) {
    // One character over the limit: the loop rows refuse all 256 and accept the 255 that substr(1)
    // leaves.
    const std::string long_text(256, 'a');
    // Rows on both sides of a limit pin it down. A tcp service id must be a number from 1 to
    // 65535, so 0 and 70000 fail; for fc it is free text of up to 31 characters. An interface name
    // may have 15 characters but not 16, and "bad name" passes with ipv4 because the interface is
    // not looked at there.
    const Row rows[] = {
        {"tcp", "ipv4", "10.0.0.1", "4420", "", ""},
        {"tcp", "ipv6", "2001:db8::1", "65535", "", ""},
        {"rdma", "ib", "fe80:0000:0000:0000:0002:c903:0011:2233", "4420", "", ""},
        {"fc", "fc", "nn-0x1000:pn-0x2000", "none", "", ""},
        {"loop", "loop", "x", "1", "", ""},
        {"tcp", "ipv6", "fe80::1", "4420", "eth0.10_a-b", ""},
        // transport first: every other field is wrong as well
        {"", "", "", "", "", "Invalid transport type: "},
        {"xyz", "ipv4", "1.1.1.1", "1", "", "Invalid transport type: xyz"},
        {"TCP", "ipv4", "1.1.1.1", "1", "", "Invalid transport type: TCP"},
        {"tcp", "ib", "1.1.1.1", "1", "", "Invalid address family: ib"},
        {"fc", "ipv4", "1.1.1.1", "1", "", "Invalid address family: ipv4"},
        {"loop", "", "x", "1", "", "Invalid address family: "},
        {"tcp", "ipv4", "999.1.1.1", "abc", "", "Invalid address: 999.1.1.1"},
        {"tcp", "ipv4", "2001:db8::1", "1", "", "Invalid address: 2001:db8::1"},
        {"tcp", "ipv6", "10.0.0.1", "1", "", "Invalid address: 10.0.0.1"},
        {"fc", "fc", "", "1", "", "Invalid address: "},
        {"fc", "fc", "a b", "1", "", "Invalid address: a b"},
        {"fc", "fc", "a\tb", "1", "", "Invalid address: a\tb"},
        {"loop", "loop", long_text, "1", "", "Invalid address: " + long_text},
        {"loop", "loop", long_text.substr(1), "1", "", ""},
        {"tcp", "ipv4", "1.1.1.1", "0", "", "Invalid service id: 0"},
        {"tcp", "ipv4", "1.1.1.1", "70000", "", "Invalid service id: 70000"},
        {"tcp", "ipv4", "1.1.1.1", "abc", "", "Invalid service id: abc"},
        {"tcp", "ipv4", "1.1.1.1", "", "", "Invalid service id: "},
        {"tcp", "ipv4", "1.1.1.1", "-1", "", "Invalid service id: -1"},
        {"tcp", "ipv4", "1.1.1.1", "655350", "", "Invalid service id: 655350"},
        {"fc", "fc", "x", std::string(32, '9'), "", "Invalid service id: " + std::string(32, '9')},
        {"fc", "fc", "x", std::string(31, '9'), "", ""},
        // the interface counts only for a link-local ipv6 address
        {"tcp", "ipv6", "fe80::1", "4420", "", "Invalid interface: "},
        {"tcp", "ipv6", "fe80::1", "4420", "eth0;reboot", "Invalid interface: eth0;reboot"},
        {"tcp", "ipv6", "fe80::1", "4420", "abcdefghijklmnop", "Invalid interface: abcdefghijklmnop"},
        {"tcp", "ipv6", "fe80::1", "4420", "abcdefghijklmno", ""},
        {"tcp", "ipv6", "2001:db8::1", "4420", "", ""},
        {"tcp", "ipv4", "1.1.1.1", "4420", "bad name", ""},
    };
    for (const Row& r : rows) {
        // The fields are filled by position, in the order transport, family, address, service id,
        // interface.
        const NvmeofAddress address{r.trans, r.fam, r.ip, r.srvc, r.iface};
        // The row's fields are printed on a mismatch, since the line number is the same for every
        // row.
        EXPECT_EQ(nvmeof_address_error(address), r.error) << r.trans << " " << r.fam << " " << r.ip << " " << r.srvc;
    }
}

}  // namespace
