// The stand-in's bdev I/O path: per-thread bdev channels over the module's channel, bdev_ios from a
// preallocated pool through per-thread caches, the io_wait queue, splits at the optimal I/O
// boundary, data buffers for spdk_bdev_io_get_buf, NOMEM retries and completions.
#include "sim/spdk/bdev_internal.h"
#include "spdk/bdev_module.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

using namespace qorin_spdk_sim;

namespace {

// Buffers of one split child; a boundary segment spread over more of the parent's buffers fails.
constexpr int CHILD_IOVS = 32;
constexpr uint64_t NOMEM_RETRY_US = 1000;

// Forward declaration, because MgmtChannel and BdevChannel hold lists of headers that are defined
// after them.
struct IoHeader;

// Per-thread state shared by the channels of all bdevs on that thread. Cache and io_wait are
// touched on the owning thread alone, so they need no lock; only the exchange with the shared pool
// takes s_pool_lock.
struct MgmtChannel {
    IoHeader* cache = nullptr;
    uint32_t cache_count = 0;
    TAILQ_HEAD(, spdk_bdev_io_wait_entry) io_wait;
    // An injected -ENOMEM was given on this thread: waiters are accepted, and called back by the
    // relief message at the thread's next iteration.
    bool starved = false;
    // Keeps at most one relief message on its way per thread, however many submissions are refused
    // before it runs.
    bool relief_posted = false;
};

// One bdev on one thread. Its counters and NOMEM list are changed on that thread only, which
// spdk_bdev_io_complete and submit_blocks check, so they are plain fields.
struct BdevChannel {
    BdevRecord* rec;
    spdk_io_channel* module_ch = nullptr;
    spdk_io_channel* mgmt_ch = nullptr;
    MgmtChannel* mgmt = nullptr;
    long outstanding = 0;  // submitted to the module and not completed
    // First-in, first-out list through next_nomem of I/Os the module answered with NOMEM. They are
    // not counted in outstanding while they sit here.
    IoHeader* nomem_head = nullptr;
    IoHeader* nomem_tail = nullptr;
    spdk_poller* nomem_poller = nullptr;
};

// The runtime's part of a bdev_io; the spdk_bdev_io and the module's context follow it.
struct IoHeader {
    // Links the header into either a thread's cache or the shared free list, never both; it means
    // nothing while the bdev_io is in use.
    IoHeader* next_free;
    IoHeader* next_nomem;
    // Link of the queue for data buffers, which spans threads and is therefore guarded by
    // s_pool_lock.
    IoHeader* next_buf_wait;
    // Set while the header lies in a cache or the pool, so that spdk_bdev_free_io can catch a
    // second free.
    bool freed;
    BdevChannel* ch;
    spdk_thread* thread;
    spdk_bdev_io_completion_cb cb;
    void* cb_arg;
    // True while submit or split_after_buf is still on the stack for this I/O. finish then
    // delivers by message, because a direct callback could free the header those functions still
    // write to.
    bool in_submit;
    // Data buffer from the pool, and the caller's buffers while it serves as bounce buffer.
    void* buf;
    bool bounce;
    iovec* orig_iovs;
    int orig_iovcnt;
    spdk_bdev_io_get_buf_cb get_buf_cb;
    // Length asked of spdk_bdev_io_get_buf. It is kept here because the buffer may be assigned
    // later, by another thread that returns one.
    uint64_t buf_len;
    // Splitting: a child's parent, and the parent's progress.
    IoHeader* parent;
    // Next block to hand to a child; together with split_remaining it describes the part of the
    // request not yet submitted.
    uint64_t split_offset;
    uint64_t split_remaining;
    uint32_t children;
    bool split_failed;
    // Cursor into the parent's buffers: index of the current one, and in split_iov_off the bytes
    // of it already given to children.
    int split_iov;
    size_t split_iov_off;
    // Embedded in the parent so that waiting for a bdev_io needs no allocation, which could itself
    // fail.
    spdk_bdev_io_wait_entry split_wait;
    iovec child_iovs[CHILD_IOVS];
};

// Size of the header rounded up to a multiple of 64, so that the spdk_bdev_io behind it keeps the
// 64-byte alignment of the element. A header of 700 bytes would give (700 + 63) / 64 * 64 = 704.
constexpr size_t HEADER_SIZE = (sizeof(IoHeader) + 63) / 64 * 64;

// io_of and hdr_of are inverses by fixed offset. They hold only for bdev_ios carved from s_io_mem;
// a spdk_bdev_io made anywhere else has no header in front of it.
spdk_bdev_io* io_of(IoHeader* h) { return reinterpret_cast<spdk_bdev_io*>(reinterpret_cast<uint8_t*>(h) + HEADER_SIZE); }
IoHeader* hdr_of(spdk_bdev_io* io) { return reinterpret_cast<IoHeader*>(reinterpret_cast<uint8_t*>(io) - HEADER_SIZE); }

// Pools, made at the subsystem's start.
std::mutex s_pool_lock;
// One block holding all bdev_ios; the lists only link its elements, so nothing is freed singly.
uint8_t* s_io_mem = nullptr;
uint32_t s_io_count = 0;
IoHeader* s_io_free = nullptr;  // under s_pool_lock
uint32_t s_cache_size = 0;
uint8_t* s_buf_mem = nullptr;
uint32_t s_buf_size = 0;
std::vector<void*> s_buf_free;          // under s_pool_lock
IoHeader* s_buf_wait_head = nullptr;    // under s_pool_lock
IoHeader* s_buf_wait_tail = nullptr;
bool s_shortage = false;                // under s_pool_lock
int s_mgmt_device;                      // its address names the per-thread state's I/O device
std::function<void()> s_stop_done;

// Takes a bdev_io from the thread's cache, then from the shared pool, or returns null. The cache
// needs no check for waiters, since give_io and relief call them when the cache has something to
// take. The content is stale until prepare has run.
IoHeader* take_io(MgmtChannel* m)
{
    IoHeader* h = nullptr;
    if (m->cache != nullptr) {
        h = m->cache;
        m->cache = h->next_free;
        --m->cache_count;
    } else if (TAILQ_EMPTY(&m->io_wait)) {
        // Waiters of this thread come first: no new I/O overtakes them.
        std::lock_guard<std::mutex> g(s_pool_lock);
        h = s_io_free;
        if (h != nullptr)
            s_io_free = h->next_free;
    }
    if (h != nullptr) {
        h->freed = false;
        // Counts bdev_ios in use, split children included; those resting in a cache are not
        // counted.
        ++g_bdev_ios;
    }
    return h;
}

// Returns a bdev_io to the cache, or to the shared pool when the cache is full. Filling the cache
// also runs this thread's waiters, so arbitrary caller code, including new submissions, can run
// before this returns; callers must be finished with h.
void give_io(MgmtChannel* m, IoHeader* h)
{
    h->freed = true;
    --g_bdev_ios;
    if (m->cache_count < s_cache_size) {
        h->next_free = m->cache;
        m->cache = h;
        ++m->cache_count;
        // Both conditions are tested anew after each callback: a waiter that submits uses up a
        // cached bdev_io and may end the loop, one that does not leaves it for the next waiter.
        while (m->cache_count > 0 && !TAILQ_EMPTY(&m->io_wait)) {
            spdk_bdev_io_wait_entry* e = TAILQ_FIRST(&m->io_wait);
            // Unlinked before the call, so that the callback may queue the same entry again.
            TAILQ_REMOVE(&m->io_wait, e, link);
            e->cb_fn(e->cb_arg);
        }
        return;
    }
    std::lock_guard<std::mutex> g(s_pool_lock);
    h->next_free = s_io_free;
    s_io_free = h;
}

// The end of an injected shortage: the waiters run while bdev_ios can be had, until one of them is
// refused again.
void relief(void* arg)
{
    auto* m = static_cast<MgmtChannel*>(arg);
    // Cleared before the waiters run, so that a refusal met inside one of them can post the next
    // relief message.
    m->relief_posted = false;
    m->starved = false;
    while (!m->starved && m->cache_count > 0 && !TAILQ_EMPTY(&m->io_wait)) {
        spdk_bdev_io_wait_entry* e = TAILQ_FIRST(&m->io_wait);
        TAILQ_REMOVE(&m->io_wait, e, link);
        e->cb_fn(e->cb_arg);
    }
}

// Uses up one injected refusal, if any is left. With a count of 2 the first two submissions are
// refused and the third goes through, whichever threads they come from.
bool refuse_injected(BdevRecord* rec, MgmtChannel* m)
{
    int left = rec->refuse_submissions.load(std::memory_order_relaxed);
    while (left > 0) {
        // On failure the exchange reloads left, so the loop tests the current count again and two
        // threads cannot use up the same refusal.
        if (rec->refuse_submissions.compare_exchange_weak(left, left - 1)) {
            m->starved = true;
            if (!m->relief_posted) {
                m->relief_posted = true;
                send_internal(current_thread(), relief, m);
            }
            return true;
        }
    }
    return false;
}

// Sets up a thread's state and fills its cache from the pool. If the pool runs low the cache
// starts smaller or empty, which is not an error; take_io then falls back to the pool.
int mgmt_create(void*, void* ctx)
{
    auto* m = new (ctx) MgmtChannel;
    TAILQ_INIT(&m->io_wait);
    std::lock_guard<std::mutex> g(s_pool_lock);
    while (m->cache_count < s_cache_size && s_io_free != nullptr) {
        IoHeader* h = s_io_free;
        s_io_free = h->next_free;
        h->next_free = m->cache;
        m->cache = h;
        ++m->cache_count;
    }
    return 0;
}

// Gives the whole cache back to the pool for other threads. A waiter left in the queue would never
// be called, hence the check.
void mgmt_destroy(void*, void* ctx)
{
    auto* m = static_cast<MgmtChannel*>(ctx);
    SIM_SPDK_CHECK(TAILQ_EMPTY(&m->io_wait), "a thread's bdev state goes with io_wait entries queued");
    std::lock_guard<std::mutex> g(s_pool_lock);
    while (m->cache != nullptr) {
        IoHeader* h = m->cache;
        m->cache = h->next_free;
        h->next_free = s_io_free;
        s_io_free = h;
    }
    m->~MgmtChannel();
}

// Resets what an earlier use left behind. The split fields and the get_buf fields are left alone,
// as split_begin and spdk_bdev_io_get_buf set them before they are read.
void prepare(IoHeader* h, BdevChannel* ch, spdk_bdev_io_type type, uint64_t offset, uint64_t num)
{
    h->next_nomem = h->next_buf_wait = nullptr;
    h->ch = ch;
    h->thread = current_thread();
    h->cb = nullptr;
    h->cb_arg = nullptr;
    h->in_submit = false;
    h->buf = nullptr;
    h->bounce = false;
    h->parent = nullptr;
    spdk_bdev_io* io = io_of(h);
    io->bdev = ch->rec->bdev;
    io->type = static_cast<uint8_t>(type);
    io->iov = iovec{};
    io->u.bdev.iovs = nullptr;
    io->u.bdev.iovcnt = 0;
    io->u.bdev.md_buf = nullptr;
    io->u.bdev.num_blocks = num;
    io->u.bdev.offset_blocks = offset;
    // The pending state is what spdk_bdev_io_complete requires and spdk_bdev_free_io refuses.
    io->internal.status = SPDK_BDEV_IO_STATUS_PENDING;
    io->internal.error = {};
}

void submit(IoHeader* h);
void finish(IoHeader* h, spdk_bdev_io_status status);

// Submits the kept I/Os again in the order they were refused.
void retry_nomem(BdevChannel* ch)
{
    IoHeader* list = ch->nomem_head;
    // The list is detached first: an I/O refused again is appended to the new, empty list. Walking
    // the live list instead could go round for as long as the module answers NOMEM.
    ch->nomem_head = ch->nomem_tail = nullptr;
    while (list != nullptr) {
        IoHeader* h = list;
        list = h->next_nomem;
        h->next_nomem = nullptr;
        // spdk_bdev_io_complete took the I/O off the count when it was refused, and will do so
        // again on its next completion.
        ++ch->outstanding;
        submit(h);
    }
}

// A NOMEM with nothing else outstanding on the channel has no completion to wait for: it is
// retried after a millisecond instead.
int nomem_poll(void* arg)
{
    auto* ch = static_cast<BdevChannel*>(arg);
    // The poller fires once. It goes before the retry, so that finish finds nomem_poller null and
    // can register a new one if the I/O is refused again with nothing outstanding.
    spdk_poller_unregister(&ch->nomem_poller);
    retry_nomem(ch);
    return SPDK_POLLER_BUSY;
}

void complete_parent(IoHeader* p) { finish(p, p->split_failed ? SPDK_BDEV_IO_STATUS_FAILED : SPDK_BDEV_IO_STATUS_SUCCESS); }

void split_continue(IoHeader* p);
void put_buf(void* buf);

// A part has ended. One failure fails the parent and stops further parts, but the parent completes
// only when the parts already in flight are back, since they still use its buffers.
void child_done(IoHeader* c)
{
    IoHeader* p = c->parent;
    if (io_of(c)->internal.status != SPDK_BDEV_IO_STATUS_SUCCESS)
        p->split_failed = true;
    --p->children;
    // Children never pass through spdk_bdev_free_io, so a pool buffer still attached is returned
    // here.
    if (c->buf != nullptr)
        put_buf(c->buf);
    // Given back before the split goes on, so that the next part can use the same bdev_io. A
    // waiter may take it first; split_continue then finds none and queues itself.
    give_io(p->ch->mgmt, c);
    if (!p->split_failed && p->split_remaining > 0)
        split_continue(p);
    else if (p->children == 0)
        complete_parent(p);
}

void deliver(IoHeader* h)
{
    if (h->parent != nullptr) {
        child_done(h);
        return;
    }
    spdk_bdev_io* io = io_of(h);
    // From here the bdev_io is the caller's, to be released with spdk_bdev_free_io. The callback
    // may do that at once, so nothing may touch h afterwards.
    h->cb(io, io->internal.status == SPDK_BDEV_IO_STATUS_SUCCESS, h->cb_arg);
}

// The end of an I/O of the module (already taken off the channel's outstanding count) or of a
// split parent.
void finish(IoHeader* h, spdk_bdev_io_status status)
{
    BdevChannel* ch = h->ch;
    spdk_bdev_io* io = io_of(h);
    if (status == SPDK_BDEV_IO_STATUS_NOMEM) {
        // Kept, still pending for the module, and submitted again once another I/O completes.
        if (ch->nomem_tail != nullptr)
            ch->nomem_tail->next_nomem = h;
        else
            ch->nomem_head = h;
        ch->nomem_tail = h;
        // With others outstanding, their completion triggers the retry below. If two I/Os are
        // refused on an idle channel, the first registers the poller and the second only joins the
        // list.
        if (ch->outstanding == 0 && ch->nomem_poller == nullptr)
            ch->nomem_poller = spdk_poller_register_named(nomem_poll, ch, NOMEM_RETRY_US, "bdev_nomem_retry");
        return;
    }
    // Set before delivery, because deliver, child_done and spdk_bdev_free_io all read it.
    io->internal.status = static_cast<int8_t>(status);
    if (h->bounce) {
        if (status == SPDK_BDEV_IO_STATUS_SUCCESS && io->type == SPDK_BDEV_IO_TYPE_READ)
            spdk_iovcpy(&io->iov, 1, h->orig_iovs, static_cast<size_t>(h->orig_iovcnt));
        io->u.bdev.iovs = h->orig_iovs;
        io->u.bdev.iovcnt = h->orig_iovcnt;
        h->bounce = false;
        put_buf(h->buf);
        // Cleared so that spdk_bdev_free_io or child_done does not return the same buffer a second
        // time.
        h->buf = nullptr;
    }
    if (ch->nomem_head != nullptr)
        retry_nomem(ch);
    // A completion from inside submit_request reaches the caller only after its submission returned.
    if (h->in_submit)
        send_internal(h->thread, [](void* arg) { deliver(static_cast<IoHeader*>(arg)); }, h);
    else
        deliver(h);
}

// The parent's buffers from its cursor onward, `bytes` of them, as the child's vector.
bool slice(IoHeader* p, IoHeader* c, uint64_t bytes)
{
    spdk_bdev_io* pio = io_of(p);
    int n = 0;
    while (bytes > 0) {
        // Fails when the child's vector is full or the parent's buffers hold fewer bytes than the
        // request. The cursor has moved by then, which does not matter because the caller fails
        // the parent.
        if (n == CHILD_IOVS || p->split_iov >= pio->u.bdev.iovcnt)
            return false;
        const iovec& src = pio->u.bdev.iovs[p->split_iov];
        // With buffers of 4096 and 8192 bytes, a child of 6144 takes 4096 from the first and 2048
        // from the second, and the cursor stays at buffer 1, offset 2048.
        uint64_t take = std::min<uint64_t>(bytes, src.iov_len - p->split_iov_off);
        c->child_iovs[n++] = iovec{static_cast<uint8_t*>(src.iov_base) + p->split_iov_off, take};
        bytes -= take;
        p->split_iov_off += take;
        if (p->split_iov_off == src.iov_len) {
            ++p->split_iov;
            p->split_iov_off = 0;
        }
    }
    io_of(c)->u.bdev.iovs = c->child_iovs;
    io_of(c)->u.bdev.iovcnt = n;
    return true;
}

void split_resume(void* arg) { split_continue(static_cast<IoHeader*>(arg)); }

// Submits parts until the request is used up, a part fails or no bdev_io can be had. It is entered
// from split_begin, from child_done after a part has ended and from split_resume after a wait; the
// progress kept in the parent lets each go on where the last stopped.
void split_continue(IoHeader* p)
{
    spdk_bdev_io* pio = io_of(p);
    const spdk_bdev* bdev = pio->bdev;
    uint32_t boundary = bdev->optimal_io_boundary;
    while (p->split_remaining > 0 && !p->split_failed) {
        IoHeader* c = take_io(p->ch->mgmt);
        if (c == nullptr) {
            // Nothing of ours outstanding to wake us: wait for any bdev_io of this thread.
            if (p->children == 0) {
                // The entry goes straight into the queue, without the cache check of
                // spdk_bdev_queue_io_wait. If children are in flight no entry is needed, as
                // child_done calls back in here.
                p->split_wait = spdk_bdev_io_wait_entry{pio->bdev, split_resume, p, {}};
                TAILQ_INSERT_TAIL(&p->ch->mgmt->io_wait, &p->split_wait, link);
            }
            return;
        }
        // Up to the next boundary or the end. With a boundary of 8, a request of 12 blocks at
        // offset 6 becomes 2 blocks at 6, 8 blocks at 8 and 2 blocks at 16.
        uint64_t n = std::min<uint64_t>(p->split_remaining, boundary - p->split_offset % boundary);
        prepare(c, p->ch, static_cast<spdk_bdev_io_type>(pio->type), p->split_offset, n);
        c->parent = p;
        if (!slice(p, c, n * bdev->blocklen)) {
            SPDK_ERRLOG("bdev %s: a split part spans more than %d buffers\n", bdev->name, CHILD_IOVS);
            give_io(p->ch->mgmt, c);
            p->split_failed = true;
            break;
        }
        // Progress and both counts are brought up to date before submit, because completions rely
        // on them.
        p->split_offset += n;
        p->split_remaining -= n;
        ++p->children;
        ++p->ch->outstanding;
        submit(c);
    }
    // Normally parts are still in flight and the last child_done completes the parent. This is for
    // a slice that failed with none in flight.
    if (p->children == 0)
        complete_parent(p);
}

// True for a read or write that touches more than one boundary segment. Children are excluded, so
// a part is never split again.
bool needs_split(IoHeader* h)
{
    spdk_bdev_io* io = io_of(h);
    const spdk_bdev* bdev = io->bdev;
    uint64_t b = bdev->optimal_io_boundary;
    if (h->parent != nullptr || !bdev->split_on_optimal_io_boundary || b == 0 || io->u.bdev.num_blocks == 0)
        return false;
    if (io->type != SPDK_BDEV_IO_TYPE_READ && io->type != SPDK_BDEV_IO_TYPE_WRITE)
        return false;
    uint64_t first = io->u.bdev.offset_blocks;
    // Compares the segments of the first and last block. With a boundary of 8, 2 blocks at offset
    // 6 end at block 7 and stay whole, while 3 blocks end at block 8 and are split. The
    // zero-length test above keeps the subtraction from wrapping.
    return first / b != (first + io->u.bdev.num_blocks - 1) / b;
}

void split_begin(IoHeader* h)
{
    h->split_offset = io_of(h)->u.bdev.offset_blocks;
    h->split_remaining = io_of(h)->u.bdev.num_blocks;
    h->children = 0;
    h->split_failed = false;
    h->split_iov = 0;
    h->split_iov_off = 0;
    split_continue(h);
}

// Continues a split once the parent's buffer request is answered. Success arrives by message after
// submit has returned; a refusal arrives from inside submit, where in_submit is still set and
// finish defers the delivery.
void split_after_buf(spdk_io_channel*, spdk_bdev_io* io, bool success)
{
    IoHeader* h = hdr_of(io);
    if (!success) {
        finish(h, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    bool was = h->in_submit;
    // split_begin may complete the parent at once. The flag turns that into a message, so h is
    // still valid when the old value is restored.
    h->in_submit = true;
    split_begin(h);
    h->in_submit = was;
}

// Sends an I/O to the module or splits it. The caller must have counted it in outstanding already,
// for the module may complete it before submit_request returns.
void submit(IoHeader* h)
{
    h->in_submit = true;
    if (needs_split(h)) {
        // The parent itself is never the module's: only its parts count as outstanding.
        --h->ch->outstanding;
        spdk_bdev_io* io = io_of(h);
        // Without buffers the whole request gets one first, which its parts then share.
        if (io->u.bdev.iovcnt == 0 || io->u.bdev.iovs[0].iov_base == nullptr)
            spdk_bdev_io_get_buf(io, split_after_buf, io->u.bdev.num_blocks * io->bdev->blocklen);
        else
            split_begin(h);
    } else {
        const spdk_bdev* bdev = io_of(h)->bdev;
        bdev->fn_table->submit_request(h->ch->module_ch, io_of(h));
    }
    h->in_submit = false;
}

// Every buffer must start on the alignment, and every one but the last must also have a length
// that is a multiple of it. With 512, a first buffer of 1000 bytes followed by another fails,
// while a single one of 1000 bytes passes if its address fits.
bool iovs_aligned(const spdk_bdev_io* io, uint64_t align)
{
    for (int i = 0; i < io->u.bdev.iovcnt; ++i) {
        const iovec& v = io->u.bdev.iovs[i];
        if (reinterpret_cast<uintptr_t>(v.iov_base) % align != 0)
            return false;
        if (i + 1 < io->u.bdev.iovcnt && v.iov_len % align != 0)
            return false;
    }
    return true;
}

// Makes `buf` the I/O's data buffer: in place of its own misaligned buffers (a bounce buffer, the
// data copied in for a write and out at a read's completion) or as its only one.
void set_buffer(IoHeader* h, void* buf)
{
    spdk_bdev_io* io = io_of(h);
    h->buf = buf;
    if (io->u.bdev.iovcnt > 0 && io->u.bdev.iovs[0].iov_base != nullptr) {
        h->bounce = true;
        h->orig_iovs = io->u.bdev.iovs;
        h->orig_iovcnt = io->u.bdev.iovcnt;
        if (io->type == SPDK_BDEV_IO_TYPE_WRITE) {
            iovec dst{buf, h->buf_len};
            spdk_iovcpy(h->orig_iovs, static_cast<size_t>(h->orig_iovcnt), &dst, 1);
        }
    }
    io->iov = iovec{buf, h->buf_len};
    io->u.bdev.iovs = &io->iov;
    io->u.bdev.iovcnt = 1;
}

// Runs on the I/O's own thread by message, since the buffer may have been assigned on the thread
// that returned it.
void buffer_ready(void* arg)
{
    auto* h = static_cast<IoHeader*>(arg);
    h->get_buf_cb(h->ch->module_ch, io_of(h), true);
}

// Hands the waiters buffers while there are some; the pool lock is held.
std::vector<IoHeader*> serve_waiters_locked()
{
    std::vector<IoHeader*> served;
    while (!s_shortage && s_buf_wait_head != nullptr && !s_buf_free.empty()) {
        IoHeader* w = s_buf_wait_head;
        s_buf_wait_head = w->next_buf_wait;
        if (s_buf_wait_head == nullptr)
            s_buf_wait_tail = nullptr;
        set_buffer(w, s_buf_free.back());
        s_buf_free.pop_back();
        served.push_back(w);
    }
    return served;
}

// Returns a buffer and passes it straight on if someone waits. During an injected shortage buffers
// only collect in the free list.
void put_buf(void* buf)
{
    std::vector<IoHeader*> served;
    {
        std::lock_guard<std::mutex> g(s_pool_lock);
        s_buf_free.push_back(buf);
        served = serve_waiters_locked();
    }
    for (IoHeader* w : served)
        send_internal(w->thread, buffer_ready, w);
}

BdevChannel* channel_of(spdk_io_channel* ch) { return static_cast<BdevChannel*>(spdk_io_channel_get_ctx(ch)); }

// Common path of the read, write, unmap and flush entry points. A negative return means the
// callback will not run; after 0 the outcome comes through the callback, and a completion made
// during submission is deferred until that submission has returned.
int submit_blocks(spdk_bdev_desc* desc, spdk_io_channel* ch, spdk_bdev_io_type type, iovec* iov, int iovcnt, void* buf,
                  uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void* cb_arg)
{
    SIM_SPDK_CHECK(spdk_io_channel_get_thread(ch) == current_thread(), "I/O submitted on a channel of another thread");
    BdevChannel* bch = channel_of(ch);
    SIM_SPDK_CHECK(bch->rec == desc->rec, "I/O for bdev %s on a channel of bdev %s", desc->rec->name.c_str(),
                   bch->rec->name.c_str());
    const spdk_bdev* bdev = desc->rec->bdev;
    // Everything but a read needs a descriptor opened for writing, flush included.
    if (type != SPDK_BDEV_IO_TYPE_READ && !desc->write)
        return -EBADF;
    // Written without adding offset and length, which could wrap. On a bdev of 100 blocks, 2
    // blocks at offset 99 fail because 99 > 98, and so does an offset near the 64-bit limit.
    if (num_blocks > bdev->blockcnt || offset_blocks > bdev->blockcnt - num_blocks)
        return -EINVAL;
    if (type == SPDK_BDEV_IO_TYPE_UNMAP && num_blocks == 0) {
        SPDK_ERRLOG("Can't unmap 0 bytes\n");
        return -EINVAL;
    }
    // Comes after the argument checks, so an invalid request does not use up an injected refusal.
    if (refuse_injected(desc->rec, bch->mgmt))
        return -ENOMEM;
    IoHeader* h = take_io(bch->mgmt);
    if (h == nullptr)
        return -ENOMEM;
    prepare(h, bch, type, offset_blocks, num_blocks);
    spdk_bdev_io* io = io_of(h);
    // A read, write or flush with neither buffer nor vector ends up with iovcnt 0; for a read the
    // module can then ask for memory through spdk_bdev_io_get_buf. An unmap gets one entry of null
    // and length 0.
    if (buf != nullptr || type == SPDK_BDEV_IO_TYPE_UNMAP) {
        io->iov = iovec{buf, buf != nullptr ? num_blocks * bdev->blocklen : 0};
        io->u.bdev.iovs = &io->iov;
        io->u.bdev.iovcnt = 1;
    } else {
        io->u.bdev.iovs = iov;
        io->u.bdev.iovcnt = iovcnt;
    }
    // Must follow prepare, which clears both fields.
    h->cb = cb;
    h->cb_arg = cb_arg;
    ++bch->outstanding;
    submit(h);
    return 0;
}

// Last step of bdev_io_stop, run when the per-thread state's I/O device is unregistered. Until
// then threads may still return their caches into s_io_mem.
void stopped(void*)
{
    std::free(s_io_mem);
    s_io_mem = nullptr;
    dma_free_internal(s_buf_mem);
    s_buf_mem = nullptr;
    {
        std::lock_guard<std::mutex> g(s_pool_lock);
        s_io_free = nullptr;
        s_buf_free.clear();
        s_buf_wait_head = s_buf_wait_tail = nullptr;
    }
    // Moved to a local first, so that the static is already empty when done runs and may be set
    // again from there.
    auto done = std::move(s_stop_done);
    s_stop_done = nullptr;
    if (done)
        done();
}

}  // namespace

namespace qorin_spdk_sim {

std::atomic<long> g_bdev_ios{0};

int bdev_io_start(uint32_t max_ctx)
{
    const SimSpdkOptions& o = runtime().options;
    // Element size for header, spdk_bdev_io and the largest module context, rounded up to 64. This
    // keeps every element aligned and makes the total a multiple of the alignment, as
    // aligned_alloc expects.
    size_t elem = (HEADER_SIZE + sizeof(spdk_bdev_io) + max_ctx + 63) / 64 * 64;
    s_io_mem = static_cast<uint8_t*>(std::aligned_alloc(64, elem * o.bdev_io_pool_size));
    s_buf_mem = static_cast<uint8_t*>(dma_alloc_internal(size_t{o.buffer_count} * o.buffer_size, 4096));
    if (s_io_mem == nullptr || s_buf_mem == nullptr) {
        SPDK_ERRLOG("SPDK stand-in: no memory for the bdev layer's pools\n");
        std::free(s_io_mem);
        dma_free_internal(s_buf_mem);
        s_io_mem = nullptr;
        s_buf_mem = nullptr;
        return -ENOMEM;
    }
    std::lock_guard<std::mutex> g(s_pool_lock);
    s_io_count = o.bdev_io_pool_size;
    s_cache_size = o.bdev_io_cache_size;
    s_io_free = nullptr;
    // Counts down so that the element at the lowest address ends up at the head of the free list.
    for (uint32_t i = s_io_count; i-- > 0;) {
        auto* h = new (s_io_mem + i * elem) IoHeader{};
        h->next_free = s_io_free;
        s_io_free = h;
    }
    s_buf_size = o.buffer_size;
    s_buf_free.clear();
    for (uint32_t i = 0; i < o.buffer_count; ++i)
        s_buf_free.push_back(s_buf_mem + size_t{i} * o.buffer_size);
    s_shortage = false;
    // Registered after the lists are filled, because mgmt_create draws each thread's cache from
    // them.
    spdk_io_device_register(&s_mgmt_device, mgmt_create, mgmt_destroy, sizeof(MgmtChannel), "bdev_mgr");
    return 0;
}

void bdev_io_stop(std::function<void()> done)
{
    // Stored before the unregistration, as stopped takes it from there.
    s_stop_done = std::move(done);
    spdk_io_device_unregister(&s_mgmt_device, stopped);
}

// Builds a channel from the module's channel and the thread's shared state. If either cannot be
// had, what was obtained is released and -1 returned, so no half-built channel remains.
int bdev_channel_create(void* io_device, void* ctx)
{
    auto* rec = static_cast<BdevRecord*>(io_device);
    auto* ch = new (ctx) BdevChannel{rec};
    ch->module_ch = rec->bdev->fn_table->get_io_channel(rec->bdev->ctxt);
    if (ch->module_ch == nullptr) {
        SPDK_ERRLOG("Could not get io_channel for bdev %s\n", rec->name.c_str());
        ch->~BdevChannel();
        return -1;
    }
    ch->mgmt_ch = spdk_get_io_channel(&s_mgmt_device);
    if (ch->mgmt_ch == nullptr) {
        spdk_put_io_channel(ch->module_ch);
        ch->~BdevChannel();
        return -1;
    }
    ch->mgmt = static_cast<MgmtChannel*>(spdk_io_channel_get_ctx(ch->mgmt_ch));
    return 0;
}

void bdev_channel_destroy(void*, void* ctx)
{
    auto* ch = static_cast<BdevChannel*>(ctx);
    // I/Os kept after NOMEM end with the channel, as SPDK aborts them.
    while (ch->nomem_head != nullptr) {
        IoHeader* h = ch->nomem_head;
        ch->nomem_head = h->next_nomem;
        finish(h, SPDK_BDEV_IO_STATUS_ABORTED);
    }
    ch->nomem_tail = nullptr;
    // The poller's argument is this channel, so it has to go before the context is destroyed.
    spdk_poller_unregister(&ch->nomem_poller);
    spdk_put_io_channel(ch->module_ch);
    spdk_put_io_channel(ch->mgmt_ch);
    ch->~BdevChannel();
}

uint32_t bdev_channel_size() { return sizeof(BdevChannel); }

}  // namespace qorin_spdk_sim

// Switches the injected buffer shortage. Turning it on leaves buffers already handed out alone and
// makes new requests wait; turning it off serves the queue with whatever has collected meanwhile.
void sim_spdk_set_buffer_shortage(bool shortage)
{
    std::vector<IoHeader*> served;
    {
        std::lock_guard<std::mutex> g(s_pool_lock);
        s_shortage = shortage;
        served = serve_waiters_locked();
    }
    for (IoHeader* w : served)
        send_internal(w->thread, buffer_ready, w);
}

void sim_spdk_bdev_refuse_submissions(spdk_bdev* bdev, int count)
{
    BdevRecord* rec = bdev_io_device_of(bdev);
    SIM_SPDK_CHECK(rec != nullptr, "refusals injected for bdev %s, which is not registered", bdev->name);
    // Replaces the count still left instead of adding to it, so 0 ends the injection.
    rec->refuse_submissions = count;
}

extern "C" int spdk_bdev_read_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, void* buf,
                                     uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                                     void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_READ, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg);
}

extern "C" int spdk_bdev_readv_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, struct iovec* iov,
                                      int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                                      spdk_bdev_io_completion_cb cb, void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_READ, iov, iovcnt, nullptr, offset_blocks, num_blocks, cb, cb_arg);
}

extern "C" int spdk_bdev_write_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, void* buf,
                                      uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                                      void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg);
}

extern "C" int spdk_bdev_writev_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, struct iovec* iov,
                                       int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                                       spdk_bdev_io_completion_cb cb, void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, iov, iovcnt, nullptr, offset_blocks, num_blocks, cb,
                         cb_arg);
}

extern "C" int spdk_bdev_unmap_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, uint64_t offset_blocks,
                                      uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_UNMAP, nullptr, 0, nullptr, offset_blocks, num_blocks, cb, cb_arg);
}

extern "C" int spdk_bdev_flush_blocks(struct spdk_bdev_desc* desc, struct spdk_io_channel* ch, uint64_t offset_blocks,
                                      uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void* cb_arg)
{
    return submit_blocks(desc, ch, SPDK_BDEV_IO_TYPE_FLUSH, nullptr, 0, nullptr, offset_blocks, num_blocks, cb, cb_arg);
}

// Registers a callback for when this thread has a bdev_io again. The entry itself is linked, not
// copied, so it must stay valid until its callback runs.
extern "C" int spdk_bdev_queue_io_wait(struct spdk_bdev*, struct spdk_io_channel* ch,
                                       struct spdk_bdev_io_wait_entry* entry)
{
    SIM_SPDK_CHECK(spdk_io_channel_get_thread(ch) == current_thread(), "io_wait queued on a channel of another thread");
    MgmtChannel* m = channel_of(ch)->mgmt;
    // With a bdev_io in the cache the caller should simply submit, and no completion might come to
    // wake it. After an injected refusal the cache may well be full, so waiting is allowed and
    // relief does the waking.
    if (m->cache_count > 0 && !m->starved) {
        SPDK_ERRLOG("Cannot queue io_wait if spdk_bdev_io available in per_thread_cache\n");
        return -EINVAL;
    }
    TAILQ_INSERT_TAIL(&m->io_wait, entry, link);
    return 0;
}

// Ends the caller's use of a completed bdev_io, on the thread that submitted it.
extern "C" void spdk_bdev_free_io(struct spdk_bdev_io* bdev_io)
{
    IoHeader* h = hdr_of(bdev_io);
    SIM_SPDK_CHECK(!h->freed, "bdev_io %p freed twice", static_cast<void*>(bdev_io));
    SIM_SPDK_CHECK(h->thread == current_thread(), "bdev_io freed on another thread than its own");
    SIM_SPDK_CHECK(bdev_io->internal.status != SPDK_BDEV_IO_STATUS_PENDING, "freeing a bdev_io that is still pending");
    // A pool buffer that served as the I/O's only buffer stays attached until now, so the caller
    // can read its data after completion. It goes back before give_io, whose waiters may already
    // reuse h.
    if (h->buf != nullptr) {
        put_buf(h->buf);
        h->buf = nullptr;
    }
    give_io(h->ch->mgmt, h);
}

// Gives the module a usable data buffer. Suitable buffers of the caller and requests that cannot
// be met are answered before this returns; a pool buffer is announced by message.
extern "C" void spdk_bdev_io_get_buf(struct spdk_bdev_io* bdev_io, spdk_bdev_io_get_buf_cb cb, uint64_t len)
{
    IoHeader* h = hdr_of(bdev_io);
    SIM_SPDK_CHECK(h->thread == current_thread(), "spdk_bdev_io_get_buf on another thread than the I/O's");
    // The bdev states its alignment as a power of two: 9 means 512 bytes, and 0 means 1, which any
    // address meets.
    uint64_t align = uint64_t{1} << bdev_io->bdev->required_alignment;
    bool has_buffers = bdev_io->u.bdev.iovcnt > 0 && bdev_io->u.bdev.iovs[0].iov_base != nullptr;
    if (has_buffers && iovs_aligned(bdev_io, align)) {
        cb(h->ch->module_ch, bdev_io, true);
        return;
    }
    if (len > s_buf_size || align > 4096) {
        SPDK_ERRLOG("Length %lu and alignment %lu do not fit a data buffer\n", static_cast<unsigned long>(len),
                    static_cast<unsigned long>(align));
        cb(h->ch->module_ch, bdev_io, false);
        return;
    }
    h->get_buf_cb = cb;
    h->buf_len = len;
    bool ready = false;
    {
        std::lock_guard<std::mutex> g(s_pool_lock);
        // A free buffer is not taken while others wait, so that requests are served in order.
        if (!s_shortage && s_buf_wait_head == nullptr && !s_buf_free.empty()) {
            set_buffer(h, s_buf_free.back());
            s_buf_free.pop_back();
            ready = true;
        } else {
            h->next_buf_wait = nullptr;
            if (s_buf_wait_tail != nullptr)
                s_buf_wait_tail->next_buf_wait = h;
            else
                s_buf_wait_head = h;
            s_buf_wait_tail = h;
        }
    }
    // Later even when a buffer is free now, so that modules meet both orders.
    if (ready)
        send_internal(h->thread, buffer_ready, h);
}

extern "C" void spdk_bdev_io_complete(struct spdk_bdev_io* bdev_io, enum spdk_bdev_io_status status)
{
    IoHeader* h = hdr_of(bdev_io);
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(h->thread == t, "spdk_bdev_io_complete on thread %s for an I/O of thread %s",
                   t != nullptr ? spdk_thread_get_name(t) : "(none)", spdk_thread_get_name(h->thread));
    SIM_SPDK_CHECK(bdev_io->internal.status == SPDK_BDEV_IO_STATUS_PENDING, "bdev_io %p completed twice",
                   static_cast<void*>(bdev_io));
    SIM_SPDK_CHECK(status != SPDK_BDEV_IO_STATUS_PENDING, "bdev_io %p completed as pending", static_cast<void*>(bdev_io));
    // Dropped before finish, which looks for a count of zero to decide whether a refused I/O needs
    // the poller. A NOMEM leaves the status pending, so the completion after the retry passes the
    // checks above.
    --h->ch->outstanding;
    finish(h, status);
}

extern "C" void spdk_bdev_io_complete_nvme_status(struct spdk_bdev_io* bdev_io, uint32_t cdw0, int sct, int sc)
{
    // Stored before the completion, since the caller's callback may run inside it and read them.
    bdev_io->internal.error.nvme.cdw0 = cdw0;
    bdev_io->internal.error.nvme.sct = static_cast<uint8_t>(sct);
    bdev_io->internal.error.nvme.sc = static_cast<uint8_t>(sc);
    spdk_bdev_io_status status = SPDK_BDEV_IO_STATUS_NVME_ERROR;
    if (sct == 0 && sc == 0)
        status = SPDK_BDEV_IO_STATUS_SUCCESS;
    else if (sct == 0 && sc == 0x07)  // command aborted by request
        status = SPDK_BDEV_IO_STATUS_ABORTED;
    spdk_bdev_io_complete(bdev_io, status);
}

extern "C" struct spdk_thread* spdk_bdev_io_get_thread(struct spdk_bdev_io* bdev_io) { return hdr_of(bdev_io)->thread; }
