// The allocation record of a drive group, run by `DGAllocMeta` over this group and its members.
// The record state lives in the group's own fields (persisted with its configuration); each
// operation hands it to the record logic and takes it back.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_alloc_meta.h"
#include "server/dg/dg_alloc_pd_member.h"

#include "server/config/qorin_config.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

// Adapts one drive group to the `DGAllocGroup` interface that `DGAllocMeta` works on. The
// constructor copies the record state from the group's fields into `meta`, the record logic runs
// on that copy, and the destructor copies it back. In between there are two copies, so anything
// that reads or changes the group's own fields has to go through `persist()` or `with_group()`,
// which bring the two together. Each group operation below builds a view on the stack for one
// call.
class GroupAllocView final : public DGAllocGroup {
public:
    explicit GroupAllocView(QorinDriveGroup& dg) : dg(dg) {
        // The member list is complete before `meta` is built on this view, and `load()` comes last
        // because it writes into `meta`.
        for (const auto& pd : dg.all_member_pds()) pds.emplace_back(pd);
        meta = std::make_unique<DGAllocMeta>(*this, *dg.allocator);
        load();
    }
    // Runs on every way out of an operation, queries included, so whatever the record logic
    // changed reaches the group without a separate call.
    ~GroupAllocView() override { take_back(); }
    // A copy would write its own record state back at destruction, over what the first view left,
    // and its `meta` would still be tied to the first view.
    GroupAllocView(const GroupAllocView&) = delete;
    GroupAllocView& operator=(const GroupAllocView&) = delete;

    // The record state follows the group's fields; again after a group operation that ran its own
    // record operation in between.
    void load() {
        // The group keeps the epoch signed and the record unsigned. The casts in `load()` and
        // `take_back()` undo each other, so a stored -1 becomes 2^64-1 here and -1 again on the
        // way back.
        meta->alloc_epoch = static_cast<uint64_t>(dg.alloc_epoch);
        std::copy(std::begin(dg.alloc_tbl_off), std::end(dg.alloc_tbl_off), meta->alloc_tbl_off);
        std::copy(std::begin(dg.alloc_tbl_aval), std::end(dg.alloc_tbl_aval), meta->alloc_tbl_aval);
        meta->alloc_meta_loaded = dg.alloc_meta_loaded;
        meta->alloc_info_changed = dg.alloc_info_changed;
        meta->alloc_meta_need_rewrite = dg.alloc_meta_need_rewrite;
        meta->legacy_offsets_sent = dg.legacy_offsets_sent;
    }

    // The group's fields follow the record state; also before anything persists the group.
    void take_back() {
        dg.alloc_epoch = static_cast<int64_t>(meta->alloc_epoch);
        std::copy(std::begin(meta->alloc_tbl_off), std::end(meta->alloc_tbl_off), dg.alloc_tbl_off);
        std::copy(std::begin(meta->alloc_tbl_aval), std::end(meta->alloc_tbl_aval), dg.alloc_tbl_aval);
        dg.alloc_meta_loaded = meta->alloc_meta_loaded;
        dg.alloc_info_changed = meta->alloc_info_changed;
        dg.alloc_meta_need_rewrite = meta->alloc_meta_need_rewrite;
        dg.legacy_offsets_sent = meta->legacy_offsets_sent;
    }

    // Finds the wrapper by drive identity (the same shared object), not by id. A drive outside the
    // group gets a wrapper in `extra`, held by pointer so that later additions don't move it. The
    // result lives only as long as the view; a null drive gives null.
    DGAllocMember* member_of(const std::shared_ptr<QorinPhysicalDrive>& pd) {
        if (!pd) return nullptr;
        for (auto& m : pds)
            if (m.drive() == pd) return &m;
        extra.push_back(std::make_unique<DGAllocPDMember>(pd));
        return extra.back().get();
    }

    int dg_id() const override { return dg.dg_id; }
    bool is_active() const override { return ActiveDGState(dg.state); }
    qrapi::DriveGroupMode mode() const override { return dg.mode; }
    // `pds` is mutable because this const method hands out pointers through which members can be
    // changed.
    std::vector<DGAllocMember*> members() const override {
        std::vector<DGAllocMember*> out;
        for (auto& m : pds) out.push_back(&m);
        return out;
    }
    bool all_fake() const override { return dg.pd_all_fake; }
    // Counts `members` alone, while `members()` above covers `all_member_pds()`, which also takes
    // in a copyback destination while one runs. The two can therefore differ by one, and the
    // layout calculations need this count.
    uint64_t num_members() const override { return dg.members.size(); }
    uint64_t data_members() const override {
        return QorinDriveGroup::get_data_pd_num(dg.mode, static_cast<uint32_t>(dg.members.size()));
    }
    uint64_t block_count() const override { return dg.block_num; }
    uint64_t min_pd_raw_sects() const override { return QorinDriveGroup::get_min_pd_raw_sects(dg.members); }
    uint64_t pd_data_sects() const override {
        return QorinDriveGroup::get_pd_data_sects(dg.mode, dg.block_num, static_cast<uint32_t>(dg.members.size()));
    }
    bool has_flag(uint64_t flag) const override { return (dg.flags & flag) != 0; }
    // Sets and persists in one step; `persist()` takes the record state along, so a flag is never
    // written next to older record fields.
    void set_flag(uint64_t flag) override {
        dg.flags |= static_cast<uint32_t>(flag);
        persist();
    }
    // The fields must be taken back first, or the configuration would be written with the record
    // state as it stood at the last `load()`.
    void persist() override {
        take_back();
        dg.persist();
    }
    void go_offline() override { dg.transient_flags |= qrapi::DGTF_GO_OFFLINE; }
    void request_revalidate() override { dg.request_revalidate(); }
    std::map<int32_t, uint64_t> vd_blocks() const override {
        std::map<int32_t, uint64_t> out;
        for (const auto& [id, vd] : dg.vds) out[id] = vd.block_num;
        return out;
    }
    // Changes the recorded size and writes that VD's configuration only; the group's configuration
    // is not written here. An unknown VD is ignored.
    void resize_vd(int32_t vd_id, uint64_t blocks) override {
        auto it = dg.vds.find(vd_id);
        if (it == dg.vds.end()) return;
        it->second.block_num = blocks;
        persist_vd(it->second);
    }
    // True only when this call set the mark. An unknown VD or one marked before gives false and
    // writes nothing, so repeating the call is harmless.
    bool mark_vd_need_transform(int32_t vd_id) override {
        auto it = dg.vds.find(vd_id);
        if (it == dg.vds.end() || (it->second.flags & qrapi::VDF_NEED_TRANSFORM)) return false;
        it->second.flags |= qrapi::VDF_NEED_TRANSFORM;
        it->second.transient_flags |= qrapi::VDTF_NEED_UPDATE;
        persist_vd(it->second);
        return true;
    }
    // The group's mark and the global one are tested separately: a group marked earlier still gets
    // the global mark set if that is missing. The resync is set before `persist()`, so the write
    // that carries the flag comes after it.
    void mark_dg_need_transform() override {
        if (!(dg.flags & qrapi::DGF_NEED_TRANSFORM)) {
            dg.flags |= qrapi::DGF_NEED_TRANSFORM;
            if (CanSetResyncDGState(dg.state)) {
                dg.set_resync();
                dg.request_revalidate();
            }
            persist();
            spdlog::info("marked DG{} need transform", dg.dg_id);
        }
        if (dg.config && !dg.config->need_transform()) {
            dg.config->set_need_transform();
            spdlog::info("marked global need transform");
        }
    }
    // The group's own operations work on its fields: hand the record state over and take it back.
    int try_reserve_transform_journal() override { return with_group([&] { return dg.try_reserve_transform_journal(); }); }
    void update_transform_journal_space() override {
        // `with_group()` expects an int from its callable, hence the 0 from an operation that
        // returns nothing.
        with_group([&] {
            dg.update_transform_journal_space();
            return 0;
        });
    }
    void check_vd_need_transform(qrapi::DGAllocInfo& info) override { dg.check_vd_need_transform(info); }
    void update_vd_need_transform(qrapi::DGAllocInfo& info) override {
        with_group([&] {
            dg.update_vd_need_transform(info);
            return 0;
        });
    }
    int controller_clear_legacy_offset() override {
        if (!dg.ctlr || dg.ctlr->state != qrapi::CTS_ONLINE) return -ENODEV;
        return dg.ctlr->clear_legacy_offset(static_cast<uint32_t>(dg.dg_id));
    }

    int remove_vd_stripecaches(const std::vector<int32_t>& vd_ids) override {
        return dg.stripecache_remove_vds(vd_ids);
    }
    // The removal writes the record through a view of its own.
    int remove_vds(const std::vector<int32_t>& vd_ids) override {
        return with_group([&] { return dg.remove_vds(vd_ids); });
    }
    void remove_vd_confs(const std::vector<int32_t>& vd_ids) override {
        if (!dg.config) return;
        for (int32_t id : vd_ids) dg.config->remove_vd_conf(dg.dg_id, id);
    }

    std::unique_ptr<DGAllocMeta> meta;

private:
    // Runs a group operation that may change the record fields itself. Without `take_back()` it
    // would start from old fields; without `load()` the destructor would undo its work: if it
    // raises the epoch from 7 to 8, `meta` still holds 7 and would put 7 back.
    template <typename F>
    int with_group(F fn) {
        take_back();
        const int rc = fn();
        load();
        return rc;
    }
    void persist_vd(const GPUNVMeDev& vd) {
        if (dg.config) dg.config->update_vd_conf(vd.conf_view());
    }

    QorinDriveGroup& dg;
    mutable std::vector<DGAllocPDMember> pds;  // built once: members() hands out their addresses
    std::vector<std::unique_ptr<DGAllocPDMember>> extra;
};

}  // namespace

int QorinDriveGroup::write_meta_alloc_info(uint64_t epoch, const qrapi::DGAllocInfo& info, const PDList& pds) {
    GroupAllocView view(*this);
    std::vector<DGAllocMember*> list;
    // The list keeps the order of `pds`, and a drive that is no member is wrapped for this call.
    for (const auto& pd : pds) list.push_back(view.member_of(pd));
    // The result is computed before the view is destroyed, and the destructor fills the group's
    // fields before the caller continues, so the caller sees both together.
    return view.meta->write_meta_alloc_info(epoch, info, list);
}

int QorinDriveGroup::update_meta_alloc_info(const std::shared_ptr<QorinPhysicalDrive>& pd) {
    GroupAllocView view(*this);
    return view.meta->update_meta_alloc_info(view.member_of(pd));
}

void QorinDriveGroup::mark_pd_alloc_meta_need_rewrite(const std::shared_ptr<QorinPhysicalDrive>& pd) {
    GroupAllocView view(*this);
    view.meta->mark_pd_alloc_meta_need_rewrite(view.member_of(pd));
}

int QorinDriveGroup::reload_meta_alloc() {
    GroupAllocView view(*this);
    view.meta->reload_meta_alloc();
    return 0;
}

int QorinDriveGroup::sync_latest_correct_meta() {
    GroupAllocView view(*this);
    return view.meta->sync_latest_correct_meta();
}

bool QorinDriveGroup::is_alloc_meta_outdated(const std::shared_ptr<QorinPhysicalDrive>& pd) {
    GroupAllocView view(*this);
    return view.meta->is_alloc_meta_outdated(*view.member_of(pd));
}

bool QorinDriveGroup::try_reserve_first_group() {
    GroupAllocView view(*this);
    return view.meta->try_reserve_first_group();
}

qrapi::AllocRanges QorinDriveGroup::get_vd_ranges(int32_t vd_id) {
    // A query also pays for a full copy in and out; anything the record logic loads or changes
    // while answering is kept in the group's fields.
    GroupAllocView view(*this);
    return view.meta->get_vd_ranges(vd_id);
}

interval_set<unsigned long> QorinDriveGroup::get_alloc_tbl_ranges(const std::shared_ptr<QorinPhysicalDrive>& pd) {
    GroupAllocView view(*this);
    return view.meta->get_alloc_tbl_ranges(*view.member_of(pd));
}

bool QorinDriveGroup::is_aligned_vd_range(int32_t vd_id, const qrapi::AllocRanges& ranges) {
    GroupAllocView view(*this);
    return view.meta->is_aligned_vd_range(vd_id, ranges);
}

int QorinDriveGroup::gen_legacy_alloc_info(const qrapi::DriveGroupConfig& cfg) {
    GroupAllocView view(*this);
    return view.meta->gen_legacy_alloc_info(cfg);
}

void QorinDriveGroup::clear_legacy_offset() {
    GroupAllocView view(*this);
    view.meta->clear_legacy_offset();
}
