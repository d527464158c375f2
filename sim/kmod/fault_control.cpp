/*
 * Turns one-line text commands into faults on emulated drives and remote targets, and carries
 * those lines over a Unix stream socket. start() makes the socket reachable, serve() then starts
 * the thread that accepts connections, and stop() wakes and joins that thread before closing its
 * descriptors. For each accepted peer run() reads one line, hands it to kmod_fault_command() and
 * sends the reply back. kmod_fault_send() is the client end and judges success by the reply's
 * leading "ok".
 */
#include "sim/kmod/fault_control.h"

#include "common/kmod/qorin_kmod_wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

// Accepts decimal or 0x-prefixed hex and needs the whole text to be consumed. The range is that of
// T: "0xff" fits a uint8_t, "256" does not and fails. A bare "0x" is too short for the prefix
// test, parses as decimal 0 with "x" left over, and fails too. `*out` may have been written even
// when the result is false, as for "12ab".
template <typename T>
bool number(const std::string& text, T* out) {
    int base = 10;
    const char* p = text.data();
    const char* end = p + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        p += 2;
    }
    auto [q, ec] = std::from_chars(p, end, *out, base);
    return ec == std::errc() && q == end && p != end;
}

bool on_off(const std::string& text, bool* out) {
    if (text != "on" && text != "off") return false;
    *out = text == "on";
    return true;
}

// Copies at most one byte less than sun_path holds; the zeroed struct supplies the terminator. A
// longer path is cut without notice, which is why start() compares the length itself.
sockaddr_un socket_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(a.sun_path) - 1));
    return a;
}

}  // namespace

// Returns 0 or -EINVAL and sets `*reply` on every path. Commands whose second word is not a drive
// index are handled first and return early; the rest share one drive check and one poke at the
// end. A drive command with the wrong number of words ends as "unknown command".
int kmod_fault_command(EmulatedNvmeDrives& drives, const std::string& line, std::string* reply, RemoteTargets* remote) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    auto bad = [reply](const std::string& why) {
        *reply = "error: " + why;
        return -EINVAL;
    };
    if (w.empty()) return bad("empty command");
    size_t drive = 0;
    // Leaves the parsed index in `drive`, which the callers read after a true result.
    auto drive_arg = [&](const std::string& text) { return number(text, &drive) && drive < drives.size(); };
    const std::string& cmd = w[0];
    if (cmd == "powercut") {
        int64_t writes = 0;
        if (w.size() != 3 || !number(w[1], &writes) || writes < 1) return bad("usage: powercut <writes> <drives>");
        // The whole list is parsed before the cut is armed, so "0,99" with 99 out of range changes
        // nothing, not even drive 0. An empty item, as in "0,,2", is refused.
        std::vector<size_t> set;
        std::stringstream list(w[2]);
        for (std::string d; std::getline(list, d, ',');) {
            if (!drive_arg(d)) return bad("no drive " + d);
            set.push_back(drive);
        }
        drives.power_cut(set, writes);
        *reply = "ok";
        return 0;
    }
    if (cmd == "hostid") {
        size_t j = 0;
        NvmeHostId id{};
        if (w.size() != 3 || !number(w[1], &j) || j >= drives.fabric_size() || !nvme_host_id_from_text(w[2], id))
            return bad("usage: hostid <fabric drive> <uuid>");
        drives.fabric_drive(j).set_host_id(id);
        *reply = "ok";
        return 0;
    }
    if (cmd == "target" || cmd == "subsystem" || cmd == "namespace") {
        size_t t = 0;
        bool on = false;
        // on_off() fills `on` as a side effect of the shape test; for "target" it stays false and
        // is not used.
        const bool shaped = (cmd == "target" && w.size() == 3 && (w[2] == "reachable" || w[2] == "unreachable")) ||
                            (cmd == "subsystem" && w.size() == 4 && on_off(w[3], &on)) ||
                            (cmd == "namespace" && w.size() == 5 && on_off(w[4], &on));
        if (!shaped || !number(w[1], &t)) return bad("usage: see the fault commands of remote targets");
        if (remote == nullptr || t >= remote->target_count()) return bad("no such target");
        int rc;
        if (cmd == "target") {
            rc = remote->set_reachable(t, w[2] == "reachable");
        } else if (cmd == "subsystem") {
            rc = remote->set_subsystem_present(t, w[2], on);
        } else {
            uint32_t nsid = 0;
            // An unreadable namespace id takes the same error path as one the target does not
            // know.
            rc = number(w[3], &nsid) ? remote->set_namespace_present(t, w[2], nsid, on) : -EINVAL;
        }
        if (rc != 0) return bad("no such subsystem or namespace");
        *reply = "ok";
        return 0;
    }
    if (w.size() < 2 || !drive_arg(w[1])) return bad("no such drive");
    EmulatedNvmeDrive& d = drives.drive(drive);
    if (cmd == "unrecoverable" && w.size() == 4) {
        // The test of lba comes before the subtraction, so `blocks - lba` cannot wrap, and no sum
        // is formed that a huge count could overflow. With 1000 blocks and lba 990, a count of 10
        // passes and 11 is refused.
        uint64_t lba, count;
        if (!number(w[2], &lba) || !number(w[3], &count) || count == 0 || lba >= d.config().blocks ||
            count > d.config().blocks - lba)
            return bad("LBA range outside the drive");
        d.storage().mark(lba, count);
    } else if (cmd == "fail" && w.size() == 5) {
        // The variable types set the accepted ranges: an opcode above 255 or a status above 65535
        // fails to parse.
        uint8_t opcode;
        uint32_t count;
        uint16_t status;
        if (!number(w[2], &opcode) || !number(w[3], &count) || !number(w[4], &status))
            return bad("usage: fail <drive> <opcode> <count> <status>");
        d.faults().fail_next(opcode, count, status);
    } else if (cmd == "delay" && w.size() == 3) {
        uint32_t ms;
        if (!number(w[2], &ms)) return bad("usage: delay <drive> <ms>");
        d.faults().delay_completions(ms);
    } else if ((cmd == "hold" || cmd == "late" || cmd == "stall") && w.size() == 3) {
        bool on;
        if (!on_off(w[2], &on)) return bad("usage: " + cmd + " <drive> on|off");
        if (cmd == "hold")
            d.faults().hold_completions(on);
        else if (cmd == "late")
            d.faults().late_completion(on);
        else
            d.faults().stall(on);
    } else if (cmd == "reserve" && w.size() == 4) {
        uint64_t host, key;
        if (!number(w[2], &host) || !number(w[3], &key) || host == 0)
            return bad("usage: reserve <drive> <host id> <key>");
        d.reserve_by_other_host(host, key);
    } else if (cmd == "dbl_ones" && w.size() == 3) {
        bool on;
        if (!on_off(w[2], &on)) return bad("usage: dbl_ones <drive> on|off");
        drives.set_doorbell_ones(drive, on);
    } else if (cmd == "gone" && w.size() == 2) {
        drives.remove_drive(drive);
    } else if (cmd == "clear" && w.size() == 2) {
        // The faults are cleared before the drive is inserted again. insert_drive() is called
        // whether or not "gone" was used before.
        d.faults().clear();
        drives.set_doorbell_ones(drive, false);
        drives.insert_drive(drive);
    } else {
        return bad("unknown command '" + line + "'");
    }
    // Comes after the change, so that the poller sees the new settings; without it, completions
    // freed by "hold off" could wait for a poller that sleeps. A drive may have no queue
    // controller, hence the null check.
    if (NvmeQueueController* q = drives.queues(drive)) q->poke();
    *reply = "ok";
    return 0;
}

// kmod_fault_send() builds the same path from its root; the two must stay equal.
KmodFaultControl::KmodFaultControl(EmulatedNvmeDrives& drives, std::string root)
    : drives_(drives), path_(root + "/run/qorin/kmod_sim.ctl") {}

// The thread uses this object's members, so it must be joined before they go.
KmodFaultControl::~KmodFaultControl() { stop(); }

// Returns 0 or a negative errno. No thread runs yet: peers can connect from here on, but wait in
// the listen backlog until serve(). A failure to create the directory is not reported here and
// shows up as a failed bind.
int KmodFaultControl::start() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // Bound and listening under a temporary name, then renamed: the socket's path appears only once
    // a connect can succeed, so peers may wait for the path alone.
    const std::string staging = path_ + ".new";
    sockaddr_un a = socket_address(staging);
    // The staging name is the longer of the two by four characters, so if it fits, the final path
    // fits as well.
    if (staging.size() >= sizeof(a.sun_path)) return -ENAMETOOLONG;
    struct stat st{};
    // Removes sockets left by an earlier run, since bind() fails on a name that exists. Only
    // sockets are unlinked, and lstat() keeps a symlink from being followed.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    if (::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(staging.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -errno;
    // The mode is narrowed before listen(), so no peer can connect while the wider one is in
    // place. The rename keeps the bound socket.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::chmod(staging.c_str(), 0600) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::rename(staging.c_str(), path_.c_str()) != 0) {
        // Saved first, because logging, unlink() and stop() may overwrite errno.
        int rc = -errno;
        spdlog::error("Fault control: cannot serve {}: {}", path_, std::strerror(-rc));
        ::unlink(staging.c_str());
        stop();
        return rc;
    }
    // The thread polls without a timeout, so stop() needs a descriptor that can wake it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        int rc = -errno;
        stop();
        return rc;
    }
    return 0;
}

// Does nothing if start() has not succeeded or the thread already runs.
void KmodFaultControl::serve() {
    if (listen_fd_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

// The join comes before the closes, so the thread never polls a closed descriptor number that has
// been reused. A second call finds no thread and both descriptors at -1, and does nothing.
void KmodFaultControl::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof(one)) < 0) spdlog::warn("Fault control: cannot wake its thread");
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

void KmodFaultControl::run() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Looked at before the listener, so a stop request wins over waiting connections.
        if (fds[1].revents != 0) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // Connections are served one at a time, so commands from different peers never interleave,
        // and a slow peer holds up those behind it.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        pid_t pid = 0;
        std::string reply;
        if (qorin_kmod_check_peer(fd, &pid) != 0) {
            reply = "error: not allowed";
        } else {
            // One line per connection, at most 4 KiB; a peer that sends nothing waits at most 1 s.
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string line;
            char buf[512];
            ssize_t n;
            // The length is tested before each read of up to 512 bytes. The receive timeout
            // applies to each recv() anew.
            while (line.size() < 4096 && line.find('\n') == std::string::npos &&
                   (n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
                line.append(buf, static_cast<size_t>(n));
            // Without a newline find() gives npos and the whole text is kept, so a command cut
            // short by a close or timeout is still run. Anything after the first newline is
            // dropped.
            line = line.substr(0, line.find('\n'));
            kmod_fault_command(drives_, line, &reply, remote_);
            spdlog::info("Fault control: '{}': {}", line, reply);
        }
        reply += "\n";
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // process.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) spdlog::warn("Fault control: peer left");
        ::close(fd);
    }
}

// Returns 0 if the reply starts with "ok" and 1 for anything else, including an empty reply after
// a short send. The reply has no length field: it ends when the server closes the connection.
int kmod_fault_send(const std::string& root, const std::string& line) {
    const std::string path = root + "/run/qorin/kmod_sim.ctl";
    sockaddr_un a = socket_address(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::fprintf(stderr, "cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 1;
    }
    const std::string msg = line + "\n";
    std::string reply;
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::fputs(reply.c_str(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
