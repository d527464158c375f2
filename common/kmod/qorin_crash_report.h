// The daemons' last words: a fault of one of their threads (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or an
// abort raised in one of them (SIGABRT) is written to the daemon's log file and to standard error,
// the signal with the faulting thread and its stack, before the process ends by that signal (or by
// the sanitizer's report, whose handler runs after ours in a sanitized build).
//
// The first line (signal, code, faulting address, thread) is written before anything reads memory
// the fault may have broken. The stack walk cannot end the process: a fault while it reads ends the
// walk, with a line that says where, and the report goes on to the sanitizer's handler and the end
// by the signal. Where there is no instruction at the pc (a call through a null or wild function
// pointer), the stack starts from the caller, whose return address is at the stack pointer. Only
// the faulting thread's frames are shown, never the reporter's own: a stack that cannot be walked
// (a return address of 0 or one that cannot be read, a stack pointer that cannot be read) is one
// line that says from where the walk would have started and why it could not.
//
// The handler runs on the stack of the thread that faulted, or on the alternate signal stack where
// the thread has one (a sanitizer's runtime gives its threads one): a fault of the stack itself (an
// overflow, a stack pointer gone wild) leaves it no stack to run on, and the kernel ends the process
// by the signal with no report.
//
// A SIGSEGV or SIGABRT that another process sends (kill, sigqueue) is no fault: it goes to the
// signal thread, which stops the daemon in order (qorin_signal_thread.h). Any other of these
// signals sent from outside ends the daemon as the default action would, with the sender's pid in
// the log.
#pragma once

#include <string>

// Installs the handlers; `name` is the logger's name on the lines, `log_path` the daemon's log file
// (a machine path already resolved; opened again at the fault, so that a rotated file is followed).
// Everything the handler needs is prepared here: it only writes. 0, or a negative errno when a
// handler cannot be installed (the daemon then runs without the report).
int qorin_crash_report_setup(const std::string& name, const std::string& log_path);
