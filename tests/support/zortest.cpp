/*
 * Supports the tests with captured runs of other programs, paths to programs and data, temporary
 * directories, and small files. run() forks, connects three pipes to the child and serves them
 * through poll() until both outputs have ended and the input is finished with, then collects the
 * exit status. have_tool() is built on it, so a missing tool shows up as a nonzero status and not
 * as an exception.
 */
#include "zortest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zortest {

RunResult run(const std::vector<std::string> &argv, const std::string &input) {
  RunResult result;
  int inpipe[2], outpipe[2], errpipe[2];
  if (pipe(inpipe) || pipe(outpipe) || pipe(errpipe)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    dup2(inpipe[0], 0);
    dup2(outpipe[1], 1);
    dup2(errpipe[1], 2);
    // The child must drop its own copy of the input pipe's write end, or it would never see end of
    // file on standard input.
    for (int fd : {inpipe[0], inpipe[1], outpipe[0], outpipe[1], errpipe[0], errpipe[1]}) {
      close(fd);
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp() fails; _exit() skips the exit handlers and stdio buffers
    // inherited from the parent.
    _exit(127);
  }
  close(inpipe[0]);
  // If the parent kept these write ends open, the reads below would never report end of file.
  close(outpipe[1]);
  close(errpipe[1]);
  // Feed standard input and drain both outputs together so that no side blocks.
  size_t written = 0;
  int infd = inpipe[1];
  if (input.empty()) {
    close(infd);
    infd = -1;
  } else {
    // A blocking write of a large input could stall on a full pipe while the child waits for its
    // output to be read.
    fcntl(infd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || infd >= 0) {
    pollfd fds[3];
    int n = 0;
    int iout = -1, ierr = -1, iin = -1;
    if (out_open) { fds[n] = {outpipe[0], POLLIN, 0}; iout = n++; }
    if (err_open) { fds[n] = {errpipe[0], POLLIN, 0}; ierr = n++; }
    if (infd >= 0) { fds[n] = {infd, POLLOUT, 0}; iin = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string &dst, bool &open) {
      if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) {
        // One read per wake-up is enough, since poll() reports the descriptor again while data
        // remains; zero means end of file.
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          dst.append(buf, static_cast<size_t>(r));
        } else {
          open = false;
        }
      }
    };
    drain(iout, outpipe[0], result.out, out_open);
    drain(ierr, errpipe[0], result.err, err_open);
    if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(infd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(infd);
        infd = -1;
      }
    }
  }
  close(outpipe[0]);
  close(errpipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell convention: a child killed by signal 11 reports 139.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

std::string program(const std::string &name) { return std::string(ZORVIK_BIN_DIR) + "/" + name; }

bool have_tool(const std::string &name) {
  return run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).status == 0;
}

std::string shared_dir() { return ZORVIK_SHARED_DIR; }
std::string data_dir() { return ZORVIK_TEST_DATA_DIR; }
std::string conformance_dir() { return ZORVIK_CONFORMANCE_DIR; }

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/zortest-XXXXXX";
  // mkdtemp() overwrites the X characters in place, hence a writable, null-terminated copy.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl.data();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string pnm(int width, int height, int numcmpts, int maxval,
                const std::function<int(int x, int y, int c)> &sample) {
  std::string data = (numcmpts == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                     std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < numcmpts; ++c) {
        int v = sample(x, y, c);
        // Above a maxval of 255 each sample takes two bytes, high byte first: 300 becomes 1, then
        // 44.
        if (maxval > 255) data.push_back(static_cast<char>(v >> 8));
        data.push_back(static_cast<char>(v & 0xff));
      }
    }
  }
  return data;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zortest
