// The writer's record as readers take it: read on as the writer appends, read afresh when the
// writer replaces it, and damage told rather than taken for an empty record.
#include "record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "names.hpp"
#include "temp_dir.hpp"

namespace {

using Stems = std::set<std::string>;

const std::string a = "20261212T120000Z";
const std::string b = "20261212T120000Z_000001";
const std::string c = "20261212T120101Z";

struct Folder {
  testsupport::TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~Folder() { close(fd); }
  void append(const std::string& text) const {
    std::ofstream(dir / logfolder::record_name, std::ios::app) << text;
  }
};

TEST(RecordReader, ReadsOnAsTheWriterAppends) {
  const Folder folder;
  logfolder::RecordReader reader(folder.fd);
  EXPECT_FALSE(reader.record().found);
  EXPECT_FALSE(reader.refresh());  // still none

  folder.append("+" + a + "\n+" + b.substr(0, 10));  // an append under way
  EXPECT_TRUE(reader.refresh());
  EXPECT_TRUE(reader.record().found);
  EXPECT_EQ(reader.record().stems, Stems{a});
  EXPECT_EQ(reader.record().problem, "");

  folder.append(b.substr(10) + "\n-" + a + "\n+" + c + "\n");
  EXPECT_TRUE(reader.refresh());
  EXPECT_EQ(reader.record().stems, (Stems{b, c}));
  EXPECT_FALSE(reader.refresh());  // nothing new
}

// The writer compacts its record at start through a rename: read afresh, not on from the old
// file's end.
TEST(RecordReader, ReadsAfreshWhenReplacedOrRemoved) {
  const Folder folder;
  folder.append("+" + a + "\n+" + b + "\n");
  logfolder::RecordReader reader(folder.fd);
  EXPECT_EQ(reader.record().stems, (Stems{a, b}));

  ASSERT_TRUE(logfolder::rewrite_record(folder.fd, {c}));
  EXPECT_TRUE(reader.refresh());
  EXPECT_EQ(reader.record().stems, Stems{c});

  ASSERT_EQ(std::remove((folder.dir / logfolder::record_name).c_str()), 0);
  EXPECT_TRUE(reader.refresh());
  EXPECT_FALSE(reader.record().found);
  EXPECT_EQ(reader.record().stems, Stems{});
}

TEST(ReadRecord, DamageIsToldWithWhatCouldBeRead) {
  struct Case {
    std::string text;
    Stems stems;
    std::string problem;
  };
  const std::vector<Case> cases{
      {"+" + a + "\n+" + c + "\n-" + a + "\n", {c}, ""},
      {"+" + a + "\n+" + c, {a}, ""},  // a torn last line: an append cut by a crash
      {"+" + a + "\nX" + b + "\n+" + c + "\n",
       {a, c},
       ".tapline-writer.parts: damaged: line 2 is neither +STEM nor -STEM"},
      {"+" + a + "\n+" + a + ".log\n",
       {a},
       ".tapline-writer.parts: damaged: line 2 is neither +STEM nor -STEM"},
      {"+" + a + std::string("\n\0\0\0\0\n", 6),
       {a},  // blocks a power cut left unwritten
       ".tapline-writer.parts: damaged: line 2 is neither +STEM nor -STEM"},
  };
  for (const Case& one : cases) {
    const Folder folder;
    folder.append(one.text);
    const logfolder::Record record = logfolder::read_record(folder.fd);
    EXPECT_TRUE(record.found) << one.text;
    EXPECT_EQ(record.stems, one.stems) << one.text;
    EXPECT_EQ(record.problem, one.problem) << one.text;
  }
}

// What the writer and every reader take for the writer's parts when the record does not name
// the part `current` leads to (a power cut that left the record empty, zeroed or torn): that
// part too, which only the writer could have made so, and the record's shortfall said.
TEST(OwnParts, TheRecordAndThePartCurrentLeadsTo) {
  struct Case {
    std::string record;  // "none": no record at all
    Stems stems;
    std::string lacks;
  };
  const std::vector<Case> cases{
      {"+" + a + "\n+" + b + "\n+" + c + "\n", {a, b, c}, ""},
      {"", {c}, c},                     // empty
      {std::string(64, '\0'), {c}, c},  // all NUL: blocks never written
      {"+" + a + "\n+" + b + "\n+" + c.substr(0, 9), {a, b, c}, c},  // torn last line
      {"+" + a + "\nX\n", {a, c}, c},                                // damaged, and short of it
      {"none", {a, b, c}, ""},  // an earlier writer's: all of them
  };
  for (const Case& one : cases) {
    const Folder folder;
    if (one.record != "none") folder.append(one.record);
    for (const std::string& stem : {a, b, c}) folder.dir.file(logfolder::plain_name(stem), "x");
    ASSERT_EQ(symlink(logfolder::plain_name(c).c_str(), (folder.dir / "current").c_str()), 0);
    const logfolder::OwnParts own =
        logfolder::own_parts(folder.fd, logfolder::list_folder(folder.fd));
    EXPECT_EQ(own.stems, one.stems) << one.record;
    EXPECT_EQ(own.lacked_current, one.lacks) << one.record;
  }
  // `current` on a part whose files are gone, or on something else: nothing added.
  const Folder folder;
  folder.append("+" + a + "\n");
  folder.dir.file(logfolder::plain_name(a), "x");
  ASSERT_EQ(symlink(logfolder::plain_name(c).c_str(), (folder.dir / "current").c_str()), 0);
  const logfolder::OwnParts own =
      logfolder::own_parts(folder.fd, logfolder::list_folder(folder.fd));
  EXPECT_EQ(own.stems, Stems{a});
  EXPECT_EQ(own.lacked_current, "");
}

}  // namespace
