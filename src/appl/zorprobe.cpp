// zorprobe: decodes one image and prints a one-line summary for scripts:
// format, component count, geometry of component 0 and raw size. JPEG-2000
// code streams and JP2 files are described from their headers where these
// tell the decoded image, so that neither the tile data nor their damage
// matters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmdio.h"
#include "zorvik/zor_getopt.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_version.h"
#include "zorvik/zorvik.h"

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

// The interface's reader takes its input from the stream already opened.
ptrdiff_t read_stream(void *user, void *buf, size_t size) {
  const int32_t n = static_cast<int32_t>(size < INT32_MAX ? size : INT32_MAX);
  const int32_t r = zor_stream_read(static_cast<zor_stream_t *>(user), buf, n);
  if (r < n && zor_stream_error(static_cast<zor_stream_t *>(user))) {
    return -1;
  }
  return r;
}

// Prints the line for a JPEG-2000 input through the interface's header
// reader (which decodes only where the headers leave the image open:
// palettes, channel definitions, ICC profiles); 0 or 1 (with the reader's
// message).
int probe_jpeg2000(zor_stream_t *in, zor_format format) {
  zor_decoder *dec = nullptr;
  if (zor_decoder_create(nullptr, &dec) != ZOR_STATUS_OK) {
    return 1;
  }
  zor_info info;
  info.size = sizeof info;
  int ret = 1;
  if (zor_decoder_open_callback(dec, read_stream, in, format) == ZOR_STATUS_OK &&
      zor_decoder_read_header(dec, &info) == ZOR_STATUS_OK && info.num_components >= 1) {
    // As zor_image_rawsize counts: whole bytes per component, saturated.
    uint64_t raw = 0;
    for (int i = 0; i < info.num_components; ++i) {
      const zor_component_info &c = info.components[i];
      raw += (uint64_t{c.width} * c.height * static_cast<uint64_t>(c.precision) + 7) / 8;
    }
    raw = raw > UINT32_MAX ? UINT32_MAX : raw;
    printf("%s %d %u %u %d %ld\n", info.format_name ? info.format_name : "",
           info.num_components, info.components[0].width, info.components[0].height,
           info.components[0].precision, static_cast<long>(raw));
    ret = 0;
  }
  zor_decoder_destroy(dec);
  return ret;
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
  const char *name = fmtid >= 0 ? zor_image_fmttostr(fmtid) : nullptr;
  const std::string fmt = name ? name : "";
  if (fmt == "jpc" || fmt == "jp2") {
    const int ret = probe_jpeg2000(in, fmt == "jpc" ? ZOR_FORMAT_JPC : ZOR_FORMAT_JP2);
    zor_stream_close(in);
    if (ret) {
      fprintf(stderr, "cannot load image\n");
      exit(1);
    }
    zor_image_clearfmts();
    return cmdio::closestdout() ? 1 : 0;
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
