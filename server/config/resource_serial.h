// Serial texts of drive groups and virtual drives that the user did not name.
#pragma once

#include "qorinapi_public.pb.h"

#include <cstdint>
#include <string>
#include <vector>

// 16 upper-case hex digits: MurmurHash64A (seed 0xC70F6907) of a rand() value seeded with the
// wall-clock second, the mode, the members' GUIDs in order, the id and the size in 4 KiB blocks.
// Two calls within one second with the same arguments give the same text.
// The serial text of `text`: its MurmurHash64A with the serials' seed, as 16 upper-case hex digits.
std::string serial_of_text(const std::string& text);
std::string generate_serial(int id, qrapi::DriveGroupMode mode, uint64_t size,
                            const std::vector<std::string>& member_guids);
