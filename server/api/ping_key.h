// The constant of the Ping request: the reply's seed is the request's seed XOR this key, so only a
// peer that knows it can check the answer. Clients use the same value (see README.md).
#pragma once

#include <cstdint>

// "QRIN" in ASCII, most significant byte first.
inline constexpr uint32_t QORIN_PING_KEY = 0x5152494Eu;
