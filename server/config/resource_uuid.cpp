#include "server/config/resource_uuid.h"

#include "common/base/qorin_clock.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

namespace {

constexpr int TIME_SHIFT = 22;
constexpr uint64_t RAND_MASK = 0x3FC0;
constexpr uint64_t TYPE_MASK = 0x3F;

unsigned monotonic_nanoseconds() {
    auto since = qorin_mono_now().time_since_epoch();
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
}

std::mutex uuid_lock;
int64_t uuid_ts = 0;  // the millisecond field of the last uuid issued

}  // namespace

int64_t get_time_since_base_time() {
    int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(qorin_wall_now().time_since_epoch()).count();
    return (now_ns - static_cast<int64_t>(BASE_TIME) * 1000000000) / 1000000;
}

int get_rand() {
    srand(monotonic_nanoseconds());
    return rand();
}

uint64_t generate_uuid(qorin_resource_type type) {
    std::lock_guard<std::mutex> g(uuid_lock);
    int64_t t = get_time_since_base_time();
    while (t == uuid_ts) {
        qorin_sleep_for(std::chrono::milliseconds(1));
        t = get_time_since_base_time();
    }
    // A wall clock set back must not repeat an earlier stamp: imports match groups by uuid.
    if (t < uuid_ts) t = uuid_ts + 1;
    uuid_ts = t;
    uint64_t r = static_cast<uint64_t>(get_rand());
    return (static_cast<uint64_t>(t) << TIME_SHIFT) + ((r << 6) & RAND_MASK) + (type & TYPE_MASK);
}

uint64_t get_time_epoch(uint64_t uuid) { return uuid >> TIME_SHIFT; }

uint32_t get_resource_type(uint64_t uuid) { return static_cast<uint32_t>(uuid & TYPE_MASK); }

uint64_t gen_random_64() {
    uint32_t seed = 0;
    // getrandom blocks only until the kernel's pool is first initialised.
    ssize_t n;
    do {
        n = getrandom(&seed, sizeof seed, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof seed)) seed = monotonic_nanoseconds();  // a kernel without getrandom
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<uint64_t> range(1ull << 61, 1ull << 62);
    return range(generator);
}
