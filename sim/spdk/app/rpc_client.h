// A JSON-RPC 2.0 client of a stand-in application's Unix socket, as SPDK's rpc.py is: the library
// behind qorin_spdk_rpc, also for tests that drive a server step by step.
#pragma once

#include <cstdint>
#include <string>

struct SimSpdkRpcError {
    int code = 0;
    std::string message;
};

class SimSpdkRpcClient {
public:
    SimSpdkRpcClient() = default;
    ~SimSpdkRpcClient();
    SimSpdkRpcClient(const SimSpdkRpcClient&) = delete;
    SimSpdkRpcClient& operator=(const SimSpdkRpcClient&) = delete;

    // 0, or a negative errno (ENOENT, ECONNREFUSED while no server listens).
    int connect(const std::string& socket_path);
    // Sends raw bytes, e.g. a request written by hand: 0 or a negative errno.
    int send_raw(const std::string& bytes);
    // Sends {"jsonrpc": "2.0", "method": method, "id": id, "params": params_json (when not empty)}.
    // 0, or -EINVAL for params that are no JSON object or array, or the send's error.
    int send(const std::string& method, const std::string& params_json, int64_t id);
    // The next JSON object from the server as text: 0, -ETIMEDOUT after timeout_ms (0: do not wait),
    // -EPIPE when the server closed the connection, -EPROTO for bytes that are no JSON object.
    int receive(std::string* response, int timeout_ms);
    void close();

private:
    int fd_ = -1;
    std::string buf_;
};

// One call: 0 with the result as JSON text; -EREMOTEIO with `error` filled when the server answered
// with an error; another negative errno when no valid answer came (connection, time-out, protocol).
int sim_spdk_rpc_call(const std::string& socket_path, const std::string& method, const std::string& params_json,
                      int timeout_ms, std::string* result, SimSpdkRpcError* error);
