// The kinds' ways of switching a drive's volatile write cache (their do_set_vwc bodies): the NVMe
// Volatile Write Cache feature on the device node, or the SCSI disk's cache type.
#pragma once

#include "server/pd/qorin_physical_drive.h"

int do_set_vwc_nvme(const QorinPhysicalDrive& pd, bool on);
int do_set_vwc_scsi(const QorinPhysicalDrive& pd, bool on);
