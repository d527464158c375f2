/*
 * Runs Directory, File and Symlink against a real temporary directory and compares both the disk
 * and the log. Constructing an object makes its entry or accepts one of the right type, and throws
 * EntrySyncException otherwise; destroying it removes the entry. A Directory owns its declared
 * files and nested subdirectories, and its is_sync answers for them too. Many checks therefore sit
 * just after a closing brace, where the destructors have run, and the log is cleared in between to
 * separate creation from removal.
 */
#include "common/fstree/entry_sync_exception.h"
#include "common/fstree/fs_directory.h"
#include "common/fstree/fs_symlink.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A plain temporary directory (no machine root): the tree works on any file system.
class FsTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qorin-fstree-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char resolved[PATH_MAX];
        // Resolves links in the path, as /tmp may itself be one, so that paths built by p() are
        // already in their final form.
        ASSERT_NE(realpath(tmpl, resolved), nullptr);
        dir = resolved;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string p(const std::string& rel) const { return dir + "/" + rel; }
    // Gives an empty string for a file that cannot be opened as well as for an empty one.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the content behind the tree's back, which is how the tests bring a file out of
    // sync.
    static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir;
    LogCapture log;
};

TEST_F(FsTreeTest, BuildsInDeclaredOrderAndRemovesInTheSameOrder) {
    {
        // The order of this list does not set the order of creation: device_path is made before
        // enable although it is declared after it. Parents come before their content, as mkdir
        // needs them.
        Directory top(p("sub"), {"namespaces/1/enable", "attr_allow_any_host", "namespaces/1/device_path"}, 0755, false);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "DirResourceSync: path: " + p("sub") + " create successfully",
                                   "FileResourceSync: path: " + p("sub/attr_allow_any_host") + " create successfully",
                                   "DirResourceSync: path: " + p("sub/namespaces") + " create successfully",
                                   "DirResourceSync: path: " + p("sub/namespaces/1") + " create successfully",
                                   "FileResourceSync: path: " + p("sub/namespaces/1/device_path") + " create successfully",
                                   "FileResourceSync: path: " + p("sub/namespaces/1/enable") + " create successfully",
                               }));
        for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::debug);
        // One subdirectory per name part, two files in the innermost.
        ASSERT_EQ(top.subdirs.size(), 1u);
        ASSERT_EQ(top.subdirs.at("namespaces")->subdirs.size(), 1u);
        // Both namespaces/1 paths share one Directory per name part instead of building the parts
        // twice.
        EXPECT_EQ(top.subdirs.at("namespaces")->subdirs.at("1")->files.size(), 2u);
        EXPECT_EQ(top.get_file("namespaces/1/enable")->path, p("sub/namespaces/1/enable"));

        EXPECT_EQ(top.write("namespaces/1/enable", "1"), 0);
        EXPECT_EQ(read(p("sub/namespaces/1/enable")), "1");
        EXPECT_TRUE(top.is_sync());
        // Leaves just the removal lines for the check after the block.
        log.clear();
    }
    // Content goes before the directory that holds it, from the innermost outwards, because a
    // directory can be removed only once it is empty.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "FileResourceDestruct: path: " + p("sub/attr_allow_any_host") + " remove successfully",
                               "FileResourceDestruct: path: " + p("sub/namespaces/1/device_path") + " remove successfully",
                               "FileResourceDestruct: path: " + p("sub/namespaces/1/enable") + " remove successfully",
                               "DirResourceDestruct: path: " + p("sub/namespaces/1") + " remove successfully",
                               "DirResourceDestruct: path: " + p("sub/namespaces") + " remove successfully",
                               "DirResourceDestruct: path: " + p("sub") + " remove successfully",
                           }));
    EXPECT_FALSE(fs::exists(p("sub")));
}

TEST_F(FsTreeTest, ExistingEntriesAreAcceptedAsTheyStand) {
    fs::create_directories(p("port/sub"));
    put(p("port/addr"), "old\n");
    Directory top(p("port"), {"addr", "sub/x"}, 0755, false);
    // Only the missing file was created; the existing one keeps its content and is in sync.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"FileResourceSync: path: " + p("port/sub/x") + " create successfully"});
    EXPECT_EQ(read(p("port/addr")), "old\n");
    // Nothing has been written through the tree yet, so whatever the existing file holds counts as
    // in sync. After the write below, the content is compared with "1".
    EXPECT_TRUE(top.is_sync());
    // Trailing line feeds and blanks do not matter, other content does.
    top.write("addr", "1");
    put(p("port/addr"), "1 \t\r\n");
    EXPECT_TRUE(top.is_sync("addr"));
    put(p("port/addr"), "2");
    EXPECT_FALSE(top.is_sync("addr"));
    // One file out of sync is enough to make the whole directory so.
    EXPECT_FALSE(top.is_sync());
    fs::remove(p("port/addr"));
    EXPECT_FALSE(top.is_sync("addr"));
    // sync makes the missing file again, without content.
    top.sync();
    // The earlier write of "1" is not repeated: sync restores the entry, not its content.
    EXPECT_EQ(read(p("port/addr")), "");
}

TEST_F(FsTreeTest, WrongTypeThrowsAndRemovesWhatWasBuilt) {
    // Puts a directory where a file is declared. File a is made first, b throws, and c is not
    // reached; unwinding then removes a again.
    fs::create_directories(p("top/b"));
    try {
        Directory top(p("top"), {"a", "b", "c"}, 0755, false);
        FAIL() << "no exception";
    } catch (const EntrySyncException& e) {
        EXPECT_STREQ(e.what(), ("path: " + p("top/b") + " exists, but not a file").c_str());
    }
    EXPECT_TRUE(log.contains("FileResourceSync: path: " + p("top/b") + " exists, but not a file"));
    EXPECT_FALSE(fs::exists(p("top/a")));
    EXPECT_FALSE(fs::exists(p("top/c")));
    // The directory was there before and still holds b, so only its removal fails.
    EXPECT_TRUE(log.contains("DirResourceDestruct: path: " + p("top") + " remove failed, rc: -1"));

    put(p("plain"), "");
    // A plain file in a directory's place is refused in the same way.
    EXPECT_THROW(Directory(p("plain"), 0755, false), EntrySyncException);
    EXPECT_TRUE(log.contains("DirResourceSync: path: " + p("plain") + " exits, but not a directory"));
    // Missing parents are not created for the top path, so mkdir fails and the constructor throws.
    EXPECT_THROW(Directory(p("missing/parent"), 0755, false), EntrySyncException);
    EXPECT_TRUE(log.contains("DirResourceSync: path: " + p("missing/parent") + " create failed, rc=-1"));
}

TEST_F(FsTreeTest, FailedRemovalsAreLoggedAndTheDirectoryRemovalStillTried) {
    {
        Directory top(p("d"), {"f", "g"}, 0755, false);
        // Takes the file away behind the tree's back, so its own removal fails. That must not stop
        // the removal of g or of the directory, which is empty by then.
        fs::remove(p("d/f"));
        log.clear();
    }
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "FileResourceDestruct: path: " + p("d/f") + " remove failed",
                               "FileResourceDestruct: path: " + p("d/g") + " remove successfully",
                               "DirResourceDestruct: path: " + p("d") + " remove successfully",
                           }));
}

// A File removes its entry when its last shared_ptr goes, not when its Directory does. A caller
// that keeps one thus also keeps the directory on disk, since the directory's single removal
// attempt comes while it is not yet empty.
TEST_F(FsTreeTest, FileHeldByACallerOutlivesItsDirectoryEntry) {
    std::shared_ptr<File> held;
    {
        fs::create_directories(p("keep"));
        Directory top(p("keep"), {"f"}, 0755, false);
        held = top.get_file("f");
    }
    // The directory could not go while the held file is still there.
    EXPECT_TRUE(fs::exists(p("keep/f")));
    held.reset();
    EXPECT_FALSE(fs::exists(p("keep/f")));
}

TEST_F(FsTreeTest, Symlinks) {
    fs::create_directories(p("src"));
    {
        // The first argument is what the link points to, the second is where the link is made.
        Symlink link(p("src"), p("link"));
        EXPECT_TRUE(log.contains("SymlinkResourceSync: src: " + p("src") + " target: " + p("link") + " link successfully"));
        EXPECT_TRUE(link.is_sync());
        log.clear();
        // A link already there is accepted; one pointing elsewhere is not in sync.
        Symlink again(p("src"), p("link"));
        EXPECT_TRUE(log.texts().empty());
        // Construction accepts a link with another destination without an exception and without
        // changing it; is_sync is what tells the difference.
        Symlink elsewhere(p("other"), p("link"));
        EXPECT_FALSE(elsewhere.is_sync());
        fs::remove(p("src"));
        EXPECT_FALSE(link.is_sync());  // an unresolvable link is never in sync
    }
    // The three objects share one path and die in reverse order. The last one declared removes the
    // link and logs success, then the other two find nothing and log a failure.
    EXPECT_TRUE(log.contains("SymlinkResourceDestruct: path: " + p("link") + " remove successfully"));
    EXPECT_TRUE(log.contains("SymlinkResourceDestruct: path: " + p("link") + " remove failed"));

    put(p("file"), "");
    try {
        Symlink bad(p("src"), p("file"));
        FAIL() << "no exception";
    } catch (const EntrySyncException& e) {
        EXPECT_STREQ(e.what(), ("path: " + p("file") + " exists, but not a symlink").c_str());
    }
    // The link's parent directory is missing, so creating the link fails and the constructor
    // throws.
    EXPECT_THROW(Symlink(p("src"), p("nodir/link")), EntrySyncException);
    EXPECT_TRUE(log.contains("SymlinkResourceSync: src: " + p("src") + " target: " + p("nodir/link") + " link failed, rc: -1"));
}

TEST(FsTreeDeathTest, UndeclaredNameEndsTheProcess) {
    // The directory is built inside the statement, so it exists in the child process alone. The
    // expected status is 999 & 0xff = 231.
    EXPECT_EXIT(
        {
            Directory top("/tmp", 0755, false);
            top.get_file("nope");
        },
        ::testing::ExitedWithCode(999 & 0xff), "");
}

}  // namespace
