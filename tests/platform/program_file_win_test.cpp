// Replacing the file of a program that is running, as an upload does with
// the server's own program.
#include <windows.h>
// windows.h makes ReplaceFile a name of its own.
#undef ReplaceFile

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/program_file.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ProgramFile, ARunningProgramIsReplacedAndTheNewFileTakesItsName) {
  test::TempDir dir;
  char self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  const std::string program = (dir.Path() / "running.exe").string();
  ASSERT_TRUE(::CopyFileA(self, program.c_str(), TRUE));

  // This very test program, kept busy doing nothing until it is ended.
  std::string command = "\"" + program + "\" --gtest_filter=None.None --gtest_repeat=-1";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &process));
  ::Sleep(300);

  const std::string upload = (dir.Path() / "running.tmp").string();
  ASSERT_TRUE(platform::CreateDurableFile(upload, Bytes("MZ new program"), 0));
  EXPECT_TRUE(platform::ReplaceFile(upload, program)) << errno;
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it still runs";
  ::TerminateProcess(process.hProcess, 0);
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(dir.Read("running.exe"), "MZ new program");
  EXPECT_FALSE(dir.Exists("running.tmp"));
}

TEST(ProgramFile, AnUploadIsWrittenOnlyAsANewFileAndMustBeAWindowsProgram) {
  test::TempDir dir;
  dir.Write("taken", "old");
  errno = 0;
  EXPECT_FALSE(platform::CreateDurableFile((dir.Path() / "taken").string(), Bytes("MZ"), 0));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir.Read("taken"), "old");
  EXPECT_TRUE(platform::FileMode((dir.Path() / "taken").string()).has_value());
  EXPECT_FALSE(platform::FileMode((dir.Path() / "missing").string()).has_value());

  EXPECT_TRUE(platform::LooksLikeProgram(Bytes("MZ\x90")));
  EXPECT_FALSE(
      platform::LooksLikeProgram(Bytes("\x7f"
                                       "ELF")));
  EXPECT_FALSE(platform::LooksLikeProgram(Bytes("M")));
}

}  // namespace
}  // namespace quelm
