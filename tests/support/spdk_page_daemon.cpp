/*
 * Plays both ends of the page that a daemon and an SPDK application share: SpdkPageDaemon the
 * daemon's, SpdkPageApp the application's with a forked child. In each direction a posting carries
 * a version and its acknowledgement repeats that version, so a posting is open while the two
 * differ. The test calls poll() to take in and answer requests, and posts operations to the
 * application. The child answers those in a loop of its own and reports each through a pipe, which
 * seen() and catch_up() read. Data that goes with a posting or an answer is written to the page
 * before it.
 */
#include "tests/support/spdk_page_daemon.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_spdk_page.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

// Release order: a reader that acquires the new value also sees what was written before it.
void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

}  // namespace

// Keeps a share of the handle, since the destructor needs it to unmap the page.
SpdkPageDaemon::SpdkPageDaemon(std::shared_ptr<QorinHandle> server, int32_t pid) : server_(std::move(server))
{
    page_ = qorin_spdk_map_page(server_);
    qorin_spdk_page_reset(page_, pid);
}

SpdkPageDaemon::~SpdkPageDaemon()
{
    qorin_spdk_unmap_page(server_, page_);
}

void SpdkPageDaemon::answer(uint32_t d, int32_t status, uint32_t ver)
{
    qorin_spdk_answer_request(page_, d, status, ver);
}

// Makes one pass over the groups and returns how many requests it answered, not how many arrived.
// A new request starts with `polls` 0 and each later pass adds one: with a delay of 2 it is
// answered in the third call, with 0 in the call that finds it.
int SpdkPageDaemon::poll()
{
    int answers = 0;
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
        const QorinSpdkPost request = qorin_spdk_request(page_, d);
        const uint32_t ver = request.ver;
        const uint32_t code = request.code;
        Pending& p = pending_[d];
        if (ver != handled_[d]) {
            // Versions must go up by one: 5 followed by 7 counts as an error, yet request 7 is
            // still handled.
            if (ver != handled_[d] + 1)
                ++protocol_errors_;
            handled_[d] = ver;
            requests_.emplace_back(d, code);
            // Replaces a request still waiting, which then gets no answer of its own. With `never`
            // set the request is recorded but not left waiting.
            p = Pending{ver, code, request.data, 0, !answers_[d].never};
        } else if (p.waiting) {
            ++p.polls;
        }
        if (!p.waiting || p.polls < answers_[d].delay)
            continue;
        p.waiting = false;
        int32_t status = answers_[d].status;
        const uint8_t dma_share = qorin_spdk_dma_grant(page_, d, dma_reserved_);
        // A takeover without a DMA share becomes -EBUSY only if the test asked for success; a
        // status the test chose itself stands.
        if (status == 0 && p.code == SPDK_DG_OP_TAKEOVER && dma_share == 0)
            status = -EBUSY;
        if (status == 0 && p.code == SPDK_DG_OP_TAKEOVER) {
            // The record, the share and the holder first: the module reads them once it sees the
            // answer.
            std::memcpy(&page_->dg_info[d], &records_[d], sizeof(spdk_dg_info));
            qorin_spdk_set_dma_share(page_, d, dma_share);
            // For a takeover `data` is the application's pid, as post_takeover() sends it; its PID
            // namespace is looked up for the same request version.
            qorin_spdk_set_holder(page_, d, {p.data, qorin_spdk_request_pidns(page_, d, p.ver)});
            took_over_[d] = true;
        } else if (status == 0 && p.code == SPDK_DG_OP_HANDOVER) {
            // Marks the record as holding no group before the holder and the share are given up;
            // its other fields keep their values.
            __atomic_store_n(&page_->dg_info[d].dg_id, uint16_t{SPDK_DG_INFO_NO_DG}, __ATOMIC_RELEASE);
            qorin_spdk_set_holder(page_, d, {});
            qorin_spdk_set_dma_share(page_, d, 0);
            took_over_[d] = false;
        }
        // Answers the version taken in above, so a request posted meanwhile is left for the next
        // pass.
        answer(d, status, p.ver);
        ++answers;
    }
    return answers;
}

bool SpdkPageDaemon::resume(uint32_t d, uint32_t data, std::optional<uint16_t> flags)
{
    // Checked here as well as in post(), because the record must not change while the application
    // may still be reading it for the previous operation. The same holds for create_vd() and
    // delete_vd().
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
    // A number beyond the table leaves the record alone but is still posted, so the application
    // can be shown an invalid VD.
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
    // Clears the slot before posting, so the application finds size 0 when it sees the operation.
    if (vd < SPDK_DG_MAX_VDS) {
        page_->dg_info[d].vd_size[vd] = 0;
        page_->dg_info[d].vd_serial[vd] = 0;
    }
    return post(d, SPDK_DG_OP_DELETE_VD, vd);
}

// Allows one open operation per group; false while the last one is unanswered or when posting
// fails.
bool SpdkPageDaemon::post(uint32_t d, uint32_t code, uint32_t data)
{
    if (!answered(d))
        return false;
    return qorin_spdk_post_op(page_, d, code, data) == 0;
}

bool SpdkPageDaemon::answered(uint32_t d) const
{
    // Equal versions also hold when nothing has been posted since start_versions_at().
    return qorin_spdk_op_ack(page_, d).acked_ver == qorin_spdk_op(page_, d).ver;
}

int32_t SpdkPageDaemon::answer_status(uint32_t d) const
{
    // Belongs to the last acknowledged operation, so it speaks for the newest one only once
    // answered() is true.
    return qorin_spdk_op_ack(page_, d).status;
}

void SpdkPageDaemon::set_pid(int32_t pid) { __atomic_store_n(&page_->server_pid, pid, __ATOMIC_RELEASE); }

// Sets each posting and its acknowledgement to the same version, so none looks open, and
// `handled_` too, or poll() would take the change for a request. Call it before an SpdkPageApp
// starts: a running child would take the new version for an operation.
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

namespace {

// Reports cross the pipe as raw bytes.
static_assert(std::is_trivially_copyable_v<SpdkPageApp::Seen>);

// Splits the time for nanosleep(): 1.5 s becomes 1 s and 500000000 ns. An interrupted sleep leaves
// the remainder in `t`, and the loop goes on with that. `d` must not be negative, since the call
// would then fail each time.
void nap(std::chrono::nanoseconds d) {
    timespec t{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
    while (::nanosleep(&t, &t) != 0) {
    }
}

// The child runs after fork() in a threaded process: system calls and plain memory only.
[[noreturn]] void app_child(spdk_ipc_page* page, const char* dev, SpdkPageApp::Answer answer, bool traced, int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, "spdk_app");
    // Makes the parent the tracer. Each step that fails has its own exit code, from 2 to 6.
    if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    // Opening the SPDK device is what puts this pid into word 1; the hello comes after it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field; the zeroed last byte ends the string.
    std::strncpy(addr.sun_path, dev, sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    char hello[sizeof(QorinKmodWireHello)];
    if (::recv(fd, hello, sizeof(hello), MSG_WAITALL) != static_cast<ssize_t>(sizeof(hello))) ::_exit(4);
    // Tells the waiting constructor that the device is open.
    if (::write(out, "k", 1) != 1) ::_exit(5);
    uint32_t last[QORIN_MAX_DG];
    // Starts from the acknowledged version, not the posted one: an operation posted since the byte
    // above is still unacknowledged and is found in the loop.
    for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) last[d] = qorin_spdk_op_ack(page, d).acked_ver;
    for (;;) {
        for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
            const QorinSpdkPost op = qorin_spdk_op(page, d);
            if (op.ver == last[d]) continue;
            // Noted even when no answer follows, so an unanswered operation is reported once and
            // not in each round.
            last[d] = op.ver;
            const spdk_dg_info& rec = page->dg_info[d];
            // Copied before the acknowledgement, after which the daemon may change the record. The
            // two last fields stay 0 when `data` is no slot number.
            SpdkPageApp::Seen seen{d, op.code, op.data, op.ver, !answer.never, rec.dg_id, rec.flags, 0, 0};
            if (op.data < SPDK_DG_MAX_VDS) {
                seen.vd_size = rec.vd_size[op.data];
                seen.vd_serial = rec.vd_serial[op.data];
            }
            if (!answer.never) {
                // The delay holds up the whole loop, so operations of other groups wait too.
                nap(answer.delay);
                qorin_spdk_ack_op(page, d, answer.status, op.ver);
            }
            // Reported after the answer: a test that has the report sees the answer in the page.
            if (::write(out, &seen, sizeof(seen)) != static_cast<ssize_t>(sizeof(seen))) ::_exit(6);
        }
        nap(std::chrono::microseconds(200));
    }
}

}  // namespace

SpdkPageApp::SpdkPageApp(spdk_ipc_page* page, const std::string& spdk_dev, Answer answer, bool traced) : page_(page) {
    int up[2];
    if (page == nullptr || ::pipe2(up, O_CLOEXEC) != 0) return;
    const std::string dev = spdk_dev;  // the child must not allocate
    pid = ::fork();
    if (pid == 0) app_child(page, dev.c_str(), answer, traced, up[1]);
    ::close(up[1]);
    // Stored before the fork result is checked, so the destructor closes the pipe even when no
    // child came up. With the parent's write end closed, a child that dies early ends the read.
    from_child_ = up[0];
    if (pid < 0) return;
    pollfd p{from_child_, POLLIN, 0};
    char ok = 0;
    // Waits at most 5 s for the child's byte; end of file leaves `ready_` false.
    ready_ = ::poll(&p, 1, 5000) == 1 && ::read(from_child_, &ok, 1) == 1 && ok == 'k';
}

SpdkPageApp::~SpdkPageApp() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid > 0 && !reaped_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
}

int SpdkPageApp::post_takeover(uint32_t d) {
    return qorin_spdk_post_request(page_, d, SPDK_DG_OP_TAKEOVER, static_cast<uint32_t>(pid), qorin_spdk_pidns_of(pid));
}

int SpdkPageApp::post_handover(uint32_t d) { return qorin_spdk_post_request(page_, d, SPDK_DG_OP_HANDOVER); }

bool SpdkPageApp::read_reports(int timeout_ms) {
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    // Takes up to 16 reports at a time; what is left stays in the pipe for the next call.
    Seen batch[16];
    const ssize_t n = ::read(from_child_, batch, sizeof(batch));
    if (n <= 0) return false;
    // Each report is one write below PIPE_BUF, so reads never split one.
    seen_.insert(seen_.end(), batch, batch + n / static_cast<ssize_t>(sizeof(Seen)));
    return true;
}

// Empties the pipe without waiting. Later calls append to the same vector, so references to its
// elements may not survive them.
const std::vector<SpdkPageApp::Seen>& SpdkPageApp::seen() {
    while (read_reports(0)) {
    }
    return seen_;
}

bool SpdkPageApp::catch_up() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        seen();
        bool done = true;
        for (uint32_t d = 0; d < QORIN_MAX_DG && done; ++d) {
            const uint32_t ver = qorin_spdk_op(page_, d).ver;
            // A group is done when its newest operation is acknowledged or, for a child that never
            // answers, reported.
            if (qorin_spdk_op_ack(page_, d).acked_ver == ver) continue;
            bool reported = false;
            for (const Seen& s : seen_) reported = reported || (s.dg == d && s.ver == ver);
            done = reported;
        }
        if (done) return true;
        if (!running() || std::chrono::steady_clock::now() >= end) return false;
        // Also serves as the pause between checks: it returns early when a report arrives.
        read_reports(10);
    }
}

bool SpdkPageApp::running() const {
    if (pid <= 0 || reaped_) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so killed_by_sigkill() can still get its status.
    // While the child runs, waitid() succeeds and `si_pid` stays 0.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A child already reaped is judged by the stored status. One still running at the deadline gives
// false and is left for the destructor.
bool SpdkPageApp::killed_by_sigkill(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!reaped_ && pid > 0) {
        if (::waitpid(pid, &status_, WNOHANG) == pid) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        nap(std::chrono::milliseconds(5));
    }
    return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

void SpdkPageApp::exit_now() {
    if (pid <= 0 || reaped_) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status_, 0);
    // Keeps the destructor from signalling the pid again; `status_` stays for killed_by_sigkill().
    reaped_ = true;
}
