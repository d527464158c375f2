/*
 * Tests the cluster key-value store against a fake pcs script, so no cluster is needed. A set is
 * expected to run "resource update" with a key=JSON argument, and a get to run "resource config"
 * and look the key up in the printed JSON. The fixture's directory carries data both ways: the
 * tests write config.json and status for the script, and the script leaves its arguments in argv
 * for the tests. PATH is process-wide, so it is changed in SetUp and put back in TearDown.
 */
#include "common/domain/cluster_kv.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fake `pcs` first on PATH: it records its arguments NUL-separated, prints config.json for
// "resource config" and exits with the number in the file status.
class PcsStoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "qorin_pcs_XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The NUL separators keep argument boundaries exact, because an argument may hold spaces,
        // quotes or line feeds but not a NUL. The exit code is read last, so even a run that
        // prints its config can fail.
        write("pcs",
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
              "[ \"$2\" = config ] && cat \"$d/config.json\"\n"
              "exit $(cat \"$d/status\")\n");
        fs::permissions(dir_ / "pcs", fs::perms::owner_all);
        write("status", "0");
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        // The old PATH stays behind the fake's directory because the script itself needs dirname
        // and cat.
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }

    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before pcs is run.
    void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }

    std::vector<std::string> recorded_argv() {
        // If pcs has not run, the file is missing and the result is an empty vector.
        std::ifstream in(dir_ / "argv", std::ios::binary);
        std::vector<std::string> argv;
        std::string arg;
        while (std::getline(in, arg, '\0')) argv.push_back(arg);
        return argv;
    }

    // The JSON of "pcs resource config --output=json" with the given resources' pairs.
    static std::string config(const std::vector<std::pair<std::string, json>>& resources) {
        json primitives = json::array();
        for (const auto& [id, pairs] : resources) {
            json nvpairs = json::array();
            for (const auto& [name, text] : pairs.items()) nvpairs.push_back({{"id", id + "-" + name}, {"name", name}, {"value", text}});
            primitives.push_back({{"id", id}, {"agent_name", {{"type", "Dummy"}}}, {"meta_attributes", {{{"id", id + "-meta"}, {"nvpairs", nvpairs}}}}});
        }
        return json{{"primitives", primitives}, {"clones", json::array()}}.dump(2);
    }

    fs::path dir_;
    std::string old_path_;
};

TEST_F(PcsStoreTest, SetPassesTheValueAsOneArgumentAndReadsBack) {
    // Each element would be changed or executed if the text went through a shell unquoted. The
    // recorded arguments must show it as one unchanged argument.
    const json value = json::array({"nqn.2014-08.org:a b", "it's", "$(touch pwned)", "'; reboot; '", "é"});
    ASSERT_EQ(qorin_os_pcs_store_set("boot.drives-1", value), 0);
    const std::string text = value.dump();
    EXPECT_NE(text.find("é"), std::string::npos) << "non-ASCII kept as it is";
    EXPECT_EQ(recorded_argv(),
              (std::vector<std::string>{"resource", "update", "qorin-kv", "meta", "boot.drives-1=" + text}));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    // The value is stored as JSON text inside a JSON string, so a get parses twice: first the pcs
    // output, then the string it finds.
    write("config.json", config({{"qorin-kv", {{"boot.drives-1", text}}}}));
    json read = "untouched";
    EXPECT_EQ(qorin_os_pcs_store_get("boot.drives-1", read), 0);
    EXPECT_EQ(read, value);
    EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"resource", "config", "qorin-kv", "--output=json"}));
}

TEST_F(PcsStoreTest, SetRefusesKeysOutsideTheSafeSet) {
    LogCapture cap;
    // A '=' in the key would move the split in the key=value argument, and a blank, quote or
    // semicolon means something to a shell. The empty key and non-ASCII letters are refused too.
    for (const char* key : {"", "a b", "k'", "k;rm", "k=v", "k/x", "ключ"}) {
        EXPECT_EQ(qorin_os_pcs_store_set(key, json::array({1, 2})), -EINVAL) << key;
    }
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << "pcs must not run";
    EXPECT_TRUE(cap.contains("invalid pcs store key 'k;rm'"));
}

TEST_F(PcsStoreTest, SetReportsThePcsStatus) {
    write("status", "2");
    // The result has the form of a wait status, with the exit code in the high byte: exit 2
    // becomes 512. Negative results are left for the store's own errors.
    EXPECT_EQ(qorin_os_pcs_store_set("k", json::array({1, 2})), 2 << 8);
}

// Without pcs installed the store fails; it never answers "key absent" (-2).
TEST_F(PcsStoreTest, MissingPcsIsAFailureNotAnAbsentKey) {
    // The directory does not exist, so neither the fake nor a real pcs can be found. 127 is the
    // shell's code for a command not found.
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    LogCapture cap;
    json value = "untouched";
    EXPECT_EQ(qorin_os_pcs_store_get("k", value), 127 << 8);
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(qorin_os_pcs_store_set("k", json::array({1, 2})), 127 << 8);
    EXPECT_TRUE(cap.contains("qorin_os_run_command: pcs: command not found"));
    // The worker asks the store every few seconds: a host without the cluster tool logs nothing above debug.
    for (const CapturedLine& line : cap.lines()) EXPECT_LE(line.level, spdlog::level::debug) << line.text;
}

TEST_F(PcsStoreTest, GetResults) {
    // config is what the fake prints and status its exit code; rc and value are what the get must
    // return and leave in its output argument.
    struct Case {
        const char* name;
        std::string config;
        int status;
        int rc;
        json value;
    };
    const json untouched = "untouched";
    // In the first row the key is present, but exit code 1 decides and gives 256. A search goes on
    // past a qorin-kv element without the key, and skips other resources even when they are
    // malformed or hold the same key. Missing parts count as an absent key (-ENOENT), while parts
    // of the wrong type or unparsable text give -EINVAL. On every failure the output argument
    // keeps its old value.
    const Case cases[] = {
        {"pcs fails", config({{"qorin-kv", {{"k", "[1]"}}}}), 1, 1 << 8, untouched},
        {"found", config({{"other", {{"k", "[9]"}}}, {"qorin-kv", {{"j", "0"}, {"k", "[1,2]"}}}}), 0, 0, json::array({1, 2})},
        {"later element of the same id", config({{"qorin-kv", {{"j", "0"}}}, {"qorin-kv", {{"k", "{\"a\":1}"}}}}), 0, 0,
         json{{"a", 1}}},
        {"absent key", config({{"qorin-kv", {{"j", "0"}}}, {"other", {{"k", "1"}}}}), 0, -ENOENT, untouched},
        {"no primitives", "{}", 0, -ENOENT, untouched},
        {"no meta attributes", R"({"primitives":[{"id":"qorin-kv"}]})", 0, -ENOENT, untouched},
        {"not JSON", "Error: unable to get cib", 0, -EINVAL, untouched},
        {"stored text not JSON", config({{"qorin-kv", {{"k", "[1,"}}}}), 0, -EINVAL, untouched},
        {"primitives not an array", R"({"primitives":{}})", 0, -EINVAL, untouched},
        {"value not a string", R"({"primitives":[{"id":"qorin-kv","meta_attributes":[{"nvpairs":[{"name":"k","value":1}]}]}]})",
         0, -EINVAL, untouched},
        {"odd element of another resource", R"({"primitives":[7,{"id":3},{"id":"qorin-kv","meta_attributes":[{"nvpairs":[{"name":"k","value":"5"}]}]}]})",
         0, 0, 5},
    };
    for (const auto& c : cases) {
        // Both files are rewritten for each row, since the rows share one directory.
        write("config.json", c.config);
        write("status", std::to_string(c.status));
        json value = untouched;
        EXPECT_EQ(qorin_os_pcs_store_get("k", value), c.rc) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST_F(PcsStoreTest, GetLogsUnparsableOutput) {
    // The status is still the "0" from SetUp, so the get goes on to parse the output and must log
    // the text it could not read.
    write("config.json", "not json");
    LogCapture cap;
    json value;
    EXPECT_EQ(qorin_os_pcs_store_get("k", value), -EINVAL);
    EXPECT_TRUE(cap.contains("failed to parse pcs store config: not json"));
}

}  // namespace
