// The stand-in's host memory for SPDK applications: a region of the arena carved at start, which the
// application's DMA heap uses as a real host's hugepages, so emulated drives and GPU engines reach
// the application's buffers by physical address. Served on a socket that only the stand-in has: a
// peer that passes the control devices' check gets the hello with the arena's descriptor, then one
// KmodHostMemoryRegion with a fresh open of the machine's parts file attached (none when the stand-in
// cannot open it), and the connection ends. Applications claim their parts of the region by locks in
// that file; one in a container with a run/qorin of its own thus still checks against the machine's
// claims, not its own directory's. The stand-in keeps each open it passes, so the claims of
// applications that ended while a holder record names them stay (kmod_host_memory_claims.h).
#pragma once

#include "common/base/platform_root.h"

#include <cstdint>
#include <string>

struct KmodHostMemoryRegion {
    uint64_t phys;  // first physical address (arena offset); 2 MiB aligned
    uint64_t size;  // bytes
};

inline constexpr uint64_t KMOD_HOST_MEMORY_ALIGN = 2u << 20;

inline constexpr const char* KMOD_HOST_MEMORY_DIR = "/run/qorin";
inline constexpr const char* KMOD_HOST_MEMORY_PATH = "/run/qorin/spdk-host-memory";
// Applications' claims on parts of the region: a lock on each part's byte range, its "I/N" at the
// range's start.
inline constexpr const char* KMOD_HOST_MEMORY_PARTS_PATH = "/run/qorin/spdk-host-memory.parts";

// A running claimer also locks its range moved up by this much, on an open of its own that goes with
// it: a claim without that lock is one kept for an application that has ended.
inline constexpr uint64_t KMOD_HOST_MEMORY_LIVE_SHIFT = uint64_t{1} << 48;

// Where a process finds the endpoint: under its platform root.
inline std::string kmod_host_memory_path() { return qorin_platform_path(KMOD_HOST_MEMORY_PATH); }
inline std::string kmod_host_memory_parts_path() { return qorin_platform_path(KMOD_HOST_MEMORY_PARTS_PATH); }
