// Small process functions the daemons share: the core daemon's socket prefix, CPU binding, the
// orderly self-stop, the OOM adjustment, the tracer rule and the exclusive open that tells whether a
// block device is in use.
#pragma once

#include <functional>
#include <string_view>

// "unix-abstract:qorincore:"; the core daemon listens on it followed by its decimal gRPC port.
const char* qorin_os_core_listen_addr();

// Binds the calling thread to CPU `cpu` alone; 0, or -1 (a CPU outside 0..1023 always fails and
// changes nothing).
int qorin_bind_cpu(int cpu);

// Sends SIGTERM to our own process; the daemon's signal thread then shuts it down in order.
void qorin_stop_service();
// The same stop for a failure the daemon cannot go on with: `error` (a negative errno; the first
// one recorded stays) becomes the exit status, so a service manager sees a failed end, not a
// clean one.
void qorin_stop_service(int error);
// The error the daemon was stopped for; 0 when it was not.
int qorin_stop_service_error();
// Test seam: `hook` runs in place of the SIGTERM; an empty hook brings the signal back. Either
// clears the recorded error.
void qorin_set_stop_service_hook(std::function<void()> hook);

// open(path, O_RDONLY | O_EXCL) of a block device (path already under the platform root): the
// descriptor, or minus the errno after logging "Open {} with O_EXCL: {}" (debug for EBUSY, warning
// otherwise).
int qorin_os_open_excl(const char* path);

// Keeps the OOM killer away from the daemon: "-1000" (with its NUL) into /proc/<pid>/oom_score_adj,
// or "-17" into the older oom_adj when the first is missing. A failure only warns.
void qorin_adjust_oom_score();

// Whether a /proc/<pid>/status text names a tracer: the first character after "TracerPid:" and its
// white space is a digit from 1 to 9. A debugger keeps Ctrl-C, so SIGINT joins a daemon's handled set
// only when no tracer is attached.
bool qorin_status_has_tracer(std::string_view status);
// The rule on this process's own status (its first 4095 bytes); false when it cannot be read.
bool qorin_is_traced();
