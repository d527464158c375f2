/*
 * Turns LED requests for disks into edits of their enclosure's cached page 2, and sends that page.
 * scsi_get_enclosure makes the link first, by matching SAS addresses and storing the enclosure and
 * element index in the block device. The write functions then change only the cached page; nothing
 * reaches the enclosure until a flush, so several slots can be edited before one send.
 */
#include "server/led/library/scsi.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/ses.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Relies on the order of the enum values. A pattern inside the range can still lack a control bit,
// and ses_write_msg then answers 1.
bool is_ses_pattern(led_ibpi_pattern ibpi) { return ibpi >= LED_IBPI_PATTERN_NORMAL && ibpi <= LED_SES_REQ_FAULT; }

// Sends page 2: false when the node cannot be opened, else true with the send's result.
bool send_control_page(enclosure_device* enclosure, int& rc) {
    int fd = enclosure_open(enclosure);
    if (fd < 0) return false;
    rc = ses_send_diag(fd, enclosure->ses_pages);
    close(fd);
    return true;
}

}  // namespace

int scsi_ses_write(block_device* device, led_ibpi_pattern ibpi) {
    if (device == nullptr || device->sysfs_path.empty() || device->enclosure == nullptr || device->encl_index == -1) {
        errno = EINVAL;
        return -1;
    }
    // Tested before the range, so a repeated pattern gives 1 even when it is out of range.
    // ibpi_prev is not updated here.
    if (ibpi == device->ibpi_prev) return 1;
    if (!is_ses_pattern(ibpi)) {
        errno = ERANGE;
        return -1;
    }
    return ses_write_msg(ibpi, device->enclosure->ses_pages, device->encl_index);
}

int scsi_ses_write_enclosure(enclosure_device* enclosure, int idx, led_ibpi_pattern ibpi) {
    if (enclosure == nullptr || idx == -1) {
        errno = EINVAL;
        return -1;
    }
    if (!is_ses_pattern(ibpi)) {
        errno = ERANGE;
        return -1;
    }
    return ses_write_msg(ibpi, enclosure->ses_pages, idx);
}

int scsi_ses_flush(block_device* device) {
    if (device == nullptr || device->enclosure == nullptr) return 1;
    enclosure_device* enclosure = device->enclosure;
    // The count is never reset: once written, every flush sends the page again.
    if (enclosure->ses_pages->changes == 0) return 0;
    int rc = 0;
    if (!send_control_page(enclosure, rc)) return 1;
    // A failed send returns before the reload, so the edited page stays cached and the next flush
    // sends it again.
    if (rc != 0) return rc;
    return enclosure_reload(enclosure);
}

int scsi_ses_flush_enclosure(enclosure_device* enclosure) {
    int rc = 0;
    if (!send_control_page(enclosure, rc)) return 1;
    // Reading the enclosure again also drops an edit that did not reach it; a failed send is still
    // the answer, so the slot is not reported as set.
    int reload = enclosure_reload(enclosure);
    return rc != 0 ? rc : reload;
}

uint64_t get_drive_sas_addr(const std::string& path) {
    // For ".../end_device-6:0:1/target6:0:1/..." the component is "end_device-6:0:1", from after
    // the slash up to the next one; it names both the class directory and the sas_device entry
    // below it.
    size_t start = path.find("/end_device");
    if (start == std::string::npos) return 0;
    ++start;
    size_t end = path.find('/', start);
    std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return get_uint64("/sys/class/sas_end_device/" + component + "/device/sas_device/" + component, 0, "sas_address");
}

int scsi_get_enclosure(led_ctx* ctx, block_device* device) {
    if (ctx == nullptr || device == nullptr) return 0;
    uint64_t sas_address = get_drive_sas_addr(device->sysfs_path);
    // Slots without a known address also hold 0, so without this test a disk with no address would
    // match the first of them.
    if (sas_address == 0) return 0;
    for (enclosure_device* enclosure : ctx->sys.enclo) {
        for (const ses_slot& slot : enclosure->slots) {
            if (slot.sas_address != sas_address) continue;
            device->enclosure = enclosure;
            device->encl_index = slot.element_index;
            return 1;
        }
    }
    return 0;
}

block_device* locate_block_by_sas_addr(led_ctx* ctx, uint64_t sas_address) {
    if (ctx == nullptr || sas_address == 0) return nullptr;
    // Reads the address from sysfs again for each disk tried, so nothing cached can be stale.
    for (block_device* device : ctx->sys.block)
        if (get_drive_sas_addr(device->sysfs_path) == sas_address) return device;
    return nullptr;
}

// Only builds the text; whether the bsg node exists is not checked.
std::optional<std::string> scsi_get_host_path(const std::string& path, const cntrl_device* cntrl) {
    if (!path.starts_with(cntrl->sysfs_path)) return std::nullopt;
    std::string host = get_path_hostN(path);
    if (host.empty()) return std::string();
    return cntrl->sysfs_path + "/" + host + "/bsg/sas_" + host;
}
