// The allocation record of a drive group on its member drives: the stripe ranges of its VDs,
// stored twice on every member (slot 0 and slot 1), each copy a 4 KiB header in the member's
// metadata area and a payload (the serialized qrapi::DGAllocInfo) at the offset the header names.
//
// The record is written slot 0 on every member first, then slot 1, so an interrupted update leaves
// each member with one intact copy of the old or of the new epoch. Readers take the usable copy of
// the highest epoch over both slots. Older layouts (header versions 0 to 3, payload version 0,
// groups without a record) are converted while the record is loaded.
//
// `DGAllocMeta` holds the group's record state and runs its operations; what it needs of the group
// (members, flags, VDs, persistence) comes through `DGAllocGroup`, of the members through
// `DGAllocMember`. Results are 0 or a negative errno unless a comment says otherwise.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"
#include "server/config/metadata_headers.h"
#include "server/dg/dg_stripe_allocator.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint64_t DG_ALLOC_GROUP_STRIPES = 256;
// The internal-I/O window of a member ends with its metadata area.
inline constexpr uint64_t DG_ALLOC_META_WINDOW_END = 64ull << 20;
// Space of each slot in the 1.3.x layout once transform-journal space was taken out of it.
inline constexpr uint64_t DG_ALLOC_V1_REDUCED_SPACE = 0xd6f000;

// One member drive as the record sees it.
class DGAllocMember {
public:
    virtual ~DGAllocMember() = default;
    // The member's name in log lines ("PD{}").
    virtual std::string pdid_str() const = 0;
    virtual bool is_fake() const = 0;
    // ONLINE or REBUILD: copies are read from these.
    virtual bool is_active() const = 0;
    // ONLINE, REBUILD, UNCONFIGURED_GOOD or FOREIGN: copies are written to these.
    virtual bool is_existing() const = 0;
    // Byte position of the metadata area (the usable sectors x 512).
    virtual uint64_t meta_start() const = 0;
    // Byte I/O on the member at absolute positions, 4 KiB aligned where the record allows.
    virtual int read(void* buf, uint64_t offset, uint64_t length) = 0;
    virtual int write(const void* buf, uint64_t offset, uint64_t length) = 0;
    // PDTF_REWRITE_ALLOC_INFO and the member's revalidation mark.
    virtual bool needs_alloc_rewrite() const = 0;
    virtual void set_alloc_rewrite(bool on) = 0;
    virtual void mark_revalidate() = 0;
};

// What the record needs of its drive group.
class DGAllocGroup {
public:
    virtual ~DGAllocGroup() = default;
    virtual int dg_id() const = 0;
    virtual bool is_active() const = 0;
    virtual qrapi::DriveGroupMode mode() const = 0;
    // Members in member order; the copyback destination is appended while a copyback runs.
    virtual std::vector<DGAllocMember*> members() const = 0;
    virtual bool all_fake() const = 0;
    virtual uint64_t num_members() const = 0;
    virtual uint64_t data_members() const = 0;
    virtual uint64_t block_count() const = 0;
    virtual uint64_t min_pd_raw_sects() const = 0;
    virtual uint64_t pd_data_sects() const = 0;
    // Persisted group flags (qrapi::DriveGroupFlag bits); set_flag persists the configuration.
    virtual bool has_flag(uint64_t flag) const = 0;
    virtual void set_flag(uint64_t flag) = 0;
    // Persists the group configuration (the slot layout among it).
    virtual void persist() = 0;
    virtual void go_offline() = 0;  // DGTF_GO_OFFLINE
    virtual void request_revalidate() = 0;
    // The group's VDs: id → block count, ascending.
    virtual std::map<int32_t, uint64_t> vd_blocks() const = 0;
    virtual void resize_vd(int32_t vd_id, uint64_t blocks) = 0;
    // Marks the VD for transform (VDF_NEED_TRANSFORM, persisted); false when it was marked already.
    virtual bool mark_vd_need_transform(int32_t vd_id) = 0;
    // The group's need-transform marks (group, resync, global) with their log lines.
    virtual void mark_dg_need_transform() = 0;
    // Withdraws the legacy P/Q offset list from the controller: 0 or its negative answer.
    virtual int controller_clear_legacy_offset() = 0;
    // The background tasks' part of the record: the transform journal (1 when reserved now) and
    // the entries of an old parity layout that need or no longer need a transform.
    virtual int try_reserve_transform_journal() = 0;
    virtual void update_transform_journal_space() = 0;
    virtual void check_vd_need_transform(qrapi::DGAllocInfo& info) = 0;
    virtual void update_vd_need_transform(qrapi::DGAllocInfo& info) = 0;
    // Removal of VDs the record no longer holds: their stripe caches, then the VDs themselves (which
    // rewrites the record), then their configuration entries. 0 or a negative result.
    virtual int remove_vd_stripecaches(const std::vector<int32_t>& vd_ids) = 0;
    virtual int remove_vds(const std::vector<int32_t>& vd_ids) = 0;
    virtual void remove_vd_confs(const std::vector<int32_t>& vd_ids) = 0;
};

struct DGAllocHdrCopy {
    qorin_meta_alloc_hdr hdr;
    DGAllocMember* pd;
};

class DGAllocMeta {
public:
    DGAllocMeta(DGAllocGroup& group, DGStripeAllocator& allocator);
    DGAllocMeta(const DGAllocMeta&) = delete;
    DGAllocMeta& operator=(const DGAllocMeta&) = delete;

    // Writing and reading the record.
    int write_meta_alloc_info(uint64_t epoch, const qrapi::DGAllocInfo& info, const std::vector<DGAllocMember*>& pds);
    int update_meta_alloc_info(DGAllocMember* pd = nullptr);
    void mark_pd_alloc_meta_need_rewrite(DGAllocMember* pd);
    // 0; -74 bad header checksum; another negative read error.
    int get_meta_alloc_hdr(qorin_meta_alloc_hdr& hdr, DGAllocMember& pd, int slot);
    // The usable headers of one slot, newest first.
    std::vector<DGAllocHdrCopy> get_meta_alloc_hdrs(int slot);
    int sync_lastest_alloc_meta_hdr(qorin_meta_alloc_hdr& hdr, const std::vector<DGAllocHdrCopy> (&lists)[2], int slot);
    bool get_latest_alloc_info(qrapi::DGAllocInfo& info, qorin_meta_alloc_hdr& hdr, int& slot);
    void sync_alloc_meta_conf(const qorin_meta_alloc_hdr& hdr, int slot);
    int initialize_allocator();
    int sync_alloc_info();
    void reload_meta_alloc();
    int sync_latest_correct_meta();
    bool is_alloc_meta_outdated(DGAllocMember& pd);
    bool try_reserve_first_group();

    // Conversions between the record, the allocator and the API's ranges.
    static void to_alloc_info(qrapi::DGAllocInfo& info, const VDRangeMap& ranges);
    static void to_alloc_range(qrapi::AllocRanges& out, const VDRange& range);
    // -22 for ranges of one VD that overlap or pass the top of the stripe numbers.
    static int to_vd_ranges(VDRangeMap& out, const qrapi::DGAllocInfo& info);
    qrapi::AllocRanges get_vd_ranges(int32_t vd_id) const;
    interval_set<unsigned long> get_alloc_tbl_ranges(const DGAllocMember& pd) const;
    bool is_aligned_vd_range(int32_t vd_id, const qrapi::AllocRanges& ranges) const;

    // Older layouts.
    static int convert_alloc_hdr_offset_v1(qorin_meta_alloc_hdr& hdr, int slot);
    static int convert_alloc_hdr_offset_v2(qorin_meta_alloc_hdr& hdr);
    static bool alloc_tbl_may_need_transform(const qorin_meta_alloc_hdr& hdr);
    uint64_t get_legacy_avail_alloc_tbl_space(bool from_pds, bool reduced) const;
    void upgrade_alloc_info(qrapi::DGAllocInfo& info) const;
    int gen_legacy_alloc_info(const qrapi::DriveGroupConfig& conf);
    void set_legacy_alloc_offset();
    void clear_legacy_offset();

    // The group's record state.
    uint64_t alloc_epoch = 0;
    int64_t alloc_tbl_off[2] = {0, 0};
    uint64_t alloc_tbl_aval[2] = {0, 0};
    bool alloc_meta_loaded = false;
    bool alloc_info_changed = false;
    bool alloc_meta_need_rewrite = false;
    // A legacy P/Q offset list is installed in the core.
    bool legacy_offsets_sent = false;

private:
    // The payload of a copy, checked against the member's window and its CRC; -74 on any failure.
    int read_alloc_payload(DGAllocMember& pd, const qorin_meta_alloc_hdr& hdr, std::string& out);
    int normalise_alloc_hdr(qorin_meta_alloc_hdr& hdr, int slot);

    DGAllocGroup& group;
    DGStripeAllocator& allocator;
};
