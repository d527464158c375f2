// The life of a drive group outside its state decision: the factory, the group's instance in the
// kernel module, its removal, and the start, stop and update of its VDs and their stripe caches.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/cc_manager.h"
#include "server/dg/dg_alloc_meta.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// A stored text as a record field takes it: up to the first NUL and at most `limit` characters.
std::string_view bounded(const std::string& text, size_t limit) {
    // The view points into `text`, so it must be used before that string changes or goes away.
    std::string_view v(text);
    // With no NUL, `find` gives npos, so `limit` decides and `substr` stops at the end of a
    // shorter text. With a limit of 20, "AB", NUL, "C" gives "AB".
    v = v.substr(0, std::min(v.find('\0'), limit));
    return v;
}

}  // namespace

// ---- Factory ----

std::pair<std::unique_ptr<QorinDriveGroup>, int> QorinDriveGroup::create(const qrapi::DriveGroupConfig& cfg,
                                                                         const PDMap& drives, const ControllerMap& ctlrs,
                                                                         std::shared_ptr<QorinHandle> handle,
                                                                         bool is_new, bool skip_dealloc) {
    const int32_t id = cfg.dg_id();
    // `cfg` is const, so the flags and the sync position are worked on as local copies; the group
    // gets the results through its constructor.
    uint32_t f = cfg.flags();
    const qrapi::DriveGroupInitType init = cfg.init_type();
    uint64_t sync = cfg.sync_pos();
    spdlog::info("DG{}: Pre-Create(Check) start", id);

    const int32_t prefer = cfg.prefer_controller();
    // Checked before the cast below, which would turn -1 into the key 4294967295.
    if (prefer < 0) {
        spdlog::error("Build DG{} into prefer ctlr{} failed, ctlr id should not be negative.", id, prefer);
        return {nullptr, -ENXIO};
    }
    auto found_ctlr = ctlrs.find(static_cast<uint32_t>(prefer));
    if (found_ctlr == ctlrs.end() || !found_ctlr->second) {
        spdlog::error("Build DG{} into prefer ctlr{} failed, ctlr not found.", id, prefer);
        return {nullptr, -ENXIO};
    }
    std::shared_ptr<QorinController> running = found_ctlr->second;

    // Stored and imported records alike: the kernel record holds 32 member words, and every slot
    // from 0 to n - 1 must be filled exactly once.
    const size_t n = static_cast<size_t>(cfg.physical_drives_map().size());
    if (n > static_cast<size_t>(QORIN_MAX_DG_MEMBERS)) {
        spdlog::error("Build DG{} failed, {} members are more than {}.", id, n, QORIN_MAX_DG_MEMBERS);
        return {nullptr, -ENXIO};
    }
    PDList members(n);
    for (const auto& [index, guid] : cfg.physical_drives_map()) {
        // Map keys are unique, so n keys that all lie in 0 to n - 1 fill every slot. Three entries
        // with the keys 0, 1 and 3 are refused here, because slot 2 would stay null.
        if (index < 0 || static_cast<size_t>(index) >= n) {
            spdlog::error("Build DG{} failed, member index {} is outside 0 to {}.", id, index,
                          static_cast<int64_t>(n) - 1);
            return {nullptr, -ENXIO};
        }
    }
    // A protobuf map has no fixed iteration order. The sorted copy makes the lookup go by member
    // index, so the drive reported as missing is the one with the lowest index.
    for (const auto& [index, guid] : std::map<int32_t, std::string>(cfg.physical_drives_map().begin(),
                                                                   cfg.physical_drives_map().end())) {
        auto pd = drives.find(guid);
        if (pd == drives.end() || !pd->second) {
            spdlog::error("Device not found: guid = {}", guid);
            return {nullptr, -ENXIO};
        }
        spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
        members[static_cast<size_t>(index)] = pd->second;
    }

    CopybackTask copyback_task;
    const qrapi::CopybackConfig& cb = cfg.copyback_config();
    if (cb.running()) {
        // An imported record comes from other drives: a broken one is refused, never fatal.
        if (cb.src_pd_guid().empty() || cb.dst_pd_guid().empty()) {
            spdlog::error("Copyback DG{} has no source or destination PD", id);
            return {nullptr, -ENXIO};
        }
        auto src = drives.find(cb.src_pd_guid());
        if (src == drives.end() || !src->second) {
            spdlog::warn("Copyback DG{} missing srouce PD:{}", id, cb.src_pd_guid());
            return {nullptr, -ENXIO};
        }
        auto dst = drives.find(cb.dst_pd_guid());
        if (dst == drives.end() || !dst->second) {
            spdlog::warn("Copyback DG{} missing destination PD:{}", id, cb.dst_pd_guid());
            return {nullptr, -ENXIO};
        }
        // Compared by pointer: the source must be the very object that the member lookup put into
        // a slot.
        if (std::find(members.begin(), members.end(), src->second) == members.end()) {
            spdlog::warn("Copyback DG{} source PD:{} is not a member", id, cb.src_pd_guid());
            return {nullptr, -ENXIO};
        }
        spdlog::debug("Found copyPD: srcPD{} dstPD{}", src->second->pdid_str, dst->second->pdid_str);
        copyback_task = CopybackTask{true, src->second, dst->second, cb.spare()};
    }

    spdlog::info("DG{}: Create DG{} start", id, id);
    // A dirty record's sync position can't be relied on, so it goes back to 0. With the zero-init
    // flag the dirty mark is dropped; with only the init flag the flags stay as they are; with
    // neither, every mode but RAID0 is marked for a resync.
    if ((f & qrapi::DGF_DIRTY) && !(f & qrapi::DGF_INCONSISTENT)) {
        spdlog::debug("DG{}: Created with DRITY flag", id);
        sync = 0;
        if (f & qrapi::DGF_ZERO_INIT)
            f &= ~static_cast<uint32_t>(qrapi::DGF_DIRTY);
        else if (!(f & qrapi::DGF_INIT) && cfg.mode() != qrapi::DGM_RAID0)
            f |= qrapi::DGF_RESYNC;
    }
    const bool any_hdd = std::any_of(members.begin(), members.end(), [](const auto& pd) { return pd->is_hdd(); });

    bool init_decided = false;
    // `skip_dealloc` counts only together with background init; a default or foreground init of a
    // new group deallocates its members even when it is set.
    if (is_new && init != qrapi::DGIT_FORCE_CLEAN && !(init == qrapi::DGIT_BACKGROUND && skip_dealloc)) {
        ParallelRunner runner;
        // `dealloc` takes a byte range and `nr_sects` counts 512-byte sectors: 2048 sectors make
        // 1048576 bytes. The task copies the shared pointer and so keeps the drive alive.
        for (const auto& pd : members) runner.run([pd] { return pd->dealloc(0, pd->nr_sects * 512); });
        std::set<int> results = runner.gather_all();
        if (results.empty() && init == qrapi::DGIT_DEFAULT) {
            // Freshly deallocated members read back zeroes: nothing to initialise.
            f &= ~static_cast<uint32_t>(qrapi::DGF_INIT | qrapi::DGF_ZERO_INIT);
            sync = SYNC_DONE;
            init_decided = true;
        } else {
            // A member that can't deallocate is no failure: the code is dropped and the init flags
            // stay, so the group is still initialised by other means. Any other code ends the
            // creation.
            results.erase(-EOPNOTSUPP);
            if (!results.empty()) {
                spdlog::error("DG{}: PD dealloc failed. rc = {}", id, *results.begin());
                return {nullptr, -EIO};
            }
        }
    }
    // Foreground init always becomes zero-init here, default init only when a member is a hard
    // disk. Neither happens without the init flag, nor after a deallocation that already settled
    // the matter.
    if (!init_decided && (f & qrapi::DGF_INIT) &&
        (init == qrapi::DGIT_FOREGROUND || (init == qrapi::DGIT_DEFAULT && any_hdd)))
        f |= qrapi::DGF_ZERO_INIT;

    // The group object must exist first, because the metadata writes below are its methods and use
    // its members.
    auto group = std::make_unique<QorinDriveGroup>(cfg, members, copyback_task, running, std::move(handle), f, sync);
    if (!(group->flags & qrapi::DGF_ALLOC_TABLE)) {
        if (int rc = group->gen_legacy_alloc_info(cfg); rc < 0) {
            spdlog::error("DG{}: Failed to write generated legacy allocation info. rc = {}", id, rc);
            return {nullptr, -EIO};
        }
    }
    if (is_new) {
        qrapi::DGAllocInfo first;
        DGAllocMeta::to_alloc_info(first, {});
        if (int rc = group->write_meta_alloc_info(1, first, group->members); rc < 0) {
            spdlog::error("DG{}: Failed to write initial allocation info. rc = {}", id, rc);
            return {nullptr, -EIO};
        }
        if (group->flags & qrapi::DGF_HAS_JOURNAL_SPACE)
            spdlog::info("DG{}: create with journal offset = {}", id, group->journal_offset);
    }
    // The kernel instance comes last, so a failed metadata write returns before the module has
    // been asked for one.
    if (group->create_module_instance() < 0) {
        spdlog::error("Failed to start DG{}", id);
        return {nullptr, -EIO};
    }
    spdlog::info("DG{}: Create DG{} end", id, id);
    return {std::move(group), 0};
}

// ---- The kernel instance ----

int32_t QorinDriveGroup::ctlr_socket_idx() const {
    // -1 stands for "no socket known"; it goes into the create and reset requests as it is.
    if (!ctlr || ctlr->numa_node < 0) return -1;
    return qorin_os_get_cpu_socket_idx_by_numa(handle, ctlr->numa_node);
}

// Writes only the slots it has entries for, so callers pass a zeroed array. Each member is
// dereferenced: this must not run while a replacement has left a slot null.
void QorinDriveGroup::fill_member_words(uint32_t* words) const {
    const size_t n = std::min(members.size(), static_cast<size_t>(QORIN_MAX_DG_MEMBERS));
    for (size_t i = 0; i < n; ++i) words[i] = qorin_dg_member_entry(members[i]->instance, members[i]->state);
    // The copyback destination takes the slot right after the members, index 4 in a group of four.
    // The size test keeps that write inside the array.
    if (n < static_cast<size_t>(QORIN_MAX_DG_MEMBERS) && copyback.running && copyback.dst)
        words[n] = qorin_dg_member_entry(copyback.dst->instance, copyback.dst->state);
}

uint32_t QorinDriveGroup::member_insts() const {
    // Zeroed because `fill_member_words` leaves the unused slots alone.
    uint32_t words[QORIN_MAX_DG_MEMBERS] = {};
    fill_member_words(words);
    const auto n = static_cast<uint32_t>(std::min(members.size(), size_t{QORIN_MAX_DG_MEMBERS}));
    return qorin_dg_member_insts(words, qorin_dg_reach_entries(n));
}

int QorinDriveGroup::create_module_instance() {
    spdlog::info("DG{}: Start DG{} start", dg_id, dg_id);
    // Value-initialised, so member slots and fields not set below reach the module as zero.
    qorin_dg_nvme_dev dev{};
    dev.ctlr_id = ctlr ? static_cast<int32_t>(ctlr->id) : -1;
    dev.socket_idx = ctlr_socket_idx();
    dev.dg_id = dg_id;
    dev.block_num = block_num;
    dev.state = static_cast<int32_t>(convert_ioctl_state());
    dev.const_2048 = 2048;
    dev.data_drives = qorin_dg_data_drives(mode, static_cast<int>(members.size()));
    // The NQN is cut one character short of its field, which leaves room for a closing NUL. The
    // three texts below may fill theirs completely.
    qorin_record_set_text(dev.nqn, QORIN_NQN_LEN, bounded(nqn, QORIN_NQN_LEN - 1), false);
    qorin_record_set_text(dev.model, QORIN_MODEL_LEN, bounded(model, QORIN_MODEL_LEN), true);
    qorin_record_set_text(dev.serial, QORIN_SERIAL_LEN, bounded(serial, QORIN_SERIAL_LEN), true);
    qorin_record_set_text(dev.fw_rev, QORIN_FW_REV_LEN, bounded(fw_rev, QORIN_FW_REV_LEN), true);
    dev.const_9 = 9;
    dev.parity_nr = qorin_dg_parity_nr(mode);
    dev.direct_io = gpu_data_path() ? 1 : 0;
    dev.vwc_on = vwc_on ? 1 : 0;
    // `||` binds tighter than `?:`, so this is 1 when either setting is on.
    dev.pd_vwc_on = vwc_on || pd_vwc_on ? 1 : 0;
    dev.raid_mode = mode;
    // Two bytes in one word: the strip shift above, the member count below. A shift of 5 with 4
    // members gives 0x0504.
    dev.members_shift = static_cast<uint16_t>((strip_shift & 0xff) << 8 | (members.size() & 0xff));
    fill_member_words(dev.members);
    for (const auto& pd : members) {
        // A negative instance doesn't stop the start: the member keeps its slot in the record, and
        // only the log differs.
        if (pd->instance < 0)
            spdlog::info("DG{}: Start without PD{}", dg_id, pd->pdid_str);
        else
            spdlog::info("DG{}: Start with PD{} (qpd{})", dg_id, pd->pdid_str, pd->instance);
    }
    if (int rc = qorin_os_create_dg(handle, &dev); rc != 0) {
        spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id, rc);
        return rc;
    }
    spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id, DGModeToString(mode),
                 block_num * BLOCK_SIZE);
    return 0;
}

// Only the module's instance goes here; members and VDs are left alone. `destroy` does the member
// side and makes no module request itself, so the two are separate steps for the caller.
int QorinDriveGroup::destroy_module_instance(bool force) {
    const char* how = force ? "Force stop" : "Stop";
    spdlog::info("DG{}: {} DG start", dg_id, how);
    // The module refuses, for example, a normal stop of a group that still has devices: that is
    // the caller's to report, not a broken invariant of ours.
    if (int rc = qorin_os_destroy_dg(handle, dg_id, force ? 1 : 0); rc != 0) {
        spdlog::error("DG{}: Failed to {} DG: {}", dg_id, how, rc);
        return rc;
    }
    spdlog::info("DG{}: {} DG end", dg_id, how);
    return 0;
}

void QorinDriveGroup::destroy() {
    spdlog::info("DG{}: Delete DG{} start", dg_id, dg_id);
    // The VDs must be gone before the group is deleted. One left over is a broken invariant, not
    // an error to return.
    if (!vds.empty()) {
        spdlog::error("DG{}: Deleting DG which contains VD", dg_id);
        BUGCHECK();
    }
    clear_copyback();
    ParallelRunner runner;
    for (const auto& pd : members) {
        // The task captures its own drive reference and a copy of the id, so it depends neither on
        // the `members` list, emptied below, nor on the group.
        runner.run([pd, id = dg_id] {
            pd->leave_dg(id, true);
            return 0;
        });
    }
    runner.gather();
    members.clear();
    request_revalidate();
    // The error record is kept by group id outside this object, so it is cleared separately, if
    // there is a manager at all.
    if (auto cc = CCManager::get_instance()) cc->clear_cc_error(dg_id);
    spdlog::info("DG{}: Delete DG{} end", dg_id, dg_id);
}

