// A stand-in core process for tests of the controller: a forked child that names itself
// "qorin_core" (or anything asked) and idles until the test tells it to rename itself or exit. A
// fake core answers HandShake with its pid. The child is this process's: the test reaps it and sees
// how it ended (SIGKILL or its own exit).
#pragma once

#include <sys/types.h>

#include <string>

class CoreChild {
public:
    // `name` is the child's process name; with `uid` >= 0 the child also drops to that uid (root
    // only; check started()).
    explicit CoreChild(const std::string& name = "qorin_core", int uid = -1);
    // Kills and reaps a child that is still there.
    ~CoreChild();
    CoreChild(const CoreChild&) = delete;
    CoreChild& operator=(const CoreChild&) = delete;

    bool started() const { return pid > 0 && ready_; }
    // The child takes `name` (at most 15 characters) and confirms before this returns.
    bool rename(const std::string& name);
    // The child ends itself with status 0 (not waited for).
    void exit_now();
    // Reaps the child, waiting at most `seconds`: the raw wait status, or -1 when it did not end.
    int wait_exit(int seconds = 20);
    // Not yet ended (a child that ended but is not reaped counts as ended).
    bool running() const;
    // Reaps the child: true when SIGKILL ended it / when it ended by its own exit with status 0.
    bool killed_by_sigkill(int seconds = 20);
    bool exited_by_itself(int seconds = 20);

    pid_t pid = -1;

private:
    int to_child_ = -1;
    int from_child_ = -1;
    bool ready_ = false;
    int status_ = -1;  // once reaped
};
