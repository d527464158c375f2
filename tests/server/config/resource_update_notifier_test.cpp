/*
 * Exercises the notifier that gathers changed resource kinds and passes them to its listeners as
 * one message per broadcast. Recorder plays the listener: it keeps the kinds of each message in
 * order of arrival, and its hook lets a test act from inside a delivery. A test registers
 * recorders, pushes kinds and calls try_broadcast, which has delivered by the time it returns, so
 * single-threaded tests read the recorder straight after it. The concurrent test holds one
 * delivery open at a gate while other threads push, join and leave.
 */
#include "server/config/resource_update_notifier.h"

#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using RT = ResourceType;

// Records what it receives; `hook` runs inside notify_change.
class Recorder final : public ResourceUpdateListener {
public:
    void notify_change(qrapi::ResourceChangeInfo info) override {
        {
            // The lock ends with this inner block, before the hook runs. A hook may wait at a gate
            // for a long time, and received() must stay usable from other threads meanwhile.
            std::lock_guard<std::mutex> g(mutex);
            std::vector<int> kinds(info.types().begin(), info.types().end());
            messages.push_back(kinds);
        }
        // Runs after the message is stored, so a thread woken by the hook already finds it in
        // received().
        if (hook) hook();
    }
    void pre_shutdown() override {
        std::lock_guard<std::mutex> g(mutex);
        ++shutdowns;
    }
    std::vector<std::vector<int>> received() {
        std::lock_guard<std::mutex> g(mutex);
        return messages;
    }

    // Not covered by the mutex: it has to be set before the first broadcast and left alone
    // afterwards.
    std::function<void()> hook;
    int shutdowns = 0;

private:
    std::mutex mutex;
    std::vector<std::vector<int>> messages;
};

// Waits until the line has been logged: the thread that logs it has reached that point.
void wait_logged(const LogCapture& log, const std::string& text) {
    while (!log.contains(text)) std::this_thread::yield();
}

// Guards against a deadlock turning into a hung test; never a pass condition by itself.
template <typename T>
bool finishes(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(ResourceUpdateNotifier, OneMessagePerBroadcastWithKindsOnceInAscendingOrder) {
    struct Case {
        std::vector<std::vector<RT>> pushes;
        // Kinds come out by enum value, not by order of pushing: SERVICE_STATUS (10) is pushed
        // before QORIN_CX (3) and arrives after it. The third case gives the repeated kind within
        // a single call, the first over separate calls.
        std::vector<int> expected;
    } cases[] = {
        {{{RT::QORIN_PD}, {RT::QORIN_PD}, {RT::QORIN_PD}, {RT::QORIN_DG}}, {qrapi::QORIN_PD, qrapi::QORIN_DG}},
        {{{RT::SERVICE_STATUS}, {RT::QORIN_CX}}, {qrapi::QORIN_CX, qrapi::SERVICE_STATUS}},
        {{{RT::QORIN_CC, RT::QORIN_VD, RT::QORIN_CC}}, {qrapi::QORIN_VD, qrapi::QORIN_CC}},
    };
    for (const Case& c : cases) {
        ResourceUpdateNotifier n;
        Recorder a, b;
        n.add_listener(&a);
        n.add_listener(&b);
        for (const auto& kinds : c.pushes) {
            // A row must hold pushes of one kind or of three; with two, kinds[2] would read past
            // the end.
            if (kinds.size() == 1) n.push_change(kinds[0]);
            else n.push_change(kinds[0], kinds[1], kinds[2]);
        }
        n.try_broadcast();
        n.try_broadcast();  // nothing pending: nobody is called
        // The expected list holds a single message, so this also fails if the second broadcast
        // sent anything.
        EXPECT_EQ(a.received(), std::vector<std::vector<int>>{c.expected});
        EXPECT_EQ(b.received(), std::vector<std::vector<int>>{c.expected});
    }
}

TEST(ResourceUpdateNotifier, KindsWithoutListenersAreDropped) {
    ResourceUpdateNotifier n;
    n.push_change(RT::QORIN_PD);
    // Broadcasting with nobody registered uses up the pending kind. Were QORIN_PD kept, the late
    // listener would get it now, or together with QORIN_VD further down.
    n.try_broadcast();
    Recorder late;
    n.add_listener(&late);
    n.try_broadcast();
    EXPECT_TRUE(late.received().empty());
    n.push_change(RT::QORIN_VD);
    n.try_broadcast();
    EXPECT_EQ(late.received(), std::vector<std::vector<int>>{{qrapi::QORIN_VD}});
}

TEST(ResourceUpdateNotifier, RemovedListenerIsNotCalledAndDoubleAddRegistersOnce) {
    ResourceUpdateNotifier n;
    Recorder gone, twice;
    n.add_listener(&gone);
    n.add_listener(&twice);
    // A double registration would show below as two messages and two shutdown calls.
    n.add_listener(&twice);
    n.remove_listener(&gone);
    n.remove_listener(&gone);  // not present any more: no effect
    n.push_change(RT::QORIN_ET);
    n.try_broadcast();
    n.pre_shutdown();
    EXPECT_TRUE(gone.received().empty());
    EXPECT_EQ(gone.shutdowns, 0);
    EXPECT_EQ(twice.received().size(), 1u);
    EXPECT_EQ(twice.shutdowns, 1);
}

TEST(ResourceUpdateNotifier, ConversionsCoverTheTableAndRejectTheRest) {
    // The index is the enum value; 9 has no kind and is held open by nullptr so that
    // SERVICE_STATUS lands on 10.
    const char* names[] = {"QORIN_PD", "QORIN_DG", "QORIN_VD", "QORIN_CX", "QORIN_ET", "QORIN_RT",
                           "QORIN_ND", "QORIN_SD", "QORIN_CC", nullptr,    "SERVICE_STATUS"};
    for (int v = 0; v <= 10; ++v) {
        std::string text;
        qrapi::ResourceType out = qrapi::QORIN_PD;
        grpc::Status s1 = rt_to_string(static_cast<RT>(v), text);
        grpc::Status s2 = to_grpc_resource_type(static_cast<RT>(v), out);
        if (names[v] == nullptr) continue;
        ASSERT_TRUE(s1.ok() && s2.ok()) << v;
        EXPECT_EQ(text, names[v]);
        EXPECT_EQ(out, v);
        EXPECT_EQ(qrapi::ResourceType_Name(out), names[v]);
    }
    // The gap inside the table, the first value past its end, and a negative one.
    for (int v : {9, 11, -1}) {
        std::string text = "kept";
        qrapi::ResourceType out = qrapi::QORIN_DG;
        // Both conversions have run once the list is built, so the checks after the loop show that
        // neither touched its output on failure.
        for (const grpc::Status& s : {rt_to_string(static_cast<RT>(v), text), to_grpc_resource_type(static_cast<RT>(v), out)}) {
            EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << v;
            EXPECT_EQ(s.error_message(), "Unknown ResourceType.");
        }
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(out, qrapi::QORIN_DG);
    }
}

TEST(ResourceUpdateNotifier, SingletonLivesUntilTheShutdownCleanUp) {
    FreshShutdownCleaner cleaner;
    auto first = ResourceUpdateNotifier::get_instance();
    EXPECT_EQ(ResourceUpdateNotifier::get_instance(), first);
    cleaner.restart();
    // Read from the static member, because get_instance would create a new object instead of
    // showing null.
    EXPECT_EQ(ResourceUpdateNotifier::instance, nullptr);
    EXPECT_NE(ResourceUpdateNotifier::get_instance(), first);
}

// A stream leaves while a broadcast is delivering to it: the leave waits for the delivery, and the
// notifier stays open to announcers meanwhile.
TEST(ResourceUpdateNotifier, RemoveWaitsForTheDeliveryInProgressWithoutBlockingAnnouncers) {
    LogCapture log;
    ResourceUpdateNotifier n;
    Recorder held, other;
    Gate inside;
    held.hook = [&] { inside.arrive_and_wait(); };
    n.add_listener(&held);
    n.add_listener(&other);
    n.push_change(RT::QORIN_PD);

    // Needs its own thread, since try_broadcast does not return while the hook of `held` waits at
    // the gate.
    auto broadcast = std::async(std::launch::async, [&] { n.try_broadcast(); });
    inside.wait_arrived();

    std::atomic<bool> removed{false};
    auto remover = std::async(std::launch::async, [&] {
        n.remove_listener(&held);
        removed = true;
    });
    // Logged under the notifier's mutex right before the remover starts waiting.
    wait_logged(log, "[ResourceUpdateNotifier] Listener removed.");
    // Pushed from another thread so that a push blocked by the delivery is noticed by the timed
    // wait.
    auto announcer = std::async(std::launch::async, [&] { n.push_change(RT::QORIN_DG); });
    ASSERT_TRUE(finishes(announcer));
    n.add_listener(&other);  // joining is not blocked either
    EXPECT_FALSE(removed);   // the delivery to `held` has not returned yet

    inside.open();
    ASSERT_TRUE(finishes(remover));
    ASSERT_TRUE(finishes(broadcast));
    EXPECT_TRUE(removed);

    // QORIN_DG was pushed while the first message was under way, so it stayed pending for this
    // broadcast. By now `held` has left and keeps its single message, and `other`, added twice,
    // gets each message once.
    n.try_broadcast();
    EXPECT_EQ(held.received(), std::vector<std::vector<int>>{{qrapi::QORIN_PD}});
    EXPECT_EQ(other.received(), (std::vector<std::vector<int>>{{qrapi::QORIN_PD}, {qrapi::QORIN_DG}}));
}

TEST(ResourceUpdateNotifier, ListenerMayLeaveFromInsideItsOwnDelivery) {
    ResourceUpdateNotifier n;
    Recorder self;
    // The thread that delivers is the one that leaves, so waiting for the delivery to end would be
    // waiting for itself.
    self.hook = [&] { n.remove_listener(&self); };
    n.add_listener(&self);
    n.push_change(RT::QORIN_SD);
    auto broadcast = std::async(std::launch::async, [&] { n.try_broadcast(); });
    ASSERT_TRUE(finishes(broadcast));
    // The same kind again: a second message would mean the removal made inside the delivery was
    // lost.
    n.push_change(RT::QORIN_SD);
    n.try_broadcast();
    EXPECT_EQ(self.received().size(), 1u);
}

}  // namespace
