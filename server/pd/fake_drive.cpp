/*
 * Sets up a drive that exists only as a record: the constructor fills in its size, path and queue
 * geometry, and no device is opened.
 */
#include "server/pd/fake_drive.h"

#include "server/pd/drive_dealloc.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

FakeDrive::FakeDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {
    instance = pd_id;
    dev_path = "qorindev:fake" + std::to_string(pd_id);
    model = "QORIN_Fake_PD";
    // A restriction of 0 or above the maximum is ignored and gives the full size. One within range
    // is rounded down to 8 sectors, so 1003 becomes 1000.
    const bool restricted = restricted_nr_sects >= 1 && restricted_nr_sects <= FAKE_MAX_SECTS;
    nr_sects = restricted ? restricted_nr_sects & ~uint64_t{7} : FAKE_MAX_SECTS;
    nrq = 64;
    qlen = 9;
    lba_shift = 9;
    state_dirty = true;
}

FakeDrive::~FakeDrive() { spdlog::info("PD{} destroyed", pd_id); }

void FakeDrive::hot_plugged() { qorin_bugcheck("hot_plugged", __LINE__); }

int FakeDrive::dealloc(uint64_t, uint64_t) { return dealloc_fake(*this); }
