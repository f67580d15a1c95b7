/*
 * Checks how request text turns into typed values: amounts given as decimal text, listen
 * addresses, and JSON bodies decoded into request records. Rows of input are run through one
 * function, with the input printed on failure, so a new case is usually one more row. For JSON
 * bodies the tests tell apart 422, a content type that is not accepted, from 500, a body that does
 * not parse or holds a member of the wrong type.
 */
#include "api/server_decode.h"

#include <gtest/gtest.h>

#include "api/server.h"

namespace api {
namespace {

// Zero is also the answer for refused text, so callers cannot tell "0" from "abc". Fractions are
// cut toward zero (-3.7 gives -3, not -4), and values beyond 64 bits give 0 instead of the nearest
// limit. The last row shows that the value passes through a double: 2^53 + 1 has no exact double
// and lands on 2^53.
TEST(TruncatedAmount, ReadsDecimalTextsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"7500.9", 7500},
      {"-3.7", -3},
      {"1e3", 1000},
      {"+5", 5},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12abc", 0},
      {"inf", 0},
      {"nan", 0},
      {"1e30", 0},
      {"-1e30", 0},
      {"+", 0},
      {"+-5", 0},
      {"9007199254740993", 9007199254740992},
  };
  for (const auto& c : cases) EXPECT_EQ(serverwire::TruncatedAmount(c.text), c.want) << c.text;
}

TEST(ParseListenAddress, AcceptsUrlAndHostPortForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"http://0.0.0.0:8080", "0.0.0.0", 8080},
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {":8080", "0.0.0.0", 8080},
      {"HTTP://127.0.0.1:9000/", "127.0.0.1", 9000},
      {"http://192.168.1.5:80/api", "192.168.1.5", 80},
      {"http://gate.local", "gate.local", 80},
      {"[::1]:8081", "::1", 8081},
      {" localhost:1 ", "localhost", 1},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.Text();
    EXPECT_EQ(r.value.host, c.host) << c.text;
    EXPECT_EQ(r.value.port, c.port) << c.text;
  }
}

// An IPv6 host needs brackets, since in "::1:80" the port cannot be told from the address. 65536
// is one above the highest port.
TEST(ParseListenAddress, RefusesWhatCannotBeListenedOn) {
  for (const char* text : {"", "0.0.0.0", "https://0.0.0.0:443", "ftp://x:1", "0.0.0.0:", "0.0.0.0:http",
                           "0.0.0.0:65536", "0.0.0.0:123456", "::1:80", "[::1", "[::1]x", "0.0.0.0:-1"}) {
    auto r = ParseListenAddress(text);
    EXPECT_TRUE(r.err) << text;
  }
}

TEST(DecodeBody, KeepsDefaultsForAbsentOrNullAndRefusesWrongTypes) {
  serverwire::SetNfcRequest nfc;
  EXPECT_FALSE(serverwire::Decode("application/json; charset=utf-8",
                                  R"({"status": 2, "raw": null, "card_type": "emoney", "extra": [1]})", nfc));
  EXPECT_EQ(nfc.status, 2);
  EXPECT_EQ(nfc.raw, "");
  EXPECT_EQ(nfc.card_type, "emoney");

  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must be
  // refused and not wrap to a negative status.
  struct Case {
    const char* body;
    const char* errPart;
  } cases[] = {
      {R"({"status": 1.5})", "\"status\""},
      {R"({"status": "1"})", "\"status\""},
      {R"({"status": 9223372036854775808})", "\"status\""},
      {R"({"raw": 5})", "\"raw\""},
      {R"([1,2])", "want an object"},
      {R"({"status": 1} x)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    serverwire::SetNfcRequest r;
    auto e = serverwire::Decode("application/json", c.body, r);
    EXPECT_EQ(e.status, 500) << c.body;
    EXPECT_NE(e.text.find(c.errPart), std::string::npos) << c.body << " -> " << e.text;
  }

  // The error names a nested member by its dotted path, so a caller can find it inside the image
  // object.
  serverwire::SetStateRequest st;
  auto nested = serverwire::Decode("application/json", R"({"image": {"vehicle": true}})", st);
  EXPECT_NE(nested.text.find("\"image.vehicle\""), std::string::npos) << nested.text;
  EXPECT_EQ(serverwire::Decode("text/plain", "{}", st).status, 422);
  EXPECT_EQ(serverwire::Decode("", "{}", st).status, 422);
  EXPECT_EQ(serverwire::Decode("application/json", std::string(100, '[') + std::string(100, ']'), st).status, 500);
}

// Null counts as not given, while an empty string is a given value. Encoding the record again must
// keep that difference: ads_width disappears and pinout_relay5 stays as "".
TEST(DecodeBody, PropertyUpdateKeepsGivenMembersOnly) {
  serverwire::UpdatePropertyRequest r;
  ASSERT_FALSE(serverwire::Decode(
      "application/json",
      R"({"type":"gate","location_id":7,"data":{"gate_id":"G1","show_ads":"true","ads_width":null,"pinout_relay5":""}})",
      r));
  EXPECT_EQ(r.location_id, 7);
  EXPECT_EQ(r.data.u.GateID, "G1");
  EXPECT_EQ(r.data.u.ShowAds, "true");
  EXPECT_FALSE(r.data.u.AdsWidth.has_value());
  EXPECT_EQ(r.data.u.Relay5, "");
  EXPECT_EQ(serverwire::Json(r),
            R"({"type":"gate","location_id":7,"data":{"gate_id":"G1","show_ads":"true","pinout_relay5":""}})");
}

// The number of U+FFFD marks matters: a valid start that is cut short gives one mark for the whole
// piece, while bytes that cannot form a character give one each. The byte after a cut piece, here
// "x", is kept.
TEST(DecodeBody, ReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98", r},          // cut short at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // cut short in the middle
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(serverwire::ReplaceInvalidUtf8(c.in), c.out) << c.in;
}

// Members the record does not read are skipped however large or deep they are; their type
// errors stay as before for the members it reads.
TEST(DecodeBody, SkipsMembersTheRecordDoesNotRead) {
  serverwire::SetStateRequest st;
  std::string body = R"({"junk":{"a":[1,[2,{"b":3}]],"c":"d"},"state":"open","image":{"face":"f","x":[1,2]}})";
  ASSERT_FALSE(serverwire::Decode("application/json", body, st));
  EXPECT_EQ(st.state, "open");
  EXPECT_EQ(st.image.face, "f");
  auto e = serverwire::Decode("application/json", R"({"state":[1,2,3]})", st);
  EXPECT_NE(e.text.find("want a string, got array"), std::string::npos) << e.text;
}

}  // namespace
}  // namespace api
