/*
 * Checks whole-file reads, atomic replacement of files and the descriptor guard against a real
 * file system. The atomic writes are judged by three things together: the bytes read back, the
 * permission bits, and a listing of the test's own folder, where a forgotten temporary file would
 * show up as an extra name. Failures are compared with the system's wording followed by the error
 * number.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using namespace vessa::core::files;

namespace {

// Gives each test a folder of its own under the system's temporary directory. Process id and a
// random number in the name keep parallel runs apart, so entries() can be compared with an exact
// list.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vessa-files-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions come back first, since a folder without them could not be emptied. The
    // error_code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  auto target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first version, longer than the second"));
  // Shorter than the first content, so leftover old bytes would show, and with a NUL inside, so
  // treating the data as a C string would cut it to "sec".
  ASSERT_TRUE(write_file_atomic(target, std::string("sec\0ond", 7)));
  auto back = read_file(target);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::string("sec\0ond", 7));
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteAppliesModeEvenOverAWiderFile) {
  auto target = dir_ / "secret";
  ASSERT_TRUE(write_file_atomic(target, "open"));
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(target, "private", fs::perms::owner_read | fs::perms::owner_write));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be left
  // over from the earlier, wider file.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file(target), "private");

  // Without a mode a new file gets the usual umask-reduced permissions, not a temporary's 0600.
  mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
  ASSERT_EQ(::stat((dir_ / "plain").c_str(), &info), 0);
  // With the common umask 022 this expects 0644.
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}

TEST_F(FilesTest, FailuresCarryTheSystemTextAndLeaveNothing) {
  auto missing = write_file_atomic(dir_ / "no-such-folder" / "x.json", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(entries().empty());

  auto read_missing = read_file(dir_ / "absent");
  ASSERT_FALSE(read_missing);
  EXPECT_EQ(read_missing.error(), "No such file or directory (os error 2)");

  auto read_dir = read_file(dir_);
  ASSERT_FALSE(read_dir);
  EXPECT_EQ(read_dir.error(), "Is a directory (os error 21)");

  // Renaming onto a folder fails after the temporary exists: it must be cleaned up.
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inner");
  auto onto_dir = write_file_atomic(dir_ / "taken", "data");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(FilesTest, ReadsLargeFilesWhole) {
  std::string big(300000, 'a');
  // Marks every 97th byte with a letter that moves on by 19 places each time (97 mod 26), so
  // chunks put back in the wrong order would be noticed; a run of one letter would hide that.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomic(dir_ / "big", big));
  EXPECT_EQ(*read_file(dir_ / "big"), big);
}

// The temporary's name must fit however long the final name is (255 bytes is the limit here).
TEST_F(FilesTest, AtomicWriteTakesNamesUpToTheLimit) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "读";  // 255 bytes
  for (const std::string& name : {cjk, std::string(255, 'n'), std::string(238, 'm'), std::string("short")}) {
    SCOPED_TRACE(name.size());
    ASSERT_TRUE(write_file_atomic(dir_ / name, "first"));
    auto replaced = write_file_atomic(dir_ / name, "second");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*read_file(dir_ / name), "second");
  }
  EXPECT_EQ(entries().size(), 4u);  // no temporary left
}


// The guard closes exactly once, whoever ends up holding the descriptor.
TEST_F(FilesTest, UniqueFdClosesOnceWhereverTheDescriptorGoes) {
  // F_GETFD changes nothing and fails for a number that is not an open descriptor, so it works as
  // a pure probe.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  auto open_one = [&] { return ::open((dir_ / "f").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); };
  int raw = -1;
  {
    UniqueFd fd(open_one());
    raw = fd.get();
    ASSERT_TRUE(is_open(raw));
    UniqueFd moved(std::move(fd));
    // Reading a moved-from guard is intended here: it must be empty, or two destructors would
    // close the same number.
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  // The block destroyed three guards, of which just the last still held the descriptor.
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept(open_one());
  raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(raw));
  UniqueFd replaced(open_one());
  const int old = replaced.get();
  // raw has had no owner since release(); reset() takes it over and closes the one held before.
  // The two numbers differ because raw was still open when the second file was opened.
  replaced.reset(raw);
  EXPECT_FALSE(is_open(old));
  EXPECT_TRUE(replaced.close());
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(replaced.close());  // nothing held: nothing to report

  // A close that fails says so, in the system's words.
  UniqueFd bad(1 << 20);
  // No descriptor is expected to have the number 1048576, so the system answers EBADF.
  auto closed = bad.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), os_error_text(EBADF));
  // The guard lets go even when closing fails, so its destructor does not try the same number
  // again.
  EXPECT_FALSE(bad);
}
}  // namespace
