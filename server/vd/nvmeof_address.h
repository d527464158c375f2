// The one check of an NVMe-oF address that a client names: transport type, address family, address,
// service id and, for a link-local IPv6 address, the network interface. Ports of this host and
// connections to remote targets both take it, so a client's mistake is refused before configfs or
// the host stack sees it (where it would read as a server fault). The accepted values are those
// nvmet takes.
#pragma once

#include <string>
#include <string_view>

struct NvmeofAddress {
    std::string_view trans_type;
    std::string_view addr_fam;
    std::string_view ip;
    std::string_view srvc_id;
    std::string_view interface;
};

// True for an ipv6 address starting "fe80::": nvmet and the host stack need its zone, so the
// interface is appended after "%".
bool nvmeof_needs_interface(std::string_view addr_fam, std::string_view ip);

// Empty when the address is usable; else the refusal, checked in this order: "Invalid transport
// type: ", "Invalid address family: " (also a family the transport does not use), "Invalid
// address: ", "Invalid service id: ", "Invalid interface: ", each followed by the value.
std::string nvmeof_address_error(const NvmeofAddress& address);
