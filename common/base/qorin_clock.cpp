/*
 * One atomic pointer selects the clock for the whole process, and it starts at the built-in system
 * clock, so time can be read before anything is installed.
 */
#include "common/base/qorin_clock.h"

#include <atomic>
#include <thread>

namespace {

class SystemClock final : public QorinClock {
public:
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
    // libstdc++ resumes nanosleep with the remaining time after a signal.
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock s_system_clock;
std::atomic<QorinClock*> s_clock{&s_system_clock};

}  // namespace

// Pairs with the release store below: a thread that sees a new clock also sees its construction
// finished.
QorinClock& qorin_clock() { return *s_clock.load(std::memory_order_acquire); }

void qorin_set_clock(QorinClock* clock) {
    s_clock.store(clock != nullptr ? clock : &s_system_clock, std::memory_order_release);
}
