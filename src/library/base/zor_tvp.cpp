// The tag=value parser and tag-table lookup.
#include "zorvik/zor_tvp.h"

#include <cctype>
#include <cstring>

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
