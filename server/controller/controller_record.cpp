#include "server/controller/controller_record.h"

qrapi::ControllerConfig controller_record_from_gpu(uint32_t ctlr_id, const DevCommonLib::GPUIDs& gpu, uint64_t uuid) {
    qrapi::ControllerConfig record;
    record.set_id(ctlr_id);
    record.set_flags(0);
    record.set_fullname(gpu.name);
    record.set_gpu_uuid(gpu.uuid.data(), gpu.uuid.size());
    record.set_sn(gpu.serial);
    record.set_mig_uuid("");
    record.set_uuid(uuid);
    return record;
}
