// A declared regular file: constructing it makes it exist (an existing file keeps its content until
// written), destroying it removes it. No lock: the owner serialises use.
#pragma once

#include <string>

class File {
public:
    // Throws EntrySyncException when the file cannot be made to exist.
    File(std::string path, int mode, bool flush);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Creates the file (empty, 0644) when absent; throws when the path holds something else.
    void sync();
    // Declares and writes `content`; 0, or throws EntrySyncException.
    int write(const std::string& content);
    // The path is a regular file and, when content is declared, holds it (trailing blanks trimmed).
    bool is_sync() const;

    const std::string path;
    std::string content;  // empty: any content is accepted
    const int mode;
    const bool flush;
};
