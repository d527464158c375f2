#include "tests/support/hang_report.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace {

constexpr size_t TAIL_LINES = 40;

std::deque<std::string> last_lines(const std::filesystem::path& path, size_t count) {
    std::ifstream in(path);
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > count) lines.pop_front();
    }
    return lines;
}

}  // namespace

HangReport::HangReport(std::string test, std::string root, std::chrono::seconds after)
    : test_(std::move(test)), root_(std::move(root)) {
    watch_ = std::thread([this, after] {
        std::unique_lock<std::mutex> held(lock_);
        if (ended_.wait_for(held, after, [this] { return done_; })) return;
        held.unlock();
        report();
    });
}

HangReport::~HangReport() {
    {
        std::lock_guard<std::mutex> held(lock_);
        done_ = true;
    }
    ended_.notify_all();
    watch_.join();
}

void HangReport::report() const {
    // The daemons' logs and each program's output (SPDK applications, fio, the installer), in a
    // fixed order.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const std::string& dir : {root_ + "/var/log/qorin", root_}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file(ec) && (ext == ".log" || ext == ".out" || ext == ".err"))
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string text = "[ HANG?    ] " + test_ + " is still running near its time-out; the last lines of " + root_ +
                       "'s logs and program outputs follow\n";
    for (const auto& path : files) {
        text += "---- " + path.string() + "\n";
        for (const std::string& line : last_lines(path, TAIL_LINES)) text += line + "\n";
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}
