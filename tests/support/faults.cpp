#include "tests/support/faults.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

volatile uintptr_t s_bad_address = 16;
volatile int s_zero = 0;
volatile int s_one = 1;
volatile uintptr_t s_null_function = 0;
volatile uintptr_t s_unmapped_function = BAD_FRAME_UNMAPPED_PC;
// With it in the frame pointer the return address is read at BAD_FRAME_RETURN_ADDRESS_AT.
volatile uintptr_t s_bad_frame_pointer = BAD_FRAME_RETURN_ADDRESS_AT - 8;

}  // namespace

// A frame whose return address is found through its frame pointer (its unwind rule says so, as the
// compiler's does for a frame that keeps one); with a bad value put there before the fault, the
// unwinder reads the return address at that value + 8. Written out, as a compiler keeps no frame
// pointer in a function that calls nothing. Arguments: the bad frame pointer, the address to fault at.
asm(R"(
    .text
    .globl qorin_test_bad_frame_pointer
    .type qorin_test_bad_frame_pointer, @function
qorin_test_bad_frame_pointer:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rbp
    movl $1, (%rsi)
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size qorin_test_bad_frame_pointer, .-qorin_test_bad_frame_pointer
)");

// A jump to address 0 with `return_address` pushed first, as a call through a null pointer leaves
// its return address, or with the stack pointer set to `stack_pointer`. No unwind rule: no walk
// reads these frames.
asm(R"(
    .text
    .globl qorin_test_null_jump_returning_to
    .hidden qorin_test_null_jump_returning_to
    .type qorin_test_null_jump_returning_to, @function
qorin_test_null_jump_returning_to:
    pushq %rdi
    xorl %eax, %eax
    jmpq *%rax
    .size qorin_test_null_jump_returning_to, .-qorin_test_null_jump_returning_to
    .globl qorin_test_null_jump_on_stack
    .hidden qorin_test_null_jump_on_stack
    .type qorin_test_null_jump_on_stack, @function
qorin_test_null_jump_on_stack:
    movq %rdi, %rsp
    xorl %eax, %eax
    jmpq *%rax
    .size qorin_test_null_jump_on_stack, .-qorin_test_null_jump_on_stack
)");
extern "C" void qorin_test_null_jump_returning_to(uintptr_t return_address);
extern "C" void qorin_test_null_jump_on_stack(uintptr_t stack_pointer);

// The undefined-behaviour sanitizer would report the division itself and end the program before
// it faults.
extern "C" __attribute__((noinline, visibility("default"), no_sanitize("undefined"))) void qorin_test_fault(int sig) {
    switch (sig) {
    case SIGSEGV:
        *reinterpret_cast<volatile int*>(s_bad_address) = 1;
        break;
    case SIGBUS: {
        // A page of a file with no bytes behind it.
        const int fd = ::memfd_create("qorin-fault", MFD_CLOEXEC);
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) *static_cast<volatile char*>(page) = 1;
        break;
    }
    case SIGFPE:
        s_zero = s_one / s_zero;
        break;
    case SIGILL:
        __builtin_trap();
    default:
        break;
    }
    std::abort();
}

extern "C" __attribute__((noinline, visibility("default"))) void qorin_test_bad_frame(int kind) {
    switch (kind) {
    case BAD_FRAME_NULL_CALL:
        reinterpret_cast<void (*)()>(s_null_function)();
        break;
    case BAD_FRAME_UNMAPPED_CALL:
        reinterpret_cast<void (*)()>(s_unmapped_function)();
        break;
    case BAD_FRAME_UNREADABLE_RETURN:
        qorin_test_bad_frame_pointer(s_bad_frame_pointer, reinterpret_cast<volatile int*>(s_bad_address));
        break;
    case BAD_FRAME_ZERO_RETURN:
        qorin_test_null_jump_returning_to(0);
        break;
    case BAD_FRAME_WILD_RETURN:
        qorin_test_null_jump_returning_to(BAD_FRAME_WILD_ADDRESS);
        break;
    case BAD_FRAME_WILD_STACK: {
        // The handler's stack: the kernel cannot put the signal's frame at a stack pointer gone wild.
        constexpr size_t SIZE = 1 << 20;
        void* alternate = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const stack_t stack{alternate, 0, SIZE};
        if (alternate != MAP_FAILED && ::sigaltstack(&stack, nullptr) == 0) qorin_test_null_jump_on_stack(BAD_FRAME_WILD_ADDRESS);
        break;
    }
    default:
        break;
    }
    std::abort();
}

const char* bad_frame_name(int kind) {
    switch (kind) {
    case BAD_FRAME_NULL_CALL: return "NULL_CALL";
    case BAD_FRAME_UNMAPPED_CALL: return "UNMAPPED_CALL";
    case BAD_FRAME_UNREADABLE_RETURN: return "UNREADABLE_RETURN";
    case BAD_FRAME_ZERO_RETURN: return "ZERO_RETURN";
    case BAD_FRAME_WILD_RETURN: return "WILD_RETURN";
    case BAD_FRAME_WILD_STACK: return "WILD_STACK";
    default: return "?";
    }
}

std::string bad_frame_report_mismatch(const std::string& log, const std::string& logger, int kind,
                                      const std::string& thread_name) {
    const std::string what = "] [" + logger + "] [critical] Fatal signal 11 (SIGSEGV) in thread ";
    const size_t at = log.find(what);
    if (at == std::string::npos) return "no line \"" + what + "\"";
    const size_t id = at + what.size();
    const std::string thread = log.substr(id, log.find(' ', id) - id);
    const std::string address = kind == BAD_FRAME_UNMAPPED_CALL       ? "0x1000"
                                : kind == BAD_FRAME_UNREADABLE_RETURN ? "0x10"
                                                                      : "0x0";
    const std::string first = thread + " (" + thread_name + "): code 1, address " + address + "\n";
    if (log.find(first, at) != at + what.size()) return "the first line does not go on with \"" + first + "\"";
    const std::string from = kind == BAD_FRAME_UNREADABLE_RETURN ? "" : " from the caller of " + address + " (no instruction there)";
    // What follows the stack's first line: a frame of the function named, or nothing.
    struct Stack {
        std::string head;
        std::string frame;
    };
    const Stack stack = kind == BAD_FRAME_UNREADABLE_RETURN
                            ? Stack{", innermost first:", "(qorin_test_bad_frame_pointer+0x"}
                        : kind == BAD_FRAME_ZERO_RETURN
                            ? Stack{" cannot be walked: the return address at the stack pointer is 0x0: no caller to start from", ""}
                        : kind == BAD_FRAME_WILD_RETURN
                            ? Stack{" cannot be walked: the return address at the stack pointer is 0x10, which cannot be read", ""}
                        : kind == BAD_FRAME_WILD_STACK
                            ? Stack{" cannot be walked: the stack pointer is 0x10, which cannot be read", ""}
                            : Stack{", innermost first:", "(qorin_test_bad_frame+0x"};
    const std::string head = "Stack of thread " + thread + from + stack.head + "\n";
    const size_t head_at = log.find(head, at);
    if (head_at == std::string::npos) return "no line \"" + head + "\"";
    // Only the thread's frames: the reporter's own would come first, and none at all without a walk.
    const size_t next = head_at + head.size();
    const std::string next_line = log.substr(next, log.find('\n', next) - next);
    const bool frame_next = next_line.find(")[0x") != std::string::npos;
    if (stack.frame.empty() && frame_next) return "a frame follows \"" + head + "\": " + next_line;
    if (!stack.frame.empty() && (!frame_next || next_line.find(stack.frame) == std::string::npos))
        return "the first frame is not " + stack.frame + ": " + next_line;
    const std::string cut = "Stack of thread " + thread + " ends here: reading it faulted at address 0x28\n";
    if (kind == BAD_FRAME_UNREADABLE_RETURN && log.find(cut, head_at) == std::string::npos)
        return "no line \"" + cut + "\"";
    return {};
}

std::string fault_end_mismatch(int wait_status, int sig, const std::string& output) {
    // The sanitizer whose handler takes these faults after ours, and the status its report ends with
    // (each runtime's default exit code).
#if defined(__SANITIZE_ADDRESS__)
    const char* sanitizer_name = "AddressSanitizer: ";
    constexpr int SANITIZER_STATUS = 1;
#elif defined(__SANITIZE_THREAD__)
    const char* sanitizer_name = "ThreadSanitizer: ";
    constexpr int SANITIZER_STATUS = 66;
#else
    const char* sanitizer_name = nullptr;
    constexpr int SANITIZER_STATUS = 0;
#endif
    const bool sanitizer_reports = sanitizer_name != nullptr && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE);
    if (wait_status == -1) return "still running";
    if (sanitizer_reports) {
        size_t sanitizer = output.find(std::string(sanitizer_name) + sigabbrev_np(sig));
        // AddressSanitizer names a SIGSEGV at an address near the stack pointer a stack overflow.
        if (sanitizer == std::string::npos && sig == SIGSEGV)
            sanitizer = output.find(std::string(sanitizer_name) + "stack-overflow");
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == SANITIZER_STATUS && sanitizer != std::string::npos) {
            if (output.find("Fatal signal") < sanitizer) return {};
            return "the sanitizer's report came without the crash report before it";
        }
    } else if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig) {
        return {};
    }
    return wait_status_text(wait_status);
}

std::string wait_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + " (SIG" + (abbrev != nullptr ? abbrev : "?") + ")" +
           (WCOREDUMP(wait_status) ? ", core dumped" : "");
}
