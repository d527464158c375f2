// A declared symbolic link at `target` pointing to `src`: constructing it makes it exist (a link
// already there is accepted as it stands), destroying it removes it.
#pragma once

#include <string>

class Symlink {
public:
    // Throws EntrySyncException when the link cannot be made or a non-link holds the path.
    Symlink(std::string src, std::string target);
    Symlink(const Symlink&) = delete;
    Symlink& operator=(const Symlink&) = delete;
    ~Symlink();

    // `target` is a link whose fully resolved path is `src`.
    bool is_sync() const;

    const std::string src;     // absolute, fully resolved
    const std::string target;  // the link itself
};
