// One pending device event: a drive, disk or partition that came, went or raised an LBA alert. The
// event thread and the remote-target callback only queue these; the worker and the commit act on
// them under the service mutex.
#pragma once

#include <string>

struct PDChangeEvent {
    // For an added event of a drive found in a state other than missing: true ignores the event,
    // false treats the drive as removed and plugged again.
    bool ignore_if_present = false;
    int kind = 0;    // what `name` is: 1 drive GUID, 2 block-disk device name, 3 partition uuid
    int action = 0;  // 1 added, 2 removed, 3 NVMe subsystem added, 4 LBA alert
    std::string name;
};
