/*
 * Drives the zorvik command line from outside: a test builds a small image in memory, starts the
 * program as a child process and compares exit status, standard output and standard error with
 * exact expected text. Most runs go through transcode(), which puts the program's path before the
 * arguments; those that need a shell, zorprobe or a changed environment call run() directly. The
 * library is also linked in, so that expected version and format texts come from it and do not
 * have to be copied here. Tests share no files, as each one that needs them makes its own
 * temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_version.h"

namespace {

using zortest::pnm;
using zortest::run;

// Closes the messages for command line mistakes. Errors found later, while opening, decoding or
// encoding an image, come without it, so its presence in an expected text also tells at which
// stage the run stopped.
const std::string kHint =
    "For more information on how to use this command, type:\n"
    "    zorvik --help\n";

std::string zorvik() {
  return zortest::program("zorvik");
}

// The arguments are taken by value because the program's path is inserted in front of them; the
// caller's list stays as it was and can be used again. The input reaches the program on standard
// input, and is empty by default.
zortest::RunResult transcode(std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), zorvik());
  return run(args, input);
}

// A small RGB image with distinct samples in every channel.
std::string rgb_image(int maxval = 255) {
  // With the default maxval the pixel data take 7 * 5 * 3 = 105 bytes. The largest sum is 6 * 37 +
  // 4 * 11 + 2 * 5 = 276, which wraps to 20. Other tests repeat this formula with c fixed to
  // predict a single channel, so a change here must be made there too.
  return pnm(7, 5, 3, maxval,
             [=](int x, int y, int c) { return (x * 37 + y * 11 + c * 5) % (maxval + 1); });
}

// Looks the format up in the library linked into the test. zor_init() has to come first, since the
// lookup works on the formats it registers; a negative id means the name is not known.
bool have_format(const char *name) {
  zor_init();
  return zor_image_strtofmt(name) >= 0;
}

TEST(Zorvik, TranscodesFilesAndPipes) {
  zortest::TempDir dir;
  std::string image = rgb_image();
  std::string in = dir.file("in.ppm");
  zortest::write_file(in, image);
  std::string out = dir.file("out.pgm");
  // The image is sent on standard input in every case, even where -f names a file. to_file tells
  // where the result is expected.
  struct Case {
    std::vector<std::string> args;
    bool to_file;
    std::string err;
  };
  // An unknown input format only brings a warning, as the format can still be recognised from the
  // data; an unknown output format is an error, see CommandLineErrors. Single-letter names are
  // accepted with two dashes as well.
  const Case kCases[] = {
      {{"-T", "pnm"}, false, ""},
      {{"-t", "pnm", "--output-format", "pnm"}, false, ""},
      {{"-t", "nosuch", "-T", "pnm"}, false, "warning: ignoring invalid input format nosuch\n"},
      {{"-f", in, "-F", out}, true, ""},
      {{"--input", in, "--F", out}, true, ""},
      {{"--f", in, "--output", out, "-T", "pnm"}, true, ""},
  };
  for (const auto &c : kCases) {
    // Without this, a file left by the previous case could pass for the output of one that wrote
    // nothing. For the first file case there is nothing to remove, so the result is ignored.
    remove(out.c_str());
    auto r = transcode(c.args, image);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The PNM encoder writes the header layout of the fixture, so a faithful
    // round trip reproduces every byte.
    EXPECT_EQ(c.to_file ? zortest::read_file(out) : r.out, image) << c.args[0];
    if (c.to_file) {
      // With a named output file nothing may leak to standard output.
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Zorvik, EncoderOptionsArriveOnePerLine) {
  std::string image = rgb_image();
  auto r = transcode({"-T", "pnm", "-O", "alpha", "-O", "beta=1"}, image);
  EXPECT_EQ(r.status, 0);
  // Two separate warnings show that the options arrived as two and not as one run-together string.
  // The encoder names an option without its value, so beta=1 is reported as beta.
  EXPECT_EQ(r.err,
            "warning: ignoring invalid option alpha\n"
            "warning: ignoring invalid option beta\n");

  r = transcode({"-T", "pnm", "-O", "text"}, image);
  EXPECT_EQ(r.status, 0) << r.err;
  // P3 is the plain text form of a colour PNM, P6 the binary one, so the option has taken effect.
  EXPECT_EQ(r.out.substr(0, 3), "P3\n");

  // The buffer holds 4096 characters: a 4095-character option fits; the
  // separator and one more option no longer do, and neither does a longer
  // option. Options that do not fit are an error, not lost.
  std::string fits(4095, 'a');
  r = transcode({"-T", "pnm", "-O", fits}, image);
  EXPECT_EQ(r.status, 0);
  // The warning repeats the name at its full length, which shows that nothing was cut off.
  EXPECT_EQ(r.err, "warning: ignoring invalid option " + fits + "\n");
  r = transcode({"-T", "pnm", "-O", fits, "-O", "b"}, image);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the encoder options (-O) exceed 4095 characters in all\n" + kHint);
  EXPECT_EQ(r.out, "");
  // The decoder options have a limit of their own with the same size. The valid -O that follows
  // does not rescue the run.
  r = transcode({"-T", "pnm", "-o", std::string(5000, 'c'), "-O", "text"}, image);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the decoder options (-o) exceed 4095 characters in all\n" + kHint);
}

TEST(Zorvik, CommandLineErrors) {
  zortest::TempDir dir;
  std::string missing = dir.file("missing.ppm");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The first bad option ends the run, and a bad -T is refused even after --version. A value
  // cannot be joined to its short option: -fin.pnm is read as one unknown name. After the first
  // stray word the remaining arguments are ignored too, so -f x is not opened and the empty
  // standard input is what fails to be recognised.
  const Case kCases[] = {
      {{}, "", "error: no output format specified\n" + kHint},
      {{"-F", dir.file("noext")},
       "",
       "error: cannot guess image format from output file name\n"
       "error: no output format specified\n" +
           kHint},
      {{"-T", "nosuch"}, "", "error: invalid output format nosuch\n" + kHint},
      {{"--version", "-T", "nosuch"}, "", "error: invalid output format nosuch\n" + kHint},
      {{"-x", "-T", "pnm"}, "", "unknown short option -x\n" + kHint},
      {{"-fin.pnm", "-T", "pnm"}, "", "unknown short option -fin.pnm\n" + kHint},
      {{"--nosuch"}, "", "unknown long option --nosuch\n" + kHint},
      {{"-T", "pnm", "--input"}, "", "missing argument for option --input\n" + kHint},
      {{"-f", missing, "-T", "pnm"},
       "",
       "error: cannot read " + missing +
           ": No such file or directory\n"
           "error: cannot open input image file " +
           missing + "\n"},
      {{"-F", dir.file("nodir/out.pnm")},
       rgb_image(),
       "error: cannot write " + dir.file("nodir/out.pnm") +
           ": No such file or directory\n"
           "error: cannot open output image file " +
           dir.file("nodir/out.pnm") + "\n"},
      {{"-T", "pnm"}, "hello", "error: input image has unknown format\n"},
      {{"-T", "pnm"}, "P6\n2 2\n0\n", "error: cannot load image data\n"},
      {{"-T", "pnm", "stray", "-f", "x"},
       "",
       "warning: ignoring bogus command line argument stray\n"
       "warning: ignoring bogus command line argument -f\n"
       "warning: ignoring bogus command line argument x\n"
       "error: input image has unknown format\n"},
  };
  for (const auto &c : kCases) {
    auto r = transcode(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // No failed run may leave partial image data on standard output.
    EXPECT_EQ(r.out, "");
  }
}

TEST(Zorvik, HelpAndVersion) {
  // Help goes to standard error and ends with status 1, even when a valid output format is given
  // as well.
  auto r = transcode({"--help", "-T", "pnm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string version = zor_getversion();
  EXPECT_EQ(r.err.rfind("Zorvik Transcoder (Version " + version + ").\n", 0), 0u) << r.err;
  std::string formats = "The following formats are supported:\n";
  // The list runs over consecutive ids from 0, one line per format.
  zor_init();
  // The lookup returns null for the first id past the end, which stops the loop; a gap in the ids
  // would cut the expected list short.
  for (int id = 0; const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(id); ++id) {
    char line[256];
    snprintf(line, sizeof line, "    %-5s    %s\n", info->name, info->desc);
    formats += line;
  }
  // The expected text is compared with the end of standard error, so whatever stands between the
  // version line and the usage line is not checked.
  std::string tail =
      "usage: zorvik [options]\n"
      "The following options are supported:\n"
      "    --help                  Print this help information and exit.\n"
      "    --version               Print version information and exit.\n"
      "    --verbose               Enable verbose mode.\n"
      "    --debug-level $lev      Set the debug level to $lev.\n"
      "    --input $file           Read the input image from the file named $file\n"
      "                            instead of standard input.\n"
      "    --input-format $fmt     Specify the format of the input image as $fmt.\n"
      "                            (See below for the list of supported formats.)\n"
      "    --input-option $opt     Provide the option $opt to the decoder.\n"
      "    --output $file          Write the output image to the file named $file\n"
      "                            instead of standard output.\n"
      "    --output-format $fmt    Specify the format of the output image as $fmt.\n"
      "                            (See below for the list of supported formats.)\n"
      "    --output-option $opt    Provide the option $opt to the encoder.\n"
      "    --force-srgb            Force conversion to the sRGB color space.\n"
      "    --threads $n            Code JPEG-2000 with $n threads (0: every core;\n"
      "                            default 1); the output does not depend on $n.\n"
      "Some of the above option names can be abbreviated as follows:\n"
      "    --input = -f, --input-format = -t, --input-option = -o,\n"
      "    --output = -F, --output-format = -T, --output-option = -O\n" +
      formats;
  // The subtraction below is unsigned: for a shorter text it would wrap round and make substr()
  // throw, so the test must stop here.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);

  // --version needs no output format and reads no input.
  r = transcode({"--verbose", "--version", "-f", "/nonexistent"});
  // Success shows that the file named by -f was not opened. The bare version goes to standard
  // output, where a script can read it, and the verbose line to standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version + "\n");
  EXPECT_EQ(r.err, "libzorvik " + version + "\n");
}

TEST(Zorvik, VerboseShowsBannerAndTimes) {
  auto r = transcode({"--verbose", "-T", "pnm"}, rgb_image());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Zorvik Transcoder (Version ", 0), 0u);
  // The banner comes first and its length is not fixed, so the times are located by their label.
  size_t times = r.err.find("decoding time = ");
  ASSERT_NE(times, std::string::npos) << r.err;
  double dec, enc;
  ASSERT_EQ(sscanf(r.err.c_str() + times, "decoding time = %lf\nencoding time = %lf\n", &dec, &enc),
            2);
  // sscanf() is lenient about white space and ignores what follows, so the numbers are printed
  // again with %f and compared as text. This pins the layout: six decimals, one line each and
  // nothing after them.
  char again[128];
  snprintf(again, sizeof again, "decoding time = %f\nencoding time = %f\n", dec, enc);
  EXPECT_EQ(r.err.substr(times), again);
  EXPECT_GE(dec, 0.0);
  EXPECT_GE(enc, 0.0);
}

TEST(Zorvik, RefusesToOverwriteItsInput) {
  zortest::TempDir dir;
  std::string image = rgb_image();
  std::string path = dir.file("same.ppm");
  zortest::write_file(path, image);
  std::string link = dir.file("link.ppm");
  // A hard link gives the same file a second name, so comparing path strings would not notice the
  // clash. The leading :: is needed because the local variable link hides the function.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  for (const auto &args : {std::vector<std::string>{"-f", path, "-F", path},
                           std::vector<std::string>{"-f", link, "-F", path, "-T", "pnm"}}) {
    auto r = transcode(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    // The status alone is not enough: opening the output truncates it, so the refusal has to come
    // before that for the input to survive.
    EXPECT_EQ(zortest::read_file(path), image);
  }
  // Standard input redirected from the output file counts too.
  auto r = run({"sh", "-c", "\"$0\" -F \"$1\" < \"$1\"", zorvik(), path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zortest::read_file(path), image);
}

// An image large enough for temporary files (3000 x 3000 x 8 bits is
// estimated at over 16 MiB) still converts when none can be made: it is held
// in memory, with one warning that says why and where.
TEST(Zorvik, LargeImageWithoutTemporaryFiles) {
  zortest::TempDir dir;
  const std::string image =
      pnm(3000, 3000, 1, 255, [](int x, int y, int) { return (x * 7 + y * 13) % 256; });
  // Read from a file: a program that stopped early would leave a pipe unread.
  const std::string in = dir.file("in.pgm");
  zortest::write_file(in, image);
  // A plain file used as the temporary directory provides the "Not a directory" case.
  const std::string file = dir.file("plain");
  zortest::write_file(file, "x");
  const std::string readonly = dir.file("readonly");
  // Mode 0555 lets the directory be entered and listed, but no file can be created in it.
  ASSERT_EQ(mkdir(readonly.c_str(), 0555), 0);
  // A process that may write anywhere (root) is run without that privilege.
  std::vector<std::string> prefix;
  if (access(readonly.c_str(), W_OK) == 0) {
    if (!zortest::have_tool("setpriv")) {
      GTEST_SKIP() << "running with write access everywhere and no setpriv to drop it";
    }
    // Root passes permission checks through capabilities, not through the mode bits. Taking these
    // out of the bounding set keeps the started program from getting them back, so that mode 0555
    // applies to it.
    prefix = {"setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"};
  }
  struct Case {
    std::string tmpdir;
    const char *reason;
  };
  const Case kCases[] = {
      {dir.file("missing"), "No such file or directory"},
      {readonly, "Permission denied"},
      {file, "Not a directory"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.tmpdir);
    // The command grows from the outside in: setpriv if needed, then env, which sets TMPDIR for
    // the child alone, then zorvik with its options.
    std::vector<std::string> args = prefix;
    for (const std::string &a : {std::string("env"), "TMPDIR=" + k.tmpdir, zorvik(),
                                 std::string("-f"), in, std::string("-T"), std::string("pnm")}) {
      args.push_back(a);
    }
    const zortest::RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: cannot make a temporary file in " + k.tmpdir + ": " + k.reason +
                         "; the image is held in memory\n");
    // Compared with == inside EXPECT_TRUE so that a failure prints a size and not two images of 9
    // million bytes.
    EXPECT_TRUE(r.out == image) << r.out.size() << " bytes";
  }
}

TEST(Zorvik, WriteFailureIsAnError) {
  // A full device, named or behind standard output: the system's reason,
  // then the transcoder's own message.
  std::string rgb = rgb_image();
  std::string grey = pnm(9, 4, 1, 255, [](int x, int y, int) { return x * y; });
  // input is a reference, so the images have to be named variables that outlive the table.
  struct Case {
    const std::string &input;
    const char *fmt;
  };
  // Two encoders are tried, as each has to notice the failed write and report it.
  const Case kCases[] = {{rgb, "pnm"}, {grey, "pgx"}};
  for (const auto &c : kCases) {
    // On Linux, opening /dev/full succeeds and writing to it fails with "No space left on device".
    // The name has no extension, so the format must be given with -T.
    auto r = transcode({"-T", c.fmt, "-F", "/dev/full"}, c.input);
    EXPECT_EQ(r.status, 1) << c.fmt;
    EXPECT_EQ(r.err,
              "error: cannot write /dev/full: No space left on device\n"
              "error: cannot encode image\n")
        << c.fmt;
    // Here the shell opens the device, so the program can only call it standard output in its
    // message.
    r = run({"sh", "-c", "\"$0\" -T \"$1\" > /dev/full", zorvik(), c.fmt}, c.input);
    EXPECT_EQ(r.status, 1) << c.fmt;
    EXPECT_EQ(r.err,
              "error: cannot write standard output: No space left on device\n"
              "error: cannot encode image\n")
        << c.fmt;
  }
}

TEST(Zorvik, ComponentSelection) {
  std::string image = rgb_image();
  // A lone green channel becomes a (generic) grey image: PNM writes it as a
  // grey map with a colour warning, PGX holds it as it is.
  std::string green =
      pnm(7, 5, 1, 255, [](int x, int y, int) { return (x * 37 + y * 11 + 5) % 256; });
  // Components count from 0, so 1 is green; its samples carry the constant 1 * 5 = 5 from the
  // formula in rgb_image().
  auto r = transcode({"-T", "pnm", "--cmptno", "1"}, image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: inaccurate color\n");
  EXPECT_EQ(r.out, green);
  r = transcode({"-T", "pgx", "--cmptno", "1"}, image);
  EXPECT_EQ(r.status, 0) << r.err;
  // The PGX header gives 8 bits, width 7 and height 5. The 7 * 5 = 35 bytes after it equal the
  // last 35 bytes of the PNM file, one byte per sample.
  EXPECT_EQ(r.out, "PG ML + 8 7 5\n" + green.substr(green.size() - 35));
}

TEST(Zorvik, ComponentNumberErrors) {
  std::string rgb = rgb_image();
  std::string grey = pnm(3, 2, 1, 255, [](int x, int y, int) { return x + y; });
  struct Case {
    std::string value;
    const std::string &input;
    std::string err;
  };
  const std::string kSyntax = ": expected a component number (0, 1, 2, ...)\n";
  // A number beyond the last component can only be refused once the image has been read, so that
  // message names the valid range and has no hint. 99999999999 does not fit 32 bits and is refused
  // as a syntax error, not wrapped round to some valid number.
  const Case kCases[] = {
      {"3", rgb, "error: --cmptno 3: the image has components 0 to 2\n"},
      {"5", rgb, "error: --cmptno 5: the image has components 0 to 2\n"},
      {"1", grey, "error: --cmptno 1: the image has components 0 to 0\n"},
      // Refused before any input is read.
      {"x", rgb, "error: --cmptno x" + kSyntax + kHint},
      {"-1", rgb, "error: --cmptno -1" + kSyntax + kHint},
      {"1.5", rgb, "error: --cmptno 1.5" + kSyntax + kHint},
      {"", rgb, "error: --cmptno " + kSyntax + kHint},
      {"99999999999", rgb, "error: --cmptno 99999999999" + kSyntax + kHint},
  };
  for (const auto &c : kCases) {
    auto r = transcode({"-T", "pnm", "--cmptno", c.value}, c.input);
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, c.err) << c.value;
    EXPECT_EQ(r.out, "") << c.value;
  }
  // The last component is still a component.
  auto r = transcode({"-T", "pnm", "--cmptno", "2"}, rgb);
  EXPECT_EQ(r.status, 0) << r.err;
  // Component 2 adds 2 * 5 = 10 in the formula of rgb_image().
  EXPECT_EQ(r.out,
            pnm(7, 5, 1, 255, [](int x, int y, int) { return (x * 37 + y * 11 + 10) % 256; }));
}

// The output format follows the extension in any case, the usual aliases
// included, and -t/-T names in any case; zorprobe tells what was written.
TEST(Zorvik, FormatsByExtensionAndName) {
  zortest::TempDir dir;
  std::string rgb = dir.file("in.ppm");
  zortest::write_file(rgb, rgb_image());
  std::string grey = dir.file("in.pgm");
  zortest::write_file(grey, pnm(7, 5, 1, 255, [](int x, int y, int) { return x * y; }));
  struct Case {
    std::string name;
    const std::string &input;
    const char *format;
  };
  // The text after the last dot decides, so a.b.mif is a MIF file. The j2k and j2c names stand for
  // the bare code stream, jpc, and not for the jp2 file format.
  const Case kCases[] = {
      {"a.jp2", rgb, "jp2"},  {"a.JP2", rgb, "jp2"},   {"a.j2k", rgb, "jpc"},
      {"a.J2K", rgb, "jpc"},  {"a.j2c", rgb, "jpc"},   {"a.Jpc", rgb, "jpc"},
      {"a.jpg", rgb, "jpg"},  {"a.JPEG", rgb, "jpg"},  {"a.jpe", rgb, "jpg"},
      {"a.pbm", grey, "pnm"}, {"a.PGM", grey, "pnm"},  {"a.ppm", rgb, "pnm"},
      {"a.Pnm", rgb, "pnm"},  {"a.PGX", grey, "pgx"},  {"a.bmp", rgb, "bmp"},
      {"a.RAS", rgb, "ras"},  {"a.b.mif", rgb, "mif"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = dir.file(c.name);
    auto r = transcode({"-f", c.input, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = run({zortest::program("zorprobe"), "-f", out});
    EXPECT_EQ(p.status, 0) << p.err;
    // The first word of zorprobe's output is the format it recognised from the data.
    EXPECT_EQ(p.out.substr(0, p.out.find(' ')), c.format) << p.out;
  }
  // Names given with -T and -t; -T wins over the extension.
  struct Named {
    std::vector<std::string> args;
    const char *format;
  };
  // These cases write to standard output, which -F - also stands for, and the result is piped into
  // zorprobe. The Pgx case picks one component, leaving a single channel to write.
  const Named kNamed[] = {
      {{"-T", "JP2"}, "jp2"},
      {{"-t", "PNM", "--output-format", "Jpc"}, "jpc"},
      {{"-F", "-", "-T", "Pgx", "--cmptno", "0"}, "pgx"},
  };
  for (const auto &c : kNamed) {
    SCOPED_TRACE(c.args[1]);
    auto r = transcode(c.args, rgb_image());
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = run({zortest::program("zorprobe")}, r.out);
    EXPECT_EQ(p.out.substr(0, p.out.find(' ')), c.format) << p.out;
  }
  auto r = transcode({"-f", rgb, "-F", dir.file("x.JP2"), "-T", "pnm"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file is named .JP2 but holds the exact PNM bytes, so the extension had no say.
  EXPECT_EQ(zortest::read_file(dir.file("x.JP2")), rgb_image());
}

TEST(Zorvik, ShortPnmDataAreReported) {
  std::string image = rgb_image();
  std::string header = "P6\n7 5\n255\n";
  // 105 samples, 100 present.
  auto r = transcode({"-T", "pnm"}, image.substr(0, header.size() + 100));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: PNM data ends 5 samples early; they are taken as 0\n");
  // At maxval 255 a sample is one byte, so the 5 missing samples become 5 zero bytes and the file
  // has its full length again.
  EXPECT_EQ(r.out, image.substr(0, header.size() + 100) + std::string(5, '\0'));
}

TEST(Zorvik, ComponentSelectionKeepsOneChannel) {
  if (!have_format("mif")) {
    GTEST_SKIP() << "needs the MIF codec to write a lone colour channel";
  }
  auto r = transcode({"-T", "mif", "--cmptno", "1"}, rgb_image());
  ASSERT_EQ(r.status, 0) << r.err;
  // MIF embeds each component as a grey PNM image after its header.
  std::string green =
      pnm(7, 5, 1, 255, [](int x, int y, int) { return (x * 37 + y * 11 + 5) % 256; });
  ASSERT_GE(r.out.size(), green.size());
  // The embedded image is compared from the end, which leaves the length and wording of the MIF
  // header open.
  EXPECT_EQ(r.out.substr(r.out.size() - green.size()), green);
  // The first and the last occurrence coincide when the word is not repeated, so a second
  // component line would fail here.
  EXPECT_EQ(r.out.find("component", 0), r.out.rfind("component"));
}

TEST(Zorvik, ForceSrgb) {
  // sRGB to sRGB keeps each sample or lowers it by one; 16-bit input comes
  // back as 8-bit.
  std::string deep =
      pnm(4, 3, 3, 65535, [](int x, int y, int c) { return (x + 4 * y) * 5957 * (c + 1) % 65536; });
  auto r = transcode({"-T", "pnm", "-S"}, deep);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "forcing conversion to sRGB\n");
  std::string header = "P6\n4 3\n255\n";
  // 4 * 3 pixels of 3 channels make 36 samples, one byte each now that maxval is 255.
  ASSERT_EQ(r.out.size(), header.size() + 36);
  EXPECT_EQ(r.out.substr(0, header.size()), header);
  for (int i = 0; i < 36; ++i) {
    // Undoes the interleaved order, with 3 samples per pixel and 12 per row: i = 17 is x = 1, y =
    // 1, c = 2.
    int x = i / 3 % 4, y = i / 12, c = i % 3;
    // For i = 17 the input is 5 * 5957 * 3 % 65536 = 23819, which scales to 92 after truncation,
    // so 91 to 93 is accepted. The largest product, 65535 * 255, fits an int.
    int expect = ((x + 4 * y) * 5957 * (c + 1) % 65536) * 255 / 65535;
    int got = static_cast<unsigned char>(r.out[header.size() + i]);
    EXPECT_LE(got, expect + 1) << i;
    EXPECT_GE(got, expect - 1) << i;
  }

  // A grey image becomes a three-channel sRGB image of equal channels that
  // keeps black, white and the order of the levels.
  std::string grey = pnm(3, 1, 1, 255, [](int x, int, int) { return x * 127 + x / 2; });
  r = transcode({"--force-srgb", "-T", "pnm"}, grey);
  ASSERT_EQ(r.status, 0) << r.err;
  header = "P6\n3 1\n255\n";
  ASSERT_EQ(r.out.size(), header.size() + 9);
  // Reads channel c of pixel x from the current r and header, both captured by reference. The cast
  // matters where char is signed: 255 would otherwise read as -1.
  auto sample = [&](int x, int c) {
    return static_cast<unsigned char>(r.out[header.size() + 3 * x + c]);
  };
  for (int x = 0; x < 3; ++x) {
    EXPECT_NEAR(sample(x, 1), sample(x, 0), 1) << x;
    EXPECT_NEAR(sample(x, 2), sample(x, 0), 1) << x;
  }
  EXPECT_EQ(sample(0, 0), 0);
  // The bounds for the middle level are wide, since the conversion may apply a different tone
  // curve; what counts is that it stays clear of black and white.
  EXPECT_GT(sample(1, 0), 64);
  EXPECT_LT(sample(1, 0), 192);
  EXPECT_GE(sample(2, 0), 254);
}

TEST(Zorvik, ForceSrgbNeedsAProfile) {
  if (!have_format("mif")) {
    GTEST_SKIP() << "needs the MIF codec for an image without a colour profile";
  }
  std::string grey = pnm(3, 1, 1, 255, [](int x, int, int) { return x; });
  // A hand-written MIF file: a text header with one component line, then that component as a PNM
  // image.
  std::string mif = "MIF\ncomponent sampperx=1 samppery=1\nend\n" + grey;
  auto r = transcode({"-S", "-T", "pnm"}, mif);
  EXPECT_EQ(r.status, 1);
  // The first line is printed before the conversion is tried, so it appears although the
  // conversion fails. No usage hint follows, as the command line was valid.
  EXPECT_EQ(r.err, "forcing conversion to sRGB\ncannot convert to sRGB\n");
}

}  // namespace
