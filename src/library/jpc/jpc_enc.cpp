// The JPEG-2000 code-stream encoder: options and coding parameters, the main
// header, the per-tile sample pipeline up to the tile-part, and the tile
// record tree that tier-1, tier-2 and rate allocation work on.
#include "jpc/jpc_enc.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/zor_checked.h"
#include "base/zor_pool.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_mct.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_util.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_tvp.h"
#include "zorvik/zor_version.h"

namespace {

/******************************************************************************\
* Small arithmetic helpers. Coordinates are at most INT32_MAX, so 64-bit
* intermediates never overflow.
\******************************************************************************/

inline uint64_t ceildiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}
inline uint64_t ceildivpow2(uint64_t a, int n) {
  return (a + (uint64_t{1} << n) - 1) >> n;
}
inline uint64_t floortomult2(uint64_t a, int n) {
  return (a >> n) << n;
}
inline uint64_t ceiltomult2(uint64_t a, int n) {
  return ceildivpow2(a, n) << n;
}

// Largest exponent e with 2^e <= v, for v >= 1.
inline int floorlog2u(uint64_t v) {
  return 63 - __builtin_clzll(v);
}

// The step-size word of an absolute step, or -1 when its exponent does not
// fit the five bits of the word.
int relstepsize(int32_t absstepsize, int scaleexpn, uint32_t *word) {
  if (absstepsize <= 0) {
    return -1;
  }
  const int expn = scaleexpn - (jpc_firstone(absstepsize) - JPC_FIX_FRACBITS);
  if (expn < 0 || expn > 31) {
    return -1;
  }
  *word = jpc_abstorelstepsize(absstepsize, scaleexpn);
  return 0;
}

// The absolute step of a band in real mode: 2^(gain + 1) / weight in fixed
// point, kept within [1, INT32_MAX] so that deep levels whose weights are
// huge still get a usable step.
int32_t realabsstepsize(int analgain, int64_t synweight) {
  if (synweight <= 0) {
    return INT32_MAX;
  }
  const int64_t q = (int64_t{1} << (analgain + 1 + 2 * JPC_FIX_FRACBITS)) / synweight;
  return q < 1 ? 1 : (q > INT32_MAX ? INT32_MAX : static_cast<int32_t>(q));
}

/******************************************************************************\
* Option texts.
\******************************************************************************/

enum {
  OPT_DEBUG,
  OPT_IMGAREAOFFX,
  OPT_IMGAREAOFFY,
  OPT_TILEGRDOFFX,
  OPT_TILEGRDOFFY,
  OPT_TILEWIDTH,
  OPT_TILEHEIGHT,
  OPT_PRCWIDTH,
  OPT_PRCHEIGHT,
  OPT_CBLKWIDTH,
  OPT_CBLKHEIGHT,
  OPT_MODE,
  OPT_PRG,
  OPT_NOMCT,
  OPT_MAXRLVLS,
  OPT_SOP,
  OPT_EPH,
  OPT_LAZY,
  OPT_TERMALL,
  OPT_SEGSYM,
  OPT_VCAUSAL,
  OPT_PTERM,
  OPT_RESET,
  OPT_NUMGBITS,
  OPT_RATE,
  OPT_RATIO,
  OPT_ILYRRATES,
  OPT_JP2OVERHEAD,
  OPT_THREADS,
};

const zor_taginfo_t encopts[] = {
    {OPT_DEBUG, "debug"},
    {OPT_IMGAREAOFFX, "imgareatlx"},
    {OPT_IMGAREAOFFY, "imgareatly"},
    {OPT_TILEGRDOFFX, "tilegrdtlx"},
    {OPT_TILEGRDOFFY, "tilegrdtly"},
    {OPT_TILEWIDTH, "tilewidth"},
    {OPT_TILEHEIGHT, "tileheight"},
    {OPT_PRCWIDTH, "prcwidth"},
    {OPT_PRCHEIGHT, "prcheight"},
    {OPT_CBLKWIDTH, "cblkwidth"},
    {OPT_CBLKHEIGHT, "cblkheight"},
    {OPT_MODE, "mode"},
    {OPT_PRG, "prg"},
    {OPT_NOMCT, "nomct"},
    {OPT_MAXRLVLS, "numrlvls"},
    {OPT_SOP, "sop"},
    {OPT_EPH, "eph"},
    {OPT_LAZY, "lazy"},
    {OPT_TERMALL, "termall"},
    {OPT_SEGSYM, "segsym"},
    {OPT_VCAUSAL, "vcausal"},
    {OPT_PTERM, "pterm"},
    {OPT_RESET, "resetprob"},
    {OPT_NUMGBITS, "numgbits"},
    {OPT_RATE, "rate"},
    {OPT_RATIO, "ratio"},
    {OPT_ILYRRATES, "ilyrrates"},
    {OPT_JP2OVERHEAD, "_jp2overhead"},
    {OPT_THREADS, "threads"},
    {-1, nullptr},
};

const zor_taginfo_t prgordtab[] = {
    {JPC_PRG_LRCP, "lrcp"}, {JPC_PRG_RLCP, "rlcp"}, {JPC_PRG_RPCL, "rpcl"},
    {JPC_PRG_PCRL, "pcrl"}, {JPC_PRG_CPRL, "cprl"}, {-1, nullptr},
};

const zor_taginfo_t modetab[] = {{1, "int"}, {0, "real"}, {-1, nullptr}};

// Values beyond every range checked below; saturating keeps products of
// many sampling steps finite.
constexpr int64_t kIntSat = int64_t{1} << 62;

// Largest tile, offset and grid coordinate: the tile records keep
// coordinates in matrices with 32-bit signed bounds.
constexpr int64_t kMaxCoord = INT32_MAX;

// The outcome of reading one option value. A value that is a number but not
// one of the accepted ones is told apart, because the messages of the
// range checks below show that number.
enum class Val { ok, bad, badnumber };

// An integer option from lo to hi (what describes them, null for the plain
// range); the error line is printed here.
Val optint(const char *tag, const char *val, int64_t lo, int64_t hi, const char *what,
           int64_t *out) {
  if (zor_tvp_getint(tag, val, lo, hi, what, out) == 0) {
    return Val::ok;
  }
  return zor_tvp_strtoint(val, out) == 0 ? Val::badnumber : Val::bad;
}

// A size that must be a power of two from lo to hi; *expn is its base-2
// logarithm. Any other number is refused rather than rounded down to one.
Val optpow2(const char *tag, const char *val, int64_t lo, int64_t hi, int64_t *given,
            int64_t *expn) {
  char what[64];
  snprintf(what, sizeof what, "a power of two from %lld to %lld", static_cast<long long>(lo),
           static_cast<long long>(hi));
  int64_t v;
  if (zor_tvp_strtoint(val, &v)) {
    zor_tvp_badval(tag, val, what);
    return Val::bad;
  }
  *given = v;
  if (v < lo || v > hi || (v & (v - 1)) != 0) {
    zor_tvp_badval(tag, val, what);
    return Val::badnumber;
  }
  *expn = floorlog2u(static_cast<uint64_t>(v));
  return Val::ok;
}

// A flag's value, which must be absent.
bool optflag(const char *tag, const char *val) {
  return zor_tvp_noval(tag, val) == 0;
}

// The budget of a rate r (a fraction of the raw size, as given): a rate of 1
// or more keeps every pass, so it sets no limit at all. A budget of rawsize
// bytes or more would not do that: a lossless code stream of noise is
// larger than the raw samples, and such a budget would silently make it lossy.
uint32_t ratetosize(double r, uint32_t rawsize) {
  if (r >= 1.0) {
    return JPC_ENC_NOLIMIT;
  }
  // Below JPC_ENC_NOLIMIT for any raw size, as r < 1.
  return static_cast<uint32_t>(r * rawsize);
}

const char kRateWhat[] =
    "a fraction of the raw size (such as 0.05; 1 or more keeps every pass) or a byte count (such "
    "as 1000B)";

// "rate": a byte count when the value is digits followed by B, else a
// fraction of the raw size; *rate is the rate as given, before any rounding
// to bytes. A rate above 1 is most likely a ratio meant as "rate=20" for
// 20:1, and gets a warning that says how to write that.
bool optrate(const char *tag, const char *val, uint32_t rawsize, uint32_t *size, double *rate) {
  const size_t n = strlen(val);
  if (n >= 2 && (val[n - 1] == 'B' || val[n - 1] == 'b') && val[0] != '+' && val[0] != '-') {
    std::string digits(val, n - 1);
    int64_t v;
    // JPC_ENC_NOLIMIT itself means no budget.
    if (zor_tvp_strtoint(digits.c_str(), &v) || v < 0 || v >= JPC_ENC_NOLIMIT) {
      zor_tvp_badval(tag, val, kRateWhat);
      return false;
    }
    *size = static_cast<uint32_t>(v);
    *rate = static_cast<double>(v) / static_cast<double>(std::max<uint32_t>(rawsize, 1));
    return true;
  }
  double r;
  if (zor_tvp_strtoreal(val, &r) || r < 0.0) {
    zor_tvp_badval(tag, val, kRateWhat);
    return false;
  }
  if (r > 1.0) {
    zor_eprintf("warning: %s=%s keeps the whole image; %s:1 is rate=%g\n", tag, val, val, 1.0 / r);
  }
  *rate = r;
  *size = ratetosize(r, rawsize);
  return true;
}

// "ratio": the compression ratio R of R:1, the same control as rate=1/R.
// Below 1 it would ask for more bytes than the raw samples, which no ratio
// means.
bool optratio(const char *tag, const char *val, uint32_t rawsize, uint32_t *size, double *rate) {
  double r;
  if (zor_tvp_strtoreal(val, &r) || r < 1.0) {
    zor_tvp_badval(tag, val, "a compression ratio of at least 1 (such as 20 for 20:1)");
    return false;
  }
  *rate = 1.0 / r;
  *size = ratetosize(*rate, rawsize);
  return true;
}

// "ilyrrates": rates separated by commas, each a fraction of the raw size
// that fits jpc_fix_t (below 2^31 / 8192). Any length is read: there is no
// buffer to cut the list short.
bool optrates(const char *tag, const char *val, std::vector<double> *rates) {
  rates->clear();
  const char *p = val;
  for (;;) {
    const char *comma = strchr(p, ',');
    const std::string tok = comma ? std::string(p, comma) : std::string(p);
    double r;
    if (zor_tvp_strtoreal(tok.c_str(), &r) || r < 0.0 ||
        r * JPC_FIX_ONE > static_cast<double>(INT32_MAX)) {
      zor_tvp_badval(tag, val,
                     "rates separated by commas, each a fraction of the raw size (such as "
                     "0.01,0.05)");
      return false;
    }
    rates->push_back(r);
    if (!comma) {
      return true;
    }
    p = comma + 1;
  }
}

// Frees what cp_create's work owns when it gives up.
struct CpBuild {
  jpc_enc_cp_t *cp = nullptr;
  zor_tvparser_t *tvp = nullptr;
  ~CpBuild() {
    if (tvp) {
      zor_tvparser_destroy(tvp);
    }
    if (cp) {
      jpc_enc_cp_destroy(cp);
    }
  }
};

}  // namespace

/******************************************************************************\
* Coding parameters.
\******************************************************************************/

jpc_enc_cp_t *cp_create(const char *optstr, zor_image_t *image) {
  CpBuild b;
  const int numcmpts = zor_image_numcmpts(image);
  // 16384 components at most (Csiz); the sampling steps are 8-bit fields.
  if (numcmpts < 1 || numcmpts > JPC_MAXCOMPS || zor_image_width(image) <= 0 ||
      zor_image_height(image) <= 0) {
    zor_eprintf("unsupported image type\n");
    return nullptr;
  }
  // Products of all components' steps, saturated: only whether they are 1
  // and, for a given offset, whether the product of both fits matters.
  int64_t hstepprod = 1;
  int64_t vstepprod = 1;
  for (int c = 0; c < numcmpts; ++c) {
    const int64_t hs = zor_image_cmpthstep(image, c);
    const int64_t vs = zor_image_cmptvstep(image, c);
    const int64_t w = zor_image_cmptwidth(image, c);
    const int64_t h = zor_image_cmptheight(image, c);
    const int prec = zor_image_cmptprec(image, c);
    if (hs < 1 || hs > 255 || vs < 1 || vs > 255 || w < 1 || h < 1 || prec < 1 || prec > 31 ||
        zor_image_cmpttlx(image, c) + w * hs + hs <= zor_image_brx(image) ||
        zor_image_cmpttly(image, c) + h * vs + vs <= zor_image_bry(image)) {
      zor_eprintf("unsupported image type\n");
      return nullptr;
    }
    hstepprod = std::min(hstepprod * hs, kIntSat >> 8);
    vstepprod = std::min(vstepprod * vs, kIntSat >> 8);
  }

  b.cp = static_cast<jpc_enc_cp_t *>(zor_calloc(1, sizeof(jpc_enc_cp_t)));
  if (!b.cp) {
    return nullptr;
  }
  jpc_enc_cp_t *cp = b.cp;
  cp->numcmpts = static_cast<uint32_t>(numcmpts);
  cp->ccps = static_cast<jpc_enc_ccp_t *>(zor_calloc(cp->numcmpts, sizeof(jpc_enc_ccp_t)));
  if (!cp->ccps) {
    return nullptr;
  }
  for (int c = 0; c < numcmpts; ++c) {
    jpc_enc_ccp_t *ccp = &cp->ccps[c];
    ccp->sampgrdstepx = static_cast<uint8_t>(zor_image_cmpthstep(image, c));
    ccp->sampgrdstepy = static_cast<uint8_t>(zor_image_cmptvstep(image, c));
    ccp->prec = static_cast<uint8_t>(zor_image_cmptprec(image, c));
    ccp->sgnd = zor_image_cmptsgnd(image, c) ? 1 : 0;
  }
  cp->rawsize = zor_image_rawsize(image);
  cp->totalsize = JPC_ENC_NOLIMIT;
  cp->threads = 1;
  cp->tcp.intmode = 1;
  cp->tcp.csty = 0;
  cp->tcp.prg = JPC_PRG_LRCP;
  cp->tcp.numlyrs = 1;
  cp->tccp.csty = 0;
  cp->tccp.cblksty = 0;

  // Options are read into wide values and checked before they reach the
  // narrow members. -1 marks an offset that was not given.
  int64_t imgareatlx = -1, imgareatly = -1;
  int64_t tilegrdtlx = -1, tilegrdtly = -1;
  int64_t tilewidth = 0, tileheight = 0;
  int64_t prcwidthexpn = 15, prcheightexpn = 15;
  int64_t prcwidth = 32768, prcheight = 32768;
  int64_t cblkwidthexpn = 6, cblkheightexpn = 6;
  int64_t cblkwidth = 64, cblkheight = 64;
  int64_t maxrlvls = 6;
  int64_t numgbits = 2;
  int64_t jp2overhead = 0;
  double overallrate = 0.0;  // the rate as given, while totalsize has a limit
  bool nomct = false;
  std::vector<double> ilyrrates;

  b.tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!b.tvp) {
    return nullptr;
  }
  int r;
  while ((r = zor_tvparser_next(b.tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(b.tvp);
    const char *val = zor_tvparser_getval(b.tvp);
    const int id = zor_taginfo_nonull(zor_taginfos_lookup(encopts, tag))->id;
    // Every value is checked where it is read; the first one that does not
    // fit ends the parsing. Where a range check has a message of its own, it
    // follows the line that says what was expected.
    Val v = Val::ok;
    int64_t n = 0;
    switch (id) {
      case OPT_DEBUG:
        v = optint(tag, val, 0, INT32_MAX, nullptr, &n);
        cp->debug = static_cast<int32_t>(n);
        break;
      case OPT_IMGAREAOFFX:
        v = optint(tag, val, 0, kMaxCoord, nullptr, &imgareatlx);
        break;
      case OPT_IMGAREAOFFY:
        v = optint(tag, val, 0, kMaxCoord, nullptr, &imgareatly);
        break;
      case OPT_TILEGRDOFFX:
        v = optint(tag, val, 0, kMaxCoord, nullptr, &tilegrdtlx);
        break;
      case OPT_TILEGRDOFFY:
        v = optint(tag, val, 0, kMaxCoord, nullptr, &tilegrdtly);
        break;
      // 0 would mean one tile across the image, which is what leaving the
      // option out says; given, a tile size is a size.
      case OPT_TILEWIDTH:
        if ((v = optint(tag, val, 1, kMaxCoord, nullptr, &tilewidth)) == Val::badnumber) {
          zor_eprintf("invalid tile width %lld\n", static_cast<long long>(tilewidth));
        }
        break;
      case OPT_TILEHEIGHT:
        if ((v = optint(tag, val, 1, kMaxCoord, nullptr, &tileheight)) == Val::badnumber) {
          zor_eprintf("invalid tile height %lld\n", static_cast<long long>(tileheight));
        }
        break;
      case OPT_PRCWIDTH:
        if ((v = optpow2(tag, val, 1, 32768, &prcwidth, &prcwidthexpn)) == Val::badnumber) {
          zor_eprintf("invalid precinct width\n");
        }
        break;
      case OPT_PRCHEIGHT:
        if ((v = optpow2(tag, val, 1, 32768, &prcheight, &prcheightexpn)) == Val::badnumber) {
          zor_eprintf("invalid precinct height\n");
        }
        break;
      case OPT_CBLKWIDTH:
        if ((v = optpow2(tag, val, 4, 1024, &cblkwidth, &cblkwidthexpn)) == Val::badnumber) {
          zor_eprintf("invalid code block width %lld\n", static_cast<long long>(cblkwidth));
        }
        break;
      case OPT_CBLKHEIGHT:
        if ((v = optpow2(tag, val, 4, 1024, &cblkheight, &cblkheightexpn)) == Val::badnumber) {
          zor_eprintf("invalid code block height %lld\n", static_cast<long long>(cblkheight));
        }
        break;
      case OPT_MODE: {
        int32_t m = cp->tcp.intmode;
        v = zor_tvp_getenum(tag, val, modetab, &m) ? Val::bad : Val::ok;
        cp->tcp.intmode = static_cast<uint8_t>(m);
        break;
      }
      case OPT_PRG: {
        int32_t p = cp->tcp.prg;
        v = zor_tvp_getenum(tag, val, prgordtab, &p) ? Val::bad : Val::ok;
        cp->tcp.prg = static_cast<uint8_t>(p);
        break;
      }
      // The precinct-exponent arrays and the band tables hold 33 levels.
      case OPT_MAXRLVLS:
        if ((v = optint(tag, val, 1, JPC_MAXRLVLS, nullptr, &maxrlvls)) == Val::badnumber &&
            maxrlvls < 1) {
          zor_eprintf("must be at least one resolution level\n");
        }
        break;
      // Three bits in the quantisation segments.
      case OPT_NUMGBITS:
        if ((v = optint(tag, val, 0, 7, nullptr, &numgbits)) == Val::badnumber) {
          zor_eprintf("invalid number of guard bits\n");
        }
        break;
      case OPT_RATE:
        v = optrate(tag, val, cp->rawsize, &cp->totalsize, &overallrate) ? Val::ok : Val::bad;
        break;
      case OPT_RATIO:
        v = optratio(tag, val, cp->rawsize, &cp->totalsize, &overallrate) ? Val::ok : Val::bad;
        break;
      case OPT_ILYRRATES:
        v = optrates(tag, val, &ilyrrates) ? Val::ok : Val::bad;
        break;
      case OPT_JP2OVERHEAD:
        v = optint(tag, val, 0, UINT32_MAX, nullptr, &jp2overhead);
        break;
      case OPT_THREADS:
        v = optint(tag, val, 0, zor::kPoolMaxThreads,
                   "a thread count from 1 to 1024, or 0 for every core", &n);
        cp->threads = zor::pool_threads(static_cast<int>(n));
        break;
      case OPT_NOMCT:
      case OPT_SOP:
      case OPT_EPH:
      case OPT_LAZY:
      case OPT_TERMALL:
      case OPT_SEGSYM:
      case OPT_VCAUSAL:
      case OPT_PTERM:
      case OPT_RESET:
        if (!optflag(tag, val)) {
          v = Val::bad;
          break;
        }
        switch (id) {
          case OPT_NOMCT:
            nomct = true;
            break;
          case OPT_SOP:
            cp->tcp.csty |= JPC_CSTY_SOP;
            break;
          case OPT_EPH:
            cp->tcp.csty |= JPC_CSTY_EPH;
            break;
          case OPT_LAZY:
            cp->tccp.cblksty |= JPC_CBLKSTY_LAZY;
            break;
          case OPT_TERMALL:
            cp->tccp.cblksty |= JPC_CBLKSTY_TERMALL;
            break;
          case OPT_SEGSYM:
            cp->tccp.cblksty |= JPC_CBLKSTY_SEGSYM;
            break;
          case OPT_VCAUSAL:
            cp->tccp.cblksty |= JPC_CBLKSTY_VSC;
            break;
          case OPT_PTERM:
            cp->tccp.cblksty |= JPC_CBLKSTY_PTERM;
            break;
          default:
            cp->tccp.cblksty |= JPC_CBLKSTY_RESET;
            break;
        }
        break;
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
        break;
    }
    if (v != Val::ok) {
      return nullptr;
    }
  }
  if (r < 0) {
    const char *at = b.tvp->pos;
    while (isspace(static_cast<unsigned char>(*at))) {
      ++at;
    }
    // The word that could not be read, up to the white space after it.
    const int n = static_cast<int>(std::min<size_t>(strcspn(at, " \t\n\v\f\r"), 40));
    zor_eprintf(
        "error: syntax error in the encoder options at \"%.*s\": expected tag or tag=value\n", n,
        at);
    return nullptr;
  }
  const int numilyrrates = static_cast<int>(std::min<size_t>(ilyrrates.size(), INT32_MAX - 1));

  if (cp->totalsize != JPC_ENC_NOLIMIT) {
    cp->totalsize =
        jp2overhead < cp->totalsize ? cp->totalsize - static_cast<uint32_t>(jp2overhead) : 0;
  }

  // The image area. Every component of the code stream starts at
  // ceil(offset / step); a multiple of all steps keeps that where the image
  // has it.
  int64_t areax = 0, areay = 0;
  bool areafits = true;
  if (imgareatlx >= 0) {
    if (hstepprod != 1) {
      zor_eprintf("warning: overriding imgareatlx value\n");
    }
    areafits = zor::checked_mul(imgareatlx, hstepprod, &areax);
  }
  if (imgareatly >= 0) {
    if (vstepprod != 1) {
      zor_eprintf("warning: overriding imgareatly value\n");
    }
    areafits = zor::checked_mul(imgareatly, vstepprod, &areay) && areafits;
  }
  // The tile records keep coordinates in matrices with 32-bit signed bounds.
  const int64_t refw = areafits ? areax + zor_image_width(image) : INT64_MAX;
  const int64_t refh = areafits ? areay + zor_image_height(image) : INT64_MAX;
  if (refw > kMaxCoord || refh > kMaxCoord) {
    zor_eprintf(
        "error: image area offset (%lld, %lld): the image would end beyond %lld on the reference "
        "grid\n",
        static_cast<long long>(imgareatlx < 0 ? 0 : imgareatlx),
        static_cast<long long>(imgareatly < 0 ? 0 : imgareatly), static_cast<long long>(kMaxCoord));
    return nullptr;
  }
  cp->imgareatlx = static_cast<uint32_t>(areax);
  cp->imgareatly = static_cast<uint32_t>(areay);
  cp->refgrdwidth = static_cast<uint32_t>(refw);
  cp->refgrdheight = static_cast<uint32_t>(refh);

  // Each component must lie where the code stream will put it: starting at
  // the image's corner and as wide and high as its step implies. Anything
  // else would be read out of bounds or misplaced.
  for (int c = 0; c < numcmpts; ++c) {
    const int64_t sx = cp->ccps[c].sampgrdstepx;
    const int64_t sy = cp->ccps[c].sampgrdstepy;
    const int64_t x0 = static_cast<int64_t>(ceildiv(static_cast<uint64_t>(areax), sx));
    const int64_t y0 = static_cast<int64_t>(ceildiv(static_cast<uint64_t>(areay), sy));
    const int64_t x1 = static_cast<int64_t>(ceildiv(static_cast<uint64_t>(refw), sx));
    const int64_t y1 = static_cast<int64_t>(ceildiv(static_cast<uint64_t>(refh), sy));
    if (int64_t{zor_image_cmpttlx(image, c)} - zor_image_tlx(image) + areax != x0 * sx ||
        int64_t{zor_image_cmpttly(image, c)} - zor_image_tly(image) + areay != y0 * sy ||
        x1 - x0 != zor_image_cmptwidth(image, c) || y1 - y0 != zor_image_cmptheight(image, c)) {
      zor_eprintf("unsupported image type\n");
      return nullptr;
    }
  }

  if (tilegrdtlx < 0) {
    tilegrdtlx = areax;
  }
  if (tilegrdtly < 0) {
    tilegrdtly = areay;
  }
  if (!tilewidth) {
    tilewidth = std::max<int64_t>(refw - tilegrdtlx, 0);
  }
  if (!tileheight) {
    tileheight = std::max<int64_t>(refh - tilegrdtly, 0);
  }

  // The colour transform needs three components on one grid with equal
  // sample formats.
  bool mctpossible = numcmpts == 3;
  for (int c = 1; c < numcmpts && mctpossible; ++c) {
    mctpossible = zor_image_cmptprec(image, c) == zor_image_cmptprec(image, 0) &&
                  zor_image_cmptsgnd(image, c) == zor_image_cmptsgnd(image, 0) &&
                  zor_image_cmptwidth(image, c) == zor_image_cmptwidth(image, 0) &&
                  zor_image_cmptheight(image, c) == zor_image_cmptheight(image, 0) &&
                  zor_image_cmpthstep(image, c) == zor_image_cmpthstep(image, 0) &&
                  zor_image_cmptvstep(image, c) == zor_image_cmptvstep(image, 0) &&
                  zor_image_cmpttlx(image, c) == zor_image_cmpttlx(image, 0) &&
                  zor_image_cmpttly(image, c) == zor_image_cmpttly(image, 0);
  }
  const bool rgb = zor_clrspc_fam(zor_image_clrspc(image)) == ZOR_CLRSPC_FAM_RGB;
  if (mctpossible && !nomct && !rgb) {
    zor_eprintf("warning: color space apparently not RGB\n");
  }
  cp->tcp.mctid =
      (mctpossible && !nomct && rgb) ? (cp->tcp.intmode ? JPC_MCT_RCT : JPC_MCT_ICT) : JPC_MCT_NONE;
  cp->tccp.qmfbid = cp->tcp.intmode ? JPC_COX_RFT : JPC_COX_NS;

  cp->tccp.maxrlvls = static_cast<uint8_t>(maxrlvls);
  // Exponents beyond 15 are reported below; the stored value is only
  // used once they passed.
  for (int rl = 0; rl < maxrlvls; ++rl) {
    cp->tccp.prcwidthexpns[rl] = static_cast<uint32_t>(prcwidthexpn);
    cp->tccp.prcheightexpns[rl] = static_cast<uint32_t>(prcheightexpn);
  }
  if (prcwidthexpn != 15 || prcheightexpn != 15) {
    cp->tccp.csty |= JPC_CSTY_PRC;
  }

  // Given tile sizes are at least 1: a size of 0 here is the default of a
  // tile grid that starts at or beyond the image's far edge.
  auto gridcause = [&] {
    zor_eprintf(
        "error: the tile grid offset (%lld, %lld) must lie at or before the image area offset "
        "(%lld, %lld), with the first tile reaching into the image area\n",
        static_cast<long long>(tilegrdtlx), static_cast<long long>(tilegrdtly),
        static_cast<long long>(areax), static_cast<long long>(areay));
  };
  if (!tilewidth) {
    gridcause();
    zor_eprintf("invalid tile width %lu\n", static_cast<unsigned long>(tilewidth));
    return nullptr;
  }
  if (!tileheight) {
    gridcause();
    zor_eprintf("invalid tile height %lu\n", static_cast<unsigned long>(tileheight));
    return nullptr;
  }
  if (tilegrdtlx > areax || tilegrdtly > areay || tilegrdtlx + tilewidth <= areax ||
      tilegrdtly + tileheight <= areay) {
    gridcause();
    zor_eprintf("invalid tile grid offset (%lu, %lu)\n", static_cast<unsigned long>(tilegrdtlx),
                static_cast<unsigned long>(tilegrdtly));
    return nullptr;
  }
  cp->tilegrdtlx = static_cast<uint32_t>(tilegrdtlx);
  cp->tilegrdtly = static_cast<uint32_t>(tilegrdtly);
  cp->tilewidth = static_cast<uint32_t>(tilewidth);
  cp->tileheight = static_cast<uint32_t>(tileheight);

  // 16 bits of tile index in SOT.
  const uint64_t numhtiles = ceildiv(static_cast<uint64_t>(refw - tilegrdtlx), tilewidth);
  const uint64_t numvtiles = ceildiv(static_cast<uint64_t>(refh - tilegrdtly), tileheight);
  if (numhtiles * numvtiles > JPC_MAXTILES) {
    zor_eprintf(
        "error: tiles of %lu x %lu (tilewidth, tileheight) give %llu tiles; a code stream holds at "
        "most %d\n",
        static_cast<unsigned long>(tilewidth), static_cast<unsigned long>(tileheight),
        static_cast<unsigned long long>(numhtiles * numvtiles), JPC_MAXTILES);
    return nullptr;
  }
  cp->numhtiles = static_cast<uint32_t>(numhtiles);
  cp->numvtiles = static_cast<uint32_t>(numvtiles);
  cp->numtiles = static_cast<uint32_t>(numhtiles * numvtiles);

  // The layers' budgets: the intermediate ones count the tile data alone,
  // the last one is the overall budget, from which the file format's
  // overhead has been taken and the main header will be.
  cp->tcp.numlyrs = static_cast<uint32_t>(numilyrrates) + 1;
  cp->tcp.lyrbudgets =
      static_cast<uint32_t *>(zor_malloc(sizeof(uint32_t) * static_cast<size_t>(numilyrrates + 1)));
  if (!cp->tcp.lyrbudgets) {
    return nullptr;
  }
  if (numilyrrates > 0) {
    cp->tcp.ilyrrates =
        static_cast<jpc_fix_t *>(zor_malloc(sizeof(jpc_fix_t) * static_cast<size_t>(numilyrrates)));
    if (!cp->tcp.ilyrrates) {
      return nullptr;
    }
    for (int i = 0; i < numilyrrates; ++i) {
      cp->tcp.ilyrrates[i] = jpc_dbltofix(ilyrrates[i]);
      const double v = ilyrrates[i] * static_cast<double>(cp->rawsize);
      cp->tcp.lyrbudgets[i] = v >= static_cast<double>(JPC_ENC_NOLIMIT - 1)
                                  ? JPC_ENC_NOLIMIT - 1
                                  : static_cast<uint32_t>(v);
    }
  }
  cp->tcp.lyrbudgets[numilyrrates] = cp->totalsize;

  // Real mode without a budget keeps every coding pass, as lossless
  // integer mode does: the best quality the 9/7 filter gives.
  //
  // An exponent of 0 leaves no room for the halved code-block groups of the
  // levels above the lowest one.
  if (prcwidthexpn == 0 && maxrlvls > 1) {
    zor_eprintf(
        "error: prcwidth=1 suits numrlvls=1 only: precincts above the lowest resolution level are "
        "at least 2 wide\n");
    zor_eprintf("invalid precinct width\n");
    return nullptr;
  }
  if (prcheightexpn == 0 && maxrlvls > 1) {
    zor_eprintf(
        "error: prcheight=1 suits numrlvls=1 only: precincts above the lowest resolution level "
        "are at least 2 high\n");
    zor_eprintf("invalid precinct height\n");
    return nullptr;
  }
  if (cblkwidthexpn + cblkheightexpn > 12) {
    zor_eprintf("error: code blocks of %lld x %lld (cblkwidth, cblkheight): at most 4096 samples\n",
                static_cast<long long>(cblkwidth), static_cast<long long>(cblkheight));
    zor_eprintf("code block size too large\n");
    return nullptr;
  }
  cp->tccp.cblkwidthexpn = static_cast<uint32_t>(cblkwidthexpn);
  cp->tccp.cblkheightexpn = static_cast<uint32_t>(cblkheightexpn);
  if (cp->tcp.numlyrs > 16384) {
    zor_eprintf("error: ilyrrates gives %d intermediate layers; at most 16383\n", numilyrrates);
    zor_eprintf("too many layers\n");
    return nullptr;
  }
  cp->numgbits = static_cast<uint8_t>(numgbits);

  // The samples must survive the pipeline: in integer mode the band
  // exponents (precision plus gain, at most 2) fill a five-bit field; in real
  // mode the samples are shifted into jpc_fix_t and the colour transform and
  // the 9/7 filter may grow them by up to two bits.
  for (int c = 0; c < numcmpts; ++c) {
    const int prec = cp->ccps[c].prec;
    if ((cp->tcp.intmode && prec > 29) || (!cp->tcp.intmode && prec > 16)) {
      zor_eprintf("error: precision %d is too large for %s mode\n", prec,
                  cp->tcp.intmode ? "integer" : "real");
      return nullptr;
    }
  }

  if (cp->totalsize != JPC_ENC_NOLIMIT && cp->totalsize > cp->rawsize) {
    zor_eprintf("warning: specified rate is unreasonably large (%lu > %lu)\n",
                static_cast<unsigned long>(cp->totalsize), static_cast<unsigned long>(cp->rawsize));
  }
  // The rates are judged as the user gave them: rounding to fixed point or
  // to bytes, or the file format's overhead, must not turn a valid set into
  // a refused one. Rates that end on one budget are merged later.
  for (int i = 1; i < numilyrrates; ++i) {
    if (ilyrrates[i] <= ilyrrates[i - 1]) {
      zor_eprintf("intermediate layer rates must increase monotonically\n");
      return nullptr;
    }
  }
  if (cp->totalsize != JPC_ENC_NOLIMIT) {
    for (int i = 0; i < numilyrrates; ++i) {
      if (ilyrrates[i] > overallrate) {
        zor_eprintf("warning: intermediate layer rates must be less than overall rate\n");
        return nullptr;
      }
    }
  }

  b.cp = nullptr;
  return cp;
}

void jpc_enc_cp_destroy(jpc_enc_cp_t *cp) {
  if (!cp) {
    return;
  }
  zor_free(cp->tcp.ilyrrates);
  zor_free(cp->tcp.lyrbudgets);
  zor_free(cp->ccps);
  zor_free(cp);
}

uint32_t jpc_calcssexp(jpc_fix_t stepsize) {
  return static_cast<uint32_t>(jpc_firstone(stepsize) - JPC_FIX_FRACBITS);
}

uint32_t jpc_calcssmant(jpc_fix_t stepsize) {
  const int n = jpc_firstone(stepsize);
  const uint32_t x = static_cast<uint32_t>(stepsize);
  return n < 11 ? (x & ((1u << n) - 1)) << (11 - n) : (x >> (n - 11)) & 0x7ff;
}

/******************************************************************************\
* The encoder object and the code stream.
\******************************************************************************/

extern "C" int jpc_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  jpc_initluts();
  jpc_enc_cp_t *cp = cp_create(optstr, image);
  if (!cp) {
    zor_eprintf("invalid JP encoder options\n");
    return -1;
  }
  jpc_enc_t *enc = jpc_enc_create(cp, out, image);
  if (!enc) {
    return -1;
  }
  if (jpc_enc_encodemainhdr(enc) || jpc_enc_encodemainbody(enc)) {
    jpc_enc_destroy(enc);
    return -1;
  }
  enc->mrk = jpc_ms_create(JPC_MS_EOC);
  if (!enc->mrk || jpc_putms(enc->out, enc->cstate, enc->mrk)) {
    zor_eprintf("cannot write EOI marker\n");
    jpc_enc_destroy(enc);
    return -1;
  }
  jpc_ms_destroy(enc->mrk);
  enc->mrk = nullptr;
  const int ret = zor_stream_flush(enc->out) ? -1 : 0;
  jpc_enc_destroy(enc);
  return ret;
}

jpc_enc_t *jpc_enc_create(jpc_enc_cp_t *cp, zor_stream_t *out, zor_image_t *image) {
  auto *enc = static_cast<jpc_enc_t *>(zor_calloc(1, sizeof(jpc_enc_t)));
  if (!enc) {
    jpc_enc_cp_destroy(cp);
    return nullptr;
  }
  enc->image = image;
  enc->out = out;
  enc->cp = cp;
  enc->cstate = jpc_cstate_create();
  if (!enc->cstate) {
    jpc_enc_destroy(enc);
    return nullptr;
  }
  return enc;
}

void jpc_enc_destroy(jpc_enc_t *enc) {
  delete enc->pool;
  if (enc->curtile) {
    jpc_enc_tile_destroy(enc->curtile);
  }
  jpc_enc_cp_destroy(enc->cp);
  if (enc->cstate) {
    jpc_cstate_destroy(enc->cstate);
  }
  if (enc->tmpstream) {
    zor_stream_close(enc->tmpstream);
  }
  if (enc->mrk) {
    jpc_ms_destroy(enc->mrk);
  }
  zor_free(enc->tilebodysizes);
  zor_free(enc);
}

namespace {

// Writes enc->mrk to out and destroys it; the message is printed on failure.
int putmrk(jpc_enc_t *enc, zor_stream_t *out, const char *msg) {
  const int ret = (!enc->mrk || jpc_putms(out, enc->cstate, enc->mrk)) ? -1 : 0;
  if (enc->mrk) {
    jpc_ms_destroy(enc->mrk);
    enc->mrk = nullptr;
  }
  if (ret && msg) {
    zor_eprintf("%s", msg);
  }
  return ret;
}

// A QCD or QCC segment carrying numstepsizes words; the segment owns its
// copy of them.
jpc_ms_t *makeqcx(int type, int compno, int qmfbid, int numgbits, int numstepsizes,
                  const uint32_t *stepsizes) {
  jpc_ms_t *ms = jpc_ms_create(type);
  if (!ms) {
    return nullptr;
  }
  jpc_qcx_compparms_t *qcx =
      type == JPC_MS_QCD ? &ms->parms.qcd.compparms : &ms->parms.qcc.compparms;
  if (type == JPC_MS_QCC) {
    ms->parms.qcc.compno = static_cast<uint16_t>(compno);
  }
  qcx->qntsty = qmfbid == JPC_COX_NS ? JPC_QNTSTY_EXPLICIT : JPC_QNTSTY_NONE;
  qcx->numguard = static_cast<uint8_t>(numgbits);
  qcx->numstepsizes = numstepsizes;
  qcx->stepsizes =
      static_cast<uint16_t *>(zor_malloc(sizeof(uint16_t) * static_cast<size_t>(numstepsizes)));
  if (!qcx->stepsizes) {
    jpc_ms_destroy(ms);
    return nullptr;
  }
  for (int i = 0; i < numstepsizes; ++i) {
    qcx->stepsizes[i] = static_cast<uint16_t>(stepsizes[i]);
  }
  return ms;
}

struct StreamCloser {
  void operator()(zor_stream_t *s) const { zor_stream_close(s); }
};

// The bytes that one packet takes at the least: a header byte (a packet is
// never signalled as empty) and its SOP and EPH markers.
uint64_t minpacketbytes(const jpc_enc_cp_t *cp) {
  return 1 + ((cp->tcp.csty & JPC_CSTY_SOP) ? 6 : 0) + ((cp->tcp.csty & JPC_CSTY_EPH) ? 2 : 0);
}

// The packets of one layer of tile t, counting precincts as the tile
// records will lay them out.
uint64_t tilepackets(const jpc_enc_cp_t *cp, uint64_t t) {
  uint64_t numpkts = 0;
  const uint64_t h = t % cp->numhtiles;
  const uint64_t v = t / cp->numhtiles;
  const uint64_t tlx = std::max<uint64_t>(cp->tilegrdtlx + h * cp->tilewidth, cp->imgareatlx);
  const uint64_t tly = std::max<uint64_t>(cp->tilegrdtly + v * cp->tileheight, cp->imgareatly);
  const uint64_t brx = std::min<uint64_t>(cp->tilegrdtlx + (h + 1) * cp->tilewidth, cp->refgrdwidth);
  const uint64_t bry = std::min<uint64_t>(cp->tilegrdtly + (v + 1) * cp->tileheight, cp->refgrdheight);
  for (uint32_t c = 0; c < cp->numcmpts; ++c) {
    const uint64_t sx = cp->ccps[c].sampgrdstepx;
    const uint64_t sy = cp->ccps[c].sampgrdstepy;
    const uint64_t cx0 = ceildiv(tlx, sx), cy0 = ceildiv(tly, sy);
    const uint64_t cx1 = ceildiv(brx, sx), cy1 = ceildiv(bry, sy);
    const int numrlvls = cp->tccp.maxrlvls;
    for (int r = 0; r < numrlvls; ++r) {
      const int sh = numrlvls - 1 - r;
      const uint64_t x0 = ceildivpow2(cx0, sh), y0 = ceildivpow2(cy0, sh);
      const uint64_t x1 = ceildivpow2(cx1, sh), y1 = ceildivpow2(cy1, sh);
      if (x0 >= x1 || y0 >= y1) {
        continue;
      }
      const int pw = static_cast<int>(cp->tccp.prcwidthexpns[r]);
      const int ph = static_cast<int>(cp->tccp.prcheightexpns[r]);
      numpkts += ((ceiltomult2(x1, pw) - floortomult2(x0, pw)) >> pw) *
                 ((ceiltomult2(y1, ph) - floortomult2(y0, ph)) >> ph);
    }
  }
  return numpkts;
}

// SOT and SOD of a tile-part without QCC segments.
constexpr uint64_t kTilePartHeader = 14;

// The fewest bytes of tile t: its tile-part header and numlyrs layers of
// packets.
uint64_t mintilebytes(const jpc_enc_cp_t *cp, uint64_t t, uint32_t numlyrs) {
  return kTilePartHeader + numlyrs * tilepackets(cp, t) * minpacketbytes(cp);
}

// Layers whose packet headers cannot fit are merged into the layers above
// them: every packet of every layer is written even when it carries no data,
// so a budget too small for all the layers' headers would be overrun however
// the passes were allocated. An intermediate layer is kept when its budget
// leaves room for its own headers beyond those of the layers kept below it
// and the tile-part headers, and the overall budget still holds one more.
void fitlayers(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_tcp_t *tcp = &cp->tcp;
  const uint32_t n = tcp->numlyrs;
  uint32_t *budgets = tcp->lyrbudgets;
  if (n < 2 || budgets[n - 1] == JPC_ENC_NOLIMIT) {
    return;
  }
  uint64_t per = 0;
  for (uint64_t t = 0; t < cp->numtiles; ++t) {
    per += tilepackets(cp, t);
  }
  per *= minpacketbytes(cp);
  const uint64_t fixed = kTilePartHeader * cp->numtiles;
  uint32_t m = 0;
  uint64_t prev = 0;
  for (uint32_t k = 0; k + 1 < n; ++k) {
    const uint64_t need = fixed + (m + 1) * per;
    if (budgets[k] >= need && budgets[k] - prev >= per && need + per <= budgets[n - 1]) {
      prev = budgets[k];
      budgets[m] = budgets[k];
      tcp->ilyrrates[m] = tcp->ilyrrates[k];
      ++m;
    }
  }
  budgets[m] = budgets[n - 1];
  ++m;
  if (m < n) {
    zor_eprintf(
        "warning: the packet headers of %lu layers do not fit in the budget of %lu bytes; they are "
        "coded as %lu layers\n",
        static_cast<unsigned long>(n), static_cast<unsigned long>(budgets[m - 1]),
        static_cast<unsigned long>(m));
    tcp->numlyrs = m;
  }
}

// The tiles' shares of the budget. They go by area, as long as every share
// holds its tile's fewest bytes; a tile whose share cannot gets those, and
// the others share what is left, again by area, so that a tile too small
// for its own packet headers does not overrun the whole budget.
void settilebudgets(jpc_enc_t *enc) {
  const jpc_enc_cp_t *cp = enc->cp;
  const uint32_t total = enc->mainbodysize;
  if (total == JPC_ENC_NOLIMIT) {
    return;
  }
  const uint32_t n = cp->numtiles;
  enc->tilebodysizes = static_cast<uint32_t *>(zor_calloc(n, sizeof(uint32_t)));
  std::vector<uint64_t> least(n);
  std::vector<double> area(n);
  std::vector<bool> fixed(n, false);
  if (!enc->tilebodysizes) {
    return;
  }
  const double imgarea = static_cast<double>(cp->refgrdwidth - cp->imgareatlx) *
                         static_cast<double>(cp->refgrdheight - cp->imgareatly);
  for (uint32_t t = 0; t < n; ++t) {
    const uint64_t h = t % cp->numhtiles;
    const uint64_t v = t / cp->numhtiles;
    const uint64_t tlx = std::max<uint64_t>(cp->tilegrdtlx + h * cp->tilewidth, cp->imgareatlx);
    const uint64_t tly = std::max<uint64_t>(cp->tilegrdtly + v * cp->tileheight, cp->imgareatly);
    const uint64_t brx =
        std::min<uint64_t>(cp->tilegrdtlx + (h + 1) * cp->tilewidth, cp->refgrdwidth);
    const uint64_t bry =
        std::min<uint64_t>(cp->tilegrdtly + (v + 1) * cp->tileheight, cp->refgrdheight);
    area[t] = static_cast<double>(brx - tlx) * static_cast<double>(bry - tly);
    least[t] = mintilebytes(cp, t, cp->tcp.numlyrs);
  }
  // When even the fewest bytes of all tiles exceed the budget it cannot be
  // kept: the plain shares stand, and the layers that cannot fit say so.
  uint64_t allleast = 0;
  for (uint32_t t = 0; t < n; ++t) {
    allleast += least[t];
  }
  if (allleast > total) {
    zor_free(enc->tilebodysizes);
    enc->tilebodysizes = nullptr;
    return;
  }
  // Each round fixes at least one more tile or ends.
  double left = total;
  double freearea = imgarea;
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t t = 0; t < n; ++t) {
      if (!fixed[t] && freearea > 0 && area[t] / freearea * left < static_cast<double>(least[t])) {
        fixed[t] = true;
        left = std::max(0.0, left - static_cast<double>(least[t]));
        freearea -= area[t];
        changed = true;
      }
    }
  }
  for (uint32_t t = 0; t < n; ++t) {
    double share;
    if (fixed[t]) {
      share = static_cast<double>(least[t]);
    } else if (left == total) {
      // No tile needed more than its share: the plain proportion, as the
      // layers' budgets are divided.
      share = area[t] / imgarea * total;
    } else {
      share = area[t] / freearea * left;
    }
    enc->tilebodysizes[t] = share >= static_cast<double>(JPC_ENC_NOLIMIT - 1)
                                ? JPC_ENC_NOLIMIT - 1
                                : static_cast<uint32_t>(std::max(0.0, share));
  }
}

// The layers' budgets for the tile data: the main header of hdrlen bytes and
// the final EOC come off the overall budget, which bounds the others. A
// layer whose budget is that of the next one could carry nothing of its
// own: the two become one layer, with a warning, so that no layer is empty
// by design.
void setbodybudgets(jpc_enc_t *enc, int64_t hdrlen) {
  jpc_enc_tcp_t *tcp = &enc->cp->tcp;
  const uint32_t n = tcp->numlyrs;
  uint32_t *budgets = tcp->lyrbudgets;
  if (budgets[n - 1] != JPC_ENC_NOLIMIT) {
    budgets[n - 1] =
        static_cast<uint32_t>(std::max<int64_t>(int64_t{budgets[n - 1]} - (hdrlen + 2), 0));
  }
  for (uint32_t k = n - 1; k-- > 0;) {
    budgets[k] = std::min(budgets[k], budgets[k + 1]);
  }
  uint32_t m = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (k + 1 < n && budgets[k] == budgets[k + 1]) {
      zor_eprintf(
          "warning: layers %lu and %lu have the same byte budget (%lu bytes); they are coded as "
          "one layer\n",
          static_cast<unsigned long>(k), static_cast<unsigned long>(k + 1),
          static_cast<unsigned long>(budgets[k]));
      continue;
    }
    budgets[m] = budgets[k];
    if (k + 1 < n) {
      tcp->ilyrrates[m] = tcp->ilyrrates[k];
    }
    ++m;
  }
  tcp->numlyrs = m;
  enc->mainbodysize = budgets[m - 1];
  fitlayers(enc);
  settilebudgets(enc);
}

}  // namespace

int jpc_enc_encodemainhdr(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  // The header is built in memory: its length decides which layers keep a
  // budget of their own, and COD, which comes before its end, counts them.
  std::unique_ptr<zor_stream_t, StreamCloser> hdr(zor_stream_memopen(nullptr, 0));
  if (!hdr) {
    zor_eprintf("cannot open tmp file\n");
    return -1;
  }

  enc->mrk = jpc_ms_create(JPC_MS_SOC);
  if (putmrk(enc, hdr.get(), "cannot write SOC marker\n")) {
    return -1;
  }

  enc->mrk = jpc_ms_create(JPC_MS_SIZ);
  if (enc->mrk) {
    jpc_siz_t *siz = &enc->mrk->parms.siz;
    siz->caps = 0;
    siz->width = cp->refgrdwidth;
    siz->height = cp->refgrdheight;
    siz->xoff = cp->imgareatlx;
    siz->yoff = cp->imgareatly;
    siz->tilewidth = cp->tilewidth;
    siz->tileheight = cp->tileheight;
    siz->tilexoff = cp->tilegrdtlx;
    siz->tileyoff = cp->tilegrdtly;
    siz->numcomps = static_cast<int>(cp->numcmpts);
    siz->comps = static_cast<jpc_siz_comp_t *>(zor_calloc(cp->numcmpts, sizeof(jpc_siz_comp_t)));
    if (!siz->comps) {
      jpc_ms_destroy(enc->mrk);
      enc->mrk = nullptr;
    } else {
      for (uint32_t c = 0; c < cp->numcmpts; ++c) {
        siz->comps[c].prec = cp->ccps[c].prec;
        siz->comps[c].sgnd = cp->ccps[c].sgnd;
        siz->comps[c].hsamp = cp->ccps[c].sampgrdstepx;
        siz->comps[c].vsamp = cp->ccps[c].sampgrdstepy;
      }
    }
  }
  if (putmrk(enc, hdr.get(), "cannot write SIZ marker\n")) {
    return -1;
  }

  enc->mrk = jpc_ms_create(JPC_MS_COM);
  if (enc->mrk) {
    char buf[64];
    const int n = snprintf(buf, sizeof(buf), "Creator: Zorvik Version %s", zor_getversion());
    const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(buf) - 1);
    jpc_com_t *com = &enc->mrk->parms.com;
    com->regid = 1;
    com->len = static_cast<uint32_t>(len);
    com->data = static_cast<uint8_t *>(zor_malloc(len + 1));
    if (!com->data) {
      jpc_ms_destroy(enc->mrk);
      enc->mrk = nullptr;
    } else {
      memcpy(com->data, buf, len);
    }
  }
  if (putmrk(enc, hdr.get(), "cannot write COM marker\n")) {
    return -1;
  }

  // Main-header step sizes: the weights depend only on the level and the
  // orientation of a band, so any non-empty square describes them.
  const int maxrlvls = cp->tccp.maxrlvls;
  const int numbands = 3 * maxrlvls - 2;
  jpc_tsfb_t *tsfb = jpc_cod_gettsfb(cp->tccp.qmfbid, maxrlvls - 1);
  if (!tsfb) {
    return -1;
  }
  jpc_tsfb_band_t bandinfos[JPC_MAXBANDS];
  const int32_t side = int32_t{1} << std::min(maxrlvls, 30);
  jpc_tsfb_getbands(tsfb, 0, 0, side, side, bandinfos);
  jpc_tsfb_destroy(tsfb);
  for (uint32_t c = 0; c < cp->numcmpts; ++c) {
    jpc_enc_ccp_t *ccp = &cp->ccps[c];
    for (int j = 0; j < numbands; ++j) {
      const int rlvlno = j ? (j - 1) / 3 + 1 : 0;
      const int gain = JPC_NOMINALGAIN(cp->tccp.qmfbid, maxrlvls, rlvlno, bandinfos[j].orient);
      const int32_t absstepsize =
          cp->tcp.intmode ? JPC_FIX_ONE : realabsstepsize(gain, bandinfos[j].synenergywt);
      if (relstepsize(absstepsize, ccp->prec + gain, &ccp->stepsizes[j])) {
        zor_eprintf("error: quantiser step size out of range\n");
        return -1;
      }
    }
    ccp->numstepsizes = static_cast<uint32_t>(numbands);
  }

  // The number of layers is the 16-bit word after the marker, the segment
  // length, Scod and the progression order.
  const int64_t numlyrsoff = zor_stream_tell(hdr.get()) + 6;
  enc->mrk = jpc_ms_create(JPC_MS_COD);
  if (enc->mrk) {
    jpc_cod_t *cod = &enc->mrk->parms.cod;
    cod->csty = cp->tcp.csty | cp->tccp.csty;
    cod->prg = cp->tcp.prg;
    cod->numlyrs = static_cast<uint16_t>(cp->tcp.numlyrs);
    cod->mctrans = cp->tcp.mctid != JPC_MCT_NONE ? 1 : 0;
    jpc_cox_compparms_t *cox = &cod->compparms;
    cox->csty = cod->csty;
    cox->numdlvls = static_cast<uint8_t>(maxrlvls - 1);
    cox->numrlvls = maxrlvls;
    cox->cblkwidthval = static_cast<uint8_t>(cp->tccp.cblkwidthexpn - 2);
    cox->cblkheightval = static_cast<uint8_t>(cp->tccp.cblkheightexpn - 2);
    cox->cblksty = cp->tccp.cblksty;
    cox->qmfbid = cp->tccp.qmfbid;
    if (cp->tccp.csty & JPC_CSTY_PRC) {
      for (int rl = 0; rl < maxrlvls; ++rl) {
        cox->rlvls[rl].prcwidth = static_cast<uint8_t>(cp->tccp.prcwidthexpns[rl]);
        cox->rlvls[rl].prcheight = static_cast<uint8_t>(cp->tccp.prcheightexpns[rl]);
      }
    }
  }
  if (putmrk(enc, hdr.get(), "cannot write COD marker\n")) {
    return -1;
  }

  for (uint32_t c = 0; c < cp->numcmpts; ++c) {
    enc->mrk =
        makeqcx(c ? JPC_MS_QCC : JPC_MS_QCD, static_cast<int>(c), cp->tccp.qmfbid, cp->numgbits,
                static_cast<int>(cp->ccps[c].numstepsizes), cp->ccps[c].stepsizes);
    if (putmrk(enc, hdr.get(), nullptr)) {
      return -1;
    }
  }

  const int64_t mainhdrlen = zor_stream_tell(hdr.get());
  const uint32_t numlyrs = cp->tcp.numlyrs;
  if (mainhdrlen >= 0) {
    setbodybudgets(enc, mainhdrlen);
  }
  if (mainhdrlen < 0 ||
      (cp->tcp.numlyrs != numlyrs && (zor_stream_seek(hdr.get(), numlyrsoff, SEEK_SET) < 0 ||
                                      jpc_putuint16(hdr.get(), cp->tcp.numlyrs))) ||
      zor_stream_seek(hdr.get(), 0, SEEK_SET) < 0 ||
      jpc_putdata(enc->out, hdr.get(), static_cast<long>(mainhdrlen))) {
    zor_eprintf("error: cannot write the main header\n");
    return -1;
  }
  enc->len += static_cast<uint32_t>(mainhdrlen);
  return 0;
}

void jpc_quantize(zor_matrix_t *data, jpc_fix_t stepsize) {
  if (stepsize == JPC_FIX_ONE) {
    return;
  }
  assert(stepsize > 0);
  const int32_t rows = zor_matrix_numrows(data);
  const int32_t cols = zor_matrix_numcols(data);
  for (int32_t i = 0; i < rows; ++i) {
    zor_seqent_t *p = zor_matrix_getref(data, i, 0);
    for (int32_t j = 0; j < cols; ++j) {
      const int64_t x = p[j];
      // Indices beyond 31 bits (tiny steps) saturate; the guard-bit check
      // then reports them.
      int64_t q = ((x < 0 ? -x : x) * JPC_FIX_ONE) / stepsize;
      if (q > INT32_MAX) {
        q = INT32_MAX;
      }
      p[j] = static_cast<zor_seqent_t>(x < 0 ? -q : q);
    }
  }
}

namespace {

int64_t maxabs(const zor_matrix_t *m) {
  int64_t mx = 0;
  const int32_t rows = zor_matrix_numrows(m);
  const int32_t cols = zor_matrix_numcols(m);
  for (int32_t i = 0; i < rows; ++i) {
    const zor_seqent_t *p = zor_matrix_getref(m, i, 0);
    for (int32_t j = 0; j < cols; ++j) {
      const int64_t v = p[j] < 0 ? -int64_t{p[j]} : p[j];
      mx = v > mx ? v : mx;
    }
  }
  return mx;
}

void addall(zor_matrix_t *m, int32_t d) {
  const int32_t rows = zor_matrix_numrows(m);
  const int32_t cols = zor_matrix_numcols(m);
  for (int32_t i = 0; i < rows; ++i) {
    zor_seqent_t *p = zor_matrix_getref(m, i, 0);
    for (int32_t j = 0; j < cols; ++j) {
      p[j] += d;
    }
  }
}

// Tier-1 codes the magnitude of x << 6 and needs it below 2^31.
constexpr int64_t kMaxIntCoeff = int64_t{1} << 24;

// Step sizes, quantisation and the guard-bit check of one tile-component.
int quantize_tcmpt(jpc_enc_cp_t *cp, jpc_enc_tcmpt_t *tcmpt, int cmptno) {
  const bool intmode = cp->tcp.intmode != 0;
  const int prec = cp->ccps[cmptno].prec;
  int g = 0;
  // Bands that are empty in this tile keep the main header's step sizes: they
  // hold no coefficients, and a tile-part QCC that differs only there would
  // be redundant (some validators also count such QCCs against the main
  // header's).
  static_assert(sizeof(tcmpt->stepsizes) == sizeof(cp->ccps[cmptno].stepsizes));
  memcpy(tcmpt->stepsizes, cp->ccps[cmptno].stepsizes, sizeof(tcmpt->stepsizes));
  int bandno = 0;
  for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
    jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[rl];
    // An empty band or level still takes its place in the numbering.
    if (!rlvl->bands) {
      bandno += rl ? 3 : 1;
      continue;
    }
    for (uint32_t bn = 0; bn < rlvl->numbands; ++bn, ++bandno) {
      jpc_enc_band_t *band = &rlvl->bands[bn];
      if (!band->data) {
        continue;
      }
      const int64_t mx = maxabs(band->data);
      if (intmode && mx >= kMaxIntCoeff) {
        zor_eprintf("error: coefficients of component %d exceed the coder's range\n", cmptno);
        return -1;
      }
      const int top = jpc_firstone(static_cast<int32_t>(std::min<int64_t>(mx, INT32_MAX)));
      const int bits = intmode ? top + 1 : top - 12;
      g = std::max(g, bits - (prec - 1 + band->analgain));
      int32_t absstepsize =
          intmode ? JPC_FIX_ONE : realabsstepsize(band->analgain, band->synweight);
      // The step of deep levels (huge weights) or of high precisions can be
      // so small that the band's largest quantiser index does not fit 31
      // bits; such a band gets the smallest step whose indices stay below
      // 2^30, which its tile-part header then records.
      if (!intmode) {
        const int64_t minstep = (mx * JPC_FIX_ONE + (int64_t{1} << 30) - 1) >> 30;
        absstepsize = static_cast<int32_t>(std::clamp<int64_t>(minstep, absstepsize, INT32_MAX));
      }
      uint32_t stepsize;
      if (relstepsize(absstepsize, prec + band->analgain, &stepsize)) {
        zor_eprintf("error: quantiser step size out of range\n");
        return -1;
      }
      band->absstepsize = absstepsize;
      band->stepsize = stepsize;
      band->numbps = static_cast<int32_t>(stepsize >> 11) + cp->numgbits - 1;
      if (!intmode) {
        jpc_quantize(band->data, absstepsize);
      }
      tcmpt->stepsizes[bandno] = stepsize;
    }
  }
  // Six fraction bits below the quantiser index for tier-1's distortion
  // estimates.
  if (intmode) {
    zor_matrix_asl(tcmpt->data, 6);
  } else {
    zor_matrix_divpow2(tcmpt->data, JPC_FIX_FRACBITS - 6);
  }
  if (cp->numgbits < g) {
    zor_eprintf("error: too few guard bits (need at least %d)\n", g);
    return -1;
  }
  return 0;
}

// Cumulative layer budgets of the current tile, less the tile-part header of
// hdrlen bytes. They are clamped so that they never decrease and only the
// last can be unlimited, whatever the rates were.
void setlyrsizes(jpc_enc_t *enc, jpc_enc_tile_t *tile, int64_t hdrlen) {
  const jpc_enc_cp_t *cp = enc->cp;
  const double tilearea = static_cast<double>(tile->brx - tile->tlx) * (tile->bry - tile->tly);
  const double imgarea = static_cast<double>(cp->refgrdwidth - cp->imgareatlx) *
                         static_cast<double>(cp->refgrdheight - cp->imgareatly);
  const double f = tilearea / imgarea;
  auto clampsize = [](double v) -> uint32_t {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(JPC_ENC_NOLIMIT - 1)) return JPC_ENC_NOLIMIT - 1;
    return static_cast<uint32_t>(v);
  };
  tile->rawsize = clampsize(cp->rawsize * f);
  // Every layer gets the tile's share of its budget for the tile data.
  const int n = tile->numlyrs;
  for (int k = 0; k < n; ++k) {
    const uint32_t budget = cp->tcp.lyrbudgets[k];
    tile->lyrsizes[k] = budget == JPC_ENC_NOLIMIT ? JPC_ENC_NOLIMIT : clampsize(f * budget);
  }
  if (enc->tilebodysizes && cp->tcp.lyrbudgets[n - 1] != JPC_ENC_NOLIMIT) {
    tile->lyrsizes[n - 1] = enc->tilebodysizes[tile->tileno];
  }
  for (int k = 0; k < n; ++k) {
    if (tile->lyrsizes[k] != JPC_ENC_NOLIMIT) {
      tile->lyrsizes[k] =
          tile->lyrsizes[k] > hdrlen ? tile->lyrsizes[k] - static_cast<uint32_t>(hdrlen) : 0;
    }
  }
  for (int k = n - 2; k >= 0; --k) {
    tile->lyrsizes[k] = std::min(tile->lyrsizes[k], tile->lyrsizes[k + 1]);
  }
}

// The sample pipeline of the current tile, up to quantised coefficients.
int preparetile(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_tile_t *tile = enc->curtile;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    if (!cp->ccps[c].sgnd) {
      addall(tile->tcmpts[c].data, -(int32_t{1} << (cp->ccps[c].prec - 1)));
    }
  }
  if (!cp->tcp.intmode) {
    for (int c = 0; c < tile->numtcmpts; ++c) {
      zor_matrix_asl(tile->tcmpts[c].data, JPC_FIX_FRACBITS);
    }
  }
  if (tile->mctid != JPC_MCT_NONE) {
    assert(zor_image_numcmpts(enc->image) == 3);
    zor_matrix_t *c0 = tile->tcmpts[0].data;
    zor_matrix_t *c1 = tile->tcmpts[1].data;
    zor_matrix_t *c2 = tile->tcmpts[2].data;
    if ((tile->mctid == JPC_MCT_ICT ? jpc_ict(c0, c1, c2) : jpc_rct(c0, c1, c2))) {
      zor_eprintf("error: colour transform on components of unequal size\n");
      return -1;
    }
  }
  for (int c = 0; c < tile->numtcmpts; ++c) {
    if (jpc_tsfb_analyze(tile->tcmpts[c].tsfb, tile->tcmpts[c].data)) {
      zor_eprintf("error: wavelet analysis failed\n");
      return -1;
    }
  }
  for (int c = 0; c < tile->numtcmpts; ++c) {
    if (quantize_tcmpt(cp, &tile->tcmpts[c], c)) {
      return -1;
    }
  }
  return 0;
}

// Everything of one tile from its samples to its tile-part on the output.
int encodetile(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_cp_t *cp = enc->cp;
  enc->curtile = jpc_enc_tile_create(cp, enc->image, static_cast<int>(tileno));
  if (!enc->curtile) {
    zor_eprintf("error: cannot build tile %lu\n", static_cast<unsigned long>(tileno));
    return -1;
  }
  jpc_enc_tile_t *tile = enc->curtile;
  if (zor_getdbglevel() > 9) {
    jpc_enc_dump(enc);
  }
  if (preparetile(enc)) {
    return -1;
  }

  enc->tmpstream = zor_stream_memopen(nullptr, 0);
  if (!enc->tmpstream) {
    zor_eprintf("cannot open tmp file\n");
    return -1;
  }
  enc->mrk = jpc_ms_create(JPC_MS_SOT);
  if (enc->mrk) {
    jpc_sot_t *sot = &enc->mrk->parms.sot;
    sot->tileno = static_cast<uint16_t>(tileno);
    sot->len = 0;
    sot->partno = 0;
    sot->numparts = 1;
  }
  if (putmrk(enc, enc->tmpstream, "cannot write SOT marker\n")) {
    return -1;
  }
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    const jpc_enc_ccp_t *ccp = &cp->ccps[c];
    if (static_cast<uint32_t>(tcmpt->numstepsizes) == ccp->numstepsizes &&
        !memcmp(tcmpt->stepsizes, ccp->stepsizes,
                sizeof(uint32_t) * static_cast<size_t>(tcmpt->numstepsizes))) {
      continue;
    }
    enc->mrk =
        makeqcx(JPC_MS_QCC, c, tcmpt->qmfbid, cp->numgbits, tcmpt->numstepsizes, tcmpt->stepsizes);
    if (putmrk(enc, enc->tmpstream, "cannot write QCC marker\n")) {
      return -1;
    }
  }
  enc->mrk = jpc_ms_create(JPC_MS_SOD);
  if (putmrk(enc, enc->tmpstream, "cannot write SOD marker\n")) {
    return -1;
  }
  const int64_t hdrlen = zor_stream_tell(enc->tmpstream);

  if (jpc_enc_enccblks(enc)) {
    zor_eprintf("error: cannot code the code blocks of tile %lu\n",
                static_cast<unsigned long>(tileno));
    return -1;
  }
  setlyrsizes(enc, tile, hdrlen);
  if (rateallocate(enc, tile->numlyrs, tile->lyrsizes)) {
    return -1;
  }
  if (jpc_enc_encodetiledata(enc)) {
    zor_eprintf("dotile failed\n");
    return -1;
  }

  // The tile-part length field follows the marker, the segment length and
  // the tile index: offset 6.
  const int64_t partlen = zor_stream_tell(enc->tmpstream);
  if (partlen < 0 || zor_stream_seek(enc->tmpstream, 6, SEEK_SET) < 0 ||
      jpc_putuint32(enc->tmpstream, static_cast<uint32_t>(partlen)) ||
      zor_stream_seek(enc->tmpstream, 0, SEEK_SET) < 0 ||
      jpc_putdata(enc->out, enc->tmpstream, static_cast<long>(partlen))) {
    zor_eprintf("error: cannot write tile-part %lu\n", static_cast<unsigned long>(tileno));
    return -1;
  }
  enc->len += static_cast<uint32_t>(partlen);
  zor_stream_close(enc->tmpstream);
  enc->tmpstream = nullptr;
  jpc_enc_tile_destroy(enc->curtile);
  enc->curtile = nullptr;
  return 0;
}

}  // namespace

int jpc_enc_encodemainbody(jpc_enc_t *enc) {
  for (uint32_t tileno = 0; tileno < enc->cp->numtiles; ++tileno) {
    if (encodetile(enc, tileno)) {
      return -1;
    }
  }
  return 0;
}

int jpc_enc_encodetiledata(jpc_enc_t *enc) {
  assert(enc->tmpstream);
  return jpc_enc_encpkts(enc, enc->tmpstream) ? -1 : 0;
}

/******************************************************************************\
* Tile structures. Every builder fills a zeroed record in place; on failure it
* releases what it built (the destroyers leave a record they can be called on
* again) and returns null.
\******************************************************************************/

namespace {

void cblk_destroy(jpc_enc_cblk_t *cblk);
void prc_destroy(jpc_enc_prc_t *prc);
void band_destroy(jpc_enc_band_t *band);
void rlvl_destroy(jpc_enc_rlvl_t *rlvl);
void tcmpt_destroy(jpc_enc_tcmpt_t *tcmpt);

// A window onto a region of parent, with its own coordinates reset to
// (x0, y0); null when memory runs out.
zor_matrix_t *makeview(const zor_matrix_t *parent, int64_t px0, int64_t py0, int64_t px1,
                       int64_t py1, int64_t x0, int64_t y0) {
  zor_matrix_t *view = zor_matrix_create(0, 0);
  if (!view) {
    return nullptr;
  }
  zor_seq2d_bindsub(view, parent, static_cast<int32_t>(px0), static_cast<int32_t>(py0),
                    static_cast<int32_t>(px1), static_cast<int32_t>(py1));
  // Binding reports a failed row allocation only by an empty window.
  if (zor_matrix_numrows(view) != py1 - py0 || zor_matrix_numcols(view) != px1 - px0) {
    zor_matrix_destroy(view);
    return nullptr;
  }
  view->xstart_ = static_cast<int32_t>(x0);
  view->ystart_ = static_cast<int32_t>(y0);
  view->xend_ = static_cast<int32_t>(x0 + (px1 - px0));
  view->yend_ = static_cast<int32_t>(y0 + (py1 - py0));
  return view;
}

jpc_enc_cblk_t *cblk_create(jpc_enc_cblk_t *cblk, jpc_enc_cp_t *, jpc_enc_prc_t *prc,
                            uint32_t cblkno) {
  const jpc_enc_band_t *band = prc->band;
  const jpc_enc_rlvl_t *rlvl = band->rlvl;
  const int cw = static_cast<int>(rlvl->cblkwidthexpn);
  const int ch = static_cast<int>(rlvl->cblkheightexpn);
  const uint64_t i = cblkno % prc->numhcblks;
  const uint64_t j = cblkno / prc->numhcblks;
  const uint64_t cx0 = floortomult2(prc->tlx, cw);
  const uint64_t cy0 = floortomult2(prc->tly, ch);
  const uint64_t tlx = std::max<uint64_t>(prc->tlx, cx0 + (i << cw));
  const uint64_t tly = std::max<uint64_t>(prc->tly, cy0 + (j << ch));
  const uint64_t brx = std::min<uint64_t>(prc->brx, cx0 + ((i + 1) << cw));
  const uint64_t bry = std::min<uint64_t>(prc->bry, cy0 + ((j + 1) << ch));
  assert(tlx < brx && tly < bry);
  cblk->prc = prc;
  const zor_matrix_t *bd = band->data;
  cblk->data =
      makeview(bd, static_cast<int64_t>(tlx), static_cast<int64_t>(tly), static_cast<int64_t>(brx),
               static_cast<int64_t>(bry), static_cast<int64_t>(tlx), static_cast<int64_t>(tly));
  if (!cblk->data) {
    cblk_destroy(cblk);
    return nullptr;
  }
  return cblk;
}

void cblk_destroy(jpc_enc_cblk_t *cblk) {
  zor_free(cblk->passes);
  cblk->passes = nullptr;
  cblk->numpasses = 0;
  cblk->curpass = nullptr;
  cblk->savedcurpass = nullptr;
  if (cblk->stream) {
    zor_stream_close(cblk->stream);
    cblk->stream = nullptr;
  }
  if (cblk->mqenc) {
    jpc_mqenc_destroy(cblk->mqenc);
    cblk->mqenc = nullptr;
  }
  if (cblk->data) {
    zor_matrix_destroy(cblk->data);
    cblk->data = nullptr;
  }
  if (cblk->flags) {
    zor_matrix_destroy(cblk->flags);
    cblk->flags = nullptr;
  }
}

jpc_enc_prc_t *prc_create(jpc_enc_prc_t *prc, jpc_enc_cp_t *cp, jpc_enc_band_t *band,
                          uint32_t prcno) {
  const jpc_enc_rlvl_t *rlvl = band->rlvl;
  const int rlvlno = static_cast<int>(rlvl - rlvl->tcmpt->rlvls);
  const int pw = rlvl->prcwidthexpn;
  const int ph = rlvl->prcheightexpn;
  const int gw = rlvl->cbgwidthexpn;
  const int gh = rlvl->cbgheightexpn;
  const uint64_t i = prcno % rlvl->numhprcs;
  const uint64_t j = prcno / rlvl->numhprcs;
  uint64_t ox = floortomult2(rlvl->tlx, pw);
  uint64_t oy = floortomult2(rlvl->tly, ph);
  if (rlvlno > 0) {
    ox = ceildivpow2(ox, 1);
    oy = ceildivpow2(oy, 1);
  }
  const uint64_t bx0 = static_cast<uint64_t>(zor_seq2d_xstart(band->data));
  const uint64_t by0 = static_cast<uint64_t>(zor_seq2d_ystart(band->data));
  const uint64_t bx1 = static_cast<uint64_t>(zor_seq2d_xend(band->data));
  const uint64_t by1 = static_cast<uint64_t>(zor_seq2d_yend(band->data));
  const uint64_t tlx = std::max(bx0, ox + (i << gw));
  const uint64_t tly = std::max(by0, oy + (j << gh));
  const uint64_t brx = std::min(bx1, ox + (i << gw) + (uint64_t{1} << gw));
  const uint64_t bry = std::min(by1, oy + (j << gh) + (uint64_t{1} << gh));
  prc->band = band;
  if (tlx >= brx || tly >= bry) {
    prc->tlx = prc->brx = static_cast<uint32_t>(std::min(tlx, brx));
    prc->tly = prc->bry = static_cast<uint32_t>(std::min(tly, bry));
    return prc;
  }
  prc->tlx = static_cast<uint32_t>(tlx);
  prc->tly = static_cast<uint32_t>(tly);
  prc->brx = static_cast<uint32_t>(brx);
  prc->bry = static_cast<uint32_t>(bry);
  const int cw = static_cast<int>(rlvl->cblkwidthexpn);
  const int ch = static_cast<int>(rlvl->cblkheightexpn);
  const uint64_t nh = (ceiltomult2(brx, cw) - floortomult2(tlx, cw)) >> cw;
  const uint64_t nv = (ceiltomult2(bry, ch) - floortomult2(tly, ch)) >> ch;
  // The precinct lies within the band, so these are bounded by its samples.
  prc->numhcblks = static_cast<uint32_t>(nh);
  prc->numvcblks = static_cast<uint32_t>(nv);
  prc->numcblks = static_cast<uint32_t>(nh * nv);
  prc->cblks = static_cast<jpc_enc_cblk_t *>(zor_calloc(prc->numcblks, sizeof(jpc_enc_cblk_t)));
  const int32_t lh = static_cast<int32_t>(nh);
  const int32_t lv = static_cast<int32_t>(nv);
  if (!prc->cblks || !(prc->incltree = jpc_tagtree_create(lh, lv)) ||
      !(prc->nlibtree = jpc_tagtree_create(lh, lv)) ||
      !(prc->savincltree = jpc_tagtree_create(lh, lv)) ||
      !(prc->savnlibtree = jpc_tagtree_create(lh, lv))) {
    prc_destroy(prc);
    return nullptr;
  }
  for (uint32_t k = 0; k < prc->numcblks; ++k) {
    if (!cblk_create(&prc->cblks[k], cp, prc, k)) {
      prc_destroy(prc);
      return nullptr;
    }
  }
  return prc;
}

void prc_destroy(jpc_enc_prc_t *prc) {
  if (prc->cblks) {
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      cblk_destroy(&prc->cblks[k]);
    }
    zor_free(prc->cblks);
    prc->cblks = nullptr;
  }
  jpc_tagtree_t **trees[] = {&prc->incltree, &prc->nlibtree, &prc->savincltree, &prc->savnlibtree};
  for (jpc_tagtree_t **t : trees) {
    if (*t) {
      jpc_tagtree_destroy(*t);
      *t = nullptr;
    }
  }
}

jpc_enc_band_t *band_create(jpc_enc_band_t *band, jpc_enc_cp_t *cp, jpc_enc_rlvl_t *rlvl,
                            const jpc_tsfb_band_t *info) {
  const jpc_enc_tcmpt_t *tcmpt = rlvl->tcmpt;
  const int rlvlno = static_cast<int>(rlvl - tcmpt->rlvls);
  band->rlvl = rlvl;
  band->orient = info->orient;
  band->analgain = JPC_NOMINALGAIN(tcmpt->qmfbid, tcmpt->numrlvls, rlvlno, info->orient);
  band->numbps = 0;
  band->absstepsize = 0;
  band->stepsize = 0;
  band->synweight = info->synenergywt;
  if (info->xstart >= info->xend || info->ystart >= info->yend) {
    return band;
  }
  band->data = makeview(tcmpt->data, info->locxstart, info->locystart, info->locxend, info->locyend,
                        info->xstart, info->ystart);
  if (!band->data) {
    return nullptr;
  }
  band->prcs = static_cast<jpc_enc_prc_t *>(zor_calloc(rlvl->numprcs, sizeof(jpc_enc_prc_t)));
  if (!band->prcs) {
    band_destroy(band);
    return nullptr;
  }
  for (uint32_t p = 0; p < rlvl->numprcs; ++p) {
    if (!prc_create(&band->prcs[p], cp, band, p)) {
      band_destroy(band);
      return nullptr;
    }
  }
  return band;
}

void band_destroy(jpc_enc_band_t *band) {
  if (band->prcs) {
    for (uint32_t p = 0; p < band->rlvl->numprcs; ++p) {
      prc_destroy(&band->prcs[p]);
    }
    zor_free(band->prcs);
    band->prcs = nullptr;
  }
  if (band->data) {
    zor_matrix_destroy(band->data);
    band->data = nullptr;
  }
}

jpc_enc_rlvl_t *rlvl_create(jpc_enc_rlvl_t *rlvl, jpc_enc_cp_t *cp, jpc_enc_tcmpt_t *tcmpt,
                            int rlvlno, const jpc_tsfb_band_t *bandinfos) {
  const int s = tcmpt->numrlvls - 1 - rlvlno;
  rlvl->tcmpt = tcmpt;
  rlvl->tlx =
      static_cast<uint32_t>(ceildivpow2(static_cast<uint32_t>(zor_seq2d_xstart(tcmpt->data)), s));
  rlvl->tly =
      static_cast<uint32_t>(ceildivpow2(static_cast<uint32_t>(zor_seq2d_ystart(tcmpt->data)), s));
  rlvl->brx =
      static_cast<uint32_t>(ceildivpow2(static_cast<uint32_t>(zor_seq2d_xend(tcmpt->data)), s));
  rlvl->bry =
      static_cast<uint32_t>(ceildivpow2(static_cast<uint32_t>(zor_seq2d_yend(tcmpt->data)), s));
  rlvl->prcwidthexpn = static_cast<int32_t>(tcmpt->prcwidthexpns[rlvlno]);
  rlvl->prcheightexpn = static_cast<int32_t>(tcmpt->prcheightexpns[rlvlno]);
  rlvl->cbgwidthexpn = rlvlno ? rlvl->prcwidthexpn - 1 : rlvl->prcwidthexpn;
  rlvl->cbgheightexpn = rlvlno ? rlvl->prcheightexpn - 1 : rlvl->prcheightexpn;
  rlvl->cblkwidthexpn = std::min(tcmpt->cblkwidthexpn, static_cast<uint32_t>(rlvl->cbgwidthexpn));
  rlvl->cblkheightexpn =
      std::min(tcmpt->cblkheightexpn, static_cast<uint32_t>(rlvl->cbgheightexpn));
  if (rlvl->tlx >= rlvl->brx || rlvl->tly >= rlvl->bry) {
    // Later stages skip a level without bands.
    return rlvl;
  }
  const int pw = rlvl->prcwidthexpn;
  const int ph = rlvl->prcheightexpn;
  const uint64_t nh = (ceiltomult2(rlvl->brx, pw) - floortomult2(rlvl->tlx, pw)) >> pw;
  const uint64_t nv = (ceiltomult2(rlvl->bry, ph) - floortomult2(rlvl->tly, ph)) >> ph;
  // The packet iterator counts precincts in int.
  if (nh * nv > INT32_MAX) {
    zor_eprintf("error: too many precincts\n");
    return nullptr;
  }
  rlvl->numhprcs = static_cast<uint32_t>(nh);
  rlvl->numvprcs = static_cast<uint32_t>(nv);
  rlvl->numprcs = static_cast<uint32_t>(nh * nv);
  rlvl->numbands = rlvlno ? 3 : 1;
  rlvl->bands = static_cast<jpc_enc_band_t *>(zor_calloc(rlvl->numbands, sizeof(jpc_enc_band_t)));
  if (!rlvl->bands) {
    return nullptr;
  }
  for (uint32_t b = 0; b < rlvl->numbands; ++b) {
    const int infono = rlvlno ? 3 * rlvlno - 2 + static_cast<int>(b) : 0;
    if (!band_create(&rlvl->bands[b], cp, rlvl, &bandinfos[infono])) {
      rlvl_destroy(rlvl);
      return nullptr;
    }
  }
  return rlvl;
}

void rlvl_destroy(jpc_enc_rlvl_t *rlvl) {
  if (rlvl->bands) {
    for (uint32_t b = 0; b < rlvl->numbands; ++b) {
      band_destroy(&rlvl->bands[b]);
    }
    zor_free(rlvl->bands);
    rlvl->bands = nullptr;
  }
}

jpc_enc_tcmpt_t *tcmpt_create(jpc_enc_tcmpt_t *tcmpt, jpc_enc_cp_t *cp, zor_image_t *image,
                              jpc_enc_tile_t *tile, int cmptno) {
  const jpc_enc_ccp_t *ccp = &cp->ccps[cmptno];
  const uint64_t sx = ccp->sampgrdstepx;
  const uint64_t sy = ccp->sampgrdstepy;
  tcmpt->tile = tile;
  const int64_t tlx = static_cast<int64_t>(ceildiv(tile->tlx, sx));
  const int64_t tly = static_cast<int64_t>(ceildiv(tile->tly, sy));
  const int64_t brx = static_cast<int64_t>(ceildiv(tile->brx, sx));
  const int64_t bry = static_cast<int64_t>(ceildiv(tile->bry, sy));
  tcmpt->data = zor_seq2d_create(static_cast<int32_t>(tlx), static_cast<int32_t>(tly),
                                 static_cast<int32_t>(brx), static_cast<int32_t>(bry));
  if (!tcmpt->data) {
    return nullptr;
  }
  const int64_t cx0 = static_cast<int64_t>(ceildiv(cp->imgareatlx, sx));
  const int64_t cy0 = static_cast<int64_t>(ceildiv(cp->imgareatly, sy));
  if (brx > tlx && bry > tly &&
      zor_image_readcmpt(image, cmptno, static_cast<int32_t>(tlx - cx0),
                         static_cast<int32_t>(tly - cy0), static_cast<int32_t>(brx - tlx),
                         static_cast<int32_t>(bry - tly), tcmpt->data)) {
    zor_eprintf("error: cannot read the samples of component %d\n", cmptno);
    tcmpt_destroy(tcmpt);
    return nullptr;
  }
  tcmpt->numrlvls = cp->tccp.maxrlvls;
  tcmpt->qmfbid = cp->tccp.qmfbid;
  memcpy(tcmpt->prcwidthexpns, cp->tccp.prcwidthexpns, sizeof(tcmpt->prcwidthexpns));
  memcpy(tcmpt->prcheightexpns, cp->tccp.prcheightexpns, sizeof(tcmpt->prcheightexpns));
  tcmpt->cblkwidthexpn = cp->tccp.cblkwidthexpn;
  tcmpt->cblkheightexpn = cp->tccp.cblkheightexpn;
  tcmpt->cblksty = cp->tccp.cblksty;
  tcmpt->csty = cp->tccp.csty;
  tcmpt->numbands = static_cast<uint32_t>(3 * tcmpt->numrlvls - 2);
  tcmpt->numstepsizes = static_cast<int32_t>(tcmpt->numbands);
  assert(tcmpt->numstepsizes <= JPC_MAXBANDS);
  tcmpt->synweight = 0;

  tcmpt->tsfb = jpc_cod_gettsfb(tcmpt->qmfbid, tcmpt->numrlvls - 1);
  if (!tcmpt->tsfb) {
    tcmpt_destroy(tcmpt);
    return nullptr;
  }
  jpc_tsfb_band_t bandinfos[JPC_MAXBANDS];
  jpc_tsfb_getbands(tcmpt->tsfb, static_cast<int32_t>(tlx), static_cast<int32_t>(tly),
                    static_cast<int32_t>(brx), static_cast<int32_t>(bry), bandinfos);
  tcmpt->rlvls = static_cast<jpc_enc_rlvl_t *>(zor_calloc(tcmpt->numrlvls, sizeof(jpc_enc_rlvl_t)));
  if (!tcmpt->rlvls) {
    tcmpt_destroy(tcmpt);
    return nullptr;
  }
  for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
    if (!rlvl_create(&tcmpt->rlvls[rl], cp, tcmpt, rl, bandinfos)) {
      tcmpt_destroy(tcmpt);
      return nullptr;
    }
  }
  return tcmpt;
}

void tcmpt_destroy(jpc_enc_tcmpt_t *tcmpt) {
  if (tcmpt->rlvls) {
    for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
      rlvl_destroy(&tcmpt->rlvls[rl]);
    }
    zor_free(tcmpt->rlvls);
    tcmpt->rlvls = nullptr;
  }
  if (tcmpt->data) {
    zor_matrix_destroy(tcmpt->data);
    tcmpt->data = nullptr;
  }
  if (tcmpt->tsfb) {
    jpc_tsfb_destroy(tcmpt->tsfb);
    tcmpt->tsfb = nullptr;
  }
}

}  // namespace

jpc_enc_tile_t *jpc_enc_tile_create(jpc_enc_cp_t *cp, zor_image_t *image, int tileno) {
  auto *tile = static_cast<jpc_enc_tile_t *>(zor_calloc(1, sizeof(jpc_enc_tile_t)));
  if (!tile) {
    return nullptr;
  }
  const uint64_t h = static_cast<uint32_t>(tileno) % cp->numhtiles;
  const uint64_t v = static_cast<uint32_t>(tileno) / cp->numhtiles;
  tile->tileno = static_cast<uint32_t>(tileno);
  tile->tlx =
      static_cast<uint32_t>(std::max<uint64_t>(cp->tilegrdtlx + h * cp->tilewidth, cp->imgareatlx));
  tile->tly = static_cast<uint32_t>(
      std::max<uint64_t>(cp->tilegrdtly + v * cp->tileheight, cp->imgareatly));
  tile->brx = static_cast<uint32_t>(
      std::min<uint64_t>(cp->tilegrdtlx + (h + 1) * cp->tilewidth, cp->refgrdwidth));
  tile->bry = static_cast<uint32_t>(
      std::min<uint64_t>(cp->tilegrdtly + (v + 1) * cp->tileheight, cp->refgrdheight));
  tile->intmode = cp->tcp.intmode;
  tile->csty = cp->tcp.csty;
  tile->prg = cp->tcp.prg;
  tile->mctid = cp->tcp.mctid;
  tile->numlyrs = static_cast<int32_t>(cp->tcp.numlyrs);
  tile->lyrsizes = static_cast<uint32_t *>(zor_calloc(cp->tcp.numlyrs, sizeof(uint32_t)));
  tile->numtcmpts = static_cast<int32_t>(cp->numcmpts);
  tile->tcmpts = static_cast<jpc_enc_tcmpt_t *>(zor_calloc(cp->numcmpts, sizeof(jpc_enc_tcmpt_t)));
  if (!tile->lyrsizes || !tile->tcmpts) {
    jpc_enc_tile_destroy(tile);
    return nullptr;
  }
  for (int c = 0; c < tile->numtcmpts; ++c) {
    if (!tcmpt_create(&tile->tcmpts[c], cp, image, tile, c)) {
      jpc_enc_tile_destroy(tile);
      return nullptr;
    }
  }
  for (int c = 0; c < tile->numtcmpts; ++c) {
    tile->tcmpts[c].synweight =
        tile->mctid != JPC_MCT_NONE ? jpc_mct_getsynweight(tile->mctid, c) : JPC_FIX_ONE;
  }
  tile->pi = jpc_enc_pi_create(cp, tile);
  if (!tile->pi) {
    jpc_enc_tile_destroy(tile);
    return nullptr;
  }
  return tile;
}

void jpc_enc_tile_destroy(jpc_enc_tile_t *tile) {
  if (tile->tcmpts) {
    for (int c = 0; c < tile->numtcmpts; ++c) {
      tcmpt_destroy(&tile->tcmpts[c]);
    }
    zor_free(tile->tcmpts);
  }
  zor_free(tile->lyrsizes);
  if (tile->pi) {
    jpc_pi_destroy(tile->pi);
  }
  zor_free(tile);
}

void jpc_enc_dump(jpc_enc_t *enc) {
  const jpc_enc_tile_t *tile = enc->curtile;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    zor_eprintf("  tcmpt %5d %5d %5d %5d\n", zor_seq2d_xstart(tcmpt->data),
                zor_seq2d_ystart(tcmpt->data), zor_seq2d_xend(tcmpt->data),
                zor_seq2d_yend(tcmpt->data));
    for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
      const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[rl];
      zor_eprintf("    rlvl %5d %5d %5d %5d\n", static_cast<int>(rlvl->tlx),
                  static_cast<int>(rlvl->tly), static_cast<int>(rlvl->brx),
                  static_cast<int>(rlvl->bry));
      if (!rlvl->bands) {
        continue;
      }
      for (uint32_t b = 0; b < rlvl->numbands; ++b) {
        const jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) {
          continue;
        }
        zor_eprintf("      band %5d %5d %5d %5d\n", zor_seq2d_xstart(band->data),
                    zor_seq2d_ystart(band->data), zor_seq2d_xend(band->data),
                    zor_seq2d_yend(band->data));
        for (uint32_t p = 0; p < rlvl->numprcs; ++p) {
          const jpc_enc_prc_t *prc = &band->prcs[p];
          zor_eprintf("        prc %5d %5d %5d %5d (%5d %5d)\n", static_cast<int>(prc->tlx),
                      static_cast<int>(prc->tly), static_cast<int>(prc->brx),
                      static_cast<int>(prc->bry), static_cast<int>(prc->brx - prc->tlx),
                      static_cast<int>(prc->bry - prc->tly));
          if (!prc->cblks) {
            continue;
          }
          for (uint32_t k = 0; k < prc->numcblks; ++k) {
            const zor_matrix_t *d = prc->cblks[k].data;
            zor_eprintf("         cblk %5d %5d %5d %5d\n", zor_seq2d_xstart(d), zor_seq2d_ystart(d),
                        zor_seq2d_xend(d), zor_seq2d_yend(d));
          }
        }
      }
    }
  }
}
