// Internal records of the stand-in's bdev layer, shared by its registry (bdev.cpp) and its I/O path
// (bdev_io.cpp).
#pragma once

#include "sim/spdk/sim_spdk_internal.h"

#include <functional>
#include <string>
#include <vector>

namespace qorin_spdk_sim {

// A registered bdev. It is also the I/O device of the bdev's per-thread channels.
struct BdevRecord {
    spdk_bdev* bdev;
    std::string name;
    std::string alias;  // the UUID's text
    std::vector<spdk_bdev_desc*> descs;  // open descriptors, under the bdev lock
    spdk_bdev_module* claim = nullptr;
    bool removing = false;
    spdk_bdev_unregister_cb unregister_cb = nullptr;
    void* unregister_arg = nullptr;
    spdk_thread* unregister_thread = nullptr;
    std::atomic<int> refuse_submissions{0};  // injected -ENOMEM answers still to give
};

// The I/O side: bdev_io and data-buffer pools and the per-thread bdev_io caches, for bdev_ios of
// up to max_ctx bytes of module context. 0 or a negative errno.
int bdev_io_start(uint32_t max_ctx);
// Releases the pools once every bdev channel is gone, then calls done on this thread.
void bdev_io_stop(std::function<void()> done);
int bdev_channel_create(void* io_device, void* ctx);
void bdev_channel_destroy(void* io_device, void* ctx);
uint32_t bdev_channel_size();
// The record of a registered bdev (its I/O device), or null.
BdevRecord* bdev_io_device_of(const spdk_bdev* bdev);

}  // namespace qorin_spdk_sim

struct spdk_bdev_desc {
    qorin_spdk_sim::BdevRecord* rec;
    bool write;
    spdk_bdev_event_cb_t event_cb;  // null for the layer's own descriptors
    void* event_ctx;
    spdk_thread* thread;
    bool closed = false;
    int refs = 0;  // remove events on their way; the record lives until they have run
};
