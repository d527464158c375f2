// Stand-in of SPDK's string, vector and UUID helpers.
#include "spdk/string.h"
#include "spdk/util.h"
#include "spdk/uuid.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Small helpers for error texts, allocated formatting, scatter-gather copies and UUID text. They
// share no state; the error text uses a buffer per OS thread, so a later call on the same thread
// may overwrite it.
extern "C" const char* spdk_strerror(int errnum)
{
    thread_local char text[128];
    // The GNU strerror_r may answer with a static text instead of filling the buffer.
    return strerror_r(errnum, text, sizeof text);
}

extern "C" char* spdk_sprintf_alloc(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = nullptr;
    // The string is allocated by vasprintf, and the caller releases it with free.
    int n = vasprintf(&out, format, args);
    va_end(args);
    return n < 0 ? nullptr : out;
}

extern "C" size_t spdk_iovcpy(struct iovec* siov, size_t siovcnt, struct iovec* diov, size_t diovcnt)
{
    size_t si = 0, di = 0, soff = 0, doff = 0, total = 0;
    while (si < siovcnt && di < diovcnt) {
        // Each step copies the smaller remainder of the two current entries: sources of 4 and 4
        // bytes into targets of 6 and 6 copy 4, 2 and 2, giving 8. An empty entry yields a step of
        // 0 and is passed.
        size_t n = siov[si].iov_len - soff;
        if (diov[di].iov_len - doff < n)
            n = diov[di].iov_len - doff;
        std::memcpy(static_cast<char*>(diov[di].iov_base) + doff, static_cast<char*>(siov[si].iov_base) + soff, n);
        total += n;
        soff += n;
        doff += n;
        if (soff == siov[si].iov_len) {
            ++si;
            soff = 0;
        }
        if (doff == diov[di].iov_len) {
            ++di;
            doff = 0;
        }
    }
    return total;
}

extern "C" int spdk_uuid_fmt_lower(char* uuid_str, size_t uuid_str_size, const struct spdk_uuid* uuid)
{
    // The size has to include the terminating null.
    if (uuid_str_size < SPDK_UUID_STRING_LEN)
        return -EINVAL;
    const uint8_t* r = uuid->u.raw;
    std::snprintf(uuid_str, uuid_str_size,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
                  r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    return 0;
}
