// The management daemon's side of the kernel module's SharedIPC page: mapping it from a control
// device (start-up keeps the result in g_shared_ipc), and the controller words in it: word c holds
// the pid of controller c's core (written by the management daemon), word 2 + c the GPU kernel
// error of controller c (written by that core).
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_shared_ipc.h"

#include <cstdint>
#include <memory>

// Maps the page named by the module's preallocated-memory table; null when the table cannot be
// read, names no page, or the mapping fails.
SharedIPC* qorin_ipc_map_page(const std::shared_ptr<QorinHandle>& handle);
void qorin_ipc_unmap_page(const std::shared_ptr<QorinHandle>& handle, SharedIPC* page);

// Every access is one atomic 32-bit load or store, since another process writes the same page
// concurrently. A null page or a controller id past the controller words reads 0 and writes
// nothing: the words after them belong to other writers.
int32_t qorin_ipc_core_pid(const SharedIPC* page, uint32_t ctlr_id);
void qorin_ipc_set_core_pid(SharedIPC* page, uint32_t ctlr_id, int32_t pid);
int32_t qorin_ipc_kern_error(const SharedIPC* page, uint32_t ctlr_id);
void qorin_ipc_clear_kern_error(SharedIPC* page, uint32_t ctlr_id);
