// Several copies of one tape read as one: the choice of each block from its reads, the
// matching of the copies, and whole runs of vesko-auto over copies.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tape/copies.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::ReadText;

// --- The choice of a block ----------------------------------------------------------------

// A read of a block: flag 0xFF, the payload with its check byte; `status` as it ended.
CopyBlock Read(std::vector<std::uint8_t> payload, BlockStatus status, bool full = true) {
  // The defaults make this a read of a data block that was loaded; a read cut short passes full =
  // false. The flag lies in its own field, so index 0 of bytes is the first byte after the flag.
  CopyBlock b;
  b.kind = BlockKind::Data;
  b.status = status;
  b.loaded = b.dataLoad = true;
  b.flag = 0xFF;
  b.full = full;
  b.bytes = std::move(payload);
  return b;
}

// The payload of a good block: its bytes and the check byte that makes it check out.
std::vector<std::uint8_t> Good(std::vector<std::uint8_t> data) {
  // The sum starts from the flag byte 0xFF, since the check byte covers the flag too. For {1, 2,
  // 3, 4, 5, 6} the data XOR to 7, so the check byte is 0xFF ^ 7 = 0xF8, and flag, data and check
  // byte together XOR to 0.
  std::uint8_t sum = 0xFF;
  for (std::uint8_t v : data) sum ^= v;
  data.push_back(sum);
  return data;
}

// Works on a copy of the bytes, so one good payload can serve many damaged reads. The sum is left
// as it was, which is what makes the result fail its check; `at` must lie within the bytes.
std::vector<std::uint8_t> With(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// A copy that has no read of the block becomes a null pointer and keeps its place, so an index in
// the result is still the copy's number counted from 0. The pointers point into `reads`, which
// must outlive them.
std::vector<const CopyBlock*> Pointers(const std::vector<std::optional<CopyBlock>>& reads) {
  std::vector<const CopyBlock*> out;
  for (const auto& r : reads) out.push_back(r ? &*r : nullptr);
  return out;
}

// The rows go from the strongest ground for a choice to the weakest: a whole read, then a vote of
// full reads, then just the bytes the reads agree on. A vote takes three full reads or more, more
// than half of them alike at every byte, and a result that checks out.
TEST(CopiesChoice, EachBlockFromTheCopiesThatReadIt) {
  // Seven bytes: the data at 0 to 5 and the check byte 0xF8 at 6. The indexes in the rows count in
  // this payload, so bad(6) is a read whose data are right and whose check byte is wrong.
  const std::vector<std::uint8_t> good = Good({1, 2, 3, 4, 5, 6});
  // A full read with one wrong byte: bad(2) holds 0x13 in place of 3. Reads made with the same
  // index are wrong alike, so bad(2) twice outvotes a third read that is right there, and the
  // voted bytes then fail the check.
  const auto bad = [&](std::size_t at) { return Read(With(good, at, static_cast<std::uint8_t>(good[at] ^ 0x10)), BlockStatus::Check); };
  // Differs from `good` in its last data byte and so in its check byte, 0xF9 against 0xF8. It
  // checks out by itself, so beside `good` neither read can be preferred by its sum.
  const std::vector<std::uint8_t> other = Good({1, 2, 3, 4, 5, 7});
  struct Row {
    const char* what;
    std::vector<std::optional<CopyBlock>> reads;
    Chosen chosen;
    int copy;                      // Taken
    // Copies counted from 0, in rising order. `whole` lists those that read the block whole, even
    // where another copy is taken; `voters` is filled for a vote that succeeded and stays empty
    // when the vote fails.
    std::vector<int> whole, voters;
    // The full payload with its check byte for Taken and Voted. For Failed it is the start on
    // which the reads agree: {1, 2, 3} and {1, 2, 8, 4} leave {1, 2}. A shorter read has no say
    // past its end, so {1, 2, 3} and {1, 2, 3, 4, 9} leave all five bytes.
    std::vector<std::uint8_t> bytes;
    // The index of the first byte at which failed reads differ, which is also the number of bytes
    // kept. It is empty where the reads differ in length alone, and for a block that was taken,
    // voted or in conflict.
    std::optional<std::size_t> firstDisagreement;
  } rows[] = {
      {"one whole read beats a bad one", {bad(1), Read(good, BlockStatus::Ok)}, Chosen::Taken, 1, {1}, {}, good, {}},
      {"read whole alike by two: confirmed", {Read(good, BlockStatus::Ok), std::nullopt, Read(good, BlockStatus::Ok)},
       Chosen::Taken, 0, {0, 2}, {}, good, {}},
      {"as the window read it beats rescued", {Read(good, BlockStatus::Rescued), Read(good, BlockStatus::Ok)},
       Chosen::Taken, 1, {0, 1}, {}, good, {}},
      {"two whole reads with other bytes: a conflict", {Read(good, BlockStatus::Ok), Read(other, BlockStatus::Suspect)},
       Chosen::Conflict, -1, {0, 1}, {}, {}, {}},
      {"three full reads, each wrong elsewhere: voted", {bad(0), bad(3), bad(6)}, Chosen::Voted, -1, {}, {0, 1, 2}, good, {}},
      {"two full reads are no vote", {bad(0), bad(3)}, Chosen::Failed, -1, {}, {}, {}, 0},
      {"a byte without a majority: no vote", {bad(2), Read(With(good, 2, 0x77), BlockStatus::Check), bad(5)},
       Chosen::Failed, -1, {}, {}, {1, 2}, 2},
      {"two alike wrong at one byte: the vote does not check out",
       {bad(2), bad(2), Read(With(good, 6, 0), BlockStatus::Check)}, Chosen::Failed, -1, {}, {}, {1, 2}, 2},
      {"four full reads split two and two at a byte, one way right: no majority, no vote",
       {bad(3), bad(5), Read(With(good, 0, 0xFF), BlockStatus::Check), Read(With(good, 0, 0xFF), BlockStatus::Check)},
       Chosen::Failed, -1, {}, {}, {}, 0},
      {"four full reads, three alike at each byte: voted", {bad(0), bad(2), bad(4), bad(6)}, Chosen::Voted, -1, {},
       {0, 1, 2, 3}, good, {}},
      {"a read cut short is no voter", {bad(0), bad(3), Read({1, 2, 3}, BlockStatus::Bits, false)}, Chosen::Failed, -1,
       {}, {}, {}, 0},
      {"failed: the bytes every read that far agrees on",
       {Read({1, 2, 3}, BlockStatus::Bits, false), Read({1, 2, 3, 4, 9}, BlockStatus::Bits, false),
        Read({1, 2}, BlockStatus::Bits, false)},
       Chosen::Failed, -1, {}, {}, {1, 2, 3, 4, 9}, {}},
      {"failed: up to the first they do not agree on",
       {Read({1, 2, 3}, BlockStatus::Bits, false), Read({1, 2, 8, 4}, BlockStatus::Bits, false)}, Chosen::Failed, -1, {},
       {}, {1, 2}, 2},
      {"suspect alone is taken as read", {Read(good, BlockStatus::Suspect), bad(1)}, Chosen::Taken, 0, {0}, {}, good, {}},
      {"refused is no whole read", {Read(good, BlockStatus::Refused), bad(1)}, Chosen::Failed, -1, {}, {}, {1}, 1},
  };
  for (const Row& r : rows) {
    const BlockChoice c = ChooseBlock(Pointers(r.reads));
    EXPECT_EQ(c.chosen, r.chosen) << r.what;
    // The copy has a meaning for a taken block alone; the -1 in the other rows is a filler and is
    // not compared.
    if (r.chosen == Chosen::Taken) {
      EXPECT_EQ(c.copy, r.copy) << r.what;
    }
    EXPECT_EQ(c.whole, r.whole) << r.what;
    EXPECT_EQ(c.voters, r.voters) << r.what;
    // The bytes of a conflict are left open here: with two whole reads that differ there is no
    // single payload to expect.
    if (r.chosen != Chosen::Conflict) {
      EXPECT_EQ(c.bytes, r.bytes) << r.what;
    }
    EXPECT_EQ(c.firstDisagreement, r.firstDisagreement) << r.what;
  }
}

// --- Matching ---------------------------------------------------------------------------

// A copy's read of the programs named: a header read whole and its data block, each at
// frames that grow along the copy; a name with '!' has its header fail, one with '?' its
// data.
CopyRead CopyOf(const std::vector<std::string>& names, std::int32_t offset = 0) {
  // Builds the read in memory, without any audio. The same name gives the same header and data
  // bytes in every copy, so two copies can be matched by content while their frames differ.
  CopyRead r;
  r.opened = true;
  r.sampleRate = 44100;
  std::int32_t at = offset;
  for (std::string name : names) {
    // The mark is the last character and is taken off before the name goes into the header, so
    // "B!" and "B" are the same program. Names must not be empty, as back() needs a character.
    const bool headerFails = name.back() == '!';
    const bool dataFails = name.back() == '?';
    if (headerFails || dataFails) name.pop_back();
    CopyBlock h;
    h.kind = BlockKind::Header;
    h.loaded = true;
    h.shortLayout = true;
    h.leaderFrame = at;
    h.syncFrame = at + 100;
    h.status = headerFails ? BlockStatus::Bits : BlockStatus::Ok;
    h.full = !headerFails;
    const std::vector<std::uint8_t> header = test::HeaderBlockBytes(0, 3, name, true, 0x2000, 4, 0x2000);
    // The first byte of the block is left out, as the payload has no flag. A failed header keeps
    // just the next four bytes, which is enough to tell one one-letter name from another when it
    // is matched by the bytes it did read.
    h.bytes.assign(header.begin() + 1, headerFails ? header.begin() + 5 : header.end());
    r.blocks.push_back(h);
    at += 1000;
    // A failed header is followed by no data block, yet it has moved `at` on by 1000. {"A", "B!",
    // "C"} from offset 0 puts A at 0 and 1000, the header of B at 2000 and that of C at 3000.
    if (headerFails) continue;
    CopyBlock d;
    d.kind = BlockKind::Data;
    d.loaded = d.dataLoad = true;
    d.leaderFrame = at;
    d.syncFrame = at + 100;
    d.status = dataFails ? BlockStatus::Bits : BlockStatus::Ok;
    d.full = !dataFails;
    d.flag = 0xFF;
    // The first byte is the letter of the name, so programs differ in their data too. Whole data
    // are four bytes, the length the header states, and the check byte; for A that is 0x41, 2, 3,
    // 4, 0xBB. Failed data stop after the letter.
    d.bytes = dataFails ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(name[0])} : Good({static_cast<std::uint8_t>(name[0]), 2, 3, 4});
    r.blocks.push_back(d);
    at += 1000;
  }
  return r;
}

// The programs as matched: for each, the copies that hold its header ("1 2"), a copy
// whose header read failed in brackets ("(2)").
std::vector<std::string> Shape(const Matching& m) {
  // The header list of a program has one place per copy, null where that copy has no header for
  // it. Numbers are counted from 1 here, while the lists in the choice tests count from 0.
  std::vector<std::string> out;
  for (const MatchedProgram& p : m.programs) {
    std::string text;
    for (std::size_t c = 0; c < p.header.size(); ++c) {
      if (!p.header[c]) continue;
      const std::string n = std::to_string(c + 1);
      text += (text.empty() ? "" : " ") + (p.header[c]->full ? n : "(" + n + ")");
    }
    out.push_back(text);
  }
  return out;
}

// The expected shape has one entry per program of the merged tape, in tape order. For {A, B, C}
// and {A, C} it is "1 2", "1", "1 2": B stays between its neighbours though the second copy does
// not have it.
TEST(CopiesMatching, ByTheTapesOrderAndEachBlocksIdentity) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> copies;
    std::vector<std::string> shape;
  } rows[] = {
      {"copies that start and end at other points",
       {{"A", "B", "C"}, {"B", "C", "D"}, {"C", "D", "E"}},
       {"1", "1 2", "1 2 3", "2 3", "3"}},
      {"a block missing from one copy", {{"A", "B", "C"}, {"A", "C"}}, {"1 2", "1", "1 2"}},
      {"a header that failed goes beside the program at its place",
       {{"A", "B", "C"}, {"A", "B!", "C"}}, {"1 2", "1 (2)", "1 2"}},
      {"a failed header goes where the bytes it read fit",
       {{"A", "B", "X", "C"}, {"A", "B!", "C"}}, {"1 2", "1 (2)", "1", "1 2"}},
      {"... the later one where it fits it better",
       {{"A", "X", "B", "C"}, {"A", "B!", "C"}}, {"1 2", "1", "1 (2)", "1 2"}},
      {"a stretch held twice is taken once", {{"A", "B", "C", "B", "C", "D"}, {"A", "B", "C", "D"}},
       {"1 2", "1 2", "1 2", "1 2"}},
      {"a stretch held twice, cut where the copy ends", {{"A", "B", "C", "B"}, {"A", "B", "C"}},
       {"1 2", "1 2", "1 2"}},
      {"a stretch every copy holds twice stays twice", {{"A", "B", "C", "B", "C"}, {"A", "B", "C", "B", "C"}},
       {"1 2", "1 2", "1 2", "1 2", "1 2"}},
      {"held twice by one copy, told by no other: it stays twice", {{"A", "B", "A", "B"}, {"X", "A"}},
       {"1", "1", "2", "1 2", "1"}},
      {"copies that hold programs in an order no copy shows whole",
       {{"B", "C", "D"}, {"A", "C", "D"}, {"A", "B", "C", "D"}}, {"2 3", "1 3", "1 2 3", "1 2 3"}},
      {"a program twice on the tape stays twice", {{"A", "B", "A"}, {"A", "B", "A"}}, {"1 2", "1 2", "1 2"}},
  };
  for (const Row& r : rows) {
    std::vector<CopyRead> copies;
    // Each copy starts 777 frames after the one before, so no block of one copy lies at the same
    // frame as a block of another. A matching that compared frames between copies would fail these
    // rows.
    for (std::size_t c = 0; c < r.copies.size(); ++c) copies.push_back(CopyOf(r.copies[c], static_cast<std::int32_t>(c) * 777));
    const Matching m = MatchCopies(copies);
    // These copies are all of one tape, even where they differ much, so none may be reported as
    // foreign. In the row with {X, A} the single program A is enough.
    EXPECT_FALSE(m.foreignCopy) << r.what;
    EXPECT_EQ(Shape(m), r.shape) << r.what;
  }
}

// When a copy holds a stretch twice, its two reads of a block are merged into one place, and the
// better read must win. Keeping the first would lose good data that the copy does have.
TEST(CopiesMatching, AStretchHeldTwiceCountsAsOneRead) {
  // The copy read B's data whole the second time only: that read is B's of copy 1.
  std::vector<CopyRead> copies{CopyOf({"A", "B?", "B"}), CopyOf({"A", "B?"})};
  const Matching m = MatchCopies(copies);
  // Stops the test unless there are exactly two programs, since the lines below index programs[1],
  // and a second B left standing would show up here as a third entry.
  ASSERT_EQ(Shape(m), (std::vector<std::string>{"1 2", "1 2"}));
  // Checked before it is followed, as the place of a copy without a read is null.
  ASSERT_TRUE(m.programs[1].data[0]);
  EXPECT_TRUE(m.programs[1].data[0]->full);
  // The second copy read B once, and badly. Its place must keep that read and not be filled from
  // the first copy: the reads stay apart by copy so that the choice can weigh them.
  EXPECT_FALSE(m.programs[1].data[1]->full);
}

// The result is the foreign copy's number counted from 0, or empty. One shared program is enough
// to belong: {A, B} and {B, Y} pass through B.
TEST(CopiesMatching, ACopyOfAnotherTapeSharesNoBlock) {
  struct Row {
    std::vector<std::vector<std::string>> copies;
    std::optional<int> foreign;
  } rows[] = {
      {{{"A", "B"}, {"X", "Y"}}, 1},
      {{{"A", "B"}, {"B", "C"}, {"X", "Y"}}, 2},
      {{{"A", "B"}, {"B", "Y"}}, std::nullopt},
      // A copy that read no header at all holds nothing to compare: it gives nothing.
      {{{"A", "B"}, {"X!"}}, std::nullopt},
  };
  for (const Row& r : rows) {
    std::vector<CopyRead> copies;
    // No offset here, so A and X lie at the very same frames. They are still told apart, which
    // shows that an equal place does not count as a shared block.
    for (const auto& names : r.copies) copies.push_back(CopyOf(names));
    EXPECT_EQ(MatchCopies(copies).foreignCopy, r.foreign);
  }
}

// --- Whole runs ---------------------------------------------------------------------------

struct AutoRun {
  // The exit status of the program, or -1 when the shell did not end by an ordinary exit; no test
  // expects -1, so such a run fails its status check.
  int status;
  std::string err;
};

// The arguments reach a shell as they are, so the callers put each path in single quotes. The
// error file is written anew by each run and read back at once; a caller that runs twice keeps the
// text in the returned struct.
AutoRun RunAuto(const std::string& args, const fs::path& errFile) {
  const std::string cmd = std::string(VESKO_AUTO_PATH) + " " + args + " 2> '" + errFile.string() + "'";
  const int raw = std::system(cmd.c_str());
  // std::system gives a wait status and not the exit code itself, so it has to be taken apart
  // before it is compared with 0, 1 or 2.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(errFile)};
}

// Paths are relative to `dir` and directories are left out. A set makes the comparison independent
// of the order in which the file system lists entries, and an unexpected extra file makes it fail.
std::set<std::string> FilesBelow(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.insert(e.path().lexically_relative(dir).string());
  return files;
}

// The programs of the test tape: NAME and its data.
struct Program {
  std::string name;
  std::vector<std::uint8_t> data;
};

// Lengths and bytes both depend on k, so no two programs can be mistaken for each other: PROG1 has
// 60 bytes starting 0, 13, 26, and PROG2 has 67 starting 31, 44, 57. Calls with different counts
// agree on the programs they share.
std::vector<Program> Programs(int count) {
  std::vector<Program> out;
  for (int k = 0; k < count; ++k) {
    std::vector<std::uint8_t> data(60 + 7 * k);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + k * 31);
    out.push_back({"PROG" + std::to_string(k + 1), data});
  }
  return out;
}

// What a copy does to a program's blocks.
enum class Damage { None, Missing, HeaderLost, DataLost, DataBitFlipped, OtherData, HeaderSumWrong, SumWrongDataMissing };

// Each test writes its recordings into the fixture's temporary directory, runs the program on them
// with Auto, and reads back the saved files, the map and the report. GoogleTest makes a new
// fixture object for each test, so tests share no files.
class CopiesRun : public ::testing::Test {
 protected:
  // A copy of the tape: the programs from `first` on, each with what `damage` says
  // (program index → damage; a flipped bit at `flip`).
  std::string WriteCopy(const std::string& file, const std::vector<Program>& programs, std::size_t first,
                        const std::map<std::size_t, std::pair<Damage, std::size_t>>& damage = {},
                        int channels = 1) {
    test::Tape tape;
    // Each copy in a format and rate of its own: a FLAC at 48 kHz for names ending so.
    if (file.ends_with(".flac")) {
      tape.format.container = test::Container::Flac;
      tape.sampleRate = 48000;
    }
    tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
    tape.channels = channels;
    // The silence depends on the length of the file name, so copies can start at different points:
    // 0.01 for a.wav, 0.023 for c.flac. Names of equal length, such as a.wav and b.wav, get the
    // same.
    tape.leadingSilence = 0.01 + 0.013 * static_cast<double>(file.size() % 5);
    for (std::size_t k = first; k < programs.size(); ++k) {
      // The key is the program's index in the full list, whatever `first` is: with first = 1, key
      // 2 still means the third program. The second number is a byte index for OtherData and a bit
      // index for DataBitFlipped and DataLost; the other kinds ignore it.
      const auto d = damage.contains(k) ? damage.at(k) : std::pair{Damage::None, std::size_t{0}};
      if (d.first == Damage::Missing) continue;
      const Program& p = programs[k];
      test::TapeBlock header(test::HeaderBlockBytes(0, 3, p.name, true, 0x2000, static_cast<std::uint16_t>(p.data.size()), 0x2000), 800);
      std::vector<std::uint8_t> data = p.data;
      // Changed before the block is built, so the check byte fits the changed data and the block
      // reads whole with other bytes. DataBitFlipped changes the finished block instead, so there
      // the sum no longer fits.
      if (d.first == Damage::OtherData) data[d.second] ^= 0x5A;
      test::TapeBlock block(test::DataBlockBytes(0xFF, data), 800);
      if (d.first == Damage::DataBitFlipped) test::FlipBit(block.bytes, d.second);
      // Bit 40 opens the sixth byte of the block, so the flag and four more bytes come before the
      // dropout. The header is still found on the tape but cannot be read whole.
      if (d.first == Damage::HeaderLost) header.dropouts.push_back({header.BitSymbol(40), 6});
      // Bits count from the flag byte. 8 * 31 is the start of byte 31, so the flag and 30 data
      // bytes are read before the signal is lost.
      if (d.first == Damage::DataLost) block.dropouts.push_back({block.BitSymbol(d.second), 6});
      // Bit 7 of a blank of the name: the header reads whole, its sum wrong, its name and
      // fields as they are.
      if (d.first == Damage::HeaderSumWrong || d.first == Damage::SumWrongDataMissing) test::FlipBit(header.bytes, 8 * 9);
      tape.blocks.push_back(header);
      // The header stays without its data, so the next block on this copy is the header of the
      // next program.
      if (d.first != Damage::SumWrongDataMissing) tape.blocks.push_back(block);
    }
    const std::string path = dir.File(file);
    test::WriteTapeWav(path, tape);
    return path;
  }

  // The speed fits the periods WriteCopy uses. The order of `copies` sets the numbers by which the
  // map and the report name them. The error text goes beside `out` and not into it, so it never
  // shows up in a listing of the output.
  AutoRun Auto(const std::string& options, const std::vector<std::string>& copies, const fs::path& out) {
    std::string args = "--speed 2 --recorder T " + options + " --output-dir '" + out.string() + "'";
    for (const std::string& c : copies) args += " '" + c + "'";
    return RunAuto(args, dir.path() / "err.txt");
  }

  // The map's rows as "kind status copy", in order.
  static std::vector<std::string> MapRows(const fs::path& out) {
    std::vector<std::string> rows;
    const std::vector<std::string> lines = test::TextLines(ReadText(out / "vesko_bloky.csv"));
    // Starts at 1 to skip the line of column names.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> fields;
      std::string field;
      // A comma inside quotes belongs to its field. The copies of a vote stand in one field as "1,
      // 2, 3"; splitting at every comma would leave just the 3 as the last field.
      bool quoted = false;
      for (char ch : lines[i]) {
        if (ch == '"') quoted = !quoted;
        else if (ch == ',' && !quoted) fields.push_back(std::exchange(field, ""));
        else field += ch;
      }
      // The last field has no comma after it, so it is still waiting in `field` when the line
      // ends.
      fields.push_back(field);
      rows.push_back(fields[1] + " " + fields[7] + " " + fields.back());
    }
    return rows;
  }

  static std::vector<std::uint8_t> Dat(const Program& p) { return p.data; }

  test::TempDir dir;
};

// No copy is complete, yet together they hold every block: PROG1 data come from copy 2 alone, and
// PROG3 data from copies 2 and 3.
TEST_F(CopiesRun, EachBlockFromTheCopyThatReadsItIntoOneFolder) {
  const std::vector<Program> programs = Programs(4);
  // Copy 1 starts at the second program and loses the third's data; copy 2 misses the
  // second program and loses the fourth's header; copy 3 loses the first's data.
  const std::string a = WriteCopy("a.wav", programs, 1, {{2, {Damage::DataLost, 30}}});
  const std::string b = WriteCopy("b.wav", programs, 0, {{1, {Damage::Missing, 0}}, {3, {Damage::HeaderLost, 0}}});
  const std::string c = WriteCopy("c.flac", programs, 0, {{0, {Damage::DataLost, 20}}});
  const fs::path out = dir.path() / "out";
  const AutoRun run = Auto("--copies", {a, b, c}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "vesko-auto: 3 copies: 4 programs saved, 0 voted, 0 conflicts, 0 blocks failed");
  for (const Program& p : programs) EXPECT_EQ(ReadBytes(out / (p.name + ".dat")), p.data) << p.name;
  // The whole listing is compared, so a folder of damaged programs or files kept per copy would
  // fail the test as well as a missing program.
  EXPECT_EQ(FilesBelow(out), (std::set<std::string>{"PROG1.xex", "PROG1.hlv", "PROG1.dat", "PROG2.xex", "PROG2.hlv",
                                                     "PROG2.dat", "PROG3.xex", "PROG3.hlv", "PROG3.dat", "PROG4.xex",
                                                     "PROG4.hlv", "PROG4.dat", "vesko_report.txt", "vesko_bloky.csv"}));
  // The first copy that read a block whole gives it.
  EXPECT_EQ(MapRows(out), (std::vector<std::string>{"header ok 2", "data ok 2", "header ok 1", "data ok 1", "header ok 1",
                                                    "data ok 2", "header ok 1", "data ok 1"}));
  const std::string report = ReadText(out / "vesko_report.txt");
  EXPECT_NE(report.find("Potvrzeno: hlavicka kopie 1, 2, 3"), std::string::npos) << report;
  EXPECT_NE(report.find("Kopie 2 (b.wav): jen ona precetla 1 bloku: PROG1 data"), std::string::npos) << report;
  // Copy 3 read most blocks well, but each of them had been read whole by copy 1 or 2 before it.
  // Being told as having given nothing speaks of the blocks taken from it and not of how well it
  // reads.
  EXPECT_NE(report.find("Kopie 3 (c.flac): nedala nic"), std::string::npos) << report;
  EXPECT_EQ(report.find(kDigitizeAgainText), std::string::npos) << report;
}

TEST_F(CopiesRun, WhatNoCopyReadsIsToldAsTimesInEachCopy) {
  const std::vector<Program> programs = Programs(2);
  // Copy 1 reads 30 bytes of the second program's data, copy 2 ten.
  const std::string a = WriteCopy("a.wav", programs, 0, {{1, {Damage::DataLost, 8 * 31}}});
  const std::string b = WriteCopy("b.wav", programs, 0, {{1, {Damage::DataLost, 8 * 11}}});
  const fs::path out = dir.path() / "out";
  const AutoRun run = Auto("--copies --keep-damaged", {a, b}, out);
  // A block that no copy could read does not make the run fail: the status is 0 as long as the run
  // itself was carried out.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "vesko-auto: 2 copies: 1 program saved, 0 voted, 0 conflicts, 1 kept damaged, 1 block failed");
  const std::string report = ReadText(out / "vesko_report.txt");
  EXPECT_NE(report.find(std::string(kDigitizeAgainText) + "\r\nNeprecteno: PROG2 data: kopie 1 na "), std::string::npos)
      << report;
  EXPECT_NE(report.find(", kopie 2 na "), std::string::npos) << report;
  // The damaged program keeps what the copies agree on: the longer read's bytes where the
  // shorter one stopped (no byte it did not read is kept).
  EXPECT_EQ(ReadBytes(out / "poskozene" / "PROG2.dat"),
            std::vector<std::uint8_t>(programs[1].data.begin(), programs[1].data.begin() + 30));
  EXPECT_EQ(MapRows(out).back(), "data failed 1");
}

TEST_F(CopiesRun, ThreeFullReadsWrongInOtherPlacesAreVoted) {
  const std::vector<Program> programs = Programs(2);
  std::vector<std::string> copies;
  // The three bits lie in bytes 12, 32 and 52 of the block, so at every byte at least two of the
  // three reads are right. Two flips in the same byte would leave three different values there and
  // no majority.
  for (std::size_t bit : {100, 260, 420})
    copies.push_back(WriteCopy("v" + std::to_string(bit) + ".wav", programs, 0, {{1, {Damage::DataBitFlipped, bit}}}));
  const fs::path out = dir.path() / "out";
  AutoRun run = Auto("--copies", copies, out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadBytes(out / "PROG2.dat"), programs[1].data);
  EXPECT_EQ(MapRows(out).back(), "data voted 1, 2, 3");
  EXPECT_NE(ReadText(out / "vesko_report.txt").find("Hlasovano: data z kopii 1, 2, 3"), std::string::npos);
  // Two such copies are no vote: the program is not saved.
  const fs::path two = dir.path() / "two";
  // With two reads each wrong byte stands one against one, so there is no majority, although the
  // third copy's vote would have settled it.
  run = Auto("--copies", {copies[0], copies[1]}, two);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(two / "PROG2.dat"));
  EXPECT_EQ(MapRows(two).back(), "data failed 1");
}

// A header whose sum is wrong does not count as read whole, but its fields can still lead to the
// data behind it. Those data are then joined to the header that another copy read well.
TEST_F(CopiesRun, TheDataBehindAHeaderWithAWrongSumIsReadForTheHeaderOfAnotherCopy) {
  const std::vector<Program> programs = Programs(3);
  // Copy 1 reads the second program's header with a wrong sum, copy 2 loses its data.
  const std::string a = WriteCopy("a.wav", programs, 0, {{1, {Damage::HeaderSumWrong, 0}}});
  const std::string b = WriteCopy("b.wav", programs, 0, {{1, {Damage::DataLost, 30}}});
  const fs::path out = dir.path() / "out";
  AutoRun run = Auto("--copies", {a, b}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const Program& p : programs) EXPECT_EQ(ReadBytes(out / (p.name + ".dat")), p.data) << p.name;
  // The map has two rows per program here, header and then data, so the second program has rows 2
  // and 3. Its two blocks come from different copies.
  EXPECT_EQ(MapRows(out)[2], "header ok 2");
  EXPECT_EQ(MapRows(out)[3], "data ok 1");
  // Where no data block lies behind such a header, the next program's header is no data:
  // the copy reads it as the next header, as a run of it alone does.
  const std::string missing = WriteCopy("m.wav", programs, 0, {{1, {Damage::SumWrongDataMissing, 0}}});
  const std::string lost = WriteCopy("l.wav", programs, 0, {{2, {Damage::DataLost, 30}}});
  const fs::path two = dir.path() / "two";
  run = Auto("--copies", {missing, lost}, two);
  EXPECT_EQ(run.status, 0) << run.err;
  // The other copy has lost these data, so they can come from the first copy alone. Had that copy
  // taken the PROG3 header for the missing data of PROG2, it would have lost its place and PROG3
  // could not be saved.
  EXPECT_EQ(ReadBytes(two / "PROG3.dat"), programs[2].data);
  EXPECT_EQ(MapRows(two), (std::vector<std::string>{"header ok 1", "data ok 1", "header ok 2", "data ok 2",
                                                    "header ok 1", "data ok 1"}));
}

TEST_F(CopiesRun, TwoWholeReadsThatDisagreeAreAConflict) {
  const std::vector<Program> programs = Programs(2);
  const std::string a = WriteCopy("a.wav", programs, 0);
  const std::string b = WriteCopy("b.wav", programs, 0, {{1, {Damage::OtherData, 5}}});
  const fs::path out = dir.path() / "out";
  const AutoRun run = Auto("--copies", {a, b}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "vesko-auto: 2 copies: 1 program saved, 0 voted, 1 conflict, 0 blocks failed");
  // A program in conflict gets no file under its plain name, so neither version passes for the
  // right one. Both are kept in the folder for damaged programs under the number of their copy.
  EXPECT_FALSE(fs::exists(out / "PROG2.dat"));
  EXPECT_EQ(ReadBytes(out / "poskozene" / "PROG2.kopie1.dat"), programs[1].data);
  std::vector<std::uint8_t> other = programs[1].data;
  // The same change WriteCopy made to the second recording: byte 5 of PROG2 goes from 0x60 to
  // 0x3A.
  other[5] ^= 0x5A;
  EXPECT_EQ(ReadBytes(out / "poskozene" / "PROG2.kopie2.dat"), other);
  EXPECT_TRUE(fs::exists(out / "poskozene" / "PROG2.kopie1.hlv"));
  EXPECT_EQ(MapRows(out).back(), "data conflict 1, 2");
  const std::string report = ReadText(out / "vesko_report.txt");
  EXPECT_NE(report.find("Rozpor: data precteny cele s ruznymi bajty: kopie 1 na snimku "), std::string::npos) << report;
}

TEST_F(CopiesRun, TheTwoChannelsOfAStereoRecordingAsTwoCopies) {
  const std::vector<Program> programs = Programs(2);
  // Left: the second program's data lost; right: the first's.
  const std::string left = WriteCopy("l.wav", programs, 0, {{1, {Damage::DataLost, 30}}});
  const std::string right = WriteCopy("r.wav", programs, 0, {{0, {Damage::DataLost, 30}}});
  // The stereo recording made of the two: each channel from one file.
  test::RenderedTape stereo;
  {
    SF_INFO info{};
    std::vector<std::vector<double>> channels;
    for (const std::string& path : {left, right}) {
      SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      // One double per frame is enough because WriteCopy made these files with one channel;
      // sf_readf_double counts in frames and writes a value for each channel of each.
      std::vector<double> samples(static_cast<std::size_t>(info.frames));
      sf_readf_double(f, samples.data(), info.frames);
      sf_close(f);
      channels.push_back(std::move(samples));
    }
    // The shorter channel is filled up with silence, so both have the same number of frames.
    const std::size_t frames = std::max(channels[0].size(), channels[1].size());
    for (auto& ch : channels) ch.resize(frames, 0.0);
    stereo.sampleRate = 44100;
    stereo.channels = channels;
  }
  const std::string both = dir.File("both.wav");
  test::WriteTapeWav(both, stereo, test::SndfileFormat{});
  const fs::path out = dir.path() / "out";
  const AutoRun run = Auto("--copies-of-channels", {both}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const Program& p : programs) EXPECT_EQ(ReadBytes(out / (p.name + ".dat")), p.data) << p.name;
  EXPECT_EQ(MapRows(out), (std::vector<std::string>{"header ok 1", "data ok 1", "header ok 1", "data ok 2"}));
  EXPECT_NE(ReadText(out / "vesko_report.txt").find("Kopie 2: " + both + ", kanal pravy"), std::string::npos);
  // Either channel alone reads one program.
  const fs::path alone = dir.path() / "alone";
  // The left channel lost the data of PROG2, so a run of that channel alone must not save it. This
  // shows that the run above did need both channels.
  EXPECT_EQ(RunAuto("--speed 2 --recorder T --channel first --output-dir '" + alone.string() + "' '" + both + "'",
                    dir.path() / "err.txt").status, 0);
  EXPECT_FALSE(fs::exists(alone / "PROG2.dat"));
}

TEST_F(CopiesRun, ACopyOfAnotherTapeIsRefusedAndNothingWritten) {
  const std::vector<Program> programs = Programs(2);
  std::vector<Program> others = Programs(2);
  // Only the names change: PROG1 becomes OTHER1 with the same data bytes. Equal data under other
  // names must therefore not count as a shared block.
  for (Program& p : others) p.name = "OTHER" + p.name.substr(4);
  const std::string a = WriteCopy("a.wav", programs, 0);
  const std::string b = WriteCopy("b.wav", others, 0);
  const fs::path out = dir.path() / "out";
  // Made beforehand because fs::is_empty throws on a path that does not exist.
  fs::create_directory(out);
  const AutoRun run = Auto("--copies", {a, b}, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vesko-auto: Kopie 2 (b.wav)" + std::string(kNoSharedBlockText) + "\n");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(CopiesRun, AStopWritesNothing) {
  const std::vector<Program> programs = Programs(2);
  const std::string a = WriteCopy("a.wav", programs, 0);
  const std::string b = WriteCopy("b.wav", programs, 0);
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  CopiesRequest request;
  request.copies = {{a}, {b}};
  request.settings = WindowValues::Defaults();
  // The same two values that Auto passes on the command line, set here directly because this test
  // calls RunCopies and starts no program.
  request.settings.texts[static_cast<std::size_t>(Control::Edit6)] = "2";
  request.settings.texts[static_cast<std::size_t>(Control::Edit8)] = "T";
  request.outputDir = out.string();
  request.threads = 2;
  // The stopped run has to come first: the check for an empty folder holds only until the second
  // run has saved its two programs there.
  for (const int asked : {1, 0}) {
    // Set before the run starts, so the result does not depend on timing. The request holds just a
    // pointer to it, which is renewed in each pass since the variable lives for one pass.
    const std::atomic<int> stop{asked};
    request.stop = &stop;
    const CopiesOutcome done = RunCopies(request);
    EXPECT_EQ(done.stopped, asked == 1);
    EXPECT_EQ(done.saved, asked == 1 ? 0 : 2);
    EXPECT_EQ(fs::exists(out / "PROG1.dat"), asked == 0);
    if (asked == 1) {
      EXPECT_TRUE(fs::is_empty(out));
    }
  }
}

TEST_F(CopiesRun, CommandLineAndFolderRefusals) {
  const std::vector<Program> programs = Programs(1);
  const std::string a = WriteCopy("a.wav", programs, 0);
  const std::string b = WriteCopy("b.wav", programs, 0);
  const fs::path out = dir.path() / "out";
  // Status 2 goes with a command line that is refused with a pointer to --help, status 1 with a
  // run that is refused afterwards. An expected text that starts with '*' gives just the start of
  // the message.
  struct Row {
    std::string options;
    std::vector<std::string> copies;
    int status;
    std::string err;
  } rows[] = {
      {"--copies", {a}, 2, "vesko-auto: --copies takes two recordings or more (see vesko-auto --help)\n"},
      {"--copies", {a, a}, 2, "vesko-auto: recording given twice: " + a + " (see vesko-auto --help)\n"},
      {"--copies --from 5", {a, b}, 2,
       "vesko-auto: --from does not go with --copies: each copy is read from its start (see vesko-auto --help)\n"},
      {"--copies --format X", {a, b}, 1, "vesko-auto: Kurna jen jedno spravne pismeno pro Typ formatu\n"},
      {"--copies", {a, dir.File("none.wav")}, 1, "*kopie 2 (none.wav): "},
      {"--copies-of-channels", {a}, 1, "vesko-auto: kopie 1 (a.wav, kanal levy): nahravka ma jen jeden kanal\n"},
  };
  for (const Row& r : rows) {
    const AutoRun run = Auto(r.options, r.copies, out);
    EXPECT_EQ(run.status, r.status) << r.options;
    if (r.err.front() == '*') {
      // The star is dropped and the 12 characters of "vesko-auto: " are added, which gives the
      // length to compare. The rest of the message, the reason the file could not be opened, is
      // left open.
      EXPECT_EQ(run.err.substr(0, r.err.size() - 1 + 12), "vesko-auto: " + r.err.substr(1)) << run.err;
    } else {
      EXPECT_EQ(run.err, r.err);
    }
    EXPECT_FALSE(fs::exists(out / "vesko_report.txt")) << r.options;
  }
  // Copies in which no block is found at all: nothing to write, and the run fails.
  {
    // A second of noise from a formula, the same in every run, so the test cannot by chance meet a
    // signal that looks like a block.
    const std::vector<double> hiss = [] {
      std::vector<double> v(44100);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3 * std::sin(static_cast<double>(i * i % 977));
      return v;
    }();
    test::RenderedTape noise;
    noise.sampleRate = 44100;
    noise.channels = {hiss};
    test::WriteTapeWav(dir.File("n1.wav"), noise, test::SndfileFormat{});
    // The same noise under a second name, because one path given twice would be refused before
    // anything is read.
    test::WriteTapeWav(dir.File("n2.wav"), noise, test::SndfileFormat{});
    const AutoRun run = Auto("--copies", {dir.File("n1.wav"), dir.File("n2.wav")}, out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("vesko-auto: ") + kNoBlockInAnyCopyText + "\n");
    EXPECT_FALSE(fs::exists(out / "vesko_report.txt"));
  }
  // A map of a run of one recording is not a map of copies: it stays, and nothing is read.
  fs::create_directory(out);
  { std::ofstream(out / "vesko_bloky.csv") << "block,kind,leader_frame\r\n"; }
  // The copies are good ones, so the map already in the folder is the sole ground for refusal. It
  // must keep its bytes, and no report may appear beside it.
  const AutoRun run = Auto("--copies", {a, b}, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("vesko-auto: ") + kCopiesMapTakenText + "\n");
  EXPECT_EQ(ReadText(out / "vesko_bloky.csv"), "block,kind,leader_frame\r\n");
  EXPECT_FALSE(fs::exists(out / "vesko_report.txt"));
}

}  // namespace
}  // namespace vesko
