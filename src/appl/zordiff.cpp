// zordiff: compares a reconstructed image with its reference, component by
// component, under one distortion metric, and can write a false-colour
// difference image.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cmdio.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_getopt.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_tvp.h"
#include "zorvik/zor_version.h"

namespace {

// metricid_none stands for a run without -m, which prints no values. The real metrics have
// positive ids, so none of them can be mistaken for the -1 that ends metrictab.
enum {
  metricid_none = 0,
  metricid_equal = 1,
  metricid_psnr = 2,
  metricid_mse = 3,
  metricid_rmse = 4,
  metricid_pae = 5,
  metricid_mae = 6
};

// Maps the argument of -m to a metric id. The entry with id -1 ends the table, and main takes a
// negative id to mean an unknown name.
zor_taginfo_t metrictab[] = {{metricid_mse, "mse"},
                             {metricid_pae, "pae"},
                             {metricid_rmse, "rmse"},
                             {metricid_psnr, "psnr"},
                             {metricid_mae, "mae"},
                             {metricid_equal, "equal"},
                             {-1, nullptr}};

enum {
  OPT_HELP,
  OPT_VERSION,
  OPT_VERBOSE,
  OPT_ORIG,
  OPT_RECON,
  OPT_METRIC,
  OPT_MAXONLY,
  OPT_MINONLY,
  OPT_DIFFIMAGE
};

// "f" and "F" differ only in case: the small letter names the reference, the capital the image
// compared with it. The ids are the case labels in main's option switch.
zor_opt_t opts[] = {{OPT_HELP, "help", 0},
                    {OPT_VERSION, "version", 0},
                    {OPT_VERBOSE, "verbose", 0},
                    {OPT_ORIG, "f", ZOR_OPT_HASARG},
                    {OPT_RECON, "F", ZOR_OPT_HASARG},
                    {OPT_METRIC, "m", ZOR_OPT_HASARG},
                    {OPT_MAXONLY, "max", 0},
                    {OPT_MINONLY, "min", 0},
                    {OPT_DIFFIMAGE, "d", ZOR_OPT_HASARG},
                    {-1, nullptr, 0}};

// Set from argv[0] at the start of main, before an option can lead to usage().
const char *cmdname = "";

void cmdinfo() {
  fprintf(stderr, "Image Comparison Utility (Version %s).\n", zor_getversion());
  fprintf(stderr,
          "Copyright (c) 2024-2026 the Zorvik authors.\n"
          "All rights reserved.\n");
}

[[noreturn]] void usage() {
  cmdinfo();
  fprintf(stderr, "usage:\n");
  fprintf(stderr, "%s ", cmdname);
  fprintf(stderr, "-f reference_image_file -F other_image_file [-m metric]\n");
  fprintf(stderr,
          "The metric argument may assume one of the following values:\n"
          "    psnr .... peak signal to noise ratio\n"
          "    mse ..... mean squared error\n"
          "    rmse .... root mean squared error\n"
          "    pae ..... peak absolute error\n"
          "    mae ..... mean absolute error\n"
          "    equal ... equality (boolean)\n");
  exit(1);
}

// The text must bring its own newline. Leaving through exit() runs the handler that cmdio
// registers, so a failure while a difference file is being written also removes its temporary.
[[noreturn]] void fail(const char *msg) {
  fprintf(stderr, "%s", msg);
  exit(1);
}

// The largest |y - x| over the component.
double pae(zor_matrix_t *x, zor_matrix_t *y) {
  // The subtraction is done in 64 bits, so two 32-bit samples of opposite sign cannot overflow it.
  // Both matrices are walked by the size of x; main has already checked that the components match
  // in size.
  int64_t best = 0;
  int rows = zor_matrix_numrows(x);
  int cols = zor_matrix_numcols(x);
  for (int i = 0; i < rows; ++i) {
    const zor_seqent_t *xr = zor_matrix_getref(x, i, 0);
    const zor_seqent_t *yr = zor_matrix_getref(y, i, 0);
    for (int j = 0; j < cols; ++j) {
      int64_t d = static_cast<int64_t>(yr[j]) - xr[j];
      if (d < 0) d = -d;
      if (d > best) best = d;
    }
  }
  return static_cast<double>(best);
}

// Mean of |y - x| raised to n (1 or 2).
double msen(zor_matrix_t *x, zor_matrix_t *y, int n) {
  int rows = zor_matrix_numrows(x);
  int cols = zor_matrix_numcols(x);
  double sum = 0.0;
  for (int i = 0; i < rows; ++i) {
    const zor_seqent_t *xr = zor_matrix_getref(x, i, 0);
    const zor_seqent_t *yr = zor_matrix_getref(y, i, 0);
    for (int j = 0; j < cols; ++j) {
      double d = static_cast<double>(yr[j]) - static_cast<double>(xr[j]);
      // For differences of 3 and -1, n = 2 gives (9 + 1) / 2 = 5 and n = 1 gives (3 + 1) / 2 = 2.
      sum += (n == 2) ? d * d : std::fabs(d);
    }
  }
  // The sample count is multiplied as doubles, since rows * cols could overflow an int for a large
  // component.
  return sum / (static_cast<double>(rows) * static_cast<double>(cols));
}

double psnr(zor_matrix_t *x, zor_matrix_t *y, int prec) {
  double mse = msen(x, y, 2);
  // Identical components have no error to divide by, so the ratio is reported as infinite.
  if (mse == 0.0) {
    return INFINITY;
  }
  // The peak is the largest unsigned value of prec bits: 255 for 8 bits. With a mean squared error
  // of 1 the result is 20 * log10(255), about 48.13 dB.
  double peak = std::ldexp(1.0, prec) - 1.0;
  return 20.0 * std::log10(peak / std::sqrt(mse));
}

// Turns the metric id into one number for a component. All metrics but psnr measure error, so they
// grow as the images drift apart, while psnr falls.
double getdistortion(zor_matrix_t *orig, zor_matrix_t *recon, int prec, int metric) {
  switch (metric) {
    case metricid_pae:
      return pae(orig, recon);
    case metricid_mse:
      return msen(orig, recon, 2);
    case metricid_rmse:
      return std::sqrt(msen(orig, recon, 2));
    case metricid_mae:
      return msen(orig, recon, 1);
    case metricid_equal:
      // As a distance, 0 means equal and 1 means different, so with -max a single differing
      // component makes the whole result 1.
      return pae(orig, recon) == 0.0 ? 0.0 : 1.0;
    case metricid_psnr:
    default:
      return psnr(orig, recon, prec);
  }
}

// Red where the reference is larger, green where it is smaller, the value
// itself (low 8 bits) where both agree.
zor_image_t *makediffimage(zor_matrix_t *orig, zor_matrix_t *recon) {
  int rows = zor_matrix_numrows(orig);
  int cols = zor_matrix_numcols(orig);
  zor_image_cmptparm_t parms[3];
  // All three components share the size of the compared one and hold 8 unsigned bits, whatever its
  // precision is.
  for (auto &p : parms) {
    p.tlx = 0;
    p.tly = 0;
    p.hstep = 1;
    p.vstep = 1;
    p.width = cols;
    p.height = rows;
    p.prec = 8;
    p.sgnd = 0;
  }
  zor_image_t *diff = zor_image_create(3, parms, ZOR_CLRSPC_SRGB);
  if (!diff) {
    return nullptr;
  }
  zor_image_setcmpttype(diff, 0, ZOR_IMAGE_CT_RGB_R);
  zor_image_setcmpttype(diff, 1, ZOR_IMAGE_CT_RGB_G);
  zor_image_setcmpttype(diff, 2, ZOR_IMAGE_CT_RGB_B);
  // The pointers start as null so that the cleanup below can tell which rows were made if a
  // creation fails.
  zor_matrix_t *rgb[3] = {};
  bool ok = true;
  for (auto &m : rgb) {
    m = zor_matrix_create(1, cols);
    ok = ok && m;
  }
  // The three one-row matrices are refilled for each image row, which keeps the extra memory to
  // three rows. A failed creation or write clears ok and ends the loop.
  for (int i = 0; ok && i < rows; ++i) {
    const zor_seqent_t *xr = zor_matrix_getref(orig, i, 0);
    const zor_seqent_t *yr = zor_matrix_getref(recon, i, 0);
    zor_seqent_t *r = zor_matrix_getref(rgb[0], 0, 0);
    zor_seqent_t *g = zor_matrix_getref(rgb[1], 0, 0);
    zor_seqent_t *b = zor_matrix_getref(rgb[2], 0, 0);
    for (int j = 0; j < cols; ++j) {
      if (xr[j] > yr[j]) {
        r[j] = 255;
        g[j] = 0;
        b[j] = 0;
      } else if (xr[j] < yr[j]) {
        r[j] = 0;
        g[j] = 255;
        b[j] = 0;
      } else {
        // Equal samples come out grey. Those above 255 wrap: 300 & 0xff is 44.
        r[j] = g[j] = b[j] = xr[j] & 0xff;
      }
    }
    for (int c = 0; ok && c < 3; ++c) {
      ok = zor_image_writecmpt(diff, c, 0, i, cols, 1, rgb[c]) == 0;
    }
  }
  // The rows are released on success and failure alike; the image is given up only on failure.
  for (auto *m : rgb) {
    if (m) zor_matrix_destroy(m);
  }
  if (!ok) {
    zor_image_destroy(diff);
    return nullptr;
  }
  return diff;
}

void printvalue(double d, int metric) {
  // These two metrics yield whole numbers, so they print without decimals. The others print six,
  // and an infinite psnr prints as "inf".
  if (metric == metricid_pae || metric == metricid_equal) {
    printf("%ld\n", static_cast<long>(std::ceil(d)));
  } else {
    printf("%f\n", d);
  }
}

void openimage(const char *path, cmdio::input_t *in) {
  if (cmdio::openin(path, in)) {
    // openin has already printed the system's reason; this adds the program's own message.
    fprintf(stderr, "cannot open %s\n", in->label.c_str());
    exit(1);
  }
}

zor_image_t *loadimage(const cmdio::input_t &in, const char *failmsg) {
  const int fmtid = zor_image_getfmt(in.stream);
  // The label serves as the file name here. For standard input it is "standard input", which has
  // no slash and so yields no directory option. This local opts hides the option table of the same
  // name.
  const std::string opts = cmdio::mifdiropt(fmtid, in.label.c_str());
  zor_image_t *image = zor_image_decode(in.stream, fmtid, opts.empty() ? nullptr : opts.c_str());
  if (!image) {
    // Adds the system's reason if reading failed; for data that is merely malformed only failmsg
    // is printed.
    cmdio::readfailed(in);
    fail(failmsg);
  }
  return image;
}

// The difference image of the last component compared, which is what a
// difference file ends up holding; it replaces the file only when complete.
void savediff(const char *path, zor_matrix_t *origdata, zor_matrix_t *recondata) {
  // Metrics printed so far come first when both go to standard output.
  fflush(stdout);
  // The stream made by openout points at the watch inside out, so out must stay in place until
  // commit has closed the stream.
  cmdio::output_t out;
  if (cmdio::openout(path, &out)) {
    fail("cannot open diff stream\n");
  }
  zor_image_t *diff = makediffimage(origdata, recondata);
  if (!diff) {
    fail("cannot make diff image\n");
  }
  if (zor_image_encode(diff, out.stream, zor_image_strtofmt("pnm"), nullptr)) {
    cmdio::encodefailed(out);
    fail("cannot save\n");
  }
  // The target is replaced only here, after the encoder has succeeded. commit also closes the
  // stream, so nothing may use it afterwards.
  if (cmdio::commit(&out)) {
    fail("cannot save\n");
  }
  zor_image_destroy(diff);
}

}  // namespace

int main(int argc, char **argv) {
  zor_init();
  cmdname = argv[0];

  const char *origpath = nullptr;
  const char *reconpath = nullptr;
  const char *metricname = nullptr;
  const char *diffpath = nullptr;
  bool maxonly = false;
  bool minonly = false;
  bool verbose = false;
  int id;
  while ((id = zor_getopt(argc, argv, opts)) != ZOR_GETOPT_EOF) {
    switch (id) {
      case OPT_VERSION:
        printf("%s\n", zor_getversion());
        // Even the version text counts as output: if it cannot be delivered the exit status is 1.
        exit(cmdio::closestdout() ? 1 : 0);
      case OPT_VERBOSE:
        verbose = true;
        break;
      case OPT_ORIG:
        origpath = zor_optarg;
        break;
      case OPT_RECON:
        reconpath = zor_optarg;
        break;
      case OPT_METRIC:
        metricname = zor_optarg;
        break;
      case OPT_MAXONLY:
        maxonly = true;
        break;
      case OPT_MINONLY:
        minonly = true;
        break;
      case OPT_DIFFIMAGE:
        diffpath = zor_optarg;
        break;
      case OPT_HELP:
      default:
        usage();
    }
  }
  if (verbose) {
    // The banner goes to standard error, so the values on standard output stay easy to parse.
    cmdinfo();
  }
  if (!origpath || !reconpath) {
    usage();
  }
  // Without -m the images are still loaded and checked for matching shape, and -d still works;
  // only the values are left out.
  int metric = metricid_none;
  if (metricname) {
    metric = zor_taginfo_nonull(zor_taginfos_lookup(metrictab, metricname))->id;
    if (metric < 0) {
      usage();
    }
  }

  // "-" is standard input, which holds one image.
  if (cmdio::isstd(origpath) && cmdio::isstd(reconpath)) {
    fail("error: -f and -F cannot both be standard input\n");
  }
  // Each stream keeps a pointer to the watch inside its input_t, so these two must not be moved or
  // copied from while their streams are open. Their labels serve the error messages further down.
  cmdio::input_t origin;
  cmdio::input_t reconin;
  openimage(origpath, &origin);
  openimage(reconpath, &reconin);
  zor_image_t *orig = loadimage(origin, "cannot load original image\n");
  zor_image_t *recon = loadimage(reconin, "cannot load reconstructed image\n");
  zor_stream_close(origin.stream);
  zor_stream_close(reconin.stream);
  int numcmpts = zor_image_numcmpts(orig);
  if (numcmpts != zor_image_numcmpts(recon)) {
    zor_eprintf("error: %s has %d components, %s has %d\n", origin.label.c_str(), numcmpts,
                reconin.label.c_str(), zor_image_numcmpts(recon));
    fail("number of components differ\n");
  }

  // Starting from infinity rather than the largest finite value keeps an
  // all-identical result (psnr of inf) from being reported as a number.
  double maxdist = 0.0;
  double mindist = INFINITY;
  for (int i = 0; i < numcmpts; ++i) {
    int width = zor_image_cmptwidth(orig, i);
    int height = zor_image_cmptheight(orig, i);
    // Size is checked for each component, because components of one image may differ in size. The
    // metrics and the difference image rely on this check, as they take their bounds from the
    // reference alone.
    if (width != zor_image_cmptwidth(recon, i) || height != zor_image_cmptheight(recon, i)) {
      zor_eprintf("error: component %d is %d x %d in %s but %d x %d in %s\n", i, width, height,
                  origin.label.c_str(), zor_image_cmptwidth(recon, i),
                  zor_image_cmptheight(recon, i), reconin.label.c_str());
      fail("image dimensions differ\n");
    }
    int prec = zor_image_cmptprec(orig, i);
    // psnr derives its peak from a single precision, so both components must share it.
    if (prec != zor_image_cmptprec(recon, i)) {
      zor_eprintf("error: component %d has %d bits in %s but %d in %s\n", i, prec,
                  origin.label.c_str(), zor_image_cmptprec(recon, i), reconin.label.c_str());
      fail("precisions differ\n");
    }
    // Matrices take rows first, while zor_image_readcmpt takes the width before the height.
    zor_matrix_t *origdata = zor_matrix_create(height, width);
    zor_matrix_t *recondata = zor_matrix_create(height, width);
    if (!origdata || !recondata) {
      fail("internal error\n");
    }
    if (zor_image_readcmpt(orig, i, 0, 0, width, height, origdata) ||
        zor_image_readcmpt(recon, i, 0, 0, width, height, recondata)) {
      fail("cannot read component data\n");
    }
    if (diffpath && i == numcmpts - 1) {
      savediff(diffpath, origdata, recondata);
    }
    if (metric != metricid_none) {
      double d = getdistortion(origdata, recondata, prec, metric);
      if (d > maxdist) maxdist = d;
      if (d < mindist) mindist = d;
      // Without -max or -min each component gets its own line as it is compared; with either, one
      // line follows the loop.
      if (!maxonly && !minonly) {
        printvalue(d, metric);
      }
    }
    zor_matrix_destroy(origdata);
    zor_matrix_destroy(recondata);
  }
  if (metric != metricid_none && (maxonly || minonly)) {
    // If both options are given, the maximum is printed. For psnr values of 40 and 35, -max prints
    // 40 and -min prints 35, the worse component.
    printvalue(maxonly ? maxdist : mindist, metric);
  }

  zor_image_destroy(orig);
  zor_image_destroy(recon);
  zor_image_clearfmts();
  // The numbers are the program's result: failing to deliver them fails.
  return cmdio::closestdout() ? 1 : 0;
}
