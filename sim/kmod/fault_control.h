// Fault hooks of the emulated drives for another process: a Unix socket DIR/run/qorin/kmod_sim.ctl
// (same user or root only) that takes one command per line and answers "ok" or "error: <why>".
// `qorin_kmod_sim --root DIR --fault "<command>"` sends one. Commands (drive = emulated drive index):
//   unrecoverable <drive> <lba> <count>        reads of those blocks fail until written
//   fail <drive> <opcode> <count> <status>     the next <count> commands fail with <status> (hex or
//                                              decimal, passthrough encoding: sc | sct << 8 | crd << 11
//                                              | dnr 0x4000)
//   delay <drive> <ms>                         completions wait <ms> milliseconds
//   hold <drive> on|off                        completions are held (the host times out)
//   late <drive> on|off                        completions of commands taken before a reset are
//                                              posted into the re-created queues
//   stall <drive> on|off                       a hung drive: it fetches commands but runs none
//                                              (no data moves) until off, then runs them late
//   dbl_ones <drive> on|off                    the drive stays live but its doorbell page reads all
//                                              ones (its admin doorbells; registers read as before)
//   gone <drive>                               surprise removal (BAR reads all ones, its I/O queues go)
//   powercut <writes> <drive>[,<drive>...]     the power of those drives goes after <writes> more
//                                              writes; a drive whose write cache is on loses what a
//                                              flush or FUA did not commit
//   clear <drive>                              no more faults; a removed drive comes back as a new
//                                              arrival, reset: no I/O queues until they are created
//   hostid <fabric drive> <uuid>               the 16-byte host identifier the host connected to
//                                              that NVMe-oF namespace's controller with
// Remote targets (target = index in fabrics.json):
//   target <target> reachable|unreachable      its controllers leave "live", connects fail
//   subsystem <target> <nqn> on|off            the subsystem leaves the target and its log
//   namespace <target> <nqn> <nsid> on|off     the namespace disappears or appears behind the
//                                              subsystem's controllers
#pragma once

#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "sim/kmod/remote_targets.h"

#include <string>
#include <thread>

// Carries out one command line; 0 or -EINVAL with `reply` saying why.
int kmod_fault_command(EmulatedNvmeDrives& drives, const std::string& line, std::string* reply,
                       RemoteTargets* remote = nullptr);

class KmodFaultControl {
public:
    KmodFaultControl(EmulatedNvmeDrives& drives, std::string root);
    ~KmodFaultControl();
    // The socket, bound and listening under its path; commands wait there until serve(). 0 or a
    // negative errno.
    int start();
    // Carries out commands from now on: once the drives' queues are set up, which they reach.
    void serve();
    void stop();
    const std::string& path() const { return path_; }
    // The remote targets the commands above reach; set before start().
    void set_remote_targets(RemoteTargets* remote) { remote_ = remote; }

private:
    void run();

    EmulatedNvmeDrives& drives_;
    RemoteTargets* remote_ = nullptr;
    const std::string path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
};

// Sends one command to the stand-in of machine `root`; prints the answer. The exit status.
int kmod_fault_send(const std::string& root, const std::string& line);
