/*
 * Runs the RAID engine inside the test process against emulated drives and a simulated GPU,
 * playing the management daemon's part towards both the module and the core. start_core creates
 * the core, bring_up takes a layout through module and core calls, and pause_group and
 * resume_group repeat part of that path. The layouts kept in `groups` are the shared state: a test
 * edits one there, and the next dg_info or resume_group builds its requests from it. Drive
 * numbers, member indices and PD instances are three different numberings; `instances` maps the
 * first to the last.
 */
#include "tests/support/sim_engine_machine.h"

#include "core/gpu_launch.h"
#include "gpu/nvml_api.h"
#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

namespace {

// RAID10 falls under the default and counts its mirrors too; bring_up makes up for that by halving
// the stripes. Four 16384-block drives give 8192 stripes times 4, the capacity of two drives.
// RAID5 needs n of at least 1 and RAID6 at least 2, or the unsigned subtraction wraps.
unsigned data_members(qrapi::DriveGroupMode mode, unsigned n) {
    switch (mode) {
    case qrapi::DGM_RAID1: return 1;
    case qrapi::DGM_RAID5: return n - 1;
    case qrapi::DGM_RAID6: return n - 2;
    default: return n;
    }
}

// The namespace table request of `vd` in a group of D data members.
qrcore::GdevNsTblSetupReq ns_setup_request(int dg, const SimVdSpec& vd, unsigned D) {
    // The ranges go out in stripes but block_num in blocks of the whole VD: ranges {0, 256} and
    // {512, 256} with D = 3 give 512 stripes and 1536 blocks. Namespace ids start at 1, hence
    // vd_id + 1.
    qrcore::GdevNsTblSetupReq req;
    req.set_dg_id(dg);
    req.set_ns_id(vd.vd_id + 1);
    req.set_stripe_width(static_cast<int32_t>(D));
    uint64_t stripes = 0;
    for (const auto& [off, len] : vd.ranges) {
        qrapi::AllocRange* r = req.mutable_alloc_ranges()->add_ranges();
        r->set_offset(off);
        r->set_len(len);
        stripes += len;
    }
    req.set_block_num(stripes * D);
    req.set_transformed_pos(vd.transformed_pos);
    return req;
}

// Reads a plain word of a shared page that other threads write, without declaring it atomic there.
// The acquire order makes what the writer stored before a release of the word visible too.
template <typename T>
T ref_load(T& word) {
    return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}

}  // namespace

// The standard fixes the output of mt19937_64, so a seed gives the same bytes in each run. The
// last draw is cut to what is left: for len 10 the second one supplies 2 bytes. A length of 0
// gives an empty vector.
std::vector<uint8_t> random_pattern(size_t len, uint64_t seed) {
    std::vector<uint8_t> v(len);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < len; i += 8) {
        const uint64_t x = rng();
        std::memcpy(&v[i], &x, std::min<size_t>(8, len - i));
    }
    return v;
}

qrcore::GdevCreateReq gdev_create_request(const SimGpu& gpu, uint64_t pd_timeout_sec) {
    qrcore::GdevCreateReq req;
    req.set_ctlr_id(0);
    req.set_uuid(gpu.uuid);
    req.set_pci_addr(sim_gpu_pci_address(gpu));
    req.set_server_pid(static_cast<uint32_t>(::getpid()));
    req.set_numa(0);
    req.set_pd_timeout_sec(pd_timeout_sec);
    return req;
}

// R counts the VD's stripes before the current range, so it is the range's position within the VD,
// while `off` is its position on the members. The parity offset is their difference modulo the
// member count, without a copyback destination. The map orders the entries by stripe group and
// keeps one per group index.
qrapi::DGLegacyOffsetList sim_legacy_offsets(const SimGroupLayout& g) {
    const uint64_t n = g.drives.size() - (g.copyback_src >= 0 ? 1u : 0u);
    std::map<uint32_t, qrapi::DGLegacyOffset> entries;
    for (const SimVdSpec& vd : g.vds) {
        if (!vd.need_transform) continue;
        uint64_t R = 0;
        for (const auto& [off, len] : vd.ranges) {
            const uint64_t T = vd.transformed_pos;
            // A range that ends at or before T is wholly transformed and needs no entry.
            if (R + len > T) {
                // Adding n before subtracting keeps the unsigned difference from wrapping. With n
                // = 5, R = 256 and off = 1024 this is (1 + 5 - 4) % 5 = 2. A result of 0 means
                // both rotations agree, so the range gets no entry.
                const uint64_t d = (R % n + n - off % n) % n;
                if (d != 0) {
                    qrapi::DGLegacyOffset& e = entries[static_cast<uint32_t>(off / 256)];
                    e.set_sg_idx(static_cast<uint32_t>(off / 256));
                    e.set_sg_len(static_cast<uint32_t>(len / 256));
                    e.set_pq_off(static_cast<uint32_t>(d));
                    // The boundary is a member position, not a VD position: with R = 256, T = 300
                    // and off = 1024 the first 44 stripes are done and it is 1068. It is 0 when
                    // the transform has not entered the range.
                    e.set_tf_off(R < T ? off + (T - R) : 0);
                }
            }
            R += len;
        }
    }
    qrapi::DGLegacyOffsetList list;
    for (const auto& [key, e] : entries) *list.add_offsets() = e;
    return list;
}

SimEngineMachine::SimEngineMachine() {
    config.version_text.clear();  // the module answers the core's own version
    config.kern_pgnr = 4096;
    config.gpu_pgnr = 4096;
    drives_config.lba_shift = 0;  // members of 512- and 4096-byte LBAs alternate
    drives_config.drive_bytes = 64u << 20;
    // The launcher timing is global to the process, so the old period is kept for the destructor
    // to put back.
    saved_period_ = g_launcher_timing.period;
    // The watch phase looks for events and stops this often.
    g_launcher_timing.period = std::chrono::milliseconds(20);
}

SimEngineMachine::~SimEngineMachine() {
    // The core goes first, so its launcher has stopped before the period changes back. If
    // start_core never got as far as reading the CPU mask, cpus_ is empty; the kernel refuses an
    // empty mask and the thread's affinity stays as it was.
    end_core();
    g_launcher_timing.period = saved_period_;
    ::sched_setaffinity(0, sizeof(cpus_), &cpus_);
}

bool SimEngineMachine::start_engine(int drive_nr, int sms, uint32_t queues, uint64_t pd_timeout_sec,
                                    bool with_block, bool with_fuse) {
    config.dg_queues = queues;
    if (!start(drive_nr, with_block, with_fuse)) return false;
    return start_core(sms, pd_timeout_sec);
}

bool SimEngineMachine::start_core(int sms, uint64_t pd_timeout_sec) {
    drive_blocks = drives_config.drive_bytes / 4096;
    std::filesystem::create_directories(root + "/var/log/qorin");
    SimGpu gpu = sim_gpu_default(0);
    gpu.sm_count = sms;
    gpus = {gpu};
    if (!describe_gpus()) return false;
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    qorin_sim_cuda_reset();
    // NVML counts its initialisations, so one shutdown may not be enough. The loop drops those
    // left in this process until a call no longer succeeds, and the core then initialises it
    // afresh with the GPU described above.
    while (nvmlShutdown() == NVML_SUCCESS) {
    }
    // Device creation pins the calling thread to the polling core; the test keeps its CPUs.
    ::sched_getaffinity(0, sizeof(cpus_), &cpus_);
    core = std::make_unique<QorinCore>(0);
    const qrcore::GdevCreateReq req = gdev_create_request(gpu, pd_timeout_sec);
    qrcore::GdevCreateRes res;
    // The result is kept rather than returned at once, so that the CPU mask is restored after a
    // failed creation too.
    const bool ok = core->GdevCreate(nullptr, &req, &res).ok();
    ::sched_setaffinity(0, sizeof(cpus_), &cpus_);
    // The exchange lets one confirmer thread start at most, and tells end_core whether there is
    // one to join. The thread holds the page's address itself and does not go through `core`.
    if (ok && core->shared_ipc != nullptr && !confirmer_running_.exchange(true))
        confirmer_ = std::thread([this, page = core->shared_ipc] {
            while (confirmer_running_) {
                // Clearing the flag idles the thread instead of ending it, so a test can hold
                // confirmations back and let them flow again later.
                if (confirm_failures)
                    for (int i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) {
                        const int32_t st = qorin_ipc_pd_state(page, i);
                        if (st != qrapi::PDS_FAILED && st != qrapi::PDS_MISSING) continue;
                        // The sequence is read once and that value is confirmed, so a newer report
                        // is not confirmed by accident. If 3 is read and the drive reports 4
                        // meanwhile, 3 is confirmed and the next pass finds 4 still open.
                        const int32_t seq = qorin_ipc_pd_fail_seq(page, i);
                        if (qorin_ipc_pd_fail_ack(page, i) != seq) qorin_ipc_confirm_pd_failure(page, i, seq);
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    return ok;
}

// Meant for a test that cleared confirm_failures. The drive must have been adopted, or the
// instance lookup throws.
void SimEngineMachine::confirm_failure(size_t drive) {
    SharedIPC* page = &shared_ipc();
    qorin_ipc_confirm_pd_failure(page, instance(drive), qorin_ipc_pd_fail_seq(page, instance(drive)));
}

void SimEngineMachine::end_core() {
    // A test may end the core itself; the destructor's call then finds none and does nothing.
    if (!core) return;
    qrcore::CoreVoid v;
    // The drain's held writes are confirmed still; the page goes with the device.
    if (core->launcher) core->LauncherShutdown(nullptr, &v, &v);
    // Joined after the launcher's shutdown, which may wait for confirmations, and before the
    // device is removed, as the thread still reads the shared page.
    if (confirmer_running_.exchange(false)) confirmer_.join();
    if (core->gdev) core->GdevRemove(nullptr, &v, &v);
    core.reset();
}

qrcore::CoreDGInfo SimEngineMachine::dg_info(const SimGroupLayout& g, bool qp_reset) {
    // The copyback destination is the last drive listed and no member yet: it is left out of the
    // member count and the capacity, but the loop below still describes it. A group of 5 with a
    // copyback lists 6 drives, and backend_nr is 5.
    const unsigned n = static_cast<unsigned>(g.drives.size()) - (g.copyback_src >= 0 ? 1u : 0u);
    // Taken as it stands, so a layout should come from `groups`, where bring_up has replaced a 0
    // by the real count.
    const uint64_t stripes = g.stripes;
    qrcore::CoreDGInfo dg;
    dg.set_dg_id(static_cast<uint32_t>(g.dg));
    dg.set_raid_type(g.mode);
    dg.set_nr_blks(stripes * data_members(g.mode, n));
    dg.set_strip_shift(g.strip_shift);
    dg.set_backend_nr(n);
    dg.set_dsm_max_nlb(g.dsm_max_nlb);
    dg.set_readonly_mode(g.readonly);
    dg.set_journal_lba_off(g.journal_lba_off);
    dg.set_rebuild_journal_enabled(g.rebuild_journal);
    dg.set_ure_repair_enabled(g.ure_repair);
    dg.set_pd_support_wu(g.pd_support_wu);
    bool all_online = true;
    for (const auto& [j, st] : g.pd_state) all_online = all_online && st == qrapi::PDS_ONLINE;
    // A state set in the layout wins; otherwise one listed member that is not ONLINE makes the
    // group DEGRADED. Members missing from pd_state count as ONLINE.
    dg.set_state(g.state != qrapi::DGS_UNKNOWN ? g.state : all_online ? qrapi::DGS_OPTIMAL : qrapi::DGS_DEGRADED);
    dg.set_copyback_src_dg_pdidx(g.copyback_src >= 0 ? static_cast<uint32_t>(g.copyback_src) : DGMAP_NO_COPYBACK);
    dg.set_sync_pos(g.sync_pos);
    dg.set_zero_init(g.zero_init);
    dg.set_cc_type(g.cc_type);
    dg.set_rebuild_speed(g.rebuild_speed);
    dg.set_qp_reset(qp_reset);
    dg.set_transform_type(g.transforming_vd >= 0 ? qrcore::TT_LEGACY_VD : qrcore::TT_NONE);
    dg.set_transforming_vd_id(g.transforming_vd);
    for (size_t j = 0; j < g.drives.size(); ++j) {
        EmulatedNvmeDrive& d = drives->drive(g.drives[j]);
        // The module finds the drive by its NQN, so the record goes in with just that filled.
        qorin_pci_nvme_dev rec{};
        std::memcpy(rec.guid, d.nqn().data(), d.nqn().size());
        // The management daemon keeps what it last learnt of a drive that has gone since.
        if (qorin_os_query_pci_nvme(server, &rec) == 0)
            records[g.drives[j]] = rec;
        else if (auto known = records.find(g.drives[j]); known != records.end())
            rec = known->second;
        qrcore::CorePDInfo* pd = dg.add_pds_info();
        pd->set_pd_id(static_cast<uint32_t>(g.drives[j]));
        pd->set_instance_id(static_cast<uint32_t>(rec.instance));
        // The layout's maps are keyed by member index j, while `records` and pd_id use the drive
        // number. With drives {4, 7}, the state of drive 7 is pd_state[1].
        auto st = g.pd_state.find(j);
        pd->set_state(st == g.pd_state.end() ? qrapi::PDS_ONLINE : st->second);
        pd->set_type(qrapi::PDT_NVME_PCI);
        pd->set_lba_shift(rec.lba_shift);
        pd->set_qlen_shift(rec.qlen_shift);
        pd->set_active_nsid(rec.nsid);
        pd->set_nr_io_queues(g.io_queues != 0 ? g.io_queues : rec.io_queue_nr);
        pd->set_dbl_phys_addr(rec.bar0_phys + 0x1000);  // the doorbells follow the registers
        pd->set_dbl_stride(rec.dbl_stride);
        auto rp = g.rebuild_pos.find(j);
        pd->set_rebuild_pos(rp == g.rebuild_pos.end() ? 0 : rp->second);
        auto tj = g.tj_lba_off.find(j);
        pd->set_transform_journal_lba_off(tj == g.tj_lba_off.end() ? 0 : tj->second);
        // A member is rung either through the module's fake doorbell or directly by peer-to-peer
        // access, so the two flags are opposites.
        pd->set_fake_dbl(g.forwarding);
        pd->set_can_p2p(!g.forwarding);
        auto nd = g.notsupp_dealloc.find(j);
        pd->set_notsupp_dealloc(nd != g.notsupp_dealloc.end() && nd->second);
        auto vwc = g.vwc_on.find(j);
        pd->set_vwc_on(vwc != g.vwc_on.end() && vwc->second);
        pd->set_qp_reset(qp_reset);
    }
    return dg;
}

qrcore::CoreResumeInfo SimEngineMachine::resume_info(const std::vector<int>& update, bool qp_reset) {
    qrcore::CoreResumeInfo info;
    // The active map names each group brought up, not just those in `update`, so a resume for one
    // group keeps the others active. A group in `update` must already be in `groups`, or at()
    // throws.
    for (const auto& [dg, g] : groups) (*info.mutable_dg_active_map())[static_cast<uint32_t>(dg)] = true;
    for (int dg : update) (*info.mutable_dg_update_map())[static_cast<uint32_t>(dg)] = dg_info(groups.at(dg), qp_reset);
    return info;
}

grpc::Status SimEngineMachine::launcher_pause() {
    qrcore::CoreVoid v;
    // The service method is called directly, without a gRPC server, hence the null context. One
    // empty message serves as request and reply.
    return core->LauncherPause(nullptr, &v, &v);
}

grpc::Status SimEngineMachine::launcher_resume(const qrcore::CoreResumeInfo& info) {
    qrcore::CoreVoid v;
    return core->LauncherResume(nullptr, &info, &v);
}

std::vector<uint8_t> SimEngineMachine::drive_blocks_now(size_t drive, uint64_t first, uint64_t n) {
    std::vector<uint8_t> v(n * 4096);
    const int fd = drives->drive(drive).storage().fd();
    // Reads the backing storage past the queues and the engine. A failed or short read gives an
    // empty vector, so a comparison with expected data fails instead of matching zeros.
    if (::pread(fd, v.data(), v.size(), static_cast<off_t>(first * 4096)) != static_cast<ssize_t>(v.size())) v.clear();
    return v;
}

bool SimEngineMachine::rot_drive_blocks(size_t drive, uint64_t first, uint64_t n) {
    std::vector<uint8_t> junk(n * 4096, 0xd7);
    const int fd = drives->drive(drive).storage().fd();
    return ::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(first * 4096)) ==
           static_cast<ssize_t>(junk.size());
}

int SimEngineMachine::adopt(size_t i) {
    if (auto known = instances.find(i); known != instances.end()) return known->second;
    const int inst = hand_over(i, static_cast<int>(i));
    // Only success is remembered, so a refused drive can be tried again.
    if (inst >= 0) instances[i] = inst;
    return inst;
}

int SimEngineMachine::bring_up(const SimGroupLayout& layout) {
    // Works on a copy, because the defaults for stripes and VDs are filled in here and the
    // completed layout is what later calls need. Each drive listed counts as a member; a copyback
    // destination joins later, in resume_group.
    SimGroupLayout g = layout;
    const unsigned n = static_cast<unsigned>(g.drives.size());
    const unsigned D = data_members(g.mode, n);
    if (g.stripes == 0) {
        // RAID10 stores each block twice while D counts all members, so only half a member's
        // blocks count as stripes. Rounding down to 256 keeps whole stripe groups: 1000 blocks
        // would give 768.
        const uint64_t member = g.mode == qrapi::DGM_RAID10 ? drive_blocks / 2 : drive_blocks;
        g.stripes = member / 256 * 256;
    }
    if (g.vds.empty()) g.vds.push_back(SimVdSpec{0, {{0, g.stripes}}});

    // PD reset, and doorbell forwarding where the members are rung through fake doorbells.
    for (size_t j = 0; j < n; ++j) {
        const size_t i = g.drives[j];
        // Adoption has to come first, as reset_pd looks the instance up.
        if (int inst = adopt(i); inst < 0) return inst;
        if (int rc = reset_pd(g, i)) return rc;
    }
    const qrapi::DriveGroupState st = qrapi::DGS_OPTIMAL;
    qorin_dg_nvme_dev rec{};
    rec.ctlr_id = 0;
    rec.socket_idx = 0;
    rec.dg_id = g.dg;
    rec.block_num = g.stripes * D;
    rec.state = qorin_dg_state_code(st, st);
    rec.const_2048 = 2048;
    rec.data_drives = qorin_dg_data_drives(g.mode, static_cast<int>(n));
    qorin_record_set_text(rec.nqn, sizeof(rec.nqn), "nqn.2024-01.io.qorin:dg" + std::to_string(g.dg), false);
    rec.parity_nr = qorin_dg_parity_nr(g.mode);
    rec.raid_mode = g.mode;
    // The member count sits in the low byte and the strip shift starts at bit 8: 5 members with
    // shift 2 give 0x205.
    rec.members_shift = static_cast<uint16_t>(n | g.strip_shift << 8);
    // The module knows members by PD instance, not by drive number. The same entries are handed
    // over again at the group's resume below.
    for (size_t j = 0; j < n; ++j) rec.members[j] = qorin_dg_member_entry(instances[g.drives[j]], qrapi::PDS_ONLINE);
    if (int rc = qorin_os_create_dg(server, &rec)) return rc;
    qorin_dg_reset_req reset{0, 0, g.dg};
    if (int rc = qorin_os_reset_dg(server, &reset)) return rc;

    for (const SimVdSpec& vd : g.vds) {
        const qrcore::GdevNsTblSetupReq req = ns_setup_request(g.dg, vd, D);
        qrcore::CoreVoid v;
        if (!core->GdevNsTblSetup(nullptr, &req, &v).ok()) return -EIO;
    }
    if (sim_legacy_offsets(g).offsets_size() != 0) {
        qrcore::GdevLegacyOffSetupReq req;
        req.set_dg_id(g.dg);
        *req.mutable_dg_legacy_ol() = sim_legacy_offsets(g);
        qrcore::CoreVoid v;
        if (!core->GdevLegacyOffSetup(nullptr, &req, &v).ok()) return -EIO;
    }
    // Stored before the launcher resumes, since resume_info and dg_info take the description from
    // here.
    groups[g.dg] = g;
    if (!launcher_resume(resume_info({g.dg}, true)).ok()) return -EIO;

    qorin_dg_resume_req resume{g.dg, rec.state, 0, {}};
    resume.flags = (g.readonly ? QORIN_DG_FLAG_READONLY : 0) | (g.dsm_max_nlb != 0 ? QORIN_DG_FLAG_DEALLOC : 0);
    std::memcpy(resume.members, rec.members, sizeof(rec.members));
    if (int rc = qorin_os_resume_dg(server, &resume)) return rc;
    if (block == nullptr || !g.kernel_vds) return 0;  // the test or SPDK plays the host on the queues
    for (const SimVdSpec& vd : g.vds) {
        std::vector<qorin_vd_range> ranges;
        uint64_t blocks = 0;
        for (const auto& [off, len] : vd.ranges) {
            // The block layer counts in volume blocks, so stripes are multiplied by D: {256, 512}
            // with D = 4 becomes {1024, 2048}.
            ranges.push_back(qorin_vd_range{off * D, len * D});
            blocks += len * D;
        }
        qorin_vd_ns_dev dev{};
        dev.block_num = blocks;
        dev.dg_id = g.dg;
        dev.vd_id = vd.vd_id;
        dev.range_nr = static_cast<uint32_t>(ranges.size());
        // Passed as a plain address, so it is taken after the last push_back, which may move the
        // storage, and the vector lives until the call returns.
        dev.ranges = reinterpret_cast<uintptr_t>(ranges.data());
        if (int rc = qorin_os_create_vd(server, &dev)) return rc;
    }
    return 0;
}

// The module stops the group before the launcher pauses; requeue and queue reset follow once the
// engine no longer runs. The first failure returns at once and leaves the earlier steps in effect.
int SimEngineMachine::pause_group(int dg) {
    if (int rc = qorin_os_pause_dg(server, dg)) return rc;
    if (!launcher_pause().ok()) return -EIO;
    if (int rc = qorin_os_requeue_dg(server, dg)) return rc;
    qorin_dg_reset_req reset{0, 0, dg};
    return qorin_os_reset_dg(server, &reset);
}

int SimEngineMachine::reset_pd(const SimGroupLayout& g, size_t drive) {
    if (int rc = qorin_os_reset_pci_nvme(server, 0, instances.at(drive))) return rc;
    if (!g.forwarding) return 0;
    // Forwarding is set up again after each reset of the PD, with the group it belongs to.
    qorin_dbl_fwd_param p{0, instances.at(drive), EMULATED_IO_QUEUES, g.dg};
    return qorin_os_setup_dbl_fwd(server, &p);
}

int SimEngineMachine::send_vd_tables(int dg, int vd_id) {
    const SimGroupLayout& g = groups.at(dg);
    // Must match the width used at bring-up, so a copyback destination does not count.
    const unsigned D = data_members(g.mode, static_cast<unsigned>(g.drives.size()) - (g.copyback_src >= 0 ? 1u : 0u));
    for (const SimVdSpec& vd : g.vds) {
        if (vd.vd_id != vd_id) continue;
        qrcore::CoreVoid v;
        qrcore::GdevNsTblClearReq clear;
        clear.set_dg_id(dg);
        clear.set_ns_id(vd.vd_id + 1);
        if (!core->GdevNsTblClear(nullptr, &clear, &v).ok()) return -EIO;
        const qrcore::GdevNsTblSetupReq req = ns_setup_request(dg, vd, D);
        if (!core->GdevNsTblSetup(nullptr, &req, &v).ok()) return -EIO;
    }
    qrcore::CoreVoid v;
    const qrapi::DGLegacyOffsetList list = sim_legacy_offsets(g);
    // Nothing is left to list once the transformed position reaches the end of the ranges. The old
    // list is then cleared, or the engine would go on applying its offsets to stripes already in
    // the current layout.
    if (list.offsets_size() == 0) {
        qrcore::GdevLegacyOffClearReq clear;
        clear.set_dg_id(dg);
        return core->GdevLegacyOffClear(nullptr, &clear, &v).ok() ? 0 : -EIO;
    }
    qrcore::GdevLegacyOffSetupReq req;
    req.set_dg_id(dg);
    *req.mutable_dg_legacy_ol() = list;
    return core->GdevLegacyOffSetup(nullptr, &req, &v).ok() ? 0 : -EIO;
}

int SimEngineMachine::resume_group(int dg) {
    // Uses the layout as it is now, so a test changes states, positions or a copyback in `groups`
    // between pause_group and this call.
    const SimGroupLayout& g = groups.at(dg);
    if (g.transforming_vd >= 0)
        if (int rc = send_vd_tables(dg, g.transforming_vd)) return rc;
    // The members' queues start afresh with the group's; absent members get no reset.
    for (size_t j = 0; j < g.drives.size(); ++j) {
        auto st = g.pd_state.find(j);
        // A rebuilding member takes I/O as well, so it is reset like one that is ONLINE; those in
        // other states are passed over.
        if (st != g.pd_state.end() && st->second != qrapi::PDS_ONLINE && st->second != qrapi::PDS_REBUILD) continue;
        if (instances.count(g.drives[j]) == 0) {  // a copyback destination joins
            const int inst = hand_over(g.drives[j], static_cast<int>(g.drives[j]));
            if (inst < 0) return inst;
            instances[g.drives[j]] = inst;
        }
        if (int rc = reset_pd(g, g.drives[j])) return rc;
    }
    if (!launcher_resume(resume_info({dg}, true)).ok()) return -EIO;
    // The state code says OPTIMAL even with members missing; the single members' states go in the
    // entries below, and the core gets the group's state from dg_info.
    qorin_dg_resume_req resume{dg, qorin_dg_state_code(qrapi::DGS_OPTIMAL, qrapi::DGS_OPTIMAL), 0, {}};
    resume.flags = (g.readonly ? QORIN_DG_FLAG_READONLY : 0) | (g.dsm_max_nlb != 0 ? QORIN_DG_FLAG_DEALLOC : 0);
    // The module knows the members; a copyback destination is the engine's alone.
    const size_t members = g.drives.size() - (g.copyback_src >= 0 ? 1 : 0);
    for (size_t j = 0; j < members; ++j) {
        auto st = g.pd_state.find(j);
        resume.members[j] =
            qorin_dg_member_entry(instances.at(g.drives[j]), st == g.pd_state.end() ? qrapi::PDS_ONLINE : st->second);
    }
    return qorin_os_resume_dg(server, &resume);
}

// The submission and completion queues have a slot per queue, while the queues of a group share
// one doorbell page, in which qid picks the place.
NvmeHostQueue SimEngineMachine::host_queue(int dg, int qid) {
    const int i = qorin_dg_queue_index(dg, qid);
    KmodArena& a = arena();
    return NvmeHostQueue(a.at(a.mem_addrs().dg_sqs[i], QORIN_SQ_LEN), a.at(a.mem_addrs().dg_cqs[0][i], QORIN_CQ_LEN),
                         reinterpret_cast<uint32_t*>(a.at(a.mem_addrs().dg_dbs[dg], 4096)), static_cast<uint16_t>(qid));
}

int32_t SimEngineMachine::pd_state(size_t drive) { return ref_load(shared_ipc().pd_state[instance(drive)]); }

qrcore::GdevFetchStatusRes SimEngineMachine::fetch_status() {
    qrcore::CoreVoid v;
    qrcore::GdevFetchStatusRes res;
    core->GdevFetchStatus(nullptr, &v, &res);
    return res;
}

// `done` sees one fetch at a time and must itself keep what it needs from earlier ones. The
// deadline is checked between fetches, so with 0 seconds nothing is fetched.
bool SimEngineMachine::fetch_until(const std::function<bool(const qrcore::GdevFetchStatusRes&)>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(fetch_status())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

namespace {
// Nanoseconds added so far. It is never set back, so the clock stays monotonic across the machines
// of one process.
std::atomic<uint64_t> shared_clock_ahead{0};
}

uint64_t SimEngineMachine::shared_clock_now() {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count()) +
           shared_clock_ahead.load();
}

bool SimEngineMachine::tick_second(const std::function<bool()>& engine_gone) {
    constexpr uint64_t SEC = 1000000000ull;
    // Both clocks move by the same second, or the engine's timeouts and the drives' delayed
    // completions would drift apart.
    shared_clock_ahead += SEC;
    qorin_sim_cuda_advance_timer(SEC);
    // Real time for the engine to notice the new second and issue its commands; the drives are
    // asked to settle only after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::vector<std::pair<NvmeQueueController*, uint64_t>> asked;
    // Each drive with queues is asked before the first wait, so they settle side by side. With
    // ticket 7, a drive counts as done once settled() is 7 or more.
    for (size_t d = 0; d < drives->size(); ++d)
        if (NvmeQueueController* q = drives->queues(d)) asked.emplace_back(q, q->ask_settled());
    return wait_until([&] {
        if (engine_gone && engine_gone()) return true;
        for (const auto& [q, ticket] : asked)
            if (q->settled() < ticket) return false;
        return true;
    });
}

bool SimEngineMachine::rebuild_status_of(const qrcore::GdevFetchStatusRes& res, int dg, qrcore::GdevRebuildStatus* out) {
    auto it = res.rebuild_status().find(static_cast<uint32_t>(dg));
    // *out keeps its old content when the group has no status.
    if (it == res.rebuild_status().end()) return false;
    *out = it->second;
    return true;
}
