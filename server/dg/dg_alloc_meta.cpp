/*
 * Keeps a drive group's allocation record on its member drives in step with the in-memory stripe
 * allocator. Loading gathers both header slots of the active members, takes the highest epoch
 * whose payload reads and parses, adopts its slot layout, fills the allocator and reconciles it
 * with the configured VDs. Updating serialises the allocator's ranges and writes them slot by slot
 * to the members flagged for a rewrite. The two paths share the epoch, the slot layout and two
 * pending flags: one for changed contents, one for copies that merely need repair. The layout must
 * be known before a write can place its payloads.
 */
#include "server/dg/dg_alloc_meta.h"

#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "server/config/metadata_layout.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Largest key accepted from a record. It is widened to the map's 64-bit key type, the same way
// to_alloc_info() widens VD ids.
constexpr uint64_t FIRST_GROUP_KEY = static_cast<uint64_t>(DG_FIRST_GROUP_VD_ID);
// The legacy-offset builder counts stripe groups in 32 bits: a range must stay below this.
constexpr uint64_t NEED_TRANSFORM_STRIPE_LIMIT = 1ull << 40;

const char* slot_name(int slot) { return slot == 0 ? "1st" : "2nd"; }

// The offset counts from the member's own metadata area, so one slot can sit at different absolute
// bytes on members of different size.
uint64_t hdr_position(const DGAllocMember& pd, int slot) {
    return pd.meta_start() + QORIN_META_ALLOC_HDR_OFFSET[slot];
}

// Aligned buffers for the daemon's own I/O (the block path reads and writes whole 4 KiB blocks).
struct AlignedBuffer {
    // Rounds up to whole header blocks, so 5000 bytes become 8192, because aligned_alloc wants a
    // multiple of the alignment. A size of 0 still allocates one block, so null data means out of
    // memory and not an empty payload.
    explicit AlignedBuffer(uint64_t size)
        : size(size), padded((size + QORIN_META_HDR_SIZE - 1) / QORIN_META_HDR_SIZE * QORIN_META_HDR_SIZE),
          data(static_cast<char*>(std::aligned_alloc(QORIN_META_HDR_SIZE, padded ? padded : QORIN_META_HDR_SIZE))) {
        // The padded length is what goes to the drive, so the tail behind the payload has to hold
        // defined bytes.
        if (data) std::memset(data, 0, padded);
    }
    ~AlignedBuffer() { std::free(data); }
    // A copy would free the same block twice.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    // The bytes asked for: CRCs and payload copies use this, drive I/O of a payload uses `padded`.
    uint64_t size;
    uint64_t padded;
    char* data;
};

// Entries the loader cannot take: keys beyond the VD ids (parse failure of the copy).
bool keys_are_vd_ids(const qrapi::DGAllocInfo& info) {
    // to_vd_ranges() narrows keys to int32_t, where a larger key would turn into some other VD id.
    // Rejecting the copy here lets the loader try the next one.
    for (const auto& [key, ranges] : info.vd_ranges())
        if (key > FIRST_GROUP_KEY) return false;
    return true;
}

// A need-transform entry must consist of whole stripe groups the legacy-offset builder can count.
bool transform_ranges_are_whole_groups(const qrapi::DGAllocInfo& info) {
    for (const auto& [key, entry] : info.vd_ranges()) {
        if (!entry.need_transform()) continue;
        for (const auto& r : entry.ranges()) {
            // to_vd_ranges() drops empty ranges too, so an odd offset on one does not condemn the
            // record.
            if (r.len() == 0) continue;
            // With 256 stripes to a group, offset 512 with length 256 passes and offset 128 fails.
            if (r.offset() % DG_ALLOC_GROUP_STRIPES || r.len() % DG_ALLOC_GROUP_STRIPES) return false;
            // The length is compared with the room left above the offset, as offset + len could
            // wrap; the first test keeps that subtraction from underflowing. 2^40 stripes are 2^32
            // groups of 256.
            if (r.offset() >= NEED_TRANSFORM_STRIPE_LIMIT || r.len() > NEED_TRANSFORM_STRIPE_LIMIT - r.offset())
                return false;
        }
    }
    return true;
}

}  // namespace

// Holds references only, so the group and the allocator must outlive this object. The slot spaces
// start at 0, so until a layout is set any non-empty payload is refused with -ENOSPC.
DGAllocMeta::DGAllocMeta(DGAllocGroup& group, DGStripeAllocator& allocator) : group(group), allocator(allocator) {}

// Serialises once and writes the same payload to both slots of the given members. Null, fake and
// non-existing members are skipped without an error. The caller chooses the epoch; `alloc_epoch`
// is not touched here.
int DGAllocMeta::write_meta_alloc_info(uint64_t epoch, const qrapi::DGAllocInfo& info,
                                       const std::vector<DGAllocMember*>& pds) {
    // Map entries in key order, so a record serialises to the same bytes every time.
    std::string payload;
    {
        // The streams get their own block because they settle the string's final length when
        // destroyed; `payload` must not be measured before that.
        google::protobuf::io::StringOutputStream stream(&payload);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        info.SerializeToCodedStream(&coded);
    }
    // Both slots are checked before the first write, so a table that is too large leaves the
    // copies on the drives as they were.
    if (payload.size() > alloc_tbl_aval[0] || payload.size() > alloc_tbl_aval[1]) {
        spdlog::error("DG{}: insufficient space for alloc table", group.dg_id());
        return -ENOSPC;
    }
    const uint32_t crc = qorin_meta_crc(payload.data(), payload.size());
    // Kept in the header so that sync_alloc_meta_conf() can bring the journal space back when the
    // group's own flag is missing.
    const uint8_t tj = group.has_flag(qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE) ? QORIN_META_ALLOC_TRANSFORM_JOURNAL : 0;
    AlignedBuffer body(payload.size());
    if (!body.data) return -ENOMEM;
    std::memcpy(body.data, payload.data(), payload.size());

    for (int slot = 0; slot < 2; ++slot) {
        // Must outlive the runner's tasks of this slot, which capture the raw `hdr` pointer.
        AlignedBuffer hdr_buf(QORIN_META_HDR_SIZE);
        if (!hdr_buf.data) return -ENOMEM;
        auto* hdr = reinterpret_cast<qorin_meta_alloc_hdr*>(hdr_buf.data);
        hdr->init(epoch, alloc_tbl_off[slot], payload.size(), crc, alloc_tbl_aval[slot], tj);

        ParallelRunner runner;
        for (DGAllocMember* pd : pds) {
            if (pd == nullptr || pd->is_fake() || !pd->is_existing()) continue;
            runner.run([this, pd, slot, hdr, &body] {
                // If the update stops between these two writes, the new header stands over the old
                // payload. read_alloc_payload() then sees a CRC mismatch and the loader moves on
                // to another copy.
                int rc = pd->write(hdr, hdr_position(*pd, slot), QORIN_META_HDR_SIZE);
                if (rc >= 0)
                    rc = pd->write(body.data, pd->meta_start() + static_cast<uint64_t>(alloc_tbl_off[slot]),
                                   body.padded);
                if (rc < 0) {
                    spdlog::error("DG{}: write {} alloc meta failed on PD{}", group.dg_id(), slot_name(slot),
                                  pd->pdid_str());
                    return rc;
                }
                pd->set_alloc_rewrite(false);
                pd->mark_revalidate();
                return 0;
            });
        }
        // Slot 1 of an epoch is written only once slot 0 of it is on every member.
        const int rc = runner.gather();
        if (rc < 0) return rc;
    }
    return 0;
}

// With a member, flags that one and asks the group for revalidation. With null, flags every member
// and leaves out the group request. Either way the next update_meta_alloc_info() writes even if
// the contents are unchanged.
void DGAllocMeta::mark_pd_alloc_meta_need_rewrite(DGAllocMember* pd) {
    alloc_meta_need_rewrite = true;
    if (pd) {
        pd->set_alloc_rewrite(true);
        pd->mark_revalidate();
        group.request_revalidate();
        return;
    }
    for (DGAllocMember* member : group.members()) {
        member->set_alloc_rewrite(true);
        member->mark_revalidate();
    }
}

// True only for the call that makes the reservation, which tells update_meta_alloc_info() that a
// new epoch is due. The flag is set after the allocator agreed, so a failed attempt is repeated at
// the next update.
bool DGAllocMeta::try_reserve_first_group() {
    if (group.has_flag(qrapi::DGF_HAS_FIRST_GROUP_RESERVED)) return false;
    if (!allocator.try_reserve_first_group(DG_FIRST_GROUP_VD_ID)) return false;
    spdlog::info("DG{}: first group has been reserved\n", group.dg_id());
    group.set_flag(qrapi::DGF_HAS_FIRST_GROUP_RESERVED);
    return true;
}

// Returns 0 without writing when nothing is pending. A given member is flagged first, so it forces
// a write, and it does so even while the group is inactive.
int DGAllocMeta::update_meta_alloc_info(DGAllocMember* pd) {
    if (!group.is_active() && pd == nullptr) {
        spdlog::info("DG{}: is in inactive state, skip updateing meta alloc", group.dg_id());
        return 0;
    }
    if (pd) mark_pd_alloc_meta_need_rewrite(pd);
    // Both reservations come before the decision below, so one made now goes out with this same
    // write.
    if (try_reserve_first_group()) alloc_info_changed = true;
    if (group.try_reserve_transform_journal() == 1) alloc_info_changed = true;
    if (!alloc_info_changed && !alloc_meta_need_rewrite) return 0;
    if (alloc_info_changed) {
        // New contents make every copy stale, so all members are flagged and the epoch rises, say
        // from 7 to 8. A mere repair keeps epoch 7 and writes only the flagged members; raising it
        // would make the untouched copies look old.
        mark_pd_alloc_meta_need_rewrite(nullptr);
        ++alloc_epoch;
        // Can be cleared before the write: after a failure `alloc_meta_need_rewrite` is still set,
        // so the next call does not return early and keeps the epoch already chosen.
        alloc_info_changed = false;
    }
    std::vector<DGAllocMember*> targets;
    for (DGAllocMember* member : group.members()) {
        if (!member->needs_alloc_rewrite()) continue;
        spdlog::debug("DG{}: update meta alloc to PD{} epoch={}", group.dg_id(), member->pdid_str(), alloc_epoch);
        targets.push_back(member);
    }
    qrapi::DGAllocInfo info;
    to_alloc_info(info, allocator.get_all_ranges());
    const int rc = write_meta_alloc_info(alloc_epoch, info, targets);
    if (rc == 0) alloc_meta_need_rewrite = false;
    return rc;
}

// Checks the header's own CRC only; the payload may still be damaged when this returns 0. `hdr` is
// already filled when the check fails, so look at the result before using it.
int DGAllocMeta::get_meta_alloc_hdr(qorin_meta_alloc_hdr& hdr, DGAllocMember& pd, int slot) {
    if (slot != 0 && slot != 1) BUGCHECK();
    AlignedBuffer buf(QORIN_META_HDR_SIZE);
    if (!buf.data) return -ENOMEM;
    const int rc = pd.read(buf.data, hdr_position(pd, slot), QORIN_META_HDR_SIZE);
    if (rc < 0) return rc;
    std::memcpy(&hdr, buf.data, sizeof(hdr));
    return qorin_meta_check_crc(hdr);
}

// Copies that cannot be read, checked or converted are flagged for rewrite and left out, so one
// bad member does not stop the load.
std::vector<DGAllocHdrCopy> DGAllocMeta::get_meta_alloc_hdrs(int slot) {
    std::vector<DGAllocHdrCopy> out;
    for (DGAllocMember* pd : group.members()) {
        if (pd->is_fake() || !pd->is_active()) continue;
        DGAllocHdrCopy copy{};
        copy.pd = pd;
        const int rc = get_meta_alloc_hdr(copy.hdr, *pd, slot);
        if (rc == -EBADMSG) {
            spdlog::warn("DG{}: invalid alloc header checksum in metadata on PD{}", group.dg_id(), pd->pdid_str());
            mark_pd_alloc_meta_need_rewrite(pd);
            continue;
        }
        if (rc < 0) {
            spdlog::warn("DG{}: read meta alloc header failed on PD{}", group.dg_id(), pd->pdid_str());
            mark_pd_alloc_meta_need_rewrite(pd);
            continue;
        }
        // A newer release's record: neither read nor overwritten.
        if (copy.hdr.version > QORIN_META_ALLOC_VERSION) {
            spdlog::warn("DG{}: unsupported alloc header version {} on PD{}", group.dg_id(), copy.hdr.version,
                         pd->pdid_str());
            continue;
        }
        // The conversions must leave `version` as it is: the test further down and
        // normalise_alloc_hdr() still go by it.
        int conv = 0;
        if (copy.hdr.version == 1) conv = convert_alloc_hdr_offset_v1(copy.hdr, slot);
        if (copy.hdr.version == 2) conv = convert_alloc_hdr_offset_v2(copy.hdr);
        if (conv < 0) {
            // The header contradicts its own layout: a damaged copy.
            spdlog::warn("DG{}: read meta alloc header failed on PD{}", group.dg_id(), pd->pdid_str());
            mark_pd_alloc_meta_need_rewrite(pd);
            continue;
        }
        // An old layout counts as changed contents, so the next update replaces it under a new
        // epoch.
        if (copy.hdr.version == 1 || copy.hdr.version == 2) alloc_info_changed = true;
        out.push_back(copy);
    }
    // Stable, so copies of equal epoch stay in member order.
    std::stable_sort(out.begin(), out.end(),
                     [](const DGAllocHdrCopy& a, const DGAllocHdrCopy& b) { return a.hdr.epoch > b.hdr.epoch; });
    return out;
}

int DGAllocMeta::read_alloc_payload(DGAllocMember& pd, const qorin_meta_alloc_hdr& hdr, std::string& out) {
    // `out` stays empty unless every check passes. This runs before normalise_alloc_hdr(), so the
    // recorded space is not consulted for versions 1 to 3.
    out.clear();
    // Every field comes from the drive: the payload must lie inside the member's I/O window and,
    // where the layout records its space, within that space; nothing is sized before that holds.
    if ((hdr.version == 0 || hdr.version == QORIN_META_ALLOC_VERSION) && hdr.payload_size > hdr.payload_space)
        return -EBADMSG;
    const uint64_t meta = pd.meta_start();
    const uint64_t window = meta + DG_ALLOC_META_WINDOW_END;
    const int64_t off = hdr.payload_offset;
    // A negative offset points in front of the metadata area and must not pass byte 0 of the
    // member: with meta at 1000, -1000 is accepted and -1001 is not. The magnitude is formed
    // unsigned because negating the lowest int64_t would overflow.
    if (off < 0 && static_cast<uint64_t>(0) - static_cast<uint64_t>(off) > meta) return -EBADMSG;
    const uint64_t start = meta + static_cast<uint64_t>(off);  // wraps back for a negative offset
    // Comparing with the room left avoids an overflow in start + size. With meta at 100 MiB the
    // window ends at 164 MiB, so a payload starting at 160 MiB may have at most 4 MiB.
    if (start > window || hdr.payload_size > window - start) return -EBADMSG;

    AlignedBuffer buf(hdr.payload_size);
    if (!buf.data) return -ENOMEM;
    // An empty payload needs no read, but its CRC is still compared below.
    if (buf.size) {
        const int rc = pd.read(buf.data, start, buf.padded);
        if (rc < 0) return rc;
    }
    if (qorin_meta_crc(buf.data, buf.size) != hdr.payload_crc) return -EBADMSG;
    out.assign(buf.data, buf.size);
    return 0;
}

// Gives an older header the space, and for version 2 also the offset, from which
// sync_alloc_meta_conf() works out both slots. The version number itself is kept.
int DGAllocMeta::normalise_alloc_hdr(qorin_meta_alloc_hdr& hdr, int slot) {
    switch (hdr.version) {
    case 0:
        break;
    case 1:
        hdr.payload_space = QORIN_META_ALLOC_V1_PAYLOAD_SPACE;
        break;
    case 2: {
        // `t` is bytes per slot, `r` and `d` are sectors. The smallest member must hold the data
        // plus both tables: with t = 1 MiB the tables take 4096 sectors, so d = 1000000 needs r of
        // at least 1004096. The first comparison keeps r - 2t/512 from wrapping.
        const uint64_t t = get_legacy_avail_alloc_tbl_space(true, false);
        const uint64_t r = group.min_pd_raw_sects();
        const uint64_t d = group.pd_data_sects();
        if (t == 0 || !(2 * t / 512 < r && r - 2 * t / 512 >= d)) {
            spdlog::error("DG{}: Unable to upgrade allocation table offsets from 1.3.x", group.dg_id());
            return -EINVAL;
        }
        // Both tables lie directly in front of the metadata area, slot 0 at -2t and slot 1 at -t.
        hdr.payload_offset = -static_cast<int64_t>(slot == 0 ? 2 * t : t);
        hdr.payload_space = t;
        break;
    }
    case 3:
        // Taken from the group's own layout, so sync_alloc_meta_conf() finds no difference in size
        // for this slot.
        hdr.payload_space = alloc_tbl_aval[slot];
        break;
    default:
        return 0;
    }
    // Reached by versions 0 to 3 only. Clearing the bit keeps sync_alloc_meta_conf() from acting
    // on whatever an old header held there.
    hdr.flags &= static_cast<uint8_t>(~QORIN_META_ALLOC_TRANSFORM_JOURNAL);
    return 0;
}

int DGAllocMeta::sync_lastest_alloc_meta_hdr(qorin_meta_alloc_hdr& hdr, const std::vector<DGAllocHdrCopy> (&lists)[2],
                                             int slot) {
    // The test is for a different epoch, not a lower one, so a newer copy whose payload was
    // rejected is flagged for rewrite as well.
    for (int s = 0; s < 2; ++s) {
        for (const auto& copy : lists[s]) {
            if (copy.hdr.epoch == hdr.epoch) continue;
            spdlog::warn("DG{}/PD{} found old alloc meta[{}] epoch={} < epoch={}", group.dg_id(), copy.pd->pdid_str(), s,
                         copy.hdr.epoch, hdr.epoch);
            mark_pd_alloc_meta_need_rewrite(copy.pd);
        }
    }
    return normalise_alloc_hdr(hdr, slot);
}

// Sets its output arguments only on success. A damaged payload costs one candidate, not the whole
// load.
bool DGAllocMeta::get_latest_alloc_info(qrapi::DGAllocInfo& info, qorin_meta_alloc_hdr& hdr, int& slot) {
    const std::vector<DGAllocHdrCopy> lists[2] = {get_meta_alloc_hdrs(0), get_meta_alloc_hdrs(1)};
    // The newest epoch over both slots: slot 1 of an epoch is written only after slot 0 of it
    // reached every member, so a slot-1 copy newer than every usable slot-0 copy is the record.
    struct Candidate {
        // Points into `lists`, which is not modified after this, so the pointer stays valid
        // through the sorting.
        const DGAllocHdrCopy* copy;
        int slot;
    };
    std::vector<Candidate> order;
    for (int s = 0; s < 2; ++s)
        for (const auto& copy : lists[s]) order.push_back({&copy, s});
    // Stable, so slot 0 goes before slot 1 at equal epochs. Slot 0 copies at 8 and 7 and a slot 1
    // copy at 7 are tried as 8, 7 from slot 0, then 7 from slot 1.
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate& a, const Candidate& b) { return a.copy->hdr.epoch > b.copy->hdr.epoch; });

    for (const Candidate& c : order) {
        DGAllocMember* pd = c.copy->pd;
        std::string payload;
        if (read_alloc_payload(*pd, c.copy->hdr, payload) < 0) {
            spdlog::warn("DG{}: read alloc meta content failed on PD{}", group.dg_id(), pd->pdid_str());
            mark_pd_alloc_meta_need_rewrite(pd);
            continue;
        }
        spdlog::info("DG{}: Read alloc info from PD{}", group.dg_id(), pd->pdid_str());
        qrapi::DGAllocInfo parsed;
        // A matching CRC only shows that the bytes are as written, so the contents still have to
        // parse and pass the key check.
        if (!parsed.ParseFromString(payload) || !keys_are_vd_ids(parsed)) {
            spdlog::warn("DG{}: found invalid alloc table on PD{}", group.dg_id(), pd->pdid_str());
            mark_pd_alloc_meta_need_rewrite(pd);
            continue;
        }
        qorin_meta_alloc_hdr chosen = c.copy->hdr;
        // No older copy is tried after this failure: the layout cannot be carried over, and an
        // older epoch could bring back outdated ranges.
        if (sync_lastest_alloc_meta_hdr(chosen, lists, c.slot) < 0) return false;
        // Updates count on from here, so the next changed record is newer than the one just read.
        alloc_epoch = chosen.epoch;
        if (chosen.version != QORIN_META_ALLOC_VERSION)
            spdlog::info("DG{}: found old alloc header ver. {}", group.dg_id(), chosen.version);
        info = std::move(parsed);
        hdr = chosen;
        slot = c.slot;
        return true;
    }
    return false;
}

// The header from the drive wins over the group's stored layout. A difference is adopted,
// persisted and marked as a change, so the record is rewritten under a new epoch.
void DGAllocMeta::sync_alloc_meta_conf(const qorin_meta_alloc_hdr& hdr, int slot) {
    for (int i = 0; i < 2; ++i) {
        // The slots are neighbours of equal size, so one header gives both: slot 1 at 3000 with
        // space 1000 puts slot 0 at 2000.
        const int64_t off = hdr.payload_offset + (i - slot) * static_cast<int64_t>(hdr.payload_space);
        if (off == alloc_tbl_off[i] && hdr.payload_space == alloc_tbl_aval[i]) continue;
        spdlog::debug("DG{}: sync alloc meta[{}] off {} avail {}", group.dg_id(), i, off, hdr.payload_space);
        alloc_tbl_off[i] = off;
        alloc_tbl_aval[i] = hdr.payload_space;
        alloc_info_changed = true;
        group.persist();
    }
    if ((hdr.flags & QORIN_META_ALLOC_TRANSFORM_JOURNAL) && !group.has_flag(qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE))
        group.update_transform_journal_space();
}

// Returns 0 or -1. Without a usable copy the group goes offline here; a record that was read but
// whose ranges are refused sets the persisted corruption flag instead.
int DGAllocMeta::initialize_allocator() {
    if (group.all_fake()) {
        allocator.initialize({});
        spdlog::warn("All PDs are fake. No VD ranges can be loaded.");
        return 0;
    }
    qrapi::DGAllocInfo info;
    qorin_meta_alloc_hdr hdr{};
    int slot = 0;
    if (!get_latest_alloc_info(info, hdr, slot)) {
        spdlog::warn("DG{}: Unable to find correct meta from active PDs", group.dg_id());
        group.go_offline();
        group.request_revalidate();
        return -1;
    }
    sync_alloc_meta_conf(hdr, slot);
    // The payload has a version of its own, apart from the header's. to_alloc_info() writes 1, so
    // a record is upgraded only until its converted form is on the drives.
    if (info.version() != 1) {
        spdlog::info("DG{}: found old alloc table", group.dg_id());
        upgrade_alloc_info(info);
        if (alloc_tbl_may_need_transform(hdr)) group.check_vd_need_transform(info);
        alloc_info_changed = true;
        group.request_revalidate();
        info.set_version(1);
    }
    // Works on the need-transform marks in the message, so it has to come before to_vd_ranges()
    // copies them into the allocator's ranges.
    group.update_vd_need_transform(info);
    VDRangeMap ranges;
    int rc = transform_ranges_are_whole_groups(info) ? to_vd_ranges(ranges, info) : -EINVAL;
    if (rc == 0) rc = allocator.initialize(std::move(ranges));
    if (rc == 0) return 0;
    spdlog::error("DG{}: initialized VD ranges error", group.dg_id());
    // set_flag() persists the configuration, so it is skipped when the flag is already there.
    if (!group.has_flag(qrapi::DGF_ALLOC_TABLE_CORRUPTED)) group.set_flag(qrapi::DGF_ALLOC_TABLE_CORRUPTED);
    return -1;
}

// Makes the configuration and the allocator agree, with the allocation record as the authority on
// size: VDs without stripes are removed, others resized, and then ranges without a VD are freed.
int DGAllocMeta::sync_alloc_info() {
    const auto vds = group.vd_blocks();
    const uint64_t data = group.data_members();
    std::vector<int32_t> remove;
    for (const auto& [vd_id, blocks] : vds) {
        VDRange entry;
        if (allocator.get_vd_ranges(vd_id, entry) < 0) {
            spdlog::warn("DG{}: out-dated VD{} will be removed", group.dg_id(), vd_id);
            remove.push_back(vd_id);
            continue;
        }
        const uint64_t total = entry.ranges.total();
        // Ranges count per member, blocks over all data members. With 4 data members a total of
        // 1000 matches 4000 blocks; a configured 3000 gives 750 and is corrected to 4000.
        if (total != blocks / data) {
            if (total == 0) {
                spdlog::warn("DG{}: zero-sized VD{} will be removed", group.dg_id(), vd_id);
                remove.push_back(vd_id);
                continue;
            }
            spdlog::warn("DG{}: out-dated VD{} resized", group.dg_id(), vd_id);
            group.resize_vd(vd_id, total * data);
        }
        if (entry.need_transform) {
            if (group.mark_vd_need_transform(vd_id)) spdlog::info("DG{}: marked VD{} need transform", group.dg_id(), vd_id);
            group.mark_dg_need_transform();
        }
    }
    // The steps build on each other, and a failure stops before the next one, so the configuration
    // entries stay as long as their VDs could not be removed.
    if (!remove.empty()) {
        if (group.remove_vd_stripecaches(remove) != 0) {
            spdlog::warn("DG{}: failed to remove stripecache for out-dated VDs", group.dg_id());
            return -1;
        }
        if (group.remove_vds(remove) != 0) {
            spdlog::warn("DG{}: failed to remove out-dated VDs", group.dg_id());
            return -1;
        }
        group.remove_vd_confs(remove);
    }

    for (const auto& [key, entry] : allocator.get_all_ranges()) {
        // The reserved group has ranges but no configured VD, so without this case it would be
        // freed as an orphan below. Finding it also restores a missing flag.
        if (key == DG_FIRST_GROUP_VD_ID) {
            if (!group.has_flag(qrapi::DGF_HAS_FIRST_GROUP_RESERVED)) {
                spdlog::info("DG{}: first group has been reserved\n", group.dg_id());
                group.set_flag(qrapi::DGF_HAS_FIRST_GROUP_RESERVED);
            }
            continue;
        }
        // `vds` is the snapshot from the start; the VDs removed above still count as known here,
        // but they had no stripes to free.
        if (vds.count(key)) continue;
        allocator.free_vd_ranges(key);
        alloc_info_changed = true;
        spdlog::info("DG{}: removed allocation ranges of deleted VD{}", group.dg_id(), key);
    }
    return 0;
}

// The first successful call loads and reconciles, later ones only write what is pending. A failed
// load leaves `alloc_meta_loaded` false, so a later call on an active group starts over. A failed
// write does not take the group offline, as the in-memory state is complete.
void DGAllocMeta::reload_meta_alloc() {
    if (!group.is_active()) {
        spdlog::info("DG{}: is in inactive state, skip reloading meta", group.dg_id());
        return;
    }
    if (!alloc_meta_loaded) {
        // The allocator may be filled already, by sync_latest_correct_meta() or by an earlier
        // attempt that failed while reconciling; then only the reconciling is repeated.
        int rc = allocator.is_initialized() ? 0 : initialize_allocator();
        if (rc == 0) rc = sync_alloc_info();
        if (rc != 0) {
            spdlog::error("DG{}: failed to sync meta of alloc table", group.dg_id());
            group.go_offline();
            group.request_revalidate();
            return;
        }
        alloc_meta_loaded = true;
    } else if (!alloc_info_changed && !alloc_meta_need_rewrite) {
        return;
    }
    if (update_meta_alloc_info(nullptr) < 0) {
        spdlog::warn("DG{}: failed to update upgraded alloc table", group.dg_id());
        group.request_revalidate();
    }
}

// Leaves `alloc_meta_loaded` alone, so a later reload_meta_alloc() still reconciles and goes on to
// the write.
int DGAllocMeta::sync_latest_correct_meta() {
    if (!allocator.is_initialized() && initialize_allocator() != 0) return -1;
    return sync_alloc_info() == 0 ? 0 : -1;
}

bool DGAllocMeta::is_alloc_meta_outdated(DGAllocMember& pd) {
    // Before the load there is no valid epoch to compare with.
    if (!alloc_meta_loaded) return false;
    for (int slot = 0; slot < 2; ++slot) {
        qorin_meta_alloc_hdr hdr{};
        const int rc = get_meta_alloc_hdr(hdr, pd, slot);
        if (rc == -EBADMSG)
            spdlog::warn("DG{}: invalid alloc header checksum in metadata on PD{}", group.dg_id(), pd.pdid_str());
        else if (rc < 0)
            spdlog::warn("DG{}: read meta alloc header failed on PD{}", group.dg_id(), pd.pdid_str());
        // Both slots must carry the current epoch: with the group at 8, slots at 8 and 7 count as
        // outdated. A slot that cannot be read counts the same.
        if (rc < 0 || hdr.epoch != alloc_epoch) return true;
    }
    return false;
}

void DGAllocMeta::to_alloc_range(qrapi::AllocRanges& out, const VDRange& range) {
    out.Clear();
    for (const auto& [start, len] : range.ranges) {
        auto* r = out.add_ranges();
        r->set_offset(start);
        r->set_len(len);
    }
    out.set_need_transform(range.need_transform);
}

void DGAllocMeta::to_alloc_info(qrapi::DGAllocInfo& info, const VDRangeMap& ranges) {
    info.Clear();
    info.set_version(1);
    // The reserved first group is stored like a VD, which is how sync_alloc_info() finds it again
    // after a load.
    for (const auto& [vd_id, range] : ranges)
        to_alloc_range((*info.mutable_vd_ranges())[static_cast<uint64_t>(vd_id)], range);
}

// Keys must have passed keys_are_vd_ids(), since they are narrowed unchecked. A VD with nothing
// but empty ranges gets no entry. On -EINVAL `out` may hold the VDs converted so far and should be
// dropped.
int DGAllocMeta::to_vd_ranges(VDRangeMap& out, const qrapi::DGAllocInfo& info) {
    out.clear();
    for (const auto& [key, entry] : info.vd_ranges()) {
        const auto vd_id = static_cast<int32_t>(key);
        VDRange range;
        range.need_transform = entry.need_transform();
        int index = 0;
        for (const auto& r : entry.ranges()) {
            if (r.len() == 0) {
                ++index;
                continue;
            }
            spdlog::debug("VD{}: Insert Range{} {}+{}", vd_id, index++, r.offset(), r.len());
            // Overlapping or overflowing ranges of one VD are never written by this system.
            if (range.ranges.insert(r.offset(), r.len()) < 0) return -EINVAL;
        }
        spdlog::debug("VD{}: Size={}", vd_id, range.ranges.total());
        if (!range.ranges.empty()) out.emplace(vd_id, std::move(range));
    }
    return 0;
}

// An unknown VD gives an empty message and a log line, not an error code.
qrapi::AllocRanges DGAllocMeta::get_vd_ranges(int32_t vd_id) const {
    qrapi::AllocRanges out;
    VDRange range;
    const int rc = allocator.get_vd_ranges(vd_id, range);
    if (rc < 0) {
        spdlog::error("get DG{}/VD{} ranges failed : {}", group.dg_id(), vd_id, rc);
        return out;
    }
    to_alloc_range(out, range);
    return out;
}

// The result is in 4 KiB blocks, not bytes. The two headers are taken as neighbouring blocks and
// the two payload slots as one stretch starting at slot 0: with 1 MiB per slot that is 512 blocks.
interval_set<unsigned long> DGAllocMeta::get_alloc_tbl_ranges(const DGAllocMember& pd) const {
    interval_set<unsigned long> out;
    const uint64_t meta = pd.meta_start();
    out.union_insert((meta + QORIN_META_ALLOC_HDR_OFFSET[0]) / QORIN_META_HDR_SIZE, 2);
    out.union_insert((meta + static_cast<uint64_t>(alloc_tbl_off[0])) / QORIN_META_HDR_SIZE,
                     2 * alloc_tbl_aval[0] / QORIN_META_HDR_SIZE);
    return out;
}

// Each range must start at the same remainder modulo the member count as the length placed before
// it. With 3 members, a range 3+5 passes (0 = 0); the next may start at 8, as 2048 and 1280 both
// leave 2, but not at 9, which leaves 0. When the member count divides 256, everything passes.
bool DGAllocMeta::is_aligned_vd_range(int32_t, const qrapi::AllocRanges& ranges) const {
    const uint64_t n = group.num_members();
    if (n == 0) return true;
    uint64_t before = 0;
    for (const auto& r : ranges.ranges()) {
        if ((DG_ALLOC_GROUP_STRIPES * r.offset()) % n != (DG_ALLOC_GROUP_STRIPES * before) % n) return false;
        before += r.len();
    }
    return true;
}
