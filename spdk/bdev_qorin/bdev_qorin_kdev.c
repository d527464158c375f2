/* The control device of the kernel module: a character device on a production host, a Unix socket
 * of the kernel-module stand-in on a simulated machine. Runs only on the module's initialising
 * thread (set-up and teardown), so it keeps its state without a lock. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* struct ucred; SPDK's own flags define it already */
#endif
#include "spdk/bdev_qorin/bdev_qorin_kdev.h"

#include "common/kmod/qorin_shared_records.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define QORIN_MAP_PROT (PROT_READ | PROT_WRITE)
#define QORIN_MAP_FLAGS (MAP_SHARED | MAP_LOCKED | MAP_NORESERVE | MAP_POPULATE)
_Static_assert(QORIN_MAP_FLAGS == 0xE001, "the mapping flags of the kernel module's areas");

static char s_root[PATH_MAX];
static const struct qorin_kdev_ops *s_ops;

/* The stand-in's connection: the socket, the arena it handed over and the arena's size. */
static int s_sock_fd = -1;
static int s_arena_fd = -1;
static uint64_t s_arena_size;

int qorin_spdk_set_platform_root(const char *root)
{
    size_t len = root != NULL ? strlen(root) : 0;
    if (len + sizeof(QORIN_SPDK_DEV_PATH) > sizeof(s_root))
        return -ENAMETOOLONG;
    memcpy(s_root, root != NULL ? root : "", len);
    s_root[len] = '\0';
    return 0;
}

void qorin_kdev_set_ops(const struct qorin_kdev_ops *ops) { s_ops = ops; }

static int fail(int error)
{
    errno = error;
    return -1;
}

static int send_all(int fd, const void *buf, size_t len)
{
    const uint8_t *p = buf;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int recv_all(int fd, void *buf, size_t len)
{
    uint8_t *p = buf;
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return fail(EPIPE);
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Only a peer running as root or as our own uid may play the kernel module. */
static int check_peer(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return cred.uid == 0 || cred.uid == geteuid() ? 0 : fail(EACCES);
}

/* The hello and the arena descriptor that comes with it. */
static int recv_hello(int fd, QorinKmodWireHello *hello, int *arena_fd)
{
    struct iovec iov = {hello, sizeof(*hello)};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    ssize_t n;
    do
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    *arena_fd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(arena_fd, CMSG_DATA(c), sizeof(int));
    int error = 0;
    if (n != (ssize_t)sizeof(*hello) || hello->magic != QORIN_KMOD_WIRE_MAGIC || (msg.msg_flags & MSG_CTRUNC))
        error = EPROTO;
    else if (hello->status != 0)
        error = hello->status < 0 ? -hello->status : EPROTO;
    else if (*arena_fd < 0)
        error = EPROTO;
    if (error != 0) {
        if (*arena_fd >= 0)
            close(*arena_fd);
        *arena_fd = -1;
        return fail(error);
    }
    return 0;
}

static int open_emulated(const char *path)
{
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof(addr.sun_path))
        return fail(ENAMETOOLONG);
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    QorinKmodWireHello hello;
    int arena_fd = -1;
    struct stat st;
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || check_peer(fd) != 0 ||
        recv_hello(fd, &hello, &arena_fd) != 0 || fstat(arena_fd, &st) != 0) {
        int error = errno;
        if (arena_fd >= 0)
            close(arena_fd);
        close(fd);
        return fail(error);
    }
    s_sock_fd = fd;
    s_arena_fd = arena_fd;
    s_arena_size = (uint64_t)st.st_size;
    return fd;
}

static int device_open(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    /* open(2) of a socket fails with ENXIO: that is the stand-in's control device. */
    struct stat st;
    if (errno == ENXIO && stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return open_emulated(path);
    return -1;
}

/* The bytes a request moves on the wire: the record at the argument (the table itself where the
 * argument is a table's address). 0 for a request this module never makes. */
static uint32_t record_len(unsigned long code)
{
    switch (code) {
    case QORIN_IOC_CHECK_KMOD_VER:
        return QORIN_KMOD_VERSION_LEN;
    case QORIN_IOC_DMA_GET_PREALLOC:
    case QORIN_IOC_GET_BAR1_PREALLOC:
        return sizeof(qorin_mem_addrs);
    case QORIN_IOC_GET_DMA_POOL:
        return sizeof(QORIN_DMA_Pool);
    default:
        return 0;
    }
}

/* All four requests are read requests: the module sends the record and the stand-in answers it. */
static int emulated_request(int fd, unsigned long code, void *arg)
{
    uint32_t len = record_len(code);
    if (len == 0)
        return fail(ENOTTY);
    if (arg == NULL)
        return fail(EFAULT);
    QorinKmodWireRequest req = {.code = (uint32_t)code, .record_len = len};
    QorinKmodWireReply rep;
    if (send_all(fd, &req, sizeof(req)) != 0 || send_all(fd, arg, len) != 0 || recv_all(fd, &rep, sizeof(rep)) != 0)
        goto broken;
    /* A failed request carries no bytes back; a successful one the whole record. */
    if (rep.extra_len != 0 || rep.record_len != (rep.result == 0 ? len : 0))
        goto broken;
    if (rep.record_len != 0 && recv_all(fd, arg, rep.record_len) != 0)
        goto broken;
    return rep.result == 0 ? 0 : fail(rep.result < 0 ? -rep.result : EPROTO);

broken:
    /* The stream is out of step with the stand-in: no later request may read this one's bytes. */
    shutdown(fd, SHUT_RDWR);
    return fail(EIO);
}

static int device_request(int fd, unsigned long code, void *arg)
{
    if (fd >= 0 && fd == s_sock_fd)
        return emulated_request(fd, code, arg);
    return ioctl(fd, code, arg);
}

static void *device_map(int fd, uint64_t offset, size_t len)
{
    int flags = QORIN_MAP_FLAGS;
    if (fd >= 0 && fd == s_sock_fd) {
        /* The module's areas are kernel memory that never swaps; the stand-in's arena is shared
         * memory, and locking it would only meet the memlock limit of an unprivileged run. A
         * mapping past the arena's end would succeed and fault at the first touch. */
        if (offset > s_arena_size || len > s_arena_size - offset)
            return NULL;
        fd = s_arena_fd;
        flags &= ~MAP_LOCKED;
    }
    void *p = mmap(NULL, len, QORIN_MAP_PROT, flags, fd, (off_t)offset);
    return p == MAP_FAILED ? NULL : p;
}

static int device_unmap(void *addr, size_t len) { return munmap(addr, len); }

static const struct qorin_kdev_ops s_device_ops = {
    .open = device_open,
    .request = device_request,
    .map = device_map,
    .unmap = device_unmap,
};

static const struct qorin_kdev_ops *ops(void) { return s_ops != NULL ? s_ops : &s_device_ops; }

int qorin_kdev_open(void)
{
    char path[PATH_MAX];
    memcpy(path, s_root, strlen(s_root));
    memcpy(path + strlen(s_root), QORIN_SPDK_DEV_PATH, sizeof(QORIN_SPDK_DEV_PATH));
    return ops()->open(path);
}

int qorin_kdev_server_lock_path(char *path, size_t len)
{
    if ((size_t)snprintf(path, len, "%s%s", s_root, QORIN_SERVER_LOCK_PATH) >= len)
        return fail(ENAMETOOLONG);
    return 0;
}

int qorin_kdev_open_server_lock(void)
{
    char path[PATH_MAX];
    if (qorin_kdev_server_lock_path(path, sizeof(path)) != 0)
        return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

int qorin_kdev_request(int fd, unsigned long code, void *arg) { return ops()->request(fd, code, arg); }

void *qorin_kdev_map(int fd, uint64_t offset, size_t len) { return ops()->map(fd, offset, len); }

int qorin_kdev_unmap(void *addr, size_t len) { return ops()->unmap(addr, len); }

void qorin_kdev_close(int fd)
{
    if (fd >= 0 && fd == s_sock_fd) {
        close(s_arena_fd);
        s_sock_fd = s_arena_fd = -1;
        s_arena_size = 0;
    }
    if (fd >= 0)
        close(fd);
}
