// What the configuration writer needs of a drive to put a configuration copy on it. The
// physical-drive model supplies, next to its class, a function
//     MetaConfigDrive meta_config_drive(const std::shared_ptr<Drive>& drive);
// that QorinConfig::write finds by argument-dependent lookup, so the configuration store does not
// depend on the drive classes.
#pragma once

#include "server/config/metadata_headers.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>
#include <functional>
#include <string>

struct MetaConfigDrive {
    int pd_id = -1;
    qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
    uint32_t flags = 0;            // persisted qrapi::PhysicalDriveFlag bits
    uint32_t transient_flags = 0;  // qrapi::PhysicalDriveTransientFlag bits
    qrapi::PhysicalDriveState state = qrapi::PDS_UNKNOWN;
    // The drive's metadata write of a configuration copy: refresh the metadata header when the
    // drive is flagged for it, write the header at S + 4 KiB, then the payload at S + 8 KiB.
    // 0 or a negative errno. Runs on a thread of its own, beside the other drives' writes.
    std::function<int(const qorin_meta_config_hdr& hdr, const std::string& payload)> write_meta_config;
};
