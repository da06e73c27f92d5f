// Where MIF data files are looked for: beside the MIF file, never outside its
// directory unless the decoder option allowpaths is given, and never the file
// that the transcoder's output is to replace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "mif/mif_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_init.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using Samples = std::vector<std::vector<int32_t>>;

class MifPathsEnv : public ::testing::Environment {
 public:
  void SetUp() override { zor_init(); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new MifPathsEnv);

std::string pgm(int a, int b) {
  return "P5\n2 1\n255\n"s + char(a) + char(b);
}

std::string mif(const std::vector<std::string> &names) {
  std::string text = "MIF\n";
  for (const std::string &name : names) {
    text += "component sampperx=1 samppery=1 data=" + name + "\n";
  }
  return text + "end\n";
}

// Every component's samples, or nothing when the bytes do not decode.
Samples samples_of(const std::string &bytes, const char *opts = nullptr) {
  ImagePtr image = zortest::decode_bytes(mif_decode, bytes, opts);
  Samples all;
  for (int c = 0; image && c < zor_image_numcmpts(image.get()); ++c) {
    all.push_back(zortest::samples(image.get(), c));
  }
  return all;
}

// root/
//   up.pgm                 3 4
//   a_data.pgm             60 61   (what stdin in root finds)
//   sub/                   the MIF files' directory
//     a_data.pgm           7 8
//     hard.pgm             a hard link to a_data.pgm
//     deep/b.pgm           1 2
//     deep/n.mif           names b.pgm, beside it
//     deep/n_up.mif        names ../a_data.pgm, outside its own directory
//     in_link.pgm          -> deep/b.pgm
//     out_link.pgm         -> ../up.pgm
//     abs_link.pgm         -> ROOT/up.pgm
//     dlink                -> deep
//     loop.pgm             -> loop2.pgm -> loop.pgm
//     deep/back_link.pgm   -> ../a_data.pgm
//     deep/up_link.pgm     -> ../../up.pgm
//   elsewhere/             decoys with the same relative names
//     up.pgm               90 91
//     cwd/                 the current directory of the runs
//       a_data.pgm         50 51
//       deep/b.pgm         52 53
class Tree {
 public:
  Tree() {
    for (const char *d : {"sub", "sub/deep", "elsewhere", "elsewhere/cwd", "elsewhere/cwd/deep"}) {
      EXPECT_EQ(mkdir(file(d).c_str(), 0755), 0) << d;
    }
    put("up.pgm", pgm(3, 4));
    put("a_data.pgm", pgm(60, 61));
    put("sub/a_data.pgm", pgm(7, 8));
    EXPECT_EQ(link(file("sub/a_data.pgm").c_str(), file("sub/hard.pgm").c_str()), 0);
    put("sub/deep/b.pgm", pgm(1, 2));
    put("sub/deep/n.mif", mif({"b.pgm"}));
    put("sub/deep/n_up.mif", mif({"../a_data.pgm"}));
    EXPECT_EQ(symlink("deep/b.pgm", file("sub/in_link.pgm").c_str()), 0);
    EXPECT_EQ(symlink("../up.pgm", file("sub/out_link.pgm").c_str()), 0);
    EXPECT_EQ(symlink(file("up.pgm").c_str(), file("sub/abs_link.pgm").c_str()), 0);
    EXPECT_EQ(symlink("deep", file("sub/dlink").c_str()), 0);
    EXPECT_EQ(symlink("loop2.pgm", file("sub/loop.pgm").c_str()), 0);
    EXPECT_EQ(symlink("loop.pgm", file("sub/loop2.pgm").c_str()), 0);
    EXPECT_EQ(symlink("../a_data.pgm", file("sub/deep/back_link.pgm").c_str()), 0);
    EXPECT_EQ(symlink("../../up.pgm", file("sub/deep/up_link.pgm").c_str()), 0);
    put("elsewhere/up.pgm", pgm(90, 91));
    put("elsewhere/cwd/a_data.pgm", pgm(50, 51));
    put("elsewhere/cwd/deep/b.pgm", pgm(52, 53));
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  void put(const std::string &name, const std::string &bytes) const {
    zortest::write_file(file(name), bytes);
  }
  std::string cwd() const { return file("elsewhere/cwd"); }

 private:
  zortest::TempDir dir_;
};

std::string leads_out(const std::string &name) {
  return "error: MIF data " + name +
         " leads out of the MIF's directory (decoder option allowpaths admits it)\n";
}

std::string absolute(const std::string &name) {
  return "error: MIF data " + name + " is an absolute name (decoder option allowpaths admits it)\n";
}

// The decoder given the MIF's directory as a descriptor: names resolve below
// it, symbolic links included, and allowpaths lifts the limit. Data images
// that are MIF images resolve their names beside themselves, under the same
// rules.
void check_resolution(const Tree &tree) {
  const int dirfd = open(tree.file("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  const std::string limited = "_dirfd=" + std::to_string(dirfd);
  const std::string allowed = limited + " allowpaths";
  struct Case {
    std::string name;
    std::string err;  // without allowpaths; empty: the samples below
    Samples with;     // with allowpaths
  };
  const Samples mine = {{7, 8}}, deep = {{1, 2}}, up = {{3, 4}};
  const Case kCases[] = {
      {"a_data.pgm", "", mine},
      {"./deep//b.pgm", "", deep},
      {"deep/../a_data.pgm", "", mine},
      {"in_link.pgm", "", deep},
      {"dlink/b.pgm", "", deep},
      {"dlink/../a_data.pgm", "", mine},
      {"deep/back_link.pgm", "", mine},
      {"deep/n.mif", "", deep},
      {"../up.pgm", leads_out("../up.pgm"), up},
      {"deep/../../up.pgm", leads_out("deep/../../up.pgm"), up},
      {"out_link.pgm", leads_out("out_link.pgm"), up},
      {"abs_link.pgm", leads_out("abs_link.pgm"), up},
      {"deep/up_link.pgm", leads_out("deep/up_link.pgm"), up},
      {tree.file("up.pgm"), absolute(tree.file("up.pgm")), up},
      {"deep/n_up.mif", leads_out("../a_data.pgm"), mine},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string bytes = mif({k.name});
    testing::internal::CaptureStderr();
    const Samples got = samples_of(bytes, limited.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    EXPECT_EQ(got, k.err.empty() ? k.with : Samples{});
    testing::internal::CaptureStderr();
    EXPECT_EQ(samples_of(bytes, allowed.c_str()), k.with);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  for (const std::string &opts : {limited, allowed}) {
    SCOPED_TRACE(opts);
    testing::internal::CaptureStderr();
    EXPECT_EQ(samples_of(mif({"loop.pgm"}), opts.c_str()), Samples{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot open MIF data loop.pgm\n");
  }
  close(dirfd);
}

TEST(MifPaths, NamesResolveBelowTheMifDirectory) {
  Tree tree;
  check_resolution(tree);
}

// A filter that makes openat2 fail as an old kernel or a sandbox does; it
// holds for the calling process and its children.
bool block_openat2() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      // openat2 has the same number on every architecture.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 437, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
         syscall(437, AT_FDCWD, ".", nullptr, 0) < 0 && errno == ENOSYS;
}

// Runs f in a child process in which openat2 fails; its exit status: 0 when
// f recorded no failure, 1 when it did, 2 when openat2 could not be blocked.
// (A death test would not do: the child could not capture its own stderr.)
template <typename F>
int without_openat2(F f) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!block_openat2()) {
      _exit(2);
    }
    f();
    fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Without openat2 the names are walked by hand, to the same results.
TEST(MifPaths, NamesResolveTheSameWithoutOpenat2) {
  if (without_openat2([] {}) == 2) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  Tree tree;
  EXPECT_EQ(without_openat2([&] { check_resolution(tree); }), 0);
}

// The file the output replaces is refused under any name that leads to it,
// also when a data image that is a MIF image names it.
TEST(MifPaths, TheOutputFileIsNoDataFile) {
  Tree tree;
  const int dirfd = open(tree.file("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  struct stat st;
  ASSERT_EQ(stat(tree.file("sub/deep/b.pgm").c_str(), &st), 0);
  const std::string opts = "_dirfd=" + std::to_string(dirfd) +
                           " _output=" + std::to_string(st.st_dev) + ":" +
                           std::to_string(st.st_ino);
  struct Case {
    std::string name;
    std::string err;
  };
  const Case kCases[] = {
      {"deep/b.pgm", "error: MIF data deep/b.pgm is the output file\n"},
      {"in_link.pgm", "error: MIF data in_link.pgm is the output file\n"},
      {"deep/n.mif", "error: MIF data b.pgm is the output file\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(samples_of(mif({k.name}), opts.c_str()), Samples{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
  }
  // Other files are read as usual.
  EXPECT_EQ(samples_of(mif({"a_data.pgm"}), opts.c_str()), (Samples{{7, 8}}));
  close(dirfd);
}

TEST(MifPaths, DecoderOptionErrors) {
  Tree tree;
  const int filefd = open(tree.file("up.pgm").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(filefd, 0);
  const std::string notdir = "_dirfd=" + std::to_string(filefd);
  struct Case {
    std::string opts;
    std::string err;
    bool decodes;
  };
  const Case kCases[] = {
      {"_dirfd=x", "error: invalid MIF decoder option _dirfd=x\n", false},
      {"_dirfd=-3", "error: invalid MIF decoder option _dirfd=-3\n", false},
      {"_dirfd=", "error: invalid MIF decoder option _dirfd=\n", false},
      {"_output=12", "error: invalid MIF decoder option _output=12\n", false},
      {"_output=1:2x", "error: invalid MIF decoder option _output=1:2x\n", false},
      // Hidden options after a part that cannot be parsed would go unread.
      {"allowpaths ,x _dirfd=3", "error: invalid MIF decoder option text\n", false},
      {notdir, "error: cannot open MIF data a_data.pgm\n", false},
      {"nosuch", "warning: ignoring invalid option nosuch\n", true},
  };
  // An embedded data image, so that only the options decide.
  const std::string bytes = "MIF\ncomponent sampperx=1 samppery=1\nend\n" + pgm(5, 6);
  const std::string named = mif({"a_data.pgm"});
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.opts);
    testing::internal::CaptureStderr();
    const Samples got = samples_of(k.opts == notdir ? named : bytes, k.opts.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    EXPECT_EQ(got, k.decodes ? (Samples{{5, 6}}) : Samples{});
  }
  close(filefd);
}

// zorvik run in dir with args, the MIF on standard input when given.
zortest::RunResult zorvik_in(const std::string &dir, const std::vector<std::string> &args,
                             const std::string &input = "") {
  std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir,
                                   zortest::program("zorvik")};
  argv.insert(argv.end(), args.begin(), args.end());
  return zortest::run(argv, input);
}

const std::string kLoadFailed = "error: cannot load image data\n";

// The transcoder tells the decoder where the MIF file is: its data names
// resolve beside it whatever the current directory holds; from standard
// input they resolve against the current directory.
TEST(MifPaths, TranscoderResolvesBesideTheMifFile) {
  Tree tree;
  tree.put("sub/a.mif", mif({"a_data.pgm", "deep/b.pgm"}));
  tree.put("sub/up.mif", mif({"../up.pgm"}));
  tree.put("sub/abs.mif", mif({tree.file("up.pgm")}));
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    std::string err;
    Samples samples;
  };
  const std::string cwd = tree.cwd();
  const Case kCases[] = {
      {"relative MIF name", {"-f", "../../sub/a.mif"}, "", "", {{7, 8}, {1, 2}}},
      {"absolute MIF name", {"-f", tree.file("sub/a.mif")}, "", "", {{7, 8}, {1, 2}}},
      {"named as given with -t", {"-t", "mif", "-f", "../../sub/a.mif"}, "", "", {{7, 8}, {1, 2}}},
      {"'..' refused", {"-f", "../../sub/up.mif"}, "", leads_out("../up.pgm") + kLoadFailed, {}},
      {"'..' allowed", {"-f", "../../sub/up.mif", "-o", "allowpaths"}, "", "", {{3, 4}}},
      {"absolute refused",
       {"-f", "../../sub/abs.mif"},
       "",
       absolute(tree.file("up.pgm")) + kLoadFailed,
       {}},
      {"absolute allowed", {"-o", "allowpaths", "-f", "../../sub/abs.mif"}, "", "", {{3, 4}}},
      {"standard input", {}, mif({"a_data.pgm", "deep/b.pgm"}), "", {{50, 51}, {52, 53}}},
      {"standard input, '..' refused",
       {},
       mif({"../up.pgm"}),
       leads_out("../up.pgm") + kLoadFailed,
       {}},
      {"standard input, '..' allowed", {"-o", "allowpaths"}, mif({"../up.pgm"}), "", {{90, 91}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"-T", "mif"});
    const zortest::RunResult r = zorvik_in(cwd, args, k.input);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.status, k.err.empty() ? 0 : 1);
    EXPECT_EQ(samples_of(r.out), k.samples);
  }
}

// The comparer and the probe resolve a named MIF file's data beside it too.
TEST(MifPaths, ComparerAndProbeResolveBesideTheMifFile) {
  Tree tree;
  tree.put("sub/a.mif", mif({"a_data.pgm", "deep/b.pgm"}));
  const std::string cwd = tree.cwd();
  const auto in = [&](const std::string &prog, const std::vector<std::string> &args,
                      const std::string &input = "") {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
                                     zortest::program(prog)};
    argv.insert(argv.end(), args.begin(), args.end());
    return zortest::run(argv, input);
  };
  // The same MIF text from standard input takes the decoys of the current
  // directory: 7 and 8 against 50 and 51, 1 and 2 against 52 and 53.
  zortest::RunResult r = in("zordiff", {"-f", "../../sub/a.mif", "-F", "-", "-m", "pae"},
                            mif({"a_data.pgm", "deep/b.pgm"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "43\n51\n") << r.err;
  // sub/deep/n.mif names b.pgm, which only its own directory holds.
  r = in("zorprobe", {"-f", "../../sub/deep/n.mif"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("mif 1 ", 0), 0u) << r.out << r.err;
}

// Writing over a file that the MIF names, under any name, is refused before
// anything is written: the data file keeps its bytes and no temporary is
// left beside it.
TEST(MifPaths, TranscoderWillNotWriteOverADataFile) {
  Tree tree;
  tree.put("sub/one.mif", mif({"a_data.pgm"}));
  tree.put("sub/two.mif", mif({"a_data.pgm", "deep/n.mif"}));
  const std::string cwd = tree.cwd();
  struct Case {
    const char *mif;
    const char *output;
    const char *data;  // as the refusing MIF names it
  };
  const Case kCases[] = {
      {"one.mif", "a_data.pgm", "a_data.pgm"},
      {"one.mif", "hard.pgm", "a_data.pgm"},
      {"two.mif", "deep/b.pgm", "b.pgm"},
      {"two.mif", "in_link.pgm", "b.pgm"},
  };
  auto listing = [&] {
    std::string names;
    for (const char *dir : {"sub", "sub/deep"}) {
      names += zortest::run({"ls", "-a", tree.file(dir)}).out;
    }
    return names;
  };
  const std::string before = listing();
  for (const Case &k : kCases) {
    SCOPED_TRACE(std::string(k.mif) + " over " + k.output);
    const std::string output = tree.file("sub/"s + k.output);
    const std::string bytes = zortest::read_file(output);
    const zortest::RunResult r =
        zorvik_in(cwd, {"-f", tree.file("sub/"s + k.mif), "-F", output, "-T", "mif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: MIF data "s + k.data + " is the output file\n" + kLoadFailed);
    EXPECT_EQ(zortest::read_file(output), bytes);
    EXPECT_EQ(listing(), before);
  }
  // A new file is written as usual.
  const zortest::RunResult r = zorvik_in(cwd, {"-f", "../../sub/one.mif", "-F", "out.mif"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples_of(zortest::read_file(tree.file("elsewhere/cwd/out.mif"))), (Samples{{7, 8}}));
}

}  // namespace
