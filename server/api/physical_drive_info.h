// The reply records of the physical-drive listing and description: a managed drive's info and
// detail (rebuild progress, hotspare and SED texts, the SMART page split into fields) and the forms
// of a boot-drive mirror member. Read under the service mutex; nothing is changed.
#pragma once

#include "server/md/qorin_md_drive.h"

#include "common/nvme/nvme_admin.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>
#include <set>
#include <string>

class QorinDriveGroup;
class QorinPhysicalDrive;
class QorinService;

// A drive's rebuild or copyback progress as both replies report it.
struct PDRebuildProgress {
    uint64_t cur_pos = 0;
    int32_t rebuilding_dg_id = -1;
    uint64_t end_pos = ~0ull;  // all ones: no end known
    int32_t copy_src_pdid = -1;
    uint64_t estimate_time = 0;  // whole seconds
};
PDRebuildProgress pd_rebuild_progress(const QorinService& service, const QorinPhysicalDrive& pd);
// The part of it that the drive's RAID group `dg` gives (null when the drive is in none): an MD
// member's array progress is not looked at.
PDRebuildProgress pd_group_rebuild_progress(const QorinDriveGroup* dg, const QorinPhysicalDrive& pd);

// A remaining-time estimate in whole seconds: truncated toward zero; NaN and negative values give
// 0, values beyond the range the largest count.
uint64_t estimate_seconds(float seconds);
// The groups a hotspare serves in ascending order, -1 written "global"; "" for none.
std::string hotspare_text(const std::set<int>& dgs);
// The drive's SED lock state: 1 "Not Supported", 2 "Unlocked", 3 "Locked", else "Unknown".
std::string pd_sed_text(uint32_t sed_state);
// The text up to its first NUL.
std::string text_before_nul(const std::string& text);
// The text without trailing blanks.
std::string text_without_trailing_blanks(const std::string& text);

// The SMART / Health Information log page (little-endian; each 16-byte counter split into its low
// and high eight bytes) with the composite temperature in degrees Celsius.
void fill_smart_log(const qorin_nvme_smart_log& page, int16_t temperature, qrapi::NVMeSMARTLog* out);

void fill_pd_info(const QorinService& service, QorinPhysicalDrive& pd, qrapi::PhysicalDriveInfo* out);
void fill_pd_detail(const QorinService& service, QorinPhysicalDrive& pd, qrapi::PhysicalDriveDetailInfo* out);

// A boot-drive mirror member's state in `status`; PDS_UNKNOWN, with a warning, when it has none.
qrapi::PhysicalDriveState md_member_state(const MdStatus& status, int32_t member_id);
// A boot-drive mirror member from its record under `member_id`, with its state in `status`
// (PDS_UNKNOWN and a warning when the status has none).
void fill_md_member_info(const QorinMDDrive& md_drive, uint32_t member_id, const qrapi::MDPhysicalDrive& record,
                         const MdStatus& status, qrapi::PhysicalDriveInfo* out);
void fill_md_member_detail(const QorinMDDrive& md_drive, int32_t member_id, const qrapi::MDPhysicalDrive& record,
                           const MdStatus& status, qrapi::PhysicalDriveDetailInfo* out);
