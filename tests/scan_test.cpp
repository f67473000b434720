// How the installer tells that a file already holds the mod's line (letter
// case and trailing blanks, tabs and CR aside), and how the file ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fs/file_id.h"
#include "fs/line_scanner.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kolvex::testing {
namespace {

constexpr std::string_view kLine = "Kolvex.odf 0           //Kolvex";

struct ScanCase {
  const char* name;
  std::string content;
  bool holds;
  bool ends;
};

const ScanCase kScanCases[] = {
    {"Empty", "", false, false},
    {"OnlyTheLineUnended", std::string(kLine), true, false},
    {"CrLfLines", "Scout.odf 0\r\n" + std::string(kLine) + "\r\nFrigate.odf 1\r\n", true, true},
    {"LfLines", "Scout.odf 0\n" + std::string(kLine) + "\n", true, true},
    {"LastLineUnended", "Scout.odf 0\r\n" + std::string(kLine), true, false},
    {"OtherLines", "Scout.odf 0\r\nFrigate.odf 1\r\n", false, true},
    {"LeadingSpace", " " + std::string(kLine) + "\r\n", false, true},
    {"TrailingSpace", std::string(kLine) + " \r\n", true, true},
    {"TrailingTabsAndBlanks", std::string(kLine) + "\t \t\r\n", true, true},
    {"TrailingBlanksAtTheEnd", "Scout.odf 0\r\n" + std::string(kLine) + "   ", true, false},
    {"TrailingBlanksPastAnyRead", std::string(kLine) + std::string(5000, ' ') + "\r\nScout.odf 0\r\n", true, true},
    {"BlanksThenMore", std::string(kLine) + std::string(5000, ' ') + "x\r\n", false, true},
    {"OtherLetterCase", "KOLVEX.ODF 0           //kolvex\r\n", true, true},
    {"LeadingTab", "\t" + std::string(kLine) + "\r\n", false, true},
    {"InnerBlankDiffers", "Kolvex.odf 0          //Kolvex\r\n", false, true},
    {"Longer", std::string(kLine) + "2\r\n", false, true},
    {"Shorter", std::string(kLine.substr(0, kLine.size() - 1)) + "\r\n", false, true},
    {"TwoCarriageReturns", std::string(kLine) + "\r\r\n", true, true},
    {"InsideALongLine", std::string(5000, 'x') + std::string(kLine) + "\r\n", false, true},
    {"EndsWithACarriageReturn", "Scout.odf 0\r\n" + std::string(kLine) + "\r", true, false},
    {"TwiceOnOneLine", std::string(kLine) + std::string(kLine) + "\r\n", false, true},
    {"PartOfAnotherLine", "x" + std::string(kLine) + "\r\n" + std::string(kLine) + "x\r\n", false, true},
    {"LastOfManyLines", std::string(100000, '\n') + std::string(kLine), true, false},
    {"AfterALongLine", std::string(5000, 'x') + "\n" + std::string(kLine) + "\n", true, true},
    // Line ends of bare CR (no LF anywhere): lines end at CR.
    {"BareCrLines", "Scout.odf 0\r" + std::string(kLine) + "\rFrigate.odf 1\r", true, false},
    {"BareCrTrailingBlanks", "Scout.odf 0\r" + std::string(kLine) + " \t \rFrigate.odf 1\r", true, false},
    {"BareCrBlanksThenMore", "Scout.odf 0\r" + std::string(kLine) + "  X\rFrigate.odf 1\r", false, false},
    // The first read (256 KiB) ends in the line and one blank, and the
    // next byte, the first of the next read, is no blank: that byte
    // decides, for lines that end at CR as for those that end at LF.
    {"BareCrBlankEndsTheFirstRead",
     std::string(262111, 'x') + "\r" + std::string(kLine) + " X\r" + std::string(179, 'y') + "\r", false, false},
    {"BareCrBlankEndsTheFirstReadThenTheLineEnds",
     std::string(262111, 'x') + "\r" + std::string(kLine) + " \r" + std::string(180, 'y') + "\r", true, false},
};

void PrintTo(const ScanCase& scan, std::ostream* os) { *os << scan.name; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

// Hands `size` bytes to the scanner as a read of that many would: into its
// buffer, as much as there is room for at a time.
void Feed(LineScanner& scanner, const char* data, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, scanner.room());
    std::memcpy(scanner.space(), data, n);
    scanner.Commit(n);
    data += n;
    size -= n;
  }
}

TEST_P(Scan, FindsTheLineWhateverTheReadsLookLike) {
  const ScanCase& scan = GetParam();
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{33}, size_t{1} << 16, size_t{1} << 20}) {
    SCOPED_TRACE(::testing::Message() << "fed " << chunk << " bytes at a time");
    LineScanner scanner(kLine);
    for (size_t at = 0; at < scan.content.size(); at += chunk)
      Feed(scanner, scan.content.data() + at, std::min(chunk, scan.content.size() - at));
    TextFileFacts facts = scanner.Finish();
    EXPECT_EQ(facts.holdsLine, scan.holds);
    EXPECT_EQ(facts.stamp.lastByte == '\n', scan.ends);
    EXPECT_EQ(facts.stamp.lastByte < 0, scan.content.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, Scan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Which first bytes the scan takes for UTF-16 text (refused by the runs):
// a byte-order mark, or a first line of two characters or more whose every
// other byte is NUL, and no other, within the first 512 bytes.
struct Utf16Case {
  const char* name;
  std::string start;
  bool utf16;
};

std::string Pairs(size_t count, bool lowFirst = true) {
  std::string bytes;
  for (size_t k = 0; k < count; ++k) bytes += lowFirst ? std::string("x\0", 2) : std::string("\0x", 2);
  return bytes;
}

const Utf16Case kUtf16Cases[] = {
    {"MarkLowFirst", std::string("\xFF\xFE#\0\r\0\n\0", 8), true},
    {"MarkHighFirst", std::string("\xFE\xFF\0#\0\r\0\n", 8), true},
    {"MarkAlone", "\xFF\xFE", true},
    {"LowFirstWithoutAMark", Pairs(4) + std::string("\r\0\n\0", 4), true},
    {"HighFirstWithoutAMark", Pairs(4, false) + std::string("\0\r\0\n", 4), true},
    {"TwoPairsAreEnough", Pairs(2) + "\n", true},
    {"OnePairIsText", Pairs(1) + "\nx\0y\0\n", false},
    {"FirstPairText", "ab" + Pairs(3) + "\r\n", false},
    {"LastPairText", Pairs(3) + "ab\r\n", false},
    {"AnOddByteBeforeTheLineEnd", Pairs(3) + "a\n", true},
    {"ANulHereAndThere", std::string("#a\0b c\0\r\n", 9), false},
    {"TwoNulsInAPair", Pairs(2) + std::string("\0\0", 2) + "\n", false},
    {"OnlyTheFirstLineCounts", "Scout.odf 0\r\n" + Pairs(8), false},
    {"UTF16ThroughThe512ByteWindow", Pairs(256) + "ab\r\n", true},
    {"TextInTheWindowsLastPair", Pairs(255) + "ab\r\n", false},
    {"SingleByteText", "Scout.odf 0\r\n", false},
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16Start : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Start, IsToldByTheFirstLineWithinTheFirst512Bytes) {
  const Utf16Case& c = GetParam();
  TempDir temp;
  WriteBytes(temp.path() / "tech1.tt", c.start + std::string(kLine) + "\r\n");
  auto fso = CreateNativeFileSystem();
  const TextFileFacts facts = fso->ScanTextFile({Utf8(temp.path()), "\\tech1.tt"}, kLine);
  EXPECT_EQ(facts.utf16, c.utf16);
}

INSTANTIATE_TEST_SUITE_P(Starts, Utf16Start, ::testing::ValuesIn(kUtf16Cases),
                         [](const ::testing::TestParamInfo<Utf16Case>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A file larger than 4 GiB (sparse, so it costs no disk): the scan reads it
// through in bounded memory and finds the line at its very end.
TEST(ScanTextFile, ReadsAFileOfSeveralGigabytes) {
  TempDir temp;
  stdfs::path big = temp.path() / "fulltech.tt";
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t hole = (off_t{9} << 29);  // 4.5 GiB of NUL bytes: one endless line
    std::string tail = "\n" + std::string(kLine) + "\r\n";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  auto fso = CreateNativeFileSystem();
  TextFileFacts facts = fso->ScanTextFile({Utf8(temp.path()), "\\fulltech.tt"}, kLine);
  EXPECT_TRUE(facts.holdsLine);
  EXPECT_EQ(facts.stamp.lastByte, '\n');
}
#endif

// A file of exactly 4 GiB, or a little more: the scan reads it a chunk at a
// time, also where size_t has 32 bits (the exe), never a byte at a time.
// Faked below the primitives: a small file whose size Open says is that.
TEST(Scan, AFileOfFourGibibytesIsReadInChunks) {
  for (const std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 100}) {
    TempDir temp;
    LaySampleGame(temp.path());
    WriteBytes(temp.path() / "techtree" / "tech1.tt", std::string(1 << 20, 'x') + "\r\n" + std::string(kLine) + "\r\n");
    auto primitives = std::make_shared<FaultyPrimitives>();
    primitives->sizeOnOpen = size;
    auto fso = CreateFileSystem(primitives);

    const TextFileFacts facts = fso->ScanTextFile({Utf8(temp.path()), "\\techtree\\tech1.tt"}, kLine);

    EXPECT_TRUE(facts.holdsLine) << size;
    const auto reads = std::count(primitives->calls().begin(), primitives->calls().end(), "Read");
    EXPECT_LT(reads, 20) << "reads of a 1 MiB file said to be " << size << " bytes";
  }
}

// The 128-bit id Windows gives (FileIdInfo), from its bytes: both halves
// count, so two files whose ids differ only in the upper half are two.
TEST(FileIdentity, A128BitIdFromItsBytesKeepsBothHalves) {
  const unsigned char bytes[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const FileId id = FileIdFromBytes(0xABCD, bytes);
  EXPECT_TRUE(id.known);
  EXPECT_EQ(id.volume, 0xABCDu);
  EXPECT_EQ(id.fileLow, 0x0807060504030201u);
  EXPECT_EQ(id.fileHigh, 0x100F0E0D0C0B0A09u);
  unsigned char other[16];
  std::copy(std::begin(bytes), std::end(bytes), std::begin(other));
  other[15] = 0x11;  // another file, the same lower half
  EXPECT_FALSE(id == FileIdFromBytes(0xABCD, other));
  const unsigned char none[16] = {};
  EXPECT_FALSE(FileIdFromBytes(0xABCD, none).known) << "an id of zeros is none";
}

}  // namespace
}  // namespace kolvex::testing
