// Finding the SPDK application that asked among the SPDK device's openers, also when it runs in a
// PID namespace of its own, and pinning it: a zombie is gone, two askers that cannot be told apart
// are refused rather than guessed.
#include "server/dg/spdk_app_pin.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

TEST(SpdkAppPin, AskerFoundByItsPidInItsOwnNamespaceOrRefusedWhenAmbiguous) {
    NamespacedChild a;
    NamespacedChild b;
    if (a.pid <= 0 || b.pid <= 0) GTEST_SKIP() << "no PID namespaces here";
    EXPECT_EQ(spdk_innermost_pid(a.pid), 1);
    EXPECT_EQ(spdk_innermost_pid(::getpid()), ::getpid()) << "in our own namespace";

    const pid_t self = ::getpid();
    struct Case {
        const char* name;
        pid_t asked;
        std::vector<int32_t> openers;
        pid_t want;
    } cases[] = {
        {"pid 1 of its namespace", 1, {self, a.pid}, a.pid},
        {"by our pid", a.pid, {self, a.pid}, a.pid},
        {"listed twice (two opens)", 1, {a.pid, a.pid}, a.pid},
        {"host process", self, {self, a.pid}, self},
        {"two containers' pid 1", 1, {a.pid, b.pid}, -ENOTUNIQ},
        {"not an opener", 1, {self}, -ESRCH},
        {"no openers", self, {}, -ESRCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spdk_find_asker(c.asked, c.openers), c.want);
    }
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
