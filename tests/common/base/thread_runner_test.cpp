/*
 * Checks that call_with_timeout hands back the call's own result when it is in time, and that a
 * call which overruns can finish later without touching anything its caller has since freed or
 * closed. The buffer passed to the runner stays owned until the call ends, and descriptors wrapped
 * in TimedCallFd are duplicated for it. LogCapture records the lines logged on the way.
 */
#include "common/base/thread_runner.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

int fill_and_return(int value, unsigned char* buf) {
    buf[0] = 0xab;
    buf[4095] = 0xcd;
    return value;
}

TEST(CallWithTimeout, ReturnsTheCallsOwnResultInTime) {
    LogCapture cap;
    // Zero, a positive status and a negative one must all come back unchanged.
    for (int value : {0, 0x4002, -5}) {
        auto buffer = retry_new_array<unsigned char>(4096);
        EXPECT_EQ(call_with_timeout(60, buffer, fill_and_return, value, buffer.get()), value);
        EXPECT_EQ(buffer[0], 0xab);
        EXPECT_EQ(buffer[4095], 0xcd);
        EXPECT_EQ(buffer.use_count(), 1) << "the runner let go of the buffer";
    }
    EXPECT_TRUE(cap.lines().empty());
}

TEST(CallWithTimeout, UnduplicableDescriptorFailsBeforeRunning) {
    auto buffer = std::make_shared<int>(0);
    auto never = [](int, int*) -> int {
        ADD_FAILURE() << "must not run";
        return 0;
    };
    // Descriptor -1 cannot be duplicated, so the error comes back as a negative errno and the
    // function is not started.
    EXPECT_EQ(call_with_timeout(60, buffer, never, TimedCallFd(-1), buffer.get()), -EBADF);
}

// The call under test: it waits until the test releases it, then writes into its buffer and its
// descriptor, long after its caller gave up.
struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

int late_call(int fd, Gate* gate, int* buf) {
    gate->released.wait();
    *buf = 7;
    return write(fd, "late", 4) == 4 ? 0 : -errno;
}

std::string drain(int fd) {
    std::string data;
    char buf[64];
    // The loop ends at end of file or on an error. A blocking pipe therefore needs all its write
    // ends closed first, while a non-blocking one may still have a writer.
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    return data;
}

TEST(CallWithTimeout, LateCompletionAfterTimeOutIsHarmless) {
    LogCapture cap;
    Gate gate;
    auto freed = std::make_shared<std::promise<void>>();
    auto freed_future = freed->get_future();
    // The deleter runs when the last owner lets go, which makes the end of the abandoned call
    // visible to the test. It holds its own share of the promise.
    std::shared_ptr<int> buffer(new int(0), [freed](int* p) {
        delete p;
        freed->set_value();
    });
    std::weak_ptr<int> watch = buffer;
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

    // The gate is still shut, so the call cannot finish within the limit and the time-out is
    // certain.
    int rc = call_with_timeout(1, buffer, late_call, TimedCallFd(pipe_fds[1]), &gate, buffer.get());
    EXPECT_EQ(rc, -ETIMEDOUT);
    const std::string name = typeid(late_call).name();
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"Call " + name + " detached"});

    // The caller drops its buffer and closes its descriptor; the number is reused at once.
    buffer.reset();
    EXPECT_FALSE(watch.expired()) << "the abandoned call still owns the buffer";
    close(pipe_fds[1]);
    // O_NONBLOCK lets the later drain of this empty pipe return at once although its write end is
    // still open.
    int reused[2];
    ASSERT_EQ(pipe2(reused, O_CLOEXEC | O_NONBLOCK), 0);

    gate.release.set_value();
    // The checks below rely on the buffer being let go last, after the final log line and after
    // the duplicate descriptor is closed; otherwise draining the first pipe would block.
    ASSERT_EQ(freed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"Call " + name + " detached", "Call " + name + " aborted",
                                                     "Call " + name + " destructed after abort"}));
    for (const auto& line : cap.lines()) EXPECT_EQ(line.level, spdlog::level::debug);

    EXPECT_EQ(drain(pipe_fds[0]), "late") << "written through the call's own duplicate, now closed";
    EXPECT_EQ(drain(reused[0]), "") << "the reused descriptor number was not touched";
    close(pipe_fds[0]);
    close(reused[0]);
    close(reused[1]);
}

}  // namespace
