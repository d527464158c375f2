// The stored record of a controller made from a GPU of the enumeration, for whoever enters
// controllers into the configuration (the installer of a fresh machine).
#pragma once

#include "server/controller/gpu_ids.h"

#include "qorinapi_private.pb.h"

#include <cstdint>

// Flags 0, the GPU's name, its 16 UUID bytes and serial, no MIG UUID.
qrapi::ControllerConfig controller_record_from_gpu(uint32_t ctlr_id, const DevCommonLib::GPUIDs& gpu, uint64_t uuid);
