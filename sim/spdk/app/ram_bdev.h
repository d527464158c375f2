// RAM bdevs of the SPDK stand-in (SPDK's "malloc" module, behind bdev_malloc_create and
// bdev_malloc_delete): blocks of 512 or 4096 bytes in sparse anonymous memory, completed
// asynchronously at a later poll of the submitting thread, with controls for tests that inject
// failures and shortages, hold completions, corrupt data and read the I/Os a bdev received.
#pragma once

#include "spdk/bdev_module.h"

#include <cstdint>
#include <string>
#include <vector>

struct SimRamBdevOptions {
    std::string name;
    uint64_t num_blocks = 0;
    uint32_t block_size = 512;          // 512 or 4096
    std::string uuid;                   // text form; empty: a random one
    uint32_t optimal_io_boundary = 0;   // blocks; I/O is split there when set
    bool write_cache = true;
};

// Registers a RAM bdev, on an SPDK thread of a running bdev subsystem: 0, -EINVAL for bad options
// (logged), -EEXIST for a name in use, -ENOMEM when its memory cannot be mapped.
int sim_ram_bdev_create(const SimRamBdevOptions& options);
// Unregisters the RAM bdev `name` as a hot removal (open descriptors get the remove event); cb
// (arg, 0) follows on this thread once it is destructed. 0, or -ENODEV when there is none.
int sim_ram_bdev_delete(const std::string& name, spdk_bdev_unregister_cb cb, void* arg);

// Controls, from any OS thread; each is false when no RAM bdev is called `name`.
// The next `count` I/Os of `type` that the bdev receives complete with `status`.
bool sim_ram_bdev_fail_next(const std::string& name, spdk_bdev_io_type type, int count,
                            spdk_bdev_io_status status = SPDK_BDEV_IO_STATUS_FAILED);
// The next `count` submissions fail with -ENOMEM, sending the callers through
// spdk_bdev_queue_io_wait.
bool sim_ram_bdev_refuse_next(const std::string& name, int count);
// While held, received I/Os wait; released, they complete at the next polls.
bool sim_ram_bdev_hold(const std::string& name, bool hold);
// Inverts one byte of the bdev's data.
bool sim_ram_bdev_corrupt(const std::string& name, uint64_t byte_offset);

// One I/O as the bdev received it.
struct SimRamIo {
    spdk_bdev_io_type type;
    uint64_t offset_blocks;
    uint64_t num_blocks;
    bool operator==(const SimRamIo&) const = default;
};
// Starts (clearing it) or stops the log of received I/Os; off by default, so that the I/O path
// takes no lock.
bool sim_ram_bdev_log_io(const std::string& name, bool enable);
// The log so far, oldest first.
std::vector<SimRamIo> sim_ram_bdev_io_log(const std::string& name);
// The bdev's data (`*bytes` long) for tests to read or prepare while no I/O runs; null when unknown.
uint8_t* sim_ram_bdev_memory(const std::string& name, uint64_t* bytes);
