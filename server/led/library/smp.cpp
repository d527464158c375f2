/*
 * Shows LED patterns on directly attached SAS disks by writing GPIO registers through the host's
 * bsg node. cntrl_init_smp gives each host a register buffer, scsi_smp_fill_buffer puts one disk's
 * pattern into it and marks the host, and scsi_smp_write_buffer sends the whole image if the mark
 * is set. The buffer, the general-purpose bits and the flush mark belong to the host and are
 * shared by its disks, so several fills can go out in one write. Controllers with isci_present
 * send the general-purpose image, the others the transmit registers with one byte per phy.
 */
#include "server/led/library/smp.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include "common/base/platform_root.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t SMP_CRC_LEN = 4;
constexpr size_t SMP_WRITE_RESPONSE_LEN = 8;

int bsg_sg_io(int fd, sg_io_v4* hdr) { return ioctl(fd, SG_IO, hdr); }

// Whole 32-bit registers, four phys each.
int tx_registers(const host_type* host) { return (host->ports + 3) / 4; }

// The node made for a bsg device that has none under /dev/bsg. The directory is private to root, so
// nobody can plant a link or node of their own in its place.
int open_private_node(const std::string& bsg_path) {
    device_id did{};
    get_id(bsg_path + "/dev", &did);
    if (did.major < 0 || did.minor < 0) return -1;
    std::string run = qorin_platform_path("/run");
    std::string base = qorin_platform_path("/run/qorin");
    mkdir(run.c_str(), 0755);
    if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    std::string dir = base + "/led.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return -1;
    std::string node = dir + "/bsg";
    int fd = -1;
    if (mknod(node.c_str(), S_IFCHR | 0600,
              makedev(static_cast<unsigned>(did.major), static_cast<unsigned>(did.minor))) == 0) {
        // An open descriptor stays usable after its node is unlinked, so node and directory can
        // both go at once. errno is saved around each removal because the caller needs the reason
        // mknod or open failed, not the outcome of the clean-up.
        fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        int saved = errno;
        unlink(node.c_str());
        errno = saved;
    }
    int saved = errno;
    rmdir(dir.c_str());
    errno = saved;
    return fd;
}

// Shortens a sysfs path for log messages by dropping what precedes the first "host"; a path
// without it is returned whole. The result points into the argument and is valid only as long as
// that string.
const char* path_from_host(const std::string& path) {
    size_t host = path.find("host");
    return path.c_str() + (host == std::string::npos ? 0 : host);
}

}  // namespace

const smp_transport smp_transport_bsg = {bsg_sg_io};
const smp_transport* g_smp_transport = &smp_transport_bsg;

// Indexed directly by led_ibpi_pattern, so the rows must keep the order of the enum. Reading one
// entry: 0xA9 is binary 101 01 001, which is activity 5, locate 1 and error 1.
const smp_tx_pattern smp_tx_patterns[LED_IBPI_PATTERN_LOCATE_OFF + 1] = {
    {0xA0, true},   // UNKNOWN
    {0x00, false},  // NONE
    {0xA0, true},   // NORMAL
    {0xA0, true},   // ONESHOT_NORMAL
    {0xA0, false},  // ICA
    {0xA2, false},  // HOTSPARE
    {0xA9, true},   // REBUILD
    {0xB0, false},  // IFA
    {0xA6, false},  // PFA
    {0xA1, true},   // FAILURE
    {0xA8, true},   // LOCATE
    {0xA0, true},   // LOCATE_OFF
};

int _open_smp_device(const std::string& bsg_path) {
    int fd = led_open("/dev/bsg/" + last_component(bsg_path), O_RDWR);
    // Only an absent node leads to the private one; a refusal such as EACCES goes back to the
    // caller with its errno.
    if (fd >= 0 || errno != ENOENT) return fd;
    return open_private_node(bsg_path);
}

// On entry `*response_len` is the room in `response`. When the ioctl itself fails it is left as it
// was, so it counts as a received length only if the result is not -1.
int _send_smp_frame(int fd, const uint8_t* request, size_t request_len, uint8_t* response, size_t* response_len) {
    // The request block carries nothing for an SMP pass-through; only its length matters.
    uint8_t cdb[16] = {};
    sg_io_v4 hdr{};
    // 'Q' is what tells the bsg driver that the header is of version 4.
    hdr.guard = 'Q';
    hdr.protocol = BSG_PROTOCOL_SCSI;
    hdr.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
    hdr.request_len = sizeof(cdb);
    hdr.request = reinterpret_cast<uintptr_t>(cdb);
    hdr.dout_xfer_len = static_cast<uint32_t>(request_len);
    hdr.dout_xferp = reinterpret_cast<uintptr_t>(request);
    hdr.din_xfer_len = static_cast<uint32_t>(*response_len);
    hdr.din_xferp = reinterpret_cast<uintptr_t>(response);
    hdr.timeout = SMP_TIMEOUT_MS;
    if (g_smp_transport->sg_io(fd, &hdr) < 0) return -1;

    // The residue is the part of the buffer that was not filled: with room for 1024 bytes and a
    // residue of 1016, 8 bytes arrived. A negative residue counts as 0, and one at least as large
    // as the buffer gives length 0, so the unsigned subtraction cannot wrap.
    int resid = hdr.din_resid;
    if (resid < 0) resid = 0;
    *response_len = static_cast<size_t>(resid) < *response_len ? *response_len - static_cast<size_t>(resid) : 0;
    if (hdr.driver_status != 0) return static_cast<int>(hdr.driver_status);
    if (hdr.transport_status != 0) return static_cast<int>(hdr.transport_status);
    return static_cast<int>(hdr.device_status);
}

int smp_write_gpio(const std::string& path, int reg_type, int reg_index, int reg_count, const void* data,
                   size_t words) {
    // The limit is checked before the node is opened, so an oversized request costs no device
    // access and leaves no descriptor to close.
    size_t data_len = words * 4;
    if (data_len > SMP_DATA_MAX) {
        errno = EINVAL;
        return -1;
    }
    int fd = _open_smp_device(path);
    if (fd < 0) return -1;

    // Eight header bytes, the data, then four bytes for the CRC, which stay 0 here. One register
    // therefore makes a frame of 8 + 4 + 4 = 16 bytes.
    std::vector<uint8_t> request(8 + data_len + SMP_CRC_LEN, 0);
    request[0] = SMP_FRAME_TYPE_REQUEST;
    request[1] = SMP_FUNC_WRITE_GPIO_REGISTER;
    request[2] = static_cast<uint8_t>(reg_type);
    request[3] = static_cast<uint8_t>(reg_index);
    request[4] = static_cast<uint8_t>(reg_count);
    if (data_len > 0) memcpy(request.data() + 8, data, data_len);
    // Zeroed so that an answer that never arrived fails the frame type and function tests below
    // instead of being judged on stack contents.
    uint8_t response[SMP_WRITE_RESPONSE_LEN] = {};
    size_t response_len = sizeof(response);
    int rc = _send_smp_frame(fd, request.data(), request.size(), response, &response_len);
    close(fd);
    if (rc != 0 || response[0] != SMP_FRAME_TYPE_RESPONSE || response[1] != SMP_FUNC_WRITE_GPIO_REGISTER)
        return SMP_FRAME_FAILED;
    // Byte 2 is the function result, where 0 means accepted. SMP_FRAME_FAILED is returned through
    // the same int.
    return response[2];
}

int smp_read_gpio(const std::string& path, int reg_type, int reg_index, int reg_count, void* dest) {
    int fd = _open_smp_device(path);
    if (fd < 0) return SMP_FRAME_FAILED;
    // A read carries no register data, so the request is just the 8-byte header and the CRC bytes.
    // The initializer fills the first five bytes and leaves the rest 0.
    uint8_t request[8 + SMP_CRC_LEN] = {SMP_FRAME_TYPE_REQUEST, SMP_FUNC_READ_GPIO_REGISTER,
                                        static_cast<uint8_t>(reg_type), static_cast<uint8_t>(reg_index),
                                        static_cast<uint8_t>(reg_count)};
    uint8_t response[SMP_DATA_MAX] = {};
    size_t response_len = sizeof(response);
    int rc = _send_smp_frame(fd, request, sizeof(request), response, &response_len);
    close(fd);
    if (rc != 0 || response[0] != SMP_FRAME_TYPE_RESPONSE || response[1] != SMP_FUNC_READ_GPIO_REGISTER)
        return SMP_FRAME_FAILED;
    // A count fits one byte, so the data never reaches past the 1024-byte response.
    memcpy(dest, response + 4, static_cast<size_t>(static_cast<uint8_t>(reg_count)) * 4);
    return response[2];
}

namespace {

// Byte and mask of `bit` in the image, or false when it lies outside the registers.
bool gp_bit_position(unsigned bit, int reg_index, int reg_count, size_t& byte, uint8_t& mask) {
    // Register indexes start at 1. Refusing 0 here also keeps `reg_index - 1` from wrapping when
    // it is made unsigned.
    if (reg_index <= 0 || reg_count <= 0) return false;
    unsigned first = 32 * static_cast<unsigned>(reg_index - 1);
    unsigned end = 32 * static_cast<unsigned>(reg_index - 1 + reg_count);
    if (bit < first || bit >= end) return false;
    // Within a register the bytes run from high to low, hence the XOR with 3. Bit 10 of register 1
    // lies in logical byte 10 / 8 = 1, which is stored at 1 ^ 3 = 2, with mask 1 << 2 = 0x04.
    byte = 4 * ((bit - first) / 32) + (((bit / 8) & 3) ^ 3);
    mask = static_cast<uint8_t>(1u << (bit & 7));
    return true;
}

}  // namespace

int try_set_sas_gpio_gp_bit(unsigned bit, uint8_t* data, int reg_index, int reg_count) {
    size_t byte = 0;
    uint8_t mask = 0;
    if (!gp_bit_position(bit, reg_index, reg_count, byte, mask)) return 0;
    data[byte] |= mask;
    return 1;
}

int try_clear_sas_gpio_gp_bit(unsigned bit, uint8_t* data, int reg_index, int reg_count) {
    size_t byte = 0;
    uint8_t mask = 0;
    if (!gp_bit_position(bit, reg_index, reg_count, byte, mask)) return 0;
    data[byte] &= static_cast<uint8_t>(~mask);
    return 1;
}

int try_test_sas_gpio_gp_bit(unsigned bit, const uint8_t* data, int reg_index, int reg_count) {
    size_t byte = 0;
    uint8_t mask = 0;
    // -1 keeps a bit outside the registers apart from a bit that is clear, which gives 0.
    if (!gp_bit_position(bit, reg_index, reg_count, byte, mask)) return -1;
    return (data[byte] & mask) != 0 ? 1 : 0;
}

// A general-purpose bit can only be on or off, so a field of the pattern's byte turns its bit on
// only when it equals 1. For FAILURE, 0xA1, activity is 5, locate 0 and error 1: just the error
// bit is set and the other two are cleared. On phy 2 that is bit 3 * 2 + 2 = 8.
int set_raw_pattern(unsigned phy, uint8_t* gp_bits, const smp_tx_pattern* entry) {
    const bool bits[3] = {
        (entry->byte >> 5) == 1,        // activity
        ((entry->byte >> 3) & 3) == 1,  // locate
        (entry->byte & 7) == 1,         // error
    };
    int addressed = 1;
    for (unsigned k = 0; k < 3; ++k) {
        unsigned bit = 3 * phy + k;
        int rc = bits[k] ? try_set_sas_gpio_gp_bit(bit, gp_bits, 1, 1) : try_clear_sas_gpio_gp_bit(bit, gp_bits, 1, 1);
        // One register has 32 bits, enough for phys 0 to 9. Phy 10 would need bits 30 to 32; the
        // first two are still written, and the result is 0.
        if (rc != 1) addressed = 0;
    }
    return addressed;
}

// Rounds down to the phy's group of four and counts back from the group's last byte: phy 0 is at
// offset 3, and phy 5 at 4 + 3 - 1 = 6.
size_t smp_tx_offset(unsigned phy) { return (phy & ~3u) + 3 - (phy & 3u); }

uint8_t* get_bdev_ibpi_buffer(block_device* device) {
    if (device == nullptr || device->host == nullptr || device->host->ibpi_buffer.empty()) return nullptr;
    return device->host->ibpi_buffer.data();
}

// Changes only the host's image in memory, or its general-purpose bits; the disk shows the pattern
// after scsi_smp_write_buffer. The checks run from the device to its controller, host and buffer,
// each with its own errno, and all of them come before the first change to the image.
int scsi_smp_fill_buffer(block_device* device, led_ibpi_pattern ibpi) {
    if (device == nullptr || device->cntrl_path.empty()) {
        errno = EINVAL;
        return -1;
    }
    // This range check is also what keeps the index into smp_tx_patterns within the table.
    if (ibpi < LED_IBPI_PATTERN_NORMAL || ibpi > LED_IBPI_PATTERN_LOCATE_OFF) {
        errno = ERANGE;
        return -1;
    }
    cntrl_device* cntrl = device->cntrl;
    if (cntrl == nullptr) {
        errno = ENODEV;
        return -1;
    }
    led_ctx* ctx = cntrl->ctx;
    if (cntrl->cntrl_type != LED_CNTRL_TYPE_SCSI) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "No SCSI ctrl dev '%s'", path_from_host(device->sysfs_path));
        errno = EINVAL;
        return -1;
    }
    host_type* host = device->host;
    if (host == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "No host for '%s'", path_from_host(device->sysfs_path));
        errno = ENODEV;
        return -1;
    }
    const smp_tx_pattern* entry = &smp_tx_patterns[ibpi];
    if (cntrl->isci_present && !entry->isci) {
        size_t slash = device->sysfs_path.rfind('/');
        if (slash != std::string::npos)
            lib_log(ctx, LED_LOG_LEVEL_DEBUG, "pattern %s not supported for device (/dev/%s)", ibpi_text(ibpi).c_str(),
                    device->sysfs_path.c_str() + slash + 1);
        else
            lib_log(ctx, LED_LOG_LEVEL_DEBUG, "pattern %s not supported for device %s", ibpi_text(ibpi).c_str(),
                    device->sysfs_path.c_str());
        errno = EOPNOTSUPP;
        return -1;
    }
    if (host->ibpi_buffer.empty()) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s(): no IBPI buffer. Skipping.", "scsi_smp_fill_buffer");
        errno = ENODEV;
        return -1;
    }

    // Start from what the host shows now; when it cannot be read the buffer keeps its bytes.
    std::vector<uint8_t> present(host->ibpi_buffer.size(), 0);
    // Transmit registers are written as a whole, so the bytes of the neighbouring phys must be
    // right too. Reading them first keeps the patterns they already show.
    int regs = tx_registers(host);
    if (smp_read_gpio(device->cntrl_path, GPIO_REG_TYPE_TX, 0, regs, present.data()) == 0)
        host->ibpi_buffer = present;

    if (cntrl->isci_present) {
        set_raw_pattern(static_cast<unsigned>(device->phy_index), host->gp_bits, entry);
    } else {
        // A negative phy turns into a huge unsigned value here; the test below refuses it before
        // `at` is used as an index.
        size_t at = smp_tx_offset(static_cast<unsigned>(device->phy_index));
        if (device->phy_index < 0 || at >= host->ibpi_buffer.size()) {
            // A phy the host did not list has no byte in its registers.
            lib_log(ctx, LED_LOG_LEVEL_DEBUG, "phy %d outside the %d phys of host%d", device->phy_index, host->ports,
                    host->host_id);
            errno = EINVAL;
            return -1;
        }
        host->ibpi_buffer[at] = entry->byte;
    }
    // The mark is only set here, not cleared, so a disk whose pattern is unchanged does not cancel
    // the write another disk of the host asked for.
    if (ibpi != device->ibpi_prev) host->flush = 1;
    return 1;
}

int scsi_smp_write_buffer(block_device* device) {
    if (device == nullptr || device->cntrl_path.empty()) {
        errno = EINVAL;
        return -1;
    }
    host_type* host = device->host;
    if (host == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (!host->flush) return 1;
    // Cleared by the first disk that flushes: its write carries the image of the whole host, and
    // the host's other disks then return 1 without sending it again.
    host->flush = 0;
    if (device->cntrl != nullptr && device->cntrl->isci_present)
        return smp_write_gpio(device->cntrl_path, GPIO_REG_TYPE_TX_GP, 1, 1, host->gp_bits, 1);
    int regs = tx_registers(host);
    return smp_write_gpio(device->cntrl_path, GPIO_REG_TYPE_TX, 0, regs, host->ibpi_buffer.data(),
                          static_cast<size_t>(regs));
}

int cntrl_init_smp(const std::string& path, cntrl_device* cntrl) {
    int phy = 0;
    size_t port = path.find("port-");
    if (port != std::string::npos) {
        // Cuts the path after its first "port-" component, so ".../port-0:3/end_device-0:3" is
        // searched in ".../port-0:3". An entry "phy-0:3" there gives phy 3, and the first entry
        // that parses wins. Without a port in the path the phy is 0.
        std::string dir = path.substr(0, path.find('/', port));
        std::vector<std::string> entries;
        if (scan_dir(dir, entries) != 0) {
            lib_log(cntrl->ctx, LED_LOG_LEVEL_DEBUG, "%s() Error dir open '%s', path ='%s'", "cntrl_init_smp",
                    dir.c_str(), path.c_str());
            return 0;
        }
        for (const std::string& entry : entries) {
            std::string name = last_component(entry);
            size_t colon = name.find(':');
            int number = 0;
            if (name.starts_with("phy-") && colon != std::string::npos &&
                str_toi(&number, name.c_str() + colon + 1, nullptr, 10) == 0) {
                phy = number;
                break;
            }
        }
    }

    for (host_type* host = cntrl->hosts; host != nullptr; host = host->next) {
        // The function runs for a path but serves every host of the controller, so a host that
        // already has a buffer is skipped; assigning again would wipe the patterns stored in it.
        if (!host->ibpi_buffer.empty()) continue;
        try {
            host->ibpi_buffer.assign(4 * static_cast<size_t>(tx_registers(host)), 0);
        } catch (const std::bad_alloc&) {
            // The host is left with an empty buffer, which scsi_smp_fill_buffer answers with
            // ENODEV.
            continue;
        }
        // 0xA0 has no field equal to 1, so this clears the three bits of each phy that fits the
        // register.
        for (int p = 0; p < host->ports; ++p)
            set_raw_pattern(static_cast<unsigned>(p), host->gp_bits, &smp_tx_patterns[LED_IBPI_PATTERN_ONESHOT_NORMAL]);
        host->flush = 0;
    }
    return phy;
}
