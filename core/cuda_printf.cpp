// The host side of the device printf buffer: a ring of 256-byte records that the GPU engine writes
// (magic, format offset, writer's block and thread, 16-byte argument slots, the format string) and
// the host turns back into text lines.
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t RECORD = 256;
constexpr uint16_t RECORD_MAGIC = 0xC811;
constexpr int PRINTF_BUFFERS = 2;  // one per controller
constexpr int PRINTF_NOT_SET_UP = 52;  // the runtime's "missing configuration"

struct PrintfBuffer {
    char* start = nullptr;
    size_t length = 0;
    uint64_t read_pos = 0;  // the device write pointer at the end of the last read
};
PrintfBuffer s_buffers[PRINTF_BUFFERS];
std::mutex s_mutex;

enum class RecordEnd { next, pass_end, corrupt };

template <typename T>
T field(const uint8_t* rec, size_t off) {
    T v;
    std::memcpy(&v, rec + off, sizeof(v));
    return v;
}

std::string format_one(const std::string& conversion, auto value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof(buf), conversion.c_str(), value);
    if (n < 0) return conversion;
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

// One record as text; the format string and every argument are kept inside the record.
RecordEnd record_text(const uint8_t* rec, bool headings, std::string& out) {
    if (field<uint16_t>(rec, 0) != RECORD_MAGIC) return RecordEnd::pass_end;
    const uint16_t fmt_off = field<uint16_t>(rec, 2);
    if (fmt_off > 255) return RecordEnd::pass_end;
    if (headings)
        out += fmt::format("[{}, {}]: ", field<uint16_t>(rec, 4), field<uint16_t>(rec, 6));
    if (fmt_off == 0) {
        out += "Printf buffer overflow\n";
        return RecordEnd::next;
    }
    const char* fmt = reinterpret_cast<const char*>(rec) + fmt_off;
    const size_t fmt_len = strnlen(fmt, RECORD - fmt_off);
    size_t slot = 0;
    for (size_t i = 0; i < fmt_len;) {
        if (fmt[i] != '%') {
            out += fmt[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < fmt_len && std::strchr("%cdiouxXeEfgGaAnps", fmt[j]) == nullptr) ++j;
        if (j >= fmt_len) {
            out.append(fmt + i, fmt_len - i);
            break;
        }
        const char conv = fmt[j];
        std::string conversion(fmt + i, j - i + 1);
        i = j + 1;
        if (conv == '%') {
            out += '%';
            continue;
        }
        const size_t len_off = 8 + 16 * slot;
        if (conv == 'n' || len_off + 16 > RECORD) {
            out += conversion;
            continue;
        }
        const int32_t arg_len = field<int32_t>(rec, len_off);
        if (arg_len > 256) {
            out += "Corrupt printf buffer data - aborting\n";
            return RecordEnd::corrupt;
        }
        const size_t val_off = len_off + 8;
        ++slot;
        // Flags, width and precision stay; the length modifier follows the slot's own width.
        std::string base;
        for (char c : conversion.substr(0, conversion.size() - 1))
            if (std::strchr("hlLqjzt", c) == nullptr) base += c;
        if (std::strchr("cdiouxXp", conv) != nullptr) {
            const bool wide = arg_len == 8;
            const char c = conv == 'p' ? 'x' : conv;
            if (conv == 'p') out += "0x";
            if (wide)
                out += format_one(base + "ll" + c, field<long long>(rec, val_off));
            else
                out += format_one(base + c, field<int32_t>(rec, val_off));
        } else if (conv == 's') {
            const char* s = reinterpret_cast<const char*>(rec) + val_off;
            out += format_one(base + 's', std::string(s, strnlen(s, RECORD - val_off)).c_str());
        } else {
            const double v = arg_len == 4 ? double{field<float>(rec, val_off)} : field<double>(rec, val_off);
            out += format_one(base + conv, v);
        }
    }
    return RecordEnd::next;
}

// Reads the ring of buffer `index` as cudaPrintfGetString describes and hands every record's text
// to `emit`; 0, 52 when the buffer is not set up, or a CUDA error.
int read_printf_buffer(int index, unsigned headings, const std::function<void(const std::string&)>& emit,
                       bool zero_after) {
    // The engine may be running (an assertion waits for this read): a stream of its own that the
    // legacy default stream does not order behind the grids.
    cudaStream_t stream = nullptr;
    if (cudaError_t rc = cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking); rc != cudaSuccess) return rc;
    std::lock_guard<std::mutex> g(s_mutex);
    if (index < 0 || index >= PRINTF_BUFFERS || s_buffers[index].start == nullptr) {
        cudaStreamDestroy(stream);
        return PRINTF_NOT_SET_UP;
    }
    PrintfBuffer& b = s_buffers[index];
    std::vector<uint8_t> host(b.length);
    char* write_ptr = nullptr;
    cudaError_t rc = cudaMemcpyFromSymbolAsync(&write_ptr, engine_symbol(EV_PRINTF_BUFFER_PTR).symbol,
                                               sizeof(write_ptr), 0, cudaMemcpyDeviceToHost, stream);
    if (rc == cudaSuccess) rc = cudaMemcpyAsync(host.data(), b.start, b.length, cudaMemcpyDeviceToHost, stream);
    if (rc == cudaSuccess) rc = cudaStreamSynchronize(stream);
    if (rc == cudaSuccess && field<uint16_t>(host.data(), 0) == RECORD_MAGIC) {
        const uint64_t start = reinterpret_cast<uint64_t>(b.start);
        auto ring_offset = [&](uint64_t p) { return ((p - start) % b.length) / RECORD * RECORD; };
        const size_t wrapped = ring_offset(reinterpret_cast<uint64_t>(write_ptr));
        const size_t read = ring_offset(b.read_pos);
        // Returns false when the whole read must end.
        auto pass = [&](size_t from, size_t to) {
            for (size_t pos = from; pos != to;) {
                if (pos >= b.length) {
                    pos = 0;
                    if (pos == to) break;
                }
                std::string text;
                RecordEnd end = record_text(host.data() + pos, headings != 0, text);
                if (end == RecordEnd::pass_end) return true;
                emit(text);
                if (end == RecordEnd::corrupt) return false;
                pos += RECORD;
            }
            return true;
        };
        if (pass(wrapped, b.length)) pass(read, wrapped);
        b.read_pos = reinterpret_cast<uint64_t>(write_ptr);
        if (zero_after) {
            // A copy rather than a device memset, which would order later work behind the grids.
            std::fill(host.begin(), host.end(), uint8_t{0});
            cudaMemcpyAsync(b.start, host.data(), b.length, cudaMemcpyHostToDevice, stream);
        }
    }
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
    return 0;
}

}  // namespace

int cudaPrintfInit(int index, size_t bytes) {
    if (index < 0 || index >= PRINTF_BUFFERS) return cudaErrorInvalidValue;
    const size_t length = (std::max<size_t>(bytes, RECORD) + RECORD - 1) / RECORD * RECORD;
    cudaPrintfEnd(index);
    void* buf = nullptr;
    if (cudaMalloc(&buf, length) != cudaSuccess || buf == nullptr) return cudaErrorInitializationError;
    char* start = static_cast<char*>(buf);
    const int len32 = static_cast<int>(length);
    if (cudaMemset(buf, 0, length) != cudaSuccess ||
        cudaMemcpyToSymbol(engine_symbol(EV_GLOBAL_PRINTF_BUFFER).symbol, &start, sizeof(start)) != cudaSuccess ||
        cudaMemcpyToSymbol(engine_symbol(EV_PRINTF_BUFFER_PTR).symbol, &start, sizeof(start)) != cudaSuccess ||
        cudaMemcpyToSymbol(engine_symbol(EV_PRINTF_BUFFER_LENGTH).symbol, &len32, sizeof(len32)) != cudaSuccess) {
        cudaFree(buf);
        return cudaErrorInitializationError;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    s_buffers[index] = {start, length, reinterpret_cast<uint64_t>(start)};
    return 0;
}

void cudaPrintfEnd(int index) {
    if (index < 0 || index >= PRINTF_BUFFERS) return;
    std::lock_guard<std::mutex> g(s_mutex);
    if (s_buffers[index].start != nullptr) cudaFree(s_buffers[index].start);
    s_buffers[index] = {};
}

int cudaPrintfGetString(int index, std::vector<std::string>& lines, unsigned headings) {
    return read_printf_buffer(index, headings, [&](const std::string& text) { lines.push_back(text); }, false);
}

int cudaPrintfDisplay(int index, FILE* out, unsigned headings) {
    FILE* to = out != nullptr ? out : stdout;
    return read_printf_buffer(index, headings, [&](const std::string& text) { std::fputs(text.c_str(), to); }, true);
}
