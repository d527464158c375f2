// A physical drive seen as a holder of allocation-record copies: its internal I/O, its state and
// its PDTF_REWRITE_ALLOC_INFO mark.
#pragma once

#include "server/dg/dg_alloc_meta.h"

#include <memory>

class QorinPhysicalDrive;

class DGAllocPDMember : public DGAllocMember {
public:
    explicit DGAllocPDMember(std::shared_ptr<QorinPhysicalDrive> pd);

    std::string pdid_str() const override;
    bool is_fake() const override;
    bool is_active() const override;
    bool is_existing() const override;
    uint64_t meta_start() const override;
    int read(void* buf, uint64_t offset, uint64_t length) override;
    int write(const void* buf, uint64_t offset, uint64_t length) override;
    bool needs_alloc_rewrite() const override;
    // Clearing also lists the bit among those the commit clears at its end.
    void set_alloc_rewrite(bool on) override;
    void mark_revalidate() override;

    const std::shared_ptr<QorinPhysicalDrive>& drive() const { return pd; }

private:
    std::shared_ptr<QorinPhysicalDrive> pd;
};
