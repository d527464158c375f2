// The JSON-RPC client: one request, one answer object framed from the stream.
#include "sim/spdk/app/rpc_client.h"

#include "sim/spdk/json_internal.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The monotonic clock keeps the deadline in receive right when the system's time of day is
// changed.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SimSpdkRpcClient::~SimSpdkRpcClient() { close(); }

// Also drops bytes received but not yet returned, so that the rest of an old answer cannot be read
// as part of the next connection's stream. May be called repeatedly.
void SimSpdkRpcClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

int SimSpdkRpcClient::connect(const std::string& socket_path)
{
    close();
    sockaddr_un addr{};
    // The path must leave room for the terminating zero that `addr{}` provides: with Linux's
    // 108-byte sun_path the longest accepted path has 107 bytes.
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path)
        return -ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return -errno;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because closing the socket may change errno.
        int rc = -errno;
        close();
        return rc;
    }
    return 0;
}

int SimSpdkRpcClient::send_raw(const std::string& bytes)
{
    if (fd_ < 0)
        return -ENOTCONN;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A stream socket may take part of the bytes, so the loop goes on from `sent`.
        // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error instead of a
        // signal that would end the process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int SimSpdkRpcClient::send(const std::string& method, const std::string& params_json, int64_t id)
{
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    if (!params_json.empty()) {
        // The last argument makes the parser return a discarded value for bad JSON instead of
        // throwing.
        nlohmann::json params = nlohmann::json::parse(params_json, nullptr, false);
        if (params.is_discarded() || !(params.is_object() || params.is_array()))
            return -EINVAL;
        request["params"] = std::move(params);
    }
    std::string text;
    try {
        text = request.dump();
    } catch (const nlohmann::json::exception&) {
        return -EINVAL;  // a method name that is no UTF-8
    }
    return send_raw(text);
}

// Looks for a whole object in buf_ before waiting. If one recv brought two answers, the second
// stays in buf_ and the next call returns it without touching the socket. After a time-out a
// partial answer is kept as well, and a later call completes it.
int SimSpdkRpcClient::receive(std::string* response, int timeout_ms)
{
    if (fd_ < 0)
        return -ENOTCONN;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t begin = 0, end = 0;
        switch (qorin_spdk_sim::json_frame(buf_, &begin, &end)) {
        case qorin_spdk_sim::JsonFrame::complete:
            *response = buf_.substr(begin, end - begin);
            buf_.erase(0, end);
            return 0;
        case qorin_spdk_sim::JsonFrame::invalid: return -EPROTO;
        case qorin_spdk_sim::JsonFrame::incomplete: break;
        }
        // The deadline covers the whole call, not each wait: of 500 ms, an answer whose first part
        // took 200 ms has 300 ms left. With nothing left, poll still runs with 0, so bytes that
        // have already arrived are taken.
        int64_t left = deadline - now_ms();
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -errno;
        if (ready == 0)
            return -ETIMEDOUT;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A server that closes with a request of ours unread resets the connection.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return -EPIPE;
        if (n < 0)
            return -errno;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

// Opens a connection for this one call, so the id can be fixed at 1; an answer with another id
// counts as a protocol error. The destructor closes the socket on each return path. `result` is
// written on success alone, and `error` with -EREMOTEIO alone.
int sim_spdk_rpc_call(const std::string& socket_path, const std::string& method, const std::string& params_json,
                      int timeout_ms, std::string* result, SimSpdkRpcError* error)
{
    SimSpdkRpcClient client;
    if (int rc = client.connect(socket_path))
        return rc;
    if (int rc = client.send(method, params_json, 1))
        return rc;
    std::string text;
    if (int rc = client.receive(&text, timeout_ms))
        return rc;
    // Ordered, so that the result keeps the server's order of members.
    nlohmann::ordered_json answer = nlohmann::ordered_json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("jsonrpc") || answer["jsonrpc"] != "2.0" ||
        !answer.contains("id") || answer["id"] != 1)
        return -EPROTO;
    if (answer.contains("error")) {
        const auto& e = answer["error"];
        if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer())
            return -EPROTO;
        error->code = e["code"].get<int>();
        // The code is required but the message is not: an absent one, or one that is no string,
        // becomes empty.
        error->message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
        return -EREMOTEIO;
    }
    if (!answer.contains("result"))
        return -EPROTO;
    *result = answer["result"].dump();
    return 0;
}
