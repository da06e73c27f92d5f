/* The tag=value parser for codec option texts and the tag tables codecs look
   their options up in. */
#ifndef ZORVIK_ZOR_TVP_H
#define ZORVIK_ZOR_TVP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* One entry of a codec's tag table; the table ends with a negative id. */
typedef struct {
  int32_t id;
  const char *name;
} zor_taginfo_t;

typedef struct {
  /* The parser's own copy of the text; tags and values are cut out of it. */
  char *buf;
  /* Where the next scan starts. */
  char *pos;
  /* The current tag (null before the first one) and its value ("" if none). */
  char *tag;
  char *val;
} zor_tvparser_t;

/* A parser over a copy of text (null counts as ""), or null without memory. */
zor_tvparser_t *zor_tvparser_create(const char *text);
void zor_tvparser_destroy(zor_tvparser_t *tvp);
/* Reads the next tag and its value: 0 when one was read, 1 at the end of the
   text, -1 on a syntax error (the position then stays where it was). */
int zor_tvparser_next(zor_tvparser_t *tvp);
/* The current tag and value; valid until the parser is destroyed. */
const char *zor_tvparser_gettag(const zor_tvparser_t *tvp);
const char *zor_tvparser_getval(const zor_tvparser_t *tvp);

/* The first entry named exactly name, or null. */
const zor_taginfo_t *zor_taginfos_lookup(const zor_taginfo_t *taginfos, const char *name);
/* The entry, or for null a constant entry with id -1 and no name. */
const zor_taginfo_t *zor_taginfo_nonull(const zor_taginfo_t *taginfo);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
