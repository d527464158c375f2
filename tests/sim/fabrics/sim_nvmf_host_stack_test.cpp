// The simulated machine's host stack on the entries of a discovery log: what reaches the fabrics
// device, and what a remote target's entry cannot smuggle into the connect option string.
#include "sim/fabrics/sim_nvmf_host_stack.h"

#include "sim/kmod/remote_target_config.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string A = "nqn.2024-01.io.remote:a";
const std::string HOSTNQN = "nqn.2014-08.org.nvmexpress:uuid:00112233-4455-6677-8899-aabbccddeeff";
const std::string HOSTID = "00112233-4455-6677-8899-aabbccddeeff";

// Builds a raw discovery log entry with the transport type at byte 0, the subsystem type at 2, the
// service ID at 32, the subsystem NQN at 256 and the address at 512. Unwritten bytes stay zero and
// so end the shorter strings. The NQN is capped at its 256-byte field, where a full one has no
// terminator; traddr is copied whole, so callers must keep it within its field.
std::vector<uint8_t> entry(uint8_t trtype, const std::string& subnqn, const std::string& traddr) {
    std::vector<uint8_t> e(NVMF_DISC_LOG_ENTRY_SIZE, 0);
    e[0] = trtype;
    e[2] = 2;  // an NVM subsystem
    std::memcpy(&e[32], "4420", 4);
    std::memcpy(&e[256], subnqn.data(), std::min<size_t>(subnqn.size(), 256));
    std::memcpy(&e[512], traddr.data(), traddr.size());
    return e;
}

TEST(SimNvmfHostStackTest, ConnectsDiscoveryEntriesAndRefusesThoseThatWouldAddOptions) {
    SimMachine machine;
    ASSERT_TRUE(machine.start(0));
    std::vector<RemoteTargetConfig> targets;
    std::string why;
    ASSERT_EQ(remote_targets_parse(R"({"targets": [{"transport": "tcp", "traddr": "192.0.2.10", "subsystems":
        [{"nqn": "nqn.2024-01.io.remote:a", "namespaces": [{"nsid": 1, "size": 1048576}]}]}]})",
                                   targets, &why),
              0);
    ASSERT_EQ(machine.start_remote_targets(targets), 0);
    const auto stack = qorin_sim_nvmf_host_stack();
    NvmfRoot* root = stack->scan();
    NvmfHost* host = stack->lookup_host(root, HOSTNQN, HOSTID);
    ASSERT_NE(host, nullptr);
    // The first four values appear below as nr_io_queues, reconnect_delay, ctrl_loss_tmo and
    // keep_alive_tmo. The -1 yields no option at all.
    const NvmfOptions options{4, 10, 5, 30, -1};

    // A comma separates connect options, so the first entry would add a second hostnqn and the
    // third would replace port 4420 with 9.
    const std::vector<uint8_t> refused[] = {
        entry(3, A + ",hostnqn=nqn.evil", "192.0.2.10"),
        entry(3, A, "192.0.2.10\nnqn=x"),
        entry(3, A, "192.0.2.10,trsvcid=9"),
        entry(2, A, "192.0.2.10"),  // Fibre Channel: not a transport of this host
    };
    for (const auto& e : refused) EXPECT_EQ(stack->connect_disc_entry(host, e.data(), options), nullptr);
    EXPECT_TRUE(machine.remote->connects().empty()) << "nothing reached the fabrics device";

    // A subsystem NQN that fills its field is cut at the field's end.
    NvmfCtrl* cut = stack->connect_disc_entry(host, entry(3, A + std::string(300, 'x'), "192.0.2.10").data(), options);
    EXPECT_EQ(cut, nullptr);
    ASSERT_EQ(machine.remote->connects().size(), 1u);
    EXPECT_EQ(machine.remote->connects()[0].options.at("nqn").size(), 256u);

    NvmfCtrl* ctrl = stack->connect_disc_entry(host, entry(3, A, "192.0.2.10").data(), options);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(stack->ctrl_name(ctrl), "nvme0");
    EXPECT_EQ(stack->ctrl_sysfs_dir(ctrl), "/sys/class/nvme/nvme0");
    // Comparing the whole map also catches an option that should not be there, not just a wrong
    // value.
    EXPECT_EQ(machine.remote->connects()[1].options,
              (std::map<std::string, std::string>{{"nqn", A},
                                                  {"transport", "tcp"},
                                                  {"traddr", "192.0.2.10"},
                                                  {"trsvcid", "4420"},
                                                  {"hostnqn", HOSTNQN},
                                                  {"hostid", HOSTID},
                                                  {"nr_io_queues", "4"},
                                                  {"reconnect_delay", "10"},
                                                  {"ctrl_loss_tmo", "5"},
                                                  {"keep_alive_tmo", "30"}}));
    // Frees the handle but does not disconnect: the scan below still finds nvme0. The tree is
    // freed after it, and root, host and ctrl must then be looked up again.
    stack->free_ctrl(ctrl);
    stack->free_tree(root);

    // A later scan finds the kernel's controller under this host only.
    root = stack->scan();
    host = stack->lookup_host(root, HOSTNQN, HOSTID);
    ctrl = stack->lookup_ctrl(host, A, "tcp", "192.0.2.10", "4420");
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(stack->ctrl_name(ctrl), "nvme0");
    EXPECT_EQ(stack->lookup_ctrl(host, A, "rdma", "192.0.2.10", "4420"), nullptr);
    // Same host ID but another host NQN, so the NQN alone is enough to keep the controller from
    // being found.
    NvmfHost* other = stack->lookup_host(root, "nqn.2014-08.org.nvmexpress:uuid:other", HOSTID);
    EXPECT_EQ(stack->lookup_ctrl(other, A, "tcp", "192.0.2.10", "4420"), nullptr);
    stack->free_tree(root);
}

}  // namespace
