/*
 * Pins down how request forms are encoded and how loosely typed JSON answers are read. The cases
 * feed literal text through the decoder or the member readers and compare exact results. Mostly
 * they guard the edges: wrong types, absent members, overflow and invalid bytes.
 */
#include "api/answer.h"

#include <gtest/gtest.h>

#include "api/form.h"

namespace api {
namespace {

TEST(Form, EncodesValuesAndSortsKeysByByte) {
  // "source" is present from the start and Set replaces it, as the last case shows. Byte order
  // puts "B" (0x42) before "a" (0x61).
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  } cases[] = {
      {{}, "source=MANLESS"},
      {{{"title", "a b&c=d"}}, "source=MANLESS&title=a+b%26c%3Dd"},
      {{{"z", ""}, {"a", "-._~"}, {"B", "x"}}, "B=x&a=-._~&source=MANLESS&z="},
      {{{"date", "2025-03-07 08:05:09.25"}}, "date=2025-03-07+08%3A05%3A09.25&source=MANLESS"},
      {{{"k", "\xc3\xa9/+%\n"}}, "k=%C3%A9%2F%2B%25%0A&source=MANLESS"},
      {{{"source", "X"}}, "source=X"},
  };
  for (const auto& c : cases) {
    Form f;
    for (const auto& [k, v] : c.fields) f.Set(k, v);
    EXPECT_EQ(f.Encode(), c.want);
  }
}

TEST(Answer, EnvelopeMembersIgnoreCaseDataMembersDoNot) {
  auto r = DecodeEnvelope(R"({"CODE":412,"Status":1,"mESSAGE":"m","Data":{"Plate_Number":"x","plate_number":"y"}})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.code, 412);
  EXPECT_EQ(r.value.status, 1);
  EXPECT_EQ(r.value.message, "m");
  EXPECT_EQ(Text(r.value.data, "plate_number"), "y");

  // An exact spelling wins over a folded one; a member of the wrong type reads as absent.
  r = DecodeEnvelope(R"({"Code":500,"code":200,"status":"1","message":5,"data":[1]})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.code, 200);
  EXPECT_EQ(r.value.status, 0);
  EXPECT_EQ(r.value.message, "");
  EXPECT_FALSE(r.value.HasData());
}

TEST(Answer, UndecodableBodiesAreErrorsNotCrashes) {
  // The last two bodies are a number too large for a double and 100000 nested arrays, which would
  // strain a recursive parser's stack.
  for (const std::string& body : std::vector<std::string>{"", "not json", "[1,2]", "\"text\"",
                                                          "{\"code\":", "{\"code\":1e999}", std::string(100000, '[')}) {
    EXPECT_TRUE(DecodeEnvelope(body).err) << body.substr(0, 20);
  }
  EXPECT_FALSE(DecodeEnvelope("null").err);
  // 2^64 - 1 does not fit a signed 64-bit integer; the body still decodes, and the code reads as
  // 0.
  EXPECT_FALSE(DecodeEnvelope(R"({"code":18446744073709551615})").err);
  EXPECT_EQ(DecodeEnvelope(R"({"code":18446744073709551615})").value.code, 0);
}

TEST(Answer, DataReaders) {
  auto d = Json::parse(R"({
    "rate":"5000.75","neg":"-3.9","exp":"1e3","letters":"abc","inf":"inf","num":5000,"big":"1e300",
    "one":1,"zero":0,"half":0.5,"textone":"1","yes":true,
    "ipl":["5000",3,"2000"],"ipl_one":"7000","ipl_empty":"","ipl_obj":{},
    "in":"2025-03-07 08:05:09.25","bad_in":"07-03-2025",
    "image":{"license_plate":"lp","vehicle":5,"face":"f"},"image2":"x"})");
  struct {
    const char* key;
    // Fractions are cut toward zero (-3.9 gives -3) and 1e300 stops at INT64_MAX. "num" is a JSON
    // number, not text, so it gives 0.
    std::int64_t want;
  } numeric[] = {{"rate", 5000}, {"neg", -3}, {"exp", 1000}, {"letters", 0},
                 {"inf", 0},     {"num", 0},  {"absent", 0}, {"big", INT64_MAX}};
  for (const auto& c : numeric) EXPECT_EQ(NumericText(d, c.key), c.want) << c.key;

  struct {
    const char* key;
    // Only a nonzero JSON number counts as set: 0.5 does, the text "1" and true do not.
    bool want;
  } flags[] = {{"one", true}, {"zero", false}, {"half", true}, {"textone", false}, {"yes", false}, {"absent", false}};
  for (const auto& c : flags) EXPECT_EQ(Flag(d, c.key), c.want) << c.key;

  // The bare 3 is dropped while the texts around it stay, and a lone text counts as a list of one.
  EXPECT_EQ(TextList(d, "ipl"), (std::vector<std::string>{"5000", "2000"}));
  EXPECT_EQ(TextList(d, "ipl_one"), (std::vector<std::string>{"7000"}));
  EXPECT_TRUE(TextList(d, "ipl_empty").empty());
  EXPECT_TRUE(TextList(d, "ipl_obj").empty());
  EXPECT_TRUE(TextList(d, "absent").empty());

  EXPECT_EQ(Text(d, "num"), "");
  EXPECT_EQ(base::TimeStr(TimeText(d, "in")), "2025-03-07 08:05:09.25");
  EXPECT_EQ(TimeText(d, "bad_in"), base::SystemTime{});
  // These are well-formed dates, unlike bad_in, so it is their years that must be refused.
  for (const char* outside : {"0001-01-01 00:00:00", "3373-01-02 03:04:05.12", "9999-12-31 23:59:59"})
    EXPECT_TRUE(ParseTimeText(outside).err) << outside;

  Image img;
  ASSERT_TRUE(ReadImage(d, img));
  EXPECT_EQ(img.LicensePlate, "lp");
  // A member of the wrong type leaves its field empty without failing the whole image.
  EXPECT_EQ(img.Vehicle, "");
  EXPECT_EQ(img.Face, "f");
  EXPECT_FALSE(ReadImage(Json::parse(R"({"image":"x"})"), img));
}

TEST(Answer, OneLineFormEscapesAndNeverWritesTheToken) {
  Envelope e;
  e.code = 200;
  e.status = 1;
  e.message = "ok\nnext \xff";
  e.token = "secret";
  e.data = Json::parse(R"({"a":"b"})");
  // The newline is escaped to keep one line, and the invalid byte 0xff becomes U+FFFD, written as
  // EF BF BD. The flag adds the data; the token appears in neither form.
  EXPECT_EQ(OneLine(e, true), "{code:200 status:1 message:\"ok\\nnext \xEF\xBF\xBD\" data:{\"a\":\"b\"}}");
  EXPECT_EQ(OneLine(e, false), "{code:200 status:1 message:\"ok\\nnext \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace api
