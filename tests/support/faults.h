// A fault as a bug makes it, in the calling thread, and how a program must end after it, for tests
// of the crash report; how a program ended, as text.
#pragma once

#include <string>

// SIGSEGV, SIGBUS, SIGFPE or SIGILL by a faulting instruction, SIGABRT (or any other number) by
// abort(). Exported, so that a stack names it where it lives in a shared library.
extern "C" void qorin_test_fault(int sig);

// A SIGSEGV in a frame the stack walk cannot read as it reads others. Calls through a null or an
// unmapped function pointer leave no instruction at the pc, so a stack that names the caller names
// qorin_test_bad_frame; a smashed frame pointer in qorin_test_bad_frame_pointer makes the walk read
// its return address at an unmapped address (BAD_FRAME_RETURN_ADDRESS_AT). The others jump to
// address 0 with a stack that cannot be walked from there: a return address of 0 at the stack
// pointer, one of BAD_FRAME_WILD_ADDRESS, or the stack pointer itself BAD_FRAME_WILD_ADDRESS (with
// an alternate signal stack for the handler, which a sanitizer's runtime gives every thread: on the
// thread's own stack no handler could run). Exported, as qorin_test_fault is.
enum QorinBadFrame {
    BAD_FRAME_NULL_CALL = 1,
    BAD_FRAME_UNMAPPED_CALL,
    BAD_FRAME_UNREADABLE_RETURN,
    BAD_FRAME_ZERO_RETURN,
    BAD_FRAME_WILD_RETURN,
    BAD_FRAME_WILD_STACK,
};
constexpr unsigned long BAD_FRAME_UNMAPPED_PC = 0x1000;
constexpr unsigned long BAD_FRAME_RETURN_ADDRESS_AT = 0x28;
constexpr unsigned long BAD_FRAME_WILD_ADDRESS = 0x10;
extern "C" void qorin_test_bad_frame(int kind);
extern "C" void qorin_test_bad_frame_pointer(unsigned long frame_pointer, volatile int* fault_at);
// Its name, as QORIN_TEST_FAULT gives it (NULL_CALL, ...); "?" for no kind.
const char* bad_frame_name(int kind);
// Every kind, in order.
constexpr int BAD_FRAMES[] = {BAD_FRAME_NULL_CALL,   BAD_FRAME_UNMAPPED_CALL, BAD_FRAME_UNREADABLE_RETURN,
                              BAD_FRAME_ZERO_RETURN, BAD_FRAME_WILD_RETURN,   BAD_FRAME_WILD_STACK};

// Empty when `log` holds the report of the fault qorin_test_bad_frame(`kind`) made in the thread
// named `thread_name` (the preloaded thread "qorin_fault" of tests/support/fault_thread.cpp in a
// daemon) of the program whose logger is `logger`: the signal with the faulting address, and the
// stack of that thread alone: either its frames from the function the walk could start from (the
// caller, where the pc holds no instruction), with the line that says where a return address could
// not be read, or one line that says why it cannot be walked, with no frame; else what is missing.
std::string bad_frame_report_mismatch(const std::string& log, const std::string& logger, int kind,
                                      const std::string& thread_name = "qorin_fault");

// Empty when a program faulting with `sig` ended as it must (`wait_status` from waitpid, -1 while it
// runs, and its `output`): by that signal, or in a build with AddressSanitizer (ThreadSanitizer)
// with status 1 (66) after the sanitizer's report: its handler takes SIGSEGV, SIGBUS and SIGFPE after
// the program's own, so its report follows the program's "Fatal signal" line; else how it ended.
std::string fault_end_mismatch(int wait_status, int sig, const std::string& output);

// A raw wait status as text: "exited with status N", or "killed by signal N (SIGNAME)" with
// ", core dumped" where it left one.
std::string wait_status_text(int wait_status);
