// Unlocking the emulated self-encrypting drives: lock states, the stored key, the operator's unlock
// script (a fake program first on PATH that records its argument vector), and no key in the log.
#include "tests/server/pd/pd_fixture.h"

#include "server/config/qorin_server_config.h"

#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pd_test {
namespace {

// A GUID with a quote and a blank: in a shell line either could change the command.
const std::string GUID = "nqn.2024-01.io.qorin:it's a drive";
// Distinct texts that occur nowhere else, so a search of the log for either one cannot match by
// accident.
const std::string KEY = "owner-key-0123";
const std::string WRONG = "wrong-key-9876";

class SedTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        // The drive settings have to be in place before start(), which builds the drives from
        // them. The record created afterwards uses the same GUID, which is how the unlock finds
        // the node.
        machine.drives_config.sed_drives = 1;
        machine.drives_config.subnqns = {GUID};
        ASSERT_TRUE(machine.start(1));
        const int id = config->create_pd_conf(GUID, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        pd = std::make_shared<TestDrive>(nullptr, config->get_pd_conf(id));
        node = qorin_platform_path("/dev/nvme0n1");

        // The fake unlock program: records each argument on a line of its own, exits with the
        // status in EXIT_WITH.
        bin = machine.root + "/bin";
        std::filesystem::create_directories(bin);
        argv_file = machine.root + "/unlock.argv";
        // The program's own path is recorded first, then each argument on its own line, so an
        // argument split at a blank would show up as two lines. Without EXIT_WITH it exits with 0.
        std::ofstream(bin + "/unlock-sed") << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                           << argv_file << "'\nexit ${EXIT_WITH:-0}\n";
        ::chmod((bin + "/unlock-sed").c_str(), 0755);
        // Kept for TearDown(). The fake directory goes in front of the old value because the
        // script also needs the ordinary programs on PATH.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("EXIT_WITH");
        // The configuration is global to the process, so a script left in it would carry over into
        // later tests.
        g_gsconf.reset();
        PDSimMachineTest::TearDown();
    }
    void set_script(const std::string& script) {
        std::filesystem::create_directories(machine.root + "/etc/qorin");
        // The file is written before the configuration object is created, so that the new object
        // can pick it up.
        std::ofstream(machine.root + "/etc/qorin/qorinserver.conf") << "[global]\nsed_unlock_script = " << script << "\n";
        g_gsconf = std::make_shared<QorinServerConfig>();
    }
    void own_and_lock() {
        ASSERT_EQ(qorin_os_sed_take_ownership(node, "", "", KEY), 0);
        machine.drives->drive(0).tper()->power_cycle();  // lock-enabled ranges lock on reset
        ASSERT_TRUE(locked());
    }
    // Asks the drive itself instead of looking at pd->sed_state, so tests can compare what the
    // daemon believes with what is true.
    bool locked() {
        bool l = false;
        EXPECT_EQ(qorin_os_sed_locked(node, l), 0);
        return l;
    }
    std::vector<std::string> script_argv() {
        std::ifstream in(argv_file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string label() const { return "PD" + pd->pdid_str; }

    std::shared_ptr<TestDrive> pd;
    std::string node, bin, argv_file, old_path;
};

TEST_F(SedTest, LockStatesWithoutUnlocking) {
    ASSERT_EQ(pd->sed_unlock(), 0);
    // The values seen in these tests are 1 for no usable locking information, 2 for unlocked and 3
    // for still locked.
    EXPECT_EQ(pd->sed_state, 2u) << "not locked";

    machine.drives->drive(0).tper()->set_unsupported(true);
    ASSERT_EQ(pd->sed_unlock(), 0);
    EXPECT_EQ(pd->sed_state, 1u) << "no locking feature";
    EXPECT_TRUE(log.contains(label() + ": does not support SED"));

    config->remove_pd_conf(pd->pd_id);
    const int id = config->create_pd_conf("nqn.test:absent", qrapi::PDT_NVME_PCI, 0, 0, 20000);
    TestDrive absent(nullptr, config->get_pd_conf(id));
    EXPECT_LT(absent.sed_unlock(), 0);
    EXPECT_EQ(absent.sed_state, 1u) << "nothing changes when the GUID resolves to no device";
}

TEST_F(SedTest, LockedDriveUnlocksWithItsKeyOnly) {
    own_and_lock();
    // A working script is configured on purpose. Without it, the missing argument file would not
    // prove that a stored key rules the script out.
    set_script("unlock-sed");

    pd->sed_key = WRONG;
    EXPECT_NE(pd->sed_unlock(), 0);
    EXPECT_EQ(pd->sed_state, 3u);
    // The refused key must leave the drive as it was, and the state 3 above has to agree with
    // that.
    EXPECT_TRUE(locked());
    EXPECT_FALSE(std::filesystem::exists(argv_file)) << "with a key the script is never run";
    EXPECT_GE(line_of(label() + ": Failed to unlock, rc = "), 0);

    pd->sed_key = KEY;
    ASSERT_EQ(pd->sed_unlock(), 0);
    EXPECT_EQ(pd->sed_state, 2u);
    EXPECT_FALSE(locked());
    EXPECT_TRUE(log.contains(label() + ": is unlocked"));
    EXPECT_FALSE(std::filesystem::exists(argv_file));

    // The log was not cleared between the attempts, so this covers the failed unlock as well as
    // the successful one.
    for (const auto& text : log.texts()) {
        EXPECT_EQ(text.find(KEY), std::string::npos) << text;
        EXPECT_EQ(text.find(WRONG), std::string::npos) << text;
    }
}

TEST_F(SedTest, LockedDriveWithoutKeyRunsTheScriptWithAnArgumentVector) {
    own_and_lock();
    // Neither way of unlocking is available yet, so the call fails with the drive still locked.
    EXPECT_EQ(pd->sed_unlock(), -EINVAL);
    EXPECT_EQ(pd->sed_state, 3u);
    EXPECT_TRUE(log.contains(label() + " locked but neither a key nor unlock script provided."));

    set_script("unlock-sed");
    ASSERT_EQ(pd->sed_unlock(), 0);
    // The fake program touches no drive, so the drive is in fact still locked here. The next
    // attempt below therefore runs the script again.
    EXPECT_EQ(pd->sed_state, 2u) << "the script's word is taken; the state is not read again";
    // The shell that runs the fake program sees it by the path found on PATH.
    EXPECT_EQ(script_argv(), (std::vector<std::string>{bin + "/unlock-sed", "/dev/nvme0n1", GUID}));

    ::setenv("EXIT_WITH", "3", 1);
    // The result is the raw wait status, which carries the exit code in its second byte: 3 << 8 =
    // 768, the number in the log line.
    EXPECT_EQ(pd->sed_unlock(), 3 << 8);
    EXPECT_EQ(pd->sed_state, 3u);
    EXPECT_TRUE(log.contains(label() + ": Failed to unlock through script, rc = 768"));
}

}  // namespace
}  // namespace pd_test
