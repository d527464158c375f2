// A fake external command placed first on PATH for one test: it records every call's arguments (and,
// once asked to, its standard input) and answers with canned output and exit status chosen by its
// first argument.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class FixtureFakeCommand {
public:
    // `dir` must exist only for this test (it is added in front of PATH and left for the caller).
    FixtureFakeCommand(const std::string& dir, const std::string& name) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
        std::string script = dir_ + "/" + name;
        // Arguments are written separated by the unit separator, one call per line.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "first=1\n"
                                 "for a in \"$@\"; do\n"
                                 "  if [ $first = 1 ]; then first=0; else printf '\\037' >> \"$d/calls\"; fi\n"
                                 "  printf '%s' \"$a\" >> \"$d/calls\"\n"
                                 "done\n"
                                 "printf '\\n' >> \"$d/calls\"\n"
                                 "if [ -f \"$d/record_input\" ]; then cat > \"$d/input.$(wc -l < \"$d/calls\")\"; fi\n"
                                 "f=\"all.$(printf '%s_' \"$@\" | tr / %)\"\n"
                                 "if [ -f \"$d/out.$f\" ]; then cat \"$d/out.$f\"; exit \"$(cat \"$d/rc.$f\")\"; fi\n"
                                 "k=\"key$1\"\n"
                                 "[ -f \"$d/out.$k\" ] && cat \"$d/out.$k\"\n"
                                 "[ -f \"$d/rc.$k\" ] && exit \"$(cat \"$d/rc.$k\")\"\n"
                                 "exit 0\n";
        chmod(script.c_str(), 0755);
    }
    ~FixtureFakeCommand() { setenv("PATH", old_path_.c_str(), 1); }
    FixtureFakeCommand(const FixtureFakeCommand&) = delete;
    FixtureFakeCommand& operator=(const FixtureFakeCommand&) = delete;

    // The answer to calls whose first argument is `first`.
    void answer(const std::string& first, const std::string& output, int exit_status = 0) const {
        std::ofstream(dir_ + "/out.key" + first) << output;
        std::ofstream(dir_ + "/rc.key" + first) << exit_status;
    }

    // The answer to calls with exactly the arguments `args`; it comes before any answer by the
    // first argument.
    void answer_call(const std::vector<std::string>& args, const std::string& output, int exit_status = 0) const {
        std::string key = "all.";
        for (const std::string& arg : args) key += arg + "_";
        for (char& c : key)
            if (c == '/') c = '%';
        std::ofstream(dir_ + "/out." + key) << output;
        std::ofstream(dir_ + "/rc." + key) << exit_status;
    }

    // From now on each call's standard input is kept (read to its end), for input(). Only for commands
    // that are always given their input, else the fake would wait for the test's own.
    void record_input() const { std::ofstream(dir_ + "/record_input") << ""; }
    // The standard input of call `index` (0 for the first call), empty when it was not kept.
    std::string input(size_t index) const {
        std::ifstream in(dir_ + "/input." + std::to_string(index + 1), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Every call so far, each as its argument vector (without the command name).
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ + "/calls");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> args;
            std::stringstream ss(line);
            std::string arg;
            while (std::getline(ss, arg, '\x1f')) args.push_back(arg);
            out.push_back(args);
        }
        return out;
    }

private:
    std::string dir_;
    std::string old_path_;
};
