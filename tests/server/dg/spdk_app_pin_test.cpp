// Finding the SPDK application that asked among the SPDK device's holders, also when it runs in a
// PID namespace of its own, and pinning it: holders are what the kernel shows, a zombie is gone, two
// askers that cannot be told apart are refused rather than guessed.
#include "server/dg/spdk_app_pin.h"

#include "common/kmod/qorin_spdk_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A process that is pid 1 of a PID namespace of its own (as an application started with
// `unshare --pid --fork`), seen from here by its pid in our namespace.
class NamespacedChild {
public:
    NamespacedChild() {
        int up[2];
        if (::pipe(up) != 0) return;
        outer_ = ::fork();
        if (outer_ == 0) {
            ::close(up[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
            const pid_t inner = ::fork();
            if (inner == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            // Our namespace's pid of the inner process, since the parent cannot see it any other way.
            if (::write(up[1], &inner, sizeof(inner)) != sizeof(inner)) ::_exit(3);
            ::waitpid(inner, nullptr, 0);
            ::_exit(0);
        }
        ::close(up[1]);
        if (::read(up[0], &pid, sizeof(pid)) != sizeof(pid)) pid = -1;
        ::close(up[0]);
    }
    ~NamespacedChild() {
        // The init of a PID namespace takes no death signal of its parent's: killed from here.
        if (pid > 0) ::kill(pid, SIGKILL);
        if (outer_ > 0) {
            ::kill(outer_, SIGKILL);
            ::waitpid(outer_, nullptr, 0);
        }
    }
    pid_t pid = -1;  // as this process sees it

private:
    pid_t outer_ = -1;
};

TEST(SpdkAppPin, AskerFoundByItsPidAndNamespaceOrRefusedWhenAmbiguous) {
    NamespacedChild a;
    NamespacedChild b;
    if (a.pid <= 0 || b.pid <= 0) GTEST_SKIP() << "no PID namespaces here";
    EXPECT_EQ(spdk_innermost_pid(a.pid), 1);
    EXPECT_EQ(spdk_innermost_pid(::getpid()), ::getpid()) << "in our own namespace";
    const uint32_t ns_a = qorin_spdk_pidns_of(a.pid);
    const uint32_t ns_b = qorin_spdk_pidns_of(b.pid);
    const uint32_t ours = qorin_spdk_pidns_of(0);
    ASSERT_NE(ns_a, 0u);
    ASSERT_NE(ns_a, ns_b);
    ASSERT_NE(ns_a, ours);

    const pid_t self = ::getpid();
    struct Case {
        const char* name;
        pid_t asked;
        uint32_t pidns;
        std::vector<int32_t> candidates;
        pid_t want;
    } cases[] = {
        {"pid 1 of its namespace", 1, 0, {self, a.pid}, a.pid},
        {"by our pid", a.pid, 0, {self, a.pid}, a.pid},
        {"listed twice (two opens)", 1, 0, {a.pid, a.pid}, a.pid},
        {"host process", self, 0, {self, a.pid}, self},
        {"host process, named", self, ours, {self, a.pid}, self},
        {"two containers' pid 1, unnamed", 1, 0, {a.pid, b.pid}, -ENOTUNIQ},
        {"two containers' pid 1, the first named", 1, ns_a, {a.pid, b.pid}, a.pid},
        {"two containers' pid 1, the second named", 1, ns_b, {a.pid, b.pid}, b.pid},
        {"named, but its namespace is not listed", 1, ns_b, {a.pid, self}, -ESRCH},
        {"our pid in a container's namespace", a.pid, ns_a, {a.pid}, -ESRCH},
        {"not a candidate", 1, 0, {self}, -ESRCH},
        {"no candidates", self, 0, {}, -ESRCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spdk_find_asker(c.asked, c.pidns, c.candidates), c.want);
    }
}

// A child that holds `path` open until it is killed: a socket connected to it, or the file itself;
// with `own_network` from a network namespace of its own, as a container's application.
class Holder {
public:
    explicit Holder(const std::string& path, bool own_network = false) {
        int up[2];
        if (::pipe(up) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (own_network && ::unshare(CLONE_NEWNET) != 0) ::_exit(4);
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
            }
            if (::write(up[1], "k", 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(up[1]);
        char ok = 0;
        if (::read(up[0], &ok, 1) != 1) pid = -1;
        ::close(up[0]);
    }
    ~Holder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// A listening socket at `path`, bound under a staging name and moved into place as the kernel-module
// stand-in publishes its devices; its connections accepted as they come.
class Listener {
public:
    explicit Listener(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (path + ".new").c_str(), sizeof(addr.sun_path) - 1);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 8) == 0 &&
             ::rename((path + ".new").c_str(), path.c_str()) == 0;
    }
    ~Listener() {
        for (int c : accepted) ::close(c);
        ::close(fd);
    }
    void accept_all() {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) accepted.push_back(c);
    }
    int fd = -1;
    bool ok = false;
    std::vector<int> accepted;
};

// The kernel shows who holds the device: a socket connected to the stand-in's socket file (whatever
// name it was bound under), or a descriptor of a character device, never a process that only holds
// another socket, the listener's end, or nothing.
TEST(SpdkAppPin, DeviceHoldersAreWhatTheKernelShows) {
    char dir_template[] = "/tmp/spdk_holders.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    Listener device(dir + "/qorin_spdk");
    Listener other(dir + "/other");
    ASSERT_TRUE(device.ok && other.ok);
    Holder client(dir + "/qorin_spdk");
    Holder elsewhere(dir + "/other");
    ASSERT_GT(client.pid, 0);
    ASSERT_GT(elsewhere.pid, 0);
    device.accept_all();
    other.accept_all();
    ASSERT_EQ(device.accepted.size(), 1u);

    const SpdkDeviceHolders socket_holders(dir + "/qorin_spdk");
    EXPECT_TRUE(socket_holders.held_by(client.pid));
    EXPECT_FALSE(socket_holders.held_by(elsewhere.pid));
    EXPECT_FALSE(socket_holders.held_by(::getpid())) << "the listener's end is no holder";
    EXPECT_FALSE(socket_holders.held_by(1));
    EXPECT_FALSE(SpdkDeviceHolders(dir + "/missing").held_by(client.pid));

    // Connected from network namespaces of their own: the kernel keeps each one's connection in its
    // namespace, and it is looked for there.
    Holder contained(dir + "/qorin_spdk", true);
    Holder contained_elsewhere(dir + "/other", true);
    if (contained.pid > 0 && contained_elsewhere.pid > 0) {
        device.accept_all();
        other.accept_all();
        const SpdkDeviceHolders seen_again(dir + "/qorin_spdk");
        EXPECT_TRUE(seen_again.held_by(contained.pid));
        EXPECT_FALSE(seen_again.held_by(contained_elsewhere.pid));
        EXPECT_TRUE(seen_again.held_by(client.pid));
    } else {
        std::printf("no network namespaces here: holders in one of their own not tried\n");
    }

    Holder zero("/dev/zero");
    ASSERT_GT(zero.pid, 0);
    const SpdkDeviceHolders chr_holders("/dev/zero");
    EXPECT_TRUE(chr_holders.held_by(zero.pid));
    EXPECT_FALSE(chr_holders.held_by(client.pid));
    std::filesystem::remove_all(dir);
}

TEST(SpdkAppPin, ZombieIsGoneAndKillGoesThroughThePidfd) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    SpdkAppPin pin;
    ASSERT_EQ(pin.pin(child), 0);
    EXPECT_TRUE(pin.exists());
    EXPECT_EQ(pin.kill(std::chrono::milliseconds(5000)), 0);
    // Ended, not reaped: a zombie still has its pid, and is gone all the same.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(pin.exists());
    SpdkAppPin again;
    ASSERT_EQ(again.pin(child), 0) << "a zombie can still be pinned";
    EXPECT_FALSE(again.exists());
    EXPECT_EQ(again.kill(), -1);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
