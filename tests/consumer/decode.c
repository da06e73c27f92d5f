/* An application of libzorvik, in C99: reads an image file into memory,
   decodes it and checks its size and every sample against the pattern that
   scripts/consumer-test wrote: sample c of pixel (x, y) is
   (3x + 7y + 50c) mod 256.

   usage: decode FILE WIDTH HEIGHT */
#include <stdio.h>
#include <stdlib.h>

#include <zorvik/zorvik.h>

/* Returns 1 so that main can report a library failure and set its exit status in one statement; 2
   is kept for wrong usage. */
static int fail(const char *what, zor_status status) {
  fprintf(stderr, "decode: %s: %s\n", what, zor_status_str(status));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: decode FILE WIDTH HEIGHT\n");
    return 2;
  }
  const unsigned long width = strtoul(argv[2], NULL, 10);
  const unsigned long height = strtoul(argv[3], NULL, 10);
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  size_t len = 0, cap = 1 << 16;
  unsigned char *data = malloc(cap);
  size_t got;
  /* The buffer grows as soon as it is full, so cap - len is above 0 at each read and a result of 0
     means end of file or a read error. A file of 65536 bytes fills the first buffer and doubles
     cap to 131072. */
  while (data && (got = fread(data + len, 1, cap - len, f)) > 0) {
    len += got;
    if (len == cap) {
      unsigned char *more = realloc(data, cap *= 2);
      if (!more) {
        /* A failed realloc leaves the old block allocated, so it is freed here; data then becomes
           null, which ends the loop and is reported after fclose. */
        free(data);
      }
      data = more;
    }
  }
  fclose(f);
  if (!data) {
    fprintf(stderr, "decode: no memory\n");
    return 1;
  }

  zor_decoder *decoder = NULL;
  zor_status st = zor_decoder_create(NULL, &decoder);
  if (st) {
    return fail("creating the decoder", st);
  }
  zor_info info;
  info.size = sizeof info;
  size_t size = 0;
  /* The chain stops at the first nonzero status, and st keeps it for the message. */
  if ((st = zor_decoder_open_memory(decoder, data, len, ZOR_FORMAT_AUTO)) ||
      (st = zor_decoder_read_header(decoder, &info)) ||
      (st = zor_decoder_buffer_size(decoder, ZOR_LAYOUT_INTERLEAVED_8, &size))) {
    return fail(argv[1], st);
  }
  /* Requiring size to equal width * height * 3 keeps every index of the comparison loop inside
     pixels. */
  if (info.format != ZOR_FORMAT_JP2 || info.width != width || info.height != height ||
      info.num_components != 3 || info.components[0].precision != 8 ||
      size != width * height * 3) {
    fprintf(stderr, "decode: %s is a %s image of %u x %u, %d components (%lu bytes)\n", argv[1],
            info.format_name, info.width, info.height, info.num_components,
            (unsigned long)size);
    return 1;
  }
  unsigned char *pixels = malloc(size);
  if (!pixels) {
    fprintf(stderr, "decode: no memory\n");
    return 1;
  }
  if ((st = zor_decoder_decode(decoder, ZOR_LAYOUT_INTERLEAVED_8, pixels, size, 0))) {
    return fail("decoding", st);
  }
  unsigned long x, y, wrong = 0;
  int c;
  for (y = 0; y < height; ++y) {
    for (x = 0; x < width; ++x) {
      for (c = 0; c < 3; ++c) {
        /* Samples are interleaved, three to a pixel, row by row. Pixel (5, 2) starts at 15 + 14 =
           29, so its samples should be 29, 79 and 129. */
        if (pixels[(y * width + x) * 3 + c] != (unsigned char)((3 * x + 7 * y + 50 * c) % 256)) {
          ++wrong;
        }
      }
    }
  }
  printf("%s: %lu x %lu, %lu bytes of samples, %lu wrong; sample (5, 2) is %u %u %u\n", argv[1],
         width, height, (unsigned long)size, wrong, pixels[(2 * width + 5) * 3],
         pixels[(2 * width + 5) * 3 + 1], pixels[(2 * width + 5) * 3 + 2]);
  free(pixels);
  free(data);
  zor_decoder_destroy(decoder);
  /* The count itself would not do as an exit status: POSIX keeps the low 8 bits, so 256 wrong
     samples would read as success. */
  return wrong ? 1 : 0;
}
