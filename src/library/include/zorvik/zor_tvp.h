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
/* The first entry named name without regard to ASCII case, or null: for
   enumerated option values, which are case-insensitive (tags are not). */
const zor_taginfo_t *zor_taginfos_lookupnocase(const zor_taginfo_t *taginfos, const char *name);

/* Checked option values. A value is taken only when the whole of it is what
   the option expects: no number is read from a prefix, no text becomes 0 and
   nothing is rounded or clamped. The checking functions print
   "error: TAG=VALUE: expected WHAT\n" and return -1 when the value does not
   fit; they return 0 otherwise. */

/* 0 when text is a whole decimal integer (an optional sign and digits) that
   fits 64 bits, else -1; prints nothing. */
int zor_tvp_strtoint(const char *text, int64_t *out);
/* 0 when text is a whole finite decimal number (sign, digits, an optional
   fraction and exponent; no hexadecimal, infinity or NaN), else -1; prints
   nothing. */
int zor_tvp_strtoreal(const char *text, double *out);
/* Prints "error: TAG=VALUE: expected WHAT\n". */
void zor_tvp_badval(const char *tag, const char *val, const char *what);
/* An integer from lo to hi; what describes the accepted values for the
   message, null for "an integer from LO to HI". */
int zor_tvp_getint(const char *tag, const char *val, int64_t lo, int64_t hi, const char *what,
                   int64_t *out);
/* One of the names of a table, without regard to case; *id is its entry's
   id. The message lists the names. */
int zor_tvp_getenum(const char *tag, const char *val, const zor_taginfo_t *names, int32_t *id);
/* A flag: it takes no value ("tag" or "tag=" only). */
int zor_tvp_noval(const char *tag, const char *val);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
