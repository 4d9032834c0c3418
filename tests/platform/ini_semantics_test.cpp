// The private-profile rules, held against every implementation at hand: our
// own everywhere, and the system's own functions on Windows, so that ours is
// checked against the real thing.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quelm::platform {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// An INI file as one implementation reads and changes it.
class IProfile {
 public:
  virtual ~IProfile() = default;
  virtual std::optional<std::string> Read(const std::string& section, const std::string& key) = 0;
  virtual std::vector<std::string> SectionNames() = 0;
  virtual Entries SectionEntries(const std::string& section) = 0;
  virtual bool Write(const std::string& section, const std::string& key, const std::string& value) = 0;
  virtual void EraseSection(const std::string& section) = 0;
};

class OwnProfile final : public IProfile {
 public:
  explicit OwnProfile(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> Read(const std::string& section, const std::string& key) override {
    return File().ReadString(section, key);
  }
  std::vector<std::string> SectionNames() override { return File().SectionNames(); }
  Entries SectionEntries(const std::string& section) override { return File().SectionEntries(section); }
  bool Write(const std::string& section, const std::string& key, const std::string& value) override {
    IniFile file = File();
    return file.WriteString(section, key, value) && file.Save(path_);
  }
  void EraseSection(const std::string& section) override {
    IniFile file = File();
    file.EraseSection(section);
    file.Save(path_);
  }

 private:
  IniFile File() const { return IniFile::Load(path_).value_or(IniFile()); }
  std::string path_;
};

#ifdef _WIN32
// The system's private-profile functions.
class SystemProfile final : public IProfile {
 public:
  explicit SystemProfile(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> Read(const std::string& section, const std::string& key) override {
    // A default no file holds tells an absent entry from an empty one.
    static const char kAbsent[] = "\x01absent\x01";
    char value[4096];
    ::GetPrivateProfileStringA(section.c_str(), key.c_str(), kAbsent, value, sizeof value, path_.c_str());
    if (std::string(value) == kAbsent) return std::nullopt;
    return value;
  }
  std::vector<std::string> SectionNames() override {
    char names[8192];
    const DWORD length = ::GetPrivateProfileSectionNamesA(names, sizeof names, path_.c_str());
    return Strings(names, length);
  }
  // As our reader gives them: the section's keys, each read as one entry
  // (GetPrivateProfileSection would hand over the lines unread).
  Entries SectionEntries(const std::string& section) override {
    char keys[8192];
    const DWORD length = ::GetPrivateProfileStringA(section.c_str(), nullptr, "", keys, sizeof keys, path_.c_str());
    Entries entries;
    for (const std::string& key : Strings(keys, length)) entries.emplace_back(key, Read(section, key).value_or("?"));
    return entries;
  }
  bool Write(const std::string& section, const std::string& key, const std::string& value) override {
    return ::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path_.c_str()) != 0;
  }
  void EraseSection(const std::string& section) override {
    ::WritePrivateProfileStringA(section.c_str(), nullptr, nullptr, path_.c_str());
  }

 private:
  // NUL-ended strings one after the other.
  static std::vector<std::string> Strings(const char* block, DWORD length) {
    std::vector<std::string> strings;
    for (DWORD at = 0; at < length && block[at] != '\0'; at += static_cast<DWORD>(strings.back().size()) + 1)
      strings.emplace_back(block + at);
    return strings;
  }
  std::string path_;
};
#endif

using ProfileMaker = std::function<std::unique_ptr<IProfile>(const std::string& path)>;

struct Implementation {
  const char* name;
  ProfileMaker make;
};

void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

const Implementation kImplementations[] = {
    {"Own", [](const std::string& path) { return std::make_unique<OwnProfile>(path); }},
#ifdef _WIN32
    {"System", [](const std::string& path) { return std::make_unique<SystemProfile>(path); }},
#endif
};

const char* const kSample =
    "[Alice]\r\n"
    "  Key = value with blanks  \r\n"
    "quoted=\"in quotes\"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    ";comment=not an entry\r\n"
    "\r\n"
    "[ bob ]\r\n"
    "k=1\r\n"
    "empty=\r\n"
    "[alice]\r\n"
    "key=second section loses\r\n"
    "other=only here\r\n";

class IniSemantics : public ::testing::TestWithParam<Implementation> {
 protected:
  IProfile& Profile(const std::string& text) {
    EXPECT_TRUE(WriteFileAtomic(path_, text));
    profile_ = GetParam().make(path_);
    return *profile_;
  }
  std::string FileText() const { return dir_.Read("t.ini"); }

 private:
  test::TempDir dir_;
  std::string path_ = dir_.Base() + "t.ini";
  std::unique_ptr<IProfile> profile_;
};

TEST_P(IniSemantics, Reads) {
  IProfile& ini = Profile(kSample);
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"alice", "KEY", "value with blanks"},  // names in any case, blanks trimmed
      {"ALICE", "key", "value with blanks"},
      {"alice", "quoted", "in quotes"},  // one pair of quotes removed
      {"alice", "single", "x"},
      {"alice", "half", "\"open"},            // unmatched quote kept
      {"alice", ";comment", "not an entry"},  // a comment is read when asked for
      {"bob", "k", "1"},                      // blanks inside the brackets ignored
      {"bob", "empty", ""},
      {"alice", "other", std::nullopt},  // only the first section of a name is read
      {"alice", "missing", std::nullopt},
      {"carol", "k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.Read(c.section, c.key), c.expected) << c.section << "/" << c.key;
}

// Ours lists a name that heads two sections once (the system twice).
TEST_P(IniSemantics, SectionNamesInFileOrder) {
  IProfile& ini = Profile("[b]\r\nk=1\r\n[ A ]\r\n[c]\r\n");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"b", "A", "c"}));
}

TEST_P(IniSemantics, SectionEntriesOfTheFirstSectionInFileOrder) {
  IProfile& ini = Profile(kSample);
  EXPECT_EQ(ini.SectionEntries("ALICE"),
            (Entries{{"Key", "value with blanks"}, {"quoted", "in quotes"}, {"single", "x"}, {"half", "\"open"}}));
  EXPECT_EQ(ini.SectionEntries("bob"), (Entries{{"k", "1"}, {"empty", ""}}));
  EXPECT_TRUE(ini.SectionEntries("carol").empty());
}

TEST_P(IniSemantics, WriteChangesOnlyItsEntry) {
  IProfile& ini = Profile(kSample);
  ASSERT_TRUE(ini.Write("ALICE", "key", "new"));
  ASSERT_TRUE(ini.Write("alice", "added", "1"));
  ASSERT_TRUE(ini.Write("carol", "h", "2"));
  ASSERT_TRUE(ini.Write("bob", "k", " padded "));
  EXPECT_EQ(ini.Read("alice", "key"), "new");
  EXPECT_EQ(ini.Read("alice", "added"), "1");
  EXPECT_EQ(ini.Read("carol", "h"), "2");
  EXPECT_EQ(ini.Read("bob", "k"), "padded");
  EXPECT_EQ(ini.SectionEntries("alice"), (Entries{{"Key", "new"},  // the entry keeps its name
                                                  {"quoted", "in quotes"},
                                                  {"single", "x"},
                                                  {"half", "\"open"},
                                                  {"added", "1"}}));
  EXPECT_EQ(ini.SectionNames().back(), "carol");
  // The second section of a name and the comment are still in the file.
  EXPECT_NE(FileText().find("key=second section loses"), std::string::npos) << FileText();
  EXPECT_NE(FileText().find(";comment=not an entry"), std::string::npos) << FileText();
}

// With two sections of the name, ours erases both, the system the first.
TEST_P(IniSemantics, EraseSectionRemovesItsEntries) {
  IProfile& ini = Profile("[a]\r\nk=1\r\n[Gone]\r\nk=2\r\nj=3\r\n[c]\r\nk=4\r\n");
  ini.EraseSection("gone");
  EXPECT_EQ(ini.Read("gone", "k"), std::nullopt);
  EXPECT_EQ(ini.Read("a", "k"), "1");
  EXPECT_EQ(ini.Read("c", "k"), "4");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"a", "c"}));
}

INSTANTIATE_TEST_SUITE_P(Implementations, IniSemantics, ::testing::ValuesIn(kImplementations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelm::platform
