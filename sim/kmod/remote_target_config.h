// The remote NVMe over Fabrics targets a simulated machine can reach, as DIR/etc/qorin_sim/fabrics.json
// describes them:
//
//   {"targets": [{"transport": "tcp", "traddr": "192.0.2.10", "trsvcid": "4420", "adrfam": "ipv4",
//                 "subsystems": [{"nqn": "nqn.2024-01.io.example:vol1",
//                                 "namespaces": [{"nsid": 1, "size": 1073741824,
//                                                 "lba_size": 512, "wwid": "eui.0011223344556677"}]}],
//                 "referrals": [{"transport": "tcp", "traddr": "192.0.2.11", "trsvcid": "8009"}]}]}
//
// "trsvcid" defaults to "4420", "adrfam" to "ipv4", "lba_size" to 512; a namespace without "wwid"
// gets a stable one derived from its subsystem's NQN and its nsid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RemoteNamespaceConfig {
    uint32_t nsid = 1;
    uint64_t bytes = 0;
    unsigned lba_shift = 9;
    std::string wwid;
};

struct RemoteSubsystemConfig {
    std::string nqn;
    std::vector<RemoteNamespaceConfig> namespaces;
};

// Another discovery service the target's log points to.
struct RemoteReferralConfig {
    std::string transport;
    std::string traddr;
    std::string trsvcid;
    std::string adrfam;
};

struct RemoteTargetConfig {
    std::string transport;  // "tcp" or "rdma"
    std::string traddr;
    std::string trsvcid = "4420";
    std::string adrfam = "ipv4";
    std::vector<RemoteSubsystemConfig> subsystems;
    std::vector<RemoteReferralConfig> referrals;
};

inline constexpr const char* REMOTE_TARGETS_FILE = "/etc/qorin_sim/fabrics.json";

// Parses the description; 0, or -22 with `why` set.
int remote_targets_parse(const std::string& text, std::vector<RemoteTargetConfig>& out, std::string* why);
// Reads the file at host path `path`: 0, -2 when there is none, -22 with `why` set.
int remote_targets_load(const std::string& path, std::vector<RemoteTargetConfig>& out, std::string* why);
