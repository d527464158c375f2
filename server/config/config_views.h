// What the configuration's record operations read of the live objects. The owners (drives, drive
// groups, virtual drives, controllers, Linux MD groups and the MD manager) live in other areas that
// build on this one, so each fills the plain record below from itself when it persists, e.g.
//     config->update_dg_conf(group.conf_view());
// A view is read during the call only; nothing keeps it.
#pragma once

#include "common/pci/pci_access.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A physical drive: the fields its record mirrors, its slot address and whether it rotates.
struct PDConfView {
    int32_t pd_id = -1;
    std::string guid;
    int32_t dg_id = -1;
    uint32_t flags = 0;  // persisted qrapi::PhysicalDriveFlag bits
    uint64_t rebuild_pos = ~0ull;
    uint32_t timeout_ms = 0;
    uint64_t journal_offset = 0;
    uint64_t occurred_event = 0;  // qrapi::PhysicalDriveOccurredEvent bits
    uint64_t transform_journal_offset = 0;
    std::string model;
    uint64_t nr_sects = 0;  // usable size in 512-byte sectors, which is also the metadata start
    pci_bdf_t slot_bdf = pci_bdf_t::from_value(~0ull);  // all ones: no slot
    bool is_hdd = false;                                // the kind reports a rotating disk
};

// A copyback of a drive group, as its record keeps it.
struct CopybackView {
    bool running = false;
    std::string src_pd_guid;
    std::string dst_pd_guid;
    bool spare = false;
};

// A drive group (RAID): identity, members by GUID in member order and its persisted run-time state.
struct DGConfView {
    int32_t dg_id = -1;
    qrapi::DriveGroupMode mode = qrapi::DGM_UNKNOWN;
    std::vector<std::string> member_guids;
    qrapi::RebuildSpeed rebuild_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed cc_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed init_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed resync_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed copyback_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed transform_speed = qrapi::RBS_PLACE_HOLDER;
    uint64_t sync_pos = 0;
    uint32_t flags = 0;  // qrapi::DriveGroupFlag bits
    uint32_t strip_shift = 0;
    int32_t prefer_controller = -1;
    int32_t running_controller = -1;  // the controller the group runs on, -1 none
    int64_t alloc_tbl_off1 = 0;  // signed byte offsets from each member's metadata start
    int64_t alloc_tbl_off2 = 0;
    uint64_t alloc_tbl_aval1 = 0;
    uint64_t alloc_tbl_aval2 = 0;
    qrapi::DriveGroupJournalMode journal_mode = qrapi::DGJ_ALWAYS_OFF;
    int64_t transform_journal_offset = 0;
    uint64_t transform_journal_size = 0;
    uint64_t active_journal_pdmask = 0;
    uint64_t active_rebuild_journal_pdmask = 0;
    int32_t transforming_vd_id = -1;
    CopybackView copyback;
};

// A virtual drive: its place, size, flags, stripe-cache link and the targets that export it.
struct VDConfView {
    struct Link {
        int32_t dg_id = -1;
        int32_t vd_id = -1;
    };
    int32_t dg_id = -1;
    int32_t vd_id = -1;
    uint64_t block_num = 0;  // 4 KiB blocks
    uint32_t flags = 0;      // qrapi::VirtualDriveFlag bits
    uint64_t transformed_pos = 0;
    std::optional<Link> cache_vd;  // the stripe-cache virtual drive in front of this one
    std::vector<uint32_t> exported_targets;  // exported-target ids, any order
};

// A controller (one GPU).
struct ControllerConfView {
    uint32_t id = 0;
    uint32_t flags = 0;  // persisted qrapi::ControllerFlag bits
    std::string fullname;
    std::string sn;
    std::string mig_uuid;
    std::array<uint8_t, 16> gpu_uuid{};  // the GPU's UUID, raw bytes
    uint64_t uuid = 0;
};

// A Linux MD drive group: its id and member GUIDs in member order.
struct MDDGConfView {
    int32_t dg_id = -1;
    std::vector<std::string> member_guids;
};

// The Linux MD manager (the boot-drive mirror's records): its two maps, referred to, not copied.
struct MDManagerConfView {
    const std::map<uint32_t, qrapi::MDPhysicalDrive>& pd_map;
    const std::map<uint32_t, qrapi::MDDriveGroup>& dg_map;
};
