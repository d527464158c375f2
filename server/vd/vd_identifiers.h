// Identifiers of a virtual drive derived from its serial: the 64-bit serial value, the EUI-64 and
// the NGUID that the kernel module and the NVMe-oF export give hosts, and the one check of a new
// serial's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The IEEE organisationally unique identifier placed in every VD's EUI-64 and NGUID. The one value
// of the system: hosts that identify namespaces by these (multipath) see it on every volume, so it
// must never change once volumes exist. It has the locally-administered bit set (0x02 of the first
// byte), so it cannot clash with an OUI assigned to another maker.
inline constexpr std::array<uint8_t, 3> QORIN_VD_OUI = {0x0a, 0x51, 0x0e};

// The serial read as the C library's unsigned base-16 conversion (strtoull) reads it: leading
// white space, an optional "0x"/"0X", then hexadecimal digits up to the first other character; 0
// when there are none, all ones past 64 bits. Stored serials rely on this reading.
uint64_t vd_serial_int(std::string_view serial);

// Bytes 0-2 the OUI, byte 3 bits 39..32 of the serial value, bytes 4-7 bits 31..0, most significant
// byte first.
std::array<uint8_t, 8> vd_eui64(uint64_t serial_int);
// 00 AB CD EF 00, bits 63..40 of the serial value, then the EUI-64.
std::array<uint8_t, 16> vd_nguid(uint64_t serial_int);
// The NGUID as 32 lower-case hexadecimal digits, no separators.
std::string vd_display_nguid(const std::array<uint8_t, 16>& nguid);

// True for optional leading blanks, an optional "0x" or "0X", then 1 to 16 hexadecimal digits and
// nothing else: exactly the serials whose value the reading above takes whole. A new VD's serial
// must pass it, so that no two VDs share an NGUID or EUI-64 by a cut or unreadable serial.
bool is_valid_vd_serial(std::string_view text);
