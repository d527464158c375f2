/* The module's seam to the kernel module's control device /dev/qorin_spdk: open, request, map and
 * unmap. On a production host the device is a character device (open, ioctl, mmap). On a simulated
 * machine the path is a Unix socket of the kernel-module stand-in: the module connects, checks that
 * the peer runs as root or as our uid, takes the stand-in's memory arena, sends each request framed
 * and maps the arena at the physical address, as the platform layer does for the daemons. */
#ifndef QORIN_BDEV_QORIN_KDEV_H
#define QORIN_BDEV_QORIN_KDEV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_SPDK_DEV_PATH "/dev/qorin_spdk"

/* The four operations, as the system calls behave: open gives a descriptor or -1, request 0 or -1,
 * both with errno set; map gives null on failure; unmap 0 or -1 with errno set. */
struct qorin_kdev_ops {
    int (*open)(const char *path);
    int (*request)(int fd, unsigned long code, void *arg);
    void *(*map)(int fd, uint64_t offset, size_t len);
    int (*unmap)(void *addr, size_t len);
};

/* Installs a table of operations (tests); null restores the device's own. */
void qorin_kdev_set_ops(const struct qorin_kdev_ops *ops);

/* Sets the platform root under which the device path lies (empty or null: none). Exported by the
 * module library for the stand-in's host program; 0, or -36 (ENAMETOOLONG). */
int qorin_spdk_set_platform_root(const char *root) __attribute__((visibility("default")));

/* Opens the device under the platform root read-write. */
int qorin_kdev_open(void);
int qorin_kdev_request(int fd, unsigned long code, void *arg);
void *qorin_kdev_map(int fd, uint64_t offset, size_t len);
int qorin_kdev_unmap(void *addr, size_t len);
/* Opens the management daemon's liveness lock file (QORIN_SERVER_LOCK_PATH under the platform
 * root) read-only: a descriptor, or -1 with errno set. */
int qorin_kdev_open_server_lock(void);
/* That lock file's path under the platform root into `path` (`len` bytes): 0, or -1 with errno set
 * when it does not fit. */
int qorin_kdev_server_lock_path(char *path, size_t len);
/* Closes a descriptor that qorin_kdev_open gave, with what the stand-in handed over. */
void qorin_kdev_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
