// Serial GPIO over SMP (SFF-8485): WRITE and READ GPIO REGISTER requests sent as SMP frames through
// a SAS host's bsg node, the GPIO_TX registers (one byte per phy) and the general-purpose register
// image that isci controllers use, and the send and flush operations of directly attached disks.
#pragma once

#include "server/led/library/led_library.h"

#include <linux/bsg.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct block_device;
struct cntrl_device;

enum gpio_reg_type {
    GPIO_REG_TYPE_CFG = 0,
    GPIO_REG_TYPE_RX = 1,
    GPIO_REG_TYPE_RX_GP = 2,
    GPIO_REG_TYPE_TX = 3,
    GPIO_REG_TYPE_TX_GP = 4,
};

constexpr uint8_t SMP_FRAME_TYPE_REQUEST = 0x40;
constexpr uint8_t SMP_FRAME_TYPE_RESPONSE = 0x41;
constexpr uint8_t SMP_FUNC_READ_GPIO_REGISTER = 0x02;
constexpr uint8_t SMP_FUNC_WRITE_GPIO_REGISTER = 0x82;
// The result of a request whose frame could not be exchanged or whose answer is malformed.
constexpr int SMP_FRAME_FAILED = 128;
constexpr size_t SMP_DATA_MAX = 1024;
constexpr unsigned SMP_TIMEOUT_MS = 5000;

// The one device call of an SMP exchange; replaceable so tests can stand in for an expander.
struct smp_transport {
    // SG_IO with a version-4 header: 0, or -1 with errno.
    int (*sg_io)(int fd, sg_io_v4* hdr);
};
extern const smp_transport smp_transport_bsg;
extern const smp_transport* g_smp_transport;

// One transmit byte per pattern: activity in bits 7 to 5, locate in 4 and 3, error in 2 to 0; and
// whether an isci controller can show the pattern.
struct smp_tx_pattern {
    uint8_t byte;
    bool isci;
};
extern const smp_tx_pattern smp_tx_patterns[LED_IBPI_PATTERN_LOCATE_OFF + 1];

// A read-write descriptor of the bsg node of `bsg_path` (a sysfs path ending in the node's name):
// /dev/bsg/<name>, or, only when that node is absent, a node made in a private directory under
// /run/qorin and removed at once. -1 on failure.
int _open_smp_device(const std::string& bsg_path);
// Exchanges one frame: -1 when the call fails, else the driver, transport or device status (the
// first that is not 0); `*response_len` becomes the bytes received.
int _send_smp_frame(int fd, const uint8_t* request, size_t request_len, uint8_t* response, size_t* response_len);

// The SMP function result, SMP_FRAME_FAILED on a transport or framing failure, -1 (errno EINVAL)
// for more than 1024 data bytes or when the node cannot be opened.
int smp_write_gpio(const std::string& path, int reg_type, int reg_index, int reg_count, const void* data,
                   size_t words);
// The same; the node not opening is SMP_FRAME_FAILED. On success reg_count * 4 bytes go to `dest`.
int smp_read_gpio(const std::string& path, int reg_type, int reg_index, int reg_count, void* dest);

// One bit of a general-purpose register image covering registers reg_index .. reg_index + reg_count
// - 1 (register index 0 is invalid): set and clear give 1, or 0 for a bit outside them; test gives
// the bit, or -1.
int try_set_sas_gpio_gp_bit(unsigned bit, uint8_t* data, int reg_index, int reg_count);
int try_clear_sas_gpio_gp_bit(unsigned bit, uint8_t* data, int reg_index, int reg_count);
int try_test_sas_gpio_gp_bit(unsigned bit, const uint8_t* data, int reg_index, int reg_count);
// The phy's activity, locate and error bits (3 * phy .. 3 * phy + 2) of general-purpose register 1
// from the pattern's byte; 1 when all three lay within the register.
int set_raw_pattern(unsigned phy, uint8_t* gp_bits, const smp_tx_pattern* entry);

// Byte offset of phy `phy` in the GPIO_TX registers: the last byte of a register holds its first phy.
size_t smp_tx_offset(unsigned phy);
uint8_t* get_bdev_ibpi_buffer(block_device* device);
// The send operation of directly attached disks: 1, or -1 with errno.
int scsi_smp_fill_buffer(block_device* device, led_ibpi_pattern ibpi);
// The flush operation: 1 when nothing changed, else the write's result; -1 with errno.
int scsi_smp_write_buffer(block_device* device);
// The disk's phy number; gives the controller's hosts their transmit buffers.
int cntrl_init_smp(const std::string& path, cntrl_device* cntrl);
