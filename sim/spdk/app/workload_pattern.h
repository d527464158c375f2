// What the verify workload writes into a block: a self-describing pattern of (bdev index, block,
// generation, seed), so that a block read back anywhere (through the bdev, or the same storage
// through another path) tells whether it holds what the workload wrote there.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t SIM_WORKLOAD_MAGIC = 0x51524e5646525059;  // the first word of every written block

inline uint64_t sim_workload_splitmix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

// Word i of block `lba` of the bdev at `index` in the workload's list, written in generation `gen`.
inline uint64_t sim_workload_block_word(uint32_t index, uint64_t lba, uint64_t gen, uint64_t seed, size_t i)
{
    switch (i) {
    case 0: return SIM_WORKLOAD_MAGIC;
    case 1: return index;
    case 2: return lba;
    case 3: return gen;
    case 4: return seed;
    default:
        return sim_workload_splitmix(seed ^ sim_workload_splitmix(lba ^ (gen << 20) ^ (uint64_t{index} << 56)) ^ i);
    }
}

// A block read from storage: one that a verify workload with `seed` wrote at `lba` (whole and in
// place), one that carries the workload's mark but not its data, or something else.
enum class SimWorkloadBlock { written, corrupt, other };

inline SimWorkloadBlock sim_workload_block_check(const void* block, uint32_t block_size, uint64_t lba, uint64_t seed)
{
    const auto* words = static_cast<const uint64_t*>(block);
    if (block_size < 64 || words[0] != SIM_WORKLOAD_MAGIC)
        return SimWorkloadBlock::other;
    const auto index = static_cast<uint32_t>(words[1]);
    const uint64_t gen = words[3];
    for (size_t i = 0; i < block_size / 8; ++i)
        if (words[i] != sim_workload_block_word(index, lba, gen, seed, i))
            return SimWorkloadBlock::corrupt;
    return SimWorkloadBlock::written;
}
