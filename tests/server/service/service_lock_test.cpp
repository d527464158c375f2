// The service mutex in its manners, and the preparation of the managers.
#include "tests/support/service_fixture.h"

#include "server/config/qorin_event_db.h"

#include "common/base/platform_root.h"

#include <filesystem>
#include <system_error>
#include <thread>

namespace {

const std::string START = "-------- Commit flow start (Automatically) --------";
const std::string END = "-------- Commit flow end --------";

class ServiceLockTest : public ServiceTest {};

TEST_F(ServiceLockTest, OnlyTheStateLockCommitsOnRelease) {
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        EXPECT_EQ(count_lines(START), 0u);
    }
    EXPECT_EQ(count_lines(START), 1u);
    EXPECT_EQ(count_lines(END), 1u);

    // Released by hand, then once more by a lock that no longer owns it: the standard refusal.
    std::unique_lock<StateLock> lock(service->state_lock);
    lock.unlock();
    EXPECT_EQ(count_lines(START), 2u);
    try {
        lock.unlock();
        ADD_FAILURE() << "unlock of a lock not owned";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
    EXPECT_EQ(count_lines(START), 2u);

    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
    }
    // The try-lock manner commits as the state lock does.
    {
        std::unique_lock<StateLock> tried(service->state_lock, std::try_to_lock);
        ASSERT_TRUE(tried.owns_lock());
    }
    EXPECT_EQ(count_lines(START), 3u);
}

// Two holders on two threads: the second takes the mutex only after the first one's commit ended.
TEST_F(ServiceLockTest, TwoHoldersCommitOneAfterTheOther) {
    std::unique_lock<StateLock> first(service->state_lock);
    std::thread second([&] {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->set_need_transform();  // a change of state under the lock
    });
    first.unlock();
    second.join();

    std::vector<std::string> marks;
    for (const auto& text : log.texts())
        if (text == START || text == END) marks.push_back(text);
    EXPECT_EQ(marks, (std::vector<std::string>{START, END, START, END}));
}

class PrepareMgrsTest : public ServiceTest {};

TEST_F(PrepareMgrsTest, WithoutTheEventLogNothingIsKept) {
    // The event log cannot be opened where a directory stands at its path.
    service.reset();
    QorinEventDB::instance.reset();
    std::filesystem::remove(qorin_platform_path(QORIN_EVENTDB_PATH));
    std::filesystem::create_directories(qorin_platform_path(QORIN_EVENTDB_PATH));

    QorinService fresh(machine.server, config, notifier, port);
    log.clear();
    EXPECT_EQ(fresh.PrepareMgrs(), -22);
    EXPECT_FALSE(fresh.led_mgr);
    EXPECT_FALSE(fresh.cc_mgr);
    EXPECT_FALSE(fresh.hotspare_mgr);
    EXPECT_FALSE(fresh.event_db);
    std::vector<std::string> lines;
    for (const auto& text : log.texts())
        if (text.find("shutdown") != std::string::npos || text.find("initialize") != std::string::npos)
            lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Failed to initialize event DB", "HotspareManager shutdown",
                                               "CCManager shutdown", "LedManager shutdown"}));
}

// The releases run last obtained first, and a service whose cleaner has run (as Shutdown runs it)
// releases nothing a second time when it goes.
TEST_F(PrepareMgrsTest, TheReleasesRunOnceLastObtainedFirst) {
    log.clear();
    service->cleaner = std::make_unique<ScopeCleaner>();
    std::vector<std::string> lines;
    for (const auto& text : log.texts())
        if (text.find("shutdown") != std::string::npos) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"EventDB shutdown", "HotspareManager shutdown", "CCManager shutdown",
                                               "LedManager shutdown"}));
    EXPECT_FALSE(service->event_db);
    EXPECT_FALSE(service->led_mgr);
    log.clear();
    service.reset();
    EXPECT_EQ(count_lines("shutdown"), 0u);
}

}  // namespace
