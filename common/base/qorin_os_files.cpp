#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace {

constexpr size_t READ_CHUNK = 1024;
constexpr const char* TRIM_SET = " \t\r\n";

// The part before the last slash must be non-empty and hold no line break, the part after it
// non-empty. Returns the slash's position, or npos when the path does not split.
size_t split_position(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return std::string::npos;
    if (path.find_first_of("\r\n") < slash) return std::string::npos;
    return slash;
}

}  // namespace

int qorin_os_read(const std::string& path, std::string& out, bool trim, bool log_missing) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err != ENOENT || log_missing) spdlog::debug("Failed to open {}: {}", path, std::strerror(err));
        return -err;
    }
    out.clear();
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            int err = errno;
            spdlog::debug("Failed to read file {}: {}", path, std::strerror(err));
            close(fd);
            return -err;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    if (trim) {
        size_t keep = out.find_last_not_of(TRIM_SET);
        out.resize(keep == std::string::npos ? 0 : keep + 1);
    }
    close(fd);
    return 0;
}

int qorin_os_write(const std::string& path, const std::string& data, bool sync, bool create, int mode) {
    int fd = create ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)
                    : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        spdlog::debug("Failed to open {}: {}", path, std::strerror(err));
        return -err;
    }
    // A short write must not pass for success: the configuration file is written through here.
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            spdlog::debug("Failed to write file {}: {}", path, std::strerror(err));
            close(fd);
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    if (sync && fsync(fd) != 0) {
        int err = errno;
        spdlog::debug("Failed to flush file {}: {}", path, std::strerror(err));
        close(fd);
        return -err;
    }
    close(fd);
    return 0;
}

int qorin_os_lsdir(const std::string& dir, const std::string& pattern, std::set<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -errno;
    int rc = 0;
    try {
        std::regex expr;
        if (!pattern.empty()) expr.assign(pattern, std::regex::ECMAScript);
        while (const dirent* entry = readdir(d)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (pattern.empty() || std::regex_search(name, expr)) names.emplace(name);
        }
    } catch (const std::regex_error& e) {
        spdlog::debug("Invalid pattern {}: {}", pattern, e.what());
        rc = -EINVAL;
    }
    closedir(d);
    return rc;
}

std::string qorin_os_basename(const std::string& path) {
    size_t slash = split_position(path);
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string qorin_os_dirname(const std::string& path) {
    size_t slash = split_position(path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
