#include "sim/nvmet/nvmet_configfs.h"

#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace {

class NvmetConfigfsTest : public SimMachineTest {
protected:
    void SetUp() override {
        // Only -ENODEV, no FUSE on this host, skips the test; any other failure to start is a real
        // one.
        int rc = machine.start_nvmet();
        if (rc == -ENODEV) GTEST_SKIP() << "FUSE (/dev/fuse) is not available: the nvmet stand-in cannot mount";
        ASSERT_EQ(rc, 0);
        // Ends in a slash because p() just joins the two strings.
        cfs = machine.root + "/sys/kernel/config/nvmet/";
    }

    std::string p(const std::string& rel) const { return cfs + rel; }
    int mk(const std::string& rel) const { return ::mkdir(p(rel).c_str(), 0755) == 0 ? 0 : -errno; }
    int rm(const std::string& rel) const { return ::rmdir(p(rel).c_str()) == 0 ? 0 : -errno; }
    // The text is stored in the link as given and not put under the mount, so an absolute target
    // has to go through p() first, while rel says where the link is made.
    int ln(const std::string& text, const std::string& rel) const {
        return ::symlink(text.c_str(), p(rel).c_str()) == 0 ? 0 : -errno;
    }
    // One write of the whole value, as the daemon does it (create and truncate).
    int wr(const std::string& rel, const std::string& value) const {
        // With O_CREAT a name that doesn't exist reaches the file system as a create, which is
        // where a new file is refused with -EACCES.
        int fd = ::open(p(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return -errno;
        ssize_t n = ::write(fd, value.data(), value.size());
        // errno is saved before close(), which may change it.
        int rc = n < 0 ? -errno : 0;
        ::close(fd);
        return rc;
    }
    std::string rd(const std::string& rel) const {
        // A file that can't be opened reads as an empty string, while an attribute that is not set
        // reads as a lone newline; the two can be told apart.
        std::ifstream in(p(rel));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& rel) const {
        struct stat st {};
        // lstat looks at the entry itself, so a link counts as present even if its target is gone.
        return ::lstat(p(rel).c_str(), &st) == 0;
    }
    // A subsystem "s" with namespace 1 and a port 0 with transport tcp.
    void build_pair() {
        ASSERT_EQ(mk("subsystems/s"), 0);
        ASSERT_EQ(mk("subsystems/s/namespaces/1"), 0);
        ASSERT_EQ(mk("ports/0"), 0);
        // Set here because a port without a transport refuses links to subsystems.
        ASSERT_EQ(wr("ports/0/addr_trtype", "tcp"), 0);
    }

    std::string cfs;
};

TEST_F(NvmetConfigfsTest, MadeDirectoriesComeWithTheirAttributes) {
    EXPECT_TRUE(exists("subsystems") && exists("ports"));
    build_pair();
    for (const char* rel : {"subsystems/s/attr_allow_any_host", "subsystems/s/namespaces", "subsystems/s/allowed_hosts",
                            "subsystems/s/namespaces/1/device_path", "subsystems/s/namespaces/1/device_nguid",
                            "subsystems/s/namespaces/1/device_uuid", "subsystems/s/namespaces/1/enable",
                            "ports/0/addr_traddr", "ports/0/addr_trsvcid", "ports/0/addr_adrfam", "ports/0/subsystems"})
        EXPECT_TRUE(exists(rel)) << rel;
    EXPECT_EQ(rd("subsystems/s/namespaces/1/enable"), "0\n");
    EXPECT_EQ(rd("ports/0/addr_trtype"), "tcp\n");

    // Only the kernel's kinds of directories can be made, and only it makes or removes files.
    EXPECT_EQ(mk("subsystems/s"), -EEXIST);
    // A port's name must be a number that fits 16 bits, so 65535 is the last one possible, and
    // namespace ids start at 1.
    EXPECT_EQ(mk("ports/port1"), -EINVAL);
    EXPECT_EQ(mk("ports/65536"), -EINVAL);
    EXPECT_EQ(mk("subsystems/s/namespaces/0"), -EINVAL);
    EXPECT_EQ(mk("subsystems/s/elsewhere"), -EPERM);
    EXPECT_EQ(wr("subsystems/s/new_file", "1"), -EACCES);
    EXPECT_EQ(::unlink(p("subsystems/s/attr_allow_any_host").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(rm("subsystems/s/namespaces"), -EPERM);

    // Attributes and default directories go with their directory.
    EXPECT_EQ(rm("subsystems/s/namespaces/1"), 0);
    // rmdir works although attribute files and default directories are still inside, because only
    // entries made by the user count as contents. Namespace 1 was such an entry and had to go
    // first.
    EXPECT_EQ(rm("subsystems/s"), 0);
    EXPECT_FALSE(exists("subsystems/s"));
}

TEST_F(NvmetConfigfsTest, AttributeWritesAreParsedAsTheKernelDoes) {
    build_pair();
    ASSERT_EQ(mk("ports/1"), 0);
    // The table fixes what the parser takes: a flag with or without a final newline, an NGUID of
    // 32 hex digits in either case and with or without dashes (31 digits or a "g" fail), and
    // transport and family names in lower case only. A lone newline counts as an empty value,
    // which a path or an address refuses.
    struct Case {
        const char* rel;
        const char* value;
        int rc;
        const char* shown;  // read back, after a success
    } cases[] = {
        {"subsystems/s/attr_allow_any_host", "1", 0, "1\n"},
        {"subsystems/s/attr_allow_any_host", "1\n", 0, "1\n"},
        {"subsystems/s/attr_allow_any_host", "yes", -EINVAL, nullptr},
        {"subsystems/s/namespaces/1/device_nguid", "0123456789abcdef0123456789ABCDEF", 0, nullptr},
        {"subsystems/s/namespaces/1/device_nguid", "01234567-89ab-cdef-0123-456789abcdef", 0, nullptr},
        {"subsystems/s/namespaces/1/device_nguid", "0123456789abcdef0123456789abcde", -EINVAL, nullptr},
        {"subsystems/s/namespaces/1/device_nguid", "0123456789abcdef0123456789abcdeg", -EINVAL, nullptr},
        {"subsystems/s/namespaces/1/device_uuid", "00000000-0000-0000-0000-000000000000", 0, nullptr},
        {"subsystems/s/namespaces/1/device_uuid", "0000000000000000000000000000000000000", -EINVAL, nullptr},
        {"subsystems/s/namespaces/1/device_path", "\n", -EINVAL, nullptr},
        {"subsystems/s/namespaces/1/enable", "2", -EINVAL, nullptr},
        {"ports/1/addr_trtype", "rdma", 0, "rdma\n"},
        {"ports/1/addr_trtype", "TCP", -EINVAL, nullptr},
        {"ports/1/addr_adrfam", "ipv6", 0, "ipv6\n"},
        {"ports/1/addr_adrfam", "IPv6", -EINVAL, nullptr},
        {"ports/1/addr_traddr", "fe80::1%eth0", 0, "fe80::1%eth0\n"},
        {"ports/1/addr_traddr", "\n", -EINVAL, nullptr},
        {"ports/1/addr_trsvcid", "4420", 0, "4420\n"},
    };
    // All cases run on one tree in table order, so each write meets the value left by the one
    // before.
    for (const Case& c : cases) {
        EXPECT_EQ(wr(c.rel, c.value), c.rc) << c.rel << " <- " << c.value;
        if (c.shown != nullptr) {
            EXPECT_EQ(rd(c.rel), c.shown) << c.rel;
        }
    }
}

TEST_F(NvmetConfigfsTest, EnableNeedsAnExistingDevice) {
    build_pair();
    const std::string ns = "subsystems/s/namespaces/1/";
    // The path is taken without looking for the device; that check is made only on enable.
    ASSERT_EQ(wr(ns + "device_path", "/dev/qv1n0"), 0);
    EXPECT_EQ(wr(ns + "enable", "1"), -ENOENT);
    EXPECT_EQ(rd(ns + "enable"), "0\n");
    // Device paths are looked up below the machine's root, so /dev/qv1n0 is this file and the
    // host's /dev is not touched. An empty regular file is enough.
    std::filesystem::create_directories(machine.root + "/dev");
    std::ofstream(machine.root + "/dev/qv1n0") << "";
    EXPECT_EQ(wr(ns + "enable", "1"), 0);
    // An enabled namespace keeps its device.
    EXPECT_EQ(wr(ns + "device_path", "/dev/other"), -EBUSY);
    EXPECT_EQ(wr(ns + "enable", "0"), 0);
    // Once disabled, the namespace takes a new path again, even one where no device exists.
    EXPECT_EQ(wr(ns + "device_path", "/dev/other"), 0);
}

TEST_F(NvmetConfigfsTest, LinksFromPortToSubsystem) {
    build_pair();
    ASSERT_EQ(mk("ports/1"), 0);  // no transport
    ASSERT_EQ(mk("subsystems/t"), 0);
    const std::string s = p("subsystems/s");
    EXPECT_EQ(ln(s, "ports/1/subsystems/s"), -EINVAL);  // no transport
    EXPECT_EQ(ln(s, "ports/0/subsystems/t"), -EINVAL);  // another name
    EXPECT_EQ(ln(p("subsystems/x"), "ports/0/subsystems/x"), -EINVAL);  // no such subsystem
    EXPECT_EQ(ln(s, "ports/0/s"), -EPERM);                               // not in the port's subsystems
    ASSERT_EQ(ln(s, "ports/0/subsystems/s"), 0);
    // Counted from the directory holding the link, ports/0/subsystems, three steps up lead to
    // nvmet, and from there to subsystems/t.
    EXPECT_EQ(ln("../../../subsystems/t", "ports/0/subsystems/t"), 0);  // relative text
    // Both sides are resolved, so this shows that the link really leads to the subsystem and not
    // just that its text was stored.
    EXPECT_EQ(std::filesystem::canonical(p("ports/0/subsystems/s")).string(), std::filesystem::canonical(s).string());

    // A linked port keeps its address; a directory holding made entries stays.
    EXPECT_EQ(wr("ports/0/addr_traddr", "10.0.0.1"), -EACCES);
    EXPECT_EQ(rm("ports/0"), -ENOTEMPTY);
    EXPECT_EQ(rm("subsystems/s"), -ENOTEMPTY);  // holds namespace 1
    EXPECT_EQ(::unlink(p("ports/0/subsystems/s").c_str()), 0);
    EXPECT_EQ(::unlink(p("ports/0/subsystems/t").c_str()), 0);
    // The address can be changed again only after both links are gone; one remaining link would
    // still hold the port.
    EXPECT_EQ(wr("ports/0/addr_traddr", "10.0.0.1"), 0);
    EXPECT_EQ(rm("ports/0"), 0);
}

TEST_F(NvmetConfigfsTest, Faults) {
    build_pair();
    machine.nvmet->fail_next_write("nvmet/ports/0/addr_trsvcid", EIO);
    EXPECT_EQ(wr("ports/0/addr_trsvcid", "4420"), -EIO);
    // The failed write left the attribute unset, which reads as a lone newline.
    EXPECT_EQ(rd("ports/0/addr_trsvcid"), "\n");
    EXPECT_EQ(wr("ports/0/addr_trsvcid", "4420"), 0);  // only the next one

    // Takes the directory away without a call through the mount, as if someone else had removed
    // it, so later writes by path find nothing.
    EXPECT_EQ(machine.nvmet->remove_behind("nvmet/subsystems/s/namespaces/1"), 0);
    EXPECT_FALSE(exists("subsystems/s/namespaces/1"));
    EXPECT_EQ(wr("subsystems/s/namespaces/1/enable", "0"), -ENOENT);
    EXPECT_EQ(machine.nvmet->remove_behind("nvmet/subsystems/nope"), -ENOENT);
}

// Mounts at `path` in this process's mount namespace.
int mounts_at(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    int n = 0;
    // Every mount has a line of its own, so mounts stacked on one path are counted one by one. The
    // spaces around the path make it match a whole field: "/a" is not found in "/a/b".
    for (std::string line; std::getline(info, line);)
        if (line.find(" " + path + " ") != std::string::npos) ++n;
    return n;
}

std::string mount_namespace(pid_t pid) {
    std::error_code ec;
    // The link's text identifies the namespace, so equal texts mean the same one. With the error
    // code passed in, a process that can't be read gives an empty string and no exception.
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
}

// A copy of the mount in another mount namespace keeps the FUSE connection open: the stop still
// wakes its workers and ends, and the file system is gone from this namespace.
TEST_F(NvmetConfigfsTest, StopsWhileAnotherMountNamespaceHoldsACopy) {
    build_pair();
    // sleep has to outlive the 45 seconds the test waits for the stop, or the copy would vanish
    // and hide a hang.
    const char* argv[] = {"unshare", "-m", "sleep", "60", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The namespace is made once the program run in it is sleep.
    const std::string own = mount_namespace(::getpid());
    // Waits up to 1000 * 10 ms = 10 s. Until unshare has replaced itself with sleep under the same
    // pid, the child may still be in this namespace and hold no copy.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        comm >> name;
        if (name == "sleep" && mount_namespace(pid) != own) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mount_namespace(pid) == own) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "no mount namespace can be made here (unshare -m)";
    }
    // The stop runs on another thread so that a hang can be timed and reported here.
    auto stopped = std::async(std::launch::async, [this] { machine.nvmet->stop(); });
    // Only a bound for a stop that hangs: the copy lives for a minute.
    const bool ended = stopped.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Comes after the child is killed, so a stop held up by the copy can end; waiting earlier
    // could block the test.
    stopped.get();
    EXPECT_TRUE(ended) << "the stop waited for the other mount namespace to end";
    EXPECT_EQ(mounts_at(machine.nvmet->mount_point()), 0);
}

// Mounts left stacked at the mount point by runs that were killed go before the stand-in mounts.
TEST_F(NvmetConfigfsTest, StartRemovesStackedStaleMounts) {
    const std::string at = machine.nvmet->mount_point();
    machine.nvmet->stop();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::mount("stale", at.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mounts_at(at), 2);
    ASSERT_EQ(machine.nvmet->start(), 0);
    // One mount and not three: both stale layers went before the new one was made.
    EXPECT_EQ(mounts_at(at), 1);
    EXPECT_EQ(mk("subsystems/s"), 0);
}

}  // namespace
