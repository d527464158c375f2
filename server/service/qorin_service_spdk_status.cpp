// The daemon's side of the SPDK application's request mailbox: take-overs and hand-overs of drive
// groups, answered after one commit has switched the groups' I/O path, and the take-back of groups
// held by an application that has gone.
#include "server/service/qorin_service.h"

#include "common/domain/error_status.h"
#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <set>

static_assert(std::tuple_size_v<decltype(QorinService::spdk_acked_versions)> == QORIN_MAX_DG);
static_assert(std::tuple_size_v<decltype(QorinService::spdk_gone)> == QORIN_MAX_DG);

void QorinService::handle_spdk_status() {
    spdk_ipc_page* page = g_spdk_ipc;
    if (page == nullptr) return;

    std::set<uint32_t> taken_over;
    std::set<uint32_t> released;
    std::set<uint32_t> gone;  // groups of gone applications: a commit, no answer
    // Groups an application may take over keep their parts of the SPDK DMA area; the others' are lent.
    uint32_t dma_reserved = 0;
    for (const auto& [id, g] : dgs)
        if (g && qorin_spdk_dg_valid(id) &&
            (g->spdk_mode() || (g->transient_flags & qrapi::DGTF_ENABLING_SPDK_EXTERNAL)))
            dma_reserved |= 1u << id;
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
        const QorinSpdkPost request = qorin_spdk_request(page, d);
        const uint32_t op = request.code;
        const uint32_t v = request.ver;
        // Versions are 32-bit words that wrap: compared unsigned, 0xFFFFFFFF + 1 is 0.
        const uint32_t acked = static_cast<uint32_t>(spdk_acked_versions[d]);

        // Whether or not the slot has a group now: the gone holder's record goes as soon as it may.
        spdk_gone[d].wait_over(d, page);

        auto found = dgs.find(static_cast<int32_t>(d));
        if (found == dgs.end() || !found->second) {
            if (v != acked) {
                spdlog::debug("DG{} does not exist, ignore unexpected SPDK op: {} (ver {})", d, op, v);
                spdk_acked_versions[d] = static_cast<int32_t>(v);
                qorin_spdk_answer_request(page, d, -ENOENT, v);
            }
            continue;
        }
        auto& dg = *found->second;

        // The application that took the group over is gone when the page names none, or when the
        // process pinned at its takeover has ended, whatever pid a later one wrote: the group is
        // taken back before the later one's request is read, so its takeover finds the group free.
        if (dg.spdk_took_over &&
            (qorin_spdk_app_pid(page) == -1 || (dg.spdk_app.pid() > 0 && !dg.spdk_app.exists()))) {
            spdlog::info("DG{}: SPDK app gone. ", d);
            dg.spdk_holder_gone(spdk_gone[d]);
            gone.insert(d);
            // The engine may still run the gone application's commands. This pass's commit takes the
            // group out of service, which ends them; a later one's takeover, read at a later pass
            // once no member the engine gave up on may still write the gone one's pages, then
            // brings the group back with its queues reset, so that no completion of the gone
            // application's reaches the new one's queues.
            continue;
        }
        if (v == acked) continue;

        // The asker's pid says who asked only within its own PID namespace, which its module names
        // right after posting: a takeover read before that is left for one pass (a module that
        // names none is then taken by its pid alone).
        const uint32_t pidns = qorin_spdk_request_pidns(page, d, v);
        if (op == SPDK_DG_OP_TAKEOVER && request.data != 0 && pidns == 0 && spdk_asker_waited[d] != v) {
            spdk_asker_waited[d] = v;
            continue;
        }
        spdk_acked_versions[d] = static_cast<int32_t>(v);
        if (v != acked + 1) {
            // The application broke the protocol; it must not be able to stop the daemon.
            spdlog::error("DG{}: SPDK request version {} does not follow the handled version {}, answered {}", d, v,
                          acked, -EINVAL);
            qorin_spdk_answer_request(page, d, -EINVAL, v);
            continue;
        }

        if (op == SPDK_DG_OP_TAKEOVER) {
            spdlog::info("DG{}: SPDK app requested takeover", d);
            // The request's data, where the module put it, is the pid of the application that asked.
            if (int rc = dg.spdk_takeover(static_cast<int32_t>(request.data), pidns, &spdk_gone[d], dma_reserved);
                rc == 0)
                taken_over.insert(d);
            else
                qorin_spdk_answer_request(page, d, rc, v);
        } else if (op == SPDK_DG_OP_HANDOVER) {
            spdlog::info("DG{}: SPDK app requested handover", d);
            if (int rc = dg.spdk_handover(); rc == 0)
                released.insert(d);
            else
                qorin_spdk_answer_request(page, d, rc, v);
        } else {
            // Answered, so that the slot is free again: a request of another module version must not
            // hold up every later request of the group.
            spdlog::error("DG{}: unknown SPDK request {} (ver {}), answered {}", d, op, v, -EINVAL);
            qorin_spdk_answer_request(page, d, -EINVAL, v);
        }
    }

    if (taken_over.empty() && released.empty() && gone.empty()) return;
    // The commit revalidates the groups and switches their I/O path before the application hears.
    commit(true);
    // Their engines have stopped: from now on only members they gave up on may run gone holders'
    // commands.
    for (uint32_t d : gone) {
        if (auto found = dgs.find(static_cast<int32_t>(d)); found != dgs.end() && found->second)
            found->second->spdk_gone_engine_stopped(spdk_gone[d]);
        else
            spdk_gone[d].engine_stopped(0, page);  // no group left to say what was answered
    }
    for (uint32_t d : taken_over) {
        qorin_spdk_answer_request(page, d, 0, static_cast<uint32_t>(spdk_acked_versions[d]));
        spdlog::info("DG{}: Initialized for SPDK app", d);
    }
    for (uint32_t d : released) {
        qorin_spdk_answer_request(page, d, 0, static_cast<uint32_t>(spdk_acked_versions[d]));
        spdlog::info("DG{}: Released by SPDK app", d);
    }
}
