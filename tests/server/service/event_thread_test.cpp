// The event thread without udev: which service entry each device event reaches, the NVMe subsystem's
// NQN read through the machine root, and the batches of the epoll loop.
#include "server/service/event_thread.h"

#include "server/service/qorin_service.h"

#include "common/base/uevent_channel.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Call = DeviceEventCall;

// Takes the arguments in the order the tests read best. DeviceEvent itself starts with the action,
// so the order here differs from that of the fields.
DeviceEvent event(std::string subsystem, std::string devtype, std::string action,
                  std::map<std::string, std::string> properties = {}, std::vector<std::string> links = {}) {
    return DeviceEvent{std::move(action), std::move(subsystem), std::move(devtype), std::move(properties),
                       std::move(links)};
}

// An empty call `{}` stands for an event that is dropped. At this stage the NQN keeps its trailing
// spaces and type 7 is passed on, because trimming and choosing by type happen when the call is
// made. The type 4294967296 is 2^32, which would become 0 if cut to 32 bits, and 0 is a type that
// queues an event, so it has to be refused.
TEST(EventDispatchTest, EachHandledEventPicksItsEntryAndEventsMissingAPropertyAreDropped) {
    // These links must reach the call for an added disk unchanged and in order. A removed disk is
    // given the same links, and its call must carry none.
    const std::vector<std::string> links{"/dev/disk/by-id/a", "/dev/disk/by-path/b", "/dev/disk/by-uuid/c"};
    const struct {
        const char* what;
        DeviceEvent event;
        Call call;
    } cases[] = {
        {"nvme subsystem added", event("nvme-subsystem", "", "add", {{"DEVPATH", "/devices/virtual/nvme-subsystem/nvme-subsys3"}}),
         {Call::NVME_SUBSYS_ADD, 0, "/devices/virtual/nvme-subsystem/nvme-subsys3", {}}},
        {"nvme subsystem removed", event("nvme-subsystem", "", "remove", {{"DEVPATH", "/x"}}), {}},
        {"qv change", event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "nqn.a  "}, {"QORIN_EV_TYPE", "4"}}),
         {Call::QORIN_EVENT, 4, "nqn.a  ", {}}},
        {"qv change of type 7", event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "n"}, {"QORIN_EV_TYPE", "7"}}),
         {Call::QORIN_EVENT, 7, "n", {}}},
        {"qv change without NQN", event("qv", "", "change", {{"QORIN_EV_TYPE", "0"}}), {}},
        {"qv change without type", event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "n"}}), {}},
        {"qv change whose type is no number", event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "n"}, {"QORIN_EV_TYPE", "x"}}), {}},
        {"qv change whose type is beyond an int",
         event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "n"}, {"QORIN_EV_TYPE", "4294967296"}}), {}},
        {"qv add", event("qv", "", "add", {{"QORIN_EV_PCI_NQN", "n"}, {"QORIN_EV_TYPE", "0"}}), {}},
        {"disk added", event("block", "disk", "add", {{"DEVNAME", "/dev/sdb"}}, links),
         {Call::DISK_ADDED, 0, "/dev/sdb", links}},
        {"disk added without DEVNAME", event("block", "disk", "add", {}, links), {}},
        {"disk removed", event("block", "disk", "remove", {{"DEVNAME", "/dev/sdb"}}, links),
         {Call::DISK_REMOVED, 0, "/dev/sdb", {}}},
        {"disk changed", event("block", "disk", "change", {{"DEVNAME", "/dev/sdb"}}), {}},
        {"partition added", event("block", "partition", "add", {{"ID_PART_ENTRY_UUID", "p-1"}}),
         {Call::PART_ADDED, 0, "p-1", {}}},
        {"partition removed", event("block", "partition", "remove", {{"ID_PART_ENTRY_UUID", "p-1"}}),
         {Call::PART_REMOVED, 0, "p-1", {}}},
        {"partition without uuid", event("block", "partition", "add", {{"DEVNAME", "/dev/sdb1"}}), {}},
        {"other subsystem", event("net", "", "add", {{"DEVNAME", "eth0"}}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(device_event_call(c.event), c.call) << c.what;
}

// Writes each queued change as kind/action/name, with "/ignore" added when `ignore_if_present` is
// set. A device path brings its own slash, so a removed /dev/sdb reads "2/2//dev/sdb".
std::vector<std::string> queued(QorinService& service) {
    std::vector<std::string> out;
    for (const PDChangeEvent& e : service.pd_events)
        out.push_back(std::to_string(e.kind) + "/" + std::to_string(e.action) + "/" + e.name +
                      (e.ignore_if_present ? "/ignore" : ""));
    return out;
}

// Runs both steps, choosing the call and making it, and then compares the whole queue. An extra,
// lost or reordered entry therefore fails the test.
TEST(EventDispatchTest, CallsQueueOnlyWhatTheKernelModulesEventTypesAndDisksAsk) {
    QorinService service(nullptr, nullptr, nullptr);
    auto qv = [](const char* type) {
        // The trailing space in the NQN is deliberate: the queue must show "nqn.d1" without it.
        return event("qv", "", "change", {{"QORIN_EV_PCI_NQN", "nqn.d1 "}, {"QORIN_EV_TYPE", type}});
    };
    // Of the seven types only 0, 1 and 4 queue something, and -1 is ignored like 5. The added disk
    // gives four entries, one for each of its three links with the "qorin.blk:" prefix and then
    // one for the device itself. The removed disk gives one.
    for (const DeviceEvent& e : {qv("0"), qv("1"), qv("2"), qv("3"), qv("4"), qv("5"), qv("-1"),
                                 event("block", "disk", "add", {{"DEVNAME", "/dev/sdc"}}, {"/dev/l1", "/dev/l2", "/dev/l3"}),
                                 event("block", "disk", "remove", {{"DEVNAME", "/dev/sdc"}}),
                                 event("block", "partition", "add", {{"ID_PART_ENTRY_UUID", "p-2"}}),
                                 event("block", "partition", "remove", {{"ID_PART_ENTRY_UUID", "p-2"}})})
        make_device_event_call(service, device_event_call(e));

    EXPECT_EQ(queued(service), (std::vector<std::string>{
                                   "1/1/nqn.d1/ignore", "1/2/nqn.d1", "1/4/nqn.d1",  // types 2, 3 and above 4: nothing
                                   "1/1/qorin.blk:/dev/l1", "1/1/qorin.blk:/dev/l2", "1/1/qorin.blk:/dev/l3",
                                   "2/1//dev/sdc", "2/2//dev/sdc", "3/1/p-2", "3/2/p-2"}));
}

TEST(EventDispatchTest, NvmeSubsystemNqnIsReadUnderTheMachineRootAndAFailedReadIsLoggedAndDropped) {
    TempPlatformRoot root;
    // The attribute sits at /sys followed by the event's DEVPATH. The tab, space and newline at
    // the end must be gone from the queued NQN.
    root.write("/sys/devices/virtual/nvme-subsystem/nvme-subsys0/subsysnqn", "nqn.2014-08.org.nvmexpress:uuid:e1\t \n");
    QorinService service(nullptr, nullptr, nullptr);
    LogCapture log;

    make_device_event_call(service, device_event_call(event("nvme-subsystem", "", "add",
                                                            {{"DEVPATH", "/devices/virtual/nvme-subsystem/nvme-subsys0"}})));
    // No attribute was written for nvme-subsys9, so reading it fails. The queue must still hold
    // only the entry of nvme-subsys0.
    make_device_event_call(service, device_event_call(event("nvme-subsystem", "", "add",
                                                            {{"DEVPATH", "/devices/virtual/nvme-subsystem/nvme-subsys9"}})));

    EXPECT_EQ(queued(service), std::vector<std::string>{"1/3/nqn.2014-08.org.nvmexpress:uuid:e1"});
    EXPECT_TRUE(log.contains("event thread: faile to get subnqn of /devices/virtual/nvme-subsystem/nvme-subsys9"));
}

// Device events from a pipe: one queued event per readable byte.
class PipeEventSource final : public DeviceEventSource {
public:
    PipeEventSource() {
        // If no pipe can be made, both ends are set to -1, so the destructor does not close an
        // unrelated descriptor.
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~PipeEventSource() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    int fd() const override { return fds_[0]; }
    bool receive(DeviceEvent& event) override {
        char byte;
        // The pipe is blocking, so a read with no byte waiting would hang the test. A batch must
        // not ask for more events than were pushed.
        if (read(fds_[0], &byte, 1) != 1 || events_.empty()) return false;
        event = events_.front();
        events_.pop_front();
        return true;
    }
    void push(DeviceEvent event) {
        // The event is queued before its byte is written, so a readable byte has an event behind
        // it.
        events_.push_back(std::move(event));
        EXPECT_EQ(write(fds_[1], "e", 1), 1);
    }

private:
    int fds_[2];
    std::deque<DeviceEvent> events_;
};

class EventLoopTest : public testing::Test {
protected:
    // The counter starts at 0, so the descriptor is not readable until a test writes to it.
    EventLoopTest() : shutdown_fd(eventfd(0, EFD_CLOEXEC)) {}
    ~EventLoopTest() override { close(shutdown_fd); }

    // A removal is used because it queues exactly one entry, which keeps the expected queues
    // short.
    DeviceEvent disk(const char* name) { return event("block", "disk", "remove", {{"DEVNAME", name}}); }

    const int shutdown_fd;
    QorinService service{nullptr, nullptr, nullptr};
    PipeEventSource source;
    LogCapture log;
};

// The shutdown entry stands first in the batch on purpose. Both devices after it must still be
// queued, and the true result tells the loop to stop only once the batch is finished.
TEST_F(EventLoopTest, BatchHoldingTheShutdownEventIsDispatchedToItsEnd) {
    source.push(disk("/dev/sda"));
    source.push(disk("/dev/sdb"));
    // The batch is made by hand, and the eventfd is not written in this test. Two disks are pushed
    // and two EPOLLIN entries name the source, so the EPOLLHUP entry must not read: a third read
    // would block. The descriptor 987 belongs to neither the source nor the shutdown, and must be
    // logged and passed over.
    const epoll_event batch[] = {{EPOLLIN, {.fd = shutdown_fd}},
                                 {EPOLLIN, {.fd = source.fd()}},
                                 {EPOLLHUP, {.fd = source.fd()}},
                                 {EPOLLIN, {.fd = 987}},
                                 {EPOLLIN, {.fd = source.fd()}}};

    EXPECT_TRUE(handle_event_batch(service, source, shutdown_fd, batch, 5));
    EXPECT_EQ(queued(service), (std::vector<std::string>{"2/2//dev/sda", "2/2//dev/sdb"}));
    EXPECT_TRUE(log.contains("event thread: got exit signal"));
    EXPECT_TRUE(log.contains("event thread: unexpected event"));
    EXPECT_TRUE(log.contains("event thread: unexpected event fd 987"));
    EXPECT_TRUE(log.contains("event thread: got action remove subsystem block devtype disk"));

    // A batch without the shutdown descriptor must answer false, or the loop would end after its
    // first device event.
    const epoll_event devices_only[] = {{EPOLLIN, {.fd = source.fd()}}};
    source.push(disk("/dev/sdc"));
    EXPECT_FALSE(handle_event_batch(service, source, shutdown_fd, devices_only, 1));
}

TEST_F(EventLoopTest, LoopEndsAfterTheShutdownEventWithTheDevicesOfItsBatchQueued) {
    // The device and the shutdown are both made ready before the loop starts, so the first wait
    // can report them together, in either order. The device must be queued in both cases.
    source.push(disk("/dev/sda"));
    // An eventfd takes writes of 8 bytes, so the value has to be a uint64_t.
    const uint64_t one = 1;
    ASSERT_EQ(write(shutdown_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));

    // Runs in the test's own thread and returns because the shutdown is already pending. Without
    // the write above it would wait for ever.
    run_event_loop(service, source, shutdown_fd);

    EXPECT_EQ(queued(service), std::vector<std::string>{"2/2//dev/sda"});
    const std::vector<std::string> texts = log.texts();
    // Guards `front` and `back`, which must not be called on an empty vector.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Event thread: started");
    EXPECT_EQ(texts.back(), "event thread: exited");
}

TEST_F(EventLoopTest, DescriptorThatEpollRefusesEndsTheThreadWithItsLine) {
    // epoll refuses the descriptor -1. The comparison covers the whole log, so neither the
    // "started" nor the "exited" line may appear when the set-up fails.
    run_event_loop(service, source, -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"event thread: failed to add event fd to epoll"});
}

// The simulated machine's channel in place of udev: records written to its FIFO, several in one
// write, one cut in two and one malformed, reach the service in order; the malformed one is dropped.
TEST(ChannelEventSourceTest, RecordsOfTheMachinesFifoReachTheServiceInOrderAndAMalformedOneIsDropped) {
    TempPlatformRoot root;
    // The directory has to exist before the FIFO can be made in it.
    root.mkdir("/run/qorin");
    ASSERT_EQ(mkfifo(root.path(UEVENT_CHANNEL_PATH).c_str(), 0600), 0);
    LogCapture log;
    // The source must be opened before the writer. Opening a FIFO for writing with O_NONBLOCK
    // fails while nobody has it open for reading.
    const std::unique_ptr<DeviceEventSource> source = open_device_event_source();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(log.contains("Event thread: device events from " + root.path(UEVENT_CHANNEL_PATH)));
    const int writer = open(root.path(UEVENT_CHANNEL_PATH).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto put = [&](const std::string& bytes) {
        EXPECT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    // Type 1 of the qv subsystem queues action 2 for the NQN, so this record is expected as
    // "1/2/nqn.a".
    const std::string removed = uevent_encode(
        {{"ACTION", "change"}, {"SUBSYSTEM", "qv"}, {"QORIN_EV_TYPE", "1"}, {"QORIN_EV_PCI_NQN", "nqn.a"}});
    const std::string added = uevent_encode({{"ACTION", "add"},
                                             {"SUBSYSTEM", "block"},
                                             {"DEVTYPE", "disk"},
                                             {"DEVNAME", "/dev/sdc"},
                                             {"DEVLINKS", "/dev/l1 /dev/l2"}});
    const std::string cut = uevent_encode({{"ACTION", "remove"}, {"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "/dev/sdd"}});
    // An empty encoding would silently leave its record out of the stream, and the expectations
    // below would then fail for a reason that is hard to see.
    ASSERT_FALSE(removed.empty() || added.empty() || cut.empty());
    // A single write carries a whole record, a malformed one, another whole record and the first
    // 10 bytes of the last one. The reader has to find the borders itself, since one read may
    // return several records or part of one.
    put(removed + "no key here\n\n" + added + cut.substr(0, 10));
    QorinService service(nullptr, nullptr, nullptr);
    // One entry stands for all the records. Bytes already taken out of the FIFO do not make epoll
    // report it again, so the handler must go on until the source holds no further complete
    // record.
    const epoll_event batch[] = {{EPOLLIN, {.fd = source->fd()}}};

    // No shutdown descriptor is needed here, so -1 is passed, which matches no entry of the batch.
    // The added disk brings three of the four entries, one for each link and one for the device.
    EXPECT_FALSE(handle_event_batch(service, *source, -1, batch, 1));
    EXPECT_EQ(queued(service), (std::vector<std::string>{"1/2/nqn.a", "1/1/qorin.blk:/dev/l1",
                                                         "1/1/qorin.blk:/dev/l2", "2/1//dev/sdc"}));
    EXPECT_TRUE(log.contains("event thread: malformed device event dropped"));
    // The 10 bytes of the cut record do not count as buffered. If they did, a handler that drains
    // the source would wait for an event that is not complete yet.
    EXPECT_FALSE(source->buffered());

    // The rest of the record arrives in a second write. The source must have kept the first 10
    // bytes, or the removal of /dev/sdd could not be put together and queued.
    put(cut.substr(10));
    EXPECT_FALSE(handle_event_batch(service, *source, -1, batch, 1));
    EXPECT_EQ(queued(service).back(), "2/2//dev/sdd");
    close(writer);
}

}  // namespace
