// The invariant check every part uses.
#pragma once

// Ends the process after an internal invariant failed. Only for states our own code produced:
// anything a peer or the environment can cause is an error return instead.
[[noreturn]] void qorin_bugcheck(const char* function, int line);

#define BUGCHECK() qorin_bugcheck(__func__, __LINE__)
