// Request codes of the kernel module's control devices, in the Linux _IOC encoding: direction in
// bits 30-31 (write = the module reads the argument, read = the module writes it), argument size in
// bits 16-29, type 0xCD in bits 8-15, number in bits 0-7.
#pragma once

#include "common/kmod/qorin_drive_records.h"
#include "common/kmod/qorin_kernel_records.h"

#include <cstdint>

// qorin_ioc ORs this in without a mask, so it has to stay within 8 bits; a larger value would
// spill into the size field at bit 16.
inline constexpr uint32_t QORIN_IOC_TYPE = 0xCD;
inline constexpr uint32_t QORIN_IOC_NONE = 0;
inline constexpr uint32_t QORIN_IOC_WRITE = 1;
inline constexpr uint32_t QORIN_IOC_READ = 2;

// Size and number are masked so that neither can run into the field above it, which also means
// that a record of 0x4000 bytes or more would silently encode a wrong size. With dir 1, nr 0x17
// and a 12-byte record the parts are 0x40000000, 0x000c0000, 0xcd00 and 0x17, which together give
// 0x400ccd17, the code of QORIN_IOC_RESET_DG.
constexpr uint32_t qorin_ioc(uint32_t dir, uint32_t nr, uint32_t size) {
    return dir << 30 | (size & 0x3fff) << 16 | QORIN_IOC_TYPE << 8 | (nr & 0xff);
}
// No mask is needed: the shift of an unsigned value leaves just the two direction bits, so
// 0xc188cd0c gives 3, read and write.
constexpr uint32_t qorin_ioc_dir(uint32_t code) { return code >> 30; }
// After the shift the direction still sits in bits 14 and 15, and the mask removes it. For
// 0x94c8cd01 the shift gives 0x94c8 and the mask 0x14c8, a record of 5320 bytes.
constexpr uint32_t qorin_ioc_size(uint32_t code) { return (code >> 16) & 0x3fff; }
constexpr uint32_t qorin_ioc_nr(uint32_t code) { return code & 0xff; }
constexpr uint32_t qorin_ioc_type(uint32_t code) { return (code >> 8) & 0xff; }

inline constexpr uint32_t QORIN_IOC_R = QORIN_IOC_READ;
inline constexpr uint32_t QORIN_IOC_W = QORIN_IOC_WRITE;
// The two directions are separate bits, so the OR gives 3. Codes built with it start with hex
// digit c, or d to f once the size reaches 0x1000.
inline constexpr uint32_t QORIN_IOC_RW = QORIN_IOC_READ | QORIN_IOC_WRITE;

// Sizes are what the code encodes; where the module reads a longer record (resume, pause of
// doorbell forwarding, BAR1 pin) or a table behind an address, the code still encodes the short size.
inline constexpr uint32_t QORIN_IOC_GET_ADGQ_NR = qorin_ioc(QORIN_IOC_R, 0x02, sizeof(uint64_t));
// The argument is a qorin_bar1_table_req that holds the controller id and the address of the
// table, so the encoded 8 is not the length of what the module has to read.
inline constexpr uint32_t QORIN_IOC_DMA_SET_BAR1 = qorin_ioc(QORIN_IOC_W, 0x04, sizeof(uint64_t));
// The argument is the controller id itself, not a pointer to one, although the code encodes a
// write of 8 bytes. The same holds for the other requests that are sent through request_u32 or
// request_signed.
inline constexpr uint32_t QORIN_IOC_DMA_RESET_BAR1 = qorin_ioc(QORIN_IOC_W, 0x05, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_QUERY_PCI_NVME = qorin_ioc(QORIN_IOC_RW, 0x0c, sizeof(qorin_pci_nvme_dev));
inline constexpr uint32_t QORIN_IOC_NVME_CMD_PASSTHRU = qorin_ioc(QORIN_IOC_RW, 0x0d, sizeof(qorin_pd_passthru_req));
// Shares qorin_internal_req with QORIN_IOC_INTERNAL_IO_PCI_NVME. That one is encoded as read and
// write, this one as write only.
inline constexpr uint32_t QORIN_IOC_WRITEZEROS_PCI_NVME = qorin_ioc(QORIN_IOC_W, 0x0e, sizeof(qorin_internal_req));
inline constexpr uint32_t QORIN_IOC_RESET_PCI_NVME = qorin_ioc(QORIN_IOC_W, 0x0f, sizeof(qorin_pd_reset_req));
inline constexpr uint32_t QORIN_IOC_DEALLOC_PCI_NVME = qorin_ioc(QORIN_IOC_W, 0x12, sizeof(qorin_dealloc_req));
inline constexpr uint32_t QORIN_IOC_INTERNAL_IO_PCI_NVME = qorin_ioc(QORIN_IOC_RW, 0x13, sizeof(qorin_internal_req));
inline constexpr uint32_t QORIN_IOC_CREATE_DG = qorin_ioc(QORIN_IOC_W, 0x15, sizeof(qorin_dg_nvme_dev));
inline constexpr uint32_t QORIN_IOC_DESTROY_DG = qorin_ioc(QORIN_IOC_W, 0x16, sizeof(qorin_dg_id_req));
inline constexpr uint32_t QORIN_IOC_RESET_DG = qorin_ioc(QORIN_IOC_W, 0x17, sizeof(qorin_dg_reset_req));
// qorin_os_resume_dg passes a pointer to a qorin_dg_resume_req here, while the pause and requeue
// codes that follow take the bare group id. The encoded sizes are equal and do not show the
// difference.
inline constexpr uint32_t QORIN_IOC_RESUME_DG = qorin_ioc(QORIN_IOC_W, 0x18, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_PAUSE_DG = qorin_ioc(QORIN_IOC_W, 0x19, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_REQUEUE_DG = qorin_ioc(QORIN_IOC_W, 0x1a, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_OFFLINE_DG = qorin_ioc(QORIN_IOC_W, 0x1b, sizeof(qorin_dg_id_req));
// Encoded as read and write, whereas QORIN_IOC_ADD_DISK sends the same record type as write only.
inline constexpr uint32_t QORIN_IOC_CREATE_VD = qorin_ioc(QORIN_IOC_RW, 0x1f, sizeof(qorin_vd_ns_dev));
inline constexpr uint32_t QORIN_IOC_DESTROY_VD = qorin_ioc(QORIN_IOC_W, 0x20, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_CHECK_VD = qorin_ioc(QORIN_IOC_W, 0x21, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_ADD_DISK = qorin_ioc(QORIN_IOC_W, 0x22, sizeof(qorin_vd_ns_dev));
inline constexpr uint32_t QORIN_IOC_VD_UPDATE = qorin_ioc(QORIN_IOC_W, 0x23, sizeof(qorin_vd_update_param));
inline constexpr uint32_t QORIN_IOC_CTRL_STRIPECACHE = qorin_ioc(QORIN_IOC_RW, 0x27, sizeof(qorin_stripecache_ioctl));
inline constexpr uint32_t QORIN_IOC_CREATE_BLK_DEV = qorin_ioc(QORIN_IOC_RW, 0x29, sizeof(qorin_blk_dev_param));
inline constexpr uint32_t QORIN_IOC_DESTROY_BLK_DEV = qorin_ioc(QORIN_IOC_W, 0x2a, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_RESET_BLK_DEV = qorin_ioc(QORIN_IOC_W, 0x2b, sizeof(qorin_pd_reset_req));
inline constexpr uint32_t QORIN_IOC_SETUP_DBL_FWD = qorin_ioc(QORIN_IOC_W, 0x2c, sizeof(qorin_dbl_fwd_param));
inline constexpr uint32_t QORIN_IOC_CLEAR_DBL_FWD = qorin_ioc(QORIN_IOC_W, 0x2d, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_NVME_SET_PD_INFO = qorin_ioc(QORIN_IOC_W, 0x2f, sizeof(qorin_pd_info));
inline constexpr uint32_t QORIN_IOC_NVME_UNSET_PD_INFO = qorin_ioc(QORIN_IOC_W, 0x30, sizeof(qorin_pd_info));
// Takes the address of a qorin_dbl_fwd_pause_param, unlike the resume code after it, which takes a
// PD id by value.
inline constexpr uint32_t QORIN_IOC_PAUSE_DBL_FWD = qorin_ioc(QORIN_IOC_W, 0x31, sizeof(uint64_t));
inline constexpr uint32_t QORIN_IOC_RESUME_DBL_FWD = qorin_ioc(QORIN_IOC_W, 0x32, sizeof(uint64_t));
// The encoded 24 bytes cover only the fixed head of the argument. qorin_os_gpu_pin_bar1 appends
// one 64-bit word per page for the addresses that come back, so the real buffer grows with the
// page count.
inline constexpr uint32_t QORIN_IOC_GPU_PIN_BAR1 = qorin_ioc(QORIN_IOC_RW, 0x33, sizeof(qorin_bar1_pin_req));
inline constexpr uint32_t QORIN_IOC_GPU_UNPIN_BAR1 = qorin_ioc(QORIN_IOC_W, 0x34, sizeof(qorin_bar1_unpin_req));
inline constexpr uint32_t QORIN_IOC_SET_BAR1_RANGE = qorin_ioc(QORIN_IOC_W, 0x35, sizeof(qorin_bar1_range_req));
inline constexpr uint32_t QORIN_IOC_CLEAR_BAR1_RANGE = qorin_ioc(QORIN_IOC_W, 0x36, sizeof(qorin_bar1_range_req));
inline constexpr uint32_t QORIN_IOC_GPU_SETUP_NUMA = qorin_ioc(QORIN_IOC_RW, 0x37, sizeof(qorin_numa_req));
// Encoded as read only, yet the word also carries input: the caller stores the NUMA node in it and
// finds the socket index there afterwards.
inline constexpr uint32_t QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA = qorin_ioc(QORIN_IOC_R, 0x3e, sizeof(int32_t));
inline constexpr uint32_t QORIN_IOC_DROP_CACHE_BLK_DEV = qorin_ioc(QORIN_IOC_W, 0x51, sizeof(uint64_t));

// The codes that qorin_shared_records.h gives for C readers, in the same encoding.
static_assert(QORIN_IOC_GET_DMA_POOL == qorin_ioc(QORIN_IOC_R, 0x01, sizeof(QORIN_DMA_Pool)));
static_assert(QORIN_IOC_DMA_GET_PREALLOC == qorin_ioc(QORIN_IOC_R, 0x03, sizeof(uint64_t)));
// The size is the length of the text buffer that qorin_os_check_kmod_ver hands over, so changing
// QORIN_KMOD_VERSION_LEN changes the code as well.
static_assert(QORIN_IOC_CHECK_KMOD_VER == qorin_ioc(QORIN_IOC_R, 0x3d, QORIN_KMOD_VERSION_LEN));
static_assert(QORIN_IOC_GET_BAR1_PREALLOC == qorin_ioc(QORIN_IOC_R, 0x4a, sizeof(uint64_t)));

// The codes as the module's request table lists them.
static_assert(QORIN_IOC_GET_DMA_POOL == 0x94c8cd01);
// These literals do not depend on the record definitions. A field added to a record changes its
// sizeof and so its code, and the build stops here instead of sending a request number that the
// table does not list.
static_assert(QORIN_IOC_GET_ADGQ_NR == 0x8008cd02);
static_assert(QORIN_IOC_DMA_GET_PREALLOC == 0x8008cd03);
static_assert(QORIN_IOC_DMA_SET_BAR1 == 0x4008cd04);
static_assert(QORIN_IOC_DMA_RESET_BAR1 == 0x4008cd05);
// The size reaches into the second hex digit: 0xc188 is direction 3 in the top two bits and 0x188,
// or 392 bytes, in the other fourteen.
static_assert(QORIN_IOC_QUERY_PCI_NVME == 0xc188cd0c);
static_assert(QORIN_IOC_NVME_CMD_PASSTHRU == 0xc050cd0d);
static_assert(QORIN_IOC_WRITEZEROS_PCI_NVME == 0x4020cd0e);
static_assert(QORIN_IOC_RESET_PCI_NVME == 0x4008cd0f);
static_assert(QORIN_IOC_DEALLOC_PCI_NVME == 0x4018cd12);
static_assert(QORIN_IOC_INTERNAL_IO_PCI_NVME == 0xc020cd13);
// Direction 1 and size 0x1f8, so qorin_dg_nvme_dev has to stay at 504 bytes.
static_assert(QORIN_IOC_CREATE_DG == 0x41f8cd15);
static_assert(QORIN_IOC_DESTROY_DG == 0x4008cd16);
static_assert(QORIN_IOC_RESET_DG == 0x400ccd17);
static_assert(QORIN_IOC_RESUME_DG == 0x4008cd18);
static_assert(QORIN_IOC_PAUSE_DG == 0x4008cd19);
static_assert(QORIN_IOC_REQUEUE_DG == 0x4008cd1a);
static_assert(QORIN_IOC_OFFLINE_DG == 0x4008cd1b);
static_assert(QORIN_IOC_CREATE_VD == 0xc070cd1f);
static_assert(QORIN_IOC_DESTROY_VD == 0x4008cd20);
static_assert(QORIN_IOC_CHECK_VD == 0x4008cd21);
static_assert(QORIN_IOC_ADD_DISK == 0x4070cd22);
static_assert(QORIN_IOC_VD_UPDATE == 0x4018cd23);
static_assert(QORIN_IOC_CTRL_STRIPECACHE == 0xc040cd27);
static_assert(QORIN_IOC_CREATE_BLK_DEV == 0xc10ccd29);
static_assert(QORIN_IOC_DESTROY_BLK_DEV == 0x4008cd2a);
static_assert(QORIN_IOC_RESET_BLK_DEV == 0x4008cd2b);
static_assert(QORIN_IOC_SETUP_DBL_FWD == 0x4010cd2c);
static_assert(QORIN_IOC_CLEAR_DBL_FWD == 0x4008cd2d);
static_assert(QORIN_IOC_NVME_SET_PD_INFO == 0x40f0cd2f);
static_assert(QORIN_IOC_NVME_UNSET_PD_INFO == 0x40f0cd30);
static_assert(QORIN_IOC_PAUSE_DBL_FWD == 0x4008cd31);
static_assert(QORIN_IOC_RESUME_DBL_FWD == 0x4008cd32);
// Size 0x18 is the three 64-bit words that qorin_os_gpu_pin_bar1 reserves ahead of the page
// addresses; if the head of the record grows, that offset has to change with it.
static_assert(QORIN_IOC_GPU_PIN_BAR1 == 0xc018cd33);
static_assert(QORIN_IOC_GPU_UNPIN_BAR1 == 0x4018cd34);
static_assert(QORIN_IOC_SET_BAR1_RANGE == 0x4018cd35);
static_assert(QORIN_IOC_CLEAR_BAR1_RANGE == 0x4018cd36);
static_assert(QORIN_IOC_GPU_SETUP_NUMA == 0xc00ccd37);
static_assert(QORIN_IOC_CHECK_KMOD_VER == 0x8040cd3d);
static_assert(QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA == 0x8004cd3e);
static_assert(QORIN_IOC_GET_BAR1_PREALLOC == 0x8008cd4a);
static_assert(QORIN_IOC_DROP_CACHE_BLK_DEV == 0x4008cd51);
