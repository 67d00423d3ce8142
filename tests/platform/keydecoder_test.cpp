/*
 * Checks how terminal bytes become key codes: decoding a whole buffer with DecodeKeys, decoding a
 * stream piece by piece with KeyDecoder, and adding sequences to a KeyTable. Two parameterised
 * lists, one of input that yields keys and one of input that is dropped, run through the same test
 * body with the input marked as final. The later tests cover what those lists cannot: an
 * unfinished tail that is held until more bytes come, the delay expires or the key is discarded.
 */
#include "platform/keydecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keycodes.h"

namespace kovra {
namespace {

using namespace keys;

// With `final` true no more bytes are expected, so a lone ESC is settled as the Esc key and any
// other unfinished sequence is dropped. Only the codes are returned; how much was consumed is
// checked separately below.
std::vector<int> Codes(std::string_view bytes, bool final = true) {
  std::vector<int> codes;
  for (const DecodedKey& key : DecodeKeys(bytes, StandardKeySequences(), final).keys) {
    codes.push_back(key.code);
  }
  return codes;
}

struct SequenceCase {
  // Also becomes the last part of the test's name, so it must be unique within its list and hold
  // only letters, digits and underscores.
  const char* name;
  // Built from a string literal without a length, so a case written this way ends at its first
  // zero byte.
  std::string bytes;
  std::vector<int> codes;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the contents of
// the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyDecodingTest : public ::testing::TestWithParam<SequenceCase> {};

// Whatever breaks a sequence is itself decoded afresh. In the dropped list, ESC [ 1 followed by a
// carriage return gives only Enter, and ESC [ 1 ; followed by ESC [ D gives only Left.
TEST_P(KeyDecodingTest, BytesBecomePcKeyCodes) {
  EXPECT_EQ(Codes(GetParam().bytes), GetParam().codes);
}

// Each key of the field editor as xterm (normal and application mode), tmux and screen, the
// Linux console and rxvt send it.
INSTANTIATE_TEST_SUITE_P(
    Terminals, KeyDecodingTest,
    ::testing::Values(
        SequenceCase{"Enter", "\r", {kEnter}}, SequenceCase{"Tab", "\t", {kTab}},
        SequenceCase{"BackspaceAsDel", "\x7f", {kBackspace}},
        SequenceCase{"BackspaceAsCtrlH", "\b", {kBackspace}},
        SequenceCase{"ControlLetters",
                     "\x01\x03\x04\x06\x07\x11\x13\x16\x19",
                     {kCtrlA, kCtrlC, kCtrlD, kCtrlF, kCtrlG, kCtrlQ, kCtrlS, kCtrlV, kCtrlY}},
        SequenceCase{"Printable", "aZ 7~", {'a', 'Z', ' ', '7', '~'}},
        SequenceCase{"XtermArrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, kDown, kRight, kLeft}},
        SequenceCase{
            "XtermApplicationArrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {kUp, kDown, kRight, kLeft}},
        SequenceCase{"XtermHomeEnd", "\x1b[H\x1b[F\x1bOH\x1bOF", {kHome, kEnd, kHome, kEnd}},
        SequenceCase{"XtermInsDel", "\x1b[2~\x1b[3~", {kIns, kDel}},
        SequenceCase{
            "XtermCtrlKeys", "\x1b[1;5D\x1b[1;5C\x1b[1;5F", {kCtrlLeft, kCtrlRight, kCtrlEnd}},
        SequenceCase{"TmuxScreenHomeEnd", "\x1b[1~\x1b[4~", {kHome, kEnd}},
        SequenceCase{
            "TmuxScreenCtrlKeys", "\x1b[1;5D\x1b[1;5C\x1b[1;5F", {kCtrlLeft, kCtrlRight, kCtrlEnd}},
        SequenceCase{"Vt220CtrlEnd", "\x1b[4;5~", {kCtrlEnd}},
        SequenceCase{"LinuxConsoleEditingKeys",
                     "\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
                     {kHome, kEnd, kIns, kDel, kPgUp, kPgDn}},
        SequenceCase{
            "LinuxConsoleFunctionKeys", "\x1b[[A\x1b[[E\x1b[17~", {kF1, kF1 + 0x400, kF1 + 0x500}},
        SequenceCase{"RxvtKeys",
                     "\x1b[7~\x1b[8~\x1bOd\x1bOc\x1b[8^",
                     {kHome, kEnd, kCtrlLeft, kCtrlRight, kCtrlEnd}},
        SequenceCase{
            "XtermFunctionKeys", "\x1bOP\x1b[15~\x1b[21~\x1b[24~", {kF1, kF1 + 0x400, kF10, kF12}},
        SequenceCase{"KeypadInApplicationMode", "\x1bOq\x1bOy\x1bOM", {'1', '9', kEnter}},
        SequenceCase{"Utf8BecomesCodePage437", "\xc3\xa9\xc3\x87\xe2\x96\x91", {0x82, 0x80, 0xB0}},
        SequenceCase{"NonBreakingSpaceIs255", "\xc2\xa0", {255}},
        SequenceCase{"LoneEsc", "\x1b", {kEsc}},
        SequenceCase{"EscThenEsc", "\x1b\x1b", {kEsc, kEsc}},
        SequenceCase{"EscBeforeASequence", "\x1b\x1b[D", {kEsc, kLeft}}),
    [](const auto& p) { return std::string(p.param.name); });

// What the program does not know is dropped whole, and what follows it still arrives.
INSTANTIATE_TEST_SUITE_P(
    Dropped, KeyDecodingTest,
    ::testing::Values(SequenceCase{"UnknownCsi", "\x1b[99~x", {'x'}},
                      SequenceCase{"ShiftedArrow", "\x1b[1;2Dx", {'x'}},
                      SequenceCase{"AltLetter", "\x1bxy", {'y'}},
                      SequenceCase{"UnknownSs3", "\x1bOzq", {'q'}},
                      SequenceCase{"MouseReport", "\x1b[<0;12;5Mk", {'k'}},
                      SequenceCase{"CursorShapeReply", "\x1b[?1;2cz", {'z'}},
                      SequenceCase{"BrokenByAControlByte", "\x1b[1\r", {kEnter}},
                      SequenceCase{"BrokenByEsc", "\x1b[1;\x1b[D", {kLeft}},
                      SequenceCase{"GlyphOfAControlCode", "\xe2\x98\xba!", {'!'}},
                      SequenceCase{"CharacterNotInCodePage437", "\xe2\x82\xac!", {'!'}},
                      SequenceCase{"StrayContinuationByte", "\x80!", {'!'}},
                      SequenceCase{"BadContinuation", "\xc3!", {'!'}},
                      SequenceCase{"UnfinishedSequenceAtTheEnd", "a\x1b[1;5", {'a'}},
                      SequenceCase{"UnfinishedUtf8AtTheEnd", "a\xe2\x96", {'a'}}),
    [](const auto& p) { return std::string(p.param.name); });

// A plain test may share the suite name with the parameterised class, because the instantiated
// suites are registered with the prefixes Terminals/ and Dropped/.
TEST(KeyDecodingTest, UnfinishedSequenceWaitsForMoreUntilTheDelayPasses) {
  for (std::string bytes : {"\x1b", "\x1b[", "\x1b[1;5", "\x1bO", "\x1b[[", "\xe2\x96"}) {
    KeyDecoding decoding = DecodeKeys("a" + bytes, StandardKeySequences(), false);
    // Only the leading 'a' is consumed. For ESC [ 1 ; 5 that is one byte out of six, and the other
    // five stay with the caller to be offered again once more input has come.
    EXPECT_EQ(decoding.consumed, 1u) << bytes.substr(1);
    EXPECT_EQ(decoding.keys, (std::vector<DecodedKey>{{0, 'a'}})) << bytes.substr(1);
  }
}

TEST(KeyDecoderTest, SequenceSplitAcrossReads) {
  KeyDecoder decoder;
  // The finished 'x' is handed out at once, while ESC [ 1 is kept back.
  EXPECT_TRUE(decoder.Feed("x\x1b[1").size() == 1);
  EXPECT_TRUE(decoder.HasPending());
  EXPECT_EQ(decoder.Feed(";5"), std::vector<int>{});
  // The three pieces join to ESC [ 1 ; 5 D, which is Ctrl-Left; 'y' then stands alone, so nothing
  // is left pending.
  EXPECT_EQ(decoder.Feed("Dy"), (std::vector<int>{kCtrlLeft, 'y'}));
  EXPECT_FALSE(decoder.HasPending());
}

TEST(KeyDecoderTest, ExpireSettlesALoneEscAndDropsTheRest) {
  KeyDecoder decoder;
  // Feed cannot tell the Esc key from the start of a sequence, so it returns nothing and leaves
  // the decision to Expire.
  EXPECT_EQ(decoder.Feed("\x1b"), std::vector<int>{});
  EXPECT_EQ(decoder.Expire(), std::vector<int>{kEsc});
  EXPECT_EQ(decoder.Feed("\x1b[2"), std::vector<int>{});
  EXPECT_EQ(decoder.Expire(), std::vector<int>{});
  // Had Expire kept ESC [ 2, this byte would complete the Ins sequence; as the tail was dropped,
  // it is a plain tilde.
  EXPECT_EQ(decoder.Feed("~"), std::vector<int>{'~'});
}

TEST(KeyDecoderTest, DiscardedKeyIsDroppedWhenItCompletes) {
  KeyDecoder decoder;
  decoder.Feed("\x1b[1;5");
  // The decoder still has to follow the discarded sequence to its end. If it merely forgot the
  // bytes, the D fed next would arrive as a typed letter.
  decoder.DiscardPending();
  EXPECT_EQ(decoder.Feed("Dz"), std::vector<int>{'z'});
  decoder.Feed("\xc3");
  decoder.DiscardPending();
  EXPECT_EQ(decoder.Feed("a"), std::vector<int>{'a'});  // the lead byte alone was no key
  decoder.Feed("\x1b");
  decoder.DiscardPending();
  // Expiry of a discarded ESC yields no Esc key and also ends the discard, so the complete Left
  // sequence fed next is reported as usual.
  EXPECT_EQ(decoder.Expire(), std::vector<int>{});
  EXPECT_EQ(decoder.Feed("\x1b[D"), std::vector<int>{kLeft});
}

TEST(KeyTableTest, AddsOnlyWholeEscapeSequencesItDoesNotKnow) {
  KeyTable table = StandardKeySequences();
  EXPECT_TRUE(AddKeySequence(table, "\x1b[1;3D", 0x9B00));
  EXPECT_FALSE(AddKeySequence(table, "\x1b[D", kCtrlLeft));  // known: the usual meaning stays
  EXPECT_FALSE(AddKeySequence(table, "\x7f", kBackspace));
  // Refused because the final byte is missing: this is only the beginning of the sequence added
  // above.
  EXPECT_FALSE(AddKeySequence(table, "\x1b[1;3", 1));
  // Refused because the sequence is already whole at D, which leaves the x over.
  EXPECT_FALSE(AddKeySequence(table, "\x1b[Dx", 1));
  EXPECT_FALSE(AddKeySequence(table, "", 1));
  std::vector<int> codes;
  // Decodes with the changed table to show both outcomes: the added sequence gives its new code,
  // and ESC [ D still means Left after the refused attempt to redefine it.
  for (const DecodedKey& key : DecodeKeys("\x1b[1;3D\x1b[D", table, true).keys) {
    codes.push_back(key.code);
  }
  EXPECT_EQ(codes, (std::vector<int>{0x9B00, kLeft}));
}

}  // namespace
}  // namespace kovra
