// Resource uuids and random values. A resource uuid is minted once when a record is created:
// bits 63..22 the milliseconds since BASE_TIME, 21..14 zero, 13..6 eight random bits, 5..0 the
// resource type.
#pragma once

#include <cstdint>
#include <ctime>

enum qorin_resource_type : uint32_t {
    RES_PD = 0,
    RES_DG = 1,
    RES_VD = 2,
    RES_CONTROLLER = 3,
    RES_EXPORTED_TARGET = 4,
    RES_REMOTE_TARGET = 5,
};

// A new uuid of `type`. Thread-safe; at most one per millisecond, and the time field of the
// process's uuids only grows, even when the wall clock is set back.
uint64_t generate_uuid(qorin_resource_type type);
// The millisecond field and the type field of a uuid.
uint64_t get_time_epoch(uint64_t uuid);
uint32_t get_resource_type(uint64_t uuid);

// 2021-01-01 00:00:00, broken down as mktime takes it.
inline constexpr tm BASE_DATE = [] {
    tm date{};
    date.tm_year = 121;
    date.tm_mon = 0;
    date.tm_mday = 1;
    date.tm_isdst = 0;
    return date;
}();
// BASE_DATE in the host's time zone as the process starts (TZ then): the epoch of resource uuids.
inline const time_t BASE_TIME = [] {
    tm date = BASE_DATE;
    return mktime(&date);
}();

// Wall-clock milliseconds since BASE_TIME, 2021-01-01 00:00:00 local time (negative before it).
int64_t get_time_since_base_time();
// Seeds the C library generator with the nanoseconds of the monotonic clock; one rand() value.
int get_rand();
// Uniform over [2^61, 2^62], from a fresh operating-system seed: never 0.
uint64_t gen_random_64();
