/*
 * Answers the requests made on the module's control device: it checks each record, keeps the books
 * on drive groups, virtual drives, stripe caches, wrapped block devices and BAR1 pins, and leaves
 * the work itself to the block layer, the drives and the arena. Requests enter through handle,
 * which takes the lock, applies what a test has set up, dispatches by code and notes who owns what
 * was created; release later uses those notes to undo a closed owner's work. The handlers below
 * handle expect the lock to be held and do not take it again. As a rule they call the lower layer
 * first and change their own state only when it succeeds, so a refused request leaves the books as
 * they were.
 */
#include "sim/kmod/kmod_driver.h"

#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/kmod/qorin_spdk_page.h"
#include "sim/kmod/uevent_announcer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include <spdlog/spdlog.h>

namespace {

// The pointer aims into the vector's own bytes, so writing through it changes the answer the
// caller gets back. The record must already be at least as long as T, and the pointer dies when
// the vector is resized.
template <typename T>
T* as(std::vector<uint8_t>& record) {
    return reinterpret_cast<T*>(record.data());
}

template <typename T>
const T* as(const std::vector<uint8_t>& record) {
    return reinterpret_cast<const T*>(record.data());
}

// Fixed-width text fields may arrive completely filled, so this must hold before a field is used
// as a C string.
bool has_nul(const char* field, size_t width) { return std::memchr(field, '\0', width) != nullptr; }

// A machine path without ".." components, so that it stays under the simulated root.
bool is_plain_machine_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        // Compares whole components only: "/dev/../x" gives "dev" and then "..", which is refused,
        // while "/dev/..x" passes. For the last component next is npos, and substr then takes the
        // rest of the path.
        std::string_view part = path.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        if (part == "..") return false;
        if (next == std::string_view::npos) break;
        pos = next;
    }
    return true;
}

// The block device of VD device id `dev_id` (group << 16 | VD).
std::string vd_dev_name(uint32_t dev_id) {
    // For example, 0x00020003 gives "/dev/qv2n3".
    return "/dev/qv" + std::to_string(dev_id >> 16) + "n" + std::to_string(dev_id & 0xffffu);
}

}  // namespace

KmodDriver::KmodDriver(const KmodSimConfig& config, KmodArena& arena, KmodDrives& drives, KmodBlockLayer& block)
    : config(config), arena(arena), drives(drives), block(block),
      version(config.version_text.empty() ? qorin_version_str() : config.version_text) {
    // Starts with every page of each controller's window free; pinning and unpinning flip these
    // flags, and their count bounds the page search.
    for (auto& b : bar1) b.page_used.assign(arena.bar1_page_nr(), false);
}

// Integer division groups consecutive nodes: with amd_nps 4, nodes 0 to 3 are socket 0 and node 4
// is socket 1. A value of zero or less counts as 1, which also avoids dividing by zero.
int KmodDriver::socket_of(int node) const { return node / (config.amd_nps > 0 ? config.amd_nps : 1); }

// Wrapped block devices and the drives share one range of instance numbers, so both are looked at.
// create_dg uses this to accept members, create_blk_dev to refuse a number already taken.
bool KmodDriver::pd_exists(int instance) {
    if (instance < 0 || instance >= QORIN_MAX_PD) return false;
    return blk_pds[instance] != nullptr || drives.has_instance(instance);
}

// Keeps openers in the order they came, duplicates included, and makes the newest one the pid that
// the shared page names. The word is stored last, with release order, so a reader that loads it
// with acquire order also sees the opener entry written before it.
void KmodDriver::spdk_opened(pid_t pid) {
    std::lock_guard<std::mutex> g(lock);
    spdk_openers.push_back(pid);
    auto* page = reinterpret_cast<spdk_ipc_page*>(arena.at(arena.mem_addrs().spdk_ipc, sizeof(spdk_ipc_page)));
    // A full list in the page costs the process only its entry there: it is still in spdk_openers
    // and still becomes the named pid.
    if (!qorin_spdk_add_opener(page, pid))
        spdlog::warn("Kernel-module stand-in: more than {} SPDK device openers, pid {} not listed",
                     QORIN_SPDK_MAX_OPENERS, pid);
    std::atomic_ref<int32_t>(page->spdk_pid).store(pid, std::memory_order_release);
}

void KmodDriver::spdk_closed(pid_t pid) {
    std::lock_guard<std::mutex> g(lock);
    // Searches from the newest entry and removes just one, so a process that opened the device
    // twice stays listed until its second close. next(it).base() is the forward iterator to the
    // element that the reverse iterator it refers to.
    const auto it = std::find(spdk_openers.rbegin(), spdk_openers.rend(), pid);
    if (it != spdk_openers.rend()) spdk_openers.erase(std::next(it).base());
    auto* page = reinterpret_cast<spdk_ipc_page*>(arena.at(arena.mem_addrs().spdk_ipc, sizeof(spdk_ipc_page)));
    qorin_spdk_remove_opener(page, pid);
    int32_t* word = &page->spdk_pid;
    // Only the process that the page names is gone; a later opener keeps its word. While another
    // application is still attached (a holder beside its standby), the word names it: -1 tells the
    // daemon that no application is left, and it would take the holder's groups back.
    int32_t expected = pid;
    // With openers 10 and then 20 the word is 20. If 20 closes, the exchange succeeds and the word
    // becomes 10; if 10 closes instead, the comparison fails and 20 stays. Doing it as one atomic
    // step keeps a value that another process writes meanwhile from being overwritten.
    std::atomic_ref<int32_t>(*word).compare_exchange_strong(
        expected, spdk_openers.empty() ? -1 : spdk_openers.back(), std::memory_order_acq_rel);
}

// Arms one failure for a request code after letting `after` requests of that code through. A
// second call for the same code replaces the first.
void KmodDriver::fail_next(uint32_t code, int error, int after) {
    std::lock_guard<std::mutex> g(lock);
    injected_failures[code] = {error, after};
}

// The edit runs inside handle with the lock held, so it must not call back into the driver, which
// would lock the same mutex again. It is used up by the next request of the code that does not
// fail.
void KmodDriver::edit_next_answer(uint32_t code, std::function<void(std::vector<uint8_t>& record)> edit) {
    std::lock_guard<std::mutex> g(lock);
    answer_edits[code] = std::move(edit);
}

// Unlike the one-shot failures, the refusal is asked for each matching request until it is
// replaced; an empty function switches it off. It also runs under the lock and must not call the
// driver.
void KmodDriver::refuse_internal_io(std::function<int(const qorin_internal_req& req)> refusal) {
    std::lock_guard<std::mutex> g(lock);
    internal_io_refusal = std::move(refusal);
}

// Copies the state out under the lock, so the caller's view does not follow later changes. Without
// a cache for the drive, out is left untouched.
bool KmodDriver::stripecache_of(uint32_t backend_dev_id, StripeCacheView* out) {
    std::lock_guard<std::mutex> g(lock);
    auto it = caches.find(backend_dev_id);
    if (it == caches.end()) return false;
    *out = it->second;
    return true;
}

// Sets what later status requests report for the cache in front of this drive. The pair must exist
// already; its started and rescue marks are not touched.
int KmodDriver::set_stripecache_status(uint32_t backend_dev_id, uint32_t flushed, uint32_t total, uint32_t state) {
    std::lock_guard<std::mutex> g(lock);
    auto it = caches.find(backend_dev_id);
    if (it == caches.end()) return -ENODEV;
    it->second.flushed = flushed;
    it->second.total = total;
    it->second.state = state;
    return 0;
}

// Returns a copy, in order of arrival. Requests that stripecache refused are in it too, since they
// are recorded before they are judged; those stopped by an injected failure are not.
std::vector<qorin_stripecache_ioctl> KmodDriver::stripecache_requests() {
    std::lock_guard<std::mutex> g(lock);
    return sc_requests;
}

// An invalid controller also answers 0, so a caller cannot tell it from one on socket 0.
int KmodDriver::ctlr_socket(int ctlr) {
    std::lock_guard<std::mutex> g(lock);
    return valid_ctlr(ctlr) ? sockets[ctlr] : 0;
}

// The pointer is used after the lock is released and stays valid only while the wrapped device
// exists: destroying the device, or releasing its owner, ends it. Null when no block device is
// wrapped under this number.
DriveFaults* KmodDriver::blk_faults(int pd) {
    std::lock_guard<std::mutex> g(lock);
    return pd >= 0 && pd < QORIN_MAX_PD && blk_pds[pd] ? &blk_pds[pd]->faults : nullptr;
}

// The same lifetime rule as for blk_faults; a reset of the device keeps the controller object and
// only creates its queues again.
NvmeQueueController* KmodDriver::blk_queues(int pd) {
    std::lock_guard<std::mutex> g(lock);
    return pd >= 0 && pd < QORIN_MAX_PD && blk_pds[pd] ? blk_pds[pd]->ctl.get() : nullptr;
}

// Holds the lock for the whole request, so requests are carried out one at a time and a handler
// sees no half-made change of another. An injected failure returns before everything else: no
// handler runs, no owner is noted and a waiting answer edit stays in place.
int KmodDriver::handle(uint32_t code, uint64_t value, std::vector<uint8_t>& record, std::vector<uint8_t>& extra,
                       int ctlr, uint64_t owner) {
    std::lock_guard<std::mutex> g(lock);
    if (auto injected = injected_failures.find(code); injected != injected_failures.end()) {
        // With `after` at 2, the first two requests pass and count it down to 1 and 0; the third
        // gets the error and removes the entry, so the fourth is handled normally.
        if (injected->second.after > 0) {
            --injected->second.after;
        } else {
            const int error = injected->second.error;
            injected_failures.erase(injected);
            return error;
        }
    }
    // The size is checked before the cast because this runs ahead of the handlers and reads the
    // whole request structure.
    if (code == QORIN_IOC_INTERNAL_IO_PCI_NVME && internal_io_refusal && record.size() >= sizeof(qorin_internal_req)) {
        if (const int refused = internal_io_refusal(*as<qorin_internal_req>(record)); refused < 0) return refused;
    }
    int rc = handle_locked(code, value, record, extra, ctlr);
    // Must come before the answer edit: the ids and names are read from the record, and an edited
    // record could book the ownership under a wrong key.
    if (rc == 0) note_owner(code, record, value, owner);
    // A failed request leaves the edit waiting for the next one of its code.
    if (auto edit = answer_edits.find(code); edit != answer_edits.end() && rc >= 0) {
        edit->second(record);
        answer_edits.erase(edit);
    }
    return rc;
}

// Books a successful create under its owner and strikes it out on a successful destroy, whoever
// asked for the destroy. Owner 0 means nobody: such objects are not booked, so no release takes
// them down.
void KmodDriver::note_owner(uint32_t code, const std::vector<uint8_t>& record, uint64_t value, uint64_t owner) {
    auto name_of = [&record] {
        const auto* info = as<qorin_pd_info>(record);
        return std::string(info->name, strnlen(info->name, sizeof(info->name)));
    };
    switch (code) {
    case QORIN_IOC_CREATE_DG:
        if (owner != 0) dg_owners[as<qorin_dg_nvme_dev>(record)->dg_id] = owner;
        break;
    case QORIN_IOC_DESTROY_DG:
        dg_owners.erase(as<qorin_dg_id_req>(record)->dg_id);
        break;
    case QORIN_IOC_CREATE_BLK_DEV:
        if (owner != 0) blk_owners[as<qorin_blk_dev_param>(record)->pd_id] = owner;
        break;
    case QORIN_IOC_DESTROY_BLK_DEV:
        // The same conversion as in the dispatch, so the key matches the id that was destroyed:
        // the low 32 bits, read as signed.
        blk_owners.erase(static_cast<int32_t>(static_cast<uint32_t>(value)));
        break;
    case QORIN_IOC_NVME_SET_PD_INFO:
        if (owner != 0) hand_owners[name_of()] = owner;
        break;
    case QORIN_IOC_NVME_UNSET_PD_INFO:
        hand_owners.erase(name_of());
        break;
    default:
        break;
    }
}

// Takes down what a closed owner still has. Groups go first because their members may name the
// block devices and drives released after them. The lock is held throughout, so the handlers are
// called directly and not through handle.
void KmodDriver::release(uint64_t owner) {
    if (owner == 0) return;
    std::lock_guard<std::mutex> g(lock);
    size_t groups = 0, wrapped = 0, handed = 0;
    // Advances either by hand or through erase, which returns the next entry. destroy_dg does not
    // touch dg_owners, so the iterator survives the call. A group that is already gone (-ENODEV)
    // just loses its entry.
    for (auto it = dg_owners.begin(); it != dg_owners.end();) {
        if (it->second != owner) {
            ++it;
            continue;
        }
        // A forced stop: the group's virtual drives go with it.
        if (int rc = destroy_dg(qorin_dg_id_req{it->first, 1}); rc != 0 && rc != -ENODEV) {
            // Still the owner's: the group stays, and so does the record of whom it belongs to.
            spdlog::warn("Kernel-module stand-in: DG{} stays after its device was closed: {}", it->first, rc);
            ++it;
            continue;
        }
        ++groups;
        it = dg_owners.erase(it);
    }
    for (auto it = blk_owners.begin(); it != blk_owners.end();) {
        if (it->second != owner) {
            ++it;
            continue;
        }
        if (blk_pds[it->first] != nullptr) {
            blk_pds[it->first].reset();
            ++wrapped;
        }
        it = blk_owners.erase(it);
    }
    for (auto it = hand_owners.begin(); it != hand_owners.end();) {
        if (it->second != owner) {
            ++it;
            continue;
        }
        drives.forget_hand_over(it->first);
        ++handed;
        it = hand_owners.erase(it);
    }
    if (groups + wrapped + handed != 0)
        spdlog::info("Kernel-module stand-in: control device closed; released {} drive group(s), {} block device(s), "
                     "{} drive hand-over(s)",
                     groups, wrapped, handed);
}

// Needs the lock. The handler reads its arguments from the record, from the plain value or from
// extra, depending on the code, and writes its answer over the same record.
int KmodDriver::handle_locked(uint32_t code, uint64_t value, std::vector<uint8_t>& record,
                              std::vector<uint8_t>& extra, int ctlr) {
    switch (code) {
    case QORIN_IOC_CHECK_KMOD_VER:
        std::memset(record.data(), 0, record.size());
        // At most one byte less than the record is copied over the zeroes, so a long version text
        // is cut and still ends in a NUL: a 64-byte record takes 63 characters.
        std::memcpy(record.data(), version.data(), std::min(version.size(), record.size() - 1));
        return 0;
    case QORIN_IOC_GET_ADGQ_NR: {
        uint64_t word = qorin_adgq_word(config.dg_queues, static_cast<uint32_t>(config.amd_nps));
        std::memcpy(record.data(), &word, sizeof(word));
        return 0;
    }
    case QORIN_IOC_DMA_GET_PREALLOC:
        std::memcpy(record.data(), &arena.mem_addrs(), sizeof(qorin_mem_addrs));
        return 0;
    case QORIN_IOC_GET_DMA_POOL:
        std::memcpy(record.data(), &arena.dma_pool(), sizeof(QORIN_DMA_Pool));
        return 0;
    case QORIN_IOC_GPU_SETUP_NUMA: {
        int rc = numa(as<qorin_numa_req>(record));
        // The controller's fake doorbell row and completion queues are those of this socket.
        if (rc == 0 && valid_ctlr(ctlr)) sockets[ctlr] = as<qorin_numa_req>(record)->socket_idx;
        return rc;
    }
    case QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA: {
        // The node comes in and the socket goes out in the same four bytes, so the node is copied
        // out first.
        int32_t node;
        std::memcpy(&node, record.data(), sizeof(node));
        if (!valid_node(node)) return -EINVAL;
        int32_t socket = socket_of(node);
        std::memcpy(record.data(), &socket, sizeof(socket));
        return 0;
    }
    case QORIN_IOC_CREATE_DG:
        return create_dg(*as<qorin_dg_nvme_dev>(record));
    case QORIN_IOC_DESTROY_DG:
        return destroy_dg(*as<qorin_dg_id_req>(record));
    case QORIN_IOC_RESET_DG:
        return dg_request(code, as<qorin_dg_reset_req>(record)->dg_id, record);
    case QORIN_IOC_RESUME_DG:
        return dg_request(code, as<qorin_dg_resume_req>(record)->dg_id, record);
    case QORIN_IOC_OFFLINE_DG:
        return dg_request(code, as<qorin_dg_id_req>(record)->dg_id, record);
    case QORIN_IOC_PAUSE_DG:
    case QORIN_IOC_REQUEUE_DG:
        // These two carry the group in the plain value. Its low 32 bits are read as signed, so
        // 0xffffffff becomes -1 and fails the range check in dg_request.
        return dg_request(code, static_cast<int32_t>(static_cast<uint32_t>(value)), record);
    case QORIN_IOC_CREATE_VD:
        return create_vd(as<qorin_vd_ns_dev>(record), extra);
    case QORIN_IOC_ADD_DISK: {
        const auto* rec = as<qorin_vd_ns_dev>(record);
        return vd_request(code, qorin_vd_dev_id(rec->dg_id, rec->vd_id), record);
    }
    case QORIN_IOC_VD_UPDATE: {
        const auto* rec = as<qorin_vd_update_param>(record);
        return vd_request(code, qorin_vd_dev_id(rec->dg_id, rec->vd_id), record);
    }
    case QORIN_IOC_DESTROY_VD:
    case QORIN_IOC_CHECK_VD:
        return vd_request(code, static_cast<uint32_t>(value), record);
    case QORIN_IOC_CTRL_STRIPECACHE:
        // Recorded before it is carried out, so that a test also sees the requests that get
        // refused.
        sc_requests.push_back(*as<qorin_stripecache_ioctl>(record));
        return stripecache(as<qorin_stripecache_ioctl>(record));
    case QORIN_IOC_CREATE_BLK_DEV:
        return create_blk_dev(as<qorin_blk_dev_param>(record));
    case QORIN_IOC_DESTROY_BLK_DEV:
    case QORIN_IOC_DROP_CACHE_BLK_DEV:
        // The -1 stands for no controller; blk_request reads that argument only for a reset.
        return blk_request(code, static_cast<int32_t>(static_cast<uint32_t>(value)), -1);
    case QORIN_IOC_RESET_BLK_DEV: {
        const auto* req = as<qorin_pd_reset_req>(record);
        // Checked here because blk_request uses the controller as an index into sockets without
        // looking at it again.
        if (!valid_ctlr(req->ctlr_id)) return -EINVAL;
        return blk_request(code, req->instance, req->ctlr_id);
    }
    case QORIN_IOC_DMA_SET_BAR1:
    case QORIN_IOC_DMA_RESET_BAR1:
    case QORIN_IOC_GPU_PIN_BAR1:
    case QORIN_IOC_GPU_UNPIN_BAR1:
    case QORIN_IOC_SET_BAR1_RANGE:
    case QORIN_IOC_CLEAR_BAR1_RANGE:
    case QORIN_IOC_GET_BAR1_PREALLOC:
        return bar1_request(code, value, record, extra);
    default:
        // Codes not known here go on to the drives' handler, which answers -ENOTTY for those it
        // does not know either.
        return drive_request(code, value, record, extra);
    }
}

int KmodDriver::numa(qorin_numa_req* req) {
    if (!valid_node(req->node)) return -EINVAL;
    int cpus = config.cpus > 0 ? config.cpus : 1;
    // At least one CPU per node, even when the machine has fewer CPUs than nodes.
    int per_node = cpus / config.numa_nodes > 0 ? cpus / config.numa_nodes : 1;
    // The last CPU of the node polls, away from the CPUs that take the node's interrupts first.
    int core = (req->node + 1) * per_node - 1;
    req->socket_idx = socket_of(req->node);
    // With 16 CPUs on 4 nodes, node 1 polls on core 2 * 4 - 1 = 7. With 2 CPUs on 4 nodes, node 3
    // would get core 3, which does not exist, and is given core 1 instead.
    req->polling_core = core < cpus ? core : cpus - 1;
    return 0;
}

// Checks the whole record before the block layer sees it, and books the group only after the block
// layer has created it. The current state and members are kept beside the record because a resume
// replaces them.
int KmodDriver::create_dg(const qorin_dg_nvme_dev& rec) {
    int members = rec.members_shift & 0xff;
    auto mode = static_cast<qrapi::DriveGroupMode>(rec.raid_mode);
    if (rec.dg_id < 0 || rec.dg_id >= QORIN_MAX_DG || !valid_ctlr(rec.ctlr_id)) return -EINVAL;
    // -1 is let through as no particular socket. Otherwise the socket of the last node is the
    // highest allowed: 4 nodes with amd_nps 2 give sockets 0 and 1.
    if (rec.socket_idx != -1 && (rec.socket_idx < 0 || rec.socket_idx > socket_of(config.numa_nodes - 1)))
        return -EINVAL;
    if (!has_nul(rec.nqn, sizeof(rec.nqn)) || rec.nqn[0] == '\0') return -EINVAL;
    if (rec.state < 1 || rec.state > 5 || rec.block_num == 0) return -EINVAL;
    // The mode's range has to be settled before the next check derives the parity count from it.
    if (rec.raid_mode < qrapi::DGM_RAID0 || rec.raid_mode > qrapi::DGM_RAID6) return -EINVAL;
    if (members < 1 || members > QORIN_MAX_DG_MEMBERS || rec.parity_nr != qorin_dg_parity_nr(mode)) return -EINVAL;
    if (dgs[rec.dg_id] != nullptr) return -EEXIST;
    for (int i = 0; i < members; ++i) {
        // The upper half of a member word is its instance, read as signed: 0x0005 there is
        // instance 5, 0xffff is -1 and means none.
        auto instance = static_cast<int16_t>(rec.members[i] >> 16);
        // A member without an instance keeps its place; any other must be a drive the module has.
        if (instance >= 0 && !pd_exists(instance)) return -ENODEV;
    }
    if (int rc = block.create_dg(rec)) return rc;
    auto dg = std::make_unique<Dg>();
    dg->rec = rec;
    dg->state = rec.state;
    std::memcpy(dg->members.data(), rec.members, sizeof(rec.members));
    dgs[rec.dg_id] = std::move(dg);
    return 0;
}

int KmodDriver::destroy_dg(const qorin_dg_id_req& req) {
    if (req.dg_id < 0 || req.dg_id >= QORIN_MAX_DG) return -EINVAL;
    if (dgs[req.dg_id] == nullptr) return -ENODEV;
    // The map is ordered by device id with the group in the upper bits, so a group's drives lie
    // side by side: for group 3, from 0x30000 up to but not including 0x40000.
    auto first = vds.lower_bound(qorin_vd_dev_id(req.dg_id, 0));
    auto last = vds.lower_bound(qorin_vd_dev_id(req.dg_id + 1, 0));
    // A normal stop leaves a group with virtual drives alone; a forced one takes them down.
    if (first != last && req.arg != 1) return -EBUSY;
    // As a kernel driver deleting its disks: the group's requests fail, then its devices go even
    // while open or with I/O that an engine which died will never complete.
    block.destroy_dg(req.dg_id);
    // remove_vd cannot refuse, unlike the stop_vd of a single destroy, which fails for a drive
    // that is open. The map entries are erased after the loop, since the loop still reads their
    // ids.
    for (auto it = first; it != last; ++it) {
        block.remove_vd(it->first);
        uevent_block_disk(config.root, false, vd_dev_name(it->first));
        caches.erase(it->first);
    }
    vds.erase(first, last);
    dgs[req.dg_id].reset();
    return 0;
}

// Runs the queue controls of an existing group. Each asks the block layer first; on an error the
// recorded state, members and counters stay as they were.
int KmodDriver::dg_request(uint32_t code, int dg_id, const std::vector<uint8_t>& record) {
    if (dg_id < 0 || dg_id >= QORIN_MAX_DG) return -EINVAL;
    Dg* dg = dgs[dg_id].get();
    if (dg == nullptr) return -ENODEV;
    switch (code) {
    case QORIN_IOC_RESET_DG: {
        const auto* req = as<qorin_dg_reset_req>(record);
        if (!valid_ctlr(req->ctlr_id)) return -EINVAL;
        if (req->socket_idx < -1 || req->socket_idx >= QORIN_MAX_NUMA_SLOTS) return -EINVAL;
        // The block layer gets socket 0 in place of -1, while the group's record keeps the -1 as
        // it was asked.
        if (int rc = block.reset_dg(dg_id, req->ctlr_id, req->socket_idx < 0 ? 0 : req->socket_idx)) return rc;
        dg->rec.ctlr_id = req->ctlr_id;
        dg->rec.socket_idx = req->socket_idx;
        // Only counted: the run state stays what it was, and a paused or offline group is marked
        // running again by a resume.
        ++dg->resets;
        return 0;
    }
    case QORIN_IOC_RESUME_DG: {
        const auto* req = as<qorin_dg_resume_req>(record);
        if (req->state < 1 || req->state > 5) return -EINVAL;
        if (int rc = block.resume_dg(dg_id, req->state, req->flags, req->members)) return rc;
        dg->state = req->state;
        dg->flags = req->flags;
        std::memcpy(dg->members.data(), req->members, sizeof(req->members));
        dg->run = DgRun::running;
        return 0;
    }
    case QORIN_IOC_OFFLINE_DG:
        // The same record as for a destroy, but here arg holds the flags passed on to the block
        // layer, not the mark of a forced stop.
        if (int rc = block.offline_dg(dg_id, as<qorin_dg_id_req>(record)->arg)) return rc;
        dg->flags = as<qorin_dg_id_req>(record)->arg;
        dg->run = DgRun::offline;
        return 0;
    case QORIN_IOC_PAUSE_DG:
        if (int rc = block.pause_dg(dg_id)) return rc;
        dg->run = DgRun::paused;
        return 0;
    case QORIN_IOC_REQUEUE_DG:
        if (int rc = block.requeue_dg(dg_id)) return rc;
        ++dg->requeues;
        return 0;
    default:
        return -ENOTTY;
    }
}

int KmodDriver::create_vd(qorin_vd_ns_dev* rec, const std::vector<uint8_t>& extra) {
    // The drive number has 16 bits in the device id. A larger one would run into the group's bits:
    // drive 0x10000 of group 0 would be taken for drive 0 of group 1.
    if (rec->dg_id < 0 || rec->dg_id >= QORIN_MAX_DG || rec->vd_id < 0 || rec->vd_id > 0xffff) return -EINVAL;
    // The ranges arrive in extra, which must hold exactly range_nr of them; the copy below relies
    // on that.
    if (rec->block_num == 0 || rec->range_nr == 0 || extra.size() != rec->range_nr * sizeof(qorin_vd_range))
        return -EINVAL;
    if (dgs[rec->dg_id] == nullptr) return -ENODEV;
    uint32_t dev_id = qorin_vd_dev_id(rec->dg_id, rec->vd_id);
    if (vds.count(dev_id) != 0) return -EEXIST;

    Vd vd;
    vd.ranges.resize(rec->range_nr);
    std::memcpy(vd.ranges.data(), extra.data(), extra.size());
    const std::string name = vd_dev_name(dev_id);
    // The name is lent for the call only, as the string is gone when create_vd returns. The ranges
    // belong to vd, whose buffer moves into the map with it.
    KmodVdStart start{rec->dg_id, rec->vd_id, rec->block_num, rec->flags, name.c_str(),
                      vd.ranges.data(), rec->range_nr, rec->transformed_pos, rec->nguid, rec->eui64};
    if (int rc = block.start_vd(start)) return rc;
    // Announced after the block layer has started the drive, so a listener that opens it at once
    // finds it there. A request it sends meanwhile waits for the lock, and by then the drive is in
    // the map.
    uevent_block_disk(config.root, true, name);
    std::memset(rec->dev_name, 0, sizeof(rec->dev_name));
    std::memcpy(rec->dev_name, name.data(), name.size());
    vd.rec = *rec;
    // The kept ranges are those in vd.ranges; the field is cleared only in the kept copy, not in
    // the answer.
    vd.rec.ranges = 0;
    vds.emplace(dev_id, std::move(vd));
    return 0;
}

int KmodDriver::vd_request(uint32_t code, uint32_t dev_id, const std::vector<uint8_t>& record) {
    if ((dev_id >> 16) >= QORIN_MAX_DG) return -EINVAL;
    auto it = vds.find(dev_id);
    if (it == vds.end()) return -ENODEV;
    Vd& vd = it->second;
    switch (code) {
    case QORIN_IOC_ADD_DISK:
        // A disk is added once in the life of its drive; the mark goes away with the drive's
        // entry.
        if (vd.disk_added) return -EEXIST;
        vd.disk_added = true;
        return 0;
    case QORIN_IOC_VD_UPDATE: {
        const auto* p = as<qorin_vd_update_param>(record);
        if (int rc = block.update_vd(p->dg_id, p->vd_id, p->flags, p->transformed_pos)) return rc;
        vd.rec.flags = p->flags;
        vd.rec.transformed_pos = p->transformed_pos;
        return 0;
    }
    case QORIN_IOC_CHECK_VD:
        return block.check_vd(dev_id);
    case QORIN_IOC_DESTROY_VD: {
        // caches is keyed by the drive being cached, so finding a drive in the cache role takes a
        // walk over all pairs. The pair has to be removed before its cache drive can be destroyed.
        for (const auto& [backend, cache] : caches)
            if (cache.cache_dev_id == dev_id) return -EBUSY;  // still the cache of another drive
        // The block layer may still refuse, for example while the drive is open. Nothing has been
        // announced or erased by then, so the drive simply stays.
        if (int rc = block.stop_vd(dev_id)) return rc;
        uevent_block_disk(config.root, false, vd_dev_name(dev_id));
        caches.erase(dev_id);
        vds.erase(it);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int KmodDriver::stripecache(qorin_stripecache_ioctl* req) {
    if (req->op < QORIN_SC_STATUS || req->op > QORIN_SC_LIST_INFLIGHT) return -EINVAL;
    if (req->backend_dg_id < 0 || req->backend_dg_id >= QORIN_MAX_DG) return -EINVAL;
    if (req->backend_vd_id == -1 && (req->op == QORIN_SC_START || req->op == QORIN_SC_SET_RESCUE)) {
        // A group-wide command: every cache in front of a VD of the group (none is no failure).
        if (dgs[req->backend_dg_id] == nullptr) return -ENODEV;
        auto last = caches.lower_bound(qorin_vd_dev_id(req->backend_dg_id + 1, 0));
        // The same id range as in destroy_dg, here over the cached drives of the group.
        for (auto c = caches.lower_bound(qorin_vd_dev_id(req->backend_dg_id, 0)); c != last; ++c) {
            if (req->op == QORIN_SC_START) c->second.started = true;
            // A group-wide start with a nonzero zero_40 therefore sets both marks, started and
            // rescue.
            if (req->op == QORIN_SC_SET_RESCUE || req->zero_40 != 0) c->second.rescue = true;
        }
        return 0;
    }
    uint32_t backend = qorin_vd_dev_id(req->backend_dg_id, req->backend_vd_id);
    auto it = caches.find(backend);
    if (req->op == QORIN_SC_CREATE) {
        // A pair is kept by its ids: at start-up the daemon pairs VDs before its groups start them.
        if (req->backend_vd_id < 0 || req->cache_vd_id < 0) return -EINVAL;
        if (req->cache_dg_id < 0 || req->cache_dg_id >= QORIN_MAX_DG) return -EINVAL;
        uint32_t cache = qorin_vd_dev_id(req->cache_dg_id, req->cache_vd_id);
        if (cache == backend) return -EINVAL;
        if (it != caches.end()) return -EEXIST;
        StripeCache sc;
        sc.cache_dev_id = cache;
        caches.emplace(backend, sc);
        return 0;
    }
    // Every command but a create needs the cached drive itself to exist. A pair made ahead of its
    // drive thus answers -ENODEV until create_vd has started that drive.
    if (vds.count(backend) == 0 || it == caches.end()) return -ENODEV;
    switch (req->op) {
    case QORIN_SC_STATUS:
        // There is no cache data path in this stand-in: the answer is what a test set, else the
        // counters of a cache that never held data.
        req->flushed = it->second.flushed;
        req->total = it->second.total;
        req->state = it->second.state;
        return 0;
    case QORIN_SC_START:
        it->second.started = true;
        return 0;
    case QORIN_SC_REMOVE:
        // Also frees the drive that served as the cache: the busy check of a drive's destroy no
        // longer finds it through this pair.
        caches.erase(it);
        return 0;
    case QORIN_SC_SET_RESCUE:
        it->second.rescue = true;
        return 0;
    default:  // purge, list in-flight: nothing is dirty or in flight
        return 0;
    }
}

// Wraps a device or file of the simulated machine as a drive with NVMe queues. The finished object
// enters blk_pds as the last step, so a failure on the way drops it whole and leaves the number
// free.
int KmodDriver::create_blk_dev(qorin_blk_dev_param* param) {
    if (param->pd_id < 0 || param->pd_id >= QORIN_MAX_PD) return -EINVAL;
    if (param->queue_nr < 1 || param->queue_nr > QORIN_MAX_PD_QUEUES) return -EINVAL;
    std::string_view path;
    if (qorin_record_get_text(param->path, sizeof(param->path), &path) != 0 || !is_plain_machine_path(path))
        return -EINVAL;
    if (pd_exists(param->pd_id)) return -EEXIST;
    struct stat st{};
    // The path is known to start with a slash, so it is simply appended to the root.
    std::string host_path = config.root + std::string(path);
    if (::stat(host_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -ENODEV;
    auto pd = std::make_unique<BlkPd>();
    pd->path = std::string(path);
    pd->queue_nr = param->queue_nr;
    // The device is used in 512-byte sectors; a namespace node of an emulated drive is that drive.
    pd->storage = drives.storage_of_node(path);
    // Storage of an emulated drive is borrowed, so both ways in reach the same data; otherwise the
    // device opens its own and owns it.
    if (pd->storage == nullptr) {
        // 9 is the shift for 512-byte sectors: 1 MiB makes 2048 of them, and a tail shorter than a
        // sector is left out, so 1000 bytes make 1.
        pd->own = std::make_unique<DriveStorage>(host_path, 9, static_cast<uint64_t>(st.st_size) >> 9);
        if (int rc = pd->own->open(false)) return rc;
        pd->storage = pd->own.get();
    }
    NvmeQueueControllerConfig qc;
    qc.name = "PD" + std::to_string(param->pd_id);
    // The controller gets references to the storage and to pd->faults. pd lives on the heap, so
    // moving its pointer into blk_pds later does not move what they refer to.
    pd->ctl = std::make_unique<NvmeQueueController>(arena, *pd->storage, pd->faults, nullptr, qc);
    // The first queues ring on the doorbell row of socket 0, as no controller is named yet; a
    // reset moves them to the row of its controller's socket.
    if (int rc = blk_queues_on(*pd, param->pd_id, 0)) return rc;
    blk_pds[param->pd_id] = std::move(pd);
    return 0;  // the PD instance is the PD id, already in the record
}

int KmodDriver::blk_queues_on(BlkPd& pd, int instance, int socket) {
    // A wrapped device has no doorbells of its own: its queues are rung on a fake doorbell page.
    auto* page = reinterpret_cast<uint32_t*>(
        arena.at(arena.mem_addrs().fake_dbs[socket][instance], QORIN_DOORBELL_PAGE_LEN));
    // Without a page there is nothing to ring, so no queue is created on it.
    if (page == nullptr) return -EFAULT;
    return pd.ctl->create_queues(instance, QORIN_MAX_PD_QUEUES, page);
}

// Serves the three requests on an existing wrapped device. Each condition matches a different
// code, so nothing uses the pointer after a destroy has cleared it.
int KmodDriver::blk_request(uint32_t code, int pd_id, int ctlr) {
    if (pd_id < 0 || pd_id >= QORIN_MAX_PD) return -EINVAL;
    if (blk_pds[pd_id] == nullptr) return -ENODEV;
    if (code == QORIN_IOC_DESTROY_BLK_DEV) blk_pds[pd_id].reset();
    if (code == QORIN_IOC_DROP_CACHE_BLK_DEV) ++blk_pds[pd_id]->cache_drops;
    if (code == QORIN_IOC_RESET_BLK_DEV) {
        // Creates the queues again on the same controller object, so storage and faults carry
        // over. The reset is counted only when this succeeds.
        if (int rc = blk_queues_on(*blk_pds[pd_id], pd_id, sockets[ctlr])) return rc;
        ++blk_pds[pd_id]->resets;
    }
    return 0;
}

// -1 tells a missing device from one whose cache was not dropped yet, which answers 0.
int KmodDriver::blk_cache_drops(int pd_id) {
    std::lock_guard<std::mutex> g(lock);
    if (pd_id < 0 || pd_id >= QORIN_MAX_PD || blk_pds[pd_id] == nullptr) return -1;
    return blk_pds[pd_id]->cache_drops;
}

// A snapshot for comparison before and after; an invalid controller gives the default value.
KmodDriver::Bar1Holdings KmodDriver::bar1_holdings(int ctlr) {
    std::lock_guard<std::mutex> g(lock);
    Bar1Holdings h;
    if (!valid_ctlr(ctlr)) return h;
    h.pins = bar1[ctlr].pins.size();
    h.range_set = bar1[ctlr].range_set;
    h.table_set = bar1[ctlr].table != nullptr;
    return h;
}

// The controller comes from a different place by code: the plain value for a table reset, the
// record's first 64-bit word for reading the table, its first 32 bits for the others. All are
// checked together before the controller's books are touched.
int KmodDriver::bar1_request(uint32_t code, uint64_t value, std::vector<uint8_t>& record,
                             std::vector<uint8_t>& extra) {
    int32_t ctlr;
    if (code == QORIN_IOC_DMA_RESET_BAR1) {
        ctlr = static_cast<int32_t>(static_cast<uint32_t>(value));
    } else if (code == QORIN_IOC_GET_BAR1_PREALLOC) {
        uint64_t word0;
        std::memcpy(&word0, record.data(), sizeof(word0));
        // Compared at full width before it is narrowed: 0x100000001 would otherwise shrink to
        // controller 1.
        ctlr = word0 < QORIN_MAX_CTLR ? static_cast<int32_t>(word0) : -1;
    } else {
        std::memcpy(&ctlr, record.data(), sizeof(ctlr));
    }
    if (!valid_ctlr(ctlr)) return -EINVAL;
    Bar1& b = bar1[ctlr];
    const uint64_t window = arena.bar1_base(ctlr);
    switch (code) {
    case QORIN_IOC_GPU_PIN_BAR1: {
        auto* req = as<qorin_bar1_pin_req>(record);
        if (req->page_size != QORIN_BAR1_PAGE_LEN || req->count == 0) return -EINVAL;
        if (req->gpu_va == 0 || req->gpu_va % QORIN_BAR1_PAGE_LEN != 0) return -EINVAL;
        if (b.pins.count(req->gpu_va) != 0) return -EEXIST;
        std::vector<uint32_t> pages;
        // Collects the lowest free pages, which need not be adjacent, and marks none until there
        // are enough, so -ENOMEM changes nothing. With pages 0 and 2 in use, a pin of two gets 1
        // and 3.
        for (uint32_t p = 0; p < b.page_used.size() && pages.size() < req->count; ++p)
            if (!b.page_used[p]) pages.push_back(p);
        if (pages.size() < req->count) return -ENOMEM;
        // The answer follows the request in the same record: one window address for each page, in
        // the order of the pinned memory.
        auto* out = reinterpret_cast<uint64_t*>(record.data() + sizeof(qorin_bar1_pin_req));
        for (uint32_t i = 0; i < req->count; ++i) {
            b.page_used[pages[i]] = true;
            out[i] = window + uint64_t{pages[i]} * QORIN_BAR1_PAGE_LEN;
        }
        b.pins.emplace(req->gpu_va, std::move(pages));
        return 0;
    }
    case QORIN_IOC_GPU_UNPIN_BAR1: {
        // A pin is released as a whole and only by the address it was made with; an address inside
        // the pinned memory is not found.
        auto it = b.pins.find(as<qorin_bar1_unpin_req>(record)->gpu_va);
        if (it == b.pins.end()) return -EINVAL;
        for (uint32_t p : it->second) b.page_used[p] = false;
        b.pins.erase(it);
        return 0;
    }
    case QORIN_IOC_SET_BAR1_RANGE: {
        const auto* req = as<qorin_bar1_range_req>(record);
        if (req->size == 0) return -EINVAL;
        // One range at a time: it has to be cleared before another can be set. Clearing succeeds
        // even when none is set.
        if (b.range_set) return -EBUSY;
        b.range_set = true;
        b.range_start = req->start;
        b.range_size = req->size;
        return 0;
    }
    case QORIN_IOC_CLEAR_BAR1_RANGE:
        b.range_set = false;
        b.range_start = b.range_size = 0;
        return 0;
    case QORIN_IOC_DMA_SET_BAR1: {
        if (extra.size() != sizeof(qorin_mem_addrs)) return -EINVAL;
        auto table = std::make_unique<qorin_mem_addrs>();
        std::memcpy(table.get(), extra.data(), sizeof(*table));
        // Only queues, doorbells, KPOOL and IOSTAT pages may move to BAR1, and only into pages
        // that this controller pinned.
        if (table->shared_ipc != 0 || table->spdk_ipc != 0) return -EINVAL;
        const uint64_t window_end = window + uint64_t{arena.bar1_page_nr()} * QORIN_BAR1_PAGE_LEN;
        // Treats the table as plain 64-bit words, so one loop covers every address in it; a zero
        // word means that the page does not move.
        const auto* words = reinterpret_cast<const uint64_t*>(table.get());
        for (size_t i = 0; i < sizeof(*table) / 8; ++i) {
            uint64_t w = words[i];
            if (w == 0) continue;
            // The bounds come first because they keep the page index inside page_used. With 64-KiB
            // pages, window + 0x18000 lies in page 1, which must be pinned. One bad word refuses
            // the whole table, and the previous one stays in use.
            if (w < window || w >= window_end || !b.page_used[(w - window) / QORIN_BAR1_PAGE_LEN]) return -EINVAL;
        }
        b.table = std::move(table);
        return 0;
    }
    case QORIN_IOC_DMA_RESET_BAR1:
        b.table.reset();
        return 0;
    case QORIN_IOC_GET_BAR1_PREALLOC:
        // A controller without a table answers all zeroes, which reads as no page moved, the same
        // meaning a zero word has when a table is set.
        if (b.table != nullptr)
            std::memcpy(record.data(), b.table.get(), sizeof(qorin_mem_addrs));
        else
            std::memset(record.data(), 0, record.size());
        return 0;
    default:
        return -ENOTTY;
    }
}

// Takes the remaining codes, those about the drives themselves. It checks the ids and text fields
// and leaves the rest, including whether the drive exists, to the drives.
int KmodDriver::drive_request(uint32_t code, uint64_t value, std::vector<uint8_t>& record,
                              std::vector<uint8_t>& extra) {
    switch (code) {
    case QORIN_IOC_QUERY_PCI_NVME: {
        auto* dev = as<qorin_pci_nvme_dev>(record);
        if (!has_nul(dev->guid, sizeof(dev->guid))) return -EINVAL;
        return drives.query(dev);
    }
    case QORIN_IOC_NVME_CMD_PASSTHRU:
        return drives.passthru(as<qorin_pd_passthru_req>(record), extra.data(), extra.size());
    case QORIN_IOC_WRITEZEROS_PCI_NVME:
    case QORIN_IOC_INTERNAL_IO_PCI_NVME: {
        const auto* req = as<qorin_internal_req>(record);
        // A zero length is refused for each type, a flush included.
        if (req->type < QORIN_IIO_READ || req->type > QORIN_IIO_FLUSH || req->length == 0) return -EINVAL;
        // Both codes share the record and the path below; the write-zeroes code just accepts no
        // other type.
        if (code == QORIN_IOC_WRITEZEROS_PCI_NVME && req->type != QORIN_IIO_WRITE_ZEROES) return -EINVAL;
        return drives.internal_io(*req, extra.empty() ? nullptr : extra.data());
    }
    case QORIN_IOC_DEALLOC_PCI_NVME:
        return drives.dealloc(*as<qorin_dealloc_req>(record));
    case QORIN_IOC_RESET_PCI_NVME: {
        const auto* req = as<qorin_pd_reset_req>(record);
        if (!valid_ctlr(req->ctlr_id)) return -EINVAL;
        return drives.reset(*req);
    }
    case QORIN_IOC_SETUP_DBL_FWD: {
        const auto* p = as<qorin_dbl_fwd_param>(record);
        if (!valid_ctlr(p->ctlr_id) || p->dg_id < 0 || p->dg_id >= QORIN_MAX_DG) return -EINVAL;
        if (p->queue_nr < 1 || p->queue_nr > QORIN_MAX_PD_QUEUES) return -EINVAL;
        // Uses the socket last set for this controller, so the forwarding goes with its doorbell
        // row.
        return drives.setup_doorbell_forwarding(*p, sockets[p->ctlr_id]);
    }
    case QORIN_IOC_CLEAR_DBL_FWD:
    case QORIN_IOC_RESUME_DBL_FWD: {
        // Here the whole 64-bit value is checked before it is narrowed, so high bits cannot be
        // dropped to give a valid drive number.
        auto pd = static_cast<int64_t>(value);
        if (pd < 0 || pd >= QORIN_MAX_PD) return -EINVAL;
        return code == QORIN_IOC_CLEAR_DBL_FWD ? drives.clear_doorbell_forwarding(static_cast<int>(pd))
                                               : drives.resume_doorbell_forwarding(static_cast<int>(pd));
    }
    case QORIN_IOC_PAUSE_DBL_FWD:
        return drives.pause_doorbell_forwarding(*as<qorin_dbl_fwd_pause_param>(record));
    case QORIN_IOC_NVME_SET_PD_INFO: {
        const auto* info = as<qorin_pd_info>(record);
        if (!has_nul(info->name, sizeof(info->name)) || info->name[0] == '\0') return -EINVAL;
        if (info->pd_id < 0 || info->pd_id >= QORIN_MAX_PD) return -EINVAL;
        // The counterpart of the check in create_blk_dev: a number in use by a wrapped device
        // cannot also go to a drive that is handed over.
        if (blk_pds[info->pd_id] != nullptr) return -EEXIST;
        return drives.hand_over(*info);
    }
    case QORIN_IOC_NVME_UNSET_PD_INFO: {
        const auto* info = as<qorin_pd_info>(record);
        std::string_view name;
        // A drive is handed back by its name alone; the pd_id in the record is not looked at.
        if (qorin_record_get_text(info->name, sizeof(info->name), &name) != 0 || name.empty()) return -EINVAL;
        return drives.hand_back(name);
    }
    default:
        return -ENOTTY;
    }
}
