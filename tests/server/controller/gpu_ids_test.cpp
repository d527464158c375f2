// GPU enumeration: every NVML call, log line and skip rule against a scripted NVML, the once-only
// rule, and the emulated GPUs of the shared machine.
#include "server/controller/gpu_ids.h"

#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using DevCommonLib::GPUIDMap;

// A table of scripted NVML functions is handed to DevCommonLib::get_gpuid_map, and the tests
// compare the map it fills, its log lines and the number of NVML calls with what the script
// implies. The functions read the global Script at call time, so a test can alter the answers
// after the table is installed. The enumeration result outlives a single call, so reset_gpuid_map
// has to run before a new script can take effect. The SimMachine test installs no scripted table,
// and the raw UUID test needs neither.
struct ScriptedGpu {
    std::string uuid;
    std::string serial;
    std::string name;
    unsigned domain = 0;
    unsigned bus = 0;
    unsigned device = 0;
    unsigned pci_dev_id = 0x26B110DE;
    int major = 8;
    int minor = 9;
    nvmlReturn_t handle_rc = NVML_SUCCESS;
    nvmlReturn_t uuid_rc = NVML_SUCCESS;
    nvmlReturn_t serial_rc = NVML_SUCCESS;
    nvmlReturn_t name_rc = NVML_SUCCESS;
    nvmlReturn_t pci_rc = NVML_SUCCESS;
    nvmlReturn_t cc_rc = NVML_SUCCESS;
};

// The NVML the scripted table answers from; function pointers cannot carry state.
struct Script {
    nvmlReturn_t init_rc = NVML_SUCCESS;
    nvmlReturn_t count_rc = NVML_SUCCESS;
    nvmlReturn_t shutdown_rc = NVML_SUCCESS;
    std::vector<ScriptedGpu> gpus;
    // Counts calls to every scripted function, init and shutdown included, so an unchanged value
    // proves that a lookup did not touch NVML.
    int calls = 0;
    int shutdowns = 0;
};
// Shared by all scripted functions, so it must be reset before each use; SetUp does that per test
// and the table-driven test per row.
Script s;

// Handles are the index plus one: handle 1 is gpus[0], and a null handle or one past the list
// gives nullptr instead of a GPU.
const ScriptedGpu* gpu_of(nvmlDevice_t dev) {
    auto i = reinterpret_cast<uintptr_t>(dev);
    return i >= 1 && i <= s.gpus.size() ? &s.gpus[i - 1] : nullptr;
}

nvmlReturn_t text_answer(nvmlReturn_t rc, const std::string& text, char* out, unsigned length) {
    if (rc != NVML_SUCCESS) return rc;
    // The length must also hold the terminating zero, so a text of 5 characters needs a buffer of
    // at least 6.
    if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return NVML_SUCCESS;
}

DevCommonLib::NvmlCalls scripted_calls() {
    DevCommonLib::NvmlCalls c;
    c.nvmlInit_v2 = [] { return ++s.calls, s.init_rc; };
    // The comma operator counts the call first and then yields the scripted code, so a shutdown
    // that fails is counted too.
    c.nvmlShutdown = [] { return ++s.calls, ++s.shutdowns, s.shutdown_rc; };
    // The count is written even when count_rc is an error, so code that ignored the return code
    // would go on to list GPUs and fail the test.
    c.nvmlDeviceGetCount_v2 = [](unsigned* n) {
        ++s.calls;
        *n = static_cast<unsigned>(s.gpus.size());
        return s.count_rc;
    };
    c.nvmlDeviceGetHandleByIndex_v2 = [](unsigned i, nvmlDevice_t* dev) {
        ++s.calls;
        *dev = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(i + 1));
        // at() throws for an index beyond the list, so asking for more GPUs than were counted
        // cannot pass unnoticed.
        return s.gpus.at(i).handle_rc;
    };
    c.nvmlDeviceGetUUID = [](nvmlDevice_t dev, char* out, unsigned len) {
        ++s.calls;
        return text_answer(gpu_of(dev)->uuid_rc, gpu_of(dev)->uuid, out, len);
    };
    c.nvmlDeviceGetSerial = [](nvmlDevice_t dev, char* out, unsigned len) {
        ++s.calls;
        return text_answer(gpu_of(dev)->serial_rc, gpu_of(dev)->serial, out, len);
    };
    c.nvmlDeviceGetName = [](nvmlDevice_t dev, char* out, unsigned len) {
        ++s.calls;
        return text_answer(gpu_of(dev)->name_rc, gpu_of(dev)->name, out, len);
    };
    c.nvmlDeviceGetPciInfo_v3 = [](nvmlDevice_t dev, nvmlPciInfo_t* pci) {
        ++s.calls;
        const ScriptedGpu* g = gpu_of(dev);
        // The fields are filled before pci_rc is returned, so on a scripted failure only the
        // return code tells the caller to skip the GPU.
        pci->domain = g->domain;
        pci->bus = g->bus;
        pci->device = g->device;
        pci->pciDeviceId = g->pci_dev_id;
        return g->pci_rc;
    };
    c.nvmlDeviceGetCudaComputeCapability = [](nvmlDevice_t dev, int* major, int* minor) {
        ++s.calls;
        *major = gpu_of(dev)->major;
        *minor = gpu_of(dev)->minor;
        return gpu_of(dev)->cc_rc;
    };
    return c;
}

// Domain and device stay 0, so with bus 0x3b the address is 0000:3b:00.0, the one SetUp gives a
// sysfs entry. Changing the bus here means changing those paths as well.
ScriptedGpu gpu_a() {
    ScriptedGpu g;
    g.uuid = "GPU-ab112233-4455-6677-8899-aabbccddee0f";
    g.serial = "1650123456789";
    g.name = "NVIDIA L4";
    g.bus = 0x3b;
    return g;
}

// Domain, bus and device are all non-zero and differ, so 0001:5e:02.0 shows that each part lands
// in its own place.
ScriptedGpu gpu_b() {
    ScriptedGpu g;
    g.uuid = "GPU-00000000-1111-2222-3333-444444444444";
    g.serial = "1650000000002";
    g.name = "NVIDIA L40S";
    g.domain = 1;
    g.bus = 0x5e;
    g.device = 2;
    g.pci_dev_id = 0x26B910DE;
    g.major = 9;
    g.minor = 0;
    return g;
}

// Expected log lines take their error text from NVML itself, so the tests do not depend on its
// wording.
std::string err(nvmlReturn_t rc) { return nvmlErrorString(rc); }

class GpuIdsTest : public testing::Test {
protected:
    void SetUp() override {
        s = Script{};
        s.gpus = {gpu_a(), gpu_b()};
        // GPU a's function is on NUMA node 1; GPU b has no sysfs entry.
        root.write("/sys/devices/pci0000:3b/0000:3b:00.0/numa_node", "1\n");
        // The directory is reached through the bus path by a link, which is how Linux lays out its
        // PCI devices.
        root.symlink("/sys/devices/pci0000:3b/0000:3b:00.0", "/sys/bus/pci/devices/0000:3b:00.0");
        // Without this, a result kept from an earlier test would be returned and the scripted
        // table never called.
        DevCommonLib::reset_gpuid_map();
        DevCommonLib::gpu_nvml_calls() = scripted_calls();
    }
    void TearDown() override {
        // Puts a default table back and drops the scripted result, so that tests outside this
        // fixture, such as the SimMachine one, do not see these GPUs.
        DevCommonLib::gpu_nvml_calls() = DevCommonLib::NvmlCalls{};
        DevCommonLib::reset_gpuid_map();
    }

    TempPlatformRoot root;
};

// Returns the keys in the map's own order; the callers compare them with sorted or single-entry
// lists.
std::vector<std::string> keys(const GPUIDMap& m) {
    std::vector<std::string> k;
    for (const auto& [uuid, ids] : m) k.push_back(uuid);
    return k;
}

TEST_F(GpuIdsTest, ListsEveryGpuWithItsIdentity) {
    GPUIDMap map;
    LogCapture log;
    ASSERT_TRUE(DevCommonLib::get_gpuid_map(map));
    ASSERT_EQ(map.size(), 2u);
    const DevCommonLib::GPUIDs& a = map.at(gpu_a().uuid);
    EXPECT_EQ(a.uuid_str, gpu_a().uuid);
    EXPECT_EQ(a.uuid.front(), 0xab);
    EXPECT_EQ(a.uuid.back(), 0x0f);
    // The raw bytes are the hex digits after the prefix with the dashes left out: ab 11 22 33 fill
    // bytes 0 to 3, so byte 4 is the 44 that opens the second group.
    EXPECT_EQ(a.uuid[4], 0x44);
    EXPECT_EQ(a.serial, "1650123456789");
    EXPECT_EQ(a.name, "NVIDIA L4");
    EXPECT_EQ(a.pci_addr, "0000:3b:00.0");
    EXPECT_EQ(a.pci_dev_id, 0x26B110DEu);
    EXPECT_EQ(a.numa_node, 1);
    // Major times ten plus minor: 8 and 9 give 89, and GPU b's 9 and 0 give 90.
    EXPECT_EQ(a.compute_cap, 89);
    EXPECT_EQ(a.mig_profile, -1);
    const DevCommonLib::GPUIDs& b = map.at(gpu_b().uuid);
    EXPECT_EQ(b.pci_addr, "0001:5e:02.0");
    EXPECT_EQ(b.compute_cap, 90);
    // A GPU without a NUMA entry is still listed, with -1 as its node and an extra info line.
    EXPECT_EQ(b.numa_node, -1);
    // The whole log is compared, so an added, missing or reordered line fails; the NUMA notice
    // comes before the line of the GPU it concerns.
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{
                               {spdlog::level::info,
                                "Found GPU: NVIDIA L4 (0000:3b:00.0) UUID=GPU-ab112233-4455-6677-8899-aabbccddee0f, "
                                "Serial=1650123456789"},
                               {spdlog::level::info, "_get_gpuid_map: Unable to get GPU(0001:5e:02.0) NUMA Node"},
                               {spdlog::level::info,
                                "Found GPU: NVIDIA L40S (0001:5e:02.0) UUID=GPU-00000000-1111-2222-3333-444444444444, "
                                "Serial=1650000000002"},
                           }));
    EXPECT_EQ(s.shutdowns, 1);
}

TEST_F(GpuIdsTest, SkipRulesAndFailures) {
    struct Case {
        const char* what;
        std::function<void()> script;
        bool result;
        std::vector<std::string> listed;  // with the caller's map replaced; on false it stays untouched
        std::string line;                 // a line that must be logged (empty: none required)
        // Compared only when a line is given; rows without one put off here as a filler.
        spdlog::level::level_enum level;
    };
    const std::string A = gpu_a().uuid, B = gpu_b().uuid;
    // An unsupported serial is the one per-GPU error here that keeps the GPU, with an empty
    // serial; the others drop that GPU and still list its neighbour. A failed count gives success
    // with an empty map, while a failed init or shutdown makes the whole call return false. Two
    // GPUs with the same UUID end up as one entry.
    const Case cases[] = {
        {"count 0", [] { s.gpus.clear(); }, true, {}, "", spdlog::level::off},
        {"count fails", [] { s.count_rc = NVML_ERROR_UNKNOWN; }, true, {},
         "NVML: Failed to get device count, " + err(NVML_ERROR_UNKNOWN), spdlog::level::err},
        {"serial not supported", [] { s.gpus[0].serial_rc = NVML_ERROR_NOT_SUPPORTED; }, true, {B, A},
         "Found GPU: NVIDIA L4 (0000:3b:00.0) UUID=" + gpu_a().uuid + ", Serial=", spdlog::level::info},
        {"serial fails", [] { s.gpus[0].serial_rc = NVML_ERROR_GPU_IS_LOST; }, true, {B},
         "NVML: Failed to get serial number, " + err(NVML_ERROR_GPU_IS_LOST), spdlog::level::warn},
        {"upper-case UUID", [] { s.gpus[0].uuid = "GPU-AB112233-4455-6677-8899-AABBCCDDEE0F"; }, true,
         {B, "GPU-AB112233-4455-6677-8899-AABBCCDDEE0F"}, "", spdlog::level::off},
        {"UUID without GPU-", [] { s.gpus[0].uuid = "ab112233-4455-6677-8899-aabbccddee0f"; }, true, {B},
         "Failed to parse UUID", spdlog::level::warn},
        {"UUID with a short group", [] { s.gpus[0].uuid = "GPU-ab11223-4455-6677-8899-aabbccddee0f"; }, true, {B},
         "Failed to parse UUID", spdlog::level::warn},
        {"handle fails", [] { s.gpus[0].handle_rc = NVML_ERROR_GPU_IS_LOST; }, true, {B},
         "NVML: Failed to get handle, " + err(NVML_ERROR_GPU_IS_LOST), spdlog::level::warn},
        {"UUID fails", [] { s.gpus[1].uuid_rc = NVML_ERROR_UNKNOWN; }, true, {A},
         "NVML: Failed to get UUID, " + err(NVML_ERROR_UNKNOWN), spdlog::level::warn},
        {"name fails", [] { s.gpus[0].name_rc = NVML_ERROR_GPU_IS_LOST; }, true, {B},
         "NVML: Failed to get device name, " + err(NVML_ERROR_GPU_IS_LOST), spdlog::level::warn},
        {"PCI info fails", [] { s.gpus[1].pci_rc = NVML_ERROR_NO_PERMISSION; }, true, {A},
         "NVML: Failed to get PCI Info, " + err(NVML_ERROR_NO_PERMISSION), spdlog::level::warn},
        {"compute capability fails", [] { s.gpus[0].cc_rc = NVML_ERROR_NOT_SUPPORTED; }, true, {B},
         "NVML: Failed to get compute cap, " + err(NVML_ERROR_NOT_SUPPORTED), spdlog::level::warn},
        {"same UUID twice", [] { s.gpus[1].uuid = gpu_a().uuid; }, true, {A}, "", spdlog::level::off},
        {"init fails", [] { s.init_rc = NVML_ERROR_DRIVER_NOT_LOADED; }, false, {}, "NVML: Failed to init",
         spdlog::level::err},
        {"shutdown fails", [] { s.shutdown_rc = NVML_ERROR_UNKNOWN; }, false, {}, "NVML: Failed to shutdown nvml",
         spdlog::level::err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s = Script{};
        s.gpus = {gpu_a(), gpu_b()};
        // Runs after the two default GPUs are in place, because the row scripts index into s.gpus
        // and change just what differs from the good case.
        c.script();
        // Each row needs its own enumeration; otherwise every row would get the first row's
        // result.
        DevCommonLib::reset_gpuid_map();
        // The caller's old entry goes on success and stays on failure.
        const std::string old = "GPU-ffffffff-ffff-ffff-ffff-ffffffffffff";
        GPUIDMap map;
        map.try_emplace(old, std::array<uint8_t, 16>{}, old, "", "old", pci_bdf_t{}, 0, 0, 0, -1);
        LogCapture log;
        EXPECT_EQ(DevCommonLib::get_gpuid_map(map), c.result);
        if (c.result) {
            std::vector<std::string> want = c.listed;
            // Rows may name the GPUs in either order, but the map's keys are expected sorted: B
            // starts with 0 and so comes before A, and an upper-case A before a lower-case a.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(keys(map), want);
        } else {
            EXPECT_EQ(keys(map), std::vector<std::string>{old});
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line));
            for (const CapturedLine& l : log.lines()) {
                if (l.text == c.line) {
                    EXPECT_EQ(l.level, c.level);
                }
            }
        }
        if (c.result && c.listed.empty()) {
            // rfind with position 0 can match only at the start of the text, so this is a prefix
            // test. It covers the rows that succeed with nothing listed.
            for (const std::string& t : log.texts()) EXPECT_EQ(t.rfind("Found GPU", 0), std::string::npos) << t;
        }
        EXPECT_EQ(s.shutdowns, s.init_rc == NVML_SUCCESS ? 1 : 0) << "shutdown follows a successful init only";
    }
}

TEST_F(GpuIdsTest, EnumeratesOncePerProcess) {
    s.init_rc = NVML_ERROR_DRIVER_NOT_LOADED;
    GPUIDMap map;
    EXPECT_FALSE(DevCommonLib::get_gpuid_map(map));
    // Taken after the failed attempt, so the comparison below shows that the second request made
    // no NVML call, not even init, although init would now succeed.
    const int calls = s.calls;
    s.init_rc = NVML_SUCCESS;
    LogCapture log;
    EXPECT_FALSE(DevCommonLib::get_gpuid_map(map)) << "a failed enumeration is not retried";
    EXPECT_EQ(s.calls, calls);
    EXPECT_TRUE(log.lines().empty());

    DevCommonLib::reset_gpuid_map();
    ASSERT_TRUE(DevCommonLib::get_gpuid_map(map));
    const int after = s.calls;
    // With the script emptied, a second enumeration would return no GPUs; equal keys and an equal
    // call count show that the kept result was used.
    s.gpus.clear();
    GPUIDMap again;
    ASSERT_TRUE(DevCommonLib::get_gpuid_map(again));
    EXPECT_EQ(s.calls, after);
    EXPECT_EQ(keys(again), keys(map));
}

TEST(GpuIdsRawUuid, ParsesBothCasesAndRefusesTheRest) {
    std::array<uint8_t, 16> b{};
    ASSERT_TRUE(DevCommonLib::get_raw_uuid("GPU-0123ABcd-ef01-2345-6789-abcdef012345", b));
    EXPECT_EQ(b, (std::array<uint8_t, 16>{0x01, 0x23, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                          0xef, 0x01, 0x23, 0x45}));
    // The refused forms include a lower-case prefix, a digit too many, a non-hex digit, a leading
    // space and another prefix. The one ending in a dash has the right length and digits but a
    // misplaced dash, so checking the length alone is not enough.
    for (const char* bad : {"", "GPU-", "gpu-0123abcd-ef01-2345-6789-abcdef012345",
                            "GPU-0123abcd-ef01-2345-6789-abcdef0123456", "GPU-0123abcd-ef01-2345-6789-abcdef01234g",
                            "GPU-0123abcdef01-2345-6789-abcdef012345-", " GPU-0123abcd-ef01-2345-6789-abcdef012345",
                            "MIG-0123abcd-ef01-2345-6789-abcdef012345"})
        EXPECT_FALSE(DevCommonLib::get_raw_uuid(bad, b)) << bad;
}

// The emulated GPUs of the shared machine, through the NVML interface itself.
TEST(GpuIdsMachine, ListsTheEmulatedGpus) {
    SimMachine machine;
    // Must be set before describe_gpus, so that the machine is described with two nodes and the
    // node check at the end can hold.
    machine.config.numa_nodes = 2;
    ASSERT_TRUE(machine.describe_gpus());
    // Drops any result kept from an earlier test in the same process, which would hide the
    // emulated GPUs.
    DevCommonLib::reset_gpuid_map();
    GPUIDMap map;
    ASSERT_TRUE(DevCommonLib::get_gpuid_map(map));
    ASSERT_EQ(map.size(), machine.gpus.size());
    for (size_t i = 0; i < machine.gpus.size(); ++i) {
        const SimGpu& g = machine.gpus[i];
        SCOPED_TRACE(g.uuid);
        // Asserted first because at() throws on a missing key, which would hide which GPU was
        // absent.
        ASSERT_EQ(map.count(g.uuid), 1u);
        const DevCommonLib::GPUIDs& ids = map.at(g.uuid);
        std::array<uint8_t, 16> raw{};
        // The expected bytes come from the simulator's own conversion, not from get_raw_uuid, so
        // the parser is not compared with itself.
        ASSERT_TRUE(sim_gpu_uuid_bytes(g.uuid, raw.data()));
        EXPECT_EQ(ids.uuid, raw);
        EXPECT_EQ(ids.name, g.name);
        EXPECT_EQ(ids.serial, g.serial);
        EXPECT_EQ(ids.pci_addr, sim_gpu_pci_address(g));
        EXPECT_EQ(ids.pci_dev_id, g.pci_device_id);
        EXPECT_EQ(ids.compute_cap, g.cc_major * 10 + g.cc_minor);
        EXPECT_EQ(ids.numa_node, machine.gpu_numa_node(i));
        EXPECT_EQ(ids.mig_profile, -1);
    }
    EXPECT_EQ(machine.gpu_numa_node(1), 1) << "the two GPUs sit on different nodes";
    // Leaves no emulated GPUs behind for a later test in this process.
    DevCommonLib::reset_gpuid_map();
}

}  // namespace
