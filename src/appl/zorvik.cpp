// zorvik: the transcoder. Reads one image in any registered format, optionally
// keeps one component or converts it to sRGB, and writes it in another format,
// passing option texts through to the decoder and the encoder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdio.h"
#include "zorvik/zor_chclrspc.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_getopt.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_tmr.h"
#include "zorvik/zor_version.h"

namespace {

// Capacity of each option-text buffer, not counting the terminator.
constexpr int OPTSMAX = 4096;

struct cmdopts_t {
  char *infile;
  int infmt;
  char *inopts;
  char inoptsbuf[OPTSMAX + 1];
  char *outfile;
  int outfmt;
  char *outopts;
  char outoptsbuf[OPTSMAX + 1];
  int verbose;
  int debug;
  int version;
  int cmptno;
  int srgb;
  int threads;  // --threads; -1 when not given
};

enum {
  CMDOPT_HELP = 0,
  CMDOPT_VERBOSE = 1,
  CMDOPT_INFILE = 2,
  CMDOPT_INFMT = 3,
  CMDOPT_INOPT = 4,
  CMDOPT_OUTFILE = 5,
  CMDOPT_OUTFMT = 6,
  CMDOPT_OUTOPT = 7,
  CMDOPT_VERSION = 8,
  CMDOPT_DEBUG = 9,
  CMDOPT_CMPTNO = 10,
  CMDOPT_SRGB = 11,
  CMDOPT_THREADS = 12
};

zor_opt_t cmdoptions[] = {{CMDOPT_HELP, "help", 0},
                          {CMDOPT_VERBOSE, "verbose", 0},
                          {CMDOPT_INFILE, "input", ZOR_OPT_HASARG},
                          {CMDOPT_INFILE, "f", ZOR_OPT_HASARG},
                          {CMDOPT_INFMT, "input-format", ZOR_OPT_HASARG},
                          {CMDOPT_INFMT, "t", ZOR_OPT_HASARG},
                          {CMDOPT_INOPT, "input-option", ZOR_OPT_HASARG},
                          {CMDOPT_INOPT, "o", ZOR_OPT_HASARG},
                          {CMDOPT_OUTFILE, "output", ZOR_OPT_HASARG},
                          {CMDOPT_OUTFILE, "F", ZOR_OPT_HASARG},
                          {CMDOPT_OUTFMT, "output-format", ZOR_OPT_HASARG},
                          {CMDOPT_OUTFMT, "T", ZOR_OPT_HASARG},
                          {CMDOPT_OUTOPT, "output-option", ZOR_OPT_HASARG},
                          {CMDOPT_OUTOPT, "O", ZOR_OPT_HASARG},
                          {CMDOPT_VERSION, "version", 0},
                          {CMDOPT_DEBUG, "debug-level", ZOR_OPT_HASARG},
                          {CMDOPT_CMPTNO, "cmptno", ZOR_OPT_HASARG},
                          {CMDOPT_SRGB, "force-srgb", 0},
                          {CMDOPT_SRGB, "S", 0},
                          {CMDOPT_THREADS, "threads", ZOR_OPT_HASARG},
                          {-1, nullptr, 0}};

const char *helpinfo[] = {
    "The following options are supported:\n",
    "    --help                  Print this help information and exit.\n",
    "    --version               Print version information and exit.\n",
    "    --verbose               Enable verbose mode.\n",
    "    --debug-level $lev      Set the debug level to $lev.\n",
    "    --input $file           Read the input image from the file named $file\n",
    "                            instead of standard input.\n",
    "    --input-format $fmt     Specify the format of the input image as $fmt.\n",
    "                            (See below for the list of supported formats.)\n",
    "    --input-option $opt     Provide the option $opt to the decoder.\n",
    "    --output $file          Write the output image to the file named $file\n",
    "                            instead of standard output.\n",
    "    --output-format $fmt    Specify the format of the output image as $fmt.\n",
    "                            (See below for the list of supported formats.)\n",
    "    --output-option $opt    Provide the option $opt to the encoder.\n",
    "    --force-srgb            Force conversion to the sRGB color space.\n",
    "    --threads $n            Code JPEG-2000 with $n threads (0: every core;\n",
    "                            default 1); the output does not depend on $n.\n",
    "Some of the above option names can be abbreviated as follows:\n",
    "    --input = -f, --input-format = -t, --input-option = -o,\n",
    "    --output = -F, --output-format = -T, --output-option = -O\n",
};

const char *cmdname = "";

[[noreturn]] void fail(const char *msg) {
  fprintf(stderr, "%s", msg);
  exit(1);
}

void cmdinfo() {
  fprintf(stderr, "Zorvik Transcoder (Version %s).\n", zor_getversion());
  fprintf(stderr,
          "Copyright (c) 2024-2026 the Zorvik authors;\n"
          "Copyright (c) 2025-2026 the Zorvik contributors,\n"
          "    as recorded in the project's history.\n"
          "All rights reserved.\n"
          "\n");
  fprintf(stderr,
          "For more information about Zorvik, see the project's web pages.\n"
          "To join the announcement or the discussion mailing list, follow the\n"
          "instructions given there.\n"
          "Please send bug reports to the Zorvik issue tracker.\n"
          "\n");
}

[[noreturn]] void badusage() {
  fprintf(stderr, "For more information on how to use this command, type:\n");
  fprintf(stderr, "    %s --help\n", cmdname);
  exit(1);
}

[[noreturn]] void cmdusage() {
  cmdinfo();
  fprintf(stderr, "usage: %s [options]\n", cmdname);
  for (const char *line : helpinfo) {
    fprintf(stderr, "%s", line);
  }
  fprintf(stderr, "The following formats are supported:\n");
  for (int id = 0;; ++id) {
    const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(id);
    if (!info) {
      break;
    }
    fprintf(stderr, "    %-5s    %s\n", info->name, info->desc);
  }
  exit(1);
}

// --threads takes a decimal count from 0 (every core) to 1024.
int parsethreads(const char *text) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (!*text || *end || errno || v < 0 || v > 1024 || !isdigit(static_cast<unsigned char>(*text))) {
    zor_eprintf("error: --threads %s: expected a thread count from 1 to 1024, or 0 for every core\n",
                text);
    badusage();
  }
  return static_cast<int>(v);
}

// --cmptno takes a decimal component number; which ones exist is known only
// once the image is decoded (keepcmpt).
int parsecmptno(const char *text) {
  char *end;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (end == text || *end || errno || v < 0 || v > INT_MAX) {
    zor_eprintf("error: --cmptno %s: expected a component number (0, 1, 2, ...)\n", text);
    badusage();
  }
  return static_cast<int>(v);
}

// Appends one codec option to buf (capacity OPTSMAX characters plus the
// terminator), one option per line; returns 1, leaving buf as it was, when it
// does not fit. A separator is counted before every option, the first too,
// so the text holds at most bufsize - 1 characters.
int addopt(char *buf, int bufsize, const char *s) {
  size_t n = strlen(buf);
  size_t m = strlen(s);
  if (n + m + 1 > static_cast<size_t>(bufsize)) {
    return 1;
  }
  if (n > 0) {
    buf[n++] = '\n';
  }
  memcpy(buf + n, s, m + 1);
  return 0;
}

cmdopts_t *cmdopts_parse(int argc, char **argv) {
  auto *cmdopts = static_cast<cmdopts_t *>(malloc(sizeof(cmdopts_t)));
  if (!cmdopts) {
    fail("error: insufficient memory\n");
  }
  cmdopts->infile = nullptr;
  cmdopts->infmt = -1;
  cmdopts->inopts = nullptr;
  cmdopts->inoptsbuf[0] = '\0';
  cmdopts->outfile = nullptr;
  cmdopts->outfmt = -1;
  cmdopts->outopts = nullptr;
  cmdopts->outoptsbuf[0] = '\0';
  cmdopts->verbose = 0;
  cmdopts->debug = 0;
  cmdopts->version = 0;
  cmdopts->cmptno = -1;
  cmdopts->srgb = 0;
  cmdopts->threads = -1;

  int c;
  while ((c = zor_getopt(argc, argv, cmdoptions)) != ZOR_GETOPT_EOF) {
    switch (c) {
      case CMDOPT_HELP:
        cmdusage();
      case CMDOPT_VERBOSE:
        cmdopts->verbose = 1;
        break;
      case CMDOPT_VERSION:
        cmdopts->version = 1;
        break;
      case CMDOPT_DEBUG:
        cmdopts->debug = atoi(zor_optarg);
        break;
      case CMDOPT_INFILE:
        cmdopts->infile = cmdio::isstd(zor_optarg) ? nullptr : zor_optarg;
        break;
      case CMDOPT_INFMT:
        cmdopts->infmt = zor_image_strtofmt(zor_optarg);
        if (cmdopts->infmt < 0) {
          fprintf(stderr, "warning: ignoring invalid input format %s\n", zor_optarg);
          cmdopts->infmt = -1;
        }
        break;
      // An option that does not fit is an error: the codec would otherwise
      // run without it, as if it had never been given.
      case CMDOPT_INOPT:
        if (addopt(cmdopts->inoptsbuf, OPTSMAX, zor_optarg)) {
          zor_eprintf("error: the decoder options (-o) exceed %d characters in all\n", OPTSMAX - 1);
          badusage();
        }
        cmdopts->inopts = cmdopts->inoptsbuf;
        break;
      case CMDOPT_OUTFILE:
        cmdopts->outfile = cmdio::isstd(zor_optarg) ? nullptr : zor_optarg;
        break;
      case CMDOPT_OUTFMT:
        cmdopts->outfmt = zor_image_strtofmt(zor_optarg);
        if (cmdopts->outfmt < 0) {
          fprintf(stderr, "error: invalid output format %s\n", zor_optarg);
          badusage();
        }
        break;
      case CMDOPT_OUTOPT:
        if (addopt(cmdopts->outoptsbuf, OPTSMAX, zor_optarg)) {
          zor_eprintf("error: the encoder options (-O) exceed %d characters in all\n", OPTSMAX - 1);
          badusage();
        }
        cmdopts->outopts = cmdopts->outoptsbuf;
        break;
      case CMDOPT_CMPTNO:
        cmdopts->cmptno = parsecmptno(zor_optarg);
        break;
      case CMDOPT_SRGB:
        cmdopts->srgb = 1;
        break;
      case CMDOPT_THREADS:
        cmdopts->threads = parsethreads(zor_optarg);
        break;
      default:
        badusage();
    }
  }

  while (zor_optind < argc) {
    fprintf(stderr, "warning: ignoring bogus command line argument %s\n", argv[zor_optind]);
    ++zor_optind;
  }

  if (cmdopts->version) {
    return cmdopts;
  }

  if (cmdopts->outfmt < 0 && cmdopts->outfile) {
    cmdopts->outfmt = zor_image_fmtfromname(cmdopts->outfile);
    if (cmdopts->outfmt < 0) {
      fprintf(stderr, "error: cannot guess image format from output file name\n");
    }
  }
  if (cmdopts->outfmt < 0) {
    fprintf(stderr, "error: no output format specified\n");
    badusage();
  }
  return cmdopts;
}

void cmdopts_destroy(cmdopts_t *cmdopts) {
  free(cmdopts);
}

// The output may not be the input file under any name: the conversion of a
// file into itself is refused rather than left to replace its own source.
// Devices and pipes are not files that can be replaced.
bool sameasinput(const char *infile, const char *outfile) {
  struct stat outst;
  if (!outfile || stat(outfile, &outst) != 0 || !S_ISREG(outst.st_mode)) {
    return false;
  }
  struct stat inst;
  int r = infile ? stat(infile, &inst) : fstat(0, &inst);
  return r == 0 && inst.st_dev == outst.st_dev && inst.st_ino == outst.st_ino;
}

// The options for a codec of format fmt with --threads in front, where the
// codec is a JPEG-2000 one (the others have no threads); an explicit
// threads option among the others comes later and so wins.
const char *withthreads(const cmdopts_t *cmdopts, int fmt, const char *opts, std::string *buf) {
  if (cmdopts->threads < 0) {
    return opts;
  }
  const zor_image_fmtinfo_t *jpc = zor_image_lookupfmtbyname("jpc");
  const zor_image_fmtinfo_t *jp2 = zor_image_lookupfmtbyname("jp2");
  if (!((jpc && fmt == jpc->id) || (jp2 && fmt == jp2->id))) {
    return opts;
  }
  *buf = "threads=" + std::to_string(cmdopts->threads);
  if (opts) {
    *buf += std::string("\n") + opts;
  }
  return buf->c_str();
}

// The decoder's options. A MIF image names further files to read: they are
// looked for beside the MIF file (in the current directory for standard
// input), and none of them may be the file that the output replaces. The
// options of a MIF decode are built in *buf.
const char *decodeopts(const cmdopts_t *cmdopts, std::string *buf) {
  const zor_image_fmtinfo_t *mif = zor_image_lookupfmtbyname("mif");
  if (!mif || cmdopts->infmt != mif->id) {
    return cmdopts->inopts;
  }
  std::string &opts = *buf;
  opts = cmdopts->inopts ? cmdopts->inopts : "";
  opts += cmdio::mifdiropt(cmdopts->infmt, cmdopts->infile);
  struct stat st;
  if (cmdopts->outfile && stat(cmdopts->outfile, &st) == 0 && S_ISREG(st.st_mode)) {
    opts += "\n_output=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
            std::to_string(static_cast<unsigned long long>(st.st_ino));
  }
  return opts.c_str();
}

// The input, named or standard input; on failure the reason, then the
// transcoder's own message.
void openinput(const cmdopts_t *cmdopts, cmdio::input_t *in) {
  if (cmdio::openin(cmdopts->infile, in)) {
    if (cmdopts->infile) {
      zor_eprintf("error: cannot open input image file %s\n", cmdopts->infile);
    } else {
      zor_eprintf("error: cannot open standard input\n");
    }
    exit(1);
  }
}

// The output, named (written through a temporary that replaces the file only
// once it is complete) or standard output.
void openoutput(const cmdopts_t *cmdopts, cmdio::output_t *out) {
  if (sameasinput(cmdopts->infile, cmdopts->outfile)) {
    zor_eprintf("error: input and output are the same file %s\n", cmdopts->outfile);
    exit(1);
  }
  if (cmdio::openout(cmdopts->outfile, out)) {
    if (cmdopts->outfile) {
      zor_eprintf("error: cannot open output image file %s\n", cmdopts->outfile);
    } else {
      zor_eprintf("error: cannot open standard output\n");
    }
    exit(1);
  }
}

// Keeps only component cmptno; a number the image does not have is an error.
void keepcmpt(zor_image_t *image, int cmptno) {
  const int numcmpts = zor_image_numcmpts(image);
  if (cmptno >= numcmpts) {
    if (numcmpts > 0) {
      zor_eprintf("error: --cmptno %d: the image has components 0 to %d\n", cmptno, numcmpts - 1);
    } else {
      zor_eprintf("error: --cmptno %d: the image has no components\n", cmptno);
    }
    exit(1);
  }
  for (int i = numcmpts - 1; i >= 0; --i) {
    if (i != cmptno) {
      zor_image_delcmpt(image, i);
    }
  }
  // One channel of a colour image, or an extra channel of a grey one, is
  // no longer in that colour space: label it as generic grey, so that
  // grey-only formats (PGX) can hold it.
  bool grey = zor_clrspc_fam(zor_image_clrspc(image)) == ZOR_CLRSPC_FAM_GRAY &&
              zor_image_cmpttype(image, 0) == ZOR_IMAGE_CT_GRAY_Y;
  if (numcmpts > 1 && !grey) {
    zor_image_setclrspc(image, ZOR_CLRSPC_GENGRAY);
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_GRAY_Y);
    zor_image_setcmprof(image, nullptr);
  }
}

// ---- colour spaces the output format can hold ----

const char *clrspcname(int clrspc) {
  switch (clrspc) {
    case ZOR_CLRSPC_SRGB:
      return "sRGB";
    case ZOR_CLRSPC_SGRAY:
      return "sGray";
    case ZOR_CLRSPC_SYCBCR:
      return "sYCC";
    case ZOR_CLRSPC_GENRGB:
      return "generic RGB";
    case ZOR_CLRSPC_GENGRAY:
      return "generic grey";
    case ZOR_CLRSPC_GENYCBCR:
      return "generic YCbCr";
    case ZOR_CLRSPC_CIELAB:
      return "CIE Lab";
    case ZOR_CLRSPC_CIEXYZ:
      return "CIE XYZ";
    default:
      return zor_clrspc_isunknown(clrspc) ? "unknown" : "unnamed";
  }
}

// Whether the encoder of the format named fmt takes an image of colour
// space clrspc (with a profile or not). The code stream and MIF carry no
// colour space and take any; so does a format this table does not know.
bool fmtholds(const char *fmt, int clrspc, bool profiled) {
  const int fam = zor_clrspc_fam(clrspc);
  const bool grey = fam == ZOR_CLRSPC_FAM_GRAY;
  const bool rgb = fam == ZOR_CLRSPC_FAM_RGB;
  const bool ycc = fam == ZOR_CLRSPC_FAM_YCBCR;
  if (!strcmp(fmt, "pnm") || !strcmp(fmt, "bmp") || !strcmp(fmt, "ras")) {
    return grey || rgb;
  }
  if (!strcmp(fmt, "jpg")) {
    return grey || rgb || ycc;
  }
  if (!strcmp(fmt, "pgx")) {
    return grey;
  }
  if (!strcmp(fmt, "jp2")) {
    // Enumerated spaces, or any other of these families through its
    // profile written as ICC data.
    return clrspc == ZOR_CLRSPC_SGRAY || clrspc == ZOR_CLRSPC_SRGB || clrspc == ZOR_CLRSPC_SYCBCR ||
           ((grey || rgb || ycc) && profiled);
  }
  return true;
}

// True when components 0 to n - 1 share one grid.
bool onegrid(const zor_image_t *image, int n) {
  for (int c = 1; c < n; ++c) {
    if (zor_image_cmpttlx(image, c) != zor_image_cmpttlx(image, 0) ||
        zor_image_cmpttly(image, c) != zor_image_cmpttly(image, 0) ||
        zor_image_cmpthstep(image, c) != zor_image_cmpthstep(image, 0) ||
        zor_image_cmptvstep(image, c) != zor_image_cmptvstep(image, 0) ||
        zor_image_cmptwidth(image, c) != zor_image_cmptwidth(image, 0) ||
        zor_image_cmptheight(image, c) != zor_image_cmptheight(image, 0)) {
      return false;
    }
  }
  return true;
}

// When the output format cannot hold the image's colour space, the image is
// brought into one it can hold instead of failing in the encoder (which
// stays strict): an image with a colour profile is converted to sRGB, as
// -S does; one without a profile whose components can only be colour
// channels in order (three on one grid, or one) is labelled RGB or grey,
// with a warning, since nothing says what its samples mean. Anything else
// is left to the encoder to refuse. Returns the image to encode.
zor_image_t *fitclrspc(zor_image_t *image, int outfmt, bool verbose) {
  const char *fmt = zor_image_fmttostr(outfmt);
  const int clrspc = zor_image_clrspc(image);
  const bool profiled = zor_image_cmprof(image) != nullptr;
  if (!fmt || fmtholds(fmt, clrspc, profiled)) {
    return image;
  }
  if (profiled) {
    if (!fmtholds(fmt, ZOR_CLRSPC_SRGB, true)) {
      return image;
    }
    if (verbose) {
      zor_eprintf("converting from %s to sRGB: the %s format cannot hold %s\n", clrspcname(clrspc),
                  fmt, clrspcname(clrspc));
    }
    zor_cmprof_t *outprof = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
    if (!outprof) {
      fail("cannot create sRGB profile\n");
    }
    zor_image_t *converted = zor_image_chclrspc(image, outprof, 0);
    zor_cmprof_destroy(outprof);
    if (!converted) {
      zor_eprintf(
          "error: the %s format cannot hold %s, and the image cannot be converted to sRGB\n", fmt,
          clrspcname(clrspc));
      exit(1);
    }
    zor_image_destroy(image);
    return converted;
  }
  const int numcmpts = zor_image_numcmpts(image);
  const int target = numcmpts == 3 && onegrid(image, 3) ? ZOR_CLRSPC_SRGB
                     : numcmpts == 1                    ? ZOR_CLRSPC_SGRAY
                                                        : 0;
  if (!target || !fmtholds(fmt, target, false)) {
    return image;
  }
  zor_eprintf("warning: the %s format cannot hold the %s colour space; the %s written as %s\n", fmt,
              clrspcname(clrspc), numcmpts == 3 ? "three components are" : "component is",
              target == ZOR_CLRSPC_SRGB ? "RGB" : "grey");
  zor_image_setclrspc(image, target);
  for (int c = 0; c < numcmpts; ++c) {
    zor_image_setcmpttype(image, c, ZOR_IMAGE_CT_COLOR(c));
  }
  return image;
}

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  cmdname = slash ? slash + 1 : argv[0];

  zor_init();
  cmdopts_t *cmdopts = cmdopts_parse(argc, argv);

  if (cmdopts->version) {
    printf("%s\n", zor_getversion());
    fprintf(stderr, "libzorvik %s\n", zor_getversion());
    exit(cmdio::closestdout() ? 1 : 0);
  }

  zor_setdbglevel(cmdopts->debug);
  if (cmdopts->verbose) {
    cmdinfo();
  }

  cmdio::input_t input;
  openinput(cmdopts, &input);
  zor_stream_t *in = input.stream;
  cmdio::output_t output;
  openoutput(cmdopts, &output);

  if (cmdopts->infmt < 0) {
    cmdopts->infmt = zor_image_getfmt(in);
    if (cmdopts->infmt < 0) {
      cmdio::readfailed(input);
      fail("error: input image has unknown format\n");
    }
  }

  zor_tmr_t dectmr;
  zor_tmr_start(&dectmr);
  std::string inopts, inthreads;
  zor_image_t *image = zor_image_decode(
      in, cmdopts->infmt,
      withthreads(cmdopts, cmdopts->infmt, decodeopts(cmdopts, &inopts), &inthreads));
  if (!image) {
    cmdio::readfailed(input);
    fail("error: cannot load image data\n");
  }
  zor_tmr_stop(&dectmr);
  double dectime = zor_tmr_get(&dectmr);

  if (cmdopts->cmptno >= 0) {
    keepcmpt(image, cmdopts->cmptno);
  }

  if (cmdopts->srgb) {
    zor_eprintf("forcing conversion to sRGB\n");
    zor_cmprof_t *outprof = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
    if (!outprof) {
      fail("cannot create sRGB profile\n");
    }
    zor_image_t *converted = zor_image_chclrspc(image, outprof, 0);
    if (!converted) {
      fail("cannot convert to sRGB\n");
    }
    zor_image_destroy(image);
    zor_cmprof_destroy(outprof);
    image = converted;
  }

  image = fitclrspc(image, cmdopts->outfmt, cmdopts->verbose != 0);

  zor_tmr_t enctmr;
  zor_tmr_start(&enctmr);
  std::string outthreads;
  if (zor_image_encode(image, output.stream, cmdopts->outfmt,
                       withthreads(cmdopts, cmdopts->outfmt, cmdopts->outopts, &outthreads))) {
    cmdio::encodefailed(output);
    fail("error: cannot encode image\n");
  }
  // A short write anywhere leaves the stream's error flag set even when the
  // encoder did not notice it; the output takes the file's place only once
  // it is complete.
  int committed = cmdio::commit(&output);
  zor_tmr_stop(&enctmr);
  double enctime = zor_tmr_get(&enctmr);
  if (committed) {
    fail("error: cannot encode image\n");
  }

  if (cmdopts->verbose) {
    fprintf(stderr, "decoding time = %f\n", dectime);
    fprintf(stderr, "encoding time = %f\n", enctime);
  }

  zor_stream_close(in);
  cmdopts_destroy(cmdopts);
  zor_image_destroy(image);
  zor_image_clearfmts();
  return 0;
}
