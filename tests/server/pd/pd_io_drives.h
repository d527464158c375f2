// Drive kinds of the internal-I/O tests: one whose transport answers what the test says and records
// the requests, and one on the block path over a regular file standing for the device.
#pragma once

#include "tests/server/pd/pd_fixture.h"

#include <deque>
#include <vector>

namespace pd_test {

class IoDrive : public TestDrive {
public:
    using TestDrive::TestDrive;

    int do_internal_io(qorin_internal_req& req) override {
        reqs.push_back(req);
        if (results.empty()) return 0;
        int rc = results.front();
        if (results.size() > 1) results.pop_front();
        return rc;
    }
    int dealloc(uint64_t offset, uint64_t length) override {
        record("dealloc " + std::to_string(offset) + " " + std::to_string(length));
        return dealloc_rc;
    }
    int do_reset() override {
        record("do_reset");
        if (reset_results.empty()) return 0;
        int rc = reset_results.front();
        reset_results.pop_front();
        return rc;
    }
    // The base bodies, not the recording ones of TestDrive.
    void hot_removed(PDRemoveMode mode) override { QorinPhysicalDrive::hot_removed(mode); }
    void hot_plugged() override { QorinPhysicalDrive::hot_plugged(); }
    void unset_foreign() override { QorinPhysicalDrive::unset_foreign(); }

    std::deque<int> results;  // of do_internal_io, the last one repeats
    std::deque<int> reset_results;
    int dealloc_rc = 0;
    std::vector<qorin_internal_req> reqs;
};

class FileDrive : public IoDrive {
public:
    using IoDrive::IoDrive;
    int do_internal_io(qorin_internal_req& req) override { return do_bdev_internal_io(&req); }
};

// An NVMe PCIe drive through the kernel module's requests.
class PciDrive : public IoDrive {
public:
    using IoDrive::IoDrive;
    int do_internal_io(qorin_internal_req& req) override { return do_pci_nvme_internal_io(req, true); }
    InternalIoRunner internal_io_runner() override { return pci_nvme_internal_io_runner(true); }
};

// A drive of kind D on a new record with `flags`, brought to its state.
template <typename D>
std::shared_ptr<D> kind_drive(QorinConfig& config, uint32_t flags, uint64_t nr_sects,
                              const std::string& guid = "nqn.test:io0", std::shared_ptr<QorinHandle> handle = nullptr,
                              qrapi::PhysicalDriveType type = qrapi::PDT_SCSI) {
    int id = config.create_pd_conf(guid, type, flags, 0, 20000);
    EXPECT_GE(id, 0);
    auto pd = std::make_shared<D>(std::move(handle), config.get_pd_conf(id));
    pd->nr_sects = nr_sects;
    pd->lba_shift = 12;
    pd->state_dirty = true;
    pd->revalidate_state(false);
    pd->calls.clear();
    return pd;
}

}  // namespace pd_test
