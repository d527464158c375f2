// Only root peers reach the core RPC service, and once the management daemon is known only its pid.
#include "common/grpc/grpc_server.h"
#include "core/core_listener.h"
#include "core/qorin_core.h"
#include "tests/core/core_test_support.h"
#include "tests/support/log_capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// Puts the core service behind a real listener on an abstract socket and checks which peers get
// through. SetUp opens the listener, starts the gRPC server and then starts the listener with that
// server and a callback that reads core.server_pid when it is called, so a test changes the rule
// by storing another pid. TearDown stops the listener before it shuts the server down. The last
// test checks the credential rule alone, without a socket.
class CorePeerTest : public testing::Test {
protected:
    // Before the listener's thread exists: it logs through the default logger, which spdlog lets a
    // thread read unlocked.
    LogCapture log;
    void SetUp() override {
        port = free_core_port();
        ASSERT_EQ(listener.listen("qorincore:" + std::to_string(port)), 0);
        server = qorin_grpc_server_start({}, {&core});
        ASSERT_TRUE(server);
        ASSERT_EQ(listener.start(server.get(), [this] { return core.server_pid.load(); }), 0);
        core.set_listener(&listener);
    }
    void TearDown() override {
        listener.stop();
        server->Shutdown();
    }
    grpc::Status handshake(qrcore::QorinCoreRPC::Stub& stub) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        qrcore::CoreVoid req;
        qrcore::HandShakeRes res;
        return stub.HandShake(&ctx, req, &res);
    }

    int port = 0;
    QorinCore core{0};
    CoreListener listener;
    std::unique_ptr<grpc::Server> server;
};

TEST_F(CorePeerTest, OnlyTheManagementDaemonOnceItIsKnown) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service admits root peers only; run as root";
    auto stub = core_stub(port);
    ASSERT_TRUE(handshake(*stub).ok());

    // As GdevCreate records it: from now on only that pid may call, on old and new connections.
    core.server_pid = static_cast<uint32_t>(::getpid()) + 1;
    // Drops what was logged so far, so that the first line below is the refusal's.
    log.clear();
    grpc::Status st = handshake(*stub);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].text.rfind("HandShake: refused peer fd:", 0), 0u) << log.lines()[0].text;

    // Only failure is checked for the new connection, not the status code as on the old one.
    auto fresh = core_stub(port);
    st = handshake(*fresh);
    EXPECT_FALSE(st.ok()) << "a new connection of another pid is refused";

    core.server_pid = static_cast<uint32_t>(::getpid());
    auto again = core_stub(port);
    EXPECT_TRUE(handshake(*again).ok());
}

TEST_F(CorePeerTest, NonRootPeerIsRefusedAtConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string name = "qorincore:" + std::to_string(port);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group changes first: once the uid is no longer 0, the process may not change its gid.
    // Each failing step exits with its own status, 2 to 5, which the parent's check then shows.
    if (child == 0) {
        // Only system calls here: the parent has gRPC threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The name starts at index 1, because a leading zero byte marks an abstract name. The
        // length counts that byte and the name but no terminator, since every counted byte belongs
        // to the name.
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) ::_exit(4);
        char c;
        ::_exit(::read(fd, &c, 1) == 0 ? 0 : 5);  // end of stream: the core closed it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log.contains("Refused core RPC connection from pid " + std::to_string(child) + " uid 65534"));
}

TEST(CoreListenerCreds, RootOnlyThenOnePid) {
    // The fields are pid, uid and gid. An expected pid of 0 lets any root peer in; with 100
    // expected, root passes only as pid 100, and uid 1000 fails even with the matching pid.
    ucred root{100, 0, 0};
    ucred user{100, 1000, 1000};
    EXPECT_TRUE(CoreListener::creds_allowed(root, 0));
    EXPECT_FALSE(CoreListener::creds_allowed(user, 0));
    EXPECT_TRUE(CoreListener::creds_allowed(root, 100));
    EXPECT_FALSE(CoreListener::creds_allowed(root, 101));
    EXPECT_FALSE(CoreListener::creds_allowed(user, 100));
}

}  // namespace
