// Legacy offsets: one host list per drive group, uploaded whole into LOTable and fresh device arrays
// at each kernel launch.
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <new>
#include <vector>

// Keeps one list of legacy offsets per drive group on the host and rebuilds the device copy from
// all of them. setup_legacy_offset fills a list and clear_legacy_offset drops it; neither touches
// the GPU. update_legacy_offset, called before the grids are launched, frees the device arrays
// named in the device table, uploads new ones and then the table. A new list is allocated before
// the old one is cleared, so a failed allocation keeps the old list.
void GPUDevice::setup_legacy_offset(unsigned dg, const qrapi::DGLegacyOffsetList& list) {
    if (dg >= QORIN_IPC_DGS) {
        spdlog::error("Controller{}: {}: invalid drive group DG{}", ctlr_id, "setup_legacy_offset", dg);
        return;
    }
    const int n = list.offsets_size();
    auto* entries = new (std::nothrow) LegacyOffsetEntry[n];
    if (entries == nullptr) {
        spdlog::error("Controller{}: DG{} failed to allocate legacy offset list", ctlr_id, dg);
        return;
    }
    clear_legacy_offset(dg);
    spdlog::debug("{}: DG{} offset_list_size={}", "setup_legacy_offset", dg, n);
    for (int i = 0; i < n; ++i) {
        const auto& o = list.offsets(i);
        entries[i].sg_idx = o.sg_idx();
        entries[i].sg_end = o.sg_idx() + o.sg_len();
        entries[i].pq_off = o.pq_off();
        entries[i].tf_off = o.tf_off();
        spdlog::debug("{}: DG{} offset_list[{}]: sg_idx={}, sg_end={}, pq_off={}, tf_off={}", "setup_legacy_offset",
                      dg, i, entries[i].sg_idx, entries[i].sg_end, entries[i].pq_off, entries[i].tf_off);
    }
    legacy_offsets[dg] = {static_cast<uint32_t>(n), entries};
}

void GPUDevice::clear_legacy_offset(unsigned dg) {
    if (dg >= QORIN_IPC_DGS) {
        spdlog::error("Controller{}: {}: invalid drive group DG{}", ctlr_id, "clear_legacy_offset", dg);
        return;
    }
    delete[] legacy_offsets[dg].entries;
    legacy_offsets[dg] = {};
}

// The device table is the record of what the previous call allocated, so it is read first and its
// arrays are freed. Returns 0 or a nonzero code; each failing path also raises the error level
// through Undo.
int GPUDevice::update_legacy_offset() {
    // Arrays allocated by this call; freed again, and the GPU marked failed, unless the update completes.
    std::vector<void*> allocated;
    bool done = false;
    struct Undo {
        GPUDevice* dev;
        std::vector<void*>& allocated;
        bool& done;
        ~Undo() {
            if (done) return;
            for (void* p : allocated) cudaFree(p);
            dev->gpu_error_level = 1;
        }
    } undo{this, allocated, done};

    LegacyOffset table[QORIN_IPC_DGS];
    static_assert(sizeof(table) == 128);
    if (int rc = load_dev(table, lo_table, sizeof(table)); rc != 0) return rc;

    int result = 0;
    bool changed = false;
    for (unsigned j = 0; j < QORIN_IPC_DGS; ++j) {
        if (table[j].entries == 0) continue;
        changed = true;
        if (cudaFree(reinterpret_cast<void*>(table[j].entries)) != cudaSuccess) {
            spdlog::error("Failed to free DG{} legacy offset table", j);
            result = -14;
            // The remaining groups are still freed; the failure is returned after the loop.
            continue;
        }
        spdlog::debug("{}: Free DG{}: {:x}", "update_legacy_offset", j, table[j].entries);
    }
    if (result != 0) return result;

    std::memset(table, 0, sizeof(table));
    for (unsigned k = 0; k < QORIN_IPC_DGS; ++k) {
        const uint32_t n = legacy_offsets[k].count;
        // An empty list keeps its zeroed table entry, which the next update skips when freeing.
        if (n == 0) continue;
        const uint64_t bytes = uint64_t{n} * sizeof(LegacyOffsetEntry);
        void* dev = nullptr;
        if (cudaMalloc(&dev, bytes) != cudaSuccess || dev == nullptr) {
            spdlog::error("Controller{}: DG{} Failed to allocate legacy offset table", ctlr_id, k);
            result = -12;
            break;
        }
        // Recorded before the copy, so Undo also frees an array whose upload fails.
        allocated.push_back(dev);
        const uint64_t addr = reinterpret_cast<uint64_t>(dev);
        if (int rc = store_dev(addr, legacy_offsets[k].entries, static_cast<uint32_t>(bytes)); rc != 0) {
            spdlog::error("Controller{}: DG{} failed to copy legacy offset table array", ctlr_id, k);
            result = rc;
            break;
        }
        spdlog::debug("{}: DG{}: {:x} (len={})", "update_legacy_offset", k, addr, n);
        table[k] = {n, 0, addr};
        changed = true;
    }
    if (result != 0) return result;
    // Also true when arrays were only freed: the zeroed table must then replace the old addresses.
    // With nothing freed and nothing allocated, the write is skipped.
    if (changed) {
        if (int rc = store_dev(lo_table, table, sizeof(table)); rc != 0) {
            spdlog::error("Controller{}: failed to copy legacy offset table", ctlr_id);
            return rc;
        }
    }
    done = true;
    return 0;
}

// With all host lists empty, the update only frees device arrays and writes a zeroed table. At a
// nonzero error level the device is left alone and only the host lists go.
int GPUDevice::cleanup_legacy_offset() {
    for (unsigned dg = 0; dg < QORIN_IPC_DGS; ++dg) clear_legacy_offset(dg);
    if (gpu_error_level != 0) return 0;
    return update_legacy_offset();
}
