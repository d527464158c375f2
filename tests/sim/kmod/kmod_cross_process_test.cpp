// The stand-in shared by processes: mappings of one arena, peer checks, and the program itself.
#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_kmod_version.h"
#include "common/kmod/qorin_kmod_wake.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "common/nvme/nvme_binding.h"
#include "sim/kmod/fabrics_device_wire.h"
#include "sim/kmod/fault_control.h"
#include "tests/sim/kmod/kmod_sim_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

constexpr uid_t NOBODY = 65534;

// The child's exit code, or -signal. A child that does not end within 60 s is named thread by thread
// (name and wait channel) and killed, so a hang fails the test with its cause instead of stalling it.
int wait_child(pid_t child) {
    int status = 0;
    // 6000 polls 10 ms apart give the 60 s. WNOHANG makes waitpid return 0 while the child still
    // runs, so any other value that is not the child's pid is an error and ends the wait with
    // -1000. Neither -1000 nor -1001 can be mistaken for an exit code (0 to 255) or a negated
    // signal number.
    for (int i = 0; i < 6000; ++i) {
        pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (got != 0) return -1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    // Each thread has a directory under task. With the error code passed in, a directory that
    // cannot be opened gives an empty loop instead of an exception, and the kill below still
    // happens.
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", ec)) {
        std::ifstream comm(t.path() / "comm"), wchan(t.path() / "wchan");
        std::string name, channel;
        std::getline(comm, name);
        std::getline(wchan, channel);
        ADD_FAILURE() << "child thread " << t.path().filename().string() << " '" << name << "' waits in " << channel;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1001;
}

// Maps SharedIPC through its own handle; 0 on success.
volatile uint32_t* map_shared_ipc(const QorinHandlePtr& h) {
    static qorin_mem_addrs table;
    // A null handle or a failed address query gives nullptr. Otherwise the caller gets what the
    // mapping call returned and has to test it too.
    if (h == nullptr || qorin_os_dma_get_prealloc(h, &table) != 0) return nullptr;
    return static_cast<volatile uint32_t*>(qorin_os_map_address(h, table.shared_ipc, QORIN_SHARED_IPC_LEN));
}

TEST_F(KmodSimTest, ForkedChildWritesSharedIpcThroughItsOwnHandle) {
    start();
    volatile uint32_t* ipc = map_shared_ipc(server);
    ASSERT_NE(ipc, nullptr);
    // The child leaves through _exit on both paths. A normal return would run the fixture's
    // teardown a second time, on the machine that the parent is still using.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The temporary handle pointer is gone when this statement ends, so the write below uses
        // the mapping without holding it.
        volatile uint32_t* mine = map_shared_ipc(qorin_os_open_server());
        if (mine == nullptr) ::_exit(1);
        mine[0] = static_cast<uint32_t>(::getpid());
        ::_exit(0);
    }
    ASSERT_EQ(wait_child(child), 0);
    // The child has been reaped by now, so its write is complete. Its pid is a value that no
    // earlier content would match by chance, which shows that both mappings reach the same memory.
    EXPECT_EQ(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(ipc[0])).load(), static_cast<uint32_t>(child));
    qorin_os_unmap_address(server, const_cast<uint32_t*>(ipc), QORIN_SHARED_IPC_LEN);
}

// Warps of a frozen engine may ring the wake page after the handle they were launched with is gone.
TEST_F(KmodSimTest, TheWakePageOutlivesItsHandle) {
    start();
    QorinKmodWakePage* page = nullptr;
    {
        auto h = qorin_os_open_core(0);
        ASSERT_NE(h, nullptr);
        page = qorin_kmod_wake_page(*h);
        ASSERT_NE(page, nullptr);
    }
    QorinKmodWakePage* arena_page = sim->arena().wake_page();
    const uint32_t before = arena_page->control.sample();
    page->control.notify();
    EXPECT_NE(arena_page->control.sample(), before) << "still the arena's page";
    auto again = qorin_os_open_core(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qorin_kmod_wake_page(*again), page) << "one mapping per arena";
}

TEST_F(KmodSimTest, PeerOfAnotherUserIsRefusedByTheStandIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    start();
    // Let any user reach the socket, so that only the credential check can turn the peer away.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/dev/qorin").c_str(), 0777), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // All three ids change, so nothing of root remains when the socket is opened. Exit code 3
        // tells a failed switch apart from a wrong answer to the open, which gives 1.
        if (::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(3);
        auto h = qorin_os_open_server();
        ::_exit(h == nullptr && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(KmodSimTest, StandInOfAnotherUserIsRefusedByTheClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a stand-in as another user";
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(3);
        KmodSim other(config);
        if (other.start() != 0) ::_exit(4);
        ::chmod((root + "/dev/qorin").c_str(), 0777);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(5);
        ::pause();  // until the parent ends it
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has started and opened up its socket. If the child exits early, the
    // last write end closes and read returns 0, so the test fails here instead of hanging. That
    // depends on the parent having closed its own write end above.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Cleared so that the EACCES checked below can only come from this open.
    errno = 0;
    EXPECT_EQ(qorin_os_open_server(), nullptr);
    EXPECT_EQ(errno, EACCES);
    ::kill(child, SIGKILL);
    wait_child(child);
}

TEST_F(KmodSimTest, ProgramServesUntilSigterm) {
    std::string root_arg = root;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(QORIN_KMOD_SIM_PATH, "qorin_kmod_sim", "--root", root_arg.c_str(), "--controllers", "1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the control socket to appear (bounded; this measures nothing).
    std::string sock = root + "/dev/qorin";
    struct stat st{};
    // Up to 1000 polls 10 ms apart, about 10 s. Running out of time is not reported here; the open
    // that follows fails instead.
    for (int i = 0; i < 1000 && ::stat(sock.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto h = qorin_os_open_server();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qorin_os_check_kmod_ver(h, qorin_version_str(), qorin_commit_str()), 0)
        << "by default the stand-in reports this build's version";
    EXPECT_NE(qorin_os_open_core(0), nullptr);
    EXPECT_EQ(qorin_os_open_core(1), nullptr) << "one controller";
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_NE(::stat(sock.c_str(), &st), 0) << "the sockets go with the stand-in";
    uint32_t adgq = 0, nps = 0;
    // The handle was opened while the program ran and is kept past its exit on purpose: a call on
    // it has to return an error rather than wait for an answer.
    EXPECT_EQ(qorin_os_get_adgq_nr(h, &adgq, &nps), -EIO) << "the peer is gone";
}

// Mounts of the VD export at `path` listed for this process.
int mounts_at(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    // Each line adds at most 1. The spaces around the path make it match a whole field, so a mount
    // at /x/vd2 is not counted for /x/vd. A mount stacked on a stale one has a line of its own and
    // would give 2.
    int n = 0;
    while (std::getline(info, line)) n += line.find(" " + path + " ") != std::string::npos;
    return n;
}

TEST_F(KmodSimTest, ProgramTakesFaultsAndReplacesAStaleExport) {
    if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE on this host (/dev/fuse)";
    std::string root_arg = root;
    const std::string ctl = root + "/run/qorin/kmod_sim.ctl";
    // The main control device appears last, once everything serves.
    const std::string ready = root + "/dev/qorin";
    // Both sockets are removed before the fork. After a kill the old ones are still there, and
    // stat would find the old control device and end the wait before the new program serves.
    auto launch = [&] {
        ::unlink(ctl.c_str());  // a killed stand-in leaves its sockets too
        ::unlink(ready.c_str());
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(QORIN_KMOD_SIM_PATH, "qorin_kmod_sim", "--root", root_arg.c_str(), "--drives", "1",
                    "--drive-size", "67108864", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat st{};
        for (int i = 0; i < 1000 && ::stat(ready.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return child;
    };
    const std::string mnt = root + "/run/qorin/vd";
    pid_t child = launch();
    // Has to precede every kill: a failed fork returns -1, and kill(-1, SIGKILL) would signal
    // every process this user may signal.
    ASSERT_GT(child, 0);
    EXPECT_EQ(kmod_fault_send(root, "fail 0 2 1 0x281"), 0);
    // A refused command gives 1, an accepted one 0. The drive has 67108864 bytes, so 99999999 is
    // past its end even when counted in bytes.
    EXPECT_EQ(kmod_fault_send(root, "unrecoverable 0 1 99999999"), 1) << "outside the drive";
    EXPECT_EQ(kmod_fault_send(root, "powercut 3 0,7"), 1) << "no drive 7";
    EXPECT_EQ(mounts_at(mnt), 1);
    ::kill(child, SIGKILL);
    wait_child(child);
    EXPECT_EQ(mounts_at(mnt), 1) << "a killed stand-in leaves its mount";
    child = launch();
    ASSERT_GT(child, 0);
    // Exactly 1 is the point: 0 would mean that the new program has no mount, 2 that it mounted
    // over the stale one.
    EXPECT_EQ(mounts_at(mnt), 1) << "the stale mount was replaced";
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(mounts_at(mnt), 0);
}

// A stand-in killed while it held a drive for the module left that binding in sysfs; the next one
// on the same machine starts as after a boot (the drive with the operating system's driver, nothing
// of the module's), and the drive moves to the module again.
TEST_F(KmodSimTest, ProgramStartedAfterAKillShowsEveryDriveAsAfterABoot) {
    std::string root_arg = root;
    const std::string ready = root + "/dev/qorin";
    auto launch = [&] {
        ::unlink(ready.c_str());  // as scripts/run does under the machine's lock
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(QORIN_KMOD_SIM_PATH, "qorin_kmod_sim", "--root", root_arg.c_str(), "--drives", "2",
                    "--drive-size", "67108864", "--controllers", "1", "--no-vd-files", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return the pid.
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 60));
        return child;
    };
    const std::string address = "0000:01:00.0";  // drive 0
    const std::string module_link = root + "/sys/bus/pci/drivers/qorin-nvme/" + address;
    // A file that cannot be read gives an empty string, which is why the first result is checked
    // for being empty before it is used to bind.
    auto nqn_of = [&](const std::string& cls) {
        std::string nqn;
        std::ifstream in(root + cls + "/subsysnqn");
        std::getline(in, nqn);
        return nqn;
    };
    pid_t child = launch();
    ASSERT_GT(child, 0);
    const std::string nqn = nqn_of("/sys/class/nvme/nvme0");
    ASSERT_FALSE(nqn.empty());
    ASSERT_EQ(qorin_os_nvme_bind(nqn), 0);
    // The binding's last step is the driver's link.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_symlink(module_link); }, 20));
    ::kill(child, SIGKILL);
    wait_child(child);
    ASSERT_TRUE(std::filesystem::exists(root + "/sys/class/qv/qpd0")) << "a killed stand-in leaves its bindings";

    child = launch();
    ASSERT_GT(child, 0);
    // is_symlink looks at the link itself, whereas exists would follow it and miss a dangling one.
    // These checks do not poll, so the leftovers have to be gone by the time the control device
    // appears.
    EXPECT_FALSE(std::filesystem::is_symlink(module_link));
    EXPECT_FALSE(std::filesystem::exists(root + "/sys/class/qv/qpd0"));
    EXPECT_FALSE(std::filesystem::exists(root + "/dev/qpd0"));
    for (const char* a : {"0000:01:00.0", "0000:02:00.0"})
        EXPECT_TRUE(nvme_address_binded(a, "nvme")) << a;
    // The drive keeps its name across the restart, so the same string can be used to bind it
    // again.
    EXPECT_EQ(nqn_of("/sys/class/nvme/nvme0"), nqn);
    ASSERT_EQ(qorin_os_nvme_bind(nqn), 0);
    EXPECT_TRUE(wait_until([&] { return nvme_address_binded(address, "qorin-nvme"); }, 20));
    EXPECT_FALSE(nvme_address_binded(address, "nvme"));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(wait_child(child), 0);
}

// One connect through the fabrics device of the machine: the result, and the answer.
int fabrics_connect(const std::string& root, const std::string& options, std::string* answer) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/dev/nvme-fabrics", root.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -errno;
    }
    const NvmfDeviceWireRequest req{NVMF_DEVICE_WIRE_MAGIC, static_cast<uint32_t>(options.size())};
    NvmfDeviceWireReply rep{};
    std::vector<uint8_t> text;
    // The request is a fixed header with the length, then the options without a terminating zero;
    // the reply is a header whose length field sizes the text after it. The first step that fails
    // skips the rest.
    int rc = qorin_kmod_send_all(fd, &req, sizeof(req));
    if (rc == 0) rc = qorin_kmod_send_all(fd, options.data(), options.size());
    if (rc == 0) rc = qorin_kmod_recv_all(fd, &rep, sizeof(rep));
    if (rc == 0) rc = qorin_kmod_recv_growing(fd, text, rep.length);
    ::close(fd);
    answer->assign(text.begin(), text.end());
    // A transport error wins over the device's own result. On such an error the answer holds only
    // what had arrived, possibly nothing.
    return rc != 0 ? rc : rep.result;
}

TEST_F(KmodSimTest, ProgramServesTheRemoteTargetsOfItsMachine) {
    std::filesystem::create_directories(root + "/etc/qorin_sim");
    const std::string description = root + "/etc/qorin_sim/fabrics.json";
    // The temporary stream closes at the end of this statement, so the whole description is on
    // disk before the program starts.
    std::ofstream(description) << R"({"targets": [{"transport": "tcp", "traddr": "192.0.2.10", "subsystems":
        [{"nqn": "nqn.2024-01.io.remote:a", "namespaces": [{"nsid": 1, "size": 1048576}]}]}]})";
    std::string root_arg = root;
    const std::string ready = root + "/dev/qorin";
    // Does not wait for the control device, unlike the launchers above, because the second launch
    // is expected to exit without ever making one.
    auto launch = [&] {
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(QORIN_KMOD_SIM_PATH, "qorin_kmod_sim", "--root", root_arg.c_str(), "--controllers", "1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return child;
    };
    pid_t child = launch();
    ASSERT_GT(child, 0);
    struct stat st{};
    for (int i = 0; i < 1000 && ::stat(ready.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string options = "nqn=nqn.2024-01.io.remote:a,transport=tcp,traddr=192.0.2.10,trsvcid=4420";
    std::string answer;
    EXPECT_EQ(fabrics_connect(root, options, &answer), 0);
    EXPECT_EQ(answer, "instance=0,cntlid=1\n");
    EXPECT_TRUE(std::filesystem::exists(root + "/sys/class/nvme/nvme0/nvme0n1/wwid"));
    EXPECT_EQ(kmod_fault_send(root, "target 0 unreachable"), 0);
    // The first controller is still connected. With duplicate_connect the repeat is not turned
    // down as a duplicate, so the error comes from the unreachable target.
    EXPECT_EQ(fabrics_connect(root, options + ",duplicate_connect", &answer), -EHOSTUNREACH);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/sys/class/nvme/nvme0")) << "controllers go with the stand-in";

    // A description it cannot serve stops it before it serves anything.
    std::ofstream(description) << R"({"targets": [{"transport": "tcp"}]})";
    child = launch();
    ASSERT_GT(child, 0);
    // Code 2 is the program's own refusal; a failed exec would give 127, and a program that went
    // on serving would run into wait_child's limit and give -1001.
    EXPECT_EQ(wait_child(child), 2);
}

}  // namespace
