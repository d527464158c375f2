// What the remote-target tests share: one target under test with the events it delivered, and a
// stored configuration with a remote target for the upgrade chain.
#pragma once

#include "server/config/qorin_config.h"
#include "server/vd/nvme_fabric_target.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

using Events = std::map<std::string, bool>;

inline const std::string HOST_UUID = "00112233-4455-6677-8899-aabbccddeeff";

class RemoteTargetHarness {
protected:
    void make_target(const std::string& transport, const std::string& traddr) {
        qrapi::NVMeoFTarget t;
        t.set_trans_type(transport);
        t.set_trans_addr(traddr);
        t.set_addr_fam("ipv4");
        t.set_srvc_id("4420");
        t.set_uuid(77);
        target = std::make_unique<NVMeFabricTarget>(t, HOST_UUID);
        target->add_event_callback([this](const Events& e) { delivered.push_back(e); });
    }
    // One periodic cycle; the events it delivered.
    Events cycle() {
        delivered.clear();
        target->refresh_ctrls();
        target->refresh_subs();
        target->report_event();
        return delivered.empty() ? Events{} : delivered.front();
    }

    std::unique_ptr<NVMeFabricTarget> target;
    std::vector<Events> delivered;
};

// A configuration of the version before remote drives were identified by their namespace: one
// stored remote target and one NVMe-oF drive whose identifier is still its subsystem's NQN.
inline void store_remote_target(QorinConfig& config, const std::string& traddr, const std::string& subnqn) {
    qrapi::QorinConfig& c = *config.mutable_stored();
    c.set_config_ver(2);
    c.set_uuid_low(0x7766554433221100ull);
    c.set_uuid_high(0xffeeddccbbaa9988ull);
    auto& t = (*c.mutable_target_map())[0];
    t.set_trans_type("tcp");
    t.set_trans_addr(traddr);
    t.set_srvc_id("4420");
    qrapi::PhysicalDriveConfig pd;
    pd.set_pd_id(0);
    pd.set_guid(subnqn);
    pd.set_pd_type(qrapi::PDT_NVME_FABRIC);
    (*c.mutable_pd_map())[subnqn] = pd;
    (*c.mutable_pd_id_map())[0] = subnqn;
}
