// zorprobe: decodes one image and prints a one-line summary for scripts:
// format, component count, geometry of component 0 and raw size.
#include <cstdio>
#include <cstdlib>

#include "cmdio.h"
#include "zorvik/zor_getopt.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_version.h"

namespace {

enum { OPT_HELP, OPT_VERSION, OPT_VERBOSE, OPT_INFILE };

zor_opt_t opts[] = {{OPT_HELP, "help", 0},
                    {OPT_VERSION, "version", 0},
                    {OPT_VERBOSE, "verbose", 0},
                    {OPT_INFILE, "f", ZOR_OPT_HASARG},
                    {-1, nullptr, 0}};

const char *cmdname = "";

void cmdinfo() {
  fprintf(stderr, "Image Information Utility (Version %s).\n", zor_getversion());
  fprintf(stderr,
          "Copyright (c) 2024-2026 the Zorvik authors.\n"
          "All rights reserved.\n");
}

[[noreturn]] void usage() {
  cmdinfo();
  fprintf(stderr, "usage:\n");
  fprintf(stderr, "%s ", cmdname);
  fprintf(stderr, "[-f image_file]\n");
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  zor_init();
  cmdname = argv[0];

  const char *infile = nullptr;
  int id;
  while ((id = zor_getopt(argc, argv, opts)) != ZOR_GETOPT_EOF) {
    switch (id) {
      case OPT_VERSION:
        printf("%s\n", zor_getversion());
        exit(cmdio::closestdout() ? 1 : 0);
      case OPT_VERBOSE:
        break;
      case OPT_INFILE:
        infile = zor_optarg;
        break;
      case OPT_HELP:
      default:
        usage();
    }
  }

  // "-" names standard input too.
  if (cmdio::isstd(infile)) {
    infile = nullptr;
  }
  cmdio::input_t input;
  if (cmdio::openin(infile, &input)) {
    if (infile) {
      fprintf(stderr, "cannot open input image file %s\n", infile);
    } else {
      fprintf(stderr, "cannot open standard input\n");
    }
    exit(1);
  }
  zor_stream_t *in = input.stream;
  int fmtid = zor_image_getfmt(in);
  if (fmtid < 0) {
    cmdio::readfailed(input);
    fprintf(stderr, "unknown image format\n");
  }
  const std::string opts = cmdio::mifdiropt(fmtid, infile);
  zor_image_t *image = zor_image_decode(in, fmtid, opts.empty() ? nullptr : opts.c_str());
  // Component 0 is what the line describes; an image without one has
  // nothing to report.
  if (!image || zor_image_numcmpts(image) < 1) {
    if (fmtid >= 0) {
      cmdio::readfailed(input);
    }
    fprintf(stderr, "cannot load image\n");
    exit(1);
  }
  zor_stream_close(in);

  const char *fmtname = zor_image_fmttostr(fmtid);
  printf("%s %d %d %d %d %ld\n", fmtname ? fmtname : "", zor_image_numcmpts(image),
         zor_image_cmptwidth(image, 0), zor_image_cmptheight(image, 0),
         zor_image_cmptprec(image, 0), static_cast<long>(zor_image_rawsize(image)));
  zor_image_destroy(image);
  zor_image_clearfmts();
  // The line is the program's whole result: failing to deliver it fails.
  return cmdio::closestdout() ? 1 : 0;
}
