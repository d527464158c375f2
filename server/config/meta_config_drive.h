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
#include <memory>
#include <string>

// One drive's configuration copy, prepared under the service mutex. `write` does the drive's writes
// alone: it reads and changes nothing of the drive object, so it may go on on a thread of its own
// after the writer stopped waiting for a hung drive. `settle` then applies its result to the drive
// (clearing a header-rewrite mark, or the reaction to a failed write), under the service mutex.
struct MetaConfigCopy {
    std::function<int()> write;  // 0 or a negative errno
    std::function<void(int rc)> settle;
};

struct MetaConfigDrive {
    int pd_id = -1;
    std::string guid;
    qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
    uint32_t flags = 0;            // persisted qrapi::PhysicalDriveFlag bits
    uint32_t transient_flags = 0;  // qrapi::PhysicalDriveTransientFlag bits
    qrapi::PhysicalDriveState state = qrapi::PDS_UNKNOWN;
    // The drive's metadata write of a configuration copy: refresh the metadata header when the
    // drive is flagged for it, write the header at S + 4 KiB, then the payload at S + 8 KiB.
    std::function<MetaConfigCopy(const qorin_meta_config_hdr& hdr, std::shared_ptr<const std::string> payload)>
        prepare_copy;
};
