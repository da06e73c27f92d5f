// The tag=value parser and tag-table lookup.
#include "zorvik/zor_tvp.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_string.h"

namespace {

// Bytes of the text may be anything: classify them as unsigned char, as the
// character tests require.
bool is_tagchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return isalnum(u) || u == '_';
}

bool is_space(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// ASCII case folding only: option values are ASCII words, and the locale
// must not decide what matches.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    if (fold(*a) != fold(*b)) {
      return false;
    }
  }
  return *a == *b;
}

const zor_taginfo_t kInvalidTag = {-1, nullptr};

}  // namespace

zor_tvparser_t *zor_tvparser_create(const char *text) {
  auto *tvp = static_cast<zor_tvparser_t *>(zor_malloc(sizeof(zor_tvparser_t)));
  if (!tvp) {
    return nullptr;
  }
  // The whole text is copied, so tags and values of any length are cut out in
  // place with no buffer of fixed size.
  tvp->buf = zor_strdup(text ? text : "");
  if (!tvp->buf) {
    zor_free(tvp);
    return nullptr;
  }
  tvp->pos = tvp->buf;
  tvp->tag = nullptr;
  tvp->val = nullptr;
  return tvp;
}

void zor_tvparser_destroy(zor_tvparser_t *tvp) {
  if (tvp) {
    zor_free(tvp->buf);
    zor_free(tvp);
  }
}

int zor_tvparser_next(zor_tvparser_t *tvp) {
  char *p = tvp->pos;
  while (*p && is_space(*p)) {
    ++p;
  }
  if (!*p) {
    tvp->pos = p;
    return 1;
  }
  if (!is_tagchar(*p)) {
    return -1;
  }
  char *tag = p;
  while (is_tagchar(*p)) {
    ++p;
  }
  // The text is only cut once the character after the tag is known to be
  // acceptable, so a syntax error leaves the parser as it was.
  char *val;
  if (!*p) {
    val = p;
  } else if (*p == '=') {
    *p++ = '\0';
    val = p;
    while (*p && !is_space(*p)) {
      ++p;
    }
    if (*p) {
      *p++ = '\0';
    }
  } else if (is_space(*p)) {
    *p++ = '\0';
    val = p - 1;
  } else {
    return -1;
  }
  tvp->tag = tag;
  tvp->val = val;
  tvp->pos = p;
  return 0;
}

const char *zor_tvparser_gettag(const zor_tvparser_t *tvp) {
  return tvp->tag;
}

const char *zor_tvparser_getval(const zor_tvparser_t *tvp) {
  return tvp->val;
}

const zor_taginfo_t *zor_taginfos_lookup(const zor_taginfo_t *taginfos, const char *name) {
  for (const zor_taginfo_t *t = taginfos; t->id >= 0; ++t) {
    if (t->name && strcmp(t->name, name) == 0) {
      return t;
    }
  }
  return nullptr;
}

const zor_taginfo_t *zor_taginfo_nonull(const zor_taginfo_t *taginfo) {
  return taginfo ? taginfo : &kInvalidTag;
}

const zor_taginfo_t *zor_taginfos_lookupnocase(const zor_taginfo_t *taginfos, const char *name) {
  for (const zor_taginfo_t *t = taginfos; t->id >= 0; ++t) {
    if (t->name && equal_nocase(t->name, name)) {
      return t;
    }
  }
  return nullptr;
}

int zor_tvp_strtoint(const char *text, int64_t *out) {
  const char *p = text;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  if (!is_digit(*p)) {
    return -1;
  }
  while (is_digit(*p)) {
    ++p;
  }
  if (*p) {
    return -1;
  }
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE) {
    return -1;
  }
  *out = v;
  return 0;
}

int zor_tvp_strtoreal(const char *text, double *out) {
  // The grammar is checked here rather than left to strtod, which would also
  // take "inf", "nan", hexadecimal numbers and leading white space.
  const char *p = text;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  int digits = 0;
  while (is_digit(*p)) {
    ++p;
    ++digits;
  }
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) {
      ++p;
      ++digits;
    }
  }
  if (!digits) {
    return -1;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') {
      ++p;
    }
    if (!is_digit(*p)) {
      return -1;
    }
    while (is_digit(*p)) {
      ++p;
    }
  }
  if (*p) {
    return -1;
  }
  const double v = strtod(text, nullptr);
  if (!std::isfinite(v)) {
    return -1;
  }
  *out = v;
  return 0;
}

void zor_tvp_badval(const char *tag, const char *val, const char *what) {
  zor_eprintf("error: %s=%s: expected %s\n", tag, val, what);
}

int zor_tvp_getint(const char *tag, const char *val, int64_t lo, int64_t hi, const char *what,
                   int64_t *out) {
  int64_t v;
  if (zor_tvp_strtoint(val, &v) || v < lo || v > hi) {
    if (what) {
      zor_tvp_badval(tag, val, what);
    } else {
      zor_eprintf("error: %s=%s: expected an integer from %" PRId64 " to %" PRId64 "\n", tag, val,
                  lo, hi);
    }
    return -1;
  }
  *out = v;
  return 0;
}

int zor_tvp_getenum(const char *tag, const char *val, const zor_taginfo_t *names, int32_t *id) {
  if (const zor_taginfo_t *t = zor_taginfos_lookupnocase(names, val)) {
    *id = t->id;
    return 0;
  }
  // "a, b or c", in table order.
  std::string list;
  int n = 0;
  for (const zor_taginfo_t *t = names; t->id >= 0; ++t) {
    ++n;
  }
  int i = 0;
  for (const zor_taginfo_t *t = names; t->id >= 0; ++t, ++i) {
    if (i > 0) {
      list += i + 1 == n ? " or " : ", ";
    }
    list += t->name;
  }
  zor_tvp_badval(tag, val, list.c_str());
  return -1;
}

int zor_tvp_noval(const char *tag, const char *val) {
  if (*val) {
    zor_eprintf("error: %s=%s: %s takes no value (give %s alone)\n", tag, val, tag, tag);
    return -1;
  }
  return 0;
}
