/*
 * Carries byte-addressed block I/O to a socket-backed namespace node as NVMe passthrough commands.
 * Each public operation opens the node afresh through open_node, which must succeed first because
 * it supplies the namespace id and block size that all later arithmetic uses. Reads and writes are
 * widened to whole blocks where needed and split into bounded commands by blocks_io; discards are
 * handed to the shared deallocate call. Positive NVMe status codes are turned into -EIO, so
 * callers see only 0 or a negative errno.
 */
#include "common/storage/emulated_block_node.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_passthru.h"
#include "common/storage/device_path.h"

#include <nvme/types.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One command moves at most this much; well inside the framing's limit and the 16-bit block count.
constexpr uint64_t MAX_TRANSFER = 1ull << 20;

// The open node with its namespace id and logical-block size.
struct Node {
    int fd = -1;
    uint32_t nsid = 0;
    uint32_t lba_shift = 9;
    // Closes the descriptor on every return path, including a failure after the open. Pass a Node
    // by reference: a copy would close the same descriptor again.
    ~Node() {
        if (fd >= 0) ::close(fd);
    }
};

int open_node(const std::string& path, Node& node) {
    std::string text;
    const std::string name = qorin_os_device_name(path);
    if (int rc = qorin_os_read(qorin_platform_path("/sys/block/" + name + "/nsid"), text, true, true); rc < 0) {
        spdlog::error("Failed to read nsid of {}: {}", path, rc);
        return rc;
    }
    node.nsid = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
    node.fd = qorin_nvme_open_node(qorin_platform_path(path), O_RDWR);
    if (node.fd < 0) {
        spdlog::error("Failed to open {}: {}", path, std::strerror(-node.fd));
        return node.fd;
    }
    std::shared_ptr<uint8_t> data;
    if (int rc = qorin_nvme_identify_ns(node.fd, node.nsid, data); rc != 0) {
        spdlog::error("Failed to identify {}: {}", path, rc);
        return rc > 0 ? -EIO : rc;
    }
    nvme_id_ns ns;
    std::memcpy(&ns, data.get(), sizeof(ns));
    // The low four bits of `flbas` select the format in use, and its `ds` is the block size as a
    // power of two: 9 means 512 bytes, 12 means 4096. The range check below keeps a bad value out
    // of the later shifts and buffer sizes.
    node.lba_shift = ns.lbaf[ns.flbas & 0x0f].ds;
    if (node.lba_shift < 9 || node.lba_shift > 16) {
        spdlog::error("{} reports a logical block of 2^{} bytes", path, node.lba_shift);
        return -EIO;
    }
    return 0;
}

// Fills in the namespace id for every command. A positive result is the drive's status and becomes
// -EIO; a negative errno passes through.
int command(const std::string& path, const Node& node, nvme_passthru_cmd& cmd) {
    cmd.nsid = node.nsid;
    const int rc = qorin_nvme_io_passthru(node.fd, &cmd);
    if (rc > 0) {
        spdlog::error("{}: command 0x{:02x} failed with status 0x{:x}", path, cmd.opcode, rc);
        return -EIO;
    }
    return rc;
}

// Whole blocks from `lba`, `bytes` a multiple of the block size.
int blocks_io(const std::string& path, const Node& node, uint8_t* buf, uint64_t lba, uint64_t bytes, bool read) {
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t n = std::min(bytes - done, MAX_TRANSFER);
        nvme_passthru_cmd cmd{};
        cmd.opcode = read ? nvme_cmd_read : nvme_cmd_write;
        // The 64-bit start block is split over two command words. The block count is zero-based: a
        // full 1 MiB piece of 512-byte blocks is 2048 blocks and is sent as 2047.
        const uint64_t slba = lba + (done >> node.lba_shift);
        cmd.cdw10 = static_cast<uint32_t>(slba);
        cmd.cdw11 = static_cast<uint32_t>(slba >> 32);
        cmd.cdw12 = static_cast<uint32_t>((n >> node.lba_shift) - 1);
        cmd.addr = reinterpret_cast<uint64_t>(buf + done);
        cmd.data_len = static_cast<uint32_t>(n);
        if (int rc = command(path, node, cmd)) return rc;
        done += n;
    }
    return 0;
}

}  // namespace

bool qorin_block_node_is_emulated(const std::string& path) {
    struct stat st;
    return ::stat(qorin_platform_path(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int qorin_block_node_io(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read) {
    Node node;
    if (int rc = open_node(path, node)) return rc;
    const uint64_t bs = uint64_t{1} << node.lba_shift;
    // Rounds the start down and the end up to block borders. With 512-byte blocks, 100 bytes at
    // offset 1000 give 512 and 1536: two blocks, with the caller's data 488 bytes into the buffer.
    const uint64_t first = offset & ~(bs - 1);
    const uint64_t end = (offset + len + bs - 1) & ~(bs - 1);
    if (first == offset && end == offset + len)
        return blocks_io(path, node, static_cast<uint8_t*>(buf), offset >> node.lba_shift, len, read);
    // Part of a block: the whole blocks go through a buffer of our own.
    std::vector<uint8_t> whole(end - first);
    const uint64_t lba = first >> node.lba_shift;
    if (read) {
        if (int rc = blocks_io(path, node, whole.data(), lba, whole.size(), true)) return rc;
        std::memcpy(buf, whole.data() + (offset - first), len);
        return 0;
    }
    // The blocks at both ends keep what lies outside the range.
    if (int rc = blocks_io(path, node, whole.data(), lba, bs, true)) return rc;
    // A one-block range was already read above. In a longer one only the first and last blocks can
    // hold bytes outside the range; those between are overwritten in full.
    if (whole.size() > bs)
        if (int rc = blocks_io(path, node, whole.data() + whole.size() - bs, (end - bs) >> node.lba_shift, bs, true))
            return rc;
    std::memcpy(whole.data() + (offset - first), buf, len);
    return blocks_io(path, node, whole.data(), lba, whole.size(), false);
}

int qorin_block_node_flush(const std::string& path) {
    Node node;
    if (int rc = open_node(path, node)) return rc;
    nvme_passthru_cmd cmd{};
    cmd.opcode = nvme_cmd_flush;
    return command(path, node, cmd);
}

int qorin_block_node_discard(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk) {
    uint32_t nsid = 0;
    uint32_t lba_shift = 9;
    {
        // The inner scope closes this descriptor before the deallocation, which is given the path
        // and not the open node.
        Node node;
        if (int rc = open_node(path, node)) return rc;
        nsid = node.nsid;
        lba_shift = node.lba_shift;
    }
    const uint64_t mask = (uint64_t{1} << lba_shift) - 1;
    // A chunk need not be a multiple of the block size, as the shift rounds it down: with 512-byte
    // blocks 1000 becomes one block, while 511 becomes none and is refused.
    if ((offset & mask) != 0 || (len & mask) != 0 || (chunk >> lba_shift) == 0) {
        spdlog::error("Failed to discard {}: range {}+{} is not in whole blocks of {}", path, offset, len, mask + 1);
        return -EINVAL;
    }
    const int rc = qorin_os_nvme_dealloc(path, 1, chunk >> lba_shift, offset >> lba_shift, len >> lba_shift,
                                         static_cast<int>(nsid));
    return rc > 0 ? -EIO : rc;
}
