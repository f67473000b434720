// The uninstall's finder of the mod's block, fed a file in chunks of every
// size from one byte up: the same ranges go whatever the chunks, and a line
// longer than any chunk (blanks after a marker, or a long line of the
// player's) is told as the whole line is.
#include "install/block_finder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kolvex {
namespace {

// Each row of kCases pairs a file's bytes with what must remain of them. Kept feeds those bytes to
// a fresh finder, gathers the ranges it reports and cuts them out; the parameterized test compares
// the result with the row at six chunk sizes. The ranges are offsets into the whole file, not into
// a chunk. A separate test reuses one finder, which Kept does not do. The three constants index
// kTargetFiles, so they must follow its order.
constexpr std::size_t kGui = 0, kWeapon = 1, kTech = 2;

// When `throws` is set, `after` is not compared: the run must end in a FileSystemError instead.
struct Case {
  const char* name;
  std::size_t target;
  std::string before;
  std::string after;  // empty with `throws`
  bool throws = false;
};

// Has no line break of its own, so that a row can put blanks, other text, a bare LF or the end of
// the file right after it.
const std::string kMarker = "Kolvex.odf 0           //Kolvex";
const std::string kGuiBlock =
    "#Kolvex\r\n@reference=64\r\n@material=interface\r\nb_Kolvex   gbKolvex    0   0   64  64\r\n";
const std::string kWeaponBlock = "#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n";

// Built from the strings above, so it must stay below them: they are initialized in order of
// definition. An empty line before the marker goes with it, but one holding blanks stays.
const Case kCases[] = {
    {"TechBlockAtTheEnd", kTech, "a.odf 1\r\n\r\n" + kMarker + "\r\n", "a.odf 1\r\n"},
    {"TechBlockAfterAnUnendedLine", kTech, "a.odf 1\r\n" + kMarker + "\r\n", "a.odf 1\r\n"},
    {"TechBlanksOnlyLineStays", kTech, "a.odf 1\r\n  \r\n" + kMarker + "\r\n", "a.odf 1\r\n  \r\n"},
    {"TechBareLfEmptyLineGoes", kTech, "a.odf 1\n\n" + kMarker + "\n", "a.odf 1\n"},
    {"TechMarkerInAnyCaseWithBlanksAndNoLineBreak", kTech, "a.odf 1\r\n\r\nKOLVEX.ODF 0           //kolvex \t",
     "a.odf 1\r\n"},
    {"TechMarkerWithAHundredThousandBlanks", kTech, "a\r\n\r\n" + kMarker + std::string(100000, ' ') + "\r\nb\r\n",
     "a\r\nb\r\n"},
    {"TechMarkerWithMoreAfterItStays", kTech, "a\r\n\r\n" + kMarker + " x\r\n", "a\r\n\r\n" + kMarker + " x\r\n"},
    {"TechMarkerAfterALongLine", kTech, std::string(5000, 'z') + "\r\n\r\n" + kMarker + "\r\n",
     std::string(5000, 'z') + "\r\n"},
    {"TechTwoBlocksAndOtherLinesBetween", kTech, "a\r\n\r\n" + kMarker + "\r\nb\r\n\r\n" + kMarker + "\r\nc",
     "a\r\nb\r\nc"},
    {"TechMarkerFirstLine", kTech, kMarker + "\r\nb\r\n", "b\r\n"},
    {"TechNoBlock", kTech, "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
    {"GuiBlockInTheMiddle", kGui, "x\r\n" + kGuiBlock + "y\r\n", "x\r\ny\r\n"},
    {"GuiBlockAfterARepeatedFirstLine", kGui, "#Kolvex\r\n" + kGuiBlock, "#Kolvex\r\n"},
    {"GuiBlockInOtherCaseAndBlanks", kGui,
     "#KOLVEX \r\n@Reference=64\t\r\n@material=interface\r\nB_KOLVEX   GBKOLVEX    0   0   64  64   \r\n", ""},
    {"GuiTwoBlocks", kGui, kGuiBlock + "m\r\n" + kGuiBlock, "m\r\n"},
    {"GuiAPartOfTheBlockWithoutItsLastLineStays", kGui, "#Kolvex\r\n@reference=64\r\nq\r\n",
     "#Kolvex\r\n@reference=64\r\nq\r\n"},
    {"GuiLastLineOutsideTheBlock", kGui, "#Kolvex\r\n@reference=64\r\nb_Kolvex   gbKolvex    0   0   64  64\r\n", "",
     true},
    {"GuiLastLineAloneAtTheEndWithoutLineBreak", kGui, "a\r\nb_Kolvex   gbKolvex    0   0   64  64", "", true},
    {"WeaponBlockAtTheEndWithoutLineBreak", kWeapon,
     "a\r\n#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4", "a\r\n"},
    {"WeaponBlockBeforeAGiantLine", kWeapon, kWeaponBlock + std::string(70000, 'x') + "\r\n",
     std::string(70000, 'x') + "\r\n"},
    {"WeaponEmptyFile", kWeapon, "", ""},
};

// GoogleTest finds this overload by the argument's type; a failure then shows the row's name, not
// its contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What stays of `bytes` when the finder is fed chunks of `chunk` bytes.
std::string Kept(const Case& c, std::size_t chunk) {
  auto finder = FindBlock(kTargetFiles[c.target], "the file");
  std::vector<ByteRange> dropped, all;
  finder->Start();
  for (std::size_t at = 0; at < c.before.size(); at += chunk) {
    // substr shortens the last chunk to what is left: 10 bytes in chunks of 3 go in as 3, 3, 3 and
    // 1. An empty file skips the loop.
    finder->Feed(std::string_view(c.before).substr(at, chunk), dropped);
    all.insert(all.end(), dropped.begin(), dropped.end());
    dropped.clear();
  }
  // A last line without a line break is known to be complete only here, so these ranges count too.
  finder->Finish(dropped);
  all.insert(all.end(), dropped.begin(), dropped.end());
  std::string kept;
  std::uint64_t from = 0;
  for (const ByteRange& range : all) {
    // Equality lets one range start where the last ended. An overlap would make the unsigned
    // subtraction below wrap.
    EXPECT_LE(from, range.begin) << "ranges out of order";
    EXPECT_LT(range.begin, range.end) << "an empty range";
    EXPECT_LE(range.end, c.before.size());
    kept += c.before.substr(from, range.begin - from);
    // For "x", CRLF, a block of n bytes and "y", CRLF, the range is 3 to 3 + n: "x" is kept before
    // it, and the tail from 3 + n adds "y".
    from = range.end;
  }
  return kept + c.before.substr(from);
}

class Finder : public ::testing::TestWithParam<Case> {};

TEST_P(Finder, LeavesTheSameBytesInChunksOfAnySize) {
  const Case& c = GetParam();
  // One byte at a time splits every CRLF; even the largest size splits the rows with 70000 and
  // 100000 equal characters.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                            std::size_t{65536}}) {
    if (c.throws) {
      EXPECT_THROW(Kept(c, chunk), FileSystemError) << "chunks of " << chunk;
    } else {
      EXPECT_EQ(Kept(c, chunk), c.after) << "chunks of " << chunk;
    }
  }
}

// The names become parts of test names, so they must be unique, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Blocks, Finder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Started again, a finder forgets the file it read before (a rewrite reads
// the file a second time through the same finder).
TEST(Finder, StartsOverAfterStart) {
  auto finder = FindBlock(kTargetFiles[kTech], "the file");
  std::vector<ByteRange> dropped;
  // Leaves an empty line pending at offset 3 and five bytes read; had either survived Start, the
  // range below would not begin at 0.
  finder->Feed("a\r\n\r\n", dropped);
  finder->Start();
  finder->Feed(kMarker + "\r\n", dropped);
  finder->Finish(dropped);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].begin, 0u);
  // The 2 is the marker's CRLF, which goes with it.
  EXPECT_EQ(dropped[0].end, kMarker.size() + 2);
}

}  // namespace
}  // namespace kolvex
