/*
 * Works out which group members' losses the drives' configuration copies do not record, and does
 * so again only when the inputs change. refresh flattens the inputs into a list of words and
 * compares it with the list of the last drawing. On a difference it first takes a census of the
 * copies on all drives, then asks the configuration for each group's losses against that census;
 * group reads the result.
 */
#include "server/service/loss_look.h"

#include "server/pd/qorin_physical_drive.h"

namespace {

uint64_t word_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

const LossLook::Group NO_LOSSES;

}  // namespace

void LossLook::build_key(std::vector<uint64_t>& key, const QorinConfig& config, const PDMap& pds, const DGMap& dgs,
                         const KeepsCopy& keeps_copy) const {
    key.clear();
    key.push_back(config.loss_generation());
    for (const auto& [guid, pd] : pds) {
        key.push_back(word_of(pd.get()));
        // With flags 1, state 2, type 3 and a kept copy the word is 0x100020007.
        key.push_back(uint64_t{pd->flags} << 32 | static_cast<uint32_t>(pd->state) << 16 |
                      static_cast<uint32_t>(pd->pd_type) << 1 | (keeps_copy(*pd) ? 1 : 0));
        key.push_back(pd->current_life());
    }
    for (const auto& [id, dg] : dgs) {
        key.push_back(static_cast<uint32_t>(id));
        key.push_back(word_of(dg.get()));
        key.push_back(dg->uuid);
        // The count comes first so that one group's members cannot be mistaken for the next
        // group's words; a null member adds just its zero pointer.
        key.push_back(dg->members.size());
        for (const auto& pd : dg->members) {
            key.push_back(word_of(pd.get()));
            if (pd) key.push_back(uint64_t{pd->flags} << 32 | static_cast<uint32_t>(pd->state));
        }
    }
}

void LossLook::refresh(const QorinConfig& config, const PDMap& pds, const DGMap& dgs, const KeepsCopy& keeps_copy) {
    ++asks_;
    build_key(scratch_, config, pds, dgs, keeps_copy);
    if (drawn_ && scratch_ == key_) return;
    key_.swap(scratch_);
    drawn_ = true;
    ++draws_;

    auto copies = std::make_shared<Copies>();
    census_ = QorinConfig::CopyCensus{};
    for (const auto& [guid, pd] : pds) {
        if (!keeps_copy(*pd) || !meta_config_copy_eligible(pd->pd_type, pd->flags, pd->state)) continue;
        // Set before the epoch is known: an eligible drive whose held epoch is uncertain still
        // counts as kept, but cannot move `newest`.
        census_.kept = true;
        const auto epoch = config.copy_held(guid, pd->pd_type, pd->flags, pd->state, pd->current_life());
        if (!epoch) continue;
        if (!census_.newest || *epoch > *census_.newest) census_.newest = epoch;
        copies->push_back(Copy{pd, *epoch});
    }
    copies_ = std::move(copies);

    groups_.clear();
    for (const auto& [id, dg] : dgs) {
        Group& group = groups_[id];
        group.losses = config.member_losses(dg->uuid, dg->in_sync_members(), census_);
        for (const auto& loss : group.losses)
            if (!loss.recorded) group.unrecorded.push_back(loss.guid);
    }
}

// A reference into groups_ lasts only until a refresh that draws again.
const LossLook::Group& LossLook::group(int32_t dg_id) const {
    const auto it = groups_.find(dg_id);
    return it == groups_.end() ? NO_LOSSES : it->second;
}
