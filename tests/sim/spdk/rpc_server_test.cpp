// SPDK stand-in: the JSON-RPC 2.0 server, polled on the application thread by the test.
#include "sim/spdk/app/rpc_client.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"
#include "tests/support/temp_root.h"

#include <nlohmann/json.hpp>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Requests that the test answers itself, later.
std::vector<spdk_jsonrpc_request*> s_open;

// Drives the JSON-RPC server over a real Unix socket, with handlers that SPDK_RPC_REGISTER adds
// before any test runs. The fixture opens the server on threads[0] and registers rpc_poll there,
// so requests move only while a test polls: send on the client, poll, then receive. Handlers
// answer at once or park the request in s_open, from where a test answers it later. s_server and
// s_open are shared by all tests, so SetUp and TearDown reset them.
struct EchoParams {
    uint32_t n;
};
// n is required, so absent params, a missing n or one of the wrong type all end in the handler's
// Invalid parameters answer.
const spdk_json_object_decoder s_echo_decoders[] = {{"n", offsetof(EchoParams, n), spdk_json_decode_uint32, false}};

// Answers n + 1.
void rpc_test_echo(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    EchoParams p{};
    // A request gets one answer, so the handler must return after sending the error.
    if (spdk_json_decode_object(params, s_echo_decoders, std::size(s_echo_decoders), &p) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
        return;
    }
    // The writer stands where the result value belongs, so the handler writes exactly one value: n
    // = 41 gives "result": 42.
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_uint32(w, p.n + 1);
    spdk_jsonrpc_end_result(request, w);
}
// Registered for both states, so the tests can use it before and after the state changes.
SPDK_RPC_REGISTER("test_echo", rpc_test_echo, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

void rpc_test_later(spdk_jsonrpc_request* request, const spdk_json_val*) { s_open.push_back(request); }
SPDK_RPC_REGISTER("test_later", rpc_test_later, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

void rpc_test_runtime(spdk_jsonrpc_request* request, const spdk_json_val*)
{
    spdk_jsonrpc_send_bool_response(request, true);
}
// Callable only at run time. The tests begin in the startup state, where the server refuses it
// with code -1 before the handler runs.
SPDK_RPC_REGISTER("test_runtime", rpc_test_runtime, SPDK_RPC_RUNTIME)

void rpc_test_startup(spdk_jsonrpc_request* request, const spdk_json_val*)
{
    spdk_jsonrpc_send_bool_response(request, true);
}
SPDK_RPC_REGISTER("test_startup", rpc_test_startup, SPDK_RPC_STARTUP)

// A handler whose result is no JSON: a name where a value belongs.
void rpc_test_broken(spdk_jsonrpc_request* request, const spdk_json_val*)
{
    // The misplaced name makes the writer fail, and the client must then get Internal error with
    // its own id instead of broken JSON.
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_name(w, "oops");
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("test_broken", rpc_test_broken, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

spdk_rpc_server* s_server = nullptr;

// Uses s_server without a check, so the poller must be unregistered before the server is closed
// and the pointer cleared.
int rpc_poll(void*)
{
    spdk_rpc_server_accept(s_server);
    return SPDK_POLLER_IDLE;
}

// Gives each test a listening server on a socket of its own below a temporary root, with one
// client already connected.
class RpcServerTest : public SimSpdkTest {
protected:
    void SetUp() override
    {
        SimSpdkTest::SetUp();
        // Request pointers left by an earlier test belong to a server that is closed.
        s_open.clear();
        socket = machine.path("/var/tmp/spdk.sock");
        // Carries the result out of the lambda: an ASSERT inside it would leave only the lambda
        // and let SetUp go on.
        int rc = 1;
        on(threads[0], [&] {
            s_server = spdk_rpc_server_listen(socket.c_str());
            rc = s_server != nullptr ? 0 : -1;
            poller = spdk_poller_register(rpc_poll, nullptr, 0);
        });
        ASSERT_EQ(rc, 0);
        // Works before the server has polled, because the listening socket queues the connection
        // until it is accepted.
        ASSERT_EQ(client.connect(socket), 0);
    }

    void TearDown() override
    {
        on(threads[0], [&] {
            // The poller goes first, so that rpc_poll can't run on a closed server.
            spdk_poller_unregister(&poller);
            spdk_rpc_server_close(s_server);
            s_server = nullptr;
        });
        // The state belongs to the process, not to the server; without this, a test that switched
        // to run time would change what the next one sees.
        spdk_rpc_set_state(SPDK_RPC_STARTUP);
        SimSpdkTest::TearDown();
    }

    // The next answer on `c`, after polling the server.
    json answer(SimSpdkRpcClient& c)
    {
        poll();
        std::string text;
        // The timeout of 0 means the answer must already be there after the polling, so a late one
        // counts as a failure.
        int rc = c.receive(&text, 0);
        EXPECT_EQ(rc, 0);
        // Parsing without exceptions turns malformed text into a discarded value, which fails the
        // caller's comparison instead of ending the test with a throw.
        return rc == 0 ? json::parse(text, nullptr, false) : json();
    }

    // Builds the whole expected error object. Pass nullptr as id when the request had none that
    // could be used; it becomes JSON null.
    static json error(int code, const std::string& message, json id)
    {
        return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    }

    TempPlatformRoot machine;
    std::string socket;
    spdk_poller* poller = nullptr;
    SimSpdkRpcClient client;
};

TEST_F(RpcServerTest, AnswersAndErrorsAsJsonRpcSpecifies)
{
    const std::string runtime_only =
        "Method may only be called after framework is initialized using framework_start_init RPC.";
    struct Case {
        std::string request;
        json response;
    };
    // The id comes back as it was sent, be it a number, a fraction or a string with an escape.
    // params of 5 is refused by the server itself with -32600, while n of "x" gets as far as the
    // handler and gives -32602. An array of requests is refused as a whole, with a null id.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"test_echo","params":{"n":1},"id":7})",
         {{"jsonrpc", "2.0"}, {"id", 7}, {"result", 2}}},
        {R"({"id":"a\"b","jsonrpc":"2.0","method":"test_echo","params":{"n":41}})",
         {{"jsonrpc", "2.0"}, {"id", "a\"b"}, {"result", 42}}},
        {R"({"jsonrpc":"2.0","method":"test_echo","params":{"n":1},"id":1.5})",
         {{"jsonrpc", "2.0"}, {"id", 1.5}, {"result", 2}}},
        {R"({"jsonrpc":"2.0","method":"nope","id":3})", error(-32601, "Method not found", 3)},
        {R"({"jsonrpc":"2.0","method":"test_runtime","id":4})", error(-1, runtime_only, 4)},
        {R"({"jsonrpc":"1.0","method":"test_echo","id":5})", error(-32600, "Invalid Request", 5)},
        {R"({"jsonrpc":"2.0","id":6})", error(-32600, "Invalid Request", 6)},
        {R"({"jsonrpc":"2.0","method":"test_echo","params":5,"id":8})", error(-32600, "Invalid Request", 8)},
        {R"({"jsonrpc":"2.0","method":7})", error(-32600, "Invalid Request", nullptr)},
        {R"([{"jsonrpc":"2.0","method":"test_echo","id":9}])", error(-32600, "Invalid Request", nullptr)},
        {R"({"jsonrpc":"2.0","method":"test_echo",})", error(-32700, "Parse error", nullptr)},
        {R"({"jsonrpc":"2.0","method":"test_echo","params":{"n":"x"},"id":10})",
         error(-32602, "Invalid parameters", 10)},
        {R"({"jsonrpc":"2.0","method":"test_broken","id":11})", error(-32603, "Internal error", 11)},
    };
    // All cases share one connection, so each error answer must leave it usable. That includes the
    // parse error, whose text still has balanced braces and so a known end.
    for (const Case& c : cases) {
        ASSERT_EQ(client.send_raw(c.request), 0);
        EXPECT_EQ(answer(client), c.response) << c.request;
    }
    // A notification is carried out but not answered; the connection serves on.
    ASSERT_EQ(client.send_raw(R"({"jsonrpc":"2.0","method":"test_later"} {"jsonrpc":"2.0","method":"test_echo",)"
                              R"("params":{"n":0},"id":12})"),
              0);
    // The notification came first in the same write, so receiving id 12 as the next answer shows
    // that nothing was sent for it.
    EXPECT_EQ(answer(client), json({{"jsonrpc", "2.0"}, {"id", 12}, {"result", 1}}));
    ASSERT_EQ(s_open.size(), 1u);
    // The handler's side still answers a notification; the server has to swallow that answer,
    // which the timeout below confirms.
    on(threads[0], [] { spdk_jsonrpc_send_bool_response(s_open[0], true); });
    poll();
    std::string none;
    EXPECT_EQ(client.receive(&none, 0), -ETIMEDOUT);
}

TEST_F(RpcServerTest, MethodsFollowTheApplicationState)
{
    const std::string startup_only =
        "Method may only be called before framework is initialized. Use --wait-for-rpc command line parameter "
        "and then issue this RPC before the framework_start_init RPC.";
    ASSERT_EQ(client.send(/*method=*/"test_startup", "", 1), 0);
    EXPECT_EQ(answer(client)["result"], true);
    // From here the permissions swap: test_runtime is allowed and test_startup, which worked a
    // moment ago, is refused. TearDown restores the state.
    spdk_rpc_set_state(SPDK_RPC_RUNTIME);
    ASSERT_EQ(client.send("test_runtime", "", 2), 0);
    EXPECT_EQ(answer(client)["result"], true);
    ASSERT_EQ(client.send("test_startup", "", 3), 0);
    EXPECT_EQ(answer(client), error(-1, startup_only, 3));
}

TEST_F(RpcServerTest, OpenRequestsAreAnsweredOutOfOrderWithTheirIds)
{
    // The two requests follow each other with no separator, so the server must find the end of the
    // first from the JSON itself.
    ASSERT_EQ(client.send_raw(R"({"jsonrpc":"2.0","method":"test_later","id":1})"
                              R"({"jsonrpc":"2.0","method":"test_later","id":"two"})"),
              0);
    poll();
    // Fatal, because the lambdas below index s_open directly.
    ASSERT_EQ(s_open.size(), 2u);
    std::string text;
    EXPECT_EQ(client.receive(&text, 0), -ETIMEDOUT);  // both stay open
    // Answered from other threads, the second first; each answer goes out at a later poll.
    on(threads[2], [] { spdk_jsonrpc_send_error_response_fmt(s_open[1], -17, "%s %d", "taken", 2); });
    on(threads[3], [] { spdk_jsonrpc_send_bool_response(s_open[0], true); });
    // Answers arrive in the order in which they were given, not requested, so the client matches
    // them by id: "two" comes before 1.
    EXPECT_EQ(answer(client), error(-17, "taken 2", "two"));
    EXPECT_EQ(answer(client), json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", true}}));
}

TEST_F(RpcServerTest, AnswerForAClientThatHasGoneIsDropped)
{
    ASSERT_EQ(client.send("test_later", "", 1), 0);
    poll();
    ASSERT_EQ(s_open.size(), 1u);
    client.close();
    poll();  // the server sees the end of the connection
    // The parked request must still be valid though its connection is gone; the answer is given
    // from another thread and has nowhere to go.
    on(threads[1], [] { spdk_jsonrpc_send_bool_response(s_open[0], true); });
    poll();
    // The server serves on.
    ASSERT_EQ(client.connect(socket), 0);
    ASSERT_EQ(client.send("test_echo", R"({"n": 2})", 2), 0);
    EXPECT_EQ(answer(client)["result"], 3);
}

TEST_F(RpcServerTest, StreamsThatCannotBeFramedAreClosed)
{
    // This is no start of a request, so there is no point from which reading could go on. The
    // server answers with a null id and then closes, which the client sees as -EPIPE.
    ASSERT_EQ(client.send_raw("xyz"), 0);
    EXPECT_EQ(answer(client), error(-32700, "Parse error", nullptr));
    std::string text;
    EXPECT_EQ(client.receive(&text, 1000), -EPIPE);

    // A request above the bound: read in pieces while the test polls, answered and closed.
    ASSERT_EQ(client.connect(socket), 0);
    // Five MiB of padding in a string that is never closed, so the request has no end to wait for
    // and only its size can stop the reading.
    std::string huge = R"({"jsonrpc":"2.0","method":"test_echo","params":{"pad":")" + std::string(5 << 20, 'x');
    // Starts at 1 to mean still sending; the loop below ends when send_raw's result replaces it.
    std::atomic<int> sent{1};
    // Sent from a second thread, because a blocking write of this size needs the server to read
    // meanwhile, and the server reads only while this thread polls.
    std::thread sender([&] { sent = client.send_raw(huge); });
    while (sent == 1)
        poll();
    sender.join();
    EXPECT_EQ(answer(client), error(-32700, "Parse error", nullptr));
    EXPECT_EQ(client.receive(&text, 1000), -EPIPE);
}

TEST_F(RpcServerTest, InProcessCallsAndTheSocketsLock)
{
    std::string response;
    on(threads[0], [&] {
        // Takes no socket and no client: the callback gets the whole response text, in which the
        // call has the id 1.
        sim_spdk_rpc_call_local("test_echo", R"({"n": 4})", [&](const std::string& r) { response = r; });
    });
    EXPECT_EQ(json::parse(response), json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", 5}}));

    // A second server on the same socket is refused while the first holds its lock; a stale socket
    // file of a server that is gone is replaced.
    on(threads[0], [&] {
        // Stopped in the same order as in TearDown, so that the lock is free for the test to take.
        spdk_poller_unregister(&poller);
        spdk_rpc_server_close(s_server);
        s_server = nullptr;
    });
    // The lock belongs to the open file and not to the process, so holding it through this
    // descriptor blocks the server's own attempt even within one process.
    int lock = ::open((socket + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(spdk_rpc_server_listen(socket.c_str()), nullptr);
    ::close(lock);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // Closing a bound socket leaves its file behind, which makes the stale file wanted here. The
    // bind also needs the path to be free, so the closed server must have removed its own file.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    on(threads[0], [&] {
        // Puts s_server and poller back, both for the check below and for TearDown, which closes
        // them.
        s_server = spdk_rpc_server_listen(socket.c_str());
        EXPECT_NE(s_server, nullptr);
        poller = spdk_poller_register(rpc_poll, nullptr, 0);
    });
    ASSERT_EQ(client.connect(socket), 0);
    ASSERT_EQ(client.send("test_echo", R"({"n": 0})", 1), 0);
    EXPECT_EQ(answer(client)["result"], 1);
}

TEST_F(RpcServerTest, ClientsOfAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // Let any user reach the socket, so that only the credential check can turn the client away.
    ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(machine.path("/var").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(machine.path("/var/tmp").c_str(), 0755), 0);
    // Connecting to a Unix socket needs write permission on its file, just as reaching it needs
    // search permission on the directories above.
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
    // The child leaves through _exit on every path, so it never runs the fixture's teardown or the
    // rest of the tests on its copy of the process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done before connecting, since the kernel records a Unix socket peer's credentials at
        // connect. All three ids change, so none of them stays root.
        if (::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        // A client of the child's own; the fixture's was connected as root before the fork.
        SimSpdkRpcClient other;
        if (other.connect(socket) != 0)
            ::_exit(4);
        // Closed before or after the request is written.
        if (int rc = other.send("test_echo", R"({"n": 1})", 1); rc != 0)
            ::_exit(rc == -EPIPE || rc == -ECONNRESET ? 0 : 5);
        std::string text;
        ::_exit(other.receive(&text, 10000) == -EPIPE ? 0 : 1);
    }
    // The child's connection is accepted and closed at once; it never gets an answer.
    int status = 0;
    // Polls between checks instead of blocking in waitpid: the server lives in this process and
    // would never turn the child away if it were not polled.
    while (::waitpid(child, &status, WNOHANG) == 0)
        poll();
    EXPECT_TRUE(WIFEXITED(status));
    // The status names the step that went wrong: 3 for changing the user, 4 for connecting, 5 for
    // an unexpected send error, 1 for anything but a closed connection on receive.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
