// The daemons' signal thread: the handled signals are blocked in every thread and received by one
// thread through sigwait. Each daemon defines its own `signal_handler_thread`.
//
// A fault a thread makes itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL) is never blocked: the kernel ends
// a process whose faulting thread blocks the signal at once and silently, so it must reach the
// crash report's handler (qorin_crash_report.h) in the thread that made it. A SIGSEGV that another
// process sends is handed to the signal thread by that handler (qorin_signal_thread_forward).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

// The signal thread waits for signals while this is non-zero.
extern std::atomic<int> run_signal_thread;
// The signal thread starts waiting only once this is set (the daemon sets it when it is ready to
// act on a signal).
extern std::atomic<bool> signal_thread_ready;

// The daemon's signal thread; `arg` is the sigset_t* that start_signal_thread blocked. Returns null.
void* signal_handler_thread(void* arg);

// Blocks `set` for the calling thread (threads started later inherit the mask), but the faults a
// thread makes itself. 0, or pthread_sigmask's error number.
int qorin_block_signals(const sigset_t* set);

// The signal thread's wait: sigwait on `set` (0, or its error number, with the signal in *sig).
// Afterwards the faults the thread makes itself reach the crash report again, also after a signal
// forwarded to it (qorin_signal_thread_forward) kept one of them blocked until it was taken.
int qorin_signal_wait(const sigset_t* set, int* sig);

// Blocks `set` as qorin_block_signals does, sets run_signal_thread and starts
// signal_handler_thread(set) into *tid. On success registers with g_shutdown_cleaner the thread's
// stop (set signal_thread_ready, clear run_signal_thread, join) and returns 0. A failure logs
// "Unable to setup signal set: {}" or "Unable to create signal thread: {}" and returns the error
// number; nothing is registered then.
int start_signal_thread(pthread_t* tid, sigset_t* set);

// Async-signal-safe, for the fault handler that took `sig` (with its `ucontext`) although another
// process sent it: hands it to the signal thread, which takes it with qorin_signal_wait as if it had
// been blocked everywhere. Before that thread runs it is kept for it; after it ended it is dropped, as a
// blocked signal nobody waits for would stay unanswered.
void qorin_signal_thread_forward(int sig, void* ucontext);
