/*
 * Carries internal requests to a physical drive and turns their results into changes of the
 * drive's state. An entry point such as internal_read builds a request, internal_io_check decides
 * whether it runs, do_internal_io sends it, and internal_io_react judges what came back. The block
 * path gives a request a worker thread and a deadline; the kernel module path calls the module on
 * the caller's thread. Both paths are reached through runners, which remember the drive's life at
 * their making and answer with an error once it has ended. The observer seams, the zero buffer and
 * the in-flight count are shared by all drives.
 */
#include "server/pd/qorin_internal_io.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/base/run_thread.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/storage/block_device.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Alignment of the buffers handed to the platform and the step reads are rounded up to. The masks
// built from it need a power of two.
constexpr uint64_t PAGE = 4096;
constexpr auto IO_DEADLINE = std::chrono::seconds(30);
// How often a waiting caller looks at the clock: the deadline is read from the clock seam, which
// a test may move without waking anyone.
constexpr auto CLOCK_LOOK = std::chrono::milliseconds(100);

// A seam's observer and the calls of it still running. Setting another waits until no call of
// the one it replaces is inside it, so whatever that callable refers to (a test's helper on its
// stack) outlives every thread it was handed to.
template <typename Fn>
class ObserverSeam {
public:
    // Takes a reference and counts the call under the lock, then runs the callable without it, so
    // an observer that blocks holds up neither other calls nor the lock itself. With no observer
    // it returns a value-initialised result, which for the module seam is 0: let the request go
    // on.
    template <typename... Args>
    auto call(Args&&... args) {
        std::shared_ptr<Installed> now;
        {
            std::lock_guard<std::mutex> g(mutex_);
            now = current_;
            if (now) ++now->calls;
        }
        using Result = decltype(now->fn(std::forward<Args>(args)...));
        if (!now) return Result();
        // Counted out by a destructor so that an observer that throws is counted out too;
        // otherwise the next set would wait for ever.
        struct Leave {
            ObserverSeam* seam;
            Installed* in;
            ~Leave() {
                std::lock_guard<std::mutex> g(seam->mutex_);
                if (--in->calls == 0) seam->left_.notify_all();
            }
        } leave{this, now.get()};
        return now->fn(std::forward<Args>(args)...);
    }
    // The new observer is in place before the wait, so calls that start meanwhile go to it and the
    // old count can only fall. It must not be called from inside the observer it replaces: that
    // call is itself counted, and the wait would never end.
    void set(Fn fn) {
        std::unique_lock<std::mutex> g(mutex_);
        std::shared_ptr<Installed> old = std::move(current_);
        if (fn) current_ = std::make_shared<Installed>(Installed{std::move(fn), 0});
        if (old) left_.wait(g, [&] { return old->calls == 0; });
    }

private:
    struct Installed {
        Fn fn;
        int calls;
    };
    std::mutex mutex_;
    std::condition_variable left_;
    std::shared_ptr<Installed> current_;
};

ObserverSeam<BdevIoObserver> bdev_seam;
ObserverSeam<KmodIoObserver> kmod_seam;

void observe(int32_t type, uint64_t offset, uint64_t length) { bdev_seam.call(type, offset, length); }

int observe_kmod(int32_t pd_id, const qorin_internal_req& req) { return kmod_seam.call(pd_id, req); }

const char* io_word(int32_t type) { return type == QORIN_IIO_READ ? "read" : "write"; }

}  // namespace

void qorin_pd_set_bdev_io_observer(BdevIoObserver o) { bdev_seam.set(std::move(o)); }

void qorin_pd_set_kmod_io_observer(KmodIoObserver o) { kmod_seam.set(std::move(o)); }

std::atomic<void*> IOWork::zero_buf{nullptr};
std::mutex IOWork::zero_buf_mutex;
std::atomic<int> IOWork::in_flight{0};

// Runs on whichever thread drops the last reference. The count falls after the delete, so whoever
// reads 0 knows the memory of those requests is gone.
IOWork::FreeOnDestruct::~FreeOnDestruct() {
    std::free(work->bounce);
    delete work;
    IOWork::in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

// The second look under the lock keeps two first users from allocating twice. The pointer is
// stored after the memset, so a thread that sees it also sees the zeroes.
void IOWork::ensure_zero_buf() {
    std::lock_guard<std::mutex> g(zero_buf_mutex);
    if (zero_buf.load(std::memory_order_acquire) != nullptr) return;
    void* p = std::aligned_alloc(PAGE, IOWORK_ZERO_BUF_BYTES);
    if (p == nullptr) return;  // the next request tries again
    std::memset(p, 0, IOWORK_ZERO_BUF_BYTES);
    zero_buf.store(p, std::memory_order_release);
}

// Holds the mutex from before the worker starts until the first wait, so the worker cannot begin
// its copy until the caller is waiting. Each side then decides under that mutex who came first:
// done means the result counts, abandoned means the worker must leave the caller's memory alone.
int IOWork::do_io() {
    // Declared before lk so that it is destroyed after it: dropping the last reference frees the
    // mutex, which must be unlocked by then.
    auto holder = std::make_shared<FreeOnDestruct>(this);
    int result = 0;
    std::unique_lock<std::mutex> lk(mutex);
    // Write zeroes always streams the zero buffer, whatever the drive's Write Zeroes limit.
    const bool missing = (is_write_zero && zero_buf.load() == nullptr) ||
                         ((is_read || is_write) && bounce == nullptr);
    if (missing) return -ENOMEM;

    auto body = [&result, worker_holder = holder] { io_worker(&result, worker_holder); };
    std::thread worker = RunThread(body);

    const auto deadline = qorin_mono_now() + IO_DEADLINE;
    // Waits for the done flag, not for a wake-up alone: a spurious one must not read a result
    // that was never written.
    while (!done) {
        const auto now = qorin_mono_now();
        if (now >= deadline) break;
        // Sleeps for the shorter of the time left and CLOCK_LOOK, then reads the clock again: 100
        // ms with 20 s left, 40 ms with 40 ms left.
        cond.wait_for(lk, std::min<std::chrono::steady_clock::duration>(deadline - now, CLOCK_LOOK), [&] { return done; });
    }
    if (done) {
        lk.unlock();
        worker.join();
        return result;
    }
    worker.detach();
    // Set while lk is still held. Once this frame returns, result and the caller's buffer may be
    // gone, and this flag is what keeps the worker off both.
    abandoned = true;
    return -ETIMEDOUT;
}

// The platform call in the middle runs without the lock, so the caller can give up meanwhile. The
// caller's buffer and result are touched only in the locked blocks before and after it, each of
// which looks at abandoned first.
void IOWork::io_worker(int* result, std::shared_ptr<FreeOnDestruct> holder) {
    IOWork& w = *holder->work;
    {
        std::lock_guard<std::mutex> g(w.mutex);
        // The caller gave up before the worker got going, so nothing is sent to the drive at all.
        if (w.abandoned) return;
        if (w.is_write) std::memcpy(w.bounce, reinterpret_cast<const void*>(w.buf), w.length);
    }
    int rc = 0;
    if (w.is_flush) {
        observe(QORIN_IIO_FLUSH, w.offset, w.length);
        rc = qorin_os_scsi_flush(w.dev_path);
    } else if (w.is_discard) {
        observe(QORIN_IIO_DISCARD, w.offset, w.length);
        rc = qorin_os_scsi_discard(w.dev_path, w.offset, w.length, w.dsm_max_bytes);
    } else if (w.is_write_zero) {
        // Sends the zero buffer again and again: 5 MiB go out as 2, 2 and 1 MiB. The first failing
        // chunk ends the loop, and the chunks before it stay zeroed on the drive.
        for (uint64_t off = w.offset, left = w.length; left > 0 && rc == 0;) {
            const uint64_t chunk = std::min(left, IOWORK_ZERO_BUF_BYTES);
            observe(QORIN_IIO_WRITE_ZEROES, off, chunk);
            rc = qorin_os_scsi_io(w.dev_path, IOWork::zero_buf.load(), off, chunk, false, true);
            off += chunk;
            left -= chunk;
        }
    } else if (w.is_read) {
        observe(QORIN_IIO_READ, w.offset, w.rounded_length);
        rc = qorin_os_scsi_io(w.dev_path, w.bounce, w.offset, w.rounded_length, true, true);
    } else {
        // A write goes out with its exact length. The rest of the bounce buffer was never filled,
        // and sending it would overwrite the bytes behind the range.
        observe(QORIN_IIO_WRITE, w.offset, w.length);
        rc = qorin_os_scsi_io(w.dev_path, w.bounce, w.offset, w.length, false, false);
    }
    std::lock_guard<std::mutex> g(w.mutex);
    if (w.abandoned) return;
    // The drive was read up to a whole page, but the caller's buffer has room for length bytes
    // only.
    if (w.is_read && rc == 0) std::memcpy(reinterpret_cast<void*>(w.buf), w.bounce, w.length);
    *result = rc;
    w.done = true;
    w.cond.notify_all();
}

// Keeps a pointer to the drive, so the drive must still exist whenever the life check passes. The
// check itself reads the captured life, not the drive.
QorinPhysicalDrive::InternalIoRunner QorinPhysicalDrive::internal_io_runner() {
    return [this, life = life, mine = current_life()](qorin_internal_req& req) {
        return life->load(std::memory_order_acquire) == mine ? do_internal_io(req) : -ENODEV;
    };
}

// Copies the fields a request needs into the runner, which therefore reads nothing from the drive
// object later. Changes to those fields do not reach a runner already made.
QorinPhysicalDrive::InternalIoRunner QorinPhysicalDrive::bdev_internal_io_runner() const {
    return [dev_path = dev_path, pd_id = pd_id, guid = guid, write_zeroes_max_bytes = write_zeroes_max_bytes,
            dsm_max_bytes = dsm_max_bytes, life = life, mine = current_life()](qorin_internal_req& req) {
        // The device node may name another drive once this life is over.
        if (life->load(std::memory_order_acquire) != mine) return -ENODEV;
        // Unknown kinds are turned away before anything is allocated. internal_io_react does not
        // hold -EINVAL against the drive.
        switch (req.type) {
        case QORIN_IIO_READ:
        case QORIN_IIO_WRITE:
        case QORIN_IIO_WRITE_ZEROES:
        case QORIN_IIO_FLUSH:
        case QORIN_IIO_DISCARD:
            break;
        default:
            spdlog::error("Unknown internal req type {}", req.type);
            return -EINVAL;
        }
        // Owned by no one until do_io wraps it in its holder. The count raised here is lowered by
        // that holder's destructor, so nothing may return between here and do_io.
        auto* w = new IOWork;
        IOWork::in_flight.fetch_add(1, std::memory_order_acq_rel);
        w->is_read = req.type == QORIN_IIO_READ;
        w->is_write = req.type == QORIN_IIO_WRITE;
        w->is_write_zero = req.type == QORIN_IIO_WRITE_ZEROES;
        w->is_flush = req.type == QORIN_IIO_FLUSH;
        w->is_discard = req.type == QORIN_IIO_DISCARD;
        w->buf = req.buf;
        w->offset = req.offset;
        w->length = req.length;
        w->dev_path = dev_path;
        w->pd_id = pd_id;
        w->guid = guid;
        w->write_zeroes_max_bytes = write_zeroes_max_bytes;
        w->dsm_max_bytes = dsm_max_bytes;
        // A failed allocation is not reported here: do_io answers -ENOMEM for a write zeroes only,
        // and the other kinds go on without the buffer.
        if (IOWork::zero_buf.load(std::memory_order_acquire) == nullptr) IOWork::ensure_zero_buf();
        // Rounds up to whole pages: 512 becomes 4096, 4096 stays, 5000 becomes 8192. A length
        // within 4095 of the 64-bit limit wraps to 0, which the next line catches.
        w->rounded_length = (w->length + PAGE - 1) & ~(PAGE - 1);
        if (w->rounded_length < w->length) qorin_bugcheck("IOWork", __LINE__);
        // At least one page, so that a length of 0 still gets a buffer and a null pointer means
        // only that memory ran out.
        if (w->is_read || w->is_write) w->bounce = std::aligned_alloc(PAGE, std::max(w->rounded_length, PAGE));
        return w->do_io();
    };
}

int QorinPhysicalDrive::do_bdev_internal_io(qorin_internal_req* req) {
    const int rc = bdev_internal_io_runner()(*req);
    if (rc == -ETIMEDOUT)
        spdlog::error("PD{}: Internal IO timed-out", gen_pdid_str(pd_id, guid));
    else if (rc != 0)
        spdlog::error("PD{}: Failed to do internal IO: {}", gen_pdid_str(pd_id, guid), rc);
    return rc;
}

QorinPhysicalDrive::InternalIoRunner QorinPhysicalDrive::pci_nvme_internal_io_runner(bool write_zeroes_supported) const {
    return [handle = handle, instance = instance, pd_id = pd_id, write_zeroes_supported, life = life,
            mine = current_life()](qorin_internal_req& req) {
        // Overwrites the field in the caller's request with the instance the drive had when the
        // runner was made.
        req.instance = instance;
        // Asked before the life is judged, so an observer that blocks here can see the drive's
        // life end before the request reaches the gate.
        if (const int refused = observe_kmod(pd_id, req); refused < 0) return refused;
        // The module numbers drives by PD id: once this life is over, the number may be another
        // drive's. Judged where the handle orders its requests, so a request that waited behind
        // others is judged when its turn comes.
        const QorinKmodGate same_life = [&life, mine] { return life->load(std::memory_order_acquire) == mine; };
        return req.type == QORIN_IIO_WRITE_ZEROES && write_zeroes_supported
                   ? qorin_os_writezeros_pci_nvme(handle, &req, same_life)
                   : qorin_os_internal_io_pci_nvme(handle, &req, same_life);
    };
}

int QorinPhysicalDrive::do_pci_nvme_internal_io(qorin_internal_req& req, bool write_zeroes_supported) {
    const int rc = pci_nvme_internal_io_runner(write_zeroes_supported)(req);
    if (rc != 0) spdlog::error("PD{}: Internal IO failed, rc = {}", pdid_str, rc);
    return rc;
}

// Answers 1 to send the request, 0 to report success without sending it, or a negative errno to
// refuse it. A read answered with 0 leaves its buffer as it was, so a caller that needs the data
// must know the drive is present.
int QorinPhysicalDrive::internal_io_check(const qorin_internal_req& req) const {
    if (!ExistedPDState(state)) {
        spdlog::debug("PD{}: pd in invalid state, skip internal io", pd_id);
        return 0;
    }
    if (state == qrapi::PDS_FOREIGN && req.type != QORIN_IIO_READ) {
        spdlog::error("PD{}: do not allow write on foreign PD", pd_id);
        return -EACCES;
    }
    if (req.type != QORIN_IIO_FLUSH && req.length == 0) {
        spdlog::warn("PD{}: Internal {} size = 0", pdid_str, io_word(req.type));
        return 0;
    }
    const uint64_t meta_start = nr_sects * 512;
    // The area behind the data is 0x20000 sectors, or 64 MiB; requests may reach to its end.
    const uint64_t limit = meta_start + 0x20000ull * 512;
    // Written without adding offset and length, since that sum could wrap. With a limit of 100 and
    // a length of 30, the highest offset allowed is 70.
    if (req.length > limit || req.offset > limit - req.length) {
        spdlog::error("PD{}: Internal {} end = {} exceeds PD size = {}", pdid_str, io_word(req.type),
                      req.offset + req.length, meta_start);
        return -EOVERFLOW;
    }
    return 1;
}

// Changes the drive's state as the errno demands and hands rc back unchanged. It is meant for
// requests that were really sent, and for a drive that is not missing, as hot_removed stops on a
// missing one.
int QorinPhysicalDrive::internal_io_react(int32_t type, int rc) {
    switch (rc) {
    case 0:
        break;
    case -EBADE:
        spdlog::error("PD{}: reservation conflict, set foreign", pd_id);
        check_resv_status();
        change_flags(qrapi::PDF_FOREIGN, true);
        break;
    case -ENODATA:
        // Marked as an operator's marker would (refused, and nothing changes, when already marked);
        // a member's failed write leaves its rebuild to its group's judgement.
        if (type != QORIN_IIO_READ) {
            spdlog::error("PD{}: medium error on write. mark bad.", pdid_str);
            write_failed();
        } else {
            spdlog::error("PD{}: medium error on read. mark offline.", pdid_str);
            mark(qrapi::PDM_OFFLINE, false, false);
        }
        break;
    case -ENOMEM:
    case -EINVAL:
        // Our own failures (no buffer, a kind the path does not do): the drive is not to blame.
        break;
    // Every other negative result, a time-out included, counts as the loss of the drive. Positive
    // results pass without effect.
    default:
        if (rc < 0) {
            spdlog::error("PD{}: internal io error, do hot removed", pdid_str);
            hot_removed(PDRM_REMOVED);
        }
        break;
    }
    return rc;
}

int QorinPhysicalDrive::internal_io(qorin_internal_req* req) {
    // A skipped or refused request returns here and never reaches internal_io_react, so a bad
    // range cannot cost the drive its place.
    if (const int rc = internal_io_check(*req); rc <= 0) return rc;
    return internal_io_react(req->type, do_internal_io(*req));
}

int QorinPhysicalDrive::internal_read(void* buf, uint64_t offset, uint64_t length) {
    qorin_internal_req req{0, QORIN_IIO_READ, reinterpret_cast<uint64_t>(buf), offset, length};
    return internal_io(&req);
}

int QorinPhysicalDrive::internal_write(const void* buf, uint64_t offset, uint64_t length) {
    qorin_internal_req req{0, QORIN_IIO_WRITE, reinterpret_cast<uint64_t>(buf), offset, length};
    return internal_io(&req);
}

int QorinPhysicalDrive::internal_write_zero(uint64_t offset, uint64_t length) {
    qorin_internal_req req{0, QORIN_IIO_WRITE_ZEROES, 0, offset, length};
    return internal_io(&req);
}

int QorinPhysicalDrive::internal_write_uncor(uint64_t offset, uint64_t length) {
    qorin_internal_req req{0, QORIN_IIO_WRITE_UNCORRECTABLE, 0, offset, length};
    return internal_io(&req);
}

int QorinPhysicalDrive::internal_flush() {
    // The one-page range is there to pass the range check; the block path flushes by device path
    // alone and passes no range on.
    qorin_internal_req req{0, QORIN_IIO_FLUSH, 0, 0, PAGE};
    return internal_io(&req);
}

// Reads from the page boundary below the offset and copies out the wanted part. With 512-byte
// blocks, offset 5120 and length 512, it reads 1536 bytes from 4096 and copies the 512 bytes at
// delta 1024. If the check skips the request, buf gets the zeroes tmp was made with.
int QorinPhysicalDrive::internal_compat_read(void* buf, uint64_t offset, uint64_t length) {
    const uint64_t lba_size = uint64_t{1} << lba_shift;
    const uint64_t page_off = offset & ~(PAGE - 1);
    const uint64_t lba_off = offset & ~(lba_size - 1);
    const uint64_t delta = lba_off - page_off;
    const uint64_t read_len = delta + length;
    std::string tmp(read_len, '\0');
    qorin_internal_req req{0, QORIN_IIO_READ, reinterpret_cast<uint64_t>(tmp.data()), page_off, read_len};
    const int rc = internal_io(&req);
    if (rc != 0) {
        spdlog::error("{}: off={} size={} lba_off={} page_off={} len={} err={}", "internal_compat_read", offset,
                      length, lba_off, page_off, read_len, rc);
        return rc;
    }
    std::memcpy(buf, tmp.data() + delta, length);
    return 0;
}
