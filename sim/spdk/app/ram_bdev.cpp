// The RAM bdev module "malloc" and its JSON-RPC methods. Each thread's channel queues the I/Os it
// receives (linked through the bdev_io, so nothing is allocated per I/O) and a poller of that
// thread completes them, moving the data then, so that completions come at a later poll and a held
// I/O has not happened yet.
#include "sim/spdk/app/ram_bdev.h"

#include "sim/spdk/sim_spdk.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "spdk/string.h"
#include "spdk/thread.h"
#include "spdk/util.h"
#include "spdk/uuid.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace {

// Larger RAM bdevs would only be address space, but nothing here needs them.
constexpr uint64_t MAX_BYTES = uint64_t{1} << 40;

// One RAM bdev with its spdk_bdev embedded, so that both share one lifetime: sim_ram_bdev_create
// allocates it, and ram_destruct unmaps `mem` and deletes it. The atomics let the control
// functions steer the I/O path from other threads without a lock; the log itself needs log_lock.
struct RamBdev {
    spdk_bdev bdev{};
    std::string name;
    uint8_t* mem = nullptr;
    uint64_t bytes = 0;
    std::atomic<bool> held{false};
    std::atomic<int> fail_count[SPDK_BDEV_NUM_IO_TYPES] = {};
    std::atomic<int> fail_status[SPDK_BDEV_NUM_IO_TYPES] = {};
    std::atomic<bool> logging{false};
    std::mutex log_lock;
    std::vector<SimRamIo> log;
};

// The per-I/O context: the channel's queue entry and the status the I/O completes with, chosen
// when it arrives.
struct RamIoCtx {
    // This context lives in the bdev_io's driver_ctx, for which ram_get_ctx_size reserves the
    // room. It is valid no longer than its I/O, so nothing may touch it after
    // spdk_bdev_io_complete.
    TAILQ_ENTRY(RamIoCtx) link;
    spdk_bdev_io* io;
    int8_t status;
};

// One per SPDK thread, shared by all RAM bdevs, because their channels all come from s_io_device.
// Neighbouring queue entries can therefore belong to different bdevs.
struct RamChannel {
    TAILQ_HEAD(, RamIoCtx) queue;
    spdk_poller* poller;
};

// Its address is the key under which the channels are registered and looked up; the value is not
// used.
int s_io_device;
std::mutex s_lock;
std::map<std::string, RamBdev*, std::less<>> s_bdevs;  // under s_lock

spdk_bdev_module* ram_module();

// Runs `fn` with s_lock held. ram_destruct takes the same lock to remove the entry before it frees
// the bdev, so the bdev cannot vanish while `fn` works on it. `fn` must not call back into code
// that takes s_lock, since std::mutex is not recursive.
template <typename Fn>
bool with_bdev(const std::string& name, Fn&& fn)
{
    std::lock_guard<std::mutex> g(s_lock);
    auto it = s_bdevs.find(name);
    if (it == s_bdevs.end())
        return false;
    fn(*it->second);
    return true;
}

#if defined(__SANITIZE_THREAD__)
// A device's memory is no C++ object: I/Os on the same blocks from several threads give old or new
// words, as a drive's DMA would. ThreadSanitizer builds touch the bdev's side with relaxed atomic
// accesses, so that only races on the I/Os' own buffers are reported.
template <typename Word>
void copy_words(uint8_t* dst, const uint8_t* src, size_t n, bool to_memory)
{
    for (size_t k = 0; k < n; k += sizeof(Word)) {
        Word w;
        if (to_memory) {
            std::memcpy(&w, src + k, sizeof w);
            __atomic_store_n(reinterpret_cast<Word*>(dst + k), w, __ATOMIC_RELAXED);
        } else {
            w = __atomic_load_n(reinterpret_cast<const Word*>(src + k), __ATOMIC_RELAXED);
            std::memcpy(dst + k, &w, sizeof w);
        }
    }
}

void copy_device(uint8_t* dst, const uint8_t* src, size_t n, bool to_memory)
{
    const uint8_t* mem = to_memory ? dst : src;
    // Eight-byte accesses need an aligned address on the bdev's side and a length without
    // remainder. A 512-byte piece at byte offset 1024 is copied as 64 words, while a 6-byte piece
    // of a split buffer goes byte by byte. The I/O's own buffer may have any alignment, because
    // memcpy handles that side.
    if (reinterpret_cast<uintptr_t>(mem) % 8 == 0 && n % 8 == 0)
        copy_words<uint64_t>(dst, src, n, to_memory);
    else
        copy_words<uint8_t>(dst, src, n, to_memory);
}
#else
void copy_device(uint8_t* dst, const uint8_t* src, size_t n, bool) { std::memcpy(dst, src, n); }
#endif

// Copies between the I/O's buffers and the bdev's memory at `at`.
void transfer(spdk_bdev_io* io, uint8_t* at, bool to_memory)
{
    for (int i = 0; i < io->u.bdev.iovcnt; ++i) {
        const iovec& v = io->u.bdev.iovs[i];
        auto* buf = static_cast<uint8_t*>(v.iov_base);
        if (to_memory)
            copy_device(at, buf, v.iov_len, true);
        else
            copy_device(buf, at, v.iov_len, false);
        // The buffers are consecutive pieces of one range of the bdev: with iovecs of 512 and 3584
        // bytes, the second is copied at 512 bytes past the start.
        at += v.iov_len;
    }
}

void execute(RamBdev* rb, spdk_bdev_io* io)
{
    uint64_t off = io->u.bdev.offset_blocks * rb->bdev.blocklen;
    uint64_t len = io->u.bdev.num_blocks * rb->bdev.blocklen;
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ: transfer(io, rb->mem + off, false); break;
    case SPDK_BDEV_IO_TYPE_WRITE: transfer(io, rb->mem + off, true); break;
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES: {
        // Whole pages go back to the system, so that the memory stays sparse.
        uint64_t first = (off + 4095) / 4096 * 4096, last = (off + len) / 4096 * 4096;
        // With off 512 and len 8192, first is 4096 and last is 8192: bytes 512 to 4095 are cleared
        // by hand, the page at 4096 is dropped, and bytes 8192 to 8703 are cleared by hand. A
        // dropped page of a private anonymous mapping reads as zeros again. With len 1024 instead,
        // last is 0, no whole page lies inside, and the whole range is cleared by hand.
        if (first < last) {
            std::memset(rb->mem + off, 0, first - off);
            ::madvise(rb->mem + first, last - first, MADV_DONTNEED);
            std::memset(rb->mem + last, 0, off + len - last);
        } else {
            std::memset(rb->mem + off, 0, len);
        }
        break;
    }
    default: break;  // flush: RAM holds no cache to write back
    }
}

int ram_poll(void* arg)
{
    auto* ch = static_cast<RamChannel*>(arg);
    if (TAILQ_EMPTY(&ch->queue))
        return SPDK_POLLER_IDLE;
    // Completions may submit new I/Os to this channel: those wait for the next poll.
    TAILQ_HEAD(, RamIoCtx) ready, kept;
    TAILQ_INIT(&ready);
    TAILQ_INIT(&kept);
    TAILQ_CONCAT(&ready, &ch->queue, link);
    int done = 0;
    while (RamIoCtx* ctx = TAILQ_FIRST(&ready)) {
        // Unlinked before the completion, because the bdev_io may be freed and reused there, and
        // the context with it.
        TAILQ_REMOVE(&ready, ctx, link);
        spdk_bdev_io* io = ctx->io;
        auto* rb = static_cast<RamBdev*>(io->bdev->ctxt);
        // Tested for each I/O and not once per poll, because the queue is shared: I/Os of a held
        // bdev stay while those of other bdevs complete.
        if (rb->held.load(std::memory_order_relaxed)) {
            TAILQ_INSERT_TAIL(&kept, ctx, link);
            continue;
        }
        // An I/O that is to fail moves no data, so a write with an injected failure leaves the old
        // blocks in place.
        if (ctx->status == SPDK_BDEV_IO_STATUS_SUCCESS)
            execute(rb, io);
        spdk_bdev_io_complete(io, static_cast<spdk_bdev_io_status>(ctx->status));
        ++done;
    }
    // Held I/Os keep their place before the ones that arrived meanwhile.
    TAILQ_CONCAT(&kept, &ch->queue, link);
    TAILQ_INIT(&ch->queue);
    // If I/Os 1 and 2 were held and a completion submitted 3 during this poll, the queue is now 1,
    // 2, 3.
    TAILQ_CONCAT(&ch->queue, &kept, link);
    return done > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

void enqueue(spdk_io_channel* ch, spdk_bdev_io* io)
{
    auto* rc = static_cast<RamChannel*>(spdk_io_channel_get_ctx(ch));
    auto* ctx = reinterpret_cast<RamIoCtx*>(io->driver_ctx);
    ctx->io = io;
    TAILQ_INSERT_TAIL(&rc->queue, ctx, link);
}

// Continues ram_submit once a read has its buffer, which may be later than the submission. The
// status chosen there stands unless no buffer could be had; even then the I/O is queued, so that
// it completes from the poller like the others.
void got_buf(spdk_io_channel* ch, spdk_bdev_io* io, bool success)
{
    if (!success)
        reinterpret_cast<RamIoCtx*>(io->driver_ctx)->status = SPDK_BDEV_IO_STATUS_FAILED;
    enqueue(ch, io);
}

bool supported(spdk_bdev_io_type type)
{
    return type == SPDK_BDEV_IO_TYPE_READ || type == SPDK_BDEV_IO_TYPE_WRITE || type == SPDK_BDEV_IO_TYPE_UNMAP ||
           type == SPDK_BDEV_IO_TYPE_FLUSH || type == SPDK_BDEV_IO_TYPE_WRITE_ZEROES;
}

// Decides how the I/O will end and queues it, without moving data or completing it. Logging comes
// first, so the log also holds I/Os that are then made to fail or are held.
void ram_submit(spdk_io_channel* ch, spdk_bdev_io* io)
{
    auto* rb = static_cast<RamBdev*>(io->bdev->ctxt);
    auto type = static_cast<spdk_bdev_io_type>(io->type);
    if (rb->logging.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(rb->log_lock);
        rb->log.push_back(SimRamIo{type, io->u.bdev.offset_blocks, io->u.bdev.num_blocks});
    }
    auto* ctx = reinterpret_cast<RamIoCtx*>(io->driver_ctx);
    ctx->status = supported(type) ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED;
    if (type < SPDK_BDEV_NUM_IO_TYPES) {
        int left = rb->fail_count[type].load(std::memory_order_relaxed);
        // Threads may submit to the same bdev at once, so each failure is claimed by
        // compare-and-swap: with a count of 2 and three racing writes, two fail and one succeeds.
        // A lost exchange reloads `left`, and the loop ends when the others have used up the
        // count.
        while (left > 0) {
            if (rb->fail_count[type].compare_exchange_weak(left, left - 1)) {
                ctx->status = static_cast<int8_t>(rb->fail_status[type].load());
                break;
            }
        }
    }
    // A read may arrive without a buffer, which the bdev layer then supplies through got_buf. A
    // read already due to fail needs none, since execute is skipped for it.
    if (type == SPDK_BDEV_IO_TYPE_READ && ctx->status == SPDK_BDEV_IO_STATUS_SUCCESS &&
        (io->u.bdev.iovcnt == 0 || io->u.bdev.iovs[0].iov_base == nullptr)) {
        spdk_bdev_io_get_buf(io, got_buf, io->u.bdev.num_blocks * rb->bdev.blocklen);
        return;
    }
    enqueue(ch, io);
}

bool ram_io_type_supported(void*, spdk_bdev_io_type type) { return supported(type); }

spdk_io_channel* ram_get_io_channel(void*) { return spdk_get_io_channel(&s_io_device); }

// The map entry goes first, under the lock, so that the control functions can no longer find the
// bdev when its memory is unmapped. Returning 0 tells the bdev layer that the destruction is
// complete.
int ram_destruct(void* ctx)
{
    auto* rb = static_cast<RamBdev*>(ctx);
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_bdevs.erase(rb->name);
    }
    ::munmap(rb->mem, rb->bytes);
    delete rb;
    return 0;
}

// Writes the call that would create this bdev again. The parameter names have to match
// s_create_decoders, because replaying the call goes through rpc_bdev_malloc_create. Writing the
// UUID lets the bdev keep its identity across a replay.
void ram_write_config_json(spdk_bdev* bdev, spdk_json_write_ctx* w)
{
    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof uuid, &bdev->uuid);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "method", "bdev_malloc_create");
    spdk_json_write_named_object_begin(w, "params");
    spdk_json_write_named_string(w, "name", bdev->name);
    spdk_json_write_named_uint64(w, "num_blocks", bdev->blockcnt);
    spdk_json_write_named_uint32(w, "block_size", bdev->blocklen);
    spdk_json_write_named_string(w, "uuid", uuid);
    spdk_json_write_named_uint32(w, "optimal_io_boundary", bdev->optimal_io_boundary);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
}

const spdk_bdev_fn_table s_fn_table = {
    .destruct = ram_destruct,
    .submit_request = ram_submit,
    .io_type_supported = ram_io_type_supported,
    .get_io_channel = ram_get_io_channel,
    .dump_info_json = nullptr,
    .write_config_json = ram_write_config_json,
    .get_spin_time = nullptr,
    .get_module_ctx = nullptr,
    .dump_device_stat_json = nullptr,
    .reset_device_stat = nullptr,
};

int channel_create(void*, void* ctx)
{
    auto* ch = static_cast<RamChannel*>(ctx);
    TAILQ_INIT(&ch->queue);
    // A period of 0 runs the poller at each iteration of the thread. Nothing else completes queued
    // I/Os, so a channel without a poller is refused.
    ch->poller = spdk_poller_register_named(ram_poll, ch, 0, "ram_bdev_poll");
    return ch->poller != nullptr ? 0 : -ENOMEM;
}

void channel_destroy(void*, void* ctx)
{
    auto* ch = static_cast<RamChannel*>(ctx);
    if (!TAILQ_EMPTY(&ch->queue))
        SPDK_ERRLOG("RAM bdev channel destroyed with I/Os still held\n");
    spdk_poller_unregister(&ch->poller);
}

int ram_init()
{
    spdk_io_device_register(&s_io_device, channel_create, channel_destroy, sizeof(RamChannel), "bdev_malloc");
    return 0;
}

void ram_fini()
{
    // Unregistering an I/O device finishes asynchronously, once its channels are gone. The module
    // therefore sets async_fini and reports the end of its shutdown from this callback; without
    // that report the bdev subsystem would keep waiting.
    spdk_io_device_unregister(&s_io_device, [](void*) { spdk_bdev_module_fini_done(); });
}

int ram_get_ctx_size() { return sizeof(RamIoCtx); }

spdk_bdev_module s_module = {
    .module_init = ram_init,
    .init_complete = nullptr,
    .fini_start = nullptr,
    .module_fini = ram_fini,
    .config_json = nullptr,  // each bdev writes its own call
    .name = "malloc",
    .get_ctx_size = ram_get_ctx_size,
    .examine_config = nullptr,
    .examine_disk = nullptr,
    .async_init = false,
    .async_fini = true,
    .async_fini_start = false,
};

spdk_bdev_module* ram_module() { return &s_module; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 36-character text form (8-4-4-4-12 hex digits).
bool parse_uuid(const std::string& text, spdk_uuid* out)
{
    if (text.size() != 36)
        return false;
    size_t b = 0;
    // The dashes split the text into groups of even length, so `i` stands at the start of a digit
    // pair whenever two digits are read, and i + 1 stays within the 36 characters. The 32 digits
    // fill the 16 raw bytes in order: "1f" gives 1 << 4 | 15, which is 31. After a failure `out`
    // may be partly written.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != '-')
                return false;
            continue;
        }
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->u.raw[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

// JSON-RPC: bdev_malloc_create and bdev_malloc_delete.
struct RpcCreate {
    char* name;
    uint64_t num_blocks;
    uint32_t block_size;
    char* uuid;
    uint32_t optimal_io_boundary;
};

// The last field marks an optional member. A missing uuid or optimal_io_boundary keeps the null or
// 0 that the handler's `req{}` gave it.
const spdk_json_object_decoder s_create_decoders[] = {
    {"name", offsetof(RpcCreate, name), spdk_json_decode_string, false},
    {"num_blocks", offsetof(RpcCreate, num_blocks), spdk_json_decode_uint64, false},
    {"block_size", offsetof(RpcCreate, block_size), spdk_json_decode_uint32, false},
    {"uuid", offsetof(RpcCreate, uuid), spdk_json_decode_string, true},
    {"optimal_io_boundary", offsetof(RpcCreate, optimal_io_boundary), spdk_json_decode_uint32, true},
};

void rpc_bdev_malloc_create(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    RpcCreate req{};
    if (spdk_json_decode_object(params, s_create_decoders, std::size(s_create_decoders), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
    } else {
        SimRamBdevOptions o;
        o.name = req.name;
        o.num_blocks = req.num_blocks;
        o.block_size = req.block_size;
        o.uuid = req.uuid != nullptr ? req.uuid : "";
        o.optimal_io_boundary = req.optimal_io_boundary;
        int rc = sim_ram_bdev_create(o);
        if (rc == 0) {
            spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
            spdk_json_write_string(w, req.name);
            spdk_jsonrpc_end_result(request, w);
        } else {
            spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
        }
    }
    // Freed on success and failure alike: decoding can fail after a string was already allocated,
    // and free accepts the null of a member that was not decoded.
    std::free(req.name);
    std::free(req.uuid);
}
SPDK_RPC_REGISTER("bdev_malloc_create", rpc_bdev_malloc_create, SPDK_RPC_RUNTIME)

struct RpcDelete {
    char* name;
};

const spdk_json_object_decoder s_delete_decoders[] = {
    {"name", offsetof(RpcDelete, name), spdk_json_decode_string, false},
};

void rpc_bdev_malloc_delete_cb(void* arg, int rc)
{
    auto* request = static_cast<spdk_jsonrpc_request*>(arg);
    if (rc == 0)
        spdk_jsonrpc_send_bool_response(request, true);
    else
        spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
}

// The request must be answered exactly once. A non-zero return means that the unregistration did
// not start, and the error is sent here; after a 0 the answer is left to
// rpc_bdev_malloc_delete_cb.
void rpc_bdev_malloc_delete(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    RpcDelete req{};
    if (spdk_json_decode_object(params, s_delete_decoders, std::size(s_delete_decoders), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
    } else if (int rc = sim_ram_bdev_delete(req.name, rpc_bdev_malloc_delete_cb, request); rc != 0) {
        spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
    }
    std::free(req.name);
}
SPDK_RPC_REGISTER("bdev_malloc_delete", rpc_bdev_malloc_delete, SPDK_RPC_RUNTIME)

}  // namespace

SPDK_BDEV_MODULE_REGISTER(malloc, &s_module)

int sim_ram_bdev_create(const SimRamBdevOptions& o)
{
    spdk_uuid uuid{};
    const char* bad = nullptr;
    // The order matters: block_size is checked before it divides MAX_BYTES. Dividing the limit,
    // rather than multiplying the options, cannot overflow: with 512-byte blocks, 2147483648
    // blocks are accepted and one more is refused.
    if (o.name.empty())
        bad = "a name is needed";
    else if (o.block_size != 512 && o.block_size != 4096)
        bad = "block_size must be 512 or 4096";
    else if (o.num_blocks == 0 || o.num_blocks > MAX_BYTES / o.block_size)
        bad = "num_blocks must be 1 or more and the size at most 1 TiB";
    else if (!o.uuid.empty() && !parse_uuid(o.uuid, &uuid))
        bad = "uuid is no UUID";
    if (bad != nullptr) {
        SPDK_ERRLOG("RAM bdev %s: %s\n", o.name.c_str(), bad);
        return -EINVAL;
    }
    auto* rb = new RamBdev;
    rb->name = o.name;
    rb->bytes = o.num_blocks * o.block_size;
    // Anonymous pages read as zeros and are backed by memory when first written, so a large bdev
    // costs little until it is filled.
    void* mem = ::mmap(nullptr, rb->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        SPDK_ERRLOG("RAM bdev %s: no memory for %lu bytes\n", o.name.c_str(), static_cast<unsigned long>(rb->bytes));
        delete rb;
        return -ENOMEM;
    }
    rb->mem = static_cast<uint8_t*>(mem);
    spdk_bdev& b = rb->bdev;
    // Points into rb->name, which must therefore stay unchanged while the bdev is registered.
    b.name = rb->name.data();
    b.product_name = const_cast<char*>("Malloc disk");
    b.blocklen = o.block_size;
    b.blockcnt = o.num_blocks;
    b.write_cache = o.write_cache ? 1 : 0;
    b.optimal_io_boundary = o.optimal_io_boundary;
    b.split_on_optimal_io_boundary = o.optimal_io_boundary != 0;
    b.uuid = uuid;
    b.ctxt = rb;
    b.module = ram_module();
    b.fn_table = &s_fn_table;
    {
        // The name is tested and entered under one lock, so that two simultaneous calls cannot
        // both take it. The entry precedes the registration and is withdrawn below if that fails,
        // for example because a bdev of another module has the name.
        std::lock_guard<std::mutex> g(s_lock);
        if (s_bdevs.count(rb->name) != 0) {
            ::munmap(rb->mem, rb->bytes);
            delete rb;
            SPDK_ERRLOG("Bdev name %s already exists\n", o.name.c_str());
            return -EEXIST;
        }
        s_bdevs[rb->name] = rb;
    }
    if (int rc = spdk_bdev_register(&b); rc != 0) {
        {
            std::lock_guard<std::mutex> g(s_lock);
            s_bdevs.erase(rb->name);
        }
        ::munmap(rb->mem, rb->bytes);
        delete rb;
        return rc;
    }
    return 0;
}

// Passing the module limits the call to bdevs of this module. The memory is not freed here but in
// ram_destruct, when the bdev layer lets go of the bdev.
int sim_ram_bdev_delete(const std::string& name, spdk_bdev_unregister_cb cb, void* arg)
{
    return spdk_bdev_unregister_by_name(name.c_str(), ram_module(), cb, arg);
}

bool sim_ram_bdev_fail_next(const std::string& name, spdk_bdev_io_type type, int count, spdk_bdev_io_status status)
{
    return with_bdev(name, [&](RamBdev& rb) {
        // The status is stored before the count: an I/O that claims one of the new failures then
        // finds the status that belongs to it.
        rb.fail_status[type] = status;
        rb.fail_count[type] = count;
    });
}

bool sim_ram_bdev_refuse_next(const std::string& name, int count)
{
    return with_bdev(name, [&](RamBdev& rb) { sim_spdk_bdev_refuse_submissions(&rb.bdev, count); });
}

bool sim_ram_bdev_hold(const std::string& name, bool hold)
{
    return with_bdev(name, [&](RamBdev& rb) { rb.held = hold; });
}

bool sim_ram_bdev_corrupt(const std::string& name, uint64_t byte_offset)
{
    bool inside = false;
    bool known = with_bdev(name, [&](RamBdev& rb) {
        inside = byte_offset < rb.bytes;
        // Inverting guarantees a change whatever the byte holds: 0x0f becomes 0xf0. A second call
        // on the same offset restores it.
        if (inside)
            rb.mem[byte_offset] = static_cast<uint8_t>(~rb.mem[byte_offset]);
    });
    return known && inside;
}

bool sim_ram_bdev_log_io(const std::string& name, bool enable)
{
    return with_bdev(name, [&](RamBdev& rb) {
        std::lock_guard<std::mutex> g(rb.log_lock);
        // Cleared at the start and not at the stop, so the entries can still be read after logging
        // ends.
        if (enable)
            rb.log.clear();
        rb.logging = enable;
    });
}

std::vector<SimRamIo> sim_ram_bdev_io_log(const std::string& name)
{
    std::vector<SimRamIo> out;
    with_bdev(name, [&](RamBdev& rb) {
        std::lock_guard<std::mutex> g(rb.log_lock);
        // Copied under log_lock, because submitting threads may be appending. An unknown name
        // gives an empty list, as does a bdev that has logged nothing.
        out = rb.log;
    });
    return out;
}

uint8_t* sim_ram_bdev_memory(const std::string& name, uint64_t* bytes)
{
    uint8_t* mem = nullptr;
    with_bdev(name, [&](RamBdev& rb) {
        // The pointer is used after s_lock is released, so the caller has to keep the bdev from
        // being deleted meanwhile. For an unknown name `*bytes` is left as it was.
        mem = rb.mem;
        *bytes = rb.bytes;
    });
    return mem;
}
