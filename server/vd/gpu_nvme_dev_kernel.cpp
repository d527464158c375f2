// The VD's block device in the kernel module: create, add disk, destroy, check and update.
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Bit 1 "needs transform" as stored, bit 2 "transforming now".
uint32_t kernel_vd_flags(const GPUNVMeDev& vd) {
    // Other stored flags are masked off. A VD that needs a transform and is in one gives 2 | 4 =
    // 6.
    return (vd.flags & qrapi::VDF_NEED_TRANSFORM) | (vd.transforming ? 1u << 2 : 0u);
}

}  // namespace

// Refusals return 0 just as success does, so a caller that must know whether the device exists has
// to look at `started`.
int GPUNVMeDev::start(const VDGroupView& group, const qrapi::AllocRanges& ranges) {
    spdlog::info("DG{}: Start VD{} start", dg_id, vd_id);
    if (started) {
        spdlog::warn("DG{}: VD{} already started", dg_id, vd_id);
        return 0;
    }
    if (!ActiveDGState(group.state)) {
        spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, DGStateToString(group.state));
        return 0;
    }
    if (group.flags & qrapi::DGF_ZERO_INIT) {
        spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, DGStateToString(group.state));
        return 0;
    }

    // Zeroed so that dev_name reads as empty if the create call does not fill it, which the check
    // below relies on.
    qorin_vd_ns_dev rec{};
    rec.block_num = block_num;
    rec.dg_id = dg_id;
    rec.vd_id = vd_id;
    rec.flags = kernel_vd_flags(*this);
    get_nguid(rec.nguid);
    get_eui64(rec.eui64);
    // The record carries just the address of this vector's storage, as a 64-bit integer. The
    // vector must therefore stay alive and must not grow between taking data() and the end of the
    // create call.
    std::vector<qorin_vd_range> list;
    list.reserve(static_cast<size_t>(ranges.ranges_size()));
    for (const auto& r : ranges.ranges()) list.push_back({r.offset(), r.len()});
    rec.range_nr = static_cast<uint32_t>(list.size());
    rec.ranges = reinterpret_cast<uint64_t>(list.data());
    rec.transformed_pos = transformed_pos;
    int rc = qorin_os_create_vd(handle, &rec);
    if (rc < 0) {
        spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
        return rc;
    }

    // The name comes from the kernel module: read it within its field only, and never keep a
    // device whose path we could not take (the VD would count as stopped while it exists).
    const void* nul = std::memchr(rec.dev_name, '\0', sizeof(rec.dev_name));
    if (nul == nullptr || rec.dev_name[0] == '\0') {
        spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, -EIO);
        // Undoes the create that succeeded. A failure here is logged, but the caller gets -EIO
        // either way and `started` stays false.
        if (int stop_rc = qorin_os_destroy_vd(handle, static_cast<int>(dev_id)); stop_rc < 0)
            spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, stop_rc);
        return -EIO;
    }
    // The members change only after every check has passed, so a failed start leaves the VD as it
    // was.
    dev_path = rec.dev_name;
    started = true;
    // Creating the device counts as adding its disk, so a later add_disk() returns at once until
    // stop() clears the flag.
    disk_added = true;
    spdlog::info("DG{}: Start VD{} end", dg_id, vd_id);
    return 0;
}

int GPUNVMeDev::add_disk(const VDGroupView& group) {
    spdlog::debug("DG{}: Add disk VD{} start", dg_id, vd_id);
    if (disk_added) {
        spdlog::info("DG{}: VD{} already added disk", dg_id, vd_id);
        return 0;
    }
    // The same two group conditions as in start(), again answered with 0; `disk_added` stays
    // false, so a later call can try again.
    if (!ActiveDGState(group.state)) {
        spdlog::warn("DG{}: Cannot add disk VD{} due to DG state {}", dg_id, vd_id, DGStateToString(group.state));
        return 0;
    }
    if (group.flags & qrapi::DGF_ZERO_INIT) {
        spdlog::info("DG{}: Skip add disk VD{} due to DG ZERO_INIT. state {}", dg_id, vd_id,
                     DGStateToString(group.state));
        return 0;
    }
    // This request names the VD by its two ids; the size, ranges and identifiers stay zero.
    qorin_vd_ns_dev rec{};
    rec.dg_id = dg_id;
    rec.vd_id = vd_id;
    int rc = qorin_os_add_disk(handle, &rec);
    if (rc < 0) {
        spdlog::error("DG{}: Can not add disk VD{}: {}", dg_id, vd_id, rc);
        return rc;
    }
    disk_added = true;
    spdlog::info("DG{}: Add disk VD{} end", dg_id, vd_id);
    return 0;
}

int GPUNVMeDev::stop(bool quiet) {
    // `quiet` lowers this message to debug and drops the error line below; the return value is the
    // same.
    spdlog::log(quiet ? spdlog::level::debug : spdlog::level::info, "DG{}: Stop VD{} start", dg_id, vd_id);
    if (!started) {
        spdlog::warn("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    // The id packs both numbers: DG 2, VD 3 is (2 << 16) | 3 = 131075.
    int rc = qorin_os_destroy_vd(handle, static_cast<int>(dev_id));
    if (rc < 0) {
        if (!quiet) spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
        // State is left alone on failure: `started` stays true, so the stop can be asked again and
        // really reaches the kernel module.
        return rc;
    }
    // Cleared together with `started`, because an empty path is the sign of a VD without a device.
    dev_path.clear();
    started = false;
    disk_added = false;
    spdlog::info("DG{}: Stop VD{} end", dg_id, vd_id);
    return 0;
}

// Only asks and changes no member, so it can be repeated while waiting for the device to be let
// go.
int GPUNVMeDev::check() {
    spdlog::debug("DG{}: Checking VD{}", dg_id, vd_id);
    if (!started) {
        spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    return qorin_os_check_vd(handle, static_cast<int>(dev_id));
}

// Passes the transform position and flags to the kernel module; size and ranges are not part of
// this request. It does not look at `started` and logs nothing, so the caller has to handle the
// result.
int GPUNVMeDev::update() {
    qorin_vd_update_param param{};
    param.dg_id = dg_id;
    param.vd_id = vd_id;
    // Bit 3 reports a failed namespace table and is sent here but not by start(). A VD that is
    // transforming with a failed table, and has no stored transform flag, gives 4 | 8 = 12.
    param.flags = kernel_vd_flags(*this) | (ns_table_failed ? 1u << 3 : 0u);
    param.transformed_pos = transformed_pos;
    return qorin_os_vd_update(handle, &param);
}
