#include "zorvik/zor_tvp.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(zor_tvparser_gettag(tvp), nullptr);
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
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
  EXPECT_EQ(zor_tvparser_next(tvp), -1);
  EXPECT_STREQ(zor_tvparser_gettag(tvp), "k");
  EXPECT_STREQ(zor_tvparser_getval(tvp), "v");
  zor_tvparser_destroy(tvp);
}

TEST(TagInfo, Lookup) {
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
    EXPECT_EQ(zor_taginfo_nonull(t)->id, c.id);
  }
  EXPECT_EQ(zor_taginfo_nonull(nullptr)->name, nullptr);
  EXPECT_EQ(zor_taginfo_nonull(&table[1]), &table[1]);
}

}  // namespace
