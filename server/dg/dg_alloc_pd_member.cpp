/*
 * Adapts one physical drive to the interface through which allocation-record code sees a member:
 * reads and writes go to the drive's internal I/O, and state questions go to the shared
 * predicates. The rewrite mark is kept in the drive's own transient words, so every adapter over
 * the same drive sees one mark.
 */
#include "server/dg/dg_alloc_pd_member.h"

#include "common/domain/state_predicates.h"
#include "server/pd/qorin_physical_drive.h"

#include <utility>

DGAllocPDMember::DGAllocPDMember(std::shared_ptr<QorinPhysicalDrive> pd) : pd(std::move(pd)) {}

std::string DGAllocPDMember::pdid_str() const { return pd->pdid_str; }
bool DGAllocPDMember::is_fake() const { return pd->is_fake(); }
bool DGAllocPDMember::is_active() const { return ActivePDState(pd->state); }
bool DGAllocPDMember::is_existing() const { return ExistedPDState(pd->state); }
// Byte offset just past the drive's `nr_sects` sectors of 512 bytes: 1000 sectors give 512000.
uint64_t DGAllocPDMember::meta_start() const { return pd->nr_sects * 512; }

int DGAllocPDMember::read(void* buf, uint64_t offset, uint64_t length) {
    return pd->internal_read(buf, offset, length);
}

int DGAllocPDMember::write(const void* buf, uint64_t offset, uint64_t length) {
    return pd->internal_write(buf, offset, length);
}

bool DGAllocPDMember::needs_alloc_rewrite() const {
    return (pd->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO) != 0;
}

void DGAllocPDMember::set_alloc_rewrite(bool on) {
    if (on) {
        // Marked again within the commit: the mark must survive its end.
        pd->transient_flags |= qrapi::PDTF_REWRITE_ALLOC_INFO;
        pd->transient_clear_mask &= ~static_cast<uint32_t>(qrapi::PDTF_REWRITE_ALLOC_INFO);
        return;
    }
    pd->transient_flags &= ~static_cast<uint32_t>(qrapi::PDTF_REWRITE_ALLOC_INFO);
    pd->transient_clear_mask |= qrapi::PDTF_REWRITE_ALLOC_INFO;
}

void DGAllocPDMember::mark_revalidate() { pd->state_dirty = true; }
