// RELP frames and the client's window, compiled in: what goes on the wire byte for byte, what
// the parser makes of a receiver's stream in any cut, and which messages may leave the backlog.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rillcore/sinks/stream/relp_frame.h"
#include "rillcore/sinks/stream/relp_session.h"

using namespace jotrelay;
using namespace jotrelay::relp;

namespace {

std::string Text(const ByteBuffer& buffer) { return std::string(buffer.data(), buffer.size()); }

TEST(RelpFrameTest, WritesFramesAsTheProtocolSpellsThem) {
  struct Case {
    const char* name;
    DWORD txnr;
    const char* command;
    std::string data;
    HRESULT expected;
    std::string frame;
  };
  const Case cases[] = {
      {"syslog", 2, "syslog", "<14>1 - x", S_OK, "2 syslog 9 <14>1 - x\n"},
      {"no data: no blank", 7, "close", "", S_OK, "7 close 0\n"},
      {"data with line ends kept", 1, "open", "a\nb", S_OK, "1 open 3 a\nb\n"},
      {"largest txnr", kLargestTxnr, "syslog", "m", S_OK, "999999999 syslog 1 m\n"},
      {"txnr 0 (the receiver's)", 0, "serverclose", "", S_OK, "0 serverclose 0\n"},
      {"txnr past the largest", kLargestTxnr + 1, "syslog", "m", E_INVALIDARG, ""},
      {"command with a digit", 1, "sys1og", "m", E_INVALIDARG, ""},
      {"empty command", 1, "", "m", E_INVALIDARG, ""},
      {"command of 33 letters", 1, "abcdefghijabcdefghijabcdefghijabc", "", E_INVALIDARG, ""},
      {"command of 32 letters", 1, "abcdefghijabcdefghijabcdefghijab", "", S_OK, "1 abcdefghijabcdefghijabcdefghijab 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    ASSERT_TRUE(out.Append("kept|"));
    EXPECT_EQ(c.expected, AppendFrame(out, c.txnr, c.command, c.data.data(), static_cast<DWORD>(c.data.size())));
    EXPECT_EQ("kept|" + c.frame, Text(out));
  }
}

TEST(RelpFrameTest, OpenOffersVersionZeroAndSyslog) {
  ByteBuffer out;
  ASSERT_EQ(S_OK, AppendOpenFrame(out, 1));
  const std::string offer = "relp_version=0\nrelp_software=jotrelay\ncommands=syslog";
  EXPECT_EQ("1 open " + std::to_string(offer.size()) + " " + offer + "\n", Text(out));
}

TEST(RelpFrameTest, OverheadMatchesTheFrameWritten) {
  for (DWORD txnr : {DWORD(1), DWORD(9), DWORD(10), DWORD(123456), kLargestTxnr}) {
    for (DWORD length : {DWORD(1), DWORD(9), DWORD(10), DWORD(65536)}) {
      ByteBuffer out;
      const std::string message(length, 'm');
      ASSERT_EQ(S_OK, AppendSyslogFrame(out, txnr, message.data(), length));
      EXPECT_EQ(out.size(), length + FrameOverhead(txnr, length)) << txnr << " " << length;
    }
  }
}

struct Parsed {
  DWORD txnr;
  std::string command;
  std::string data;
};

// Feeds `stream` in pieces of `piece` bytes; the frames found, and whether the stream broke.
std::vector<Parsed> ParseInPieces(ResponseParser& parser, const std::string& stream, size_t piece, bool* malformed) {
  std::vector<Parsed> frames;
  *malformed = false;
  size_t at = 0;
  while (at < stream.size()) {
    const DWORD length = static_cast<DWORD>(std::min(piece, stream.size() - at));
    DWORD used = 0;
    const ResponseParser::Result result = parser.Feed(stream.data() + at, length, &used);
    EXPECT_LE(used, length);
    if (result == ResponseParser::Result::kMalformed) {
      *malformed = true;
      return frames;
    }
    if (result == ResponseParser::Result::kFrame) {
      frames.push_back({parser.txnr(), parser.command(), std::string(parser.data(), parser.dataLength())});
    } else {
      EXPECT_EQ(length, used) << "needing more must consume everything";
    }
    EXPECT_TRUE(used != 0 || length == 0) << "every call makes progress";
    at += used;
  }
  return frames;
}

TEST(RelpParserTest, ReadsTheReceiversAnswersInAnyCut) {
  const std::string stream =
      "1 rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\ncommands=syslog\n"
      "2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 0\n0 serverclose 0\n";
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), stream.size()}) {
    SCOPED_TRACE(piece);
    ResponseParser parser;
    bool malformed = false;
    const std::vector<Parsed> frames = ParseInPieces(parser, stream, piece, &malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(1u, frames[0].txnr);
    EXPECT_EQ("rsp", frames[0].command);
    EXPECT_EQ(93u, frames[0].data.size());
    EXPECT_EQ("200 OK", frames[1].data);
    EXPECT_EQ(3u, frames[2].txnr);
    EXPECT_EQ("", frames[3].data);
    EXPECT_EQ(0u, frames[4].txnr);
    EXPECT_EQ("serverclose", frames[4].command);
  }
}

TEST(RelpParserTest, CodesAndOffers) {
  struct Case {
    const char* name;
    std::string frame;
    unsigned code;
    bool offersSyslog;
  };
  const Case cases[] = {
      {"200 with offers", "1 rsp 37 200 OK\nrelp_version=0\ncommands=syslog\n", 200, true},
      {"offers list", "1 rsp 33 200 OK\ncommands=eventlog,syslog,x\n", 200, true},
      {"no syslog offered", "1 rsp 32 200 OK\ncommands=eventlog,syslogx\n", 200, false},
      {"a refusal", "2 rsp 25 500 too many transactions\n", 500, false},
      {"code alone", "2 rsp 3 200\n", 200, false},
      {"no code", "2 rsp 2 OK\n", 0, false},
      {"code glued to text", "2 rsp 5 200OK\n", 0, false},
      {"empty", "4 rsp 0\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser parser;
    DWORD used = 0;
    ASSERT_EQ(ResponseParser::Result::kFrame, parser.Feed(c.frame.data(), static_cast<DWORD>(c.frame.size()), &used));
    EXPECT_EQ(c.frame.size(), used);
    EXPECT_EQ(c.code, parser.ResponseCode());
    EXPECT_EQ(c.offersSyslog, parser.OffersCommand("syslog"));
  }
}

// A stream that breaks a rule is given up at once, whatever follows; nothing makes the parser
// wait for more than its limits allow.
TEST(RelpParserTest, RefusesWhatBreaksTheFrameRules) {
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"ten-digit txnr", "1234567890 rsp 6 200 OK\n"},
      {"ten-digit length", "1 rsp 1234567890 x\n"},
      {"data past the parser's limit", "1 rsp 4097 " + std::string(4097, 'x') + "\n"},
      {"no txnr", " rsp 6 200 OK\n"},
      {"sign in txnr", "-1 rsp 6 200 OK\n"},
      {"command of 33 letters", "1 " + std::string(33, 'r') + " 0\n"},
      {"digit in command", "1 rs2 0\n"},
      {"length without data", "1 rsp 6\n"},
      {"blank after length 0", "1 rsp 0 \n"},
      {"missing trailer", "1 rsp 6 200 OKX"},
      {"CR LF trailer", "1 rsp 6 200 OK\r\n"},
      {"two blanks", "1  rsp 6 200 OK\n"},
      {"endless digits", std::string(100000, '7')},
      {"endless letters", "1 " + std::string(100000, 'r')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser parser;
    bool malformed = false;
    const std::vector<Parsed> frames = ParseInPieces(parser, c.stream, 5, &malformed);
    EXPECT_TRUE(malformed);
    EXPECT_TRUE(frames.empty());
    DWORD used = 0;
    EXPECT_EQ(ResponseParser::Result::kMalformed, parser.Feed("1 rsp 0\n", 8, &used)) << "stays failed";
    parser.Reset();
    EXPECT_EQ(ResponseParser::Result::kFrame, parser.Feed("1 rsp 0\n", 8, &used)) << "until reset";
  }
  ResponseParser parser;
  DWORD used = 0;
  const std::string largest = "1 rsp 4096 " + std::string(4096, 'x') + "\n";
  EXPECT_EQ(ResponseParser::Result::kFrame, parser.Feed(largest.data(), static_cast<DWORD>(largest.size()), &used));
  EXPECT_EQ(4096u, parser.dataLength());
}

TEST(RelpNumberingTest, StartsAgainAtOneAfterTheLargest) {
  EXPECT_EQ(2u, NextTxnr(1));
  EXPECT_EQ(kLargestTxnr, NextTxnr(kLargestTxnr - 1));
  EXPECT_EQ(1u, NextTxnr(kLargestTxnr));
}

// Opens a session and has the open accepted; the open's txnr is 1 on every connection.
void Open(Session& session) {
  ASSERT_EQ(1u, session.Restart());
  EXPECT_FALSE(session.CanSend()) << "nothing before the open's answer";
  ASSERT_EQ(Session::Answer::kAccepted, session.Answered(1, 200, true));
}

TEST(RelpSessionTest, NumbersFromTwoAndKeepsTheWindow) {
  Session session(3);
  Open(session);
  bool resend = true;
  EXPECT_EQ(0u, session.NextPosition());
  EXPECT_EQ(2u, session.TakeTxnr(&resend));
  EXPECT_FALSE(resend);
  EXPECT_EQ(3u, session.TakeTxnr(&resend));
  EXPECT_EQ(4u, session.TakeTxnr(&resend));
  EXPECT_FALSE(session.CanSend());
  EXPECT_EQ(3u, session.InFlight());
  EXPECT_EQ(0u, session.TakeAccepted());
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(2, 200));
  EXPECT_EQ(1u, session.TakeAccepted());
  EXPECT_TRUE(session.CanSend());
  EXPECT_EQ(2u, session.NextPosition()) << "positions count from the backlog's new head";
  EXPECT_EQ(5u, session.TakeTxnr(&resend));
}

TEST(RelpSessionTest, OnlyARunOfAcceptedMessagesAtTheFrontLeaves) {
  Session session(8);
  Open(session);
  bool resend = false;
  for (int i = 0; i < 4; ++i) session.TakeTxnr(&resend);  // txnr 2..5
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(4, 200));
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(3, 200));
  EXPECT_EQ(0u, session.TakeAccepted()) << "2 is still unanswered";
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(2, 200));
  EXPECT_EQ(3u, session.TakeAccepted());
  EXPECT_EQ(1u, session.InFlight());
}

TEST(RelpSessionTest, AnswersThatBreakTheProtocol) {
  Session session(4);
  ASSERT_EQ(1u, session.Restart());
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(2, 200)) << "before the open's answer";
  EXPECT_EQ(Session::Answer::kRefused, session.Answered(1, 200, false)) << "syslog not offered";
  ASSERT_EQ(1u, session.Restart());
  EXPECT_EQ(Session::Answer::kRefused, session.Answered(1, 500, true));
  Open(session);
  bool resend = false;
  session.TakeTxnr(&resend);  // 2
  session.TakeTxnr(&resend);  // 3
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(4, 200)) << "never sent";
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(0, 200));
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(1, 200)) << "the open, again";
  EXPECT_EQ(Session::Answer::kRefused, session.Answered(3, 500));
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(2, 200));
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(2, 200)) << "answered twice";
}

// After a reconnect the unanswered messages go again first, in order, and only they count as
// sent again; accepted ones never go again.
TEST(RelpSessionTest, ResendsWhatWasUnansweredAndOnlyThat) {
  Session session(5);
  Open(session);
  bool resend = false;
  for (int i = 0; i < 5; ++i) session.TakeTxnr(&resend);  // positions 0..4, txnr 2..6
  ASSERT_EQ(Session::Answer::kAccepted, session.Answered(2, 200));
  ASSERT_EQ(Session::Answer::kAccepted, session.Answered(3, 200));
  ASSERT_EQ(Session::Answer::kAccepted, session.Answered(5, 200));  // its front (4) is unanswered
  ASSERT_EQ(2u, session.TakeAccepted());
  // The link drops. Positions 0..2 (txnr 4, 5, 6) were unanswered; 5's answer is lost with the
  // connection's order, so it is sent again too.
  Open(session);
  EXPECT_EQ(0u, session.NextPosition());
  int resent = 0;
  for (int i = 0; i < 5; ++i) {
    const DWORD txnr = session.TakeTxnr(&resend);
    EXPECT_EQ(static_cast<DWORD>(2 + i), txnr);
    resent += resend ? 1 : 0;
    EXPECT_EQ(i < 3, resend) << i;
  }
  EXPECT_EQ(3, resent);
  // A drop before anything was answered: all five went out on the last connection, so all five
  // count as sent again on the next.
  Open(session);
  for (int i = 0; i < 5; ++i) {
    session.TakeTxnr(&resend);
    EXPECT_TRUE(resend) << i;
  }
}

TEST(RelpSessionTest, NumberingWrapsInsideTheWindow) {
  Session session(Session::kLargestWindow);
  ASSERT_EQ(kLargestTxnr - 10, session.Restart(kLargestTxnr - 10));
  ASSERT_EQ(Session::Answer::kAccepted, session.Answered(kLargestTxnr - 10, 200, true));
  bool resend = false;
  std::vector<DWORD> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(session.TakeTxnr(&resend));
  EXPECT_EQ(kLargestTxnr, sent[9]);
  EXPECT_EQ(1u, sent[10]);
  EXPECT_EQ(Session::Answer::kUnknown, session.Answered(11, 200)) << "not sent yet";
  for (DWORD txnr : sent) EXPECT_EQ(Session::Answer::kAccepted, session.Answered(txnr, 200)) << txnr;
  EXPECT_EQ(20u, session.TakeAccepted());
  EXPECT_EQ(11u, session.TakeTxnr(&resend));
  EXPECT_EQ(Session::Answer::kAccepted, session.Answered(11, 200));
  EXPECT_EQ(1u, session.TakeAccepted());
}

TEST(RelpSessionTest, WindowIsClamped) {
  EXPECT_EQ(1u, Session(0).window());
  EXPECT_EQ(1024u, Session(5000).window());
  EXPECT_EQ(128u, Session(Session::kDefaultWindow).window());
}

}  // namespace
