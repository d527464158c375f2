/*
 * Gives two processes typed access to one shared memory page: it maps the page, resets it at
 * daemon start and reads or writes its words through atomic helpers. A request travels from an
 * application through to_server and is answered in server_ack, while an operation travels the
 * other way through to_spdk and spdk_ack. In both directions the payload is stored before the
 * version that announces it, and an answer counts only once its version equals the posted one.
 * Records of two 32-bit fields move as single 64-bit words so that their halves cannot come from
 * different writes. The accessors keep no state of their own; apart from the page, only the lock
 * descriptor and its path persist between calls.
 */
#include "common/kmod/qorin_spdk_page.h"

#include "common/base/platform_root.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

spdk_ipc_page* g_spdk_ipc = nullptr;
uint32_t g_adgq_nr = 0;

// qorin_spdk_page_reset clears from the end of the struct to QORIN_SPDK_IPC_LEN; a larger struct
// would make that length wrap around to a huge size.
static_assert(sizeof(spdk_ipc_page) <= QORIN_SPDK_IPC_LEN);

namespace {

template <typename T>
T load(const T& word) {
    // The const is cast away only because atomic_ref needs a mutable type here; nothing is
    // written. The acquire pairs with the release in store(), so whatever the writer stored
    // earlier is visible once this value is seen.
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}

template <typename T>
void store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// The id widens to 64 bits for the check, so a huge unsigned value stays huge and is refused
// instead of turning negative.
bool valid(const spdk_ipc_page* page, uint32_t dg_id) { return page != nullptr && qorin_spdk_dg_valid(dg_id); }

QorinSpdkPost read_post(const spdk_dg_mailbox_op& box) {
    // The version first: a word read after it is at least as new as the post it counts.
    const uint32_t ver = load(box.ver);
    // A post landing between the two loads can pair version 4 with the word of post 5, but version
    // 5 never comes with the word of post 4.
    const uint32_t word = load(box.op);
    return {SPDK_DG_OP_CODE(word), SPDK_DG_OP_DATA(word), ver};
}

QorinSpdkAck read_ack(const spdk_dg_mailbox_ack& box) {
    // The acknowledged version first: the status written before it belongs to it.
    const uint32_t acked = load(box.acked_ver);
    return {load(box.status), acked};
}

void post(spdk_dg_mailbox_op& box, uint32_t code, uint32_t data) {
    // Code 0x03 with data 0x1234 gives 0x123403. The mask keeps a large code out of the data bits,
    // and the shift drops data bits above the 24th.
    store(box.op, (code & 0xffu) | data << 8);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The load and the store are two separate steps, so a box written through here must have a
    // single poster. qorin_spdk_post_request, with several posters, swaps the whole pair instead.
    store(box.ver, load(box.ver) + 1);
}

void ack(spdk_dg_mailbox_ack& box, int32_t status, uint32_t ver) {
    store(box.status, status);
    store(box.acked_ver, ver);
}

// The asker and holder records: one 64-bit word each (8-byte aligned in the page), its first field
// in the low half, only ever accessed whole.
template <typename Record>
Record load_pair(const Record& record) {
    static_assert(sizeof(Record) == sizeof(uint64_t));
    const uint64_t word = __atomic_load_n(static_cast<const uint64_t*>(static_cast<const void*>(&record)),
                                          __ATOMIC_ACQUIRE);
    // The word 0x000000070000002a yields {42, 7}: the low half is the first field, which holds on
    // a little-endian machine.
    return {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
}

template <typename Record>
void store_pair(Record& record, uint32_t low, uint32_t high) {
    static_assert(sizeof(Record) == sizeof(uint64_t));
    __atomic_store_n(static_cast<uint64_t*>(static_cast<void*>(&record)), uint64_t{high} << 32 | low,
                     __ATOMIC_RELEASE);
}

}  // namespace

spdk_ipc_page* qorin_spdk_map_page(const std::shared_ptr<QorinHandle>& handle) {
    if (handle == nullptr) return nullptr;
    auto table = std::make_unique<qorin_mem_addrs>();
    // The table is needed only to find the page's address and is freed on return; the mapping
    // outlives it and is released with qorin_spdk_unmap_page.
    if (qorin_os_dma_get_prealloc(handle, table.get()) != 0) return nullptr;
    return static_cast<spdk_ipc_page*>(qorin_os_map_address(handle, table->spdk_ipc, QORIN_SPDK_IPC_LEN));
}

void qorin_spdk_unmap_page(const std::shared_ptr<QorinHandle>& handle, spdk_ipc_page* page) {
    if (page != nullptr) qorin_os_unmap_address(handle, page, QORIN_SPDK_IPC_LEN);
}

int qorin_spdk_hold_server_lock() {
    // Held until the process ends; a test's daemon under another root gives the old one up.
    static int s_fd = -1;
    static std::string s_path;
    const std::string path = qorin_platform_path(QORIN_SERVER_LOCK_PATH);
    if (s_fd >= 0 && s_path == path) return 0;
    // Closing the descriptor drops the old root's lock before the new one is tried. If the new
    // attempt then fails, neither lock is held, and the -1 makes the next call try again.
    if (s_fd >= 0) ::close(s_fd);
    s_fd = -1;
    const std::string dir = path.substr(0, path.rfind('/'));
    ::mkdir(qorin_platform_path("/run").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    // Failures of the two mkdir calls are not checked: an existing directory is fine, and a
    // missing one shows up as this open's error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    // Zeroed start and length cover the whole file, and an open-file-description lock requires
    // l_pid to be 0.
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // This lock belongs to the open file description, so closing some other descriptor of the same
    // file in this process does not release it, as it would a classic record lock. The call does
    // not wait: a conflicting holder makes it fail at once.
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    s_fd = fd;
    s_path = path;
    return 0;
}

void qorin_spdk_page_reset(spdk_ipc_page* page, int32_t server_pid) {
    if (page == nullptr) return;
    // The openers and the epochs are the kernel side's: applications still attached stay listed,
    // and the epochs keep counting. The member instances after them stay too: a module may still
    // wait for the drives a core of the last daemon was told to use.
    constexpr size_t openers_end = offsetof(spdk_ipc_page, spdk_openers) + sizeof(page->spdk_openers);
    constexpr size_t epochs_at = offsetof(spdk_ipc_page, pd_queue_epoch);
    std::memset(static_cast<void*>(page), 0, offsetof(spdk_ipc_page, spdk_openers));
    std::memset(reinterpret_cast<char*>(page) + openers_end, 0, epochs_at - openers_end);
    // Writes beyond the struct, so the page must be mapped for the full QORIN_SPDK_IPC_LEN.
    std::memset(reinterpret_cast<char*>(page) + sizeof(spdk_ipc_page), 0, QORIN_SPDK_IPC_LEN - sizeof(spdk_ipc_page));
    store(page->server_pidns, qorin_spdk_pidns_of(0));
    // Stored after the namespace, so a reader that sees the new pid also sees the namespace it
    // belongs to.
    store(page->server_pid, server_pid);
    store(page->spdk_pid, -1);
}

uint32_t qorin_spdk_pidns_of(int32_t pid) {
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/pid" : "/proc/self/ns/pid";
    struct stat st{};
    // stat follows the link to the namespace itself. An inode above 32 bits is reported as
    // unreadable, since a truncated one could equal another namespace's number.
    if (::stat(path.c_str(), &st) != 0 || st.st_ino > UINT32_MAX) return 0;
    return static_cast<uint32_t>(st.st_ino);
}

bool qorin_spdk_mark_server_gone(spdk_ipc_page* page, int32_t server_pid) {
    if (page == nullptr) return false;
    int32_t expected = server_pid;
    // Compare and clear are one step: with 812 passed in, a word of 812 becomes 0, while a word of
    // 900 written by a newer daemon is left alone and false is returned.
    return std::atomic_ref<int32_t>(page->server_pid)
        .compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

int32_t qorin_spdk_server_pid(const spdk_ipc_page* page) { return page == nullptr ? 0 : load(page->server_pid); }

int32_t qorin_spdk_app_pid(const spdk_ipc_page* page) { return page == nullptr ? -1 : load(page->spdk_pid); }

void qorin_spdk_set_app_pid(spdk_ipc_page* page, int32_t pid) {
    if (page != nullptr) store(page->spdk_pid, pid);
}

std::vector<int32_t> qorin_spdk_openers(const spdk_ipc_page* page) {
    std::vector<int32_t> out;
    if (page == nullptr) return out;
    // Removal leaves gaps, so free entries are skipped, not taken as the end. Each entry is read
    // atomically but the list as a whole is not a snapshot.
    for (const int32_t& entry : page->spdk_openers)
        if (int32_t pid = load(entry); pid > 0) out.push_back(pid);
    return out;
}

bool qorin_spdk_add_opener(spdk_ipc_page* page, int32_t pid) {
    if (page == nullptr) return false;
    for (int32_t& entry : page->spdk_openers) {
        // Set anew for each entry, because a failed exchange overwrites it with the pid found
        // there. A pid added twice occupies two entries, and qorin_spdk_remove_opener frees one
        // per call.
        int32_t free_entry = 0;
        if (std::atomic_ref<int32_t>(entry).compare_exchange_strong(free_entry, pid, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void qorin_spdk_remove_opener(spdk_ipc_page* page, int32_t pid) {
    if (page == nullptr) return;
    for (int32_t& entry : page->spdk_openers) {
        int32_t expected = pid;
        if (std::atomic_ref<int32_t>(entry).compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
}

QorinSpdkPost qorin_spdk_request(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_post(page->to_server[dg_id]) : QorinSpdkPost{};
}

QorinSpdkAck qorin_spdk_request_ack(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_ack(page->server_ack[dg_id]) : QorinSpdkAck{};
}

void qorin_spdk_answer_request(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver) {
    if (valid(page, dg_id)) ack(page->server_ack[dg_id], status, ver);
}

int qorin_spdk_post_request(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data, uint32_t pidns) {
    if (!valid(page, dg_id)) return -EINVAL;
    // Several applications share the slot: the word and the version go in together by one
    // compare-and-swap, and only while the previous request is answered.
    // The pair is only ever accessed atomically, as one 64-bit word or as its two halves.
    auto* pair = static_cast<uint64_t*>(static_cast<void*>(&page->to_server[dg_id]));
    uint64_t seen = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
    const auto ver = static_cast<uint32_t>(seen >> 32);
    // Differing versions mean the previous request still awaits its answer; with version 4 posted
    // and 4 acknowledged, the slot is free for version 5.
    if (ver != load(page->server_ack[dg_id].acked_ver)) return -EINVAL;
    // Version 4, code 2 and data 0x1234 give 0x0000000500123402. The increment is done in 32 bits,
    // so the last version wraps to 0.
    const uint64_t want = uint64_t{ver + 1} << 32 | ((code & 0xffu) | (data & 0xffffffu) << 8);
    // Failure means another poster changed the pair since it was read. There is no retry, as the
    // slot was taken by that request.
    if (!__atomic_compare_exchange_n(pair, &seen, want, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return -EINVAL;
    // Only the poster that won the slot writes the record, so it is that request's.
    if (pidns != 0)
        store_pair(page->askers[dg_id], ver + 1, pidns);
    return 0;
}

uint32_t qorin_spdk_request_pidns(const spdk_ipc_page* page, uint32_t dg_id, uint32_t ver) {
    if (!valid(page, dg_id)) return 0;
    const spdk_dg_asker asker = load_pair(page->askers[dg_id]);
    // The record is written after the request becomes visible, so it may still carry an earlier
    // version. Request 5 with a record of version 4 therefore gives 0, not the previous asker's
    // namespace.
    return asker.ver == ver ? asker.pidns : 0;
}

spdk_dg_holder qorin_spdk_holder(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? load_pair(page->holders[dg_id]) : spdk_dg_holder{};
}

void (*g_spdk_holder_written)(uint32_t dg_id, spdk_dg_holder holder) = nullptr;

void qorin_spdk_set_holder(spdk_ipc_page* page, uint32_t dg_id, spdk_dg_holder holder) {
    if (!valid(page, dg_id)) return;
    store_pair(page->holders[dg_id], holder.pid, holder.pidns);
    if (g_spdk_holder_written != nullptr) g_spdk_holder_written(dg_id, holder);
}

int32_t qorin_spdk_innermost_pid(int32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long last = -1;
        // The kernel lists the pids from the outer namespace inwards, so the last number is kept:
        // "NSpid: 4021 7" gives 7.
        for (long v; fields >> v;) last = v;
        return last > 0 && last <= INT_MAX ? static_cast<int32_t>(last) : pid;
    }
    return pid;
}

spdk_dg_holder qorin_spdk_holder_of(int32_t pid) {
    const int32_t inner = pid > 0 ? qorin_spdk_innermost_pid(pid) : -1;
    // The guard matters because qorin_spdk_pidns_of takes 0 or a negative pid as this process. If
    // the process ends between the two reads, the namespace is 0 and the whole record comes back
    // empty.
    const uint32_t pidns = inner > 0 ? qorin_spdk_pidns_of(pid) : 0;
    if (pidns == 0) return {};
    return {static_cast<uint32_t>(inner), pidns};
}

uint32_t qorin_spdk_pd_queue_epoch(const spdk_ipc_page* page, int instance) {
    return page != nullptr && instance >= 0 && instance < QORIN_MAX_PD ? load(page->pd_queue_epoch[instance]) : 0;
}

uint32_t qorin_spdk_core_epoch(const spdk_ipc_page* page, int ctlr_id) {
    return page != nullptr && ctlr_id >= 0 && ctlr_id < QORIN_MAX_CTLR ? load(page->core_epoch[ctlr_id]) : 0;
}

void qorin_spdk_set_dg_member_insts(spdk_ipc_page* page, uint32_t dg_id, uint32_t insts) {
    if (valid(page, dg_id)) store(page->dg_member_insts[dg_id], insts);
}

uint32_t qorin_spdk_dg_member_insts(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? load(page->dg_member_insts[dg_id]) : 0;
}

uint8_t qorin_spdk_dma_share(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? load(page->dma_shares[dg_id]) : 0;
}

void qorin_spdk_set_dma_share(spdk_ipc_page* page, uint32_t dg_id, uint8_t parts) {
    if (valid(page, dg_id)) store(page->dma_shares[dg_id], parts);
}

// Only computes the share; recording it is left to qorin_spdk_set_dma_share. With four parts,
// group 1 asking, part 0 held by another group and groups 1 and 3 reserved, held is 0b0001 and
// reserved 0b1010, so the result is 0b0110: its own part plus free part 2.
uint8_t qorin_spdk_dma_grant(const spdk_ipc_page* page, uint32_t dg_id, uint32_t reserved) {
    if (!valid(page, dg_id)) return 0;
    // The own part of a group in SPDK mode is reserved for it, held or not.
    uint32_t held = 0;
    // The group's own recorded share is left out, or a share it already has would count as held by
    // someone else and block the grant.
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d)
        if (d != dg_id) held |= load(page->dma_shares[d]);
    const uint32_t own = 1u << dg_id;
    if (held & own) return 0;
    const uint32_t all = (1u << QORIN_SPDK_DMA_PARTS) - 1;
    // The own bit is added separately because the group's own reservation would otherwise mask it
    // out.
    return static_cast<uint8_t>(own | (all & ~held & ~reserved));
}

QorinSpdkPost qorin_spdk_op(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_post(page->to_spdk[dg_id]) : QorinSpdkPost{};
}

QorinSpdkAck qorin_spdk_op_ack(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_ack(page->spdk_ack[dg_id]) : QorinSpdkAck{};
}

int qorin_spdk_post_op(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data) {
    if (!valid(page, dg_id)) return -EINVAL;
    post(page->to_spdk[dg_id], code, data);
    return 0;
}

void qorin_spdk_ack_op(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver) {
    if (valid(page, dg_id)) ack(page->spdk_ack[dg_id], status, ver);
}

// Points straight into the shared page, so it is usable only while the page stays mapped, and
// accesses through it bypass the atomic helpers.
spdk_dg_info* qorin_spdk_dg_info(spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? &page->dg_info[dg_id] : nullptr;
}
