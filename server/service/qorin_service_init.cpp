// Start-up of the service: every resource is rebuilt from the stored configuration in an order in
// which each step finds what it needs (core clients before controllers, controllers and drives
// before groups, exported targets before the VDs that link into them, groups before their stripe
// caches), then the worker starts.
// Nothing built before a failing step is undone: the shutdown that follows releases it.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/controller/qorin_controller.h"
#include "server/controller/qorin_core_client.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/nvme_fabric_target.h"

#include "common/base/parallel_runner.h"
#include "common/base/qorin_clock.h"
#include "common/kmod/qorin_ipc_page.h"
#include "common/kmod/qorin_spdk_page.h"
#include "common/nvme/nvme_binding.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

int QorinService::Initialize(bool locked) {
    // The state lock when this call takes it: every return commits, after success and failure alike.
    std::optional<std::unique_lock<StateLock>> lock;
    if (!locked) lock.emplace(state_lock);
    if (initialized) return -114;

    // Drives the kernel module still holds from an earlier run go back to the operating system;
    // each drive's bring-up below hands it over again.
    qorin_os_nvme_unbind_all();
    reset_shared_pages();

    if (int rc = connect_cores(); rc != 0) return rc;
    for (const auto& [id, record] : config->stored().controller_map()) {
        const auto ctlr_id = static_cast<uint32_t>(id);
        if (ctlrs.count(ctlr_id) != 0) continue;
        auto client = core_clients.find(id);
        if (client == core_clients.end()) {
            // Only controllers 0 and 1 have a core daemon; a controller without one could not run.
            spdlog::error("Controller{}: no core daemon for this id, the record is skipped", id);
            continue;
        }
        ctlrs.emplace(ctlr_id, std::make_shared<QorinController>(ctlr_id, record.uuid(), client->second, handle));
    }
    connect_remote_targets();

    for (const auto& [id, record] : config->stored().exported_map()) {
        auto target = ExportedTarget::create(record);
        if (!target) {
            spdlog::error("Create nvmeof target port:{} failed", id);
            return -5;
        }
        exported_targets[id] = std::move(target);
    }

    const qrapi::MDConfig& md = config->stored().mdconfig();
    spdlog::debug("init md drive from mdconfig, pdmap size ={} , dgmap size ={}", md.pd_map().size(),
                  md.dg_map().size());
    // The boot-drive import runs for minutes without the service mutex; its record changes take the
    // state lock through this, so they are serialised with the worker and committed on release.
    md_drive = std::make_shared<QorinMDDrive>([this](const std::function<void()>& body) {
        std::unique_lock<StateLock> lock(state_lock);
        body();
    });

    if (int rc = init_pds(); rc < 0) {
        spdlog::error("Initialize failed: some PD got error: {}", rc);
        return rc;
    }
    // A file written before losses carried their epoch: what the newest copy on the drives trusts
    // and the file does not waits for a copy to hold it.
    config->note_losses_the_newest_copy_misses();
    if (int rc = init_dgs(); rc != 0) return rc;
    // A stored pair that cannot be linked again stops the start: the backend would otherwise run
    // without the data its cache still holds.
    if (int rc = stripecache_initialize(); rc != 0) return rc;

    write_config(true);
    start_worker();
    update_controller_online();
    publish_pd_snapshot();
    initialized.store(true, std::memory_order_release);
    return 0;
}

void QorinService::reset_shared_pages() {
    for (uint32_t c = 0; c < QORIN_IPC_CTLRS; ++c) {
        qorin_ipc_set_core_pid(g_shared_ipc, c, 0);
        qorin_ipc_clear_kern_error(g_shared_ipc, c);
    }
    // Without an SPDK page the acknowledged versions stay as they are: nothing can be posted.
    if (g_spdk_ipc == nullptr) return;
    // An application in a PID namespace of its own judges the daemon alive by this lock.
    if (int rc = qorin_spdk_hold_server_lock(); rc != 0)
        spdlog::warn("Cannot hold the server lock {}: {}; SPDK apps in PID namespaces of their own cannot watch "
                     "the server's end",
                     QORIN_SERVER_LOCK_PATH, std::strerror(-rc));
    qorin_spdk_page_reset(g_spdk_ipc, static_cast<int32_t>(getpid()));
    spdk_acked_versions.fill(0);
    spdk_asker_waited.fill(0);
}

int QorinService::connect_cores() {
    // Both core daemons are required, whatever the configuration holds.
    for (int32_t id = 0; id < QORIN_IPC_CTLRS; ++id) {
        auto client = std::make_shared<QorinCoreClient>(id, port + id + 1);
        core_clients[id] = client;
        if (!client->try_connect(core_connect_secs)) {
            spdlog::error("Failed to connect Core{}", id);
            return -107;
        }
    }
    return 0;
}

void QorinService::connect_remote_targets() {
    const std::string host_uuid = config->uuid_str();
    for (const auto& [id, record] : config->stored().target_map()) {
        auto target = std::make_shared<NVMeFabricTarget>(record, host_uuid);
        // A plain pointer: the service owns its targets, so it outlives every callback of theirs.
        target->add_event_callback([this](const std::map<std::string, bool>& events) { nvmeof_event_callback(events); });
        // A target that cannot be reached stays listed; the worker's upkeep tries it again.
        target->refresh_ctrls();
        remote_targets[id] = std::move(target);
    }
    // Freshly connected controllers need a moment before their subsystems can be looked up.
    qorin_sleep_for(std::chrono::seconds(1));
    for (auto& [id, target] : remote_targets) {
        target->refresh_subs();
        target->report_event();
    }
    spdlog::info("Connect NVMe-oF targets done.");
}

int QorinService::init_pds() {
    // The records are copied and their SED keys set before any job starts, so the jobs never run
    // beside a change of the configuration made from this thread.
    std::vector<qrapi::PhysicalDriveConfig> records;
    for (const auto& [id, record] : config->stored().pd_map_v3()) {
        records.push_back(record);
        config->set_sed_key(record.pd_id(), config->get_sed_key(record.guid(), 0));
    }

    std::mutex insert_mutex;
    ParallelRunner runner;
    for (const auto& record : records) {
        runner.run([this, &record, &insert_mutex] {
            auto pd = QorinPhysicalDrive::create(handle, record, QorinPhysicalDrive::PDCM_LOAD, true);
            if (!pd) {
                spdlog::error("Failed to initialize PD{}", QorinPhysicalDrive::gen_pdid_str(record.pd_id(), record.guid()));
                return -5;
            }
            std::lock_guard<std::mutex> hold(insert_mutex);
            pds[record.guid()] = std::move(pd);
            return 0;
        });
    }
    return runner.gather();
}

int QorinService::init_dgs() {
    for (const auto& [id, record] : config->stored().dg_map()) {
        switch (record.type()) {
        case qrapi::DGT_QORIN: {
            auto [made, rc] = QorinDriveGroup::create(record, pds, ctlrs, handle, false, false);
            if (!made) {
                spdlog::error("Failed to create DG{}", record.dg_id());
                return rc;
            }
            std::shared_ptr<QorinDriveGroup> dg(std::move(made));
            dg->judge_reported_losses();
            for (auto& [vd_id, vd] : dg->vds) vd.init_exported_targets(exported_targets);
            dg->check_journal_lba_alert();
            dgs[record.dg_id()] = std::move(dg);
            break;
        }
        case qrapi::DGT_LINUX_MD: {
            auto md_dg = QorinMDDriveGroup::create(record, handle, pds);
            if (!md_dg) {
                spdlog::error("Failed to create DG{}", record.dg_id());
                return -4;
            }
            md_dgs[record.dg_id()] = std::move(md_dg);
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
