// The directory that temporary files are made in, shared by the streams that
// make them and by the image that has to say where one could not be made.
#ifndef ZORVIK_BASE_ZOR_TMPDIR_H
#define ZORVIK_BASE_ZOR_TMPDIR_H

#include <cstdlib>

namespace zor {

// TMPDIR when it is set and not empty, else /tmp.
inline const char *tmpdir() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace zor

#endif
