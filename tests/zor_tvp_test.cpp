/*
 * Checks the parser that splits option text into tag and value pairs, the tables that map names to
 * ids, and the functions that turn option values into numbers or ids. The parser tests create a
 * parser, call next until it returns nonzero, and read the current tag and value after each 0. The
 * lookup and conversion tests are table driven and also check what happens to the output when
 * input is refused. Error messages are compared as whole text captured from stderr.
 */
#include "zorvik/zor_tvp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the parser over text until it stops; returns the pairs read and stores
// the final result.
Pairs parse(const char *text, int *last) {
  zor_tvparser_t *tvp = zor_tvparser_create(text);
  EXPECT_NE(tvp, nullptr);
  Pairs pairs;
  // There is no current pair before the first call to next, so the tag is null.
  EXPECT_EQ(zor_tvparser_gettag(tvp), nullptr);
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
    // The pair is copied into strings at once, so the result does not depend on the parser, which
    // is destroyed before returning.
    pairs.emplace_back(zor_tvparser_gettag(tvp), zor_tvparser_getval(tvp));
  }
  // The end and a syntax error are both sticky.
  EXPECT_EQ(zor_tvparser_next(tvp), r);
  *last = r;
  zor_tvparser_destroy(tvp);
  return pairs;
}

TEST(TagValueParser, Texts) {
  struct Case {
    const char *text;
    Pairs want;
    int last;
  };
  // White space separates pairs, and the first '=' ends the tag, so "a=b=c" gives a with "b=c". In
  // "x= y" the value of x is empty and y is a tag of its own. The last number is 1 at the end of
  // the text and -1 at a syntax error; pairs read before an error are still delivered.
  const Case kCases[] = {
      {"  rate=0.5   mode=real text", {{"rate", "0.5"}, {"mode", "real"}, {"text", ""}}, 1},
      {"a=b=c", {{"a", "b=c"}}, 1},
      {"x=", {{"x", ""}}, 1},
      {"x==", {{"x", "="}}, 1},
      {"x= y", {{"x", ""}, {"y", ""}}, 1},
      {"", {}, 1},
      {nullptr, {}, 1},
      {" \t\n\v\f\r", {}, 1},
      // Options gathered one per line, as the transcoder passes them on.
      {"rate=1\nmode=int\r\nnumrlvls=3\t", {{"rate", "1"}, {"mode", "int"}, {"numrlvls", "3"}}, 1},
      {"a b=1 a", {{"a", ""}, {"b", "1"}, {"a", ""}}, 1},
      {"_a9=v,_;!", {{"_a9", "v,_;!"}}, 1},
      {"=a", {}, -1},
      {"a,b", {}, -1},
      {"ok=1 bad! x=2", {{"ok", "1"}}, -1},
      // No quoting: a quote is a value character, and outside a value an error.
      {"x=\"a b\"", {{"x", "\"a"}}, -1},
      {"'x'=1", {}, -1},
      // Bytes above 127 are neither tag characters nor white space.
      {"t\xe9=1", {}, -1},
      {"\xa0x=1", {}, -1},
      {"x=\xff\xfe y", {{"x", "\xff\xfe"}, {"y", ""}}, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    int last = 0;
    EXPECT_EQ(parse(c.text, &last), c.want);
    EXPECT_EQ(last, c.last);
  }
}

TEST(TagValueParser, LongTagsAndValues) {
  // Lengths far beyond a typical fixed buffer; the pairs must come back whole, and the same long
  // tag is then repeated without a value.
  const std::string tag(100000, 't');
  const std::string val(200000, 'v');
  const std::string text = "a=1 " + tag + "=" + val + " " + tag;
  int last = 0;
  EXPECT_EQ(parse(text.c_str(), &last), (Pairs{{"a", "1"}, {tag, val}, {tag, ""}}));
  EXPECT_EQ(last, 1);
}

TEST(TagValueParser, ErrorLeavesTheCurrentPair) {
  zor_tvparser_t *tvp = zor_tvparser_create("k=v ?");
  ASSERT_NE(tvp, nullptr);
  ASSERT_EQ(zor_tvparser_next(tvp), 0);
  // '?' cannot begin a tag. The failed call must not disturb k and v, which were read before it.
  EXPECT_EQ(zor_tvparser_next(tvp), -1);
  EXPECT_STREQ(zor_tvparser_gettag(tvp), "k");
  EXPECT_STREQ(zor_tvparser_getval(tvp), "v");
  zor_tvparser_destroy(tvp);
}

TEST(TagInfo, Lookup) {
  // The null name ends the table, so "after" must not be found. Case matters here, and of the two
  // "mode" entries the first, with id 1, wins.
  const zor_taginfo_t table[] = {
      {0, "rate"}, {1, "mode"}, {2, "Rate"}, {3, "mode"}, {-1, nullptr}, {5, "after"},
  };
  struct Case {
    const char *name;
    int id;
  };
  const Case kCases[] = {
      {"rate", 0}, {"Rate", 2},   {"mode", 1}, {"RATE", -1},
      {"rat", -1}, {"rates", -1}, {"", -1},    {"after", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const zor_taginfo_t *t = zor_taginfos_lookup(table, c.name);
    EXPECT_EQ(t != nullptr, c.id >= 0);
    // zor_taginfo_nonull replaces null with an entry of id -1 and null name, so the id can be read
    // without testing the lookup first.
    EXPECT_EQ(zor_taginfo_nonull(t)->id, c.id);
  }
  EXPECT_EQ(zor_taginfo_nonull(nullptr)->name, nullptr);
  EXPECT_EQ(zor_taginfo_nonull(&table[1]), &table[1]);
}

TEST(TagInfo, LookupWithoutCase) {
  // "Real" is found as "real" and "REAL", but a shorter or longer name such as "lrc" or "lrcpx"
  // still does not match.
  const zor_taginfo_t table[] = {{0, "lrcp"}, {1, "Real"}, {-1, nullptr}, {2, "after"}};
  struct Case {
    const char *name;
    int id;
  };
  const Case kCases[] = {
      {"lrcp", 0}, {"LRCP", 0},   {"LrCp", 0}, {"real", 1},   {"REAL", 1},
      {"lrc", -1}, {"lrcpx", -1}, {"", -1},    {"after", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zor_taginfo_nonull(zor_taginfos_lookupnocase(table, c.name))->id, c.id);
  }
}

TEST(OptionValues, WholeNumbersOnly) {
  struct Case {
    const char *text;
    bool isint;
    int64_t ival;
    bool isreal;
    double rval;
  };
  // The whole text must be a decimal number, without spaces, hex, inf or nan. 9223372036854775808
  // is one above INT64_MAX, so it fails as an integer but is accepted as a real; 1e999 exceeds the
  // range of a double and is refused.
  const Case kCases[] = {
      {"0", true, 0, true, 0.0},
      {"42", true, 42, true, 42.0},
      {"+7", true, 7, true, 7.0},
      {"-12", true, -12, true, -12.0},
      {"007", true, 7, true, 7.0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807.0},
      {"-9223372036854775808", true, INT64_MIN, true, -9223372036854775808.0},
      {"9223372036854775808", false, 0, true, 9223372036854775808.0},
      {"0.05", false, 0, true, 0.05},
      {".5", false, 0, true, 0.5},
      {"5.", false, 0, true, 5.0},
      {"1e3", false, 0, true, 1000.0},
      {"2.5E-2", false, 0, true, 0.025},
      {"", false, 0, false, 0},
      {"+", false, 0, false, 0},
      {".", false, 0, false, 0},
      {"abc", false, 0, false, 0},
      {"12abc", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"inf", false, 0, false, 0},
      {"nan", false, 0, false, 0},
      {"1e", false, 0, false, 0},
      {"1e+", false, 0, false, 0},
      {"1e999", false, 0, false, 0},
      {"--1", false, 0, false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    // No row uses -99, so finding it afterwards proves that a refused text left the output alone.
    int64_t i = -99;
    EXPECT_EQ(zor_tvp_strtoint(c.text, &i) == 0, c.isint);
    EXPECT_EQ(i, c.isint ? c.ival : -99);
    double r = -99;
    EXPECT_EQ(zor_tvp_strtoreal(c.text, &r) == 0, c.isreal);
    EXPECT_EQ(r, c.isreal ? c.rval : -99);
  }
}

// The checks print one line naming the option and what it accepts, and
// leave the output untouched when they refuse.
TEST(OptionValues, ChecksSayWhatIsAccepted) {
  int64_t v = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zor_tvp_getint("reduce", "3", 0, 32, nullptr, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  struct Case {
    const char *tag, *val;
    int64_t lo, hi;
    const char *what;
    const char *err;
  };
  // With a null description the message is built from the limits; otherwise the given words
  // replace the range. Both limits are inclusive: -1 and 33 are the nearest values outside 0 to
  // 32.
  const Case kCases[] = {
      {"reduce", "-1", 0, 32, nullptr, "error: reduce=-1: expected an integer from 0 to 32\n"},
      {"reduce", "33", 0, 32, nullptr, "error: reduce=33: expected an integer from 0 to 32\n"},
      {"maxlyrs", "abc", 0, 5, nullptr, "error: maxlyrs=abc: expected an integer from 0 to 5\n"},
      {"n", "", -3, 3, nullptr, "error: n=: expected an integer from -3 to 3\n"},
      {"n", "1.0", 0, 3, "a small number", "error: n=1.0: expected a small number\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.val);
    v = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zor_tvp_getint(c.tag, c.val, c.lo, c.hi, c.what, &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(v, 77);
  }

  // Tables of two, three and one names cover the wordings "a or b", "a, b or c" and a single name.
  const zor_taginfo_t modes[] = {{1, "int"}, {0, "real"}, {-1, nullptr}};
  const zor_taginfo_t prgs[] = {{0, "lrcp"}, {1, "rlcp"}, {2, "rpcl"}, {-1, nullptr}};
  const zor_taginfo_t one[] = {{5, "only"}, {-1, nullptr}};
  int32_t id = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zor_tvp_getenum("mode", "REAL", modes, &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(zor_tvp_getenum("prg", "Rpcl", prgs, &id), 0);
  EXPECT_EQ(id, 2);
  // An option without a value passes just the empty string; even "0" is refused below.
  EXPECT_EQ(zor_tvp_noval("sop", ""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zor_tvp_getenum("mode", "lossy", modes, &id), -1);
  EXPECT_EQ(zor_tvp_getenum("prg", "", prgs, &id), -1);
  EXPECT_EQ(zor_tvp_getenum("x", "y", one, &id), -1);
  EXPECT_EQ(zor_tvp_noval("sop", "0"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: mode=lossy: expected int or real\n"
            "error: prg=: expected lrcp, rlcp or rpcl\n"
            "error: x=y: expected only\n"
            "error: sop=0: sop takes no value (give sop alone)\n");
  // Still the id of "Rpcl" from the last successful lookup, as the three refused ones did not
  // write to it.
  EXPECT_EQ(id, 2);
}

}  // namespace
