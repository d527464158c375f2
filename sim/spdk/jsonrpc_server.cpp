// The JSON-RPC 2.0 server of the stand-in: a Unix stream socket served without blocking by the
// application thread's poller (spdk_rpc_server_accept). Each connection carries a stream of JSON objects;
// each request stays open until its handler answers, from any thread and possibly much later, and
// the answer waits in the connection's queue until the next poll sends it. A connection's record
// lives until its last open request is answered, so an answer for a client that has gone is dropped.
#include "sim/spdk/jsonrpc_internal.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/log.h"
#include "spdk/rpc.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <filesystem>

using namespace qorin_spdk_sim;

namespace qorin_spdk_sim {

struct RpcConnection {
    int fd;
    std::atomic<int> refs{1};  // the server's, and one per open request
    std::mutex lock;           // closed and the answers' queue
    bool closed = false;
    std::deque<std::string> out;
    size_t out_bytes = 0;
    size_t out_sent = 0;  // of out.front()
    // The application thread's own.
    std::vector<char> in;
    size_t in_len = 0;
    bool dead = false;  // closed at the end of this poll
    SimSpdkJson json;
};

}  // namespace qorin_spdk_sim

namespace {

// Bounds what one client can make the server hold: a request's size, the answers not yet read.
constexpr size_t MAX_REQUEST_BYTES = size_t{4} << 20;
// Checked before each read, so answers to requests already taken in can still push the queue
// beyond it.
constexpr size_t MAX_PENDING_OUTPUT = size_t{4} << 20;
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr size_t MAX_CONNECTIONS = 64;

// A descriptor of -1 is not open, which lets close_server clean up after a start that got only
// part of the way.
struct Server {
    int listen_fd = -1;
    int lock_fd = -1;
    int epoll_fd = -1;
    std::string path;
    std::string lock_path;
    std::vector<RpcConnection*> conns;
};
Server s_server;  // the application thread's

// The acquire-release order makes everything other threads wrote to the record visible before the
// delete. The caller must not touch conn after this unless it holds another reference.
void release(RpcConnection* conn)
{
    if (conn->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete conn;
}

// Runs on whichever thread answers. closed is tested under the same lock that close_connection
// sets it under, so no answer is queued after the queue was cleared.
void enqueue(RpcConnection* conn, std::string&& text)
{
    std::lock_guard<std::mutex> g(conn->lock);
    if (conn->closed)
        return;
    conn->out_bytes += text.size();
    conn->out.push_back(std::move(text));
}

int append_cb(void* ctx, const void* data, size_t size)
{
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
    return 0;
}

// The response object up to the member that carries the answer.
spdk_json_write_ctx* begin_response(spdk_jsonrpc_request* r)
{
    // One writer at a time: finish() sets w back to null, which lets it start a second response
    // for the same request.
    SIM_SPDK_CHECK(r->w == nullptr, "a JSON-RPC request answered while its answer is being written");
    r->response.clear();
    spdk_json_write_ctx* w = spdk_json_write_begin(append_cb, &r->response, 0);
    SIM_SPDK_CHECK(w != nullptr, "no memory for a JSON-RPC answer");
    r->w = w;
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "jsonrpc", "2.0");
    spdk_json_write_name(w, "id");
    // A number goes back as the text kept in the request. An absent id is written as null, but
    // finish() then drops that answer for a connection.
    switch (r->id_kind) {
    case RpcIdKind::number: json_write_raw_value(w, r->id); break;
    case RpcIdKind::string: json_write_string_raw(w, r->id.data(), r->id.size()); break;
    default: spdk_json_write_null(w); break;
    }
    return w;
}

void write_error(spdk_jsonrpc_request* r, int code, const char* msg)
{
    spdk_json_write_ctx* w = begin_response(r);
    spdk_json_write_named_object_begin(w, "error");
    spdk_json_write_named_int32(w, "code", code);
    spdk_json_write_named_string(w, "message", msg);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
}

// Ends the answer and hands it on; the request is gone afterwards.
void finish(spdk_jsonrpc_request* r)
{
    // Fails if the handler left a container open, wrote no value for the result or passed bad
    // UTF-8.
    int rc = spdk_json_write_end(r->w);
    r->w = nullptr;
    if (rc != 0) {
        // Never half an answer: a handler's result that did not write as JSON becomes an error.
        SPDK_ERRLOG("JSON-RPC answer could not be written as JSON\n");
        write_error(r, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error");
        spdk_json_write_end(r->w);
        r->w = nullptr;
    }
    if (r->conn == nullptr) {
        r->local_done(r->response);
    } else {
        if (r->id_kind != RpcIdKind::none)  // a notification gets no answer
            enqueue(r->conn, std::move(r->response));
        // Only after the enqueue, since the request's reference may be the last thing keeping the
        // record alive.
        release(r->conn);
    }
    delete r;
}

void answer_error(spdk_jsonrpc_request* r, int code, const char* msg)
{
    write_error(r, code, msg);
    finish(r);
}

spdk_jsonrpc_request* new_request(RpcConnection* conn)
{
    auto* r = new spdk_jsonrpc_request;
    r->conn = conn;
    // Relaxed is enough because the server's own reference is still held here, so the count cannot
    // be 0.
    conn->refs.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void handle_text(RpcConnection* conn, std::string_view text)
{
    // Made before parsing so that a parse error has a request to answer; its id kind starts as
    // null, and the error goes out with a null id.
    spdk_jsonrpc_request* r = new_request(conn);
    if (sim_spdk_json_parse(text, &conn->json) != 0) {
        answer_error(r, SPDK_JSONRPC_ERROR_PARSE_ERROR, "Parse error");
        return;
    }
    // conn->json is overwritten by the connection's next request, so the values passed here may
    // not last as long as the request does.
    rpc_dispatch(r, conn->json);
}

// Handles every complete request in the buffer; a stream that cannot be framed any more is
// answered with a parse error and closed.
int handle_buffer(RpcConnection* conn)
{
    int work = 0;
    // Start of the unhandled bytes. With {} {"a in the buffer, the first frame moves it to 2, the
    // white space to 3, and the 3 bytes left are moved to the front to wait for more.
    size_t pos = 0;
    while (!conn->dead) {
        size_t begin = 0, end = 0;
        std::string_view rest(conn->in.data() + pos, conn->in_len - pos);
        JsonFrame frame = json_frame(rest, &begin, &end);
        if (frame == JsonFrame::complete) {
            handle_text(conn, rest.substr(begin, end - begin));
            pos += end;
            ++work;
            continue;
        }
        if (frame == JsonFrame::incomplete) {
            pos += begin;  // white space
            // An unfinished request below the limit waits for the next read; at the limit it falls
            // through to the error below.
            if (conn->in_len - pos < MAX_REQUEST_BYTES)
                break;
            SPDK_ERRLOG("JSON-RPC request larger than %zu bytes\n", MAX_REQUEST_BYTES);
        }
        answer_error(new_request(conn), SPDK_JSONRPC_ERROR_PARSE_ERROR, "Parse error");
        // Without a frame there is no next request to find. poll_server sends before it closes
        // dead connections, so the error still gets its chance to go out.
        conn->dead = true;
        ++work;
    }
    std::memmove(conn->in.data(), conn->in.data() + pos, conn->in_len - pos);
    conn->in_len -= pos;
    return work;
}

int read_requests(RpcConnection* conn)
{
    int work = 0;
    while (!conn->dead) {
        {
            // Other threads add to out_bytes. Input left unread is reported again by the next
            // poll, as epoll is level-triggered here.
            std::lock_guard<std::mutex> g(conn->lock);
            if (conn->out_bytes > MAX_PENDING_OUTPUT)
                break;  // the client reads nothing: read nothing of it either
        }
        // Keeps at least READ_CHUNK free. The first pass makes 65536 bytes; with 10 of them filled
        // the next makes 131072. handle_buffer leaves less than MAX_REQUEST_BYTES while the
        // connection goes on, so the upper bound still has room for a chunk.
        if (conn->in.size() - conn->in_len < READ_CHUNK)
            conn->in.resize(std::min(std::max(conn->in.size() * 2, conn->in_len + READ_CHUNK),
                                     MAX_REQUEST_BYTES + READ_CHUNK));
        ssize_t n = ::recv(conn->fd, conn->in.data() + conn->in_len, conn->in.size() - conn->in_len, MSG_DONTWAIT);
        if (n > 0) {
            conn->in_len += static_cast<size_t>(n);
            work += 1 + handle_buffer(conn);
        } else if (n == 0) {
            conn->dead = true;  // the client has gone; its open requests' answers are dropped
            ++work;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                conn->dead = true;
                ++work;
            }
            break;
        }
    }
    return work;
}

int send_answers(RpcConnection* conn)
{
    int work = 0;
    std::lock_guard<std::mutex> g(conn->lock);
    while (!conn->out.empty() && !conn->closed) {
        const std::string& text = conn->out.front();
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(conn->fd, text.data() + conn->out_sent, text.size() - conn->out_sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                conn->dead = true;
            break;
        }
        ++work;
        // A short send is normal: if 60 of 100 bytes go out, the next send starts at byte 60.
        conn->out_sent += static_cast<size_t>(n);
        if (conn->out_sent == text.size()) {
            // Before pop_front, because text refers to the front element.
            conn->out_bytes -= text.size();
            conn->out.pop_front();
            conn->out_sent = 0;
        }
    }
    return work;
}

// The caller has to take conn out of conns. Open requests may keep the record alive after this,
// but with closed set their answers are dropped.
void close_connection(RpcConnection* conn)
{
    {
        std::lock_guard<std::mutex> g(conn->lock);
        conn->closed = true;
        conn->out.clear();
        conn->out_bytes = 0;
    }
    ::epoll_ctl(s_server.epoll_fd, EPOLL_CTL_DEL, conn->fd, nullptr);
    ::close(conn->fd);
    release(conn);
}

// New connections go into `fresh`, to be read in the same poll.
int accept_connections(std::vector<RpcConnection*>* fresh)
{
    int work = 0;
    for (;;) {
        int fd = ::accept4(s_server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                SPDK_ERRLOG("JSON-RPC accept failed: %s\n", std::strerror(errno));
            return work;
        }
        ++work;
        // Like the control devices: only our own user or root may drive the application.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            (peer.uid != 0 && peer.uid != ::geteuid())) {
            SPDK_ERRLOG("JSON-RPC client of uid %u refused\n", static_cast<unsigned>(peer.uid));
            ::close(fd);
            continue;
        }
        if (s_server.conns.size() >= MAX_CONNECTIONS) {
            SPDK_ERRLOG("JSON-RPC client refused: already %zu connections\n", MAX_CONNECTIONS);
            ::close(fd);
            continue;
        }
        auto* conn = new RpcConnection;
        conn->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = conn;
        if (::epoll_ctl(s_server.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            SPDK_ERRLOG("JSON-RPC connection not watched: %s\n", std::strerror(errno));
            ::close(fd);
            delete conn;
            continue;
        }
        s_server.conns.push_back(conn);
        fresh->push_back(conn);
    }
}

// Returns how much was done, 0 for an idle poll. Reads come before sends, so a request answered at
// once can have its answer sent in the same poll, and closing comes last, when the events'
// pointers are no longer needed.
int poll_server()
{
    if (s_server.listen_fd < 0)
        return 0;
    int work = 0;
    epoll_event events[MAX_CONNECTIONS + 1];
    // Timeout 0 does not block; an error gives -1 and just skips the reads of this poll.
    int n = ::epoll_wait(s_server.epoll_fd, events, static_cast<int>(MAX_CONNECTIONS + 1), 0);
    std::vector<RpcConnection*> readable;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr)
            work += accept_connections(&readable);
        else
            readable.push_back(static_cast<RpcConnection*>(events[i].data.ptr));
    }
    for (RpcConnection* conn : readable)
        work += read_requests(conn);
    // All connections, not only the readable ones: answers can come from other threads and nothing
    // watches for EPOLLOUT.
    for (RpcConnection* conn : s_server.conns)
        work += send_answers(conn);
    for (auto it = s_server.conns.begin(); it != s_server.conns.end();) {
        if ((*it)->dead) {
            close_connection(*it);
            it = s_server.conns.erase(it);
        } else {
            ++it;
        }
    }
    return work;
}

void close_server()
{
    for (RpcConnection* conn : s_server.conns)
        close_connection(conn);
    s_server.conns.clear();
    // The socket file goes before the lock is released, since afterwards another server may have
    // bound the same path.
    if (s_server.listen_fd >= 0) {
        ::close(s_server.listen_fd);
        ::unlink(s_server.path.c_str());
    }
    if (s_server.epoll_fd >= 0)
        ::close(s_server.epoll_fd);
    if (s_server.lock_fd >= 0) {
        ::unlink(s_server.lock_path.c_str());
        ::close(s_server.lock_fd);
    }
    s_server = Server{};
}

int listen_failed(const char* what, const char* path)
{
    // Logged before close_server, whose own system calls can change errno.
    SPDK_ERRLOG("JSON-RPC server on %s: %s failed: %s\n", path, what, std::strerror(errno));
    close_server();
    return -1;
}

}  // namespace

namespace qorin_spdk_sim {

void rpc_reset()
{
    close_server();
    spdk_rpc_set_state(SPDK_RPC_STARTUP);
}

}  // namespace qorin_spdk_sim

namespace {

int listen_on(const char* listen_addr)
{
    if (s_server.listen_fd >= 0) {
        SPDK_ERRLOG("JSON-RPC server already listens on %s\n", s_server.path.c_str());
        return -1;
    }
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused.
    if (listen_addr == nullptr || listen_addr[0] == '\0' || std::strlen(listen_addr) >= sizeof addr.sun_path) {
        SPDK_ERRLOG("RPC Listen address Unix socket path too long or empty\n");
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, listen_addr);
    s_server.path = listen_addr;
    s_server.lock_path = s_server.path + ".lock";
    std::error_code ec;
    // An error here is ignored; a missing directory then shows when the lock file is opened.
    std::filesystem::create_directories(std::filesystem::path(s_server.path).parent_path(), ec);
    // The lock tells a stale socket file (removed) from one of a running server (refused).
    s_server.lock_fd = ::open(s_server.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s_server.lock_fd < 0)
        return listen_failed("opening the lock file", listen_addr);
    // The kernel drops the lock with its holder's last descriptor, so a lock file left by a dead
    // process does not block a start.
    if (::flock(s_server.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        SPDK_ERRLOG("RPC Unix domain socket path %s in use. Specify another.\n", listen_addr);
        ::close(s_server.lock_fd);
        // Not through close_server, which would unlink the lock file that the running server
        // holds.
        s_server = Server{};
        return -1;
    }
    ::unlink(listen_addr);
    s_server.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s_server.listen_fd < 0)
        return listen_failed("socket", listen_addr);
    if (::bind(s_server.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return listen_failed("bind", listen_addr);
    if (::listen(s_server.listen_fd, 128) != 0)
        return listen_failed("listen", listen_addr);
    s_server.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s_server.epoll_fd < 0)
        return listen_failed("epoll_create1", listen_addr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listening socket
    if (::epoll_ctl(s_server.epoll_fd, EPOLL_CTL_ADD, s_server.listen_fd, &ev) != 0)
        return listen_failed("epoll_ctl", listen_addr);
    return 0;
}

}  // namespace

// The stand-in serves one socket at a time; its handle stands for that one server.
struct spdk_rpc_server {
    // Separate from s_server: rpc_reset closes the sockets but leaves this as it is, and
    // poll_server then returns at once because listen_fd is -1.
    bool open = false;
};
namespace {
spdk_rpc_server s_handle;
}

extern "C" struct spdk_rpc_server* spdk_rpc_server_listen(const char* listen_addr)
{
    if (listen_on(listen_addr) != 0)
        return nullptr;
    s_handle.open = true;
    return &s_handle;
}

extern "C" void spdk_rpc_server_accept(struct spdk_rpc_server* server)
{
    if (server == &s_handle && server->open)
        poll_server();
}

int sim_spdk_rpc_poll() { return poll_server(); }

extern "C" void spdk_rpc_server_close(struct spdk_rpc_server* server)
{
    if (server != &s_handle || !server->open)
        return;
    server->open = false;
    close_server();
}

// The caller writes exactly one value and then calls spdk_jsonrpc_end_result; with none or two,
// the answer becomes an internal error.
extern "C" struct spdk_json_write_ctx* spdk_jsonrpc_begin_result(struct spdk_jsonrpc_request* request)
{
    spdk_json_write_ctx* w = begin_response(request);
    spdk_json_write_name(w, "result");
    return w;
}

extern "C" void spdk_jsonrpc_end_result(struct spdk_jsonrpc_request* request, struct spdk_json_write_ctx* w)
{
    SIM_SPDK_CHECK(w == request->w, "spdk_jsonrpc_end_result with another writer than its request's");
    spdk_json_write_object_end(w);
    finish(request);
}

extern "C" void spdk_jsonrpc_send_bool_response(struct spdk_jsonrpc_request* request, bool value)
{
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_bool(w, value);
    spdk_jsonrpc_end_result(request, w);
}

// Must not follow spdk_jsonrpc_begin_result on the same request, as begin_response checks that no
// writer is open. The request is deleted here.
extern "C" void spdk_jsonrpc_send_error_response(struct spdk_jsonrpc_request* request, int error_code, const char* msg)
{
    answer_error(request, error_code, msg != nullptr ? msg : "");
}

extern "C" void spdk_jsonrpc_send_error_response_fmt(struct spdk_jsonrpc_request* request, int error_code,
                                                     const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* msg = nullptr;
    int n = vasprintf(&msg, fmt, args);
    va_end(args);
    answer_error(request, error_code, n >= 0 ? msg : "");
    std::free(msg);
}

// done may run before this returns or later from another thread, depending on when the method
// answers.
void sim_spdk_rpc_call_local(std::string_view method, std::string_view params_json,
                             std::function<void(const std::string& response)> done)
{
    auto* r = new spdk_jsonrpc_request;
    r->local_done = std::move(done);
    r->id_kind = RpcIdKind::number;
    r->id.push_back('1');  // the id of every in-process call
    if (params_json.empty()) {
        rpc_call_method(r, method, nullptr);
        return;
    }
    // Lives only until this function returns, so a method that answers later has to copy what it
    // needs first.
    SimSpdkJson params;
    if (sim_spdk_json_parse(params_json, &params) != 0) {
        answer_error(r, SPDK_JSONRPC_ERROR_PARSE_ERROR, "Parse error");
        return;
    }
    // A successful parse yields at least one value, so index 0 exists. A plain value such as 5 is
    // refused, as JSON-RPC takes only an object or an array as params.
    if (params.values[0].type != SPDK_JSON_VAL_OBJECT_BEGIN && params.values[0].type != SPDK_JSON_VAL_ARRAY_BEGIN) {
        answer_error(r, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid Request");
        return;
    }
    rpc_call_method(r, method, params.values.data());
}
