// A keystream scrambler: xor with an xorshift-64 stream. Applying it twice with the same seed
// restores the buffer. Hides the core daemon's diagnostic reports from casual reading; not a cipher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorinutils {

// One step of xorshift-64 with the shifts (13, 7, 17).
uint64_t random64(uint64_t x);
void simple_encrypt(char* buf, size_t len, uint64_t seed);

}  // namespace qorinutils
