// The stand-in's bdev registry: modules in registration order, the bdev subsystem's start and stop,
// bdev registration with every module's examine, descriptors, claims, and unregistration that sends
// the remove event to every descriptor and destructs the bdev only after the last one is closed.
#include "sim/spdk/bdev_internal.h"
#include "spdk/bdev_module.h"
#include "spdk/log.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <map>
#include <random>
#include <unordered_map>

using namespace qorin_spdk_sim;

namespace {

// One per module: examine() raises `actions` before each examine call and
// spdk_bdev_module_examine_done lowers it. `init_called` lets the stop skip modules that a failed
// start never reached.
struct ModuleState {
    int actions = 0;  // examines without examine_done
    bool init_called = false;
};

// Filled by constructors at load time, before anything else runs.
std::vector<spdk_bdev_module*>& modules()
{
    // A function-local static is built on first use, so constructors in other translation units
    // can add modules whatever the order of static initialization.
    static std::vector<spdk_bdev_module*> list;
    return list;
}

// Not recursive, so module callbacks, event callbacks and visitors are called with it released:
// they may call back into functions here that take it.
std::mutex s_lock;  // the registry below
std::unordered_map<spdk_bdev_module*, ModuleState> s_modules;
// A record is found under two exact keys, its name and the lower-case text of its UUID, or under
// one when the two are equal.
std::map<std::string, BdevRecord*> s_names;  // names and UUID aliases
// A record stays here after its names are erased, until its bdev is destructed; a second
// unregister in that time finds it and gets -EBUSY.
std::vector<BdevRecord*> s_order;             // in registration order
// The sum of all `actions`, atomic so that bdev_examines_pending can read it without the lock.
std::atomic<long> s_examines{0};

// The subsystem's life; on its start and stop threads only.
bool s_started = false;
bool s_finishing = false;
bool s_fini_waiting = false;  // for bdevs that someone else is unregistering
bool s_fini_awaiting_module = false;
// Counts down from the number of modules, so the last registered stops first and the walk can
// resume where an asynchronous module interrupted it.
size_t s_fini_module = 0;
spdk_thread* s_fini_thread = nullptr;
std::function<void()> s_fini_done;

// The caller holds s_lock. Null when the bdev is not registered.
BdevRecord* find_by_bdev(const spdk_bdev* bdev)
{
    for (BdevRecord* rec : s_order)
        if (rec->bdev == bdev)
            return rec;
    return nullptr;
}

// The callback goes through post_internal rather than being called here, as spdk_bdev_unregister
// reports its errors with s_lock held.
void report_unregister(spdk_thread* thread, spdk_bdev_unregister_cb cb, void* arg, int rc)
{
    if (cb != nullptr)
        post_internal(thread, [cb, arg, rc] { cb(arg, rc); });
}

void fini_unregister_next();

// The bdev's last channel is gone: destruct, and the unregistration's callback.
void destructed(void* io_device)
{
    auto* rec = static_cast<BdevRecord*>(io_device);
    // The module may free the bdev in here, so what follows uses only the record, which has its
    // own copy of the name.
    int rc = rec->bdev->fn_table->destruct(rec->bdev->ctxt);
    // In SPDK a positive result means that the module completes the destruct later; this code
    // treats the bdev as gone once the call returns.
    SIM_SPDK_CHECK(rc <= 0, "bdev %s: asynchronous destruct is not in the stand-in", rec->name.c_str());
    if (rc < 0)
        SPDK_ERRLOG("destruct of bdev %s failed: %d\n", rec->name.c_str(), rc);
    bool resume_fini;
    {
        // The erase and the test of s_fini_waiting share one lock with fini_unregister_next, so a
        // stop either sees the shorter list or is woken below; it cannot miss the last removal.
        std::lock_guard<std::mutex> g(s_lock);
        std::erase(s_order, rec);
        resume_fini = s_fini_waiting;
        s_fini_waiting = false;
    }
    --g_bdevs;
    report_unregister(rec->unregister_thread, rec->unregister_cb, rec->unregister_arg, 0);
    delete rec;
    if (resume_fini)
        post_internal(s_fini_thread, fini_unregister_next);
}

// Removing, and the last descriptor closed: the name is free again, and once the bdev's channels
// are gone it is destructed on this thread.
void begin_destruct(BdevRecord* rec)
{
    {
        // Both keys go together. A new bdev may take the name from here on, even while this record
        // still waits in s_order for its channels to go.
        std::lock_guard<std::mutex> g(s_lock);
        s_names.erase(rec->name);
        if (rec->alias != rec->name)
            s_names.erase(rec->alias);
    }
    spdk_io_device_unregister(rec, destructed);
}

// Runs on the descriptor's thread with the reference that spdk_bdev_unregister took. If the
// descriptor was closed before this message arrived, the callback is skipped and the last
// reference frees it; otherwise spdk_bdev_close frees it later.
void remove_notify(void* arg)
{
    auto* desc = static_cast<spdk_bdev_desc*>(arg);
    bool closed, last;
    {
        std::lock_guard<std::mutex> g(s_lock);
        closed = desc->closed;
        last = --desc->refs == 0;
    }
    // Called without the lock, since the callback may close the descriptor right away. That can
    // free it, so `desc` is not touched afterwards.
    if (!closed)
        desc->event_cb(SPDK_BDEV_EVENT_REMOVE, desc->rec->bdev, desc->event_ctx);
    else if (last)
        delete desc;
}

// The caller holds s_lock and owes one spdk_bdev_close on thread `t`. A null `cb` marks a hold of
// the layer's own: unregistration does not notify it, but still waits for it to close.
spdk_bdev_desc* open_locked(BdevRecord* rec, bool write, spdk_bdev_event_cb_t cb, void* ctx, spdk_thread* t)
{
    auto* desc = new spdk_bdev_desc{rec, write, cb, ctx, t};
    rec->descs.push_back(desc);
    ++g_descs;
    return desc;
}

void examine(void* arg)
{
    auto* desc = static_cast<spdk_bdev_desc*>(arg);
    spdk_bdev* bdev = desc->rec->bdev;
    // Counted before the module is called, because it may report spdk_bdev_module_examine_done
    // from inside its callback, which checks that the count is above zero.
    auto begin_action = [](spdk_bdev_module* m) {
        std::lock_guard<std::mutex> g(s_lock);
        ++s_modules[m].actions;
        ++s_examines;
    };
    // Every module's examine_config runs before the first examine_disk, so a claim made in this
    // pass already decides who gets to read the disk in the next.
    for (spdk_bdev_module* m : modules()) {
        if (m->examine_config != nullptr) {
            begin_action(m);
            m->examine_config(bdev);
        }
    }
    for (spdk_bdev_module* m : modules()) {
        // Read afresh for each module: if the first of two modules claims the bdev in its
        // examine_disk, the second finds a claim that is not its own and is skipped.
        spdk_bdev_module* claim;
        {
            std::lock_guard<std::mutex> g(s_lock);
            claim = desc->rec->claim;
        }
        if (m->examine_disk != nullptr && (claim == nullptr || claim == m)) {
            begin_action(m);
            m->examine_disk(bdev);
        }
    }
    // Ends the hold taken at registration. If the bdev was unregistered meanwhile and no other
    // descriptor is open, this close starts its destruct.
    spdk_bdev_close(desc);
}

void finish_modules();

void fini_modules_next()
{
    while (s_fini_module > 0) {
        // Decremented before the module is called, so a re-entry goes on with the next one: with
        // three modules the indexes are 2, 1, 0.
        spdk_bdev_module* m = modules()[--s_fini_module];
        bool called;
        {
            std::lock_guard<std::mutex> g(s_lock);
            called = s_modules[m].init_called;
        }
        if (!called)
            continue;
        if (m->async_fini) {
            // Set first: the module may report its end from inside module_fini.
            s_fini_awaiting_module = true;
            if (m->module_fini != nullptr)
                m->module_fini();
            // The walk must not go on here. Either the module reports later and
            // spdk_bdev_module_fini_done resumes it, or it reported from inside module_fini and
            // the nested call has already carried the walk on.
            return;
        }
        if (m->module_fini != nullptr)
            m->module_fini();
    }
    finish_modules();
}

void finish_modules()
{
    bdev_io_stop([] {
        s_started = false;
        s_finishing = false;
        // Moved out and cleared before the call, with the flags already down, so that `done` finds
        // the subsystem stopped and may start it again.
        auto done = std::move(s_fini_done);
        s_fini_done = nullptr;
        if (done)
            done();
    });
}

// Unregisters the bdevs one at a time, unclaimed ones and the newest first, as SPDK's stop does.
void fini_unregister_next()
{
    spdk_bdev* next = nullptr;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // A claimed bdev usually serves one built on top of it, so the upper one goes first and
        // its module can release the claim. Claimed bdevs are taken only when no unclaimed one is
        // left.
        for (auto it = s_order.rbegin(); it != s_order.rend() && next == nullptr; ++it)
            if (!(*it)->removing && (*it)->claim == nullptr)
                next = (*it)->bdev;
        for (auto it = s_order.rbegin(); it != s_order.rend() && next == nullptr; ++it)
            if (!(*it)->removing)
                next = (*it)->bdev;
        // Everything left is already being removed by others. destructed() clears the flag and
        // posts this function again after each such bdev, until the list is empty.
        if (next == nullptr && !s_order.empty()) {
            s_fini_waiting = true;
            return;
        }
    }
    if (next != nullptr) {
        // The callback is the loop: the next bdev is chosen only after this one has ended. The
        // result is ignored because the list is looked at anew; one that came back -EBUSY is then
        // skipped as removing.
        spdk_bdev_unregister(
            next, [](void*, int) { fini_unregister_next(); }, nullptr);
        return;
    }
    // Reached only with an empty list, so no module is stopped while a bdev is still registered.
    s_fini_module = modules().size();
    fini_modules_next();
}

}  // namespace

namespace qorin_spdk_sim {

// The modules() list is kept, since it is filled by load-time constructors that will not run
// again.
void bdev_reset_state()
{
    std::lock_guard<std::mutex> g(s_lock);
    s_modules.clear();
    s_names.clear();
    s_order.clear();
    s_examines = 0;
    s_started = s_finishing = s_fini_waiting = s_fini_awaiting_module = false;
    s_fini_module = 0;
    s_fini_thread = nullptr;
    s_fini_done = nullptr;
}

long bdev_examines_pending() { return s_examines.load(); }

// The record doubles as the io_device that channels are opened on. Null for a bdev that is not
// registered.
BdevRecord* bdev_io_device_of(const spdk_bdev* bdev)
{
    std::lock_guard<std::mutex> g(s_lock);
    return find_by_bdev(bdev);
}

// g_bdevs falls only after the destruct. g_descs includes the layer's own holds and falls at
// close, even if the descriptor's memory waits for a pending remove message.
std::atomic<long> g_bdevs{0}, g_descs{0};

}  // namespace qorin_spdk_sim

void sim_spdk_bdev_subsystem_init(std::function<void(int rc)> done)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "the bdev subsystem starts on an SPDK thread");
    SIM_SPDK_CHECK(!s_started, "the bdev subsystem is started already");
    auto finish = [t, done](int rc) { post_internal(t, [done, rc] { done(rc); }); };
    // One size has to fit the per-I/O context of whichever module serves the I/O, so the largest
    // wins: 0, 64 and 200 give 200.
    uint32_t max_ctx = 0;
    for (spdk_bdev_module* m : modules()) {
        SIM_SPDK_CHECK(!m->async_init, "module %s: asynchronous init is not in the stand-in", m->name);
        if (m->get_ctx_size != nullptr && static_cast<uint32_t>(m->get_ctx_size()) > max_ctx)
            max_ctx = static_cast<uint32_t>(m->get_ctx_size());
    }
    if (int rc = bdev_io_start(max_ctx)) {
        finish(rc);
        return;
    }
    // Set before the modules start, because they may register bdevs from module_init and
    // spdk_bdev_register refuses while this is false.
    s_started = true;
    for (spdk_bdev_module* m : modules()) {
        {
            // Marked before the call, so a module whose init fails still gets its module_fini.
            // s_started stays set after such a failure, which lets the subsystem be stopped.
            std::lock_guard<std::mutex> g(s_lock);
            s_modules[m].init_called = true;
        }
        int rc = m->module_init != nullptr ? m->module_init() : 0;
        if (rc != 0) {
            SPDK_ERRLOG("Failed to initialize bdev module %s: %d\n", m->name, rc);
            finish(rc);
            return;
        }
    }
    // Runs only once every module has initialized; a failure above returns before any
    // init_complete.
    for (spdk_bdev_module* m : modules())
        if (m->init_complete != nullptr)
            m->init_complete();
    finish(0);
}

void sim_spdk_bdev_subsystem_fini(std::function<void()> done)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "the bdev subsystem stops on an SPDK thread");
    SIM_SPDK_CHECK(s_started && !s_finishing, "the bdev subsystem is not running");
    s_finishing = true;
    s_fini_thread = t;
    s_fini_done = std::move(done);
    // Every module hears of the stop before the first bdev is unregistered.
    for (spdk_bdev_module* m : modules())
        if (m->fini_start != nullptr)
            m->fini_start();
    fini_unregister_next();
}

// Already false during the stop, although s_started stays set until bdev_io_stop calls back.
bool sim_spdk_bdev_subsystem_running() { return s_started && !s_finishing; }

std::vector<spdk_bdev_module*> sim_spdk_bdev_modules() { return modules(); }

// Visits a snapshot: bdevs registered by `fn` are not seen, while one whose removal starts after
// the snapshot still is. `fn` runs without the lock and may unregister its bdev; the destruct then
// waits at least for the close that follows.
void sim_spdk_for_each_bdev(const std::function<void(spdk_bdev*, spdk_bdev_module*)>& fn)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "sim_spdk_for_each_bdev off an SPDK thread");
    // Each bdev is held open by a descriptor of the layer's own, so that none is destructed meanwhile.
    std::vector<spdk_bdev_desc*> held;
    {
        std::lock_guard<std::mutex> g(s_lock);
        for (BdevRecord* rec : s_order)
            if (!rec->removing)
                held.push_back(open_locked(rec, false, nullptr, nullptr, t));
    }
    for (spdk_bdev_desc* desc : held) {
        spdk_bdev_module* claim;
        {
            std::lock_guard<std::mutex> g(s_lock);
            claim = desc->rec->claim;
        }
        fn(desc->rec->bdev, claim);
        spdk_bdev_close(desc);
    }
}

// The first module of a name stays and a later one is only logged. The list has no lock, as it is
// filled at load time.
extern "C" void spdk_bdev_module_list_add(struct spdk_bdev_module* bdev_module)
{
    for (spdk_bdev_module* m : modules()) {
        if (std::string_view(m->name) == bdev_module->name) {
            SPDK_ERRLOG("ERROR: module '%s' already registered.\n", bdev_module->name);
            return;
        }
    }
    modules().push_back(bdev_module);
}

extern "C" void spdk_bdev_module_examine_done(struct spdk_bdev_module* module)
{
    std::lock_guard<std::mutex> g(s_lock);
    // A module never examined gets a fresh entry with a count of zero here, so the check catches
    // it too.
    int& actions = s_modules[module].actions;
    SIM_SPDK_CHECK(actions > 0, "module %s reports an examination that was not asked for", module->name);
    --actions;
    --s_examines;
}

// May be called on any thread. The walk continues on the stopping thread because its state has no
// lock.
extern "C" void spdk_bdev_module_fini_done(void)
{
    SIM_SPDK_CHECK(s_fini_awaiting_module, "spdk_bdev_module_fini_done without a module stopping");
    s_fini_awaiting_module = false;
    if (current_thread() == s_fini_thread)
        fini_modules_next();
    else
        post_internal(s_fini_thread, fini_modules_next);
}

extern "C" int spdk_bdev_register(struct spdk_bdev* bdev)
{
    spdk_thread* t = current_thread();
    if (t == nullptr || !s_started) {
        SPDK_ERRLOG("bdevs are registered on an SPDK thread of a started bdev subsystem\n");
        return -EINVAL;
    }
    if (bdev->name == nullptr) {
        SPDK_ERRLOG("Bdev name is NULL\n");
        return -EINVAL;
    }
    if (bdev->module == nullptr || bdev->fn_table == nullptr) {
        SPDK_ERRLOG("Bdev %s has no module or function table\n", bdev->name);
        return -EINVAL;
    }
    if (bdev->blocklen == 0) {
        SPDK_ERRLOG("Bdev %s blocklen is 0\n", bdev->name);
        return -EINVAL;
    }
    static const spdk_uuid zero{};
    if (std::memcmp(&bdev->uuid, &zero, sizeof zero) == 0) {
        // As SPDK does: a bdev without UUID gets a random one (version 4).
        std::random_device random;
        for (auto& b : bdev->uuid.u.raw)
            b = static_cast<uint8_t>(random());
        // Sets the version and variant bits and keeps the other random ones: 0xab in byte 6
        // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
        bdev->uuid.u.raw[6] = static_cast<uint8_t>((bdev->uuid.u.raw[6] & 0x0f) | 0x40);
        bdev->uuid.u.raw[8] = static_cast<uint8_t>((bdev->uuid.u.raw[8] & 0x3f) | 0x80);
    }
    if (bdev->write_unit_size == 0)
        bdev->write_unit_size = 1;
    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof uuid, &bdev->uuid);
    auto* rec = new BdevRecord{bdev, bdev->name, uuid, {}};
    spdk_bdev_desc* examining;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Both keys are checked before either is inserted, so a refused bdev leaves nothing in the
        // registry.
        if (s_names.count(rec->name) != 0) {
            SPDK_ERRLOG("Bdev name %s already exists\n", bdev->name);
            delete rec;
            return -EEXIST;
        }
        if (rec->alias != rec->name && s_names.count(rec->alias) != 0) {
            SPDK_ERRLOG("Unable to add uuid:%s alias for bdev %s\n", uuid, bdev->name);
            delete rec;
            return -EEXIST;
        }
        s_names[rec->name] = rec;
        s_names[rec->alias] = rec;
        s_order.push_back(rec);
        // Held through the examination, so that the bdev cannot be destructed meanwhile.
        examining = open_locked(rec, false, nullptr, nullptr, t);
    }
    ++g_bdevs;
    spdk_io_device_register(rec, bdev_channel_create, bdev_channel_destroy, bdev_channel_size(), bdev->name);
    // Sent to the registering thread, which opened `examining`, because examine() closes it and a
    // close on another thread fails the check.
    send_internal(t, examine, examining);
    return 0;
}

// Marks the bdev as removing, which makes new opens fail, tells the open descriptors, and leaves
// the destruct to the last close, or starts it here when none is open. `cb_fn` hears of the end or
// of an error on the calling thread.
extern "C" void spdk_bdev_unregister(struct spdk_bdev* bdev, spdk_bdev_unregister_cb cb_fn, void* cb_arg)
{
    spdk_thread* t = current_thread();
    SIM_SPDK_CHECK(t != nullptr, "spdk_bdev_unregister off an SPDK thread");
    std::vector<spdk_bdev_desc*> notify;
    BdevRecord* rec;
    bool now;
    {
        std::lock_guard<std::mutex> g(s_lock);
        rec = find_by_bdev(bdev);
        if (rec == nullptr || rec->removing) {
            SPDK_ERRLOG("bdev %s is %s\n", bdev->name, rec == nullptr ? "not registered" : "being removed already");
            report_unregister(t, cb_fn, cb_arg, rec == nullptr ? -ENODEV : -EBUSY);
            return;
        }
        rec->removing = true;
        rec->unregister_cb = cb_fn;
        rec->unregister_arg = cb_arg;
        rec->unregister_thread = t;
        for (spdk_bdev_desc* desc : rec->descs) {
            if (desc->event_cb != nullptr) {
                // Keeps the descriptor's memory alive until its message is handled, as its owner
                // may close it first.
                ++desc->refs;
                notify.push_back(desc);
            }
        }
        // Taken under the same lock as `removing`, so exactly one place starts the destruct: this
        // call if nothing is open, else the close that empties the list.
        now = rec->descs.empty();
    }
    for (spdk_bdev_desc* desc : notify)
        send_internal(desc->thread, remove_notify, desc);
    if (now)
        begin_destruct(rec);
}

// `bdev_name` may also be the UUID text. 0 means only that the request was passed on; the outcome
// arrives through `cb_fn`.
extern "C" int spdk_bdev_unregister_by_name(const char* bdev_name, struct spdk_bdev_module* module,
                                            spdk_bdev_unregister_cb cb_fn, void* cb_arg)
{
    spdk_bdev* bdev;
    {
        std::lock_guard<std::mutex> g(s_lock);
        auto it = s_names.find(bdev_name);
        if (it == s_names.end() || it->second->removing) {
            SPDK_ERRLOG("Failed to open bdev with name: %s\n", bdev_name);
            return -ENODEV;
        }
        if (it->second->bdev->module != module) {
            SPDK_ERRLOG("Bdev %s was not registered by the specified module.\n", bdev_name);
            return -ENODEV;
        }
        bdev = it->second->bdev;
    }
    spdk_bdev_unregister(bdev, cb_fn, cb_arg);
    return 0;
}

extern "C" int spdk_bdev_open_ext(const char* bdev_name, bool write, spdk_bdev_event_cb_t event_cb, void* event_ctx,
                                  struct spdk_bdev_desc** desc)
{
    spdk_thread* t = current_thread();
    if (t == nullptr) {
        SPDK_ERRLOG("Cannot open bdev from non-SPDK thread.\n");
        return -ENOTSUP;
    }
    // Without a callback the holder could not be told of a removal, which waits until it closes.
    if (event_cb == nullptr) {
        SPDK_ERRLOG("Missing event callback function\n");
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(s_lock);
    auto it = s_names.find(bdev_name);
    if (it == s_names.end() || it->second->removing) {
        SPDK_NOTICELOG("Currently unable to find bdev with name: %s\n", bdev_name);
        return -ENODEV;
    }
    BdevRecord* rec = it->second;
    // A claim shuts out new writers only; opening for reading still works.
    if (write && rec->claim != nullptr) {
        SPDK_ERRLOG("Could not open %s - %s module already claimed it\n", bdev_name, rec->claim->name);
        return -EPERM;
    }
    *desc = open_locked(rec, write, event_cb, event_ctx, t);
    return 0;
}

extern "C" void spdk_bdev_close(struct spdk_bdev_desc* desc)
{
    SIM_SPDK_CHECK(desc->thread == current_thread(), "descriptor of bdev %s closed on another thread than its opener",
                   desc->rec->name.c_str());
    // Kept in a local because `desc` may be freed before the record is used for the last time.
    BdevRecord* rec = desc->rec;
    bool destroy, free_desc;
    {
        std::lock_guard<std::mutex> g(s_lock);
        SIM_SPDK_CHECK(!desc->closed, "descriptor of bdev %s closed twice", rec->name.c_str());
        std::erase(rec->descs, desc);
        desc->closed = true;
        destroy = rec->removing && rec->descs.empty();
        // A reference left means that a remove message is still on its way; remove_notify then
        // frees the descriptor.
        free_desc = desc->refs == 0;
    }
    --g_descs;
    if (free_desc)
        delete desc;
    // After the lock is released, since begin_destruct takes it again.
    if (destroy)
        begin_destruct(rec);
}

extern "C" struct spdk_bdev* spdk_bdev_desc_get_bdev(struct spdk_bdev_desc* desc) { return desc->rec->bdev; }

extern "C" struct spdk_io_channel* spdk_bdev_get_io_channel(struct spdk_bdev_desc* desc)
{
    return spdk_get_io_channel(desc->rec);
}

extern "C" int spdk_bdev_module_claim_bdev(struct spdk_bdev* bdev, struct spdk_bdev_desc* desc,
                                           struct spdk_bdev_module* module)
{
    std::lock_guard<std::mutex> g(s_lock);
    BdevRecord* rec = find_by_bdev(bdev);
    SIM_SPDK_CHECK(rec != nullptr, "claim of a bdev that is not registered");
    // There is a single claim, and even its holder is refused a second one.
    if (rec->claim != nullptr) {
        SPDK_ERRLOG("bdev %s already claimed by module %s\n", bdev->name, rec->claim->name);
        return -EPERM;
    }
    // The claim bars new opens for writing, so the claimer's read-only descriptor is made writable
    // in place.
    if (desc != nullptr && !desc->write)
        desc->write = true;
    rec->claim = module;
    return 0;
}

// Ends only the claim: a descriptor that claiming made writable stays so, and the bdev is not
// examined again.
extern "C" void spdk_bdev_module_release_bdev(struct spdk_bdev* bdev)
{
    std::lock_guard<std::mutex> g(s_lock);
    BdevRecord* rec = find_by_bdev(bdev);
    SIM_SPDK_CHECK(rec != nullptr && rec->claim != nullptr, "release of a bdev that is not claimed");
    rec->claim = nullptr;
}

extern "C" const char* spdk_bdev_get_name(const struct spdk_bdev* bdev) { return bdev->name; }
extern "C" uint32_t spdk_bdev_get_block_size(const struct spdk_bdev* bdev) { return bdev->blocklen; }
extern "C" uint64_t spdk_bdev_get_num_blocks(const struct spdk_bdev* bdev) { return bdev->blockcnt; }
extern "C" uint32_t spdk_bdev_get_optimal_io_boundary(const struct spdk_bdev* bdev) { return bdev->optimal_io_boundary; }
extern "C" bool spdk_bdev_has_write_cache(const struct spdk_bdev* bdev) { return bdev->write_cache != 0; }
// Points into the bdev itself, so it is valid only as long as the bdev is.
extern "C" const struct spdk_uuid* spdk_bdev_get_uuid(const struct spdk_bdev* bdev) { return &bdev->uuid; }
