// Running external commands and capturing their standard output.
//
// Two forms:
// - qorin_os_run_command: an argument vector, executed directly (no shell). Use it for every command
//   whose arguments carry anything that did not come from this program's own constants: device
//   paths, GUIDs, keys, values, file names (mdadm, sfdisk, wipefs, tar, pcs).
// - qorin_os_exec: a shell command line. Only for fixed command lines and for commands that an
//   operator configured (running those is their purpose); never for text assembled from input.
//
// Both results: the command's raw wait status (0 when it exited with 0, exit status n reads as
// n * 256, a signal as its number; a command that does not exist reads as the shell's 127 * 256),
// -1 when waiting for it failed, or -errno when it could not be started. Callers test the result only
// for being non-zero. Both block until the command has
// ended; there is no time-out. The command's standard error goes to the daemon's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The raw status of a command that cannot be found: the shell's exit status 127.
inline constexpr int QORIN_COMMAND_NOT_FOUND = 127 << 8;

// Runs argv[0] with the arguments argv[1..], each passed exactly as given. argv[0] without a slash
// is looked up on PATH; a command that is not found gives QORIN_COMMAND_NOT_FOUND, as the shell form
// does (logged at debug level; the caller says what it means). `input`, when given, is the command's standard input; otherwise its
// standard input is empty. The standard output is appended to `out`. The command gets an empty
// signal mask, default signal dispositions and no descriptors of the daemon beyond its standard
// input, output and error. An empty argv gives -22.
int qorin_os_run_command(const std::vector<std::string>& argv, std::string& out,
                         std::optional<std::string_view> input = std::nullopt);

// Runs the shell command line `cmd` (popen) and appends its standard output to `out`. A command the
// shell cannot find gives the shell's own status 127 * 256.
int qorin_os_exec(const char* cmd, std::string& out);
