// What the configuration writer needs of a drive to put a configuration copy on it. The
// physical-drive model supplies, next to its class, a function
//     MetaConfigDrive meta_config_drive(const std::shared_ptr<Drive>& drive);
// that QorinConfig::write finds by argument-dependent lookup, so the configuration store does not
// depend on the drive classes.
#pragma once

#include "server/config/metadata_headers.h"

#include "common/domain/state_predicates.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What one copy's writes came to, as the thread that wrote them leaves it.
struct MetaConfigCopyResult {
    int rc = 0;              // 0 or a negative errno
    size_t failed_at = 0;    // the write that failed
    bool failed_in_io = false;  // the drive's transport failed it (not the check made when it was prepared)
};

// One drive's configuration copy, prepared under the service mutex for the drive's present life.
// `write` does the drive's writes alone and holds nothing of the drive object, so it may go on on a
// thread of its own after the writer stopped waiting for a hung drive, and end into nothing when
// the drive is gone; it sends nothing once that life is over (-19). Its result is settled later, on
// the drive found then, under the service mutex.
struct MetaConfigCopy {
    std::function<MetaConfigCopyResult()> write;
    uint64_t life = 0;     // the drive's life it was prepared for
    bool refresh = false;  // its first write rewrites the metadata header
};

struct MetaConfigDrive {
    int pd_id = -1;
    std::string guid;
    qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
    uint32_t flags = 0;            // persisted qrapi::PhysicalDriveFlag bits
    uint32_t transient_flags = 0;  // qrapi::PhysicalDriveTransientFlag bits
    qrapi::PhysicalDriveState state = qrapi::PDS_UNKNOWN;
    // Raised at every loss, offline and start of the drive: a copy's result says something of the
    // drive only while it is the life the copy was prepared for.
    uint64_t life = 0;
    // The drive's metadata write of a configuration copy: refresh the metadata header when the
    // drive is flagged for it, write the header at S + 4 KiB, then the payload at S + 8 KiB.
    std::function<MetaConfigCopy(const qorin_meta_config_hdr& hdr, std::shared_ptr<const std::string> payload)>
        prepare_copy;
    // Applies a copy's result to the drive when the copy was prepared for its present life (the
    // reaction to a failed write, the header-rewrite mark) and tells whether the drive still gets
    // configuration copies afterwards.
    std::function<bool(const MetaConfigCopy& copy, const MetaConfigCopyResult& result)> settle_copy;
};

// Whether a drive gets configuration copies: one that is there, not foreign and not of the fake kind.
inline bool meta_config_copy_eligible(qrapi::PhysicalDriveType type, uint32_t flags, qrapi::PhysicalDriveState state) {
    return (flags & qrapi::PDF_FOREIGN) == 0 && type != qrapi::PDT_FAKE && ExistedPDState(state);
}
