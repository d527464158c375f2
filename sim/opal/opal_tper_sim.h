// A simulated TCG Opal 2 TPer behind the SED library's transport interface. One session at a time;
// the Admin SP is always active, the Locking SP starts Manufactured-Inactive; Revert (as SID or
// PSID) returns the drive to that factory state and counts a cryptographic erase.
#pragma once

#include "common/opal/opal_transport.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OpalTperSim : public OpalTransport {
public:
    struct Config {
        std::string msid = "MSID-FACTORY-0001";
        std::string psid = "PSID-LABEL-0001";
        uint16_t base_comid = 0x07FE;
        uint32_t max_com_packet = 4096;  // reported MaxComPacketSize
        bool report_max_com_packet = true;
        bool locking_supported = true;
        uint32_t max_ranges = 8;
        uint32_t datastore_size = 8192;
    };
    struct Range {
        uint64_t start = 0;
        uint64_t length = 0;
        bool read_lock_enabled = false;
        bool write_lock_enabled = false;
        bool read_locked = false;
        bool write_locked = false;
    };
    // One method call or control payload that reached the TPer.
    struct Call {
        std::array<uint8_t, 8> invoking{};
        std::array<uint8_t, 8> method{};
        bool end_of_session = false;
    };

    OpalTperSim() : OpalTperSim(Config{}) {}
    explicit OpalTperSim(const Config& config);

    int security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) override;
    int security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) override;

    // A transport handle on this TPer for one opened device (the TPer must outlive it).
    std::unique_ptr<OpalTransport> connect();

    // --- faults ---
    // The next `count` Security Send / Receive calls fail with this NVMe status (or errno).
    void fail_transport(int count, int status);
    // Every call fails with NVMe Invalid Command Opcode, as on a drive without security commands.
    void set_unsupported(bool unsupported);
    // The next `count` calls of the method (8-byte UID) answer this TCG status without acting.
    void fail_method(const uint8_t* method_uid, uint8_t status, int count = 1);
    // The next `count` receives report outstanding data without a minimum transfer.
    void report_outstanding(int count);
    // The next answer's SubPacket payload is replaced by these bytes (and its length by `length`,
    // when given, which may exceed the bytes).
    void replace_next_payload(std::vector<uint8_t> payload, int64_t claimed_length = -1);
    // The next SyncSession carries this TPer session number.
    void force_next_tsn(uint32_t tsn);
    // A power cycle: sessions end and lock-enabled ranges lock.
    void power_cycle();

    // --- state for assertions ---
    std::string sid_pin() const;
    std::string admin1_pin() const;
    bool locking_sp_active() const;
    Range range(uint32_t n) const;
    int erase_count() const;
    bool session_open() const;
    std::vector<Call> calls() const;
    void clear_calls();
    int receives() const;
    int sends() const;
    bool block_sid_issued() const;

    struct Item;  // one value of the request stream (defined with the reader)

private:
    void handle_payload(const uint8_t* payload, size_t length, uint32_t tsn, uint32_t hsn);
    void handle_method(const std::vector<Item>& items, uint32_t tsn, uint32_t hsn);
    std::vector<uint8_t> level0() const;
    void factory_reset();
    void queue_answer(const std::vector<uint8_t>& payload, uint32_t tsn, uint32_t hsn);

    mutable std::mutex mutex_;
    Config config_;
    // Factory and owned state.
    std::string sid_pin_;
    std::map<uint8_t, std::string> locking_admin_pins_;  // Admin1..4 of the Locking SP
    std::map<uint8_t, std::string> user_pins_;
    std::map<uint8_t, bool> user_enabled_;
    bool locking_sp_active_ = false;
    std::vector<Range> ranges_;
    bool mbr_enable_ = false;
    bool mbr_done_ = false;
    std::vector<uint8_t> datastore_;
    int erase_count_ = 0;
    bool block_sid_ = false;
    // Session.
    bool session_open_ = false;
    std::array<uint8_t, 8> session_sp_{};
    std::array<uint8_t, 8> session_auth_{};
    uint32_t session_tsn_ = 0;
    uint32_t session_hsn_ = 0;
    uint32_t next_tsn_ = 0x1001;
    uint32_t forced_tsn_ = 0;
    // Answers and faults.
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> stack_reset_answer_;
    int fail_count_ = 0;
    int fail_status_ = 0;
    bool unsupported_ = false;
    std::map<std::array<uint8_t, 8>, std::pair<uint8_t, int>> method_faults_;
    int outstanding_ = 0;
    bool replace_pending_ = false;
    std::vector<uint8_t> replacement_;
    int64_t replacement_length_ = -1;
    std::vector<Call> calls_;
    int receives_ = 0;
    int sends_ = 0;
};
