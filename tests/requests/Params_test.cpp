/*
 * Checks the request parameter readers that work in place (GetPostParam, FindPostLine,
 * FindFormField, GetQueryParam) against reference readers that split, decode and look up the whole
 * text. The comparisons run over a table of tricky bodies, over texts built at random, and over
 * requests whose parameters view their body and query. The reference helpers below define the
 * expected answers, and every reader is checked for every name in kNames. Later tests pin down
 * request copies, query and SQL escapes, header parameters and the masking of passwords in logged
 * text.
 */
#include "requests/Params.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "requests/HttpServer.h"
#include "requests/UrlDecode.h"
#include "text/Tools.h"

namespace velmora {
namespace {

// How a body's field was read before the reading was done in place: the
// whole text split at "&", decoded (or kept when it does not decode), and
// the line looked up.
std::string ReferencePostParam(std::string_view body, std::string_view name) {
  // Splitting at "&" before decoding keeps an encoded "%26" inside its value. An encoded "%0A"
  // still becomes a line break after decoding, so "a=1%0Ab=2" gives a line "b=2".
  const std::string split = ReplaceAll(body, "&", "\n");
  // UrlDecode gives nullopt when any escape in the text is broken, and then the undecoded split
  // text is searched: "a=%zz&b=%41" reads b as "%41".
  const std::optional<std::string> decoded =
      UrlDecode(split, {.plus_as_blank = true, .double_percent = true});
  return NamedLineValue(decoded ? *decoded : split, name);
}

// The same for the raw parameter text, before any escape is undone.
std::string ReferenceRawLine(std::string_view raw, std::string_view name) {
  // No escape is undone, so the value comes back exactly as written.
  return NamedLineValue(ReplaceAll(raw, "&", "\n"), name);
}

// Only the eight escapes listed are undone, once each and in order; "+" and others such as "%41"
// stay as they are.
std::string ReferenceQueryParam(std::string_view raw, std::string_view name) {
  std::string value = ReferenceRawLine(raw, name);
  // "%25" comes after "%20", so "%2520" becomes "%20" and not a blank, because "%20" was already
  // replaced before "%25" produced it.
  const char* const escapes[][2] = {{"%20", " "}, {"%2C", ","}, {"%25", "%"}, {"%22", "\""},
                                    {"%27", "'"}, {"%60", "`"}, {"%3C", "<"}, {"%3E", ">"}};
  for (const auto& escape : escapes) value = ReplaceAll(value, escape[0], escape[1]);
  return value;
}

// How a decoded parameter was read before: every field decoded up front.
std::optional<std::string> ReferenceFormField(std::string_view text, std::string_view name) {
  TParamList params;
  AppendFormFields(text, params);
  // Find returns null for an absent name, which becomes nullopt, so an absent field differs from
  // one with an empty value.
  const std::string* value = params.Find(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Bodies where reading in place could go wrong: repeated names and names
// that differ in letter case, names that are a prefix or suffix of others,
// '+', escapes that give "=", "&", CR or LF, "%%", broken escapes (which keep
// the whole text undecoded), empty names and values, lines without "=".
const char* const kTrickyBodies[] = {
    "",
    "session=abc",
    "session=a&session=b",
    "Session=upper&session=lower",
    "xsession=suffix&session=plain",
    "sessions=longer&sess=shorter&session=exact",
    "session2=1&2session=2&session",
    "session&session=after",
    "session=&session=second",
    "=nameless&session=x",
    "session=a+b%20c%41",
    "session=1%262&id=2",
    "session=1%0Aid=2",
    "session=1%0d%0aid=3",
    "session=x\r\nid=4\r\n",
    "session=x\rid=5",
    "id=6\n\nsession=y",
    "sess%69on=escaped+name",
    "session%3Did=escaped+equals",
    "session=a%3Db=c",
    "session=100%%&id=7",
    "session=%%41&id=%41",
    "session=ok&id=%zz",
    "session=%4",
    "session=%",
    "session=%0",
    "session=a&b=%2",
    "%=x&session=y",
    "session=\xE9t\xE9&\xC9T\xC9=z",
    "id=1&&&session=s&&",
    "&session=lead",
    "a=1&session==double",
    "SESSION%0D=x&session=y",
    "session+=plus&session =blank&session=plain",
    "a=%0Asession=hidden",
    "a=%26session=kept",
    "password=se%26cret&session=s",
};

// The names cover a prefix ("sess"), another letter case, a trailing blank, the empty name and a
// non-ASCII byte name, so each body in the table meets a near miss.
const char* const kNames[] = {"session", "SESSION",  "id",        "sess",     "session2", "",
                              "a",       "password", "\xE9t\xE9", "session ", "b"};

TEST(ParamsTest, FindPostLineReadsAsTheWholeTextDecodedReads) {
  for (const char* body : kTrickyBodies) {
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(body) + " | " + name);
      EXPECT_EQ(GetPostParam(body, name), ReferencePostParam(body, name));
      // value_or("") is needed because the reference gives "" when no line matches, so absent and
      // empty compare equal here.
      EXPECT_EQ(FindPostLine(body, false, name).value_or(""), ReferenceRawLine(body, name));
    }
  }
}

TEST(ParamsTest, FindFormFieldReadsAsDecodingEveryFieldReads) {
  for (const char* body : kTrickyBodies) {
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(body) + " | " + name);
      // Both sides are optional, so an absent field and an empty value must agree exactly.
      EXPECT_EQ(FindFormField(body, name), ReferenceFormField(body, name));
    }
  }
}

// Texts made of the pieces that matter, at random (fixed seed): every way
// they combine that the table above does not list.
TEST(ParamsTest, ReadingInPlaceAgreesOnGeneratedTexts) {
  // The pieces include cut-short escapes, "%%", escapes of "=", "&" and line breaks, and bare CR
  // and LF.
  const char* const pieces[] = {"a",   "A",   "b",    "=",    "&",   "+",   "%",   "%%",  "%41",
                                "%61", "%3D", "%26",  "%0A",  "%0d", "%2",  "%zz", "%25", "%2C",
                                "\r",  "\n",  "\xE9", "\xC9", " ",   "%20", "ab",  "%%41"};
  const char* const names[] = {"a", "A", "b", "ab", "", "a b", "\xE9", "a=", "aa"};
  // A fixed seed generates the same texts on every run, so a failure reproduces; ASSERT stops at
  // the first mismatch, which the trace names.
  std::mt19937 random(20240611);
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    // Between 0 and 9 pieces, so the empty text is among the cases.
    const int count = static_cast<int>(random() % 10);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    for (const char* name : names) {
      SCOPED_TRACE("text \"" + text + "\" name \"" + name + "\"");
      ASSERT_EQ(GetPostParam(text, name), ReferencePostParam(text, name));
      ASSERT_EQ(FindPostLine(text, false, name).value_or(""), ReferenceRawLine(text, name));
      ASSERT_EQ(FindFormField(text, name), ReferenceFormField(text, name));
      ASSERT_EQ(GetQueryParam(text, name), ReferenceQueryParam(text, name));
    }
  }
}

// A request whose parameters are views of its body and query.
THttpRequest FormRequest(std::string content_type, std::string body, std::string query) {
  // Only the content type, body and query are set; the test then expects raw_params and params to
  // follow them.
  THttpRequest request;
  request.content_type = std::move(content_type);
  request.body = std::move(body);
  request.query = std::move(query);
  return request;
}

TEST(ParamsTest, RequestParametersReadBodyThenQueryInPlace) {
  const char* const types[] = {
      "application/x-www-form-urlencoded", "APPLICATION/X-WWW-FORM-URLENCODED",
      "application/x-www-form-urlencoded; charset=UTF-8", "text/plain", ""};
  const char* const queries[] = {"", "session=q&id=9", "sql=select%20%27a%27&session=", "id=%zz"};
  for (const char* type : types) {
    for (const char* body : kTrickyBodies) {
      for (const char* query : queries) {
        const THttpRequest request = FormRequest(type, body, query);
        // Only a content type equal to the form type, ignoring case, counts as a form. The ";
        // charset=UTF-8" variant does not, so its body is left out of the joined text.
        const bool form = SameTextIgnoringCase(type, "application/x-www-form-urlencoded");
        // Body fields come before query fields, joined by one "&".
        const std::string joined = form ? std::string(body) + "&" + query : std::string(query);
        EXPECT_EQ(request.raw_params.Text(), joined);
        TParamList reference;
        if (form) AppendFormFields(body, reference);
        AppendFormFields(query, reference);
        // Fields are compared as whole lists, order included.
        EXPECT_EQ(request.params.All().Fields(), reference.Fields());
        for (const char* name : {"session", "id", "sql", "SQL", "sess", ""}) {
          SCOPED_TRACE(std::string(type) + " | " + body + " | " + query + " | " + name);
          EXPECT_EQ(request.params.Value(name), reference.Value(name));
          EXPECT_EQ(GetQueryParam(request.raw_params, name), GetQueryParam(joined, name));
        }
      }
    }
  }
}

TEST(ParamsTest, CopiesOfARequestReadTheirOwnText) {
  THttpRequest original = FormRequest("application/x-www-form-urlencoded", "id=1", "q=2");
  THttpRequest copy = original;
  THttpRequest moved = std::move(original);
  // Writing to the moved-from request checks that the moved one does not still view its text.
  original.body = "id=changed";
  copy.body = "id=copy";
  EXPECT_EQ(copy.params.Value("id"), "copy");
  EXPECT_EQ(moved.params.Value("id"), "1");
  EXPECT_EQ(moved.raw_params.Text(), "id=1&q=2");
  // Copy assignment must re-point the views at copy's own text, not keep moved's.
  copy = moved;
  EXPECT_EQ(copy.params.Value("id"), "1");
}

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
  // Streaming the body names the failing case.
  for (const auto& c : cases) EXPECT_EQ(GetPostParam(c.body, c.name), c.value) << c.body;
}

TEST(ParamsTest, GetQueryParamUndoesOnlyItsEscapes) {
  EXPECT_EQ(GetQueryParam("sql=select%20a%2Cb%20from%20t%20where%20x%3C%27%25%27&id=1", "sql"),
            "select a,b from t where x<'%'");
  // Lower-case "%2c", "%41" and "+" are left as they are, while the name still matches without
  // regard to case ("SQL").
  EXPECT_EQ(GetQueryParam("sql=a+b%2c%41%22%60%3E", "SQL"), "a+b%2c%41\"`>");
  EXPECT_EQ(GetQueryParam("x=1", "sql"), "");
}

TEST(ParamsTest, GetHeaderParam) {
  EXPECT_EQ(GetHeaderParam("multipart/form-data; boundary=XyZ", "boundary"), "XyZ");
  // Without a blank after ";" no parameter is found.
  EXPECT_EQ(GetHeaderParam("multipart/form-data;boundary=XyZ", "boundary"), "");
}

TEST(ParamsTest, PrepareSqlParamKeepsTheFirstStatement) {
  EXPECT_EQ(PrepareSqlParam("select 1; drop table t"), "select 1");
  // "%3B" inside quotes does not end the statement, and the expected "&" from "%2526" shows the
  // escape undone twice.
  EXPECT_EQ(PrepareSqlParam("select '%3B' as a, '%2526' as b"), "select ';' as a, '&' as b");
  EXPECT_EQ(PrepareSqlParam("select 1"), "select 1");
  // An empty first statement gives an empty result.
  EXPECT_EQ(PrepareSqlParam(";x"), "");
}

TEST(ParamsTest, PasswordsAreMaskedInLoggedText) {
  // A field named password in any letter case gets eight asterisks; other fields are decoded.
  EXPECT_EQ(PostStreamText("user=a&Password=se%26cret&x=%41"), "user=a&Password=********&x=A");
  // The name is matched after decoding.
  EXPECT_EQ(PostStreamText("pass%77ord=x"), "password=********");
  EXPECT_EQ(PostStreamText("password="), "password=");
  // nullopt when any escape is broken, even one inside a value that is masked.
  EXPECT_EQ(PostStreamText("a=%zz"), std::nullopt);
  EXPECT_EQ(PostStreamText("password=a%zz"), std::nullopt) << "a masked value still counts";
  // Empty fields and a field without "=" pass through unchanged.
  EXPECT_EQ(PostStreamText("a=%%1+%26&PASSWORD=x&&password&b=%0A"),
            "a=%1 &&PASSWORD=********&&password&b=\n");
  std::string line = "PostStream: ";
  EXPECT_TRUE(AppendPostStreamText(line, "a=1"));
  EXPECT_EQ(line, "PostStream: a=1");
  EXPECT_FALSE(AppendPostStreamText(line, "%"));
  // A failed append leaves the line as it was.
  EXPECT_EQ(line, "PostStream: a=1");
  EXPECT_EQ(MaskRequestLine("GET /login?user=a&PASSWORD=abc HTTP/1.1"),
            "GET /login?user=a&PASSWORD=******** HTTP/1.1");
  EXPECT_EQ(MaskRequestLine("GET /login HTTP/1.1"), "GET /login HTTP/1.1");
  // "passwords" is not the name, so nothing is masked.
  EXPECT_EQ(MaskRequestLine("GET /x?passwords=1 HTTP/1.1"), "GET /x?passwords=1 HTTP/1.1");
}

}  // namespace
}  // namespace velmora
