#include "common/nvme/nvme_binding.h"

#include "common/base/parallel_runner.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/base/text_utils.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr const char* NVME_DRIVER = "nvme";
constexpr const char* QORIN_DRIVER = "qorin-nvme";

std::mutex s_sleep_lock;
std::function<void()> s_settle_sleep;

void settle_sleep() {
    std::function<void()> sleep;
    {
        std::lock_guard<std::mutex> g(s_sleep_lock);
        sleep = s_settle_sleep;
    }
    if (sleep) {
        sleep();
        return;
    }
    // sleep_for resumes after a signal until the whole second has passed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string driver_file(const char* driver, const char* file) {
    return qorin_platform_path(std::string("/sys/bus/pci/drivers/") + driver + "/" + file);
}

int write_driver(const char* driver, const char* file, const std::string& address) {
    return qorin_os_write(driver_file(driver, file), address, false, false, 0);
}

int list_class(const std::string& dir, std::set<std::string>& entries) {
    int rc = qorin_os_lsdir(qorin_platform_path(dir), "", entries);
    if (rc < 0) spdlog::error("Failed to open {}: {}", dir, std::strerror(-rc));
    return rc;
}

std::string without_trailing_spaces(std::string s) {
    qorin_string_trim(s, " ");
    return s;
}

// The controller entry of `class_dir` whose subsysnqn equals `nqn`, trailing spaces ignored on both.
// 0 with `entry` set; -2 when none; -errno when the directory cannot be listed.
int find_controller(const std::string& class_dir, const std::string& nqn, std::string& entry) {
    const std::string want = without_trailing_spaces(nqn);
    std::set<std::string> entries;
    if (int rc = list_class(class_dir, entries); rc < 0) return rc;
    for (const auto& e : entries) {
        const std::string path = class_dir + e + "/subsysnqn";
        std::string text;
        if (qorin_os_read(qorin_platform_path(path), text, true, true) < 0) {
            spdlog::warn("Failed to read file {}", path);
            continue;
        }
        if (without_trailing_spaces(text) == want) {
            entry = e;
            return 0;
        }
    }
    return -ENOENT;
}

int read_address_transport(const std::string& dir, std::string& address, std::string& transport) {
    if (int rc = qorin_os_read(qorin_platform_path(dir + "/address"), address, true, true); rc < 0) return rc;
    return qorin_os_read(qorin_platform_path(dir + "/transport"), transport, true, true);
}

bool is_module(const char* driver) { return std::strcmp(driver, QORIN_DRIVER) == 0; }

// The kernel has let go of a device when the write to its driver's unbind file returns, and the
// device's nodes of that driver are gone. The kernel-module stand-in's driver files are FIFOs that
// it reads on a thread of its own, after the write has returned: until it has let go, the nodes of
// the old driver are still there for the next caller to find, so the move waits for it, a while.
void wait_released(const std::string& address, const char* driver) {
    struct stat st{};
    if (::stat(driver_file(driver, "unbind").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    for (int i = 0; i < 500 && nvme_address_binded(address, driver); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Moves the device at `address` from driver `from` to driver `to`. A device has one driver at a time:
// one bound to `to` alone has arrived, and one still bound to `from` is unbound and then bound to
// `to`, whatever else the driver directories hold (a link left there says nothing). 1 when it was
// bound to `to` already, 0 when moved, or the negative errno of the write that failed (logged;
// `bind_failed` tells which).
int move_driver(const std::string& address, const char* from, const char* to, bool* bind_failed = nullptr) {
    const bool on_from = nvme_address_binded(address, from);
    if (!on_from && nvme_address_binded(address, to)) return 1;
    if (bind_failed != nullptr) *bind_failed = false;
    if (on_from) {
        if (int rc = write_driver(from, "unbind", address); rc < 0) {
            if (is_module(from))
                spdlog::error("Failed to unbind {} from qorin driver:", address);
            else
                spdlog::error("Failed to unbind {} from nvme driver", address);
            return rc;
        }
        wait_released(address, from);
    }
    if (int rc = write_driver(to, "bind", address); rc < 0) {
        spdlog::error("Failed to bind {} to {} driver", address, is_module(to) ? "qorin" : "nvme");
        if (bind_failed != nullptr) *bind_failed = true;
        return rc;
    }
    return 0;
}

int hand_back_job(const std::string& a, std::mutex& lock, std::set<std::string>& rebound) {
    spdlog::info("unbinding pci addr '{}'", a);
    const int rc = move_driver(a, QORIN_DRIVER, NVME_DRIVER);
    if (rc < 0) return -1;
    if (rc == 0) {
        std::lock_guard<std::mutex> g(lock);
        rebound.insert(a);
    }
    return 0;
}

}  // namespace

void qorin_os_nvme_set_settle_sleep(std::function<void()> sleep) {
    std::lock_guard<std::mutex> g(s_sleep_lock);
    s_settle_sleep = std::move(sleep);
}

bool nvme_address_binded(const std::string& address, const std::string& driver) {
    struct stat st{};
    return ::stat(qorin_platform_path("/sys/bus/pci/drivers/" + driver + "/" + address).c_str(), &st) == 0;
}

int qorin_os_nvme_bind(const std::string& nqn) {
    std::string entry, address, transport;
    if (int rc = find_controller("/sys/class/nvme/", nqn, entry); rc < 0) return rc;
    if (int rc = read_address_transport("/sys/class/nvme/" + entry, address, transport); rc < 0) return rc;
    if (transport != "pcie") {
        spdlog::error("Cannot bind non-local nvme: \"{}\"", nqn);
        return -EINVAL;
    }
    bool bind_failed = false;
    if (int rc = move_driver(address, NVME_DRIVER, QORIN_DRIVER, &bind_failed); rc < 0) {
        // The drive goes back to the host rather than staying without a driver.
        if (bind_failed && write_driver(NVME_DRIVER, "bind", address) < 0)
            spdlog::error("Failed to bind {} back to nvme driver", address);
        return rc;
    }
    spdlog::debug("nvme \"{}\" binded successfully", nqn);
    return 0;
}

int qorin_os_nvme_unbind(const std::string& nqn) {
    std::string entry, address, transport;
    if (int rc = find_controller("/sys/class/qv/", nqn, entry); rc < 0) return rc;
    if (int rc = read_address_transport("/sys/class/qv/" + entry, address, transport); rc < 0) return rc;
    if (transport != "pcie") {
        spdlog::error("Cannot bind non-local nvme: {}", nqn);
        return -EINVAL;
    }
    if (int rc = move_driver(address, QORIN_DRIVER, NVME_DRIVER); rc < 0) return rc;
    spdlog::debug("nvme {} unbinded successfully", nqn);
    return 0;
}

int qorin_os_nvme_unbind_all() {
    std::set<std::string> devices;
    if (int rc = list_class("/sys/bus/pci/devices/", devices); rc < 0) return rc;
    std::mutex lock;
    std::set<std::string> rebound;
    ParallelRunner runner;
    for (const auto& a : devices) {
        std::string cls;
        if (qorin_os_read(qorin_platform_path("/sys/bus/pci/devices/" + a + "/class"), cls, true, true) < 0) continue;
        if (cls != QORIN_NVME_CLASS_CODE) continue;
        runner.run([a, &lock, &rebound] { return hand_back_job(a, lock, rebound); });
    }
    runner.gather_all();
    for (int round = 0; !rebound.empty() && round < QORIN_NVME_SETTLE_ROUNDS; ++round) {
        settle_sleep();
        std::set<std::string> controllers;
        if (list_class("/sys/class/nvme/", controllers) < 0) break;
        for (const auto& c : controllers) {
            std::string address;
            if (qorin_os_read(qorin_platform_path("/sys/class/nvme/" + c + "/address"), address, true, true) >= 0)
                rebound.erase(address);
        }
    }
    return 0;
}

int qorin_os_nvme_get_bdf_by_nqn(const std::string& nqn, pci_bdf_t& bdf, bool module_class) {
    const std::string dir = module_class ? "/sys/class/qv/" : "/sys/class/nvme/";
    std::string entry, address;
    if (int rc = find_controller(dir, nqn, entry); rc < 0) return rc;
    if (int rc = qorin_os_read(qorin_platform_path(dir + entry + "/address"), address, true, true); rc < 0) return rc;
    pci_bdf_t parsed{};
    if (int rc = qorin_os_pci_parse_addr(address, parsed); rc < 0) return rc;
    bdf = parsed;
    spdlog::debug("BDF of nqn {} is {}", nqn, qorin_os_pci_dev_addr(bdf));
    return 0;
}
