// File, text and number helpers of the library. Every path here is a machine path (/sys/..., /dev/...):
// it is opened, listed, examined or resolved under the platform root, and resolved paths are given
// back as machine paths, so two paths compare equal only after the same resolution.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// open(2), stat(2), lstat(2) and realpath of a machine path. led_realpath gives 0 and the canonical machine
// path, or an errno (ENOENT as well for a path that resolves out of a simulated machine).
int led_open(const std::string& path, int flags, mode_t mode = 0);
int led_stat(const std::string& path, struct stat* st);
int led_lstat(const std::string& path, struct stat* st);
int led_realpath(const std::string& path, std::string& resolved);
// The canonical machine path, or the empty text.
std::string led_resolve(const std::string& path);

// The last component of `path` (all of it without a "/"), and everything before the last "/".
std::string last_component(const std::string& path);
std::string parent_path(const std::string& path);

// Appends "dir/name" for every entry but "." and "..", in name order; -1 when the directory cannot
// be opened (the list is then emptied), else 0.
int scan_dir(const std::string& dir, std::vector<std::string>& entries);

// The file's text, cut at the first newline; null when it cannot be examined or sized (see the
// source), the empty text when it cannot be opened.
std::optional<std::string> buf_read(const std::string& path);
std::optional<std::string> get_text(const std::string& dir, const std::string& name);
// At most size - 1 bytes into the zeroed buffer, cut at the first newline; null on any failure or
// an empty read, else `buf`.
char* buf_read_to_dest(const std::string& path, char* buf, size_t size);
char* get_text_to_dest(const std::string& dir, const std::string& name, char* buf, size_t size);

// Attribute readers with a default for an unreadable or unparsable value: get_bool takes 'Y' and
// 'N', get_int a decimal 32-bit number, get_uint64 a hexadecimal number.
int get_bool(const std::string& dir, int defval, const std::string& name);
int get_int(const std::string& dir, int defval, const std::string& name);
uint64_t get_uint64(const std::string& dir, uint64_t defval, const std::string& name);

struct device_id {
    int major;
    int minor;
};
// "major:minor" of the file; both -1 when unreadable.
void get_id(const std::string& path, device_id* did);

// One write of `text` (at most 1024 characters) to the file opened write-only: the count written,
// or -1 with errno (EINVAL for an empty path, ENODATA for an empty text, else the write's).
ssize_t buf_write(const std::string& path, const char* text);

// Copies at most size - 1 characters and terminates.
void str_cpy(char* dest, const char* src, size_t size);

// Number parsing with a base; 1 on failure (errno set, nothing parsed, or out of range for the 32-bit
// forms), else 0 with the value and, when `end` is given, where parsing stopped.
int str_toi(int* dest, const char* src, char** end, int base);
int str_toui(unsigned* dest, const char* src, char** end, int base);
int str_tol(long* dest, const char* src, char** end, int base);
int str_toul(unsigned long* dest, const char* src, char** end, int base);

// The path component that begins with "host" (e.g. "host2"); empty when there is none.
std::string get_path_hostN(const std::string& path);
// N of that component, -1 when there is none or it is not a number.
int get_path_host_id(const std::string& path);

// True when equal, or when the POSIX extended regular expression `pattern` matches `text`.
bool match_string(const char* text, const char* pattern);
