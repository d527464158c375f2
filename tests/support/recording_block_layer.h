// A block layer for the in-process kernel-module stand-in that moves no data: it records every
// started virtual drive as the module received it, makes the device's node file under the machine
// root (later users of the device, such as the nvmet stand-in, look for it), answers the check
// with a busy state and the destroy with failures that a test sets.
#pragma once

#include "sim/kmod/kmod_seams.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RecordingBlockLayer final : public KmodBlockLayer {
public:
    struct Vd {
        int dg_id = -1;
        int vd_id = -1;
        uint64_t block_num = 0;
        uint32_t flags = 0;
        std::string dev_name;  // machine path
        std::vector<qorin_vd_range> ranges;
        std::array<uint8_t, 16> nguid{};
        std::array<uint8_t, 8> eui64{};
        uint64_t transformed_pos = 0;
        int updates = 0;  // update requests received
    };

    // Node files go under `root` (the machine root).
    explicit RecordingBlockLayer(std::string root);

    // The started VD with device id `dev_id` (group << 16 | VD), if any.
    std::optional<Vd> vd(uint32_t dev_id) const;
    size_t started_count() const;
    int start_requests() const;
    // The check of `dev_id` answers -EBUSY while set.
    void set_busy(uint32_t dev_id, bool busy);
    // The next `count` destroys of `dev_id` fail with `error` (a negative errno).
    void fail_stop(uint32_t dev_id, int error, int count = 1);
    // The next start of `dev_id` fails with `error` (a negative errno).
    void fail_start(uint32_t dev_id, int error);

    int update_vd(int dg, int vd, uint32_t flags, uint64_t transformed_pos) override;
    int start_vd(const KmodVdStart& vd) override;
    int check_vd(uint32_t vd_dev_id) override;
    int stop_vd(uint32_t vd_dev_id) override;

private:
    const std::string root;
    mutable std::mutex lock;  // the stand-in calls under its own lock, tests read from theirs
    std::map<uint32_t, Vd> vds;
    std::map<uint32_t, bool> busy;
    std::map<uint32_t, std::pair<int, int>> stop_failures;  // error, remaining count
    std::map<uint32_t, int> start_failures;
    int starts = 0;
};
