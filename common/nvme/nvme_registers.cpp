#include "common/nvme/nvme_registers.h"

#include "common/nvme/nvme_identify.h"
#include "common/base/platform_root.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstring>

int qorin_os_nvme_get_reg(const std::string& devpath, int offset, uint32_t& value) {
    if (offset % 4 != 0) {
        spdlog::error("Register offset no 4 bytes aligned: {}", offset);
        return -EINVAL;
    }
    // Only the first page is mapped; anything beyond it would read past the mapping.
    if (offset < 0 || offset > NVME_REG_PAGE_LEN - 4) {
        spdlog::error("Register offset outside the register page: {}", offset);
        return -EINVAL;
    }
    std::string ctrl_path;
    int nsid = 0;
    if (parse_nvme_devpath(devpath, ctrl_path, nsid) != 0) {
        spdlog::error("Failed to open {}: {}", ctrl_path, std::strerror(errno));
        return -EINVAL;
    }
    const std::string path = "/sys/class/nvme/" + ctrl_path.substr(ctrl_path.size() < 5 ? ctrl_path.size() : 5) +
                             "/device/resource0";
    int fd = ::open(qorin_platform_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        spdlog::error("Failed to open {}: {}", path, std::strerror(errno));
        return -ENOENT;
    }
    // A resource file shorter than the word would fault on access instead of failing here.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size < offset + 4)) {
        spdlog::error("Failed to memory map host page {}", "resource too short");
        ::close(fd);
        return -EINVAL;
    }
    void* page = ::mmap(nullptr, NVME_REG_PAGE_LEN, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        int rc = -errno;
        spdlog::info("Failed to memory map host page {}", std::strerror(-rc));
        ::close(fd);
        return rc;
    }
    // A device register is read once, whole, as the hardware wants it.
    auto* word = static_cast<uint32_t*>(page) + offset / 4;
    value = std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
    ::munmap(page, NVME_REG_PAGE_LEN);
    ::close(fd);
    return 0;
}
