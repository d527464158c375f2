// The remote NVMe-oF targets of the kernel-module stand-in: their description, connects through the
// fabrics interface, the controllers they present, the discovery log, deletion and faults.
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/nvme/nvme_passthru.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/storage/block_device.h"
#include "sim/kmod/fault_control.h"
#include "sim/kmod/remote_target_config.h"

#include "tests/support/sim_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Both names are written out again inside DESCRIPTION, which is a raw string and can't refer to
// them, so a change here has to be made there as well.
const std::string A = "nqn.2024-01.io.remote:a", B = "nqn.2024-01.io.remote:b";
const std::string HOSTNQN = "nqn.2014-08.org.nvmexpress:uuid:00112233-4455-6677-8899-aabbccddeeff";
const std::string HOSTID = "00112233-4455-6677-8899-aabbccddeeff";

// The first target leaves out trsvcid and adrfam, its namespace 2 has no wwid and no lba_size, and
// B sets a block size of 4096, so one text covers both the given and the derived values. The
// second target has an address but no subsystems. Target numbers in fault lines and in
// discovery_log() follow the order here, from 0.
const char* DESCRIPTION = R"({"targets": [
  {"transport": "tcp", "traddr": "192.0.2.10",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:a",
                   "namespaces": [{"nsid": 1, "size": 4194304, "wwid": "uuid.a1"}, {"nsid": 2, "size": 2097152}]},
                  {"nqn": "nqn.2024-01.io.remote:b", "namespaces": [{"nsid": 1, "size": 1048576, "lba_size": 4096}]}],
   "referrals": [{"transport": "tcp", "traddr": "192.0.2.11", "trsvcid": "8009"}]},
  {"transport": "rdma", "traddr": "192.0.2.20", "trsvcid": "4421", "adrfam": "ipv6"}]})";

// The extra text is appended as it stands, so it has to begin with its own comma, as in ",tos=-1".
std::string connect_options(const std::string& nqn, const std::string& extra = "") {
    return "nqn=" + nqn + ",transport=tcp,traddr=192.0.2.10,trsvcid=4420,hostnqn=" + HOSTNQN + ",hostid=" + HOSTID + extra;
}

class RemoteTargetsTest : public SimMachineTest {
protected:
    // One emulated drive is started first and takes nvme0, which is why the first fabrics
    // controller in these tests is nvme1 and paths such as /dev/nvme1n1 can be written out. The
    // targets are added to the running machine afterwards.
    void SetUp() override {
        ASSERT_TRUE(machine.start(1));
        std::vector<RemoteTargetConfig> targets;
        std::string why;
        ASSERT_EQ(remote_targets_parse(DESCRIPTION, targets, &why), 0) << why;
        ASSERT_EQ(machine.start_remote_targets(targets), 0);
        remote = machine.remote.get();
    }
    // The controller's number, or -1.
    int connect(const std::string& options) {
        std::string answer;
        // The error code is lost here; tests that care which error came back call
        // remote->connect() themselves.
        if (remote->connect(options, answer) != 0) return -1;
        int instance = -1, cntlid = -1;
        // A good answer looks like "instance=1,cntlid=1" with a newline at the end; sscanf returns
        // 2 only if both numbers were read.
        EXPECT_EQ(std::sscanf(answer.c_str(), "instance=%d,cntlid=%d", &instance, &cntlid), 2) << answer;
        EXPECT_EQ(answer.back(), '\n');
        return instance;
    }
    std::string attr(int index, const std::string& name) {
        std::string text;
        // The result of the read is not checked, so callers compare the text with a value that is
        // not empty.
        qorin_os_read(qorin_platform_path("/sys/class/nvme/nvme" + std::to_string(index) + "/" + name), text, true, false);
        return text;
    }
    std::string fault(const std::string& line) {
        std::string reply;
        // The target set is passed along with the drives, so one command parser can act on either.
        kmod_fault_command(*machine.drives, line, &reply, remote);
        return reply;
    }
    // The discovery log read on the controller's node, as a host reads it.
    std::vector<uint8_t> read_log(int index, int* status = nullptr) {
        const int fd = qorin_nvme_open_node(qorin_platform_path("/dev/nvme" + std::to_string(index)), O_RDWR);
        EXPECT_GE(fd, 0);
        // Room for the 1024-byte header and three records of 1024 bytes, which is exactly the
        // longest log DESCRIPTION gives: A, B and one referral.
        std::vector<uint8_t> log(4 * 1024);
        nvme_passthru_cmd cmd{};
        cmd.opcode = nvme_admin_get_log_page;
        cmd.addr = reinterpret_cast<uintptr_t>(log.data());
        cmd.data_len = static_cast<uint32_t>(log.size());
        // The low byte picks the discovery log page. The upper half holds the length in dwords
        // less one: 4096 / 4 - 1 = 1023, so the whole value is 0x03FF0070.
        cmd.cdw10 = 0x70 | (log.size() / 4 - 1) << 16;
        const int rc = qorin_nvme_admin_passthru(fd, &cmd);
        ::close(fd);
        // The status is handed out before the log is dropped, so a caller can tell a status from
        // the controller, above zero, from a failed call. An empty vector stands for either.
        if (status != nullptr) *status = rc;
        return rc == 0 ? log : std::vector<uint8_t>{};
    }
    static uint64_t le64(const std::vector<uint8_t>& log, size_t at) {
        // The copy works at any alignment and takes the host's own byte order, so the tests count
        // on a little-endian host.
        uint64_t v;
        std::memcpy(&v, log.data() + at, sizeof v);
        return v;
    }
    static std::string text(const std::vector<uint8_t>& log, size_t at) {
        // Reads up to the first zero byte, so the field at this offset has to be zero-terminated
        // within the log.
        return std::string(reinterpret_cast<const char*>(log.data() + at));
    }

    // Borrowed from the machine, which owns the targets; it is valid from SetUp on for as long as
    // the machine keeps them.
    RemoteTargets* remote = nullptr;
};

TEST(RemoteTargetConfigTest, ParsesTargetsWithDefaultsAndRefusesWhatCannotBeServed) {
    std::vector<RemoteTargetConfig> targets;
    std::string why;
    ASSERT_EQ(remote_targets_parse(DESCRIPTION, targets, &why), 0) << why;
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].trsvcid, "4420");
    EXPECT_EQ(targets[0].adrfam, "ipv4");
    EXPECT_EQ(targets[1].adrfam, "ipv6");
    // A reference into targets: it must not be used once the loop below starts to reset that
    // vector.
    const RemoteNamespaceConfig& a2 = targets[0].subsystems[0].namespaces[1];
    // The shift is the power of two of the block size: 9 gives 512 bytes, the default, and 12
    // gives the 4096 that B asks for.
    EXPECT_EQ(a2.lba_shift, 9u);
    EXPECT_EQ(targets[0].subsystems[1].namespaces[0].lba_shift, 12u);
    // A derived WWID is the same on every run.
    std::vector<RemoteTargetConfig> again;
    ASSERT_EQ(remote_targets_parse(DESCRIPTION, again, &why), 0);
    EXPECT_EQ(again[0].subsystems[0].namespaces[1].wwid, a2.wwid);
    // rfind with position 0 can match only at the start, so this is a prefix test; the same form
    // is used for error replies further down.
    EXPECT_EQ(a2.wwid.rfind("eui.", 0), 0u);
    ASSERT_EQ(remote_targets_load(QORIN_FABRICS_EXAMPLE, again, &why), 0) << why;
    // The vector already held two targets from the parse above. A size of 2 and not 4 shows that
    // loading replaces the contents.
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(remote_targets_load("/nonexistent/fabrics.json", again, &why), -ENOENT);

    // In order: no object at the top, an unknown transport, a comma in an address, a comma in an
    // NQN, a repeated nsid, a size that is no multiple of the block size (1048577 = 2048 * 512 +
    // 1), and two targets at one address. Commas matter because the connect string separates its
    // options with them, so a value holding one would be read as two options.
    const char* bad[] = {
        "[]",
        R"({"targets": [{"transport": "fc", "traddr": "x"}]})",
        R"({"targets": [{"transport": "tcp", "traddr": "1.2.3.4,hostnqn=evil"}]})",
        R"({"targets": [{"transport": "tcp", "traddr": "1.2.3.4", "subsystems": [{"nqn": "nqn.a,b"}]}]})",
        R"({"targets": [{"transport": "tcp", "traddr": "1.2.3.4", "subsystems": [{"nqn": "nqn.a",
            "namespaces": [{"nsid": 1, "size": 1048576}, {"nsid": 1, "size": 1048576}]}]}]})",
        R"({"targets": [{"transport": "tcp", "traddr": "1.2.3.4", "subsystems": [{"nqn": "nqn.a",
            "namespaces": [{"nsid": 1, "size": 1048577}]}]}]})",
        R"({"targets": [{"transport": "tcp", "traddr": "1.2.3.4"}, {"transport": "tcp", "traddr": "1.2.3.4"}]})",
    };
    for (const char* text : bad) {
        // Both outputs are emptied for each case, so a message or a target can't be carried over
        // from the case before, and a target left by a half-finished parse would show.
        targets = {};
        why.clear();
        EXPECT_EQ(remote_targets_parse(text, targets, &why), -EINVAL) << text;
        EXPECT_FALSE(why.empty()) << text;
        EXPECT_TRUE(targets.empty()) << text;
    }
}

TEST_F(RemoteTargetsTest, AConnectPresentsALiveControllerWithItsNamespaces) {
    const int n = connect(connect_options(A, ",nr_io_queues=4,reconnect_delay=10,ctrl_loss_tmo=5,keep_alive_tmo=30"));
    ASSERT_EQ(n, 1);  // after the emulated drive nvme0
    NVMeSubsys subsys;
    ASSERT_EQ(qorin_nvme_lookup_subsys(A, false, subsys), 0);
    EXPECT_TRUE(subsys.is_live());
    EXPECT_TRUE(subsys.is_nvmeof());
    EXPECT_EQ(subsys.get_active_address(), "traddr=192.0.2.10,trsvcid=4420");
    EXPECT_EQ(subsys.controllers.at("nvme1").transport, "tcp");
    ASSERT_EQ(subsys.namespaces.size(), 2u);
    EXPECT_EQ(subsys.namespaces.at(1).wwid, "uuid.a1");
    EXPECT_EQ(subsys.namespaces.at(1).size, 4194304u);
    EXPECT_EQ(subsys.namespaces.at(2).devpath, "/dev/nvme1n2");
    EXPECT_EQ(attr(n, "hostnqn"), HOSTNQN);
    EXPECT_EQ(attr(n, "hostid"), HOSTID);

    // The record keeps the options as the text that was given, so the numbers are compared as
    // strings.
    const std::vector<FabricsConnect> record = remote->connects();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].result, 0);
    EXPECT_EQ(record[0].options.at("nr_io_queues"), "4");
    EXPECT_EQ(record[0].options.at("keep_alive_tmo"), "30");

    // The namespace node reaches the namespace's storage.
    std::vector<char> block(512, 'r'), back(512);
    // The fifth argument picks the direction: false writes block, true reads into back. back
    // starts as zeros, so the comparison fails if the read delivers nothing.
    ASSERT_EQ(qorin_os_scsi_io("/dev/nvme1n2", block.data(), 512, block.size(), false, true), 0);
    ASSERT_EQ(qorin_os_scsi_io("/dev/nvme1n2", back.data(), 512, back.size(), true, true), 0);
    EXPECT_EQ(back, block);
}

TEST_F(RemoteTargetsTest, RefusedConnectsCreateNothing) {
    // This connection is needed by the last case, which repeats it and must get -EALREADY.
    ASSERT_EQ(connect(connect_options(A)), 1);
    // The error tells how far a connect came. Options that are unknown, malformed or lacking an
    // nqn give -EINVAL; no target with that transport and address gives -ECONNREFUSED, so rdma to
    // the tcp target's address is refused too; a target that doesn't know the subsystem gives
    // -EIO.
    const struct {
        std::string options;
        int error;
    } cases[] = {
        {connect_options(A, ",colour=blue"), -EINVAL},
        {connect_options(A, ",tos=-1"), -EINVAL},
        {"transport=tcp,traddr=192.0.2.10", -EINVAL},
        {"nqn=" + A + ",transport=tcp,traddr=192.0.2.10,hostid=not-a-uuid", -EINVAL},
        {"nqn=" + A + ",transport=tcp,traddr=192.0.2.99", -ECONNREFUSED},
        {"nqn=" + A + ",transport=rdma,traddr=192.0.2.10", -ECONNREFUSED},
        {connect_options("nqn.2024-01.io.remote:none"), -EIO},
        {connect_options(A), -EALREADY},
    };
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_EQ(remote->connect(c.options, answer), c.error) << c.options;
        EXPECT_TRUE(answer.empty()) << c.options;
    }
    EXPECT_EQ(remote->controllers(), std::vector<std::string>{"nvme1"});
    // The next connect gets number 2, so the refused ones used up no controller numbers either.
    EXPECT_FALSE(std::filesystem::exists(qorin_platform_path("/sys/class/nvme/nvme2")));
    // Another connection to the same subsystem when the host asks for one.
    EXPECT_EQ(connect(connect_options(A, ",duplicate_connect")), 2);
}

TEST_F(RemoteTargetsTest, TheDiscoveryControllerServesTheLogOfTheTarget) {
    const int n = connect(connect_options(NVME_DISCOVERY_NQN));
    ASSERT_GE(n, 0);
    NVMeSubsys disc;
    ASSERT_EQ(qorin_nvme_lookup_subsys(NVME_DISCOVERY_NQN, false, disc), 0);
    EXPECT_TRUE(disc.is_live());
    EXPECT_TRUE(disc.namespaces.empty());

    std::vector<uint8_t> log = read_log(n);
    ASSERT_FALSE(log.empty());
    // The target's own log is padded with zeros to the 4096 bytes the host asked for, so the two
    // can be compared whole, unused tail included.
    EXPECT_EQ(log, [&] { auto l = remote->discovery_log(0); l.resize(4096); return l; }());
    // The generation counter sits at byte 0 and the number of records at byte 8.
    const uint64_t genctr = le64(log, 0);
    ASSERT_EQ(le64(log, 8), 3u);
    // Subsystems come first, in the order of the description, with subtype 2; the referral follows
    // with subtype 1 and carries the discovery NQN in place of a subsystem's.
    const struct {
        uint8_t subtype;
        std::string nqn, traddr, trsvcid;
    } want[] = {{2, A, "192.0.2.10", "4420"}, {2, B, "192.0.2.10", "4420"}, {1, NVME_DISCOVERY_NQN, "192.0.2.11", "8009"}};
    for (size_t i = 0; i < 3; ++i) {
        // Records start after the 1024-byte header, so record 0 is at 1024 and record 2 at 3072.
        // Within a record the service id is at 32, the NQN at 256 and the address at 512.
        const size_t e = 1024 * (i + 1);
        EXPECT_EQ(log[e], 3) << i;  // tcp
        EXPECT_EQ(log[e + 1], 1) << i;  // ipv4
        EXPECT_EQ(log[e + 2], want[i].subtype) << i;
        EXPECT_EQ(text(log, e + 32), want[i].trsvcid) << i;
        EXPECT_EQ(text(log, e + 256), want[i].nqn) << i;
        EXPECT_EQ(text(log, e + 512), want[i].traddr) << i;
    }

    // A subsystem that leaves the target leaves the log, and its controllers lose their connection.
    const int b = connect(connect_options(B));
    EXPECT_EQ(fault("subsystem 0 " + B + " off"), "ok");
    EXPECT_EQ(attr(b, "state"), "connecting");
    log = read_log(n);
    // A host compares this counter to notice that its copy of the log is stale, so it has to
    // change along with the records.
    EXPECT_NE(le64(log, 0), genctr);
    ASSERT_EQ(le64(log, 8), 2u);
    // With B gone the referral moves up from record 2 to record 1, which starts at 2048.
    EXPECT_EQ(text(log, 2048 + 256), NVME_DISCOVERY_NQN);
    std::string answer;
    // Controller b still exists, so without duplicate_connect the answer could be about the
    // existing connection and not about the missing subsystem.
    EXPECT_EQ(remote->connect(connect_options(B, ",duplicate_connect"), answer), -EIO);
    EXPECT_EQ(fault("subsystem 0 " + B + " on"), "ok");
    // The old controller recovers by itself; no new connect is made.
    EXPECT_EQ(attr(b, "state"), "live");
}

TEST_F(RemoteTargetsTest, DeleteControllerRemovesItAndTheDataStaysOnTheTarget) {
    int n = connect(connect_options(A));
    std::vector<char> block(512, 'k'), back(512);
    ASSERT_EQ(qorin_os_scsi_io("/dev/nvme1n1", block.data(), 0, block.size(), false, true), 0);

    ASSERT_EQ(qorin_os_write(qorin_platform_path("/sys/class/nvme/nvme1/delete_controller"), "1", false, false, 0644), 0);
    // The checks wait for settle(), as the successful write alone doesn't show that the removal
    // has finished.
    remote->settle();
    NVMeSubsys subsys;
    EXPECT_EQ(qorin_nvme_lookup_subsys(A, false, subsys), -ENOENT);
    EXPECT_TRUE(remote->controllers().empty());
    EXPECT_FALSE(std::filesystem::exists(qorin_platform_path("/dev/nvme1n1")));
    EXPECT_EQ(qorin_os_write(qorin_platform_path("/sys/class/nvme/nvme1/delete_controller"), "1", false, false, 0644),
              -ENOENT);

    n = connect(connect_options(A));
    // The number of the deleted controller is given out again, so the node path below is the same
    // as before.
    ASSERT_EQ(n, 1);
    ASSERT_EQ(qorin_os_scsi_io("/dev/nvme1n1", back.data(), 0, back.size(), true, true), 0);
    EXPECT_EQ(back, block);
}

TEST_F(RemoteTargetsTest, FaultsOfTargetsAndNamespaces) {
    const int a = connect(connect_options(A));
    const int disc = connect(connect_options(NVME_DISCOVERY_NQN));

    EXPECT_EQ(fault("namespace 0 " + A + " 2 off"), "ok");
    NVMeSubsys subsys;
    ASSERT_EQ(qorin_nvme_lookup_subsys(A, false, subsys), 0);
    EXPECT_EQ(subsys.namespaces.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(qorin_platform_path("/dev/nvme1n2")));
    EXPECT_EQ(fault("namespace 0 " + A + " 2 on"), "ok");
    // Cleared so that namespaces found by the earlier lookup can't make up the count of 2.
    subsys = {};
    ASSERT_EQ(qorin_nvme_lookup_subsys(A, false, subsys), 0);
    EXPECT_EQ(subsys.namespaces.size(), 2u);

    EXPECT_EQ(fault("target 0 unreachable"), "ok");
    EXPECT_EQ(attr(a, "state"), "connecting");
    EXPECT_EQ(attr(disc, "state"), "connecting");
    int status = 0;
    EXPECT_TRUE(read_log(disc, &status).empty());
    // The node still opens and the command comes back with a status above zero, so the failure is
    // reported by the controller and not as a failed system call.
    EXPECT_GT(status, 0);
    std::vector<char> buf(512);
    EXPECT_NE(qorin_os_scsi_io("/dev/nvme1n1", buf.data(), 0, buf.size(), true, true), 0);
    std::string answer;
    // An unreachable target differs from an address nobody serves, which gives -ECONNREFUSED.
    EXPECT_EQ(remote->connect(connect_options(B), answer), -EHOSTUNREACH);
    EXPECT_EQ(fault("target 0 reachable"), "ok");
    EXPECT_EQ(attr(a, "state"), "live");
    EXPECT_FALSE(read_log(disc).empty());

    // Only targets 0 and 1 exist, so 2 is out of range; the others name an unknown subsystem, stop
    // after the target number, or use a word that is no state.
    for (const char* bad : {"target 2 reachable", "namespace 0 nqn.none 1 off", "namespace 0 " /*no nsid*/, "target 0 up"})
        EXPECT_EQ(fault(bad).rfind("error: ", 0), 0u) << bad;
}

}  // namespace
