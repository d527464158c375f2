// Which members of each drive group a stored configuration holds in sync, and since which epoch
// the configuration holds lost each member it held in sync before. A start without the file reads
// the newest configuration copy it finds on the drives: a member is never trusted there once a copy
// of that epoch or later is on a drive, as every configuration since holds it lost.
#pragma once

#include "qorinapi_private.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

// By group uuid: the GUIDs of the members whose drive records hold them in sync. Linux MD groups
// have no entry: their drives keep no configuration copy.
using InSyncMembers = std::map<uint64_t, std::set<std::string>>;

// Whether a drive record's flags take the drive out of its group's data: offline, bad, or to be
// rebuilt. The foreign import refuses such a member.
bool record_out_of_sync(uint32_t flags);

// The in-sync members of every group of `conf`. A GUID with no record, or with several, is in sync
// nowhere: a copy that holds it so is not imported either.
InSyncMembers in_sync_members(const qrapi::QorinConfig& conf);

// Brings each group's `member_loss_epochs` up to `epoch`, the epoch about to be written: a member
// that the configuration last written (`written`) held in sync and `conf` no longer does is lost
// since `epoch`; one held in sync again is no loss any more. A lost drive that is no member any more
// (another drive took its place) is forgotten only once `kept_by` says that every member the group
// holds in sync (`in_sync`) keeps a copy of its epoch or later: a copy on its replacement or on a
// drive outside the group can go, and a start would then read a copy that trusts it. Returns the
// in-sync members of `conf`.
InSyncMembers note_member_losses(qrapi::QorinConfig& conf, const InSyncMembers& written, uint64_t epoch,
                                 const std::function<bool(const std::set<std::string>& in_sync, uint64_t since)>& kept_by);
