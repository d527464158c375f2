/*
 * Runs whole drive operations on a device path: query the lock state, unlock, revert, change
 * passwords, take ownership and verify a key. Operations with credentials first copy them into
 * records that wipe themselves, so an oversized key fails before the drive is touched. The device
 * is then opened with retries, the sed_ functions do the work, and their result becomes a negative
 * errno. Device holders are declared after the key records, so the device is released before the
 * keys are wiped.
 */
#include "common/opal/sed_ops.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t OPAL_ADMIN_SP_UID[8] = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t OPAL_LOCKING_SP_UID[8] = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02};
constexpr uint8_t OPAL_SID_UID[8] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06};
constexpr uint8_t OPAL_ADMIN1_UID[8] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01};
constexpr uint8_t OPAL_PSID_UID[8] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01};

// A credential in the library's record, wiped when the call is done.
class KeyRecord {
public:
    KeyRecord() { std::memset(&key_, 0, sizeof(key_)); }
    ~KeyRecord() {
        // The volatile writes keep the compiler from dropping the wipe as dead stores to an object
        // that is about to vanish.
        volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&key_);
        for (size_t k = 0; k < sizeof(key_); ++k) p[k] = 0;
    }
    KeyRecord(const KeyRecord&) = delete;
    KeyRecord& operator=(const KeyRecord&) = delete;
    // Copies the text by length; false when it is longer than the record holds.
    bool set(const std::string& text) {
        // SED_MAX_KEY_LEN must fit the one-byte length, or the cast below would truncate. An empty
        // text passes and gives len 0.
        if (text.size() > SED_MAX_KEY_LEN) return false;
        std::memcpy(key_.key, text.data(), text.size());
        key_.len = static_cast<uint8_t>(text.size());
        return true;
    }
    const sed_key* get() const { return &key_; }

private:
    sed_key key_;
};

// The device of one call, released on every path.
class SedDeviceHolder {
public:
    ~SedDeviceHolder() { release(); }
    // Clearing dev makes a second release harmless, so the device can be given back early and a
    // new one opened into the same holder.
    void release() {
        if (dev != nullptr) sed_deinit(dev);
        dev = nullptr;
    }
    sed_device* dev = nullptr;
};

// True when the drive's answer says it has no security commands (NVMe generic status Invalid
// Command Opcode, Invalid Field in Command, Invalid Namespace or Format).
bool no_security_support(int status) {
    if (status <= 0) return false;
    // Only the status code in the low byte is compared: 0x4002 gives 0x02, which counts as no
    // support.
    const int code = status & 0xFF;
    return code == 0x01 || code == 0x02 || code == 0x0B;
}

int session_check(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth) {
    sed_session s{};
    int rc = sed_start_session(dev, key, sp, auth, &s);
    // A credential passes only when the session also ends without error; after a failed start no
    // end is requested from here.
    if (rc == 0) rc = sed_end_session(dev, &s);
    return rc;
}

}  // namespace

int qorin_sed_status_to_errno(int status) {
    // Negative values are errnos already and pass through, so -EINVAL stays -EINVAL, while status
    // 1 becomes -EPERM and 137 becomes -EIO.
    if (status < 0) return status;
    switch (status) {
    case 0: return 0;
    case 1: return -EPERM;     // NOT_AUTHORIZED
    case 3: return -EBUSY;     // SP_BUSY
    case 7: return -ENOENT;    // NO_SESSIONS_AVAILABLE
    case 8: return -EEXIST;    // UNIQUENESS_CONFLICT
    case 9:                    // INSUFFICIENT_SPACE
    case 10: return -ENOMEM;   // INSUFFICIENT_ROWS
    case 11:
    case 12:                   // INVALID_PARAMETER
    case 13: return -EINVAL;
    case 18: return -ERANGE;   // AUTHORITY_LOCKED_OUT
    default: return -EIO;      // OBSOLETE, SP_FAILED/DISABLED/FROZEN, TPER_MALFUNCTION, FAIL, malformed, transport
    }
}

int qorin_sed_init(sed_device** dev, const std::string& path) {
    int rc = 0;
    for (int attempt = 1; attempt <= QORIN_SED_INIT_ATTEMPTS; ++attempt) {
        rc = sed_init(dev, path.c_str(), false);
        if (rc == 0) return 0;
        // Asking again would not change this answer, so the remaining attempts are skipped.
        if (no_security_support(rc)) {
            spdlog::debug("{} does not support Security OP", path);
            return -EOPNOTSUPP;
        }
        if (attempt == QORIN_SED_INIT_ATTEMPTS) {
            spdlog::error("{}: Failed to initialize {}: rc = {}, exceed maximum retry", "qorin_sed_init", path, rc);
            break;
        }
        spdlog::warn("{}: Retry initializing {}: rc = {}. retry = {}", "qorin_sed_init", path, rc, attempt);
        opal_platform().sleep_us(QORIN_SED_INIT_RETRY_US);
    }
    return qorin_sed_status_to_errno(rc);
}

int qorin_os_sed_locked(const std::string& path, bool& locked) {
    SedDeviceHolder d;
    int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) return rc;
    sed_opal_device_discovery info;
    rc = sed_dev_discovery(d.dev, &info);
    if (rc != 0) return qorin_sed_status_to_errno(rc);
    const uint8_t bits = info.level0.features[OPAL_FEAT_LOCKING].data[0];
    // Set before the support bit is checked, so the value counts only when 0 is returned; earlier
    // failures leave it untouched.
    locked = (bits & OPAL_LOCKED) != 0;
    return (bits & OPAL_LOCKING_SUPPORTED) ? 0 : -EOPNOTSUPP;
}

int qorin_os_sed_unlock(const std::string& path, const std::string& key) {
    KeyRecord k;
    // The same errno as for a key the drive refuses with NOT_AUTHORIZED.
    if (!k.set(key)) return -EPERM;
    SedDeviceHolder d;
    const int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) return rc;
    return qorin_sed_status_to_errno(sed_lock_unlock(d.dev, k.get(), OPAL_ADMIN1_UID, 0, false, 4));
}

int qorin_os_sed_revert(const std::string& path, const std::string& sid_key) {
    KeyRecord k;
    if (!k.set(sid_key)) return -EPERM;
    SedDeviceHolder d;
    int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) return rc;
    rc = sed_revert(d.dev, k.get(), OPAL_ADMIN_SP_UID, OPAL_SID_UID, OPAL_ADMIN_SP_UID);
    // The log keeps the raw status, which the errno returned below no longer shows.
    if (rc != 0) spdlog::error("Failed to do SED revert with SID for {}: {}", path, rc);
    return qorin_sed_status_to_errno(rc);
}

int qorin_os_sed_set_password(const std::string& path, const std::string& old_key, const std::string& new_key) {
    KeyRecord old_k, new_k;
    if (!old_k.set(old_key) || !new_k.set(new_key)) return -EPERM;
    SedDeviceHolder d;
    int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) {
        spdlog::error("Failed to initialize SED for {}: {}", path, rc);
        return rc;
    }
    // SID and Admin1 have to share one password, since qorin_os_sed_verify_key tests a single key
    // against both. The two changes are separate calls, so the second can fail after the first
    // took effect.
    rc = sed_set_password(d.dev, OPAL_ADMIN_SP_UID, OPAL_SID_UID, old_k.get(), OPAL_SID_UID, new_k.get());
    if (rc != 0) {
        spdlog::error("Failed to set SED SID key for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    rc = sed_set_password(d.dev, OPAL_LOCKING_SP_UID, OPAL_ADMIN1_UID, old_k.get(), OPAL_ADMIN1_UID, new_k.get());
    if (rc == 0) return 0;
    spdlog::error("Set SED SID key successfully, but failed to set {} SED admin1 key, trying to restore original SED "
                  "SID key",
                  path);
    // SID already has the new key, so that key authorises the way back. When changing A to B, SID
    // is now B and Admin1 still A, and this sets SID to A again. The caller gets the Admin1
    // failure whether or not the restore works.
    if (sed_set_password(d.dev, OPAL_ADMIN_SP_UID, OPAL_SID_UID, new_k.get(), OPAL_SID_UID, old_k.get()) != 0)
        spdlog::error("Failed to restore SED SID key for {}: {}", path, rc);
    return qorin_sed_status_to_errno(rc);
}

int qorin_os_sed_take_ownership(const std::string& path, const std::string& psid, const std::string& sid_key,
                                const std::string& new_key) {
    KeyRecord psid_k, sid_k, new_k;
    if (!psid_k.set(psid) || !sid_k.set(sid_key) || !new_k.set(new_key)) return -EPERM;
    SedDeviceHolder d;
    int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) {
        spdlog::error("Failed to initialize SED for {}: {}", path, rc);
        return rc;
    }
    // The PSID wins when both are given. With both empty no revert is done, and the drive must
    // accept ownership as it stands.
    if (!psid.empty() || !sid_key.empty()) {
        if (!psid.empty()) {
            rc = sed_revert(d.dev, psid_k.get(), OPAL_ADMIN_SP_UID, OPAL_PSID_UID, OPAL_ADMIN_SP_UID);
            if (rc != 0) spdlog::error("Failed to do SED revert with PSID for {}: {}", path, rc);
        } else {
            rc = sed_revert(d.dev, sid_k.get(), OPAL_ADMIN_SP_UID, OPAL_SID_UID, OPAL_ADMIN_SP_UID);
            if (rc != 0) spdlog::error("Failed to do SED revert with SID for {}: {}", path, rc);
        }
        if (rc != 0) return qorin_sed_status_to_errno(rc);
        // A revert resets the drive's TCG state: open it afresh.
        d.release();
        // If this fails, the drive stays reverted and the new key has not been set.
        rc = qorin_sed_init(&d.dev, path);
        if (rc != 0) {
            spdlog::error("Failed to re-initialize SED for {} after revert: {}", path, rc);
            return rc;
        }
    }
    // From here each step builds on the one before: ownership is taken with the new key,
    // activation then presents it as SID, and the range setup uses it again. Nothing is rolled
    // back, so a failure leaves the earlier steps in force.
    rc = sed_take_ownership(d.dev, new_k.get());
    if (rc != 0) {
        spdlog::error("Failed to take ownership for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    rc = sed_activate_sp(d.dev, new_k.get(), OPAL_ADMIN_SP_UID, OPAL_SID_UID, OPAL_LOCKING_SP_UID, nullptr, 255,
                         nullptr);
    if (rc != 0) {
        spdlog::error("Failed to activate sp for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    rc = sed_setup_global_range(d.dev, new_k.get(), 1, 1);
    if (rc != 0) {
        spdlog::error("Failed to setup global lock range for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    return 0;
}

int qorin_os_sed_verify_key(const std::string& path, const std::string& key) {
    KeyRecord k;
    if (!k.set(key)) return -EPERM;
    SedDeviceHolder d;
    int rc = qorin_sed_init(&d.dev, path);
    if (rc != 0) {
        spdlog::error("Failed to initialize SED for {}: {}", path, rc);
        return rc;
    }
    // SID is tried first and a failure ends the check, so Admin1 sees an attempt only after SID
    // accepted the key.
    rc = session_check(d.dev, k.get(), OPAL_ADMIN_SP_UID, OPAL_SID_UID);
    if (rc != 0) {
        spdlog::error("Verify SED SID password failed for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    rc = session_check(d.dev, k.get(), OPAL_LOCKING_SP_UID, OPAL_ADMIN1_UID);
    if (rc != 0) {
        spdlog::error("Verify SED ADMIN1 password failed for {}: {}", path, rc);
        return qorin_sed_status_to_errno(rc);
    }
    return 0;
}
