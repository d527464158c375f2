// The one-line writer to the file-only logger and the SIGUSR2 queue dump.
#include "core/core_process.h"
#include "core/nvme_qp.h"
#include "core/qorin_core.h"

#include <cstdio>
#include <string>

std::shared_ptr<spdlog::logger> logger_file_only;
QorinCore* s_core = nullptr;

void qorin_core_logf_info(std::string text) {
    std::shared_ptr<spdlog::logger> l = logger_file_only;
    if (l && l->should_log(spdlog::level::info)) l->info("{}", text);
}

namespace {

// Lists one owner's queues, folding runs of never-initialised descriptors into one line.
void print_queue_set(const char* title, const char* tag, int owner, int queues, int first_index) {
    std::printf("%s %d:\n", title, owner);
    int run_start = 0;
    for (int qid = 1; qid <= queues + 1; ++qid) {
        bool not_ready = qid <= queues && host_nvme_qps[first_index + qid - 1].sq_db_h == ~0ull;
        if (not_ready) {
            if (run_start == 0) run_start = qid;
            continue;
        }
        if (run_start != 0) {
            std::printf("\t%s %d Queue %d~%d not ready\n", tag, owner, run_start, qid - 1);
            run_start = 0;
        }
        if (qid <= queues) std::printf("\t%s %d Queue %d:\n", tag, owner, qid);
    }
}

}  // namespace

void print_qps() {
    for (int p = 0; p < 32; ++p) print_queue_set("Physical Drive", "PD", p, 64, qorin_pd_qp_index(p, 1));
    for (int d = 0; d < 8; ++d) print_queue_set("Drive Group", "DG", d, 128, qorin_dg_qp_index(d, 1));
    std::fflush(stdout);
}
