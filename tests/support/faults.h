// A fault as a bug makes it, in the calling thread, and how a program must end after it, for tests
// of the crash report; how a program ended, as text.
#pragma once

#include <string>

// SIGSEGV, SIGBUS, SIGFPE or SIGILL by a faulting instruction, SIGABRT (or any other number) by
// abort(). Exported, so that a stack names it where it lives in a shared library.
extern "C" void qorin_test_fault(int sig);

// Empty when a program faulting with `sig` ended as it must (`wait_status` from waitpid, -1 while it
// runs, and its `output`): by that signal, or with status 1 after AddressSanitizer's report in a
// build with it, whose handler takes SIGSEGV, SIGBUS and SIGFPE after the program's own; else how it
// ended.
std::string fault_end_mismatch(int wait_status, int sig, const std::string& output);

// A raw wait status as text: "exited with status N", or "killed by signal N (SIGNAME)" with
// ", core dumped" where it left one.
std::string wait_status_text(int wait_status);
