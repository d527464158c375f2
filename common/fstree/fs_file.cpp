/*
 * Ties a regular file on disk to the lifetime of an object and remembers the text last declared
 * for it. sync() only ensures that the file exists, write() sets its text, and is_sync() compares
 * the disk with the remembered text.
 */
#include "common/fstree/fs_file.h"

#include "common/fstree/entry_sync_exception.h"

#include "common/base/log_line.h"
#include "common/base/qorin_os_files.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

[[noreturn]] void fail(const char* prefix, const std::string& message) {
    Log(spdlog::level::debug, prefix) << message;
    throw EntrySyncException(message.c_str());
}

}  // namespace

File::File(std::string p, int m, bool f) : path(std::move(p)), mode(m), flush(f) { sync(); }

File::~File() {
    bool removed = std::remove(path.c_str()) == 0;
    Log(spdlog::level::debug, "FileResourceDestruct: ") << "path: " << path
                                                         << (removed ? " remove successfully" : " remove failed");
}

// Does not restore declared text: a file recreated here is empty, so is_sync() stays false until
// the next write() if text was declared.
void File::sync() {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Created with 0644 whatever `mode` says: `mode` applies to what `write` creates.
        if (qorin_os_write(path, "", flush, true, 0644) != 0) fail("FileResourceSync: ", "path: " + path + " create failed");
        Log(spdlog::level::debug, "FileResourceSync: ") << "path: " << path << " create successfully";
        return;
    }
    if (!S_ISREG(st.st_mode)) fail("FileResourceSync: ", "path: " + path + " exists, but not a file");
}

int File::write(const std::string& text) {
    // Recorded before the write, so after a failure is_sync() still compares the disk with the
    // text that was wanted.
    content = text;
    if (qorin_os_write(path, content, flush, true, mode) < 0) fail("FileResourceWrite: ", "path: " + path + " write failed");
    Log(spdlog::level::debug, "FileResourceWrite: ") << "path: " << path << " write successfully";
    return 0;
}

bool File::is_sync() const {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Nothing written yet, or an empty text declared: existence alone is enough.
    if (content.empty()) return true;
    std::string text;
    return qorin_os_read(path, text, true, true) == 0 && text == content;
}
