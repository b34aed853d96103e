#include "requests/Params.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ParamsTest, GetPostParam) {
  const struct {
    const char* body;
    const char* name;
    const char* value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&B=2&b=3", "b", "2"},     // letter case ignored, first line counts
      {"a=x+y%41%%", "a", "x yA%"},  // '+', %XX, "%%"
      {"a=1%262&b=2", "a", "1&2"},   // "%26" stays inside its value
      {"a=1%0Ab=2", "b", "2"},       // an encoded line break splits
      {"a=1\r\nb=2\r\n", "b", "2"},  // lines of a text body
      {"a=%zz&b=%41", "b", "%41"},   // broken escape: all fields undecoded
      {"a=%4", "a", "%4"},           // escape cut short
      {"a=1=2", "a", "1=2"},
      {"a", "a", ""},  // no "=": no value
      {"", "a", ""},
      {"password=%E9", "password", "\xE9"},  // bytes are host text
  };
  for (const auto& c : cases) EXPECT_EQ(GetPostParam(c.body, c.name), c.value) << c.body;
}

TEST(ParamsTest, GetQueryParamUndoesOnlyItsEscapes) {
  EXPECT_EQ(GetQueryParam("sql=select%20a%2Cb%20from%20t%20where%20x%3C%27%25%27&id=1", "sql"),
            "select a,b from t where x<'%'");
  EXPECT_EQ(GetQueryParam("sql=a+b%2c%41%22%60%3E", "SQL"), "a+b%2c%41\"`>");
  EXPECT_EQ(GetQueryParam("x=1", "sql"), "");
}

TEST(ParamsTest, GetHeaderParam) {
  EXPECT_EQ(GetHeaderParam("multipart/form-data; boundary=XyZ", "boundary"), "XyZ");
  EXPECT_EQ(GetHeaderParam("multipart/form-data;boundary=XyZ", "boundary"), "");
}

TEST(ParamsTest, PrepareSqlParamKeepsTheFirstStatement) {
  EXPECT_EQ(PrepareSqlParam("select 1; drop table t"), "select 1");
  EXPECT_EQ(PrepareSqlParam("select '%3B' as a, '%2526' as b"), "select ';' as a, '&' as b");
  EXPECT_EQ(PrepareSqlParam("select 1"), "select 1");
  EXPECT_EQ(PrepareSqlParam(";x"), "");
}

TEST(ParamsTest, PasswordsAreMaskedInLoggedText) {
  EXPECT_EQ(PostStreamText("user=a&Password=se%26cret&x=%41"), "user=a&Password=********&x=A");
  EXPECT_EQ(PostStreamText("pass%77ord=x"), "password=********");
  EXPECT_EQ(PostStreamText("password="), "password=");
  EXPECT_EQ(PostStreamText("a=%zz"), std::nullopt);
  EXPECT_EQ(MaskRequestLine("GET /login?user=a&PASSWORD=abc HTTP/1.1"),
            "GET /login?user=a&PASSWORD=******** HTTP/1.1");
  EXPECT_EQ(MaskRequestLine("GET /login HTTP/1.1"), "GET /login HTTP/1.1");
  EXPECT_EQ(MaskRequestLine("GET /x?passwords=1 HTTP/1.1"), "GET /x?passwords=1 HTTP/1.1");
}

}  // namespace
}  // namespace velmora
