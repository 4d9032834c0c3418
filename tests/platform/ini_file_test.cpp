#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelm::platform {
namespace {

const char* const kSample =
    "top=before any section\r\n"
    "[Alice]\r\n"
    "  Key = value with blanks  \r\n"
    "quoted=\"in quotes\"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    "\r\n"
    "[ bob ]\r\n"
    "k=1\r\n"
    "[alice]\r\n"
    "key=second section loses\r\n"
    "other=only here\r\n";

TEST(IniFile, ReadsLikePrivateProfiles) {
  IniFile ini(kSample);
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"alice", "KEY", "value with blanks"},  // names in any case, blanks trimmed
      {"ALICE", " key ", "value with blanks"},
      {"alice", "quoted", "in quotes"},  // one pair of quotes removed
      {"alice", "single", "x"},
      {"alice", "half", "\"open"},       // unmatched quote kept
      {"bob", "k", "1"},                 // blanks inside the brackets ignored
      {"alice", "other", std::nullopt},  // only the first section of a name is read
      {"alice", "missing", std::nullopt},
      {"carol", "k", std::nullopt},
      {"", "top", std::nullopt},  // lines before the first section are not a section
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Alice", "bob"}));
}

TEST(IniFile, SectionEntriesOfTheFirstSectionInFileOrder) {
  IniFile ini(kSample);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.SectionEntries("ALICE"),
            (Entries{{"Key", "value with blanks"}, {"quoted", "in quotes"}, {"single", "x"}, {"half", "\"open"}}));
  EXPECT_EQ(ini.SectionEntries(" bob "), (Entries{{"k", "1"}}));
  EXPECT_TRUE(ini.SectionEntries("carol").empty());
}

TEST(IniFile, WriteChangesOnlyItsEntry) {
  IniFile ini(kSample);
  ASSERT_TRUE(ini.WriteString("ALICE", "key", "new"));
  ASSERT_TRUE(ini.WriteString("alice", "added", "1"));
  ASSERT_TRUE(ini.WriteString("carol", "h", "2"));
  const std::string expected =
      "top=before any section\r\n"
      "[Alice]\r\n"
      "Key=new\r\n"
      "quoted=\"in quotes\"\r\n"
      "single='x'\r\n"
      "half=\"open\r\n"
      "added=1\r\n"  // after the last line of the section, before the blank separator
      "\r\n"
      "[ bob ]\r\n"
      "k=1\r\n"
      "[alice]\r\n"
      "key=second section loses\r\n"
      "other=only here\r\n"
      "[carol]\r\n"
      "h=2\r\n";
  EXPECT_EQ(ini.Text(), expected);
}

TEST(IniFile, EraseSectionRemovesEverySectionOfThatName) {
  IniFile ini(kSample);
  EXPECT_TRUE(ini.EraseSection("alice"));
  EXPECT_FALSE(ini.EraseSection("alice"));
  EXPECT_EQ(ini.Text(), "top=before any section\r\n[ bob ]\r\nk=1\r\n");
}

TEST(IniFile, RefusesWritesThatWouldChangeTheFileStructure) {
  IniFile ini("[a]\r\nk=1\r\n");
  const std::string before = ini.Text();
  EXPECT_FALSE(ini.WriteString("x]\r\n[a", "k", "2"));
  EXPECT_FALSE(ini.WriteString("a", "k\nb", "2"));
  EXPECT_FALSE(ini.WriteString("a", "k", std::string("2\0x", 3)));
  EXPECT_FALSE(ini.WriteString("a", "k=j", "2"));
  EXPECT_FALSE(ini.WriteString("a", "", "2"));
  EXPECT_EQ(ini.Text(), before);
  // A section name holding "]" reads back whole.
  ASSERT_TRUE(ini.WriteString("odd]name", "k", "3"));
  EXPECT_EQ(IniFile(ini.Text()).ReadString("odd]name", "k"), "3");
}

TEST(IniFile, LoadAndSave) {
  test::TempDir dir;
  EXPECT_FALSE(IniFile::Load(dir.Base() + "missing.ini").has_value());
  IniFile ini;
  ASSERT_TRUE(ini.WriteString("DVB", "1", "10714,H,22000,56"));
  ASSERT_TRUE(ini.Save(dir.Base() + "t.ini"));
  EXPECT_EQ(dir.Read("t.ini"), "[DVB]\r\n1=10714,H,22000,56\r\n");
  EXPECT_FALSE(ini.Save(dir.Base() + "no/such/folder/t.ini"));
}

}  // namespace
}  // namespace quelm::platform
