// The drive kind of the tests: every operation a kind must provide records its call; bring-up
// takes the instance and device path it is given.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <string>
#include <utility>
#include <vector>

class TestDrive : public QorinPhysicalDrive {
public:
    using QorinPhysicalDrive::QorinPhysicalDrive;

    int get_numa_node() override { return record("get_numa_node"), 0; }
    // Like the fake kind, no metadata check reads the drive unless a test turns this off.
    bool is_fake() const override { return fake; }
    bool is_hdd() const override { return false; }
    void hot_plugged() override { record("hot_plugged"); }
    void hot_removed(PDRemoveMode mode) override { record("hot_removed " + std::to_string(mode)); }
    int handle_lba_alert(bool) override { return record("handle_lba_alert"), 0; }
    int dealloc(uint64_t, uint64_t) override { return record("dealloc"), 0; }
    int check_resv_status() override { return record("check_resv_status"), resv_result; }
    int check_smart_status() override { return record("check_smart_status"), smart_result; }
    int debug_io_pause_on(uint8_t op, uint64_t slba, uint64_t nlb) override {
        return record("debug_io_pause_on " + std::to_string(op) + " " + std::to_string(slba) + " " +
                      std::to_string(nlb)),
               pause_result;
    }
    int debug_io_pause_off() override { return record("debug_io_pause_off"), pause_result; }
    void unset_foreign() override { record("unset_foreign"); }
    void do_offline() override { record("do_offline"); }
    void withdraw() override { record("withdraw"); }
    int do_init() override {
        record("do_init");
        instance = init_instance;
        dev_path = init_dev_path;
        state_dirty = true;
        return 0;
    }
    int post_init(bool check, bool rewrite) override {
        record(std::string("post_init ") + (check ? "check" : "-") + (rewrite ? " rewrite" : " -"));
        return QorinPhysicalDrive::post_init(check, rewrite);
    }
    int do_internal_io(qorin_internal_req&) override { return record("do_internal_io"), 0; }
    int do_resv_check(resv_check_t, uint64_t&) override { return record("do_resv_check"), 0; }
    int do_resv_acquire(uint64_t) override { return record("do_resv_acquire"), 0; }
    int do_resv_release() override { return record("do_resv_release"), 0; }
    int do_resv_register() override { return record("do_resv_register"), 0; }
    void do_resv_unregister() override { record("do_resv_unregister"); }

    void record(const std::string& call) const { calls.push_back(call); }

    bool fake = true;
    int init_instance = -1;
    std::string init_dev_path = "/dev/test0";
    // What the periodic health checks answer (1: the drive changed).
    int resv_result = 0;
    int smart_result = 0;
    // What the debug I/O pause and resume answer (-95: a kind without them).
    int pause_result = 0;
    mutable std::vector<std::string> calls;
};


// `factory` builds the drives of `type` while alive; the row it replaced, if any, comes back after.
class ScopedDriveKind {
public:
    ScopedDriveKind(qrapi::PhysicalDriveType type, QorinPhysicalDrive::KindFactory factory)
        : type_(type), saved_(QorinPhysicalDrive::kinds()[type]) {
        QorinPhysicalDrive::kinds()[type] = std::move(factory);
    }
    ~ScopedDriveKind() {
        if (saved_)
            QorinPhysicalDrive::kinds()[type_] = saved_;
        else
            QorinPhysicalDrive::kinds().erase(type_);
    }
    ScopedDriveKind(const ScopedDriveKind&) = delete;
    ScopedDriveKind& operator=(const ScopedDriveKind&) = delete;

private:
    qrapi::PhysicalDriveType type_;
    QorinPhysicalDrive::KindFactory saved_;
};
