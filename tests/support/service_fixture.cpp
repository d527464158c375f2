#include "tests/support/service_fixture.h"

#include "server/config/qorin_server_config.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/core_process.h"
#include "tests/support/logged_events.h"

#include <filesystem>
#include <fstream>

ServiceClock::ServiceClock() { qorin_set_clock(this); }

ServiceClock::~ServiceClock() { qorin_set_clock(nullptr); }

std::chrono::system_clock::time_point ServiceClock::wall_now() {
    std::lock_guard<std::mutex> g(mutex);
    return wall;
}

std::chrono::steady_clock::time_point ServiceClock::mono_now() {
    std::lock_guard<std::mutex> g(mutex);
    return mono;
}

void ServiceClock::sleep_for(std::chrono::nanoseconds duration) {
    if (std::this_thread::get_id() != owner && duration >= std::chrono::seconds(1)) {
        // A thread that paces itself: a short real wait, and time stays where the test put it.
        std::this_thread::sleep_for(PACE);
        return;
    }
    advance(duration);
}

void ServiceClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> g(mutex);
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    mono += duration;
}

void ChangeCounter::notify_change(qrapi::ResourceChangeInfo) {
    std::lock_guard<std::mutex> g(mutex);
    ++broadcasts;
}

int ChangeCounter::take(ResourceUpdateNotifier& notifier) {
    notifier.try_broadcast();
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(broadcasts, 0);
}

namespace {

// Two consecutive free core ports; the service's port is the one before them.
int free_service_port() {
    for (;;) {
        const int first = free_core_port();
        if (free_core_port() == first + 1) return first - 1;
    }
}

}  // namespace

void ServiceTest::SetUp() {
    ASSERT_TRUE(machine.make_daemon_dirs());
    ASSERT_TRUE(machine.start_recording(emulated_drives));

    // As main maps it: entry 0 of the module's preallocated-memory table.
    auto table = std::make_unique<qorin_mem_addrs>();
    ASSERT_EQ(qorin_os_dma_get_prealloc(machine.server, table.get()), 0);
    page = static_cast<SharedIPC*>(qorin_os_map_address(machine.server, table->shared_ipc, sizeof(SharedIPC)));
    ASSERT_NE(page, nullptr);
    g_shared_ipc = page;

    config = QorinConfig::get_instance();
    ASSERT_TRUE(config);
    notifier = ResourceUpdateNotifier::get_instance();
    notifier->add_listener(&changes);

    port = free_service_port();
    for (int id = 0; id < CORES; ++id) {
        cores.push_back(std::make_unique<FakeCore>(port + id + 1));
        children.push_back(std::make_unique<CoreChild>());
        ASSERT_TRUE(cores.back()->serving());
        ASSERT_TRUE(children.back()->started());
        qrcore::HandShakeRes res;
        res.set_core_pid(static_cast<uint32_t>(children.back()->pid));
        cores.back()->reply("HandShake", res);

        qrapi::ControllerConfig record;
        record.set_id(static_cast<uint32_t>(id));
        record.set_fullname("Emulated GPU");
        record.set_sn("SN" + std::to_string(id));
        // Not among the emulated GPUs, so no enumeration ever finds it.
        record.set_gpu_uuid(std::string("\xab\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15) +
                            static_cast<char>(id));
        record.set_uuid(900 + static_cast<uint64_t>(id));
        (*config->mutable_stored()->mutable_controller_map())[id] = record;
    }
    ASSERT_EQ(config->write(nullptr, false), 0);

    service = std::make_shared<QorinService>(machine.server, config, notifier, port);
    ASSERT_EQ(service->PrepareMgrs(), 0);
    events_from = logged_events(0).size();
}

void ServiceTest::TearDown() {
    if (service) {
        // The heartbeats end at their next paced sleep; the controllers join them as they go.
        for (auto& [id, c] : service->ctlrs) c->heartbeat_running = false;
        service->dgs.clear();
        service.reset();
    }
    notifier->remove_listener(&changes);
    g_shared_ipc = nullptr;
    g_gsconf.reset();
    if (page) qorin_os_unmap_address(machine.server, page, sizeof(SharedIPC));
}

void ServiceTest::load_controllers() {
    for (const auto& [id, record] : config->stored().controller_map()) {
        auto client = std::make_shared<QorinCoreClient>(id, port + id + 1);
        ASSERT_TRUE(client->try_connect(5));
        service->core_clients[id] = client;
        service->ctlrs.emplace(static_cast<uint32_t>(id),
                               std::make_shared<QorinController>(static_cast<uint32_t>(id), record.uuid(), client,
                                                                 machine.server));
    }
}

std::vector<std::shared_ptr<MemoryDrive>> ServiceTest::add_drives(int n) {
    std::vector<std::shared_ptr<MemoryDrive>> out;
    for (int i = 0; i < n; ++i) {
        auto pd = make_memory_drive(*config, "nqn.test:svc" + std::to_string(next_drive++),
                                    qrapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_TRUE(pd);
        if (!pd) break;
        service->pds[pd->guid] = pd;
        out.push_back(pd);
    }
    return out;
}

std::shared_ptr<QorinDriveGroup> ServiceTest::create_group(qrapi::DriveGroupMode mode,
                                                           const std::vector<std::shared_ptr<MemoryDrive>>& members,
                                                           int ctlr) {
    std::vector<PDConfView> views;
    for (const auto& pd : members) views.push_back(pd->conf_view());
    const qrapi::DriveGroupConfig cfg =
        config->create_dg_conf(mode, qrapi::DGIT_DEFAULT, 0, false, views, ctlr);
    for (const auto& pd : members) pd->join_dg(cfg.dg_id(), false, cfg.journal_offset(), cfg.transform_journal_offset());
    auto [made, rc] = QorinDriveGroup::create(cfg, service->pds, service->ctlrs, machine.server, true, true);
    EXPECT_EQ(rc, 0);
    if (!made) {
        for (const auto& pd : members) pd->leave_dg(cfg.dg_id(), true);
        return nullptr;
    }
    std::shared_ptr<QorinDriveGroup> dg(std::move(made));
    dg->request_revalidate();
    service->dgs[dg->dg_id] = dg;
    return dg;
}

void ServiceTest::commit() {
    std::unique_lock<StateLock> lock(service->state_lock);
}

void ServiceTest::settings(const std::string& lines) {
    const std::string path = machine.root + QORIN_SERVER_CONFIG_PATH;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "[global]\n" << lines;
    g_gsconf = std::make_shared<QorinServerConfig>();
}

void ServiceTest::clear_calls() {
    for (auto& c : cores) c->clear_calls();
}

std::vector<std::string> ServiceTest::rpcs(int id) {
    std::vector<std::string> out;
    for (const auto& call : core(id).calls())
        if (call.rpc != "GdevFetchStatus" && call.rpc != "HandShake") out.push_back(call.rpc);
    return out;
}

size_t ServiceTest::count_lines(const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.texts()) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<uint64_t> ServiceTest::new_event_codes() {
    auto codes = logged_event_codes(events_from);
    events_from += codes.size();
    return codes;
}
