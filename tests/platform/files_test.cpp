#include "platform/files.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelm::platform {
namespace {

TEST(Files, SplitLinesAcceptsEveryLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"\r\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(Files, AtomicWriteReplacesTheFile) {
  test::TempDir dir;
  const std::string path = dir.Base() + "channels.cfg";
  ASSERT_TRUE(WriteFileAtomic(path, "old\r\n"));
  ASSERT_TRUE(WriteFileAtomic(path, "new\r\n"));
  EXPECT_EQ(dir.Read("channels.cfg"), "new\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "temporary file left behind";
}

// Permission bits and file size limits are POSIX only.
#ifndef _WIN32
TEST(Files, AtomicWriteKeepsTheOldFileOnFailure) {
  test::TempDir dir;
  const std::string path = dir.Base() + "channels.cfg";
  ASSERT_TRUE(WriteFileAtomic(path, "old\r\n"));
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(path, "new\r\n"));
  EXPECT_EQ(dir.Read("channels.cfg"), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";

  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool written = WriteFileAtomic(path, "much longer than three bytes\r\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(dir.Read("channels.cfg"), "new\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "temporary file left behind";
}
#endif

TEST(Files, AtomicWriteLeavesNoTemporaryFiles) {
  test::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Base() + "a.cfg", "x"));
  EXPECT_FALSE(WriteFileAtomic(dir.Base() + "missing/a.cfg", "x"));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, RenameNoReplaceNeverOverwrites) {
  test::TempDir dir;
  dir.Write("a", "A");
  dir.Write("b", "B");
  EXPECT_FALSE(RenameNoReplace(dir.Base() + "a", dir.Base() + "b"));
  EXPECT_EQ(dir.Read("a"), "A");
  EXPECT_EQ(dir.Read("b"), "B");
  EXPECT_TRUE(RenameNoReplace(dir.Base() + "a", dir.Base() + "c"));
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_EQ(dir.Read("c"), "A");
  EXPECT_FALSE(RenameNoReplace(dir.Base() + "missing", dir.Base() + "d"));
}

TEST(Files, AppendCreatesThenAppends) {
  test::TempDir dir;
  ASSERT_TRUE(AppendToFile(dir.Base() + "log", "one\r\n"));
  ASSERT_TRUE(AppendToFile(dir.Base() + "log", "two\r\n"));
  EXPECT_EQ(dir.Read("log"), "one\r\ntwo\r\n");
  EXPECT_FALSE(AppendToFile(dir.Base() + "missing/log", "x"));
}

}  // namespace
}  // namespace quelm::platform
