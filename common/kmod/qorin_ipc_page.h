// The management daemon's view of the kernel module's shared IPC page: mapping it from a control
// device, and the controller words in it. The page is 1024 signed 32-bit words shared with the
// core daemons and the GPU engines; word c holds the pid of controller c's core (written by the
// management daemon), word 2 + c the GPU kernel error of controller c (written by the core).
#pragma once

#include "common/kmod/qorin_handle.h"

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t QORIN_IPC_PAGE_WORDS = 1024;
inline constexpr uint32_t QORIN_IPC_PAGE_CTLRS = 2;

// Maps the page named by the module's preallocated-memory table; null when the table cannot be
// read, names no page, or the mapping fails.
int32_t* qorin_ipc_map_page(const std::shared_ptr<QorinHandle>& handle);
void qorin_ipc_unmap_page(const std::shared_ptr<QorinHandle>& handle, int32_t* page);

// Controller words. Every access is one atomic 32-bit load or store, since another process writes
// the same page concurrently. A null page or a controller id past the controller words reads 0 and
// writes nothing: the words after them belong to other writers.
int32_t qorin_ipc_core_pid(const int32_t* page, uint32_t ctlr_id);
void qorin_ipc_set_core_pid(int32_t* page, uint32_t ctlr_id, int32_t pid);
int32_t qorin_ipc_kern_error(const int32_t* page, uint32_t ctlr_id);
void qorin_ipc_clear_kern_error(int32_t* page, uint32_t ctlr_id);
