/*
 * Builds the record of one MD array member from its sysfs directory. slave_device_init first finds
 * the disk through _get_block, then needs a decimal slot, and allocates only once both are known;
 * the error count and state flags are read last. The record borrows its block_device from the
 * caller's list, so that list must outlive it, and the raid pointer stays null until the caller
 * sets it.
 */
#include "server/led/library/slave_device.h"

#include "server/led/library/block_device.h"
#include "server/led/library/led_utils.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <optional>
#include <sstream>

namespace {

// Words are split at commas and unknown ones are ignored, so "in_sync,write_mostly" gives 0x01 |
// 0x08 = 0x09 and an empty text gives 0.
unsigned parse_state(const std::string& text) {
    unsigned state = 0;
    std::stringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        if (word == "in_sync")
            state |= SLAVE_STATE_IN_SYNC;
        else if (word == "spare")
            state |= SLAVE_STATE_SPARE;
        else if (word == "faulty")
            state |= SLAVE_STATE_FAULTY;
        else if (word == "write_mostly")
            state |= SLAVE_STATE_WRITE_MOSTLY;
        else if (word == "blocked")
            state |= SLAVE_STATE_BLOCKED;
    }
    return state;
}

// The member's slot as an unsigned decimal number; false for "none" or anything else.
bool parse_slot(const std::string& path, unsigned& slot) {
    std::optional<std::string> text = get_text(path, "slot");
    if (!text || text->empty() || *text == "none") return false;
    // The first character must be a digit, which keeps out a sign or leading blank that a number
    // parser may accept.
    if ((*text)[0] < '0' || (*text)[0] > '9') return false;
    char* end = nullptr;
    if (str_toui(&slot, text->c_str(), &end, 10) != 0) return false;
    // Text left after the digits, as in "3x", refuses the slot.
    return *end == '\0';
}

}  // namespace

block_device* _get_block(const std::string& path, const led_list<block_device>* block_list) {
    std::string disk;
    if (led_realpath(path + "/block", disk) != 0) return nullptr;
    // A member on a partition names the partition; its LED is the disk's.
    struct stat st {};
    if (led_stat(disk + "/partition", &st) == 0 && S_ISREG(st.st_mode)) disk = parent_path(disk);
    for (block_device* device : *block_list)
        if (device->sysfs_path == disk) return device;
    return nullptr;
}

slave_device* slave_device_init(const std::string& path, const led_list<block_device>* block_list) {
    block_device* block = _get_block(path, block_list);
    if (block == nullptr) return nullptr;
    unsigned slot = 0;
    if (!parse_slot(path, slot)) return nullptr;

    auto* device = new (std::nothrow) slave_device;
    if (device == nullptr) return nullptr;
    device->block = block;
    device->slot = slot;
    device->errors = get_int(path, 0, "errors");
    std::optional<std::string> state = get_text(path, "state");
    device->member_state = state ? parse_state(*state) : 0;
    return device;
}

void slave_device_fini(slave_device* device) { delete device; }
