/*
 * Thin wrappers over POSIX calls that turn errno into negative return values. Plain reads and
 * writes work on the file in place, while qorin_os_replace_file goes through a temporary file,
 * using write_parts for the data and sync_directory to finish. An optional process-wide hook is
 * asked after each replacement step whether to go on. The two path functions share split_position,
 * so they accept and reject the same paths.
 */
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

namespace {

constexpr size_t READ_CHUNK = 1024;
constexpr const char* TRIM_SET = " \t\r\n";

std::function<bool(ReplaceStep)> s_replace_hook;

bool replace_goes_on(ReplaceStep step) { return !s_replace_hook || s_replace_hook(step); }

// Writes bytes [from, to) of the concatenation of `parts`. 0 or -errno (-EIO for no progress).
int write_parts(int fd, std::initializer_list<std::string_view> parts, size_t from, size_t to) {
    // base is where the current part begins in the concatenation. For "abc" and "defg" with from 3
    // and to 7, the first part has nothing in range and the second, with base 3, is written whole.
    size_t base = 0;
    for (std::string_view part : parts) {
        size_t begin = std::max(from, base);
        size_t end = std::min(to, base + part.size());
        while (begin < end) {
            ssize_t n = write(fd, part.data() + (begin - base), end - begin);
            // A signal before any byte was written is no failure, so the write is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? -errno : -EIO;
            begin += static_cast<size_t>(n);
        }
        base += part.size();
    }
    return 0;
}

int sync_directory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The errno value is taken before close, which may overwrite it.
    int rc = fsync(fd) == 0 ? 0 : -errno;
    close(fd);
    return rc;
}

// The part before the last slash must be non-empty and hold no line break, the part after it
// non-empty. Returns the slash's position, or npos when the path does not split.
size_t split_position(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return std::string::npos;
    // npos is the largest size_t, so a path without a line break passes this test. A break in the
    // last component passes too, as it lies after the slash.
    if (path.find_first_of("\r\n") < slash) return std::string::npos;
    return slash;
}

}  // namespace

int qorin_os_read(const std::string& path, std::string& out, bool trim, bool log_missing) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since logging may change errno.
        int err = errno;
        if (err != ENOENT || log_missing) spdlog::debug("Failed to open {}: {}", path, std::strerror(err));
        return -err;
    }
    // Cleared only after a successful open, so a failed open leaves the caller's text alone.
    out.clear();
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Reads until end of file instead of asking for the size, because sysfs and procfs files
        // do not report their real content length.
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
        // "42 \n" keeps index 1 and is cut to two characters; text made only of trimmed characters
        // gives npos and becomes empty.
        size_t keep = out.find_last_not_of(TRIM_SET);
        out.resize(keep == std::string::npos ? 0 : keep + 1);
    }
    close(fd);
    return 0;
}

// mode counts only when the file is newly made, and the umask narrows it; qorin_os_replace_file
// sets its bits with fchmod instead.
int qorin_os_write(const std::string& path, const std::string& data, bool sync, bool create, int mode) {
    // An attribute whose other end went away (a driver file nobody reads any more) fails at once
    // instead of holding the caller for ever; on sysfs O_NONBLOCK changes nothing.
    int fd = create ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)
                    : open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        spdlog::debug("Failed to open {}: {}", path, std::strerror(err));
        return -err;
    }
    // A short write must not pass for success: the configuration file is written through here.
    size_t done = 0;
    // Empty data skips the loop, so with create the result is an empty file.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes leaves errno unset, so EIO stands in for it and the loop cannot spin.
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

int qorin_os_replace_file(const std::string& path, std::initializer_list<std::string_view> parts, int mode) {
    // The name is fixed for each path, so two replacements of one path must not run at the same
    // time. As a sibling it is on the same file system, which rename requires.
    const std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        spdlog::debug("Failed to open {}: {}", temp, std::strerror(err));
        return -err;
    }
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    int rc = 0;
    // Names the system step that failed and stays null when the hook stops the run. Only a named
    // failure is logged and has its temporary file removed; a hook stop leaves the file, as a
    // crash would.
    const char* failed = nullptr;
    // A file left behind by a crash keeps its old bits through O_CREAT; the new content must not.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        rc = -errno;
        failed = "chmod";
    } else if (!replace_goes_on(ReplaceStep::TEMP_CREATED)) {
        rc = -ECANCELED;
    } else if ((rc = write_parts(fd, parts, 0, total / 2)) != 0) {
        failed = "write";
    } else if (!replace_goes_on(ReplaceStep::HALF_WRITTEN)) {
        rc = -ECANCELED;
    } else if ((rc = write_parts(fd, parts, total / 2, total)) != 0) {
        failed = "write";
    } else if (!replace_goes_on(ReplaceStep::WRITTEN)) {
        rc = -ECANCELED;
    } else if (fsync(fd) != 0) {
        rc = -errno;
        failed = "flush";
    }
    close(fd);
    if (rc == 0 && !replace_goes_on(ReplaceStep::SYNCED)) rc = -ECANCELED;
    // Reached only after the fsync above succeeded. Renaming earlier could let the new name reach
    // the disk before its data, and a crash would then leave an empty or partial file.
    if (rc == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        rc = -errno;
        failed = "rename";
    }
    if (failed != nullptr) {
        spdlog::debug("Failed to {} file {}: {}", failed, temp, std::strerror(-rc));
        unlink(temp.c_str());
    }
    if (rc != 0 || !replace_goes_on(ReplaceStep::RENAMED)) return rc != 0 ? rc : -ECANCELED;
    // The rename is durable only once the directory entry is.
    size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root gives "/" and not an empty string;
    // a bare name lies in the current directory.
    rc = sync_directory(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    // The rename has already happened, so after this error path holds the new content, though it
    // may not survive a crash.
    if (rc != 0) {
        spdlog::debug("Failed to flush directory of {}: {}", path, std::strerror(-rc));
        return rc;
    }
    return replace_goes_on(ReplaceStep::DIR_SYNCED) ? 0 : -ECANCELED;
}

void qorin_os_set_replace_hook(std::function<bool(ReplaceStep)> hook) { s_replace_hook = std::move(hook); }

int qorin_os_lsdir(const std::string& dir, const std::string& pattern, std::set<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    // The directory is opened before the pattern is compiled, so a missing directory is reported
    // even when the pattern is invalid too.
    if (d == nullptr) return -errno;
    int rc = 0;
    try {
        std::regex expr;
        // Compiled inside the try block so that a bad pattern still reaches closedir.
        if (!pattern.empty()) expr.assign(pattern, std::regex::ECMAScript);
        while (const dirent* entry = readdir(d)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // regex_search matches anywhere in the name: "sd" finds "sda" and also "xsd1". A
            // caller that wants whole names must anchor with ^ and $.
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
    // A path that does not split gives an empty string, not the path itself, so "c" has no
    // basename here.
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string qorin_os_dirname(const std::string& path) {
    size_t slash = split_position(path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
