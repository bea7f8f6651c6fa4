// The key decoder, the chooser's keys and the shared line reader, as tables of byte inputs.
#include "app/keys.h"

#include <gtest/gtest.h>

#include "memory_terminal.h"

namespace velto::app {
namespace {

struct KeyCase {
  std::vector<std::string> in;  // bursts; a pause between them
  keyEvent want;
  std::string rest;  // left for the next key
};

TEST(KeyDecoder, EveryKey) {
  const KeyCase cases[] = {
      {{"\x01"}, {keyHome}, ""},
      {{"\x03"}, {keyCancel}, ""},
      {{"\x04"}, {keyEOF}, ""},
      {{"\x05"}, {keyAccept}, ""},
      {{"\x08"}, {keyBackspace}, ""},
      {{"\x7f"}, {keyBackspace}, ""},
      {{"\t"}, {keyTab}, ""},
      {{"\n"}, {keyEnter}, ""},
      {{"\r\n"}, {keyEnter}, "\n"},
      {{"\x02"}, {keyIgnored}, ""},
      {{"\x1f"}, {keyIgnored}, ""},
      {{" "}, {keyInsert, U' '}, ""},
      {{"~x"}, {keyInsert, U'~'}, "x"},
      {{"\xc3\xa9"}, {keyInsert, U'\u00e9'}, ""},
      {{"\xe2\x94\x80"}, {keyInsert, U'\u2500'}, ""},
      {{"\xf0\x9f\x98\x80"}, {keyInsert, U'\U0001F600'}, ""},
      {{"\xc3"}, {keyIgnored}, ""},  // end of input inside the sequence
      {{"\xff"}, {keyIgnored}, ""},  // starts nothing
      {{"\xc3"
        "a"},
       {keyIgnored},
       ""},                                      // the offending byte goes with it
      {{"\xed\xa0\x80"}, {keyIgnored}, "\x80"},  // a surrogate: the second byte is out of range
      {{"\x1b"}, {keyCancel}, ""},
      {{"\x1b", "a"}, {keyCancel}, "a"},  // Esc, a pause, then a key of its own
      {{"\x1bx"}, {keyCancel}, ""},
      {{"\x1bOA"}, {keyUp}, ""},
      {{"\x1bOB"}, {keyDown}, ""},
      {{"\x1bOC"}, {keyRight}, ""},
      {{"\x1bOD"}, {keyLeft}, ""},
      {{"\x1bOF"}, {keyEnd}, ""},
      {{"\x1bOH"}, {keyHome}, ""},
      {{"\x1bOZ"}, {keyCancel}, ""},
      {{"\x1bO"}, {keyCancel}, ""},
      {{"\x1b[A"}, {keyUp}, ""},
      {{"\x1b[B"}, {keyDown}, ""},
      {{"\x1b[C"}, {keyRight}, ""},
      {{"\x1b[D"}, {keyLeft}, ""},
      {{"\x1b[F"}, {keyEnd}, ""},
      {{"\x1b[H"}, {keyHome}, ""},
      {{"\x1b[1~"}, {keyHome}, ""},
      {{"\x1b[7~"}, {keyHome}, ""},
      {{"\x1b[4~"}, {keyEnd}, ""},
      {{"\x1b[8~"}, {keyEnd}, ""},
      {{"\x1b[3~"}, {keyDelete}, ""},
      {{"\x1b["}, {keyIgnored}, ""},
      {{"\x1b[1"}, {keyIgnored}, ""},
      {{"\x1b[1x"}, {keyIgnored}, ""},
      // Read whole: nothing of these keys is left typed behind them.
      {{"\x1b[2~abc"}, {keyIgnored}, "abc"},   // Insert
      {{"\x1b[5~"}, {keyIgnored}, ""},         // Page Up
      {{"\x1b[6~"}, {keyIgnored}, ""},         // Page Down
      {{"\x1b[1;5C"}, {keyIgnored}, ""},       // Ctrl-Right
      {{"\x1b[15~"}, {keyIgnored}, ""},        // F5
      {{"\x1b[200~x"}, {keyIgnored}, "x"},     // bracketed paste start
      {{"\x1b[1;5", "C"}, {keyIgnored}, "C"},  // cut off by a pause
      {{"\x1b[\x01"}, {keyCancel}, ""},
  };
  for (const auto& c : cases) {
    memoryTerminal t(c.in);
    auto k = readInteractiveKey(t.term.Read, t.term.ReadTimed);
    std::string where = ::testing::PrintToString(c.in);
    ASSERT_TRUE(k) << where << ": " << k.error().Message();
    EXPECT_EQ(k->Kind, c.want.Kind) << where;
    EXPECT_EQ(k->Rune, c.want.Rune) << where;
    EXPECT_EQ(t.rest(), c.rest) << where;
  }
}

TEST(KeyDecoder, ErrorsOnTheFirstByteAndAfterEsc) {
  memoryTerminal empty({});
  auto k = readInteractiveKey(empty.term.Read, empty.term.ReadTimed);
  ASSERT_FALSE(k);
  EXPECT_TRUE(errors::Is(k.error(), ErrEOF));

  const Error broken = Error::Sentinel("broken");
  int n = 0;
  byteReader read = [&]() -> Result<uint8_t> { return n++ == 0 ? uint8_t{0x1b} : uint8_t{'['}; };
  timedByteReader timed = [&](int64_t) -> Result<uint8_t> { return Fail(broken); };
  k = readInteractiveKey(read, timed);
  ASSERT_FALSE(k);
  EXPECT_TRUE(errors::Is(k.error(), broken));
}

TEST(SelectionKey, EveryKey) {
  struct Case {
    std::vector<std::string> in;
    selectionEvent want;
    std::string rest;
  };
  const Case cases[] = {
      {{"\x03"}, selectionCancel, ""},
      {{"\x04"}, selectionCancel, ""},
      {{"\r"}, selectionConfirm, ""},
      {{"\n"}, selectionConfirm, ""},
      {{"k"}, selectionUp, ""},
      {{"j"}, selectionDown, ""},
      {{"xyzj"}, selectionDown, ""},    // other bytes mean nothing
      {{"\x1b"}, selectionCancel, ""},  // Esc alone
      {{"\x1b", "j"}, selectionCancel, "j"},
      {{"\x1b[A"}, selectionUp, ""},
      {{"\x1bOA"}, selectionUp, ""},
      {{"\x1b[B"}, selectionDown, ""},
      {{"\x1bOB"}, selectionDown, ""},
      {{"\x1b[C\r"}, selectionConfirm, ""},
      {{"\x1b[5~k"}, selectionUp, ""},  // read whole: no "~" is left to mean anything
      {{"\x1b[1;5Aj"}, selectionDown, ""},
      {{"\x1b["}, selectionCancel, ""},
      {{"\x1bO"}, selectionCancel, ""},
      {{"\x1bx"}, selectionCancel, ""},
  };
  for (const auto& c : cases) {
    memoryTerminal t(c.in);
    auto [ev, err] = readSelectionKey(t.term.Read, t.term.ReadTimed);
    std::string where = ::testing::PrintToString(c.in);
    EXPECT_FALSE(err) << where;
    EXPECT_EQ(ev, c.want) << where;
    EXPECT_EQ(t.rest(), c.rest) << where;
  }
  memoryTerminal empty({});
  auto [ev, err] = readSelectionKey(empty.term.Read, empty.term.ReadTimed);
  EXPECT_EQ(ev, selectionCancel);
  EXPECT_TRUE(errors::Is(err, ErrEOF));
}

// A reader whose fill hands out one chunk per call, as a pipe does.
lineReader chunked(std::vector<std::string> chunks) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(chunks), 0);
  return lineReader([state](char* buf, size_t n) -> Result<size_t> {
    if (state->second >= state->first.size()) return size_t{0};
    const std::string& c = state->first[state->second++];
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    return k;
  });
}

TEST(ReadLine, EndingsCancelAndEndOfInput) {
  {
    auto in = chunked({"one\r\ntwo\nthree\rfour"});
    EXPECT_EQ(*readLine(in), "one");  // CR LF is one line ending
    EXPECT_EQ(*readLine(in), "two");
    EXPECT_EQ(*readLine(in), "three");
    EXPECT_EQ(*readLine(in), "four");  // end of input after some bytes
    auto end = readLine(in);
    ASSERT_FALSE(end);
    EXPECT_TRUE(errors::Is(end.error(), ErrEOF));
  }
  {
    // The LF of a CR that arrives later is not waited for: it ends an empty next line.
    auto in = chunked({"a\r", "\nb\n"});
    EXPECT_EQ(*readLine(in), "a");
    EXPECT_EQ(*readLine(in), "");
    EXPECT_EQ(*readLine(in), "b");
  }
  {
    auto in = chunked({"typed\x03rest\n"});
    auto r = readLine(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errCommandSelectionCancelled));
    EXPECT_EQ(*readLine(in), "rest");
  }
}

}  // namespace
}  // namespace velto::app
