/*
 * Starts real servers on loopback through qorin_grpc_server_start and talks to them as a client. A
 * listener is given as address, credentials and, where wanted, a pointer that receives the bound
 * port; services and an optional error pointer follow. Success gives a server, failure gives null
 * plus a log line, with the error set to a negative errno if an address is taken and to 0 if no
 * such cause is found. Ports are chosen by the system, so that parallel runs do not collide.
 */
#include "common/grpc/grpc_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <set>
#include <string>

#include "qorinapi_async_service.grpc.pb.h"
#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"
#include "qorincore.grpc.pb.h"
#include "tests/support/grpc_probe.h"
#include "tests/support/log_capture.h"

namespace {

TEST(GrpcServer, ServesReflectionAndHealthBesideOurServices) {
    // The services are declared before the server and so outlive it; the server keeps pointers to
    // them.
    qrapi::QorinAPIPublic::Service pub;
    qrapi::QorinAPIPrivate::Service priv;
    qrapi::QorinAsyncAPI::CallbackService async;
    qrcore::QorinCoreRPC::Service core;
    int port = 0;
    // Port 0 lets the system choose, and the chosen number comes back through &port for the client
    // to use.
    auto server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &port}}, {&pub, &priv, &async, &core});
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    std::set<std::string> names;
    grpc::Status status = grpc_reflected_services(channel, &names);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // An exact set: health and reflection must appear although they were not passed in, and
    // nothing else may be added.
    EXPECT_EQ(names, (std::set<std::string>{"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI",
                                            "qrcore.QorinCoreRPC", "grpc.health.v1.Health",
                                            "grpc.reflection.v1alpha.ServerReflection"}));

    bool serving = false;
    status = grpc_health_check(channel, &serving);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(serving);

    server->Shutdown();
}

TEST(GrpcServer, UnusableAddressGivesNullAndLogs) {
    qrcore::QorinCoreRPC::Service core;
    // Starts at -1, so the 0 checked below shows that a failed start writes the port too.
    int port = -1;
    LogCapture log;
    auto server = qorin_grpc_server_start({{"unix:/nonexistent-dir/qorin.sock", nullptr, &port}}, {&core});
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(log.contains("Failed to start gRPC server on unix:/nonexistent-dir/qorin.sock"));
}

TEST(GrpcServer, ATakenPortIsNamedAsTheCause) {
    // A listener of another program's holds a loopback port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The bind used port 0, so the real number has to be read back from the socket.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    EXPECT_EQ(qorin_grpc_bind_error(taken), -EADDRINUSE);
    // The wildcard address includes the taken loopback port, so it clashes as well.
    EXPECT_EQ(qorin_grpc_bind_error("0.0.0.0:" + std::to_string(ntohs(addr.sin_port))), -EADDRINUSE);
    EXPECT_EQ(qorin_grpc_bind_error("127.0.0.1:0"), 0);
    // A Unix socket path yields no errno here although it cannot be used, so 0 does not mean that
    // the server will start.
    EXPECT_EQ(qorin_grpc_bind_error("unix:/nonexistent-dir/qorin.sock"), 0);

    qrcore::QorinCoreRPC::Service core;
    LogCapture log;
    // Starts at a value that is no expected result, so the check shows it was written.
    int error = 1;
    // The first address is free, yet one unusable address makes the whole start fail. The taken
    // one is listed twice to show that its log line is not repeated.
    auto server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr}, {taken, nullptr}, {taken, nullptr}}, {&core}, &error);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(error, -EADDRINUSE);
    size_t named = 0;
    for (const std::string& line : log.texts()) named += line == "Cannot listen on " + taken + ": Address already in use";
    EXPECT_EQ(named, 1u) << "the taken address is named once";
    ::close(fd);

    // Nothing bindable to blame: no cause.
    auto unix_server = qorin_grpc_server_start({{"unix:/nonexistent-dir/qorin.sock", nullptr}}, {&core}, &error);
    EXPECT_EQ(unix_server, nullptr);
    // The variable still held -EADDRINUSE from the start before, so a start has to reset it.
    EXPECT_EQ(error, 0);
}

TEST(GrpcServer, AnAddressAnotherServerHoldsIsRefusedWhateverThatServerAllows) {
    // A gRPC server of another program's, which lets others listen on its port (SO_REUSEPORT).
    qrcore::QorinCoreRPC::Service theirs;
    grpc::ServerBuilder builder;
    int port = 0;
    // gRPC sets SO_REUSEPORT on its listeners by default on Linux. Two such servers could both
    // bind the port, and the kernel would split the connections between them, so a successful bind
    // alone does not prove that the address is free.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&theirs);
    auto stranger = builder.BuildAndStart();
    ASSERT_NE(stranger, nullptr);

    qrcore::QorinCoreRPC::Service ours;
    LogCapture log;
    int error = 0;
    auto server = qorin_grpc_server_start({{"127.0.0.1:" + std::to_string(port), nullptr}}, {&ours}, &error);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(error, -EADDRINUSE);
    stranger->Shutdown();
}

TEST(GrpcServer, WhichAddressesTakeTheLoopbackAddressesConnections) {
    const struct {
        const char* address;
        bool covers;
    } cases[] = {
        {"127.0.0.1:50056", true},  {"0.0.0.0:50056", true},          {"[::]:50056", true},
        {"localhost:50056", true},  {"[::ffff:127.0.0.1]:50056", true}, {"127.0.0.2:50056", false},
        {"10.1.2.3:50056", false},  {"[::1]:50056", false},           {"unix:/run/qorin.sock", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qorin_grpc_covers_loopback(c.address), c.covers) << c.address;

    // Why it matters: a wildcard listener takes 127.0.0.1's connections, and 127.0.0.1 beside it
    // cannot be listened on.
    qrcore::QorinCoreRPC::Service core;
    int port = 0;
    auto wildcard = qorin_grpc_server_start({{"0.0.0.0:0", nullptr, &port}}, {&core});
    ASSERT_NE(wildcard, nullptr);
    // The port comes from the wildcard server, so the client reaches that server through an
    // address it was not given by name.
    const std::string loopback = "127.0.0.1:" + std::to_string(port);
    bool serving = false;
    ASSERT_TRUE(grpc_health_check(grpc::CreateChannel(loopback, grpc::InsecureChannelCredentials()), &serving).ok());
    EXPECT_TRUE(serving);
    LogCapture log;
    int error = 0;
    qrcore::QorinCoreRPC::Service second;
    // The wildcard server is still running here, which is what makes the narrower address count as
    // taken.
    EXPECT_EQ(qorin_grpc_server_start({{loopback, nullptr}}, {&second}, &error), nullptr);
    EXPECT_EQ(error, -EADDRINUSE);
    wildcard->Shutdown();
}

}  // namespace
