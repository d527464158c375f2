/*
 * Answers the virtual-drive calls from maps keyed by device id, with an empty node file on disk
 * for each started drive. Tests arm a busy state or a failure beforehand, and the later start,
 * check or stop looks it up, whether or not that drive was ever started. One mutex guards every
 * map and the start counter.
 */
#include "tests/support/recording_block_layer.h"

#include "common/kmod/qorin_drive_records.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

RecordingBlockLayer::RecordingBlockLayer(std::string machine_root) : root(std::move(machine_root)) {}

// Returns a copy, so the caller can go on reading it after the lock is released while other
// threads update or stop the drive.
std::optional<RecordingBlockLayer::Vd> RecordingBlockLayer::vd(uint32_t dev_id) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = vds.find(dev_id);
    if (it == vds.end()) return std::nullopt;
    return it->second;
}

size_t RecordingBlockLayer::started_count() const {
    std::lock_guard<std::mutex> g(lock);
    return vds.size();
}

int RecordingBlockLayer::start_requests() const {
    std::lock_guard<std::mutex> g(lock);
    return starts;
}

void RecordingBlockLayer::set_busy(uint32_t dev_id, bool on) {
    std::lock_guard<std::mutex> g(lock);
    busy[dev_id] = on;
}

// A second call for the same id replaces both the error and the count still left; a count of 0
// disarms it.
void RecordingBlockLayer::fail_stop(uint32_t dev_id, int error, int count) {
    std::lock_guard<std::mutex> g(lock);
    stop_failures[dev_id] = {error, count};
}

void RecordingBlockLayer::fail_start(uint32_t dev_id, int error) {
    std::lock_guard<std::mutex> g(lock);
    start_failures[dev_id] = error;
}

int RecordingBlockLayer::update_vd(int dg, int vd_id, uint32_t flags, uint64_t transformed_pos) {
    std::lock_guard<std::mutex> g(lock);
    auto it = vds.find(qorin_vd_dev_id(dg, vd_id));
    if (it == vds.end()) return -ENODEV;
    it->second.flags = flags;
    it->second.transformed_pos = transformed_pos;
    ++it->second.updates;
    return 0;
}

int RecordingBlockLayer::start_vd(const KmodVdStart& start) {
    std::lock_guard<std::mutex> g(lock);
    ++starts;
    // An armed failure is used up by one start: the attempt is counted, but no record or node file
    // is made.
    if (auto f = start_failures.find(qorin_vd_dev_id(start.dg_id, start.vd_id)); f != start_failures.end()) {
        const int error = f->second;
        start_failures.erase(f);
        return error;
    }
    Vd v;
    v.dg_id = start.dg_id;
    v.vd_id = start.vd_id;
    v.block_num = start.block_num;
    v.flags = start.flags;
    v.dev_name = start.dev_name;
    v.ranges.assign(start.ranges, start.ranges + start.range_nr);
    if (start.nguid != nullptr) std::memcpy(v.nguid.data(), start.nguid, v.nguid.size());
    if (start.eui64 != nullptr) std::memcpy(v.eui64.data(), start.eui64, v.eui64.size());
    v.transformed_pos = start.transformed_pos;
    // Joined as strings, because the path operator / would drop the root in front of an absolute
    // device name.
    const std::filesystem::path node = root + v.dev_name;
    std::error_code ec;
    std::filesystem::create_directories(node.parent_path(), ec);
    // A folder that could not be made shows up here as a failed open. The record is stored only
    // afterwards, so -EIO leaves none behind.
    if (!std::ofstream(node)) return -EIO;
    vds[qorin_vd_dev_id(start.dg_id, start.vd_id)] = std::move(v);
    return 0;
}

int RecordingBlockLayer::check_vd(uint32_t dev_id) {
    std::lock_guard<std::mutex> g(lock);
    auto it = busy.find(dev_id);
    return it != busy.end() && it->second ? -EBUSY : 0;
}

int RecordingBlockLayer::stop_vd(uint32_t dev_id) {
    std::lock_guard<std::mutex> g(lock);
    // A failed stop keeps the record and the node file, so with a count of 2 the third stop
    // removes them.
    if (auto f = stop_failures.find(dev_id); f != stop_failures.end() && f->second.second > 0) {
        --f->second.second;
        return f->second.first;
    }
    auto it = vds.find(dev_id);
    if (it != vds.end()) {
        std::error_code ec;
        std::filesystem::remove(root + it->second.dev_name, ec);
        vds.erase(it);
    }
    // Stopping a drive that is not started succeeds too.
    return 0;
}
