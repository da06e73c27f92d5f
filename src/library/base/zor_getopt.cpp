// The command-line scanner.
#include "zorvik/zor_getopt.h"

#include <cstring>

#include "zorvik/zor_debug.h"

// Each zor_getopt call takes one option from argv, finds its name in the caller's table through
// lookup and returns its id. The position is kept in zor_optind between calls, so a caller loops
// until ZOR_GETOPT_EOF and finds the first remaining word there.
int32_t zor_optind = 0;
char *zor_optarg = nullptr;
int32_t zor_opterr = 1;

namespace {

const zor_opt_t *lookup(const zor_opt_t *opts, const char *name) {
  // The table ends at the first negative id or null name, so ids must be 0 or more.
  for (const zor_opt_t *o = opts; o->id >= 0 && o->name; ++o) {
    if (strcmp(o->name, name) == 0) {
      return o;
    }
  }
  return nullptr;
}

}  // namespace

int zor_getopt(int argc, char *const *argv, const zor_opt_t *opts) {
  if (zor_optind == 0) {
    zor_optind = argc < 1 ? argc : 1;
  }
  if (zor_optind >= argc || !argv[zor_optind]) {
    return ZOR_GETOPT_EOF;
  }
  const char *word = argv[zor_optind];
  if (word[0] != '-') {
    return ZOR_GETOPT_EOF;
  }
  ++zor_optind;
  const zor_opt_t *opt;
  if (word[1] == '-') {
    if (word[2] == '\0') {
      return ZOR_GETOPT_EOF;
    }
    opt = lookup(opts, word + 2);
    if (!opt) {
      if (zor_opterr) {
        zor_eprintf("unknown long option %s\n", word);
      }
      return ZOR_GETOPT_ERR;
    }
  } else {
    // Exactly one character: short options are neither bundled nor given
    // attached arguments.
    opt = word[1] != '\0' && word[2] == '\0' ? lookup(opts, word + 1) : nullptr;
    if (!opt) {
      if (zor_opterr) {
        zor_eprintf("unknown short option %s\n", word);
      }
      return ZOR_GETOPT_ERR;
    }
  }
  if (opt->flags & ZOR_OPT_HASARG) {
    if (zor_optind >= argc) {
      if (zor_opterr) {
        zor_eprintf("missing argument for option %s\n", word);
      }
      return ZOR_GETOPT_ERR;
    }
    // The next word is taken whatever it looks like: after -o, a word -x becomes the argument.
    zor_optarg = argv[zor_optind++];
  } else {
    zor_optarg = nullptr;
  }
  return opt->id;
}
