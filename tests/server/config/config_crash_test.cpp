// A configuration write cut short at any moment must leave a file that loads as exactly the old or
// the new configuration: never an empty file (which would mint a new system uuid and turn every
// drive foreign), never a mix.
#include "tests/server/config/config_fixture.h"

#include "tests/support/log_capture.h"

#include <google/protobuf/util/message_differencer.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace config_test {
namespace {

using google::protobuf::util::MessageDifferencer;

TEST_F(ConfigTest, AWriteStoppedAfterAnyStepLeavesTheOldOrTheNewConfiguration) {
    struct Case {
        ReplaceStep stop;
        bool new_one;
    };
    const Case cases[] = {
        {ReplaceStep::TEMP_CREATED, false}, {ReplaceStep::HALF_WRITTEN, false}, {ReplaceStep::WRITTEN, false},
        {ReplaceStep::SYNCED, false},       {ReplaceStep::RENAMED, true},       {ReplaceStep::DIR_SYNCED, true},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stop));
        std::filesystem::remove(path());
        auto config = reload();
        ASSERT_TRUE(config);
        const qrapi::QorinConfig before = config->stored();
        config->set_need_transform();
        (*config->mutable_stored()->mutable_pd_map_v3())[4].set_guid("nqn.2014-08.org.example:drive4");
        qorin_os_set_replace_hook([&](ReplaceStep step) { return step != c.stop; });
        EXPECT_LT(config->write(nullptr, false), 0);
        qorin_os_set_replace_hook(nullptr);
        const qrapi::QorinConfig after = config->stored();

        auto loaded = reload();
        ASSERT_TRUE(loaded) << "the file must always load";
        EXPECT_TRUE(MessageDifferencer::Equals(loaded->stored(), c.new_one ? after : before));
    }
}

// A child commits in a loop and reports every finished write; the parent kills it at random moments.
// After each kill the file loads, with the last reported epoch or the one after it (killed after
// the rename, before the report).
TEST_F(ConfigTest, KilledAtRandomMomentsTheFileAlwaysLoads) {
    constexpr int KILLS = 1000;
    LogCapture quiet;  // children inherit it: nothing reaches the test's output
    auto first = reload();
    ASSERT_TRUE(first);
    uint64_t epoch = first->stored().config_epoch();
    const auto system_uuid = first->uuid();
    first.reset();
    cleaner.restart();

    std::mt19937 random(21);
    int advanced = 0;
    for (int i = 0; i < KILLS; ++i) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            auto config = QorinConfig::get_instance();
            if (!config) ::_exit(2);
            for (bool on = true;; on = !on) {
                on ? config->set_need_transform() : config->unset_need_transform();
                if (config->write(nullptr, false) != 0) ::_exit(3);
                uint64_t done = config->stored().config_epoch();
                if (::write(report[1], &done, sizeof done) != sizeof done) ::_exit(4);
            }
        }
        ::close(report[1]);
        // Every tenth child is killed only after its first report, so commits surely happen; the
        // others at any moment, loading included.
        uint64_t reported = epoch;
        if (i % 10 == 0) {
            ASSERT_EQ(::read(report[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;
        uint64_t value;
        while (::read(report[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) reported = value;
        ::close(report[0]);

        auto loaded = reload();
        ASSERT_TRUE(loaded) << "kill " << i;
        const uint64_t now = loaded->stored().config_epoch();
        ASSERT_TRUE(now == reported || now == reported + 1) << "kill " << i << ": " << now << " after " << reported;
        ASSERT_EQ(loaded->uuid(), system_uuid);
        advanced += now > epoch;
        epoch = now;
        loaded.reset();
        cleaner.restart();
    }
    EXPECT_GE(advanced, KILLS / 10);
    RecordProperty("epochs", static_cast<int>(epoch));
}

}  // namespace
}  // namespace config_test
