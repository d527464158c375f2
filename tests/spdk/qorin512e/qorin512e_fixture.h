// The 512-byte emulation module's tests: the stand-in application with the module linked in (RAM
// bdevs and JSON-RPC through its socket) on four deterministic threads, the SPDK log's records, the
// base's I/O log and memory, and I/O submitted to a device from a chosen thread.
#pragma once

#include "sim/spdk/app/ram_bdev.h"
#include "spdk/bdev.h"
#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/log.h"
#include "tests/sim/spdk/app/spdk_app_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Every record of SPDK's log while it is open, from any thread.
class SpdkLogRecords {
public:
    struct Line {
        int level;
        std::string text;
    };

    void open()
    {
        clear();
        current() = this;
        spdk_log_open(capture);
    }
    void close()
    {
        spdk_log_close();
        current() = nullptr;
    }
    void clear()
    {
        std::lock_guard g(mutex_);
        lines_.clear();
    }
    bool contains(int level, std::string_view text) const { return count(level, text) > 0; }
    // Records of `level` whose text contains `part`.
    size_t count(int level, std::string_view part) const
    {
        std::lock_guard g(mutex_);
        size_t n = 0;
        for (const Line& l : lines_)
            n += l.level == level && l.text.find(part) != std::string::npos;
        return n;
    }
    std::string dump() const
    {
        std::lock_guard g(mutex_);
        std::string all;
        for (const Line& l : lines_)
            all += std::to_string(l.level) + " " + l.text;
        return all;
    }

private:
    static SpdkLogRecords*& current()
    {
        static SpdkLogRecords* records = nullptr;
        return records;
    }
    static void capture(int level, const char*, const int, const char*, const char* format, va_list args)
    {
        char buf[1024];
        vsnprintf(buf, sizeof buf, format, args);
        SpdkLogRecords* r = current();
        if (r == nullptr)
            return;
        std::lock_guard g(r->mutex_);
        r->lines_.push_back({level, buf});
    }
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Sector contents: word i of sector s as generation g wrote it names all three, so a sector in the
// wrong place or of the wrong age shows.
constexpr uint32_t SECTOR = 512;
inline void fill_sector(uint8_t* p, uint64_t sector, uint64_t gen)
{
    auto* w = reinterpret_cast<uint64_t*>(p);
    for (uint64_t i = 0; i < SECTOR / 8; ++i)
        w[i] = sector << 20 | gen << 8 | i;
}
// The generation of a sector that an unmap zeroed.
constexpr uint64_t ZEROED = ~uint64_t{0};
inline bool sector_is(const uint8_t* p, uint64_t sector, uint64_t gen)
{
    uint8_t want[SECTOR] = {};
    if (gen != ZEROED)
        fill_sector(want, sector, gen);
    return std::memcmp(p, want, SECTOR) == 0;
}

// 4 KiB-aligned memory, as the device's required alignment asks.
class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t bytes)
        : data_(static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)))
    {
    }
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* get() const { return data_; }

private:
    uint8_t* data_;
};

// Completions of one I/O submitted by a test.
struct IoDone {
    int calls = 0;
    bool success = false;
};

inline void record_io_done(spdk_bdev_io* io, bool success, void* arg)
{
    auto* done = static_cast<IoDone*>(arg);
    ++done->calls;
    done->success = success;
    spdk_bdev_free_io(io);
}

class Qorin512eAppTest : public SpdkAppTest {
protected:
    // A device opened on one thread for the test's I/O.
    struct Device {
        spdk_thread* thread = nullptr;
        spdk_bdev_desc* desc = nullptr;
        spdk_io_channel* ch = nullptr;
    };

    void SetUp() override
    {
        // The bdev layer's buffers hold a whole 2 MiB part of a request that it must realign.
        options.buffer_size = 2u << 20;
        options.buffer_count = 8;
        SpdkAppTest::SetUp();
        if (HasFatalFailure())
            return;
        log.open();
        ASSERT_EQ(start_app(), 0);
        ASSERT_EQ(init_rc, 0);
    }

    void TearDown() override
    {
        for (Device& d : devices)
            on(d.thread, [&d] {
                spdk_put_io_channel(d.ch);
                spdk_bdev_close(d.desc);
            });
        devices.clear();
        SpdkAppTest::TearDown();
        // Every bounce buffer and lock context came back before the module stopped.
        EXPECT_EQ(log.count(SPDK_LOG_ERROR, "Pool still in use"), 0u) << log.dump();
        log.close();
    }

    void create_base(const std::string& name, uint64_t blocks, uint32_t block_size = 4096, uint32_t boundary = 0)
    {
        EXPECT_EQ(result("bdev_malloc_create", json{{"name", name},
                                                    {"num_blocks", blocks},
                                                    {"block_size", block_size},
                                                    {"optimal_io_boundary", boundary}}
                                                   .dump()),
                  name);
    }
    void delete_base(const std::string& name)
    {
        EXPECT_EQ(result("bdev_malloc_delete", json{{"name", name}}.dump()), true);
    }
    // The whole answer of bdev_qorin512e_create.
    json create(const std::string& base, const std::string& name)
    {
        return call("bdev_qorin512e_create", json{{"base_bdev_name", base}, {"name", name}}.dump());
    }
    json bdev(const std::string& name)
    {
        json found = call("bdev_get_bdevs", json{{"name", name}}.dump());
        return found.contains("result") ? found["result"][0] : json();
    }

    spdk_bdev* find_bdev(const std::string& name)
    {
        spdk_bdev* found = nullptr;
        on(threads[0], [&] {
            sim_spdk_for_each_bdev([&](spdk_bdev* b, spdk_bdev_module*) {
                if (name == b->name)
                    found = b;
            });
        });
        return found;
    }
    qorin512e_node* node(const std::string& name) { return static_cast<qorin512e_node*>(find_bdev(name)->ctxt); }

    Device& open_device(const std::string& name, spdk_thread* t)
    {
        Device d{t};
        on(t, [&] {
            EXPECT_EQ(spdk_bdev_open_ext(name.c_str(), true, [](spdk_bdev_event_type, spdk_bdev*, void*) {}, nullptr,
                                         &d.desc),
                      0);
            d.ch = d.desc != nullptr ? spdk_bdev_get_io_channel(d.desc) : nullptr;
        });
        EXPECT_NE(d.ch, nullptr);
        devices.push_back(d);
        return devices.back();
    }

    // Submits on the device's thread; the submission's rc.
    int submit(const Device& d, spdk_bdev_io_type type, uint64_t offset, uint64_t count, void* buf, IoDone* done)
    {
        int rc = -EINVAL;
        on(d.thread, [&] {
            switch (type) {
            case SPDK_BDEV_IO_TYPE_READ:
                rc = spdk_bdev_read_blocks(d.desc, d.ch, buf, offset, count, record_io_done, done);
                break;
            case SPDK_BDEV_IO_TYPE_WRITE:
                rc = spdk_bdev_write_blocks(d.desc, d.ch, buf, offset, count, record_io_done, done);
                break;
            case SPDK_BDEV_IO_TYPE_UNMAP:
                rc = spdk_bdev_unmap_blocks(d.desc, d.ch, offset, count, record_io_done, done);
                break;
            case SPDK_BDEV_IO_TYPE_FLUSH:
                rc = spdk_bdev_flush_blocks(d.desc, d.ch, offset, count, record_io_done, done);
                break;
            default:
                break;
            }
        });
        return rc;
    }
    // Submits and polls until idle: whether it completed once, successfully.
    bool run_io(const Device& d, spdk_bdev_io_type type, uint64_t offset, uint64_t count, void* buf)
    {
        IoDone done;
        if (submit(d, type, offset, count, buf, &done) != 0)
            return false;
        poll();
        return done.calls == 1 && done.success;
    }

    // Fills every sector of the base as generation 0 wrote it.
    void fill_base(const std::string& name)
    {
        uint64_t bytes = 0;
        uint8_t* mem = sim_ram_bdev_memory(name, &bytes);
        for (uint64_t s = 0; s < bytes / SECTOR; ++s)
            fill_sector(mem + s * SECTOR, s, 0);
    }
    // The first sector of the base whose contents differ from gens (its generation per sector), or -1.
    int64_t first_wrong_sector(const std::string& name, const std::vector<uint64_t>& gens)
    {
        uint64_t bytes = 0;
        uint8_t* mem = sim_ram_bdev_memory(name, &bytes);
        for (uint64_t s = 0; s < gens.size(); ++s)
            if (!sector_is(mem + s * SECTOR, s, gens[s]))
                return static_cast<int64_t>(s);
        return -1;
    }

    SpdkLogRecords log;
    std::deque<Device> devices;  // references stay valid
};
