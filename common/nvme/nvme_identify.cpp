/*
 * Resolves a /dev path to a controller node and namespace id through sysfs, then asks the drive
 * itself for its identity, capacity and queue limits. qorin_os_nvme_get_info runs the whole chain,
 * and its order matters: the controller identify yields the NQN, the NQN finds the subsystem that
 * supplies a missing namespace id, and that id is needed for the namespace identify. A failed step
 * ends the call with its error, except for the register reads at the end, which only mark their
 * value as unread.
 */
#include "common/nvme/nvme_identify.h"

#include "common/nvme/nvme_passthru.h"
#include "common/nvme/nvme_registers.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/base/run_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <nvme/types.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

// Whole identify buffers are copied over these structs, so the sizes must match exactly. The two
// offsets pin the library's layout to the positions of SUBNQN and MDTS in the data the drive
// returns.
static_assert(sizeof(nvme_id_ctrl) == QORIN_NVME_IDENTIFY_LEN && sizeof(nvme_id_ns) == QORIN_NVME_IDENTIFY_LEN);
static_assert(offsetof(nvme_id_ctrl, subnqn) == 768 && offsetof(nvme_id_ctrl, mdts) == 77);

namespace {

// A fixed-width identify text: cut at a zero byte, trailing blanks, tabs, CR and LF removed.
std::string id_text(const char* field, size_t width) {
    // The search is bounded by the width because a text that fills its field has no terminating
    // zero.
    const char* end = static_cast<const char*>(std::memchr(field, '\0', width));
    std::string s(field, end != nullptr ? static_cast<size_t>(end - field) : width);
    // For a text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
}

// Each call puts a new buffer into `data` instead of reusing the old one, since a timed-out worker
// may still write into the buffer it co-owns. A failed allocation becomes -ENOMEM, so no exception
// leaves here.
int identify(int fd, uint8_t cns, uint32_t nsid, std::shared_ptr<uint8_t>& data) {
    try {
        data = retry_aligned_alloc<uint8_t>(4096, QORIN_NVME_IDENTIFY_LEN);
    } catch (...) {
        return -ENOMEM;
    }
    // Bytes that the drive does not fill then read as zero, which the text and format code treats
    // as absent.
    std::memset(data.get(), 0, QORIN_NVME_IDENTIFY_LEN);
    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_admin_identify;
    cmd.nsid = nsid;
    cmd.cdw10 = cns;
    return qorin_nvme_timed_passthru(fd, true, cmd, data, QORIN_NVME_IDENTIFY_LEN, nullptr,
                                     QORIN_NVME_ADMIN_TIMEOUT_S);
}

}  // namespace

int qorin_nvme_identify_ctrl(int fd, std::shared_ptr<uint8_t>& data) {
    return identify(fd, NVME_IDENTIFY_CNS_CTRL, 0, data);
}

int qorin_nvme_identify_ns(int fd, uint32_t nsid, std::shared_ptr<uint8_t>& data) {
    return identify(fd, NVME_IDENTIFY_CNS_NS, nsid, data);
}

void qorin_nvme_fallback_nqn(uint16_t vid, uint16_t ssvid, const char (&sn)[20], const char (&mn)[40],
                             char (&subnqn)[256]) {
    // The zeroed rest of the field is what terminates the text: 27 characters of prefix, 8 hex
    // digits, 20 of SN and 40 of MN take 95 of the 256 bytes.
    std::memset(subnqn, 0, sizeof(subnqn));
    int n = std::snprintf(subnqn, sizeof(subnqn), "nqn.2014.08.org.nvmexpress:%04x%04x", vid, ssvid);
    // SN and MN are fixed-width and need not be terminated, so they are copied by size, padding
    // blanks included. Trimming them here would give an NQN different from the driver's, and
    // lookups by NQN compare the whole text.
    std::memcpy(subnqn + n, sn, sizeof(sn));
    std::memcpy(subnqn + n + sizeof(sn), mn, sizeof(mn));
}

// Works on a copy, because the fallback is written into the SUBNQN field itself while `raw` has to
// stay as the drive sent it.
std::string qorin_nvme_subnqn_text(const uint8_t* raw) {
    nvme_id_ctrl id;
    std::memcpy(&id, raw, sizeof(id));
    // The driver uses a reported NQN only when it is terminated within the first 223 bytes.
    if (id.subnqn[0] == '\0' || std::memchr(id.subnqn, '\0', 223) == nullptr)
        qorin_nvme_fallback_nqn(le16toh(id.vid), le16toh(id.ssvid), id.sn, id.mn, id.subnqn);
    return id_text(id.subnqn, sizeof(id.subnqn));
}

// A controller path is returned as it is, without touching sysfs. For /dev/nvme0n1 the groups give
// nvme0 and n1, and the attributes are read below /sys/block/nvme0n1. A partition such as
// /dev/nvme0n1p1 matches no pattern and gives -1.
int parse_nvme_devpath(const std::string& devpath, std::string& ctrl_path, int& nsid) {
    static const std::regex nvme_ctrl("^/dev/(nvme[0-9]*)$", std::regex::ECMAScript);
    static const std::regex qpd_ctrl("^/dev/(qpd[0-9]*)$", std::regex::ECMAScript);
    static const std::regex nvme_ns("^/dev/(nvme[0-9]*)(n[0-9]*)$", std::regex::ECMAScript);
    std::smatch m;
    if (std::regex_match(devpath, nvme_ctrl) || std::regex_match(devpath, qpd_ctrl)) {
        ctrl_path = devpath;
        return 0;
    }
    if (!std::regex_match(devpath, m, nvme_ns)) return -1;
    const std::string base = "/sys/block/" + m[1].str() + m[2].str();
    std::string text;
    if (int rc = qorin_os_read(qorin_platform_path(base + "/nsid"), text, true, true); rc < 0) {
        spdlog::error("failed to read nsid of {}", devpath);
        return rc;
    }
    nsid = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
    std::string nqn;
    if (int rc = qorin_os_read(qorin_platform_path(base + "/device/subsysnqn"), nqn, true, true); rc < 0) {
        spdlog::error("failed to read subsysnqn of {}", devpath);
        return rc;
    }
    // The number in a namespace's name need not be that of a controller when the kernel's
    // multipathing is on, so the controller is found through the subsystem's NQN and not cut out
    // of the path.
    NVMeSubsys subsys;
    if (int rc = qorin_nvme_lookup_subsys(nqn, false, subsys); rc < 0) {
        spdlog::error("failed to find nvme subsys {}", nqn);
        return rc;
    }
    ctrl_path = subsys.get_active_devpath();
    return 0;
}

int qorin_os_nvme_get_info(const std::string& devpath, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, int& nsid, uint64_t& capacity, std::string& transport,
                           qorin_nvme_cap_info* cap) {
    // Parsing leaves nsid alone for a controller path, so the 0 set here is what later tells that
    // no namespace was named.
    nsid = 0;
    std::string ctrl_path;
    // Every parse failure is returned as -EINVAL; the original code appears only in the log.
    if (int rc = parse_nvme_devpath(devpath, ctrl_path, nsid); rc != 0) {
        spdlog::error("Failed to parse device path {}: {}", devpath, rc);
        return -EINVAL;
    }
    int fd = qorin_nvme_open_node(qorin_platform_path(ctrl_path), O_RDWR);
    if (fd < 0) {
        spdlog::error("Failed to open {}: {}", ctrl_path, std::strerror(-fd));
        return fd;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::shared_ptr<uint8_t> data;
    // A positive NVMe status is negated so that callers can test for below zero: status 0x4002 is
    // returned as -16386.
    if (int rc = qorin_nvme_negate(qorin_nvme_identify_ctrl(fd, data)); rc != 0) {
        spdlog::error("Failed to identify {}: {}", ctrl_path, rc);
        return rc;
    }
    // Copied out because `data` is replaced by the namespace identify below, while MDTS is still
    // needed after it.
    nvme_id_ctrl id;
    std::memcpy(&id, data.get(), sizeof(id));
    serial = id_text(id.sn, sizeof(id.sn));
    model = id_text(id.mn, sizeof(id.mn));
    firmware = id_text(id.fr, sizeof(id.fr));
    nqn = qorin_nvme_subnqn_text(data.get());

    const std::string tpath = "/sys/class/nvme/" + qorin_os_basename(ctrl_path) + "/transport";
    if (int rc = qorin_os_read(qorin_platform_path(tpath), transport, true, true); rc < 0) {
        spdlog::error("Failed to get transport of {}", ctrl_path);
        return rc;
    }

    if (nsid == 0) {
        NVMeSubsys subsys;
        if (int rc = qorin_nvme_lookup_subsys(nqn, false, subsys); rc < 0) {
            spdlog::error("Failed to lookup NVMe subsys {}", nqn);
            spdlog::error("Failed to find the first ns of subsys {}", nqn);
            return rc;
        }
        if (subsys.namespaces.empty()) {
            spdlog::error("NVMe subsys {} has no namespaces", nqn);
            spdlog::error("Failed to find the first ns of subsys {}", nqn);
            return -ENOENT;
        }
        // The map is ordered by namespace id, so this is the lowest one: with namespaces 2 and 5
        // it picks 2.
        nsid = subsys.namespaces.begin()->first;
    }

    if (int rc = qorin_nvme_negate(qorin_nvme_identify_ns(fd, static_cast<uint32_t>(nsid), data)); rc != 0) {
        spdlog::error("Failed to identify {} ns: {}", ctrl_path, rc);
        return rc;
    }
    nvme_id_ns ns;
    std::memcpy(&ns, data.get(), sizeof(ns));
    // FLBAS selects one of the 16 formats that its low four bits can name.
    uint32_t lbads = ns.lbaf[ns.flbas & 0x0f].ds;
    // The value is a power of two, so 9 means blocks of 512 bytes. A namespace of 1953525168
    // blocks then has a capacity of 1953525168 << 9 = 1000204886016 bytes.
    if (lbads == 0) lbads = 9;
    // A format beyond 63 would overflow the shift: such a drive reports nonsense, taken as no capacity.
    capacity = lbads < 64 ? le64toh(ns.nsze) << lbads : 0;
    // Callers that want only the identity stop here and cause no further commands or register
    // reads.
    if (cap == nullptr) return 0;
    cap->mdts = id.mdts;
    cap->lbads = lbads;

    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_admin_get_features;
    // The select field from bit 8 up asks for the feature's default value, not the one currently
    // set. The answer comes in completion dword 0, so no buffer is passed.
    cmd.cdw10 = NVME_FEAT_FID_NUM_QUEUES | (NVME_GET_FEATURES_SEL_DEFAULT << 8);
    uint32_t result = 0;
    if (int rc = qorin_nvme_negate(
            qorin_nvme_timed_passthru(fd, true, cmd, nullptr, 0, &result, QORIN_NVME_ADMIN_TIMEOUT_S));
        rc != 0) {
        spdlog::error("Failed to get num queues {}: {}", ctrl_path, rc);
        return rc;
    }
    // The low half counts submission queues and the high half completion queues, both from zero.
    // For 0x003f001f that is min(32, 64) = 32, as an I/O queue pair needs one of each.
    cap->nr_io_queues = std::min((result & 0xffff) + 1, (result >> 16) + 1);

    // For other transports mpsmin, max_queue_entries and timeout_ms are left as the caller set
    // them.
    if (transport == "pcie") {
        uint32_t low = 0, high = 0;
        if (int rc = qorin_os_nvme_get_reg(ctrl_path, 0, low); rc != 0) {
            spdlog::info("Failed to READ CAP Register low {}: {}", ctrl_path, rc);
            // An unreadable register does not fail the call: the marker replaces the queue depth,
            // 0 is returned, and mpsmin and timeout_ms stay untouched.
            cap->max_queue_entries = QORIN_NVME_CAP_UNREAD;
            return 0;
        }
        if (int rc = qorin_os_nvme_get_reg(ctrl_path, 4, high); rc != 0) {
            spdlog::info("Failed to READ CAP Register high {}: {}", ctrl_path, rc);
            cap->max_queue_entries = QORIN_NVME_CAP_UNREAD;
            return 0;
        }
        // CAP is 64 bits wide and read as two words, so its bits 48 to 51 are bits 16 to 19 of
        // `high`. A `low` of 0x140103ff gives 1023 + 1 = 1024 queue entries and 20 x 500 = 10000
        // ms.
        cap->mpsmin = (high >> 16) & 0xf;
        cap->max_queue_entries = (low & 0xffff) + 1;
        cap->timeout_ms = ((low >> 24) & 0xff) * 500;
    }
    return 0;
}
