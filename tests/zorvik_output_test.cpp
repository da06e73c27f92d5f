// The programs' outputs: a named file is replaced only by a complete image,
// a failure or a signal leaves the folder as it was, and the finished file
// has the permissions a plain create (or the file it replaces) would give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zortest.h"

namespace {

namespace fs = std::filesystem;
using zortest::run;

std::string zorvik() {
  return zortest::program("zorvik");
}
std::string zordiff() {
  return zortest::program("zordiff");
}

// Samples that no coder can shrink, so the encoded size is known roughly.
std::string noise_image(int width, int height, int numcmpts, uint32_t seed = 7) {
  uint32_t state = seed;
  return zortest::pnm(width, height, numcmpts, 255, [&](int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 24);
  });
}

struct Entry {
  unsigned mode;  // permission bits
  std::string bytes;
  bool operator==(const Entry &) const = default;
};
using Listing = std::map<std::string, Entry>;

// Every name in the folder, hidden ones included, with its mode and bytes.
Listing listing(const std::string &dir) {
  Listing out;
  for (const auto &e : fs::directory_iterator(dir)) {
    struct stat st;
    std::string path = e.path().string();
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    std::string bytes = S_ISREG(st.st_mode) ? zortest::read_file(path) : "";
    out[e.path().filename().string()] = {static_cast<unsigned>(st.st_mode & 07777), bytes};
  }
  return out;
}

std::string names(const Listing &l) {
  std::string s;
  for (const auto &[name, entry] : l) s += name + " ";
  return s;
}

const std::string kOld = "old output\n";

// Every failure exits 1 with its cause, and neither a temporary nor a
// changed output is left behind.
TEST(ZorvikOutput, FailuresLeaveTheFolderAsItWas) {
  zortest::TempDir dir;
  const std::string in = dir.file("in.ppm");
  zortest::write_file(in, noise_image(16, 8, 3));
  const std::string out = dir.file("out.jp2");
  zortest::write_file(out, kOld);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  const std::string sub = dir.file("sub");
  const std::string nodir = dir.file("nodir/out.jp2");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    std::string err;  // all of standard error, or its end when partial
    bool partial;
  };
  std::vector<Case> cases = {
      {"corrupt input", {"-F", out}, "P6\n2 2\n0\n", "error: cannot load image data\n", false},
      {"unknown input", {"-F", out}, "hello", "error: input image has unknown format\n", false},
      {"encoder refuses the options",
       {"-f", in, "-F", out, "-O", "numrlvls=99"},
       "",
       "error: cannot encode image\n",
       true},
      {"component out of range",
       {"-f", in, "-F", out, "--cmptno", "3"},
       "",
       "error: --cmptno 3: the image has components 0 to 2\n",
       false},
      {"input is a folder",
       {"-f", sub, "-F", out},
       "",
       "error: cannot read " + sub + ": Is a directory\nerror: cannot open input image file " +
           sub + "\n",
       false},
      {"input missing",
       {"-f", dir.file("none.ppm"), "-F", out},
       "",
       "error: cannot read " + dir.file("none.ppm") +
           ": No such file or directory\nerror: cannot open input image file " +
           dir.file("none.ppm") + "\n",
       false},
      {"input is its own output",
       {"-f", out, "-F", out, "-T", "jp2"},
       "",
       "error: input and output are the same file " + out + "\n",
       false},
      {"output folder missing",
       {"-f", in, "-F", nodir},
       "",
       "error: cannot write " + nodir + ": No such file or directory\n" +
           "error: cannot open output image file " + nodir + "\n",
       false},
      {"output is a folder",
       {"-f", in, "-F", sub, "-T", "pnm"},
       "",
       "error: cannot write " + sub + ": Is a directory\nerror: cannot open output image file " +
           sub + "\n",
       false},
  };
  // The kernel refuses to read a process's memory at address 0.
  if (access("/proc/self/mem", F_OK) == 0) {
    cases.push_back({"input that cannot be read",
                     {"-f", "/proc/self/mem", "-F", out},
                     "",
                     "error: cannot read /proc/self/mem: Input/output error\n"
                     "error: input image has unknown format\n",
                     false});
  }
  if (geteuid() != 0) {
    const std::string locked = dir.file("locked.ppm");
    zortest::write_file(locked, noise_image(2, 2, 1));
    chmod(locked.c_str(), 0);
    cases.push_back({"input not readable",
                     {"-f", locked, "-F", out},
                     "",
                     "error: cannot read " + locked +
                         ": Permission denied\nerror: cannot open input image file " + locked +
                         "\n",
                     false});
  }
  const Listing before = listing(dir.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {zorvik()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.input);
    EXPECT_EQ(r.status, 1);
    if (c.partial) {
      ASSERT_GE(r.err.size(), c.err.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), before) << names(listing(dir.path()));
  }
}

// A file its owner may not write stays as it is, although the folder would
// let a new file take its name. Root may write anything, so as root the
// program runs as nobody.
TEST(ZorvikOutput, ReadOnlyOutputIsRefused) {
  zortest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string in = dir.file("in.ppm");
  zortest::write_file(in, noise_image(4, 4, 3));
  const std::string out = dir.file("ro.ppm");
  zortest::write_file(out, kOld);
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!zortest::have_tool("setpriv") ||
        run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
             "test -w \"$0\" && test -x \"$1\"", dir.path(), zorvik()})
                .status != 0) {
      GTEST_SKIP() << "needs setpriv and a build that nobody can reach";
    }
  }
  argv.insert(argv.end(), {zorvik(), "-f", in, "-F", out});
  const Listing before = listing(dir.path());
  auto r = run(argv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot write " + out + ": Permission denied\n" +
                       "error: cannot open output image file " + out + "\n");
  EXPECT_EQ(listing(dir.path()), before) << names(listing(dir.path()));
}

// A small file system of its own when the test may mount one, so that the
// disk really fills up; otherwise the full device stands in for it.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string &path) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_ && umount(path_.c_str()) != 0) {
      umount2(path_.c_str(), MNT_DETACH);
    }
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(ZorvikOutput, FullDisk) {
  zortest::TempDir dir;
  const std::string in = dir.file("in.ppm");
  // About 90 kB of noise: no coder fits it into 64 kB.
  zortest::write_file(in, noise_image(200, 150, 3));
  const std::string disk = dir.file("disk");
  SmallDisk small(disk);
  const std::string old = disk + "/old.jp2";
  const std::string fresh = disk + "/new.jp2";
  std::string where = disk;
  std::vector<std::string> outputs = {old, fresh};
  if (small.mounted()) {
    zortest::write_file(old, kOld);
  } else {
    where = dir.path();
    outputs = {"/dev/full"};
  }
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string last;  // the program's own message
  };
  for (const std::string &out : outputs) {
    const Case kCases[] = {
        {zorvik(), {"-f", in, "-F", out, "-T", "jp2"}, "error: cannot encode image\n"},
        {zorvik(), {"-f", in, "-F", out, "-T", "pnm"}, "error: cannot encode image\n"},
        {zordiff(), {"-f", in, "-F", in, "-d", out}, "cannot save\n"},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(out + " " + c.args.back());
      const Listing before = listing(where);
      std::vector<std::string> argv = {c.program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = run(argv);
      EXPECT_EQ(r.status, 1);
      const std::string cause = "error: cannot write " + out + ": No space left on device\n";
      EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
      ASSERT_GE(r.err.size(), c.last.size());
      EXPECT_EQ(r.err.substr(r.err.size() - c.last.size()), c.last);
      EXPECT_EQ(listing(where), before) << names(listing(where));
    }
  }
  if (small.mounted()) {
    // The space is given back: a small output still fits.
    auto r = run({zorvik(), "-f", in, "-F", fresh, "-O", "rate=0.05"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zortest::read_file(old), kOld);
  }
}

// Starts a program with its own default signal actions (a shell may have
// left SIGINT ignored) and no standard streams to block on.
pid_t spawn(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A signal in the middle of a long encode: the temporary, already holding
// part of the output and readable by its owner only, goes, and the old
// output keeps its bytes.
TEST(ZorvikOutput, SignalRemovesTheTemporary) {
  zortest::TempDir dir;
  const std::string in = dir.file("big.ppm");
  zortest::write_file(in, noise_image(3000, 3000, 3));
  const std::string out = dir.file("out.jp2");
  zortest::write_file(out, kOld);
  const Listing before = listing(dir.path());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Small tiles: the encoder writes as it goes.
    pid_t pid =
        spawn({zorvik(), "-f", in, "-F", out, "-O", "tilewidth=128", "-O", "tileheight=128"});
    ASSERT_GT(pid, 0);
    std::string temp;
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      for (const auto &e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (!before.count(name)) {
          struct stat st;
          if (stat(e.path().c_str(), &st) == 0 && st.st_size > 0) {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            temp = name;
          }
        }
      }
      if (!temp.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!exited) {
      kill(pid, sig);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_FALSE(temp.empty()) << "no partial output seen before the encoder "
                               << (exited ? "finished" : "timed out");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(listing(dir.path()), before) << names(listing(dir.path()));
  }
}

// The finished file: what a create under the umask gives, or the mode of the
// file it replaces; a link stays a link, a device stays a device.
TEST(ZorvikOutput, TheFinishedFile) {
  zortest::TempDir dir;
  const std::string image = noise_image(5, 3, 3);
  const std::string in = dir.file("in.ppm");
  zortest::write_file(in, image);
  struct Case {
    const char *name;
    const char *umask;
    int oldmode;  // -1: no file yet
    unsigned mode;
  };
  const Case kCases[] = {
      {"a.ppm", "022", -1, 0644},   {"b.ppm", "027", -1, 0640},   {"c.ppm", "002", -1, 0664},
      {"d.ppm", "022", 0604, 0604}, {"e.ppm", "077", 0664, 0664},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    if (c.oldmode >= 0) {
      zortest::write_file(out, kOld);
      ASSERT_EQ(chmod(out.c_str(), static_cast<mode_t>(c.oldmode)), 0);
    }
    auto r = run({"sh", "-c", std::string("umask ") + c.umask + "; exec \"$0\" -f \"$1\" -F \"$2\"",
                  zorvik(), in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zortest::read_file(out), image);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  // Nothing else was made.
  EXPECT_EQ(names(listing(dir.path())), "a.ppm b.ppm c.ppm d.ppm e.ppm in.ppm ");

  // Through a link, the file it leads to is replaced.
  const std::string real = dir.file("real.ppm");
  const std::string link = dir.file("link.ppm");
  zortest::write_file(real, kOld);
  ASSERT_EQ(symlink("real.ppm", link.c_str()), 0);
  auto r = run({zorvik(), "-f", in, "-F", link});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(zortest::read_file(real), image);

  // A device is written in place, not replaced by a file.
  r = run({zorvik(), "-f", in, "-F", "/dev/null", "-T", "pnm"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // The difference image of zordiff replaces its file the same way.
  const std::string diff = dir.file("e.ppm");
  r = run({zordiff(), "-f", in, "-F", in, "-d", diff});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(diff.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(zortest::read_file(diff).substr(0, 11), "P6\n5 3\n255\n");
}

TEST(ZorvikOutput, DashIsAStandardStream) {
  zortest::TempDir dir;
  const std::string image = noise_image(6, 4, 3);
  const std::string in = dir.file("in.ppm");
  zortest::write_file(in, image);
  const std::string out = dir.file("out.ppm");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool to_file;
  };
  const Case kCases[] = {
      {{"-f", "-", "-F", "-", "-T", "pnm"}, image, false},
      {{"-f", "-", "-F", out}, image, true},
      {{"--input", in, "--output", "-", "-T", "pnm"}, "", false},
      {{"-F", "-", "-T", "pnm"}, image, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    std::remove(out.c_str());
    std::vector<std::string> argv = {zorvik()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(c.to_file ? zortest::read_file(out) : r.out, image);
    // No file named "-" appears where the program runs.
    EXPECT_FALSE(fs::exists("-"));
  }
  // "-" names no extension: the format must be given.
  auto r = run({zorvik(), "-F", "-"}, image);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: no output format specified\n", 0), 0u) << r.err;
}

}  // namespace
