/*
 * Checks that a save through AtomicFile replaces its target whole or not at all, and that
 * temporaries are cleaned up without disturbing writers still at work. The parameterised tests run
 * the same save with unnamed and named temporaries and then list the directory. The later tests
 * plant leftovers by hand, hold a lock as a live writer would, or kill a child process in the
 * middle of a save.
 */
#include "lib/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using ::testing::Values;
using testing::write_file;
using Temporary = AtomicFile::Temporary;

// The names in `dir`.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat info;
    // A path that stat can't read gives 0, so a missing target fails the comparison with 0640
    // instead of passing unnoticed.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every test runs with the new content unnamed (where the file system allows) and named.
class AtomicFileTest : public ::testing::TestWithParam<Temporary> {
protected:
    std::vector<std::string> names() const { return names_in(dir_.path()); }

    // Must be declared before target_, whose initialiser calls dir_.file(); members are
    // initialised in the order of declaration.
    TempDir dir_;
    const std::string target_ = dir_.file("history");
};

TEST_P(AtomicFileTest, CommitReplacesTheTargetWholeAndLeavesNothingElse) {
    write_file(target_, "old content");
    {
        // The inner scope destroys the file before the directory is listed, so the checks below
        // also cover what the destructor leaves behind.
        AtomicFile file(target_, 0640, GetParam());
        file.write("new ");
        file.write("content");
        // Both writes have been made, yet a reader of the target still sees the old content until
        // commit.
        EXPECT_EQ(read_file(target_), "old content");
        file.commit();
    }
    EXPECT_EQ(read_file(target_), "new content");
    EXPECT_EQ(mode_of(target_), 0640u);
    EXPECT_THAT(names(), ElementsAre("history"));
}

TEST_P(AtomicFileTest, WithoutCommitTheTargetStaysAsItWasAndNothingIsLeft) {
    {
        // First without any target, where an abandoned save must not create one; the second half
        // repeats it over existing content.
        AtomicFile file(target_, 0600, GetParam());
        file.write("never committed");
    }
    EXPECT_THAT(names(), IsEmpty());

    write_file(target_, "old content");
    {
        AtomicFile file(target_, 0600, GetParam());
        file.write("never committed");
    }
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_THAT(names(), ElementsAre("history"));
}

TEST_P(AtomicFileTest, ARenameThatFailsLeavesTheTargetAndNoTemporary) {
    // A directory that is not empty can't be replaced by a file.
    ASSERT_EQ(mkdir(target_.c_str(), 0700), 0);
    write_file(target_ + "/inside", "x");
    {
        AtomicFile file(target_, 0600, GetParam());
        file.write("new content");
        try {
            file.commit();
            FAIL() << "no failure";
        } catch (const FileError& failure) {
            EXPECT_THAT(failure.what(), HasSubstr("Cannot replace " + target_ + ": "));
        }
    }
    EXPECT_THAT(names(), ElementsAre("history"));
    EXPECT_THAT(names_in(target_), ElementsAre("inside"));
}

TEST_P(AtomicFileTest, RunsSavingAtOnceNeverTakeEachOthersTemporaryForALeftover) {
    // Every save of each thread first cleans up, so each looks at the others' temporaries
    // while they are written; a lock is per open file, so threads stand for processes here.
    constexpr int writers = 4, saves = 50;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        // writer is captured by value because the loop goes on changing it while the threads run;
        // the rest is shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&, writer] {
            for (int save = 0; save < saves; ++save) {
                try {
                    AtomicFile file(target_, 0600, GetParam());
                    file.write(std::string(4096, static_cast<char>('a' + writer)));
                    file.commit();
                } catch (const FileError&) {
                    // An exception that left the thread's function would end the whole test
                    // program, so failures are counted and checked after the join.
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    const std::string content = read_file(target_);
    ASSERT_EQ(content.size(), 4096u);
    // Each thread writes 4096 copies of its own letter. Whichever save came last, the content has
    // to be one letter throughout; a mixture would mean that two saves had run into each other.
    EXPECT_EQ(content, std::string(4096, content[0]));
    EXPECT_THAT(names(), ElementsAre("history"));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, AtomicFileTest, Values(Temporary::unnamed, Temporary::named),
                         [](const auto& info) {
                             return info.param == Temporary::unnamed ? "Unnamed" : "Named";
                         });

TEST(AtomicFile, TheNewContentHasNoNameUntilCommit) {
    TempDir dir;
    AtomicFile file(dir.file("history"), 0600);
    // An unnamed file depends on the file system, and without one the directory listing below
    // would show the temporary.
    if (!file.unnamed())
        GTEST_SKIP() << "the file system of " << dir.path() << " has no unnamed files";
    file.write("new content");
    EXPECT_THAT(names_in(dir.path()), IsEmpty());
    file.commit();
    // Commit gives the file its name, so it no longer counts as unnamed.
    EXPECT_FALSE(file.unnamed());
    EXPECT_THAT(names_in(dir.path()), ElementsAre("history"));
}

TEST(AtomicFile, LeftoversNobodyHoldsAreRemovedOthersStay) {
    TempDir dir;
    const std::string target = dir.file("history");
    // Leftovers are recognised by the target's name followed by ".tmp-". The first two match and
    // nobody locks them, so they go; history.tmpfile lacks the dash and other.tmp-AbC123 belongs
    // to another target, so both stay.
    write_file(dir.file("history.tmp-AbC123"), "a writer that died");
    write_file(dir.file("history.tmp-4242-0"), "a writer that died while naming");
    write_file(dir.file("history.tmp-held"), "a writer at work");
    testing::TempDir elsewhere;
    write_file(elsewhere.file("file"), "not ours to remove");
    // The link's name matches the pattern, but a link is neither removed nor followed: the file it
    // points to has to survive as well.
    ASSERT_EQ(symlink(elsewhere.file("file").c_str(), dir.file("history.tmp-link").c_str()), 0);
    write_file(dir.file("other.tmp-AbC123"), "another target's");
    write_file(dir.file("history.tmpfile"), "no temporary");
    FileDescriptor writer(open(dir.file("history.tmp-held").c_str(), O_RDONLY | O_CLOEXEC));
    // The lock is what marks a temporary as in use. Its name matches like the others, so without
    // the lock the first cleaning would remove it.
    ASSERT_EQ(flock(writer.get(), LOCK_EX), 0);

    remove_stale_temporaries(target);
    EXPECT_THAT(names_in(dir.path()), UnorderedElementsAre("history.tmp-held", "history.tmp-link",
                                                           "other.tmp-AbC123", "history.tmpfile"));
    EXPECT_EQ(read_file(elsewhere.file("file")), "not ours to remove");

    // Closing the only descriptor of this open file releases its flock, just as the end of a
    // process would.
    writer.reset();  // the writer has died now
    remove_stale_temporaries(target);
    EXPECT_THAT(names_in(dir.path()),
                UnorderedElementsAre("history.tmp-link", "other.tmp-AbC123", "history.tmpfile"));
}

TEST(AtomicFile, AWriterThatIsKilledLeavesATemporaryTheNextOneRemoves) {
    TempDir dir;
    const std::string target = dir.file("history");
    // The child writes to ready once its temporary exists, and then blocks reading from hold, so
    // the parent can look at the directory in the middle of the save.
    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A save with a named temporary, stopped half-way until it is killed.
        close(ready[0]);
        // With its own copy of the writing end closed, the child's read ends if the parent goes
        // away, instead of blocking forever.
        close(hold[1]);
        try {
            // Named on purpose: an unnamed file would vanish with its process and leave nothing to
            // clean up.
            AtomicFile file(target, 0600, Temporary::named);
            file.write("half of it");
            [[maybe_unused]] auto written = write(ready[1], "x", 1);
            char byte;
            [[maybe_unused]] auto got = read(hold[0], &byte, 1);
        } catch (...) {
        }
        // Leaves at once, so the child neither runs on into the parent's half of the test nor runs
        // the exit handlers it inherited.
        _exit(0);
    }
    // If the child dies before it writes, the read below then returns 0 and started is false; with
    // this copy still open it would wait forever.
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    std::vector<std::string> while_writing = names_in(dir.path());
    remove_stale_temporaries(target);
    std::vector<std::string> after_cleaning = names_in(dir.path());
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    close(ready[0]);
    close(hold[1]);
    std::vector<std::string> after_the_kill = names_in(dir.path());

    // The assertions wait until the child is killed and reaped, because a failing ASSERT returns
    // at once and would leave the child behind.
    ASSERT_TRUE(started);
    ASSERT_THAT(while_writing, ElementsAre(::testing::StartsWith("history.tmp-")));
    EXPECT_EQ(after_cleaning, while_writing);  // held: a save at work
    EXPECT_EQ(after_the_kill, while_writing);
    {
        // No explicit cleaning this time: the new save itself has to remove the dead writer's
        // temporary.
        AtomicFile file(target, 0600);
        file.write("whole");
        file.commit();
    }
    EXPECT_THAT(names_in(dir.path()), ElementsAre("history"));
    EXPECT_EQ(read_file(target), "whole");
}

}  // namespace
}  // namespace tarvok
