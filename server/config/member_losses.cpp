/*
 * Works out which members each drive group holds in sync, and compares that with the last written
 * state to keep the loss epochs stored in the configuration. Both steps match groups by uuid and
 * drives by GUID.
 */
#include "server/config/member_losses.h"

#include <algorithm>
#include <optional>

bool record_out_of_sync(uint32_t flags) {
    return (flags & (qrapi::PDF_DISABLED | qrapi::PDF_ERROR | qrapi::PDF_DEGRADED)) != 0;
}

InSyncMembers in_sync_members(const qrapi::QorinConfig& conf) {
    // Per GUID: the flags of its one record, or none when it has several.
    std::map<std::string, std::optional<uint32_t>> records;
    for (const auto& [id, record] : conf.pd_map_v3()) {
        auto [it, first] = records.try_emplace(record.guid(), record.flags());
        // A second record empties the value but leaves the key, so a third cannot make the GUID
        // count again.
        if (!first) it->second.reset();
    }
    InSyncMembers in_sync;
    for (const auto& [id, dg] : conf.dg_map()) {
        if (dg.type() == qrapi::DGT_LINUX_MD) continue;
        // Creates the entry even if no member qualifies, so a missing entry marks a skipped group,
        // not an empty one.
        std::set<std::string>& members = in_sync[dg.uuid()];
        for (const auto& [slot, guid] : dg.physical_drives_map()) {
            const auto record = records.find(guid);
            if (record != records.end() && record->second && !record_out_of_sync(*record->second)) members.insert(guid);
        }
    }
    return in_sync;
}

InSyncMembers note_member_losses(qrapi::QorinConfig& conf, const InSyncMembers& written, uint64_t epoch,
                                 const std::function<bool(const std::set<std::string>& in_sync, uint64_t since)>& kept_by) {
    // Taken once up front; the loop changes only loss epochs, which do not affect this result.
    InSyncMembers now = in_sync_members(conf);
    for (auto& [id, dg] : *conf.mutable_dg_map()) {
        const auto in_sync = now.find(dg.uuid());
        if (in_sync == now.end()) continue;
        auto& losses = *dg.mutable_member_loss_epochs();
        if (const auto before = written.find(dg.uuid()); before != written.end()) {
            // insert keeps an existing epoch: a loss noted at 7 stays 7 if a call at 8 still gets
            // the same `written`.
            for (const std::string& guid : before->second)
                if (in_sync->second.count(guid) == 0) losses.insert({guid, epoch});
        }
        const auto member = [&dg](const std::string& guid) {
            return std::any_of(dg.physical_drives_map().begin(), dg.physical_drives_map().end(),
                               [&guid](const auto& slot) { return slot.second == guid; });
        };
        // A member still out of sync keeps its entry without kept_by being asked; erase returns
        // the next entry, so only the other branch advances.
        for (auto it = losses.begin(); it != losses.end();) {
            // A member in sync again lost nothing; a drive gone from the group needs its entry until
            // the copies of the members it is served by hold its loss.
            if (in_sync->second.count(it->first) != 0 || (!member(it->first) && kept_by(in_sync->second, it->second)))
                it = losses.erase(it);
            else
                ++it;
        }
    }
    return now;
}
