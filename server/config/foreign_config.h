// A configuration copy read from a foreign drive (one that belongs to another system), parsed and
// indexed for the import of its drive groups and hotspares. Built once by parse, read-only
// afterwards; nothing in it refers to this system's configuration.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

// A system uuid: the configuration's uuid_high, then uuid_low; ordered in that order.
struct qorin_conf_uuid_t {
    uint64_t high = 0;
    uint64_t low = 0;
    auto operator<=>(const qorin_conf_uuid_t&) const = default;
};

// One drive of a copy: its system, and the uuid of its drive group there (0 when in none).
struct ForeignPD {
    qorin_conf_uuid_t conf_uuid;
    uint64_t dg_uuid = 0;
};

// One drive group of a copy, with its members by slot.
struct ForeignDG {
    qorin_conf_uuid_t conf_uuid;
    uint64_t dg_uuid = 0;
    qrapi::DriveGroupMode mode = qrapi::DGM_UNKNOWN;
    std::map<int32_t, std::string> pds;
};

class ForeignConfig {
public:
    // The copy in `payload` (the serialized configuration), indexed; empty when it does not parse.
    // Logs nothing, and takes the copy as it is: no layout upgrade.
    static std::shared_ptr<ForeignConfig> parse(std::string_view payload);

    // Builds the indexes from the message; parse calls it.
    void init();

    // The copy itself.
    const qrapi::QorinConfig& conf() const { return message; }

    // Records of the copy, or null; the pointers live as long as this object. Lookups by value take
    // the first match in ascending key order.
    const qrapi::DriveGroupConfig* get_dg_conf(int32_t id) const;
    const qrapi::DriveGroupConfig* get_dg_conf(uint64_t uuid) const;
    const qrapi::PhysicalDriveConfig* get_pd_conf(const std::string& guid) const;

    std::map<std::string, ForeignPD> foreign_pds;  // drive GUID -> drive
    std::map<uint64_t, ForeignDG> foreign_dgs;     // group uuid -> group
    std::set<uint64_t> stripe_cache_dgs;           // groups holding the stripe cache of a virtual drive
    std::set<uint64_t> stripe_cached_dgs;          // groups with a virtual drive behind a stripe cache
    std::set<uint64_t> exported_dgs;               // groups with a virtual drive exported to a target
    std::map<std::string, std::set<int32_t>> hotspare_guids;  // GUID -> hotspare keys (group id, -1 global)

private:
    qrapi::QorinConfig message;
};
