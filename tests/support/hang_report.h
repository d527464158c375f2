// A test that ctest ends at its time-out prints nothing more: its own failure messages, with the
// daemon's log, would have come later. Once a test has run close to that time-out, this prints what
// its machine's programs last said, the states of the processes it started and, where gdb is at
// hand, its own threads' stacks, so that the output shows where it stood.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class HangReport {
public:
    // Watches the test `test` on the machine at `root`: after `after`, prints the ends of the
    // programs' logs and outputs there, the test's children and threads to stderr, once.
    HangReport(std::string test, std::string root, std::chrono::seconds after);
    // For a test that failed: the same ends of the logs and outputs, which its failure messages do
    // not show (a daemon that ended says why only there), and `daemons`: each daemon's pid and
    // whether it runs or how it ended (its exit status or signal).
    void report_failure(const std::string& daemons) const;
    ~HangReport();
    HangReport(const HangReport&) = delete;
    HangReport& operator=(const HangReport&) = delete;

private:
    void report() const;
    std::string logs_text(const std::string& heading) const;

    const std::string test_;
    const std::string root_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};
