#include "tests/support/spdk_page_daemon.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <cstring>

namespace {

uint32_t load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

}  // namespace

SpdkPageDaemon::SpdkPageDaemon(std::shared_ptr<QorinHandle> server, int32_t pid) : server_(std::move(server))
{
    qorin_mem_addrs table{};
    if (server_ == nullptr || qorin_os_dma_get_prealloc(server_, &table) != 0)
        return;
    page_ = static_cast<spdk_ipc_page*>(qorin_os_map_address(server_, table.spdk_ipc, QORIN_SPDK_IPC_LEN));
    if (page_ == nullptr)
        return;
    std::memset(static_cast<void*>(page_), 0, QORIN_SPDK_IPC_LEN);
    __atomic_store_n(&page_->server_pid, pid, __ATOMIC_RELEASE);
    __atomic_store_n(&page_->spdk_pid, -1, __ATOMIC_RELEASE);
}

SpdkPageDaemon::~SpdkPageDaemon()
{
    if (page_ != nullptr)
        qorin_os_unmap_address(server_, page_, QORIN_SPDK_IPC_LEN);
}

void SpdkPageDaemon::answer(uint32_t d, int32_t status, uint32_t ver)
{
    __atomic_store_n(&page_->server_ack[d].status, status, __ATOMIC_RELEASE);
    store(&page_->server_ack[d].acked_ver, ver);
}

int SpdkPageDaemon::poll()
{
    int answers = 0;
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
        uint32_t ver = load(&page_->to_server[d].ver);
        uint32_t code = SPDK_DG_OP_CODE(load(&page_->to_server[d].op));
        Pending& p = pending_[d];
        if (ver != handled_[d]) {
            if (ver != handled_[d] + 1)
                ++protocol_errors_;
            handled_[d] = ver;
            requests_.emplace_back(d, code);
            p = Pending{ver, code, 0, !answers_[d].never};
        } else if (p.waiting) {
            ++p.polls;
        }
        if (!p.waiting || p.polls < answers_[d].delay)
            continue;
        p.waiting = false;
        int32_t status = answers_[d].status;
        if (status == 0 && p.code == SPDK_DG_OP_TAKEOVER) {
            // The record first: the module reads it once it sees the answer.
            std::memcpy(&page_->dg_info[d], &records_[d], sizeof(spdk_dg_info));
            took_over_[d] = true;
        } else if (status == 0 && p.code == SPDK_DG_OP_HANDOVER) {
            __atomic_store_n(&page_->dg_info[d].dg_id, uint16_t{SPDK_DG_INFO_NO_DG}, __ATOMIC_RELEASE);
            took_over_[d] = false;
        }
        answer(d, status, p.ver);
        ++answers;
    }
    return answers;
}

bool SpdkPageDaemon::resume(uint32_t d, uint32_t data, std::optional<uint16_t> flags)
{
    if (!answered(d))
        return false;
    if (flags)
        __atomic_store_n(&page_->dg_info[d].flags, *flags, __ATOMIC_RELEASE);
    return post(d, SPDK_DG_OP_RESUME, data);
}

bool SpdkPageDaemon::create_vd(uint32_t d, uint32_t vd, uint64_t blocks, uint64_t serial)
{
    if (!answered(d))
        return false;
    if (vd < SPDK_DG_MAX_VDS) {
        page_->dg_info[d].vd_size[vd] = blocks;
        page_->dg_info[d].vd_serial[vd] = serial;
    }
    return post(d, SPDK_DG_OP_CREATE_VD, vd);
}

bool SpdkPageDaemon::delete_vd(uint32_t d, uint32_t vd)
{
    if (!answered(d))
        return false;
    if (vd < SPDK_DG_MAX_VDS) {
        page_->dg_info[d].vd_size[vd] = 0;
        page_->dg_info[d].vd_serial[vd] = 0;
    }
    return post(d, SPDK_DG_OP_DELETE_VD, vd);
}

bool SpdkPageDaemon::post(uint32_t d, uint32_t code, uint32_t data)
{
    if (!answered(d))
        return false;
    store(&page_->to_spdk[d].op, (code & 0xffu) | data << 8);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    store(&page_->to_spdk[d].ver, load(&page_->to_spdk[d].ver) + 1);
    return true;
}

bool SpdkPageDaemon::answered(uint32_t d) const
{
    return load(&page_->spdk_ack[d].acked_ver) == load(&page_->to_spdk[d].ver);
}

int32_t SpdkPageDaemon::answer_status(uint32_t d) const
{
    return __atomic_load_n(&page_->spdk_ack[d].status, __ATOMIC_ACQUIRE);
}

void SpdkPageDaemon::set_pid(int32_t pid) { __atomic_store_n(&page_->server_pid, pid, __ATOMIC_RELEASE); }

void SpdkPageDaemon::start_versions_at(uint32_t ver)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
        store(&page_->to_spdk[d].ver, ver);
        store(&page_->spdk_ack[d].acked_ver, ver);
        store(&page_->to_server[d].ver, ver);
        store(&page_->server_ack[d].acked_ver, ver);
        handled_[d] = ver;
    }
}
