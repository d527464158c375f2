// The one failure signal of the declarative file-system tree: an entry could not be made to exist or
// a declared file could not be written. Callers of the tree catch it where they build one.
#pragma once

#include <exception>
#include <string>

class EntrySyncException : public std::exception {
public:
    explicit EntrySyncException(const char* message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
