/*
 * Gives the library its file access, path handling, attribute reading and number parsing. The
 * open, stat and directory calls pass their path through qorin_platform_path before the system
 * sees it. The readers are layered: get_bool, get_int and get_uint64 call get_text, which calls
 * buf_read, and they return the caller's default when the text is missing or does not parse. The
 * str_to functions return 0 on success and 1 on failure, and leave the destination untouched when
 * they fail.
 */
#include "server/led/library/led_utils.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_realpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t WRITE_MAX = 1024;

void cut_at_newline(std::string& text) {
    // The explicit length 2 puts the NUL into the search set, which would otherwise end before it.
    // A block read as "1", a newline and padding becomes "1".
    size_t nl = text.find_first_of(std::string("\n\0", 2));
    if (nl != std::string::npos) text.resize(nl);
}

}  // namespace

int led_open(const std::string& path, int flags, mode_t mode) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process executes.
    return open(qorin_platform_path(path).c_str(), flags | O_CLOEXEC, mode);
}

int led_stat(const std::string& path, struct stat* st) { return stat(qorin_platform_path(path).c_str(), st); }

int led_lstat(const std::string& path, struct stat* st) { return lstat(qorin_platform_path(path).c_str(), st); }

int led_realpath(const std::string& path, std::string& resolved) {
    if (path.empty()) return ENOENT;
    // An empty result is the only sign of failure, so errno is cleared to tell a fresh error from
    // an old one. If it is still 0 afterwards, ENOENT is returned, since 0 would mean success.
    errno = 0;
    resolved = qorin_os_get_realpath(path);
    if (!resolved.empty()) return 0;
    return errno != 0 ? errno : ENOENT;
}

std::string led_resolve(const std::string& path) {
    std::string resolved;
    return led_realpath(path, resolved) == 0 ? resolved : std::string();
}

// "/sys/block/sda" gives "sda"; a path ending in a slash gives an empty string, and one without a
// slash comes back whole.
std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/sys/block/sda" gives "/sys/block", while "/sda" and "sda" both give an empty string.
std::string parent_path(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// On success the full paths are added after what entries already holds; a directory that cannot be
// opened empties it.
int scan_dir(const std::string& dir, std::vector<std::string>& entries) {
    DIR* d = opendir(qorin_platform_path(dir).c_str());
    if (d == nullptr) {
        entries.clear();
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    // Name order keeps every scan, and the lists it builds, the same from one pass to the next.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) entries.push_back(dir + "/" + name);
    return 0;
}

// No value means that stat failed, or that the size is 0 on a device whose major is neither 0 nor
// 3. A failed open or read gives an empty string instead. There is a single read, so the text is
// at most size bytes long.
std::optional<std::string> buf_read(const std::string& path) {
    struct stat st {};
    if (led_stat(path, &st) != 0) return std::nullopt;
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        // sysfs and procfs report 0 bytes for attributes of any length: read a block then.
        unsigned dev_major = major(st.st_dev);
        if (dev_major != 0 && dev_major != 3) return std::nullopt;
        size = static_cast<size_t>(st.st_blksize);
    }
    int fd = led_open(path, O_RDONLY);
    if (fd < 0) return std::string();
    std::string text(size, '\0');
    ssize_t n = read(fd, text.data(), size);
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    cut_at_newline(text);
    return text;
}

std::optional<std::string> get_text(const std::string& dir, const std::string& name) {
    return buf_read(dir + "/" + name);
}

// Needs room for one character and the terminator, hence the minimum of 2. An empty file returns
// null just as a failed open or read does.
char* buf_read_to_dest(const std::string& path, char* buf, size_t size) {
    if (buf == nullptr || size < 2) return nullptr;
    memset(buf, 0, size);
    int fd = led_open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) {
        buf[0] = '\0';
        return nullptr;
    }
    buf[n] = '\0';
    if (char* nl = strchr(buf, '\n')) *nl = '\0';
    return buf;
}

char* get_text_to_dest(const std::string& dir, const std::string& name, char* buf, size_t size) {
    return buf_read_to_dest(dir + "/" + name, buf, size);
}

int get_bool(const std::string& dir, int defval, const std::string& name) {
    std::optional<std::string> text = get_text(dir, name);
    if (!text || text->empty()) return defval;
    if ((*text)[0] == 'Y') return 1;
    if ((*text)[0] == 'N') return 0;
    return defval;
}

// The number is decimal and text after it is ignored, so "12 abc" gives 12.
int get_int(const std::string& dir, int defval, const std::string& name) {
    std::optional<std::string> text = get_text(dir, name);
    int value = 0;
    if (!text || str_toi(&value, text->c_str(), nullptr, 10) != 0) return defval;
    return value;
}

// The text is read as hexadecimal, with or without 0x, so "10" gives 16.
uint64_t get_uint64(const std::string& dir, uint64_t defval, const std::string& name) {
    std::optional<std::string> text = get_text(dir, name);
    if (!text || text->empty()) return defval;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text->c_str(), &end, 16);
    if (errno != 0 || end == text->c_str()) return defval;
    return value;
}

// Both numbers are set or both stay -1: "8:16" gives 8 and 16, while "8" alone leaves -1 and -1.
void get_id(const std::string& path, device_id* did) {
    did->major = did->minor = -1;
    std::optional<std::string> text = buf_read(path);
    if (!text) return;
    int maj = 0;
    int min = 0;
    if (sscanf(text->c_str(), "%d:%d", &maj, &min) == 2) {
        did->major = maj;
        did->minor = min;
    }
}

ssize_t buf_write(const std::string& path, const char* text) {
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (text == nullptr || text[0] == '\0') {
        errno = ENODATA;
        return -1;
    }
    int fd = led_open(path, O_WRONLY);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strnlen(text, WRITE_MAX));
    // close may change errno, so the value left by write is kept for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

// Copies at most size - 1 bytes and then terminates: with size 4, "abcdef" becomes "abc".
void str_cpy(char* dest, const char* src, size_t size) {
    if (dest == nullptr || src == nullptr || size == 0) return;
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

int str_tol(long* dest, const char* src, char** end, int base) {
    if (src == nullptr) return 1;
    char* stop = nullptr;
    errno = 0;
    long value = strtol(src, &stop, base);
    // Overflow shows only in errno, which is why it was cleared above; stop == src means there
    // were no digits.
    if (errno != 0 || stop == src) return 1;
    *dest = value;
    if (end != nullptr) *end = stop;
    return 0;
}

int str_toul(unsigned long* dest, const char* src, char** end, int base) {
    if (src == nullptr) return 1;
    char* stop = nullptr;
    errno = 0;
    unsigned long value = strtoul(src, &stop, base);
    if (errno != 0 || stop == src) return 1;
    *dest = value;
    if (end != nullptr) *end = stop;
    return 0;
}

int str_toi(int* dest, const char* src, char** end, int base) {
    long value = 0;
    char* stop = nullptr;
    if (str_tol(&value, src, &stop, base) != 0) return 1;
    // Where long has 64 bits, 3000000000 passes str_tol but does not fit an int, so it is refused
    // with ERANGE.
    if (value < INT_MIN || value > INT_MAX) {
        errno = ERANGE;
        return 1;
    }
    *dest = static_cast<int>(value);
    if (end != nullptr) *end = stop;
    return 0;
}

int str_toui(unsigned* dest, const char* src, char** end, int base) {
    unsigned long value = 0;
    char* stop = nullptr;
    if (str_toul(&value, src, &stop, base) != 0) return 1;
    if (value > UINT_MAX) {
        errno = ERANGE;
        return 1;
    }
    *dest = static_cast<unsigned>(value);
    if (end != nullptr) *end = stop;
    return 0;
}

// Takes the first component that begins with "host": "/sys/devices/host6/target6:0:0" gives
// "host6". Without one the result is empty.
std::string get_path_hostN(const std::string& path) {
    size_t start = path.find("/host");
    if (start == std::string::npos) return {};
    ++start;
    size_t stop = path.find('/', start);
    return path.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

int get_path_host_id(const std::string& path) {
    std::string host = get_path_hostN(path);
    int id = -1;
    // 4 is the length of "host", so "host6" is parsed from its "6", and a bare "host" gives -1.
    if (host.size() <= 4 || str_toi(&id, host.c_str() + 4, nullptr, 10) != 0) return -1;
    return id;
}

// Equal text matches before the pattern is compiled, so a name containing regex characters still
// matches itself. Otherwise the pattern is an unanchored extended regex: "sd" matches "/dev/sda".
// One that does not compile counts as no match.
bool match_string(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return false;
    if (strcmp(text, pattern) == 0) return true;
    regex_t regex;
    int rc = regcomp(&regex, pattern, REG_EXTENDED);
    if (rc != 0) {
        fprintf(stderr, "regecomp failed, ret=%d\n", rc);
        return false;
    }
    bool matched = regexec(&regex, text, 0, nullptr, 0) == 0;
    regfree(&regex);
    return matched;
}
