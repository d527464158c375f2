// The journal of a RAID 5 or RAID 6 group: which members the engine journals, the journal's range,
// the wipe requests, and the replay of what the engine logged before an unclean stop.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_journal_meta.h"

#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/base/run_thread.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Passes restarted after failed reads or -5 within one call; a failure that does not take its
// drive out of service would otherwise repeat for ever under the state lock.
constexpr int MAX_REPLAY_RESTARTS = 8;

// Holds one batch of metadata blocks or one slot's data of one member. Shared ownership lets the
// queued I/O tasks keep the buffer while they run.
std::shared_ptr<uint8_t> new_journal_buffer() {
    auto buf = retry_aligned_alloc<uint8_t>(dgjournal::BLOCK_BYTES, dgjournal::BUFFER_BYTES);
    std::memset(buf.get(), 0, dgjournal::BUFFER_BYTES);
    return buf;
}

// `pos` counts blocks within the buffer, not journal slots: with a batch read from slot `first`,
// slot `first + 3` is at position 3. The reference is valid only until the buffer is read into
// again.
template <typename Meta>
const Meta& block_at(const std::shared_ptr<uint8_t>& buf, uint32_t pos) {
    return *reinterpret_cast<const Meta*>(buf.get() + uint64_t{pos} * dgjournal::BLOCK_BYTES);
}

bool has_id(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The field need not end in a zero byte, so the length is bounded by its 16 characters.
std::string signature_text(const char (&sig)[16]) { return std::string(sig, strnlen(sig, sizeof(sig))); }

}  // namespace

// Turns a success on a drive that is no longer active into -EIO, so a drive that drops out during
// the I/O doesn't count as replayed. An error passes through unchanged. `may_be_inactive` is for
// drives known to be inactive beforehand, where only the I/O's own result counts.
int QorinDriveGroup::journal_io_result(int rc, const QorinPhysicalDrive& pd, bool may_be_inactive) {
    if (rc == 0 && !may_be_inactive && !ActivePDState(pd.state)) return -EIO;
    return rc;
}

// ---- Journal PD masks ----

uint64_t QorinDriveGroup::update_journal_pdmask() {
    // Computes which members the engine journals from now on and stores it in the active mask; the
    // replay works from the saved masks instead. Without journal space, with the mode always off,
    // or during zero initialisation the mask stays 0.
    uint64_t mask = 0;
    if ((flags & qrapi::DGF_HAS_JOURNAL_SPACE) && journal_mode != qrapi::DGJ_ALWAYS_OFF &&
        !(flags & qrapi::DGF_ZERO_INIT)) {
        int32_t inactive = 0;
        int32_t rebuilding = 0;
        for (size_t m = 0; m < members.size() && m < dgjournal::MAX_MEMBERS; ++m) {
            const auto st = members[m]->state;
            if (ActivePDState(st))
                mask |= 1ull << m;
            else
                ++inactive;
            // Counted apart from the active test, so a rebuilding member keeps the journal in use
            // even if it counts as active.
            if (st == qrapi::PDS_REBUILD) ++rebuilding;
        }
        // The group is being started: it cannot have lost more members than it has parity.
        if (inactive > parity_count) qorin_bugcheck("update_journal_pdmask", __LINE__);
        // Unless the mode is always on, a complete and initialised group needs no journal. With
        // four members and member 2 inactive the mask is 0xB; once all four are active and none is
        // rebuilding it drops to 0.
        if (inactive == 0 && rebuilding == 0 && !(flags & qrapi::DGF_INIT) && journal_mode != qrapi::DGJ_ALWAYS_ON)
            mask = 0;
    }
    spdlog::trace("DG{}: Journal new active PD mask is 0x{:X}.", dg_id, mask);
    active_journal_pdmask = mask;
    return mask;
}

uint64_t QorinDriveGroup::update_rebuild_journal_pdmask() {
    // The rebuild journal is needed only while a background task runs: a transform,
    // initialisation, resync, recovery, copyback or consistency check. Unlike the main mask, it
    // doesn't depend on `journal_mode`.
    uint64_t mask = 0;
    const bool task = (flags & qrapi::DGF_TRANSFORMING) || state == qrapi::DGS_INIT || state == qrapi::DGS_RESYNC ||
                      state == qrapi::DGS_RECOVERY || copyback.running || is_cc_running();
    if ((flags & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE) && !(flags & qrapi::DGF_ZERO_INIT) && task) {
        for (size_t m = 0; m < members.size() && m < dgjournal::MAX_MEMBERS; ++m)
            if (ActivePDState(members[m]->state)) mask |= 1ull << m;
    }
    spdlog::trace("DG{}: Rebuild Journal new active PD mask is 0x{:X}.", dg_id, mask);
    active_rebuild_journal_pdmask = mask;
    return mask;
}

void QorinDriveGroup::mark_need_wipe_journal() {
    const PDList all = all_member_pds();  // the copyback destination, when one runs, is bit n
    // Works from the active masks, so it has to run while they still describe the journals in use.
    // An inactive drive is passed over; the others also get the reset marks and have their state
    // written.
    const uint64_t active = active_journal_pdmask | active_rebuild_journal_pdmask;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& pd = all[i];
        if (!((active >> (i % 32)) & 1) || !ActivePDState(pd->state)) continue;
        pd->set_need_wipe_journal();
        pd->transient_flags |= qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;
        pd->state_dirty = true;
    }
}

// Looks at the saved main journal only and takes a drive id; an id that is no member gives false.
bool QorinDriveGroup::is_journal_active_pd(int32_t pd_id) const {
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i]->pd_id == pd_id) return (saved_journal_pdmask >> (i % 32)) & 1;
    return false;
}

// Takes a member index, not a drive id, and looks at both saved journals. It is true for a member
// that holds journal entries but is not in service. An index out of range, or beyond the 32 bits
// kept of the masks, gives false.
bool QorinDriveGroup::is_inactive_journal_pd(int32_t pd_idx) const {
    if (pd_idx < 0 || static_cast<size_t>(pd_idx) >= members.size() || pd_idx >= 32) return false;
    const uint64_t saved = (saved_journal_pdmask | saved_rebuild_journal_pdmask) & 0xFFFFFFFFull;
    return ((saved >> pd_idx) & 1) && !ActivePDState(members[static_cast<size_t>(pd_idx)]->state);
}

// Ignored for a group without journal space. The active mask is not recomputed here; the new mode
// is persisted and a revalidation is requested.
void QorinDriveGroup::set_journal_mode(qrapi::DriveGroupJournalMode new_mode) {
    if (!(flags & qrapi::DGF_HAS_JOURNAL_SPACE)) return;
    journal_mode = new_mode;
    persist();
    request_revalidate();
}

// Gives the main journal area as a block count and a range, both in units of `BLOCK_BYTES`, while
// `journal_offset` is in bytes: an offset of ten blocks' bytes starts the range at 10. The
// transform journal is not part of it. Without journal space the result is 0 and an empty range.
std::pair<uint64_t, interval_set<unsigned long>> QorinDriveGroup::get_journal_range() const {
    interval_set<unsigned long> ranges;
    if (!(flags & qrapi::DGF_HAS_JOURNAL_SPACE)) return {0, ranges};
    ranges.insert(journal_offset / dgjournal::BLOCK_BYTES, dgjournal::MAIN_AREA_BLOCKS);
    return {ranges.total(), ranges};
}

// ---- Events ----

void QorinDriveGroup::journal_replay_started() {
    log_event(TQ_RAID_DG_JR_STARTED, {{"dg_id", std::to_string(dg_id)}});
}

void QorinDriveGroup::journal_replay_done(int32_t replayed) {
    log_event(TQ_RAID_DG_JR_DONE, {{"dg_id", std::to_string(dg_id)}, {"replaynr", std::to_string(replayed)}});
}

// Reports the awaited drives in one entry, as a comma-separated list: ids 3 and 7 become "3,7".
void QorinDriveGroup::journal_replay_waited(const std::vector<int32_t>& pd_ids) {
    std::string ids;
    for (int32_t id : pd_ids) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    log_event(TQ_RAID_DG_JR_WAITED, {{"dg_id", std::to_string(dg_id)}, {"pd_ids", ids}});
}

void QorinDriveGroup::journal_replay_corrupted() {
    log_event(TQ_RAID_DG_JR_CORRUPTED, {{"dg_id", std::to_string(dg_id)}});
}

// ---- Replay ----

int QorinDriveGroup::replay_journal() {
    // Brings the members up to date with the journal after an unclean stop. A pass picks the
    // participants, lets the journal name failed members, checks that enough remain and then
    // replays slot by slot. Returns 0 when the group can go on, -ENODEV while a participant is
    // awaited, -EIO when too many are unavailable and -ENODATA when the journal is given up and a
    // resync set instead. The -ENODEV and -EIO exits keep the remaining mask bits, so a later call
    // can try again.
    if (saved_journal_pdmask == 0 && saved_rebuild_journal_pdmask == 0) {
        spdlog::debug("DG{}: Journal is empty.", dg_id);
        return 0;
    }
    const size_t n = std::min<size_t>(members.size(), dgjournal::MAX_MEMBERS);
    // One bit per member: five members give 0x1F. A shift by 64 would be undefined, hence the
    // separate case.
    const uint64_t member_bits = n >= 64 ? ~0ull : (1ull << n) - 1;
    uint32_t first = dgjournal::REBUILD_FIRST_SLOT;
    uint32_t count = dgjournal::REBUILD_SLOTS;
    // With only the rebuild mask set, just the rebuild slots are visited. Otherwise the pass
    // starts at slot 0 and takes in the rebuild slots only when they were in use.
    if (saved_journal_pdmask != 0) {
        first = 0;
        count = saved_rebuild_journal_pdmask != 0 ? dgjournal::MAIN_SLOTS + dgjournal::REBUILD_SLOTS
                                                  : dgjournal::MAIN_SLOTS;
    }
    spdlog::info("DG{}: Checking journal...", dg_id);
    // The engine's failure records are read at every replay, not only at the start: a member the
    // operator marked good since its failure comes back in service, and only the records say which
    // members the engine wrote without (rebuilt then, their copies of an entry not asked for).
    bool need_scan = true;
    uint32_t version = journal_version != 0 ? journal_version : JournalMeta::VERSION;

    JournalPDs pds;
    JournalBuffers meta_bufs;
    JournalBuffers data_bufs;
    journal_waiting.clear();
    std::atomic<int32_t> skipped{0};
    std::atomic<int32_t> replayed{0};
    int restarts = 0;
    int32_t unavailable = 0;

    auto wipe_participants = [&] {
        for (const auto& [m, pd] : pds) pd->set_need_wipe_journal();
    };
    // Gives the journal up: the participants are marked for wiping, a resync is set in place of
    // the replay, and masks and version are cleared before `persist()`, so the next start doesn't
    // try the same journal again.
    auto corrupted = [&] {
        wipe_participants();
        spdlog::info("DG{}: journal corrupted. Fallback as DIRTY DG.", dg_id);
        journal_replay_corrupted();
        set_resync();
        active_journal_pdmask = saved_journal_pdmask = 0;
        active_rebuild_journal_pdmask = saved_rebuild_journal_pdmask = 0;
        journal_version = 0;
        persist();
        return -ENODATA;
    };
    // True when the pass may start again; the participants are chosen afresh.
    auto restart = [&] {
        // Eight restarts are allowed and the ninth failure gives up. `pds` is left filled in that
        // case, because `corrupted()` still has to mark these drives for wiping.
        if (++restarts > MAX_REPLAY_RESTARTS) {
            spdlog::error("DG{}: journal replay restarted too often", dg_id);
            return false;
        }
        pds.clear();
        return true;
    };

    // Each turn is a whole pass. Starting again is possible because a replayed entry writes the
    // same data to the same place.
    for (;;) {
        // Comes before the participants are chosen, so that a member lost in the previous pass is
        // either dropped here or put on the waiting list below.
        leave_out_failed_journal_pds();
        const uint64_t journalled = (saved_journal_pdmask | saved_rebuild_journal_pdmask) & member_bits;
        for (uint32_t m = 0; m < n; ++m) {
            if (!((journalled >> m) & 1)) continue;
            const auto& pd = members[m];
            if (!ActivePDState(pd->state)) {
                spdlog::info("DG{}: Journal participated PD{} is not active. Waiting in OFFLINE.", dg_id,
                             pd->pdid_str);
                if (!has_id(journal_waiting, pd->pd_id)) journal_waiting.push_back(pd->pd_id);
            }
            // An inactive member takes part in the scan as well: what its journal says may still
            // count, and the scan may strike it off the waiting list.
            pds[m] = pd;
            // Buffers outlive a restart; they are cleared before each use, so nothing of the
            // previous pass is read from them.
            if (!meta_bufs.count(m)) {
                meta_bufs[m] = new_journal_buffer();
                data_bufs[m] = new_journal_buffer();
            }
        }
        if (need_scan) {
            const int rc = scan_journal_raid_status(pds, meta_bufs, first, count);
            // -EFAULT means the blocks themselves are unusable, and reading again wouldn't help.
            // Other errors come from reading and are worth another pass.
            if (rc == -EFAULT) return corrupted();
            if (rc < 0) {
                if (!restart()) return corrupted();
                continue;
            }
            need_scan = false;
            // Members the journal reported failed left it: out of service now (or missing, which
            // cannot be failed), they take no further part and are not waited for (their data is
            // rebuilt).
            const uint64_t still = saved_journal_pdmask | saved_rebuild_journal_pdmask;
            // The scan clears the mask bits of members the journal calls failed, and this loop
            // drops the matching participants. Left on the waiting list, such a member would hold
            // the group offline although its data is to be rebuilt.
            for (auto it = pds.begin(); it != pds.end();) {
                if ((still >> it->first) & 1) {
                    ++it;
                    continue;
                }
                std::erase(journal_waiting, it->second->pd_id);
                it = pds.erase(it);
            }
            version = static_cast<uint32_t>(rc);
            journal_version = version;
            spdlog::debug("DG{} found journal version {}", dg_id, version);
        }
        // Tested only after the scan, since the scan can shorten the list. Nothing has been
        // written to the data areas by this pass yet.
        if (!journal_waiting.empty()) {
            journal_replay_waited(journal_waiting);
            return -ENODEV;
        }
        // Members without a part in the replay, whether inactive or left out, count against the
        // parity: six members and four participants give 2, which a parity count of 2 still bears
        // and 1 does not.
        unavailable = static_cast<int32_t>(members.size() - pds.size());
        if (unavailable > parity_count) {
            spdlog::warn("DG{}: Too much unavailable PD count = {}. Unable to do journal replay or startup RAID. "
                         "pdmaks=0x{:X}",
                         dg_id, unavailable, saved_journal_pdmask);
            return -EIO;
        }
        // A group still being zeroed has its journal dropped without a replay.
        if (flags & qrapi::DGF_ZERO_INIT) {
            saved_journal_pdmask = saved_rebuild_journal_pdmask = 0;
            journal_version = 0;
            unset_dirty();
            return 0;
        }
        journal_replay_started();
        // Only -EIO calls for another pass; any other result lets the slots be replayed.
        if (saved_rebuild_journal_pdmask != 0 && handle_journal_transform_entry(pds, meta_bufs) == -EIO) {
            if (!restart()) return corrupted();
            continue;
        }
        // A restarted pass goes through all slots again, so counts from the broken-off pass would
        // report entries twice.
        skipped = 0;
        replayed = 0;
        int rc = 0;
        for (uint32_t b = first; b < first + count && rc == 0; b += dgjournal::BATCH_SLOTS) {
            // The last batch may be shorter: with 10 slots left and batches of 8, the second one
            // covers 2.
            const uint32_t batch = std::min(dgjournal::BATCH_SLOTS, first + count - b);
            rc = read_journal_meta(pds, meta_bufs, b, batch);
            if (rc != 0) break;
            if (version == JournalMeta::VERSION)
                rc = handle_journal_entries<JournalMeta>(pds, meta_bufs, data_bufs, b, batch, skipped, replayed);
            else if (version == JournalMetaV1::VERSION)
                rc = handle_journal_entries<JournalMetaV1>(pds, meta_bufs, data_bufs, b, batch, skipped, replayed);
            else
                rc = -EFAULT;
        }
        // -EIO stands for a drive that failed during the pass, so the participants are chosen
        // afresh. Any other error is about the journal's contents and ends in `corrupted()`.
        if (rc == -EIO) {
            if (!restart()) return corrupted();
            continue;
        }
        if (rc != 0) return corrupted();
        break;
    }

    wipe_participants();
    // An initialisation can't go on with members missing. With a parity count of 2, one
    // unavailable member leaves redundancy to bring in order, so INIT becomes RESYNC; with two
    // unavailable nothing is left to resync against and the group is merely degraded.
    if ((flags & qrapi::DGF_INIT) && unavailable != 0) {
        change_flags(qrapi::DGF_INIT, false);
        persist();
        if (unavailable < parity_count) {
            if (change_flags(qrapi::DGF_RESYNC, true)) persist();
            spdlog::info("DG{}: INIT -> RESYNC.", dg_id);
        } else {
            spdlog::info("DG{}: INIT -> Degrade.", dg_id);
        }
    }
    spdlog::info("DG{}: Journal Replay complete. Entry replayed {}, skipped {}.", dg_id, replayed.load(),
                 skipped.load());
    journal_replay_done(replayed.load());
    // Cleared only now, after every entry has been written; cleared earlier, an interrupted replay
    // would look like an empty journal.
    saved_journal_pdmask = saved_rebuild_journal_pdmask = 0;
    journal_version = 0;
    unset_dirty();
    return 0;
}

// Reads every slot's metadata on all participants, before any replay, to find the layout version
// and the members the engine recorded as failed. Returns the version, which is positive, or a
// negative error. It also changes state: failed members lose their mask bits and are marked on
// their drives.
int QorinDriveGroup::scan_journal_raid_status(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t first,
                                              uint32_t count) {
    spdlog::debug("DG{}: checking journal pd status..", dg_id);
    if (count == 0) {
        check_journal_failed_pd(0);
        return JournalMeta::VERSION;
    }
    // A later call holds the layout the first one found: a block of another is no journal of ours.
    uint64_t version = journal_version;
    uint64_t failed = 0;
    uint64_t incomplete = 0;
    for (uint32_t b = first; b < first + count; b += dgjournal::BATCH_SLOTS) {
        const uint32_t batch = std::min(dgjournal::BATCH_SLOTS, first + count - b);
        if (int rc = read_journal_meta(pds, meta_bufs, b, batch)) return rc;
        for (const auto& [m, pd] : pds) {
            for (uint32_t i = 0; i < batch; ++i) {
                // The version word and both masks lie at the same offsets in either layout.
                const JournalMeta& blk = block_at<JournalMeta>(meta_bufs.at(m), i);
                // A block without the signature holds no entry.
                if (!dgjournal::has_signature(&blk)) continue;
                if (version == 0) {
                    version = blk.ver;
                    if (version != JournalMeta::VERSION && version != JournalMetaV1::VERSION) {
                        spdlog::error("DG{}: Found not support journal version {}", dg_id, version);
                        return -EFAULT;
                    }
                } else if (blk.ver != version) {
                    spdlog::error("DG{}: Mismatch journal versions", dg_id);
                    return -EFAULT;
                }
                handle_journal_meta_status(blk, failed, incomplete);
            }
        }
    }
    // Bits of members outside the saved masks are ignored, so a record can't fail a drive that
    // took no part. The value is taken before the failed members are struck out, so the incomplete
    // report still covers them.
    const uint64_t journalled = saved_journal_pdmask | saved_rebuild_journal_pdmask;
    check_journal_failed_pd(failed & journalled);
    check_journal_incomplete_pd(incomplete & journalled);
    // If no block carried a signature, the current layout is assumed and the replay finds nothing
    // to do.
    return version != 0 ? static_cast<int>(version) : static_cast<int>(JournalMeta::VERSION);
}

// Reads the same batch of slots from every participant in parallel, slot `first` landing at
// position 0 of each buffer.
int QorinDriveGroup::read_journal_meta(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t first, uint32_t count) {
    // The count is capped so that a read never asks for more than one batch of blocks.
    const uint64_t length = uint64_t{std::min(count, dgjournal::BATCH_SLOTS)} * dgjournal::BLOCK_BYTES;
    ParallelRunner runner;
    for (const auto& [m, pd] : pds) {
        const uint64_t at = dgjournal::meta_offset(journal_offset, pd->transform_journal_offset, first);
        // Decided before the task starts: a member already awaited is inactive by definition, so
        // only its read result counts.
        const bool waited = has_id(journal_waiting, pd->pd_id);
        runner.run([pd = pd, buf = meta_bufs.at(m), at, length, first, waited] {
            // Blocks of the previous batch must not survive a failed read, or they would pass for
            // entries of these slots.
            std::memset(buf.get(), 0, dgjournal::BUFFER_BYTES);
            const int rc = journal_io_result(pd->internal_read(buf.get(), at, length), *pd, waited);
            if (rc != 0) spdlog::error("RP: PD{} RCMD[{}] Failed to load journal meta at {}", pd->pdid_str, first, at);
            return rc;
        });
    }
    return runner.gather();
}

// Replays one batch whose metadata is already in `meta_bufs`, one slot after another. An entry
// without matching copies is skipped and the batch goes on. From the bounds check on, the same
// -ENOENT is returned to `replay_journal()`, which then gives the journal up.
template <typename Meta>
int QorinDriveGroup::handle_journal_entries(JournalPDs& pds, JournalBuffers& meta_bufs, JournalBuffers& data_bufs,
                                            uint32_t first, uint32_t count, std::atomic<int32_t>& skipped,
                                            std::atomic<int32_t>& replayed) {
    for (uint32_t b = 0; b < count; ++b) {
        const uint32_t slot = first + b;
        const Meta* chosen = nullptr;
        uint32_t chosen_idx = 0;
        // The first participant with a signed block supplies the entry; the integrity check then
        // compares the other copies with it.
        for (const auto& [m, pd] : pds) {
            const Meta& blk = block_at<Meta>(meta_bufs.at(m), b);
            if (dgjournal::has_signature(&blk)) {
                chosen = &blk;
                chosen_idx = m;
                break;
            }
        }
        if (!chosen) continue;
        const Meta& meta = *chosen;
        // A block of another layout would be read at the wrong offsets.
        if (meta.ver != Meta::VERSION) {
            spdlog::error("DG{}: Mismatch journal versions", dg_id);
            return -EFAULT;
        }
        int rc = check_journal_meta_integrity<Meta>(pds, meta_bufs, chosen_idx, b, slot);
        if (rc == -ENOENT) {
            ++skipped;
            continue;
        }
        if (rc != 0) return rc;
        if (check_journal_transform_meta_integrity<Meta>(pds, meta, slot) == -ENOENT) {
            ++skipped;
            continue;
        }
        // Has to come before the entry's member numbers and lengths are used for buffers, reads
        // and writes below.
        if ((rc = check_journal_meta_bounds(meta, slot)) != 0) return rc;
        // A large discard-type entry carries its count in the metadata and has no data in the slot
        // to read.
        if (!meta.large_dsm) {
            // Only what this slot reads may be checked or written.
            for (auto& [m, buf] : data_bufs) std::memset(buf.get(), 0, dgjournal::BUFFER_BYTES);
            ParallelRunner runner;
            for (uint32_t j = 0; j < meta.pdnr; ++j) {
                const uint32_t p = meta.pd_idx[j];
                auto it = pds.find(p);
                // Nothing to read for a member that takes no part, for data recorded as
                // uncorrectable, or for a length of 0.
                if (it == pds.end() || ((meta.uncor_mask >> p) & 1) || meta.pd_nlb[p] == 0) continue;
                const uint64_t at = dgjournal::data_offset(journal_offset, it->second->transform_journal_offset, slot);
                const uint64_t length = uint64_t{meta.pd_nlb[p]} * dgjournal::BLOCK_BYTES;
                runner.run([pd = it->second, buf = data_bufs.at(p), at, length, slot] {
                    // No participant may be inactive here, as the replay doesn't get this far
                    // while one is awaited.
                    const int rc = journal_io_result(pd->internal_read(buf.get(), at, length), *pd, false);
                    if (rc != 0)
                        spdlog::error("RP: PD{} RCMD[{}] Failed to load journal data at {}", pd->pdid_str, slot, at);
                    return rc;
                });
            }
            if ((rc = runner.gather()) != 0) return rc;
            // All data is checked before the first write, so an entry with a bad checksum changes
            // nothing on the members.
            if ((rc = check_journal_data_integrity<Meta>(pds, meta, data_bufs, slot)) != 0) return rc;
        }
        rc = meta.op != dgjournal::OP_DSM ? execute_journal_replay<Meta>(pds, meta, data_bufs, slot)
                                          : execute_journal_dsm_replay<Meta>(pds, meta, data_bufs, slot);
        if (rc != 0) return rc;
        ++replayed;
    }
    return 0;
}

template <typename Meta>
int QorinDriveGroup::check_journal_meta_integrity(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t pd_idx,
                                                  uint32_t pos, uint32_t slot) {
    const uint64_t n = members.size();
    if (n == 0) return -ENOENT;
    const Meta& chosen = block_at<Meta>(meta_bufs.at(pd_idx), pos);
    // An entry of the main journal is compared on `parity_count + 1` consecutive members, starting
    // at a place that turns with its address. With five members, one parity and slba 7 the start
    // is (1 + 7) % 5 = 3, so members 3 and 4 are compared; slba 8 starts at 4 and wraps to 0.
    // Rebuild slots start at member 0.
    const uint64_t start = slot < dgjournal::MAIN_SLOTS ? (static_cast<uint64_t>(parity_count) + chosen.slba) % n : 0;
    for (uint64_t k = 0; k <= static_cast<uint64_t>(parity_count) && k < n; ++k) {
        uint64_t m = start + k;
        if (m >= n) m -= n;
        // The chosen block needn't be compared with itself, and a member without a part in the
        // replay has no copy to ask for.
        if (m == pd_idx || !pds.count(static_cast<uint32_t>(m))) continue;
        const Meta& copy = block_at<Meta>(meta_bufs.at(static_cast<uint32_t>(m)), pos);
        const int32_t copy_id = members[m]->pd_id;
        // A missing copy means the entry wasn't recorded on all its members, so the caller skips
        // it rather than replaying half a record.
        if (!dgjournal::has_signature(&copy)) {
            spdlog::debug("PD{}: RCMD[{}] meta incomplete.", copy_id, slot);
            return -ENOENT;
        }
        // Only the command fields have to agree; the rest of the block may differ from member to
        // member.
        if (std::memcmp(dgjournal::command_fields(copy), dgjournal::command_fields(chosen),
                        dgjournal::CMD_FIELDS_BYTES) != 0) {
            spdlog::debug("PD{}: RCMD[{}] Journal metadata mismatch with PD{}.", copy_id, slot, members[pd_idx]->pd_id);
            spdlog::debug("RP: {} ver={}/{} slba={}/{} pdnr={}/{} ParityMsk={:X}/{:X}", signature_text(copy.signature),
                          uint64_t{chosen.ver}, uint64_t{copy.ver}, uint64_t{chosen.slba}, uint64_t{copy.slba},
                          uint32_t{chosen.pdnr}, uint32_t{copy.pdnr}, uint32_t{chosen.ParityMsk},
                          uint32_t{copy.ParityMsk});
            return -ENOENT;
        }
    }
    return 0;
}

// Tests that every number in the entry can be used as an index, shift or address. A refusal
// returns -ENOENT, which at this point ends the replay instead of skipping the slot.
template <typename Meta>
int QorinDriveGroup::check_journal_meta_bounds(const Meta& meta, uint32_t slot) const {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(members.size(), dgjournal::MAX_MEMBERS));
    auto unusable = [&](const char* why) {
        spdlog::error("DG{}: RCMD[{}] unusable journal entry: {}", dg_id, slot, why);
        return -ENOENT;
    };
    // Comes first because `pdnr` bounds the loop over `pd_idx` below.
    if (meta.pdnr > dgjournal::MAX_MEMBERS) return unusable("too many entries");
    if (meta.large_dsm && meta.op != dgjournal::OP_DSM) return unusable("large count on a data write");
    if (meta.op == dgjournal::OP_DSM) {
        // `NO_PIDX` stands for no parity member and is accepted; any other value has to be a
        // member index.
        for (uint8_t pidx : {meta.s0_pidx, meta.sl_pidx})
            if (pidx != dgjournal::NO_PIDX && pidx >= n) return unusable("parity member out of range");
    }
    uint32_t seen = 0;
    for (uint32_t j = 0; j < meta.pdnr; ++j) {
        const uint32_t p = meta.pd_idx[j];
        if (p >= n) return unusable("member out of range");
        // A member named twice would get two writes running in parallel from one buffer.
        if ((seen >> p) & 1) return unusable("member named twice");
        seen |= 1u << p;
        const uint64_t nlb = meta.large_dsm ? dgjournal::large_dsm_nlb(meta) : meta.pd_nlb[p];
        // A member's data has to fit into its slot and its buffer; a large entry has none, so only
        // its address range is tested.
        if (!meta.large_dsm && nlb > dgjournal::SLOT_BLOCKS) return unusable("more data than a slot holds");
        const uint64_t slba = meta.slba;
        // The sum is tested for wrapping before it is formed; otherwise a huge slba plus an offset
        // could come out as a small address that passes the area test.
        if (slba > ~0ull - meta.pd_lba_off[p] || !journal_range_in_data_area(slba + meta.pd_lba_off[p], nlb))
            return unusable("range outside the member's data area");
    }
    return 0;
}

// Takes blocks of `BLOCK_BYTES`, while the area's size comes in 512-byte sectors and is converted.
// Written with a subtraction so that nothing can overflow: with a limit of 1000, lba 990 with 10
// blocks fits and with 11 doesn't.
bool QorinDriveGroup::journal_range_in_data_area(uint64_t lba, uint64_t nlb) const {
    const uint64_t limit =
        get_pd_data_sects(mode, block_num, static_cast<uint32_t>(members.size())) / (dgjournal::BLOCK_BYTES / 512);
    return lba <= limit && nlb <= limit - lba;
}

// Gives the copyback destination when `pd_idx` is the drive being copied, else null. What is
// replayed to the source has to reach the destination too, or the finished copy would lack it.
std::shared_ptr<QorinPhysicalDrive> QorinDriveGroup::journal_copyback_mirror(uint32_t pd_idx) const {
    if (!copyback.running || !copyback.src || !copyback.dst) return nullptr;
    return get_idx_of_copyback_src_pd() == pd_idx ? copyback.dst : nullptr;
}

template <typename Meta>
int QorinDriveGroup::check_journal_data_integrity(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs,
                                                  uint32_t slot) {
    // Each journal has its own mask, and the slot number tells which one applies.
    const uint64_t journalled = slot < dgjournal::MAIN_SLOTS ? saved_journal_pdmask : saved_rebuild_journal_pdmask;
    const uint32_t tested = meta.ParityMsk & static_cast<uint32_t>(journalled & 0xFFFFFFFFull);
    for (uint32_t p = 0; p < dgjournal::MAX_MEMBERS; ++p) {
        if (!((tested >> p) & 1)) continue;
        if (pds.empty()) return 0;
        auto it = pds.find(p);
        if (it == pds.end()) continue;
        const uint8_t* d = data_bufs.at(p).get();
        // The checksum is the XOR of the first four data bytes only: 0x12, 0x34, 0x56 and 0x78
        // give 0x08. Damage further on in the data goes unnoticed here.
        const uint8_t x = static_cast<uint8_t>(d[0] ^ d[1] ^ d[2] ^ d[3]);
        if (x != meta.pd_csum[p]) {
            spdlog::warn("DG{}/PD{} journal data check sum failed.", dg_id, it->second->pdid_str);
            spdlog::debug("[{}]: data={:d}. meta={}.", slot, x, meta.pd_csum[p]);
            return -ENOENT;
        }
    }
    return 0;
}

// Queues one write per member named in the entry, plus one for a copyback destination, and waits
// for all of them. Members without a part in the replay are passed over; their data comes from a
// rebuild.
template <typename Meta>
int QorinDriveGroup::execute_journal_replay(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs,
                                            uint32_t slot) {
    ParallelRunner runner;
    for (uint32_t j = 0; j < meta.pdnr; ++j) {
        if (pds.empty()) break;
        const uint32_t p = meta.pd_idx[j];
        auto it = pds.find(p);
        if (it == pds.end()) continue;
        const auto& pd = it->second;
        const uint64_t lba = meta.slba + meta.pd_lba_off[p];
        const uint32_t nlb = meta.large_dsm ? dgjournal::large_dsm_nlb(meta) : meta.pd_nlb[p];
        if (nlb == 0) {
            spdlog::error("RP: RCMD[{}] Replay PD{} invalid slba={} nlb={:d}", slot, pd->pdid_str, lba, nlb);
            // Writes already queued have to finish before the error is acted on.
            runner.gather();
            return -ENOENT;
        }
        spdlog::trace("RP: RCMD[{}] Replaying PD{} slba={} nlb={}", slot, pd->pd_id, lba, nlb);
        const uint64_t at = lba * dgjournal::BLOCK_BYTES;
        const uint64_t length = uint64_t{nlb} * dgjournal::BLOCK_BYTES;
        const bool uncor = (meta.uncor_mask >> p) & 1;
        if (uncor) spdlog::trace("RP: RCMD[{}] Replaying uncorrectable PD{} slba={} nlb={}", slot, pd->pd_id, lba, nlb);
        auto queue = [&](const std::shared_ptr<QorinPhysicalDrive>& target) {
            // Noted before the write is queued: only a target that drops out during the write
            // turns a success into -EIO, while one that was inactive already is judged by the
            // write's own result.
            const bool was_inactive = !ActivePDState(target->state);
            if (uncor) {
                // The journal's data for this range was never read, so the range is written as
                // uncorrectable instead of being filled with the zeroed buffer. The task takes its
                // values by copy because it can outlive this loop turn.
                runner.run([target, at, length, was_inactive] {
                    const int rc = target->internal_write_uncor(at, length);
                    if (journal_io_result(rc, *target, was_inactive) == 0) return 0;
                    spdlog::error("RP: PD{} Failed to replay uncorrectable user data", target->pdid_str);
                    // Every write failure is reported as -EIO, whatever the drive returned,
                    // because that is the code on which `replay_journal()` starts a new pass
                    // instead of giving the journal up.
                    return -EIO;
                });
            } else {
                runner.run([target, buf = data_bufs.at(p), at, length, was_inactive] {
                    if (journal_io_result(target->internal_write(buf.get(), at, length), *target, was_inactive) == 0)
                        return 0;
                    spdlog::error("RP: PD{} Failed to replay user data", target->pdid_str);
                    return -EIO;
                });
            }
        };
        queue(pd);
        if (auto mirror = journal_copyback_mirror(p)) queue(mirror);
    }
    return runner.gather();
}

// Takes a member out of both saved journals, so it is neither awaited nor read in later passes.
// The change is in memory only; nothing is persisted here.
void QorinDriveGroup::unjournal_pd(size_t m) {
    saved_journal_pdmask &= ~(1ull << m);
    saved_rebuild_journal_pdmask &= ~(1ull << m);
}

// Runs at the head of each pass and sorts the inactive journalled members: one that will be
// rebuilt anyway loses its mask bits, any other keeps them, is put on the waiting list by
// `replay_journal()` and holds the group back with -ENODEV.
void QorinDriveGroup::leave_out_failed_journal_pds() {
    const size_t n = std::min<size_t>(members.size(), dgjournal::MAX_MEMBERS);
    const uint64_t journalled = saved_journal_pdmask | saved_rebuild_journal_pdmask;
    for (size_t m = 0; m < n; ++m) {
        const auto& pd = members[m];
        if (!((journalled >> m) & 1) || ActivePDState(pd->state)) continue;
        // A failed member that keeps its records (not marked to be rebuilt) may come back in sync:
        // its journal is waited for, as a missing one's.
        constexpr uint32_t TO_REBUILD = qrapi::PDF_ERROR | qrapi::PDF_DEGRADED;
        // Both flags are needed. With the error flag alone the member still keeps its records and
        // stays awaited.
        if ((pd->flags & TO_REBUILD) == TO_REBUILD) {
            unjournal_pd(m);
            spdlog::warn("DG{}: Journal participated PD{} has failed. Replaying without it.", dg_id, pd->pdid_str);
            continue;
        }
        // One marked to be rebuilt (the engine stopped writing to it at its report) comes back only
        // through a rebuild once a copy holds its loss, so what it journaled is of no use then. Until
        // then a start without the file would trust it, journal and all.
        if (!(pd->flags & qrapi::PDF_DEGRADED)) continue;
        // The bits stay set on purpose, so the replay waits; the reason is left in
        // `waits_for_loss_record`.
        if (losses_on_no_copy.count(pd->guid) != 0) {
            waits_for_loss_record = "its journal's replay waits for it";
            continue;
        }
        unjournal_pd(m);
        spdlog::warn("DG{}: Journal participated PD{} is to be rebuilt. Replaying without it.", dg_id, pd->pdid_str);
    }
}

void QorinDriveGroup::check_journal_failed_pd(uint64_t mask) {
    const size_t n = std::min<size_t>(members.size(), dgjournal::MAX_MEMBERS);
    for (size_t m = 0; m < n; ++m) {
        if (!((mask >> m) & 1)) continue;
        // The cleared bits are what tells `replay_journal()` to drop the member from its
        // participants and from the waiting list.
        unjournal_pd(m);
        const auto& pd = members[m];
        // The engine records a member's failure only while the group takes writes without it (by
        // the rule the start's judgement of its word uses): the member missed writes, whatever the
        // group can bear now. A missing drive cannot be failed: back, it is rebuilt rather than
        // trusted; so is one failed before that kept its records. After the start the daemon took
        // the engine's word of every such failure already: one in service again was marked good by
        // the operator since, and is rebuilt rather than failed a second time.
        const bool at_start = state == qrapi::DGS_UNKNOWN;
        if (at_start && pd->state != qrapi::PDS_MISSING && !(pd->flags & qrapi::PDF_ERROR))
            pd->hot_removed(QorinPhysicalDrive::PDRM_FAILED);
        else if (!(pd->flags & qrapi::PDF_DEGRADED))
            pd->mark_degrade();
        spdlog::warn("DG{}/PD{}(Inst:{}) fail reported by Journal.", dg_id, pd->pdid_str, pd->instance);
    }
}

// Only logs the members; no state or mask changes.
void QorinDriveGroup::check_journal_incomplete_pd(uint64_t mask) {
    const size_t n = std::min<size_t>(members.size(), dgjournal::MAX_MEMBERS);
    for (size_t m = 0; m < n; ++m)
        if ((mask >> m) & 1)
            spdlog::warn("DG{}/PD{}(Inst:{}) incomplete reported by Journal.", dg_id, members[m]->pdid_str,
                         members[m]->instance);
}

// Gathers the masks over all slots and copies, so one block that reports a member is enough.
template <typename Meta>
void QorinDriveGroup::handle_journal_meta_status(const Meta& meta, uint64_t& failed, uint64_t& incomplete) {
    failed |= meta.failed_pd_mask;
    incomplete |= meta.incomplete_pd_mask;
}

template int QorinDriveGroup::handle_journal_entries<JournalMeta>(JournalPDs&, JournalBuffers&, JournalBuffers&,
                                                                  uint32_t, uint32_t, std::atomic<int32_t>&,
                                                                  std::atomic<int32_t>&);
template int QorinDriveGroup::handle_journal_entries<JournalMetaV1>(JournalPDs&, JournalBuffers&, JournalBuffers&,
                                                                    uint32_t, uint32_t, std::atomic<int32_t>&,
                                                                    std::atomic<int32_t>&);
// The scan reads both layouts through `JournalMeta`, so nothing above instantiates this form.
template void QorinDriveGroup::handle_journal_meta_status<JournalMetaV1>(const JournalMetaV1&, uint64_t&, uint64_t&);
