// Small-file access for sysfs and procfs attributes and configuration files, directory listing and
// path splitting. Paths are used as given: callers build machine paths with qorin_platform_path().
//
// Results: 0, or a negative errno (-2 for a missing file). Failures are logged at debug level only;
// the caller logs what a failure means. Nothing here keeps state or takes a lock.
#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

// Replaces `out` with the file's content. `trim` removes trailing " \t\r\n". A missing file returns
// -2 and is logged only with `log_missing`; `out` is untouched when the open fails and keeps what was
// read before a read error.
int qorin_os_read(const std::string& path, std::string& out, bool trim, bool log_missing);

// Writes all of `data`. With `create` the file is created or truncated with permission bits `mode`;
// without it the file must exist and is not truncated (the form for sysfs attributes). `sync` flushes
// to the device before closing. A write that makes no progress fails with -EIO. Without `create`
// the file is opened non-blocking: a FIFO with no reader fails with -ENXIO instead of waiting.
int qorin_os_write(const std::string& path, const std::string& data, bool sync, bool create, int mode);

// Replaces the file `path` with the concatenation of `parts` so that a crash at any moment leaves
// either the old or the new content in place, never a mix or an empty file: the data goes to the
// sibling temporary file "<path>.tmp" (opened with O_NOFOLLOW, permission bits `mode` also when it
// was left behind), is flushed, renamed over `path`, and then the directory is flushed. Readers
// only ever open `path`. 0 or -errno; after a failure before the rename the temporary file is
// removed and `path` is untouched.
int qorin_os_replace_file(const std::string& path, std::initializer_list<std::string_view> parts, int mode);

// The steps of qorin_os_replace_file, in order.
enum class ReplaceStep { TEMP_CREATED, HALF_WRITTEN, WRITTEN, SYNCED, RENAMED, DIR_SYNCED };
// Test seam: called after each step; returning false stops the helper there as a crash would
// (nothing cleaned up) and it returns -ECANCELED. An empty hook removes it. Set while no write runs.
void qorin_os_set_replace_hook(std::function<bool(ReplaceStep)> hook);

// Adds to `names` (not cleared first) every entry of `dir` but "." and "..", or, with a non-empty
// `pattern`, every entry in which the ECMAScript expression `pattern` is found. -errno when the
// directory cannot be opened, -22 for an invalid pattern.
int qorin_os_lsdir(const std::string& dir, const std::string& pattern, std::set<std::string>& names);

// The last component and everything before the last slash: "/a/b/c" gives "c" and "/a/b". Either is
// empty when the path has no slash, its only slash is the first character, or it ends in a slash.
std::string qorin_os_basename(const std::string& path);
std::string qorin_os_dirname(const std::string& path);
