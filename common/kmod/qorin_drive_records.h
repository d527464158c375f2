// Records of the kernel-module requests about physical drives (PDs: PCIe NVMe drives owned by the
// module, and the block, SCSI and NVMe-oF devices it wraps) and virtual drives (VDs). Same
// conventions as common/kmod/qorin_kernel_records.h. The module numbers every PD it handles: the PD
// instance, the N of its /dev/qpd<N> node.
#pragma once

#include "common/kmod/qorin_kernel_records.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t QORIN_GUID_LEN = 223;
inline constexpr size_t QORIN_KNAME_LEN = 32;

struct qorin_pci_nvme_dev {  // request 0x0c, in/out; the daemon writes only the GUID
    uint64_t bar0_phys;     // doorbells start 0x1000 further
    uint64_t bar0_size;
    uint64_t capacity;      // logical blocks
    int32_t instance;
    uint32_t io_queue_nr;
    uint16_t dbl_stride;    // doorbell stride in bytes
    uint16_t forced_dbl_fwd;
    uint16_t qlen_shift;    // log2 of the largest queue size
    uint16_t mdts_pages;
    uint16_t lba_shift;
    uint16_t mpsmin;
    char kname[QORIN_KNAME_LEN];    // kernel name of the NVMe device, NUL-terminated
    char guid[QORIN_GUID_LEN];      // in: NUL-terminated
    char model[QORIN_MODEL_LEN];    // blank-padded
    char serial[QORIN_SERIAL_LEN];  // blank-padded
    char fw_rev[QORIN_FW_REV_LEN];  // blank-padded
    uint8_t unused_367;
    uint32_t retry_ms;      // sizes the retries of the next query of this drive
    uint32_t nsid;          // namespace id of the drive's I/O commands
    int32_t ready;          // 0 still setting up, 1 ready, else failed
    uint8_t unused_380[4];
    uint32_t max_dealloc_blocks;
    uint16_t max_dsm_ranges;
    uint8_t dealloc_limits_given;
    uint8_t unused_391;
};
static_assert(sizeof(qorin_pci_nvme_dev) == 392);
static_assert(offsetof(qorin_pci_nvme_dev, capacity) == 16 && offsetof(qorin_pci_nvme_dev, instance) == 24);
static_assert(offsetof(qorin_pci_nvme_dev, io_queue_nr) == 28 && offsetof(qorin_pci_nvme_dev, dbl_stride) == 32);
static_assert(offsetof(qorin_pci_nvme_dev, forced_dbl_fwd) == 34 && offsetof(qorin_pci_nvme_dev, qlen_shift) == 36);
static_assert(offsetof(qorin_pci_nvme_dev, mdts_pages) == 38 && offsetof(qorin_pci_nvme_dev, lba_shift) == 40);
static_assert(offsetof(qorin_pci_nvme_dev, mpsmin) == 42 && offsetof(qorin_pci_nvme_dev, kname) == 44);
static_assert(offsetof(qorin_pci_nvme_dev, guid) == 76 && offsetof(qorin_pci_nvme_dev, model) == 299);
static_assert(offsetof(qorin_pci_nvme_dev, serial) == 339 && offsetof(qorin_pci_nvme_dev, fw_rev) == 359);
static_assert(offsetof(qorin_pci_nvme_dev, retry_ms) == 368 && offsetof(qorin_pci_nvme_dev, nsid) == 372);
static_assert(offsetof(qorin_pci_nvme_dev, ready) == 376 && offsetof(qorin_pci_nvme_dev, max_dealloc_blocks) == 384);
static_assert(offsetof(qorin_pci_nvme_dev, max_dsm_ranges) == 388);
static_assert(offsetof(qorin_pci_nvme_dev, dealloc_limits_given) == 390);

// The Linux NVMe passthrough command layout, as the module reads it.
struct qorin_nvme_passthru_cmd {
    uint8_t opcode;
    uint8_t flags;
    uint16_t rsvd1;
    uint32_t nsid;
    uint32_t cdw2;
    uint32_t cdw3;
    uint64_t metadata;
    uint64_t addr;
    uint32_t metadata_len;
    uint32_t data_len;
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
    uint32_t timeout_ms;
    uint32_t result;  // out
};
static_assert(sizeof(qorin_nvme_passthru_cmd) == 72);
static_assert(offsetof(qorin_nvme_passthru_cmd, addr) == 24 && offsetof(qorin_nvme_passthru_cmd, data_len) == 36);
static_assert(offsetof(qorin_nvme_passthru_cmd, cdw10) == 40 && offsetof(qorin_nvme_passthru_cmd, result) == 68);

struct qorin_pd_passthru_req {  // request 0x0d, in/out
    int32_t instance;
    int32_t const_2;  // always 2
    qorin_nvme_passthru_cmd cmd;
};
static_assert(sizeof(qorin_pd_passthru_req) == 80 && offsetof(qorin_pd_passthru_req, cmd) == 8);

enum QorinInternalIoType : int32_t {
    QORIN_IIO_READ = 0,
    QORIN_IIO_WRITE = 1,
    QORIN_IIO_WRITE_ZEROES = 2,
    QORIN_IIO_WRITE_UNCORRECTABLE = 3,
    QORIN_IIO_FLUSH = 4,
};

struct qorin_internal_req {  // requests 0x13 (in/out) and 0x0e (write zeroes)
    int32_t instance;
    int32_t type;     // QorinInternalIoType
    uint64_t buf;     // data buffer (read, write)
    uint64_t offset;  // bytes on the drive
    uint64_t length;  // bytes (flush: 4096)
};
static_assert(sizeof(qorin_internal_req) == 32 && offsetof(qorin_internal_req, buf) == 8);
static_assert(offsetof(qorin_internal_req, offset) == 16 && offsetof(qorin_internal_req, length) == 24);

struct qorin_dealloc_req {  // request 0x12
    int32_t instance;
    int32_t zero_4;
    uint64_t first_block;
    uint64_t block_nr;
};
static_assert(sizeof(qorin_dealloc_req) == 24 && offsetof(qorin_dealloc_req, first_block) == 8);

struct qorin_pd_reset_req {  // requests 0x0f and 0x2b
    int32_t ctlr_id;   // controller serving the PD's drive group
    int32_t instance;
};
static_assert(sizeof(qorin_pd_reset_req) == 8);

inline constexpr size_t QORIN_BLK_PATH_LEN = 256;

struct qorin_blk_dev_param {  // request 0x29, in/out
    int32_t minus_1;   // -1 on input
    int32_t pd_id;     // becomes the PD instance on success
    int32_t queue_nr;  // always 64
    char path[QORIN_BLK_PATH_LEN];  // NUL-terminated
};
static_assert(sizeof(qorin_blk_dev_param) == 268 && offsetof(qorin_blk_dev_param, path) == 12);

struct qorin_dbl_fwd_param {  // request 0x2c
    int32_t ctlr_id;
    int32_t instance;
    uint32_t queue_nr;
    int32_t dg_id;  // 0..7
};
static_assert(sizeof(qorin_dbl_fwd_param) == 16);

// Request 0x31: the request code gives 8 bytes, the module reads 24.
struct qorin_dbl_fwd_pause_param {
    int32_t instance;
    uint8_t op;
    uint8_t unused_5[3];
    uint64_t offset;  // bytes
    uint64_t length;
};
static_assert(sizeof(qorin_dbl_fwd_pause_param) == 24);
static_assert(offsetof(qorin_dbl_fwd_pause_param, op) == 4 && offsetof(qorin_dbl_fwd_pause_param, offset) == 8);

struct qorin_pd_info {  // requests 0x2f (hand-over) and 0x30 (hand-back: name only)
    uint64_t bdf;       // the drive's PCI address value
    int32_t pd_id;
    char name[QORIN_GUID_LEN];  // device name, NUL-padded; shorter than 223 characters
    uint8_t use_kmem;
    uint8_t unused_236[4];
};
static_assert(sizeof(qorin_pd_info) == 240);
static_assert(offsetof(qorin_pd_info, pd_id) == 8 && offsetof(qorin_pd_info, name) == 12);
static_assert(offsetof(qorin_pd_info, use_kmem) == 235);

inline constexpr uint32_t QORIN_VDF_NEED_TRANSFORM = 1u << 1;

struct qorin_vd_range {
    uint64_t start;
    uint64_t length;
};
static_assert(sizeof(qorin_vd_range) == 16);

struct qorin_vd_ns_dev {  // requests 0x1f (in/out) and 0x22 (ids only)
    uint8_t unused_0[8];
    uint64_t block_num;    // VD size in blocks
    int32_t dg_id;
    int32_t vd_id;
    uint32_t flags;        // bit 1 needs transform; bits 2 and 3 run-time flags of the VD object
    char dev_name[QORIN_KNAME_LEN];  // out: path of the block device the module created
    uint8_t nguid[16];
    uint8_t eui64[8];
    uint8_t unused_84[4];
    uint32_t range_nr;
    uint8_t unused_92[4];
    uint64_t transformed_pos;
    uint64_t ranges;       // address of range_nr qorin_vd_range entries
};
static_assert(sizeof(qorin_vd_ns_dev) == 112);
static_assert(offsetof(qorin_vd_ns_dev, block_num) == 8 && offsetof(qorin_vd_ns_dev, dg_id) == 16);
static_assert(offsetof(qorin_vd_ns_dev, vd_id) == 20 && offsetof(qorin_vd_ns_dev, flags) == 24);
static_assert(offsetof(qorin_vd_ns_dev, dev_name) == 28 && offsetof(qorin_vd_ns_dev, nguid) == 60);
static_assert(offsetof(qorin_vd_ns_dev, eui64) == 76 && offsetof(qorin_vd_ns_dev, range_nr) == 88);
static_assert(offsetof(qorin_vd_ns_dev, transformed_pos) == 96 && offsetof(qorin_vd_ns_dev, ranges) == 104);

struct qorin_vd_update_param {  // request 0x23
    int32_t dg_id;
    int32_t vd_id;
    uint32_t flags;
    uint8_t unused_12[4];
    uint64_t transformed_pos;
};
static_assert(sizeof(qorin_vd_update_param) == 24 && offsetof(qorin_vd_update_param, transformed_pos) == 16);

// VD device id of the destroy and check requests: group id << 16 | VD id.
constexpr uint32_t qorin_vd_dev_id(int32_t dg_id, int32_t vd_id) {
    return static_cast<uint32_t>(dg_id) << 16 | (static_cast<uint32_t>(vd_id) & 0xffffu);
}
