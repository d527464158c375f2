// What the configuration tests share: a machine root with /etc, a fresh shutdown cleaner (so every
// test starts without a configuration), a recorder in place of the daemon's SIGTERM, file helpers
// and a drive that records the configuration copies written to it.
#pragma once

#include "server/config/meta_config_drive.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_version.h"

#include "common/kmod/qorin_daemon_process.h"
#include "common/base/qorin_os_files.h"

#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/gate.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

namespace config_test {

// A drive as the configuration writer sees it; remembers every copy written to it and every result
// settled for it.
struct FakeDrive {
    int pd_id = 0;
    qrapi::PhysicalDriveType pd_type = qrapi::PDT_NVME_PCI;
    uint32_t flags = 0;
    uint32_t transient_flags = 0;
    qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE;
    int result = 0;  // what its metadata write returns
    // A failed copy takes the drive out of service (MISSING), as a transport error does a drive
    // that went; otherwise it stays, as after the daemon's own failures (-12, -22).
    bool taken_out_by_failure = false;
    uint64_t life = 1;                // raised by a test for a drive that went and came back
    std::vector<std::string> copies;  // header + payload of each write
    std::vector<int> settled;         // the results the writer settled on this life, in order
    std::atomic<int> written{0};      // copies written so far, readable while a copy runs
    std::atomic<int> answered{0};     // writes that returned, failed ones included
    Gate* hang = nullptr;  // a hung drive: its write waits until the gate opens
};

inline MetaConfigDrive meta_config_drive(const std::shared_ptr<FakeDrive>& d) {
    MetaConfigDrive view;
    view.pd_id = d->pd_id;
    view.guid = "drive-" + std::to_string(d->pd_id);
    view.pd_type = d->pd_type;
    view.flags = d->flags;
    view.transient_flags = d->transient_flags;
    view.state = d->state;
    view.life = d->life;
    view.prepare_copy = [d](const qorin_meta_config_hdr& hdr, std::shared_ptr<const std::string> payload) {
        MetaConfigCopy copy;
        copy.life = d->life;
        const int result = d->result;
        // Holds the drive as a test's record of what reached it; the writer must not rely on that.
        copy.write = [d, hdr, payload, result] {
            if (d->hang != nullptr) d->hang->arrive_and_wait();
            if (result >= 0) {
                d->copies.push_back(std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr) + *payload);
                ++d->written;
            }
            ++d->answered;
            return MetaConfigCopyResult{result, 0, result < 0};
        };
        return copy;
    };
    view.settle_copy = [d](const MetaConfigCopy& copy, const MetaConfigCopyResult& result) {
        if (copy.life == d->life && ExistedPDState(d->state)) {
            d->settled.push_back(result.rc);
            if (result.rc < 0 && d->taken_out_by_failure) {
                d->state = qrapi::PDS_MISSING;
                ++d->life;
            }
        }
        return meta_config_copy_eligible(d->pd_type, d->flags, d->state);
    };
    return view;
}

using Drives = std::vector<std::shared_ptr<FakeDrive>>;

// Waits until `n` of the drive's writes returned (a copy that outlasted its write); the bound
// guards a hang only.
inline void wait_answered(const FakeDrive& d, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.answered.load() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(d.answered.load(), n);
}

inline std::shared_ptr<FakeDrive> drive(int id, qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE) {
    auto d = std::make_shared<FakeDrive>();
    d->pd_id = id;
    d->state = state;
    return d;
}

// A stored configuration of the running layout and version.
inline qrapi::QorinConfig current_message(uint64_t epoch) {
    qrapi::QorinConfig c;
    c.set_config_ver(QorinConfig::config_version);
    c.set_config_epoch(epoch);
    c.set_qorin_ver(qorin_running_version());
    c.set_uuid_low(0x2000000000000001);
    c.set_uuid_high(0x2000000000000002);
    return c;
}

// The configuration file's form: the 4 KiB header and the serialized message.
inline std::string file_form(const qrapi::QorinConfig& c) {
    std::string payload = c.SerializeAsString();
    qorin_meta_config_hdr hdr;
    hdr.init(c.config_ver(), c.config_epoch(), payload.size(), qorin_meta_crc(payload.data(), payload.size()));
    return std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr) + payload;
}

// Splits a file or drive copy into its header and the message it carries; false when the header
// or the payload does not check.
inline bool parse_copy(const std::string& bytes, qorin_meta_config_hdr& hdr, qrapi::QorinConfig& out) {
    if (bytes.size() < sizeof hdr) return false;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    std::string payload = bytes.substr(sizeof hdr);
    return qorin_meta_has_magic(hdr) && qorin_meta_check_crc(hdr) == 0 && qorin_meta_check_payload(hdr, payload) == 0 &&
           hdr.payload_size == payload.size() && out.ParseFromString(payload);
}

class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        std::filesystem::create_directories(root.path() + "/etc");
        qorin_set_stop_service_hook([this] { ++stops; });
    }
    void TearDown() override { qorin_set_stop_service_hook(nullptr); }

    std::string path() const { return root.path() + "/etc/qorin.conf"; }
    void put_file(const std::string& bytes) const {
        ASSERT_EQ(qorin_os_write(path(), bytes, false, true, 0600), 0);
    }
    std::string file() const {
        std::string out;
        return qorin_os_read(path(), out, false, false) == 0 ? out : "<missing>";
    }
    ino_t inode() const {
        struct stat st {};
        return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    unsigned mode() const {
        struct stat st {};
        return ::stat(path().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The stored message in the file, or nothing when it does not check.
    bool file_message(qrapi::QorinConfig& out) const {
        qorin_meta_config_hdr hdr;
        return parse_copy(file(), hdr, out);
    }
    // A fresh start: the shutdown clean-ups drop the configuration, the next access loads the file.
    std::shared_ptr<QorinConfig> reload() {
        cleaner.restart();
        return QorinConfig::get_instance();
    }

    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
    std::atomic<int> stops{0};
};

}  // namespace config_test
