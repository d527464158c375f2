/*
 * Checks, takes, releases and registers for NVMe reservations, either with raw commands through
 * the kernel module or with platform calls on the device node. A check fetches the drive's report
 * into a fixed buffer and walks the registrant entries. Its answer is a key: zero when there is
 * nothing to preempt or replace, otherwise the foreign holder's key or this host's outdated one.
 * Registration depends on that answer, so it runs the check before it sends its command, and where
 * it sets a host identifier it does so before the check.
 */
#include "server/pd/reservation_commands.h"

#include "server/config/qorin_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"
#include "common/base/text_utils.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_le_fields.h"

#include <endian.h>
#include <spdlog/spdlog.h>

#include <cstring>

namespace {

// Report header fields.
uint8_t report_rtype(const uint8_t* buf) { return buf[4]; }

// The registrant entries to walk: those REGCTL announces, bounded by what the buffer holds, so an
// entry past its end is never read.
size_t entries_to_walk(const QorinPhysicalDrive& pd, const uint8_t* buf, bool extended) {
    // The count is the little-endian 16-bit value in bytes 5 and 6, straight after the type byte.
    // If a standard report announces 200, the walk is cut to 169 entries, which end at byte 24 +
    // 169 * 24 = 4080 of the 4096.
    const size_t announced = nvme_le16_at(buf + 5);
    const size_t room = extended ? RESV_EXT_ENTRIES_MAX : RESV_STD_ENTRIES_MAX;
    if (announced <= room) return announced;
    spdlog::warn("PD{}: reservation report announces {} registrants, only the {} that fit in {} bytes are read",
                 pd.pd_id, announced, room, RESV_REPORT_BYTES);
    return room;
}

// The command data: keys little-endian, one after the other.
struct KeyPair {
    // Our own key, except when registering: then it is the key the drive has now, or 0 if there is
    // none to replace.
    uint64_t first;
    // The key to preempt when acquiring, the new key when registering. A release passes a length
    // of 8, so the drive is not given this half.
    uint64_t second;
};

// The request starts zeroed, so command fields not set here go out as 0. It stores only the
// address of `data`, so the buffer must live until the passthrough call has returned.
qorin_pd_passthru_req passthru_req(const QorinPhysicalDrive& pd, uint8_t opcode, int32_t xfer_dir, void* data,
                                   uint32_t len, uint32_t cdw10) {
    qorin_pd_passthru_req req{};
    req.instance = pd.instance;
    req.const_2 = xfer_dir;
    req.cmd.opcode = opcode;
    req.cmd.nsid = pd.get_active_nsid();
    req.cmd.addr = reinterpret_cast<uint64_t>(data);
    req.cmd.data_len = len;
    req.cmd.cdw10 = cdw10;
    req.cmd.timeout_ms = RESV_PASSTHRU_TIMEOUT_MS;
    return req;
}

int send_keys(QorinPhysicalDrive& pd, uint8_t opcode, uint32_t cdw10, uint64_t first, uint64_t second, uint32_t len) {
    KeyPair keys{htole64(first), htole64(second)};
    qorin_pd_passthru_req req = passthru_req(pd, opcode, PASSTHRU_TO_DRIVE, &keys, len, cdw10);
    return qorin_os_nvme_cmd_passthru(pd.handle, &req);
}

// The standard-form walk that the passthrough and MD kinds share; `dev` is empty for the
// passthrough form, whose debug line names no device and prints decimal values.
void walk_standard(const QorinPhysicalDrive& pd, const uint8_t* buf, QorinPhysicalDrive::resv_check_t question,
                   uint64_t my_host, uint64_t my_key, const std::string* dev, uint64_t& key) {
    const uint8_t rtype = report_rtype(buf);
    const size_t n = entries_to_walk(pd, buf, false);
    for (size_t i = 0; i < n; ++i) {
        // Entry 2 starts at 24 + 2 * 24 = 72, which puts its status at byte 74, its host
        // identifier at 80 and its key at 88.
        const uint8_t* e = buf + RESV_STD_HEADER + i * RESV_STD_ENTRY;
        const uint8_t rcsts = e[2];
        const uint64_t host = nvme_le64_at(e + 8), rkey = nvme_le64_at(e + 16);
        if (dev == nullptr)
            spdlog::debug("{}: rcsts={}, rtype={}, hostid={}, myhostid={} rkey={} myrkey={}", "do_resv_check", rcsts,
                          rtype, host, my_host, rkey, my_key);
        else
            spdlog::debug("{}: dev={}, rcsts={}, rtype={}, hostid=0x{:x}, myhostid=0x{:x} rkey=0x{:x} myrkey=0x{:x}",
                          "do_resv_check", *dev, rcsts, rtype, host, my_host, rkey, my_key);
        // Only our own entry matters here, and `key` is written only if the registered key differs
        // from ours. Not registered and registered with the right key therefore both leave the
        // caller's 0 in place.
        if (question == QorinPhysicalDrive::RCT_MY_KEY) {
            if (host != my_host) continue;
            if (rkey != my_key) key = rkey;
            return;
        }
        // The walk knows two questions. A further value of the enum would stop here at the first
        // entry, so it needs its own branch above.
        if (question != QorinPhysicalDrive::RCT_HOLDER) BUGCHECK();
        // Bit 0 of the status marks the holder; hosts that are merely registered are passed over.
        if (!(rcsts & 1)) continue;
        if (host != my_host) {
            spdlog::warn("PD{}: Reservation conflict, held by {} rkey {}", pd.pd_id, host, rkey);
            key = rkey;
        }
        // The first holder settles the question. If it is this host, `key` stays 0, meaning no
        // conflict.
        return;
    }
}

}  // namespace

std::string resv_host_id_text(const uint8_t* bytes16) {
    // The uuid text prints the low word's bytes first, in memory order.
    uint64_t low, high;
    // Copied rather than cast, so the source needs no 8-byte alignment.
    std::memcpy(&low, bytes16, 8);
    std::memcpy(&high, bytes16 + 8, 8);
    return qorinutils::uuid_string(le64toh(low), le64toh(high));
}

int resv_passthru_check(QorinPhysicalDrive& pd, QorinPhysicalDrive::resv_check_t question, uint64_t& key) {
    key = 0;
    // Zeroed, so bytes the command leaves unwritten read as no reservation type and no
    // registrants.
    alignas(8) uint8_t buf[RESV_REPORT_BYTES] = {};
    qorin_pd_passthru_req req =
        passthru_req(pd, NVME_OP_RESV_REPORT, PASSTHRU_FROM_DRIVE, buf, RESV_REPORT_BYTES, RESV_REPORT_NUMD);
    if (int rc = qorin_os_nvme_cmd_passthru(pd.handle, &req); rc < 0) return rc;
    // Type 0 means nobody holds a reservation, which already answers the holder question. The
    // other question still needs the walk, because a host can be registered while no reservation
    // exists.
    if (question == QorinPhysicalDrive::RCT_HOLDER && report_rtype(buf) == 0) return 0;
    // The pair is host identifier first, key second; the calls that need just the key take
    // `.second`.
    const auto [my_host, my_key] = pd.config->uuid();
    walk_standard(pd, buf, question, my_host, my_key, nullptr, key);
    return 0;
}

// With a nonzero `preempt_key` cdw10 becomes 0x101, preempting the owner of that key; with 0 it is
// 0x100, a plain acquire. Both ask for the write-exclusive type.
int resv_passthru_acquire(QorinPhysicalDrive& pd, uint64_t preempt_key) {
    const uint32_t action = preempt_key != 0 ? 1 : 0;  // RACQA preempt, else acquire
    return send_keys(pd, NVME_OP_RESV_ACQUIRE, RESV_RTYPE_WRITE_EXCL | action, pd.config->uuid().second, preempt_key,
                     16);
}

int resv_passthru_release(QorinPhysicalDrive& pd) {
    return send_keys(pd, NVME_OP_RESV_RELEASE, RESV_RTYPE_WRITE_EXCL, pd.config->uuid().second, 0, 8);
}

int resv_passthru_register(QorinPhysicalDrive& pd) {
    const auto [my_host, my_key] = pd.config->uuid();
    // The drive identifies registrants by host identifier: it must be ours before registering.
    if (int rc = qorin_os_nvme_set_hostid(pd.dev_path, my_host); rc < 0) {
        spdlog::error("PD{}: failed to set hostid: {}", pd.pd_id, rc);
        return rc;
    }
    // Must start at 0, which stands for no key to replace. If the drive has 7 for this host and
    // ours is 9, the check returns 7 and the command is a replace carrying 7, then 9.
    uint64_t current = 0;
    if (int rc = pd.do_resv_check(QorinPhysicalDrive::RCT_MY_KEY, current); rc < 0) {
        spdlog::error("PD{}: failed to check reservation: {}", pd.pd_id, rc);
        return rc;
    }
    const uint32_t action = current != 0 ? 2 : 0;  // RREGA replace a stale key, else register
    return send_keys(pd, NVME_OP_RESV_REGISTER, action, current, my_key, 16);
}

// Action 1 removes the registration that matches our key. Failure is only logged, since the caller
// gets no result.
void resv_passthru_unregister(QorinPhysicalDrive& pd) {
    if (int rc = send_keys(pd, NVME_OP_RESV_REGISTER, 1, pd.config->uuid().second, 0, 16); rc != 0)
        spdlog::warn("PD{}: failed to unregister resv: {}", pd.pd_id, rc);
}

int resv_node_check(QorinPhysicalDrive& pd, bool fabric, QorinPhysicalDrive::resv_check_t question, uint64_t& key) {
    // Not zeroed, unlike the passthrough buffer, so nothing may be read from it until the report
    // call has returned 0.
    alignas(8) uint8_t buf[RESV_REPORT_BYTES];
    if (int rc = qorin_os_nvme_resv_report(pd.dev_path, pd.get_active_nsid(), buf, RESV_REPORT_BYTES, fabric);
        rc != 0) {
        spdlog::warn("PD{}: Failed to get resv report: {}", pd.pd_id, rc);
        return rc;
    }
    // Cleared only once the report has arrived: after a failed call the caller's `key` is
    // unchanged and must not be taken as an answer.
    key = 0;
    const auto [my_host, my_key] = pd.config->uuid();
    if (!fabric) {
        if (report_rtype(buf) == 0) return 0;
        walk_standard(pd, buf, question, my_host, my_key, &pd.dev_path, key);
        return 0;
    }

    // NVMe-oF: the host identifier is the 16-byte uuid of this host's connections.
    const std::string my_uuid = pd.config->uuid_str();
    const uint8_t rtype = report_rtype(buf);
    const size_t n = entries_to_walk(pd, buf, true);
    for (size_t i = 0; i < n; ++i) {
        // Extended entries order their fields differently: entry 2 starts at 64 + 2 * 64 = 192,
        // with the key at byte 200 and the 16-byte host identifier at 208.
        const uint8_t* e = buf + RESV_EXT_HEADER + i * RESV_EXT_ENTRY;
        const uint8_t rcsts = e[2];
        const uint64_t rkey = nvme_le64_at(e + 8);
        const std::string host = resv_host_id_text(e + 16);
        spdlog::debug("{}: rcsts={}, rtype={}, hostid={}, myhostid={} rkey={} myrkey={}", "do_resv_check", rcsts, rtype,
                      host, my_uuid, rkey, my_key);
        // 36 characters is a whole uuid text, 32 digits and 4 hyphens. The comparison is
        // case-sensitive, so the configuration's text has to be lower-case like the one built from
        // the report.
        const bool mine = host.compare(0, 36, my_uuid, 0, 36) == 0;
        if (question == QorinPhysicalDrive::RCT_MY_KEY) {
            if (!mine) continue;
            if (rkey != my_key) key = rkey;
            return 0;
        }
        if (question != QorinPhysicalDrive::RCT_HOLDER) BUGCHECK();
        if (!(rcsts & 1)) continue;
        if (!mine) {
            spdlog::warn("PD{}: Reservation conflict, held by {} rkey {}", pd.pd_id, host, rkey);
            key = rkey;
        }
        // Leaves the loop instead of returning, because a foreign holder still requires the cache
        // drop below.
        break;
    }
    if (question == QorinPhysicalDrive::RCT_HOLDER && key != 0) {
        // What the module cached of the drive may have been overwritten by the other host.
        spdlog::warn("PD{}: reservation have been preempted, dropping cache", pd.pd_id);
        if (int rc = qorin_os_drop_cache_blk_dev(pd.handle, pd.instance); rc != 0) spdlog::warn("PD{}: failed to drop cache: {}", pd.pd_id, rc);
    }
    return 0;
}

int resv_node_acquire(QorinPhysicalDrive& pd, bool fabric, uint64_t preempt_key) {
    if (int rc = qorin_os_nvme_acquire_excl_write(pd.dev_path, pd.get_active_nsid(), pd.config->uuid().second,
                                                  preempt_key);
        rc != 0) {
        spdlog::error("PD{}: failed to acquire excl write: {}", pd.pd_id, rc);
        return rc;
    }
    if (!fabric) return 0;
    // Dropped only after the acquire has succeeded: until then another host could still write to
    // the drive, and a cache refilled earlier could be stale again.
    if (int rc = qorin_os_drop_cache_blk_dev(pd.handle, pd.instance); rc != 0) {
        spdlog::error("PD{}: failed to drop cache: {}", pd.pd_id, rc);
        return rc;
    }
    return 0;
}

int resv_node_release(QorinPhysicalDrive& pd) {
    return qorin_os_nvme_release_excl_write(pd.dev_path, pd.get_active_nsid(), pd.config->uuid().second);
}

int resv_node_register(QorinPhysicalDrive& pd, bool fabric) {
    const auto [my_host, my_key] = pd.config->uuid();
    // The NVMe-oF host identifier is the one of the host's connection, set when it connected.
    if (!fabric) {
        // Comes before the check below, which finds our entry by comparing host identifiers.
        if (int rc = qorin_os_nvme_set_hostid(pd.dev_path, my_host); rc < 0) {
            spdlog::error("PD{}: failed to set hostid: {}", pd.pd_id, rc);
            return rc;
        }
    }
    uint64_t current = 0;
    if (int rc = pd.do_resv_check(QorinPhysicalDrive::RCT_MY_KEY, current); rc != 0) {
        spdlog::error("PD{}: failed to check reservation: {}", pd.pd_id, rc);
        return rc;
    }
    // Our key goes before the current one here, the reverse of the order in the passthrough
    // command data.
    return qorin_os_nvme_resv_register(pd.dev_path, pd.get_active_nsid(), my_key, current);
}

void resv_node_unregister(QorinPhysicalDrive& pd) {
    if (int rc = qorin_os_nvme_resv_unregister(pd.dev_path, pd.get_active_nsid(), pd.config->uuid().second); rc != 0)
        spdlog::warn("PD{}: failed to unregister resv: {}", pd.pd_id, rc);
}

// Has no result to return, so a failed release ends in the log and the caller's teardown goes on.
void resv_node_release_on_destroy(QorinPhysicalDrive& pd) {
    if (!ExistedPDState(pd.state)) {
        spdlog::debug("PD{}: skip releaseing excl-write in state {}", pd.pd_id, PDStateToString(pd.state, false));
        return;
    }
    if (int rc = resv_node_release(pd); rc != 0)
        spdlog::error("PD{}: Failed to release reservation excl-write: {}", pd.pd_id, rc);
    else
        spdlog::debug("PD{}: excl-write released", pd.pd_id);
}
