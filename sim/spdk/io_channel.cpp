// I/O devices and their per-thread channels: one reference-counted channel per device and thread,
// destroyed on its own thread after the last put, and device unregistration that completes only
// once the last channel is gone.
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/log.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace qorin_spdk_sim {

std::atomic<long> g_channels{0}, g_io_devices{0};

struct IoDevice {
    void* io_device;
    spdk_io_channel_create_cb create_cb;
    spdk_io_channel_destroy_cb destroy_cb;
    uint32_t ctx_size;
    std::string name;
    long channels = 0;      // existing channels, also those being destroyed
    int for_each_count = 0;  // iterations in progress
    bool unregistered = false;
    spdk_io_device_unregister_cb unregister_cb = nullptr;
    spdk_thread* unregister_thread = nullptr;
};

}  // namespace qorin_spdk_sim

using namespace qorin_spdk_sim;

// The context follows the record at SPDK_IO_CHANNEL_STRUCT_SIZE, as spdk_io_channel_get_ctx expects.
struct spdk_io_channel {
    spdk_thread* thread;
    IoDevice* dev;
    uint32_t ref;          // users; under the runtime lock
    uint32_t destroy_ref;  // destruction messages in flight
};

struct spdk_io_channel_iter {
    void* io_device;
    IoDevice* dev;  // null when the device is unknown: no channel is visited
    spdk_channel_msg fn;
    void* ctx;
    spdk_channel_for_each_cpl cpl;
    spdk_thread* orig_thread;
    uint64_t cur_thread_id;
    spdk_io_channel* ch;
    int status;
};

namespace {

std::unordered_map<void*, IoDevice*> s_devices;  // registered devices, under the runtime lock

static_assert(sizeof(spdk_io_channel) <= SPDK_IO_CHANNEL_STRUCT_SIZE);
constexpr size_t CHANNEL_ALIGN = 64;

uint8_t* ctx_of(spdk_io_channel* ch) { return static_cast<uint8_t*>(spdk_io_channel_get_ctx(ch)); }

spdk_io_channel* find_channel(spdk_thread* t, const IoDevice* dev)
{
    for (spdk_io_channel* ch : thread_channels(t))
        if (ch->dev == dev && ch->ref > 0)
            return ch;
    return nullptr;
}

void unregister_done(void* arg)
{
    auto* dev = static_cast<IoDevice*>(arg);
    if (dev->unregister_cb != nullptr)
        dev->unregister_cb(dev->io_device);
    delete dev;
    --g_io_devices;
}

// The device's last channel is gone: its unregistration completes on the unregistering thread.
void finish_unregister(IoDevice* dev) { send_internal(dev->unregister_thread, unregister_done, dev); }

// Frees a channel that is off its thread's list or about to leave it; the device's unregistration
// completes with its last channel.
void free_channel(spdk_io_channel* ch)
{
    IoDevice* dev = ch->dev;
    bool finish;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        std::erase(thread_channels(ch->thread), ch);
        --dev->channels;
        finish = dev->unregistered && dev->channels == 0;
    }
    std::free(ch);
    --g_channels;
    if (finish)
        finish_unregister(dev);
}

void destroy_channel(void* arg)
{
    auto* ch = static_cast<spdk_io_channel*>(arg);
    Runtime& rt = runtime();
    IoDevice* dev = ch->dev;
    {
        std::lock_guard<std::mutex> g(rt.lock);
        --ch->destroy_ref;
        // Taken again before this message ran, or a later put has its own message on the way.
        if (ch->ref > 0 || ch->destroy_ref > 0)
            return;
        auto& list = thread_channels(ch->thread);
        std::erase(list, ch);
    }
    if (dev->destroy_cb != nullptr)
        dev->destroy_cb(dev->io_device, ctx_of(ch));
    free_channel(ch);
}

// The next thread after `after_id` (in id order) that holds a live channel of dev; under the lock.
spdk_thread* next_thread_with(const IoDevice* dev, uint64_t after_id)
{
    if (dev == nullptr)
        return nullptr;
    for (spdk_thread* t = next_thread_locked(after_id); t != nullptr; t = next_thread_locked(spdk_thread_get_id(t)))
        if (find_channel(t, dev) != nullptr)
            return t;
    return nullptr;
}

void call_completion(void* arg)
{
    auto* i = static_cast<spdk_io_channel_iter*>(arg);
    if (i->cpl != nullptr)
        i->cpl(i, i->status);
    if (i->dev != nullptr) {
        std::lock_guard<std::mutex> g(runtime().lock);
        --i->dev->for_each_count;
    }
    delete i;
}

void call_channel(void* arg);

// Sends the iteration on to the next thread that has a channel, or to its completion.
void continue_after(spdk_io_channel_iter* i, uint64_t after_id)
{
    spdk_thread* next;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        next = next_thread_with(i->dev, after_id);
    }
    if (next == nullptr) {
        send_internal(i->orig_thread, call_completion, i);
        return;
    }
    i->cur_thread_id = spdk_thread_get_id(next);
    send_internal(next, call_channel, i);
}

void call_channel(void* arg)
{
    auto* i = static_cast<spdk_io_channel_iter*>(arg);
    spdk_io_channel* ch;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        ch = find_channel(current_thread(), i->dev);
    }
    // Released since the iteration chose this thread: nothing to visit here.
    if (ch == nullptr) {
        continue_after(i, i->cur_thread_id);
        return;
    }
    i->ch = ch;
    i->fn(i);
}

}  // namespace

extern "C" void spdk_io_device_register(void* io_device, spdk_io_channel_create_cb create_cb,
                                        spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size, const char* name)
{
    auto* dev = new IoDevice{io_device, create_cb, destroy_cb, ctx_size, name != nullptr ? name : ""};
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        auto [it, added] = s_devices.emplace(io_device, dev);
        if (!added) {
            SPDK_ERRLOG("io_device %p already registered (old:%s new:%s)\n", io_device, it->second->name.c_str(),
                        dev->name.c_str());
            delete dev;
            return;
        }
    }
    ++g_io_devices;
}

extern "C" void spdk_io_device_unregister(void* io_device, spdk_io_device_unregister_cb unregister_cb)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "spdk_io_device_unregister off an SPDK thread");
    IoDevice* dev;
    bool now;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        auto it = s_devices.find(io_device);
        if (it == s_devices.end()) {
            SPDK_ERRLOG("io_device %p not found\n", io_device);
            return;
        }
        dev = it->second;
        if (dev->for_each_count > 0) {
            SPDK_ERRLOG("io_device %s (%p) has %d for_each calls outstanding\n", dev->name.c_str(), io_device,
                        dev->for_each_count);
            return;
        }
        s_devices.erase(it);
        dev->unregistered = true;
        dev->unregister_cb = unregister_cb;
        dev->unregister_thread = t;
        now = dev->channels == 0;
    }
    if (now)
        finish_unregister(dev);
}

extern "C" struct spdk_io_channel* spdk_get_io_channel(void* io_device)
{
    spdk_thread* t = current_thread();
    if (t == nullptr) {
        SPDK_ERRLOG("spdk_get_io_channel called off an SPDK thread\n");
        return nullptr;
    }
    Runtime& rt = runtime();
    IoDevice* dev;
    spdk_io_channel* ch;
    {
        std::lock_guard<std::mutex> g(rt.lock);
        auto it = s_devices.find(io_device);
        if (it == s_devices.end()) {
            SPDK_ERRLOG("could not find io_device %p\n", io_device);
            return nullptr;
        }
        dev = it->second;
        for (spdk_io_channel* c : thread_channels(t)) {
            // A channel whose destruction is on its way is taken back, as in SPDK.
            if (c->dev == dev) {
                ++c->ref;
                return c;
            }
        }
        size_t len = (SPDK_IO_CHANNEL_STRUCT_SIZE + dev->ctx_size + CHANNEL_ALIGN - 1) / CHANNEL_ALIGN * CHANNEL_ALIGN;
        ch = static_cast<spdk_io_channel*>(std::aligned_alloc(CHANNEL_ALIGN, len));
        if (ch != nullptr)
            std::memset(static_cast<void*>(ch), 0, len);
        if (ch == nullptr) {
            SPDK_ERRLOG("could not allocate a channel of io_device %s\n", dev->name.c_str());
            return nullptr;
        }
        ch->thread = t;
        ch->dev = dev;
        ch->ref = 1;
        thread_channels(t).push_back(ch);
        ++dev->channels;
    }
    ++g_channels;
    // Outside the lock: a constructor may take channels of other devices.
    int rc = dev->create_cb != nullptr ? dev->create_cb(io_device, ctx_of(ch)) : 0;
    if (rc == 0)
        return ch;
    free_channel(ch);
    return nullptr;
}

extern "C" void spdk_put_io_channel(struct spdk_io_channel* ch)
{
    SIM_SPDK_CHECK(ch->thread == current_thread(), "channel of io_device %s put on another thread than its own",
                   ch->dev->name.c_str());
    bool last;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        SIM_SPDK_CHECK(ch->ref > 0, "channel of io_device %s put more often than taken", ch->dev->name.c_str());
        last = --ch->ref == 0;
        if (last)
            ++ch->destroy_ref;
    }
    if (last)
        send_internal(ch->thread, destroy_channel, ch);
}

extern "C" struct spdk_io_channel* spdk_io_channel_from_ctx(void* ctx)
{
    return reinterpret_cast<spdk_io_channel*>(static_cast<uint8_t*>(ctx) - SPDK_IO_CHANNEL_STRUCT_SIZE);
}

extern "C" struct spdk_thread* spdk_io_channel_get_thread(struct spdk_io_channel* ch) { return ch->thread; }

extern "C" void* spdk_io_channel_get_io_device(struct spdk_io_channel* ch) { return ch->dev->io_device; }

extern "C" void spdk_for_each_channel(void* io_device, spdk_channel_msg fn, void* ctx, spdk_channel_for_each_cpl cpl)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "spdk_for_each_channel off an SPDK thread");
    auto* i = new spdk_io_channel_iter{io_device, nullptr, fn, ctx, cpl, t, 0, nullptr, 0};
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        auto it = s_devices.find(io_device);
        if (it != s_devices.end()) {
            i->dev = it->second;
            ++i->dev->for_each_count;
        }
    }
    continue_after(i, 0);
}

extern "C" void spdk_for_each_channel_continue(struct spdk_io_channel_iter* i, int status)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr && spdk_thread_get_id(t) == i->cur_thread_id,
                   "spdk_for_each_channel_continue on another thread than the visited channel's");
    i->ch = nullptr;
    if (status != 0) {
        i->status = status;
        send_internal(i->orig_thread, call_completion, i);
        return;
    }
    continue_after(i, i->cur_thread_id);
}

extern "C" void* spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter* i) { return i->io_device; }

extern "C" struct spdk_io_channel* spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter* i) { return i->ch; }

extern "C" void* spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter* i) { return i->ctx; }
