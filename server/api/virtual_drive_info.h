// The reply records of the virtual-drive listing and description, for the three kinds of VD side by
// side: a VD of a RAID group, a partition of an MD group's array (its partition number as VD id)
// and a boot-drive mirror VD (one MD array). Read under the service mutex; nothing is changed.
#pragma once

#include "server/md/qorin_md_drive.h"

#include "common/storage/md_array.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>

class GPUNVMeDev;
class QorinDriveGroup;
class QorinMDDriveGroup;

// The transform's progress in percent: position × 100 over (blocks / data drives), the quotient
// taken in whole blocks first; 0 when that quotient is 0.
float transform_progress(uint64_t transformed_pos, uint64_t block_num, uint32_t data_pd_num);

// The VD's state: its group's, or the cache chain's while that is not OPTIMAL.
qrapi::DriveGroupState vd_state(const GPUNVMeDev& vd);

void fill_vd_abstract(QorinDriveGroup& dg, GPUNVMeDev& vd, qrapi::VirtualDriveAbstract* out);
void fill_vd_info(QorinDriveGroup& dg, GPUNVMeDev& vd, qrapi::VirtualDriveInfo* out);

// The partition's number as a VD id; -1 for a text that is not one.
int32_t md_partition_vd_id(const qorin_os_md_partition_info& partition);
void fill_md_partition_abstract(const QorinMDDriveGroup& dg, const qorin_os_md_partition_info& partition,
                                qrapi::VirtualDriveAbstract* out);
void fill_md_partition_info(const QorinMDDriveGroup& dg, const qorin_os_md_partition_info& partition,
                            qrapi::VirtualDriveInfo* out);

// A boot-drive VD record with its array's state and sync progress from `status` (unknown and 0 when
// the status has none).
void fill_boot_vd_abstract(const QorinMDDrive& md_drive, const qrapi::MDVirtualDrive& record, const MdStatus& status,
                           qrapi::VirtualDriveAbstract* out);
void fill_boot_vd_info(const QorinMDDrive& md_drive, const qrapi::MDVirtualDrive& record, const MdStatus& status,
                       qrapi::VirtualDriveInfo* out);
// The state's text in log lines: "offline" .. "rescue" for states 1 to 9, else "unknown".
const char* md_vd_state_text(qrapi::DriveGroupState state);
