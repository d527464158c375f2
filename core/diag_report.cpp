/*
 * Collects engine state from the GPU into a DiagReport and stores it as a compressed, encrypted
 * file. GPUDevice::get_diag_report fills the caller's struct first; diag_report_write then gzips
 * it in memory, encrypts the result, puts the time stamp in front and writes the file. One time
 * value serves the file name, the encryption call and the stamp, so all three agree.
 */
#include "core/diag_report.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/domain/simple_encrypt.h"
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <climits>
#include <cstring>

std::string diag_report_path(int ctlr_id, time_t now) {
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    return qorin_platform_path(std::string(QORIN_DIAG_REPORT_DIR) + "diagReport-ctlr" + std::to_string(ctlr_id) +
                               "-" + stamp);
}

int diag_report_gzip(const void* data, size_t len, std::string& out) {
    // avail_in is a 32-bit count, so a longer input would be cut short by the cast below.
    if (len > UINT_MAX) {
        spdlog::error("Diagnostic report too large to compress: {} bytes", len);
        return -1;
    }
    z_stream zs{};
    // 31 is the largest window, 15 bits, plus 16 to ask zlib for a gzip header and trailer.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        spdlog::error("deflate init failed");
        return -1;
    }
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(len);
    // The output grows as the stream needs it; the stream's bytes do not depend on the steps.
    size_t step = 1u << 20;
    int rc = Z_OK;
    out.clear();
    while (rc == Z_OK) {
        const size_t produced = zs.total_out;
        // Each round has at least half a step of room. The first grows 0 to 1 MiB; if that fills
        // up, the next adds 2 MiB for 3 in all, and steps stop doubling at 128 MiB.
        if (out.size() - produced < step / 2) out.resize(produced + step);
        step = std::min<size_t>(step * 2, 128u << 20);
        // Set again each round because resize may have moved the buffer.
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        // With all input present, Z_OK means the output space ran out and the loop goes on;
        // Z_STREAM_END means the stream is complete.
        rc = deflate(&zs, Z_FINISH);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        spdlog::error("Failed to compress diagnostic report, {}", rc);
        out.clear();
        return -1;
    }
    return 0;
}

int diag_report_write(int ctlr_id, time_t now, const DiagReport& report) {
    std::string gz;
    if (diag_report_gzip(&report, sizeof(report), gz) != 0) return -1;
    qorinutils::simple_encrypt(gz.data(), gz.size(), static_cast<uint64_t>(now));
    const int64_t stamp = now;
    // The stamp stays outside the encrypted part: eight bytes in host byte order, followed by the
    // encrypted gzip data.
    std::string content(sizeof(stamp), '\0');
    std::memcpy(content.data(), &stamp, sizeof(stamp));
    content += gz;
    const std::string path = diag_report_path(ctlr_id, now);
    if (int rc = qorin_os_write(path, content, true, true, 0600); rc != 0) {
        spdlog::error("Failed to write diagnostic report {}: {}", path, rc);
        return rc;
    }
    spdlog::info("Diagnostic report created: {}", path);
    return 0;
}

int GPUDevice::get_diag_report(DiagReport* report) {
    cudaStream_t stream = nullptr;
    // Taken while the engine waits in an assertion: never ordered behind its grids.
    cudaError_t rc = cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    if (rc != cudaSuccess) {
        spdlog::error("Failed to create diag stream, {}", static_cast<int>(rc));
        return -1;
    }
    // Waits for copies already queued before giving up, since they write into the caller's report
    // or this function's locals. Parts copied earlier stay in the report.
    auto fail = [&](const char* what, int code) {
        spdlog::error("Failed to copy {}, {}", what, code);
        cudaStreamSynchronize(stream);
        cudaStreamDestroy(stream);
        return -1;
    };
    rc = cudaMemcpyFromSymbolAsync(&report->rcmd_pool_used, engine_symbol(EV_RCMD_POOL_USED).symbol,
                                   sizeof(report->rcmd_pool_used), 0, cudaMemcpyDeviceToHost, stream);
    // The copy is only queued until this wait returns; if queueing failed, the wait is skipped and
    // the first error is kept.
    if (rc == cudaSuccess) rc = cudaStreamSynchronize(stream);
    if (rc != cudaSuccess) return fail("RCMD pool used", rc);
    // This symbol holds the pool's device address, not the pool, so the pointer is fetched first
    // and load_dev then copies what it points to. The parity job pool below is copied straight
    // from its symbol.
    uint64_t pool = 0;
    rc = cudaMemcpyFromSymbolAsync(&pool, engine_symbol(EV_RAID_CMD_POOL).symbol, sizeof(pool), 0,
                                   cudaMemcpyDeviceToHost, stream);
    if (rc == cudaSuccess) rc = cudaStreamSynchronize(stream);
    if (rc != cudaSuccess) return fail("RCMD pool address", rc);
    int cuda_error = 0;
    if (load_dev(report->raid_cmd_pool, pool, sizeof(report->raid_cmd_pool), &cuda_error) != 0)
        return fail("RCMD pool", cuda_error);
    rc = cudaMemcpyFromSymbolAsync(report->pjob_pool, engine_symbol(EV_PJOB_POOL).symbol, sizeof(report->pjob_pool), 0,
                                   cudaMemcpyDeviceToHost, stream);
    if (rc == cudaSuccess) rc = cudaStreamSynchronize(stream);
    if (rc != cudaSuccess) return fail("Parity Job pool", rc);
    cudaStreamDestroy(stream);
    return 0;
}
