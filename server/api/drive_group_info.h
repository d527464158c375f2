// The reply records of the drive-group listing and description, for the three kinds of group side
// by side: a RAID group, a group over a Linux MD array (its partitions counted as its VDs) and the
// boot-drive mirror's group record. Read under the service mutex; nothing is changed.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>
#include <string>

class CCManager;
class QorinMDDrive;
class QorinDriveGroup;
class QorinMDDriveGroup;

// The model every boot-drive group reports; its serial is "DG" and the id.
inline constexpr const char* QORIN_MD_MODEL = "QORIN-MD";

// The boot-drive mirror's group record `dg_id`; null without a mirror or such a record.
const qrapi::MDDriveGroup* find_boot_dg_record(const QorinMDDrive* md_drive, int32_t dg_id);

// A background-task speed as a text: "low", "normal", "high", "extreme", anything else "(null)".
std::string rebuild_speed_text(qrapi::RebuildSpeed speed);
// The boot-drive group's NQN: the drive groups' NQN prefix, the model, "-" and the serial.
std::string boot_dg_nqn(int32_t dg_id);

// `cc_mgr` may be null (no consistency checks known then).
void fill_dg_abstract(QorinDriveGroup& dg, const CCManager* cc_mgr, qrapi::DriveGroupAbstract* out);
void fill_dg_info(QorinDriveGroup& dg, const CCManager* cc_mgr, qrapi::DriveGroupInfo* out);
// The settings, texts, cache and copyback fields that the description and the managed-resources
// snapshot both report, under the same names; defined for qrapi::DriveGroupInfo and qrapi::DriveGroup.
template <typename Msg>
void fill_dg_settings(QorinDriveGroup& dg, Msg* out);

// Reads the array's partitions for `vd_num`: a failure is logged and counts none.
void fill_md_dg_abstract(const QorinMDDriveGroup& dg, qrapi::DriveGroupAbstract* out);
void fill_md_dg_info(const QorinMDDriveGroup& dg, qrapi::DriveGroupInfo* out);

// The record with the boot group's `state` from the mirror's live status.
void fill_boot_dg_abstract(const qrapi::MDDriveGroup& record, qrapi::DriveGroupState state,
                           qrapi::DriveGroupAbstract* out);
void fill_boot_dg_info(const qrapi::MDDriveGroup& record, qrapi::DriveGroupState state, qrapi::DriveGroupInfo* out);
