// The parser on whole buffers, the failure texts and the JSON helpers, as tables.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <climits>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/response_parser.h"
#include "gui/control/trace.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

// Parses each buffer in one call. A row fails to complete either because bytes are still missing
// or because the reply is malformed, and parseResponse answers false for both, so the two kinds
// differ only in what statusLineCode holds.
TEST(GuiResponseParser, WholeBuffers) {
  struct Case {
    const char* name;
    QByteArray buffer;
    // True says the stream has ended. That completes a reply with neither a usable length nor
    // chunks, as "hello" shows with both values; it does not rescue a body shorter than its
    // declared length.
    bool final;
    bool complete;
    // The expected statusLineCode, 0 when the head has not ended or its status line is refused.
    // Codes 99 and 600 are both refused, so neither reaches the caller.
    int code;
    QByteArray body;
  };
  // In the row with extensions and trailers, "2;x=y" is cut at the semicolon to size 2 and yields
  // "ab", " 1 " is trimmed to size 1 and yields "c", and "0;end" ends the data. The two trailer
  // lines are then consumed without entering the body, which leaves "abc".
  const Case cases[] = {
      {"length, bytes beyond ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xyz", false,
       true, 200, "{}"},
      {"length not yet reached", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", true, false, 200,
       ""},
      {"the later length wins",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\ncontent-length: 1\r\n\r\nab", false, true, 200,
       "a"},
      {"chunked beats a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, true, 200, "abc"},
      {"chunk extensions and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n 1 \r\nc\r\n"
       "0;end\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       false, true, 201, "abc"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", true, false, 200, ""},
      {"no length: only the end of the stream completes", "HTTP/1.1 200 OK\r\n\r\nhello", false,
       false, 200, ""},
      {"no length, final", "HTTP/1.1 200 OK\r\n\r\nhello", true, true, 200, "hello"},
      {"a non-numeric length is none", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab", true, true,
       200, "ab"},
      {"status line without HTTP/", "ICY 200 OK\r\nContent-Length: 0\r\n\r\n", true, false, 0, ""},
      {"code 600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", true, false, 0, ""},
      {"code 99", "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", true, false, 0, ""},
      {"two spaces before the code", "HTTP/1.1  200 OK\r\n\r\n", true, false, 0, ""},
      {"a bare status line", "HTTP/1.0 204\r\n\r\n", true, true, 204, ""},
      {"chunk size 0x80000000",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nab\r\n0\r\n\r\n", true,
       false, 200, ""},
      {"chunk size 0x7FFFFFFF waits for its data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\nab", true, false, 200, ""},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", true, false,
       200, ""},
      {"chunk data without CR LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", true, false, 200,
       ""},
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", true, false, 0, ""},
  };
  for (const Case& c : cases) {
    ControlReply reply;
    EXPECT_EQ(parseResponse(c.buffer, reply, c.final), c.complete) << c.name;
    EXPECT_EQ(reply.statusLineCode, c.code) << c.name;
    // status is set only with a complete reply, while statusLineCode may be known earlier. With 2
    // of 5 body bytes the code is 200 and the status still 0, so a truncated reply cannot pass for
    // a success.
    EXPECT_EQ(reply.status, c.complete ? c.code : 0) << c.name;
    // A partial body is not handed out: the unfinished rows expect an empty one even where some
    // data had arrived.
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

// Headers are readable before the body is complete. Names are lowercased and trimmed, values are
// trimmed, and the later of two duplicates wins whatever its case.
TEST(GuiResponseParser, HeaderTable) {
  ControlReply reply;
  // Two of the three declared body bytes are present, so the parse stays incomplete after the head
  // has been read.
  const QByteArray head =
      "HTTP/1.1 409 Conflict\r\nX-Velto-Daemon-Version:  Beta 2 \r\nx-dup: first\r\n"
      "X-DUP:  Second\r\nContent-Length: 3\r\n:no name\r\nno colon\r\n Spaced Name : v \r\n\r\nab";
  EXPECT_FALSE(parseResponse(head, reply, false));
  EXPECT_EQ(reply.statusLineCode, 409);
  // Content-Length is absent from the map, as are the line with an empty name and the one without
  // a colon. Inner spaces survive, as in "spaced name".
  const QMap<QByteArray, QByteArray> want{
      {"x-velto-daemon-version", "Beta 2"}, {"x-dup", "Second"}, {"spaced name", "v"}};
  EXPECT_EQ(reply.headers, want);
}

// A reply read in pieces parses as the whole does, whatever the cut points.
TEST(GuiResponseParser, PiecesMatchTheWhole) {
  // Chunk sizes are hexadecimal: "10" announces 16 bytes, so the first body is 4 + 16 = 20 bytes
  // long.
  const QByteArray replies[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n4;e\r\nabcd\r\n"
      "10\r\n0123456789abcdef\r\n0\r\nT: x\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing",
  };
  for (const QByteArray& whole : replies) {
    ControlReply want;
    ASSERT_TRUE(parseResponse(whole, want, false));
    // A step of 1 separates every CR from its LF; the larger steps move the cuts through size
    // lines, data and trailers.
    for (qsizetype step = 1; step < 9; ++step) {
      // One parser and one reply serve all the pieces of a run, because state may carry over
      // between calls. Both are made anew for each step so that no run sees the previous one's.
      ResponseParser parser;
      ControlReply got;
      QByteArray buffer;
      ResponseParser::Result r = ResponseParser::Result::kIncomplete;
      for (qsizetype at = 0; at < whole.size(); at += step) {
        // The buffer grows and is passed whole each time, not just the new piece. mid() shortens
        // the last piece when the step does not divide the size.
        buffer += whole.mid(at, step);
        r = parser.parse(buffer, got, false);
      }
      EXPECT_EQ(r, ResponseParser::Result::kComplete) << step;
      EXPECT_EQ(got, want) << step;
    }
  }
}

// An oversized reply has its own result, distinct from an incomplete one. The body rows carry no
// body at all, so the announced size alone must trigger it, before anything is buffered.
TEST(GuiResponseParser, SizeLimits) {
  struct Case {
    const char* name;
    QByteArray buffer;
  };
  // The first row has no head end: the filler alone equals the limit and the text before it pushes
  // the head past. The body limit plus one is written in decimal for Content-Length and in base 16
  // for the chunk size, as each syntax requires.
  const Case cases[] = {
      {"a head past 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(kMaxHeadBytes, 'a')},
      {"a length past 64 MiB",
       "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kMaxBodyBytes + 1) + "\r\n\r\n"},
      {"chunks past 64 MiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 QByteArray::number(kMaxBodyBytes + 1, 16) + "\r\n"},
  };
  for (const Case& c : cases) {
    ControlReply reply;
    EXPECT_EQ(ResponseParser().parse(c.buffer, reply, false), ResponseParser::Result::kTooLarge)
        << c.name;
  }
}

// The text is both input and output. With status 0 an existing text stays; with a real status it
// is replaced. A non-empty "error" string comes first, then "message" or "last_error", then the
// trimmed raw body, and last a generic text with the HTTP code.
TEST(GuiControlTexts, RequestFailureMessage) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    QString before;  // what the transport wrote
    QString want;
  };
  const Case cases[] = {
      {"the transport's text kept", 0, "", "Velto daemon is not running.",
       "Velto daemon is not running."},
      {"a JSON error", 400, R"({"error":"bad node","message":"m"})", "", "bad node"},
      {"an earlier text is replaced by a complete reply's", 400, R"({"error":"bad node"})", "old",
       "bad node"},
      {"an empty error, then message", 409, R"({"error":"","message":"mismatch"})", "", "mismatch"},
      {"an error of another type, then last_error", 500, R"({"error":3,"last_error":"dial"})", "",
       "dial"},
      {"untrimmed JSON text", 500, R"({"error":"  spaced "})", "", "  spaced "},
      {"a body that is not JSON, trimmed", 404, "  404 page not found\n", "", "404 page not found"},
      {"HTTP 500, empty body", 500, "", "", "control request failed with HTTP 500"},
      {"a JSON object without a text", 502, R"({"code":1})", "", R"({"code":1})"},
      {"status 0 without a text", 0, "", "", "control request failed"},
  };
  for (const Case& c : cases) {
    ControlReply reply;
    reply.status = c.status;
    reply.body = c.body;
    QString text = c.before;
    requestFailureMessage(reply, &text);
    EXPECT_EQ(text, c.want) << c.name;
  }
  requestFailureMessage(ControlReply{}, nullptr);  // no text to write: nothing happens
}

// The kind of failure decides the text. The socket's own words are used, trimmed, only for kOther,
// and a blank one falls back to the generic sentence.
TEST(GuiControlTexts, ConnectErrorMessage) {
  struct Case {
    ConnectFailure kind;
    QString socketText;
    QString want;
  };
  const Case cases[] = {
      {ConnectFailure::kRefused, "refused", "Velto daemon is not running."},
      {ConnectFailure::kNotFound, "", "Velto daemon is not running."},
      {ConnectFailure::kAccessDenied, "x", "Velto daemon access denied."},
      {ConnectFailure::kOther, "  timed out \n", "timed out"},
      {ConnectFailure::kOther, "  ", "Could not connect to Velto daemon."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectErrorMessage(c.kind, c.socketText), c.want) << static_cast<int>(c.kind);
  }
}

// A value of the wrong type reads like a missing one and is never converted: the number 3 gives an
// empty string. A list keeps its string elements only, so "a" gives x and y; the nested ["z"] is
// not flattened, and the lone string "s" does not become a list.
TEST(GuiControlJson, Readers) {
  const QJsonObject o = QJsonDocument::fromJson(R"({
      "s": "text", "n": 3, "b": true, "z": null, "a": ["x", 1, "y", null, {"k": 1}, ["z"]],
      "o": {"k": "v"}, "e": {}})")
                            .object();
  struct Case {
    const char* key;
    QString string;
    QStringList list;
    bool isObject;
  };
  const Case cases[] = {
      {"missing", "", {}, false}, {"s", "text", {}, false}, {"n", "", {}, false},
      {"b", "", {}, false},       {"z", "", {}, false},     {"a", "", {"x", "y"}, false},
      {"o", "", {}, true},        {"e", "", {}, true},
  };
  for (const Case& c : cases) {
    const JsonKey key(QLatin1String{c.key});
    EXPECT_EQ(jsonStringField(o, key), c.string) << c.key;
    EXPECT_EQ(jsonStringListField(o, key), c.list) << c.key;
    // Only "o" gives a non-empty object. The present but empty "e" cannot be told from a missing
    // key by this reader. The string_view makes the comparison one of characters, not of pointers.
    EXPECT_EQ(jsonObjectField(o, key).isEmpty(), c.key != std::string_view("o")) << c.key;
  }
  EXPECT_EQ(jsonObjectField(o, "o").value("k").toString(), "v");
}

// Integers must be JSON numbers, whole and within int: 3.0 reads as 3 and -2147483648 as INT_MIN,
// while 2.5, 2147483648 and the string "7" give the fallback. Flags accept only a JSON true, so 1
// and "true" read as false.
TEST(GuiControlJson, NumberAndFlagReaders) {
  const QJsonObject o = QJsonDocument::fromJson(R"({
      "t": true, "f": false, "one": 1, "s": "true", "n": 7, "neg": -2147483648, "whole": 3.0,
      "half": 2.5, "big": 2147483648, "huge": 1e300, "q": "7", "z": null, "a": [1]})")
                            .object();
  struct Case {
    const char* key;
    bool flag;
    int number;  // with the fallback -9
  };
  const Case cases[] = {
      {"missing", false, -9}, {"t", true, -9},    {"f", false, -9},        {"one", false, 1},
      {"s", false, -9},       {"n", false, 7},    {"neg", false, INT_MIN}, {"whole", false, 3},
      {"half", false, -9},    {"big", false, -9}, {"huge", false, -9},     {"q", false, -9},
      {"z", false, -9},       {"a", false, -9},
  };
  for (const Case& c : cases) {
    const JsonKey key(QLatin1String{c.key});
    EXPECT_EQ(jsonBoolField(o, key), c.flag) << c.key;
    EXPECT_EQ(jsonIntField(o, key, -9), c.number) << c.key;
    // The reader of a value already looked up agrees with the member reader.
    EXPECT_EQ(jsonIntValue(o.value(key.latin1()), -9), c.number) << c.key;
  }
}

TEST(GuiControlJson, Bodies) {
  EXPECT_EQ(jsonStringBody("node", " 101 "), R"({"node":" 101 "})");
  EXPECT_EQ(jsonStringBody("q", "a\"b\\"), R"({"q":"a\"b\\"})");
  EXPECT_EQ(jsonBoolBody("enabled", true), R"({"enabled":true})");
  EXPECT_EQ(jsonBoolBody("enabled", false), R"({"enabled":false})");
}

// The fields come in a fixed order. win32 is not set here and still appears as 0, so a field left
// at its default is printed, not dropped.
TEST(GuiControlTrace, LineFormat) {
  TraceValues v;
  v.requestId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  v.path = "/v1/status";
  v.phase = "done";
  v.http = 200;
  v.openMs = 1;
  v.writeDoneMs = 2;
  v.totalMs = 5;
  v.bytes = 321;
  // The time is passed in, which keeps the expected line constant. Its 250 ms must appear as three
  // digits before the Z of UTC.
  const QDateTime at(QDate(2025, 1, 31), QTime(8, 15, 30, 250), Qt::UTC);
  EXPECT_EQ(
      formatTraceLine(v, at),
      "2025-01-31T08:15:30.250Z velto.control request_id=0f0e0d0c-0b0a-4908-8706-050403020100 "
      "path=/v1/status phase=done win32=0 http=200 open_ms=1 write_done_ms=2 total_ms=5 "
      "bytes=321");
}

}  // namespace
}  // namespace velto::gui
