/*
 * Checks the debug output, the memory helpers and the colour space codes by comparing exact
 * results. Text is gathered in three ways: a memory stream for direct dumps, GoogleTest's capture
 * for standard error, and a Sink registered for the calling thread. The debug level and the sink
 * outlast a single call, so the tests that set them put them back before they end.
 */
#include "zorvik/zor_debug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_malloc.h"

namespace {

std::string memdump_text(const unsigned char *data, size_t len) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  zor_memdump(f, data, len);
  // open_memstream brings buf and size up to date at a flush or close, so the close has to come
  // before they are read.
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST(Debug, SetLevelReturnsPrevious) {
  EXPECT_EQ(zor_getdbglevel(), 0);
  EXPECT_EQ(zor_setdbglevel(5), 0);
  EXPECT_EQ(zor_setdbglevel(0), 5);
  EXPECT_EQ(zor_getdbglevel(), 0);
}

TEST(Debug, MemdumpLines) {
  unsigned char data[20];
  // The largest value is 19 * 13 = 247 (f7), so no byte wraps. Twenty bytes give one full line of
  // 16 and a line of 4 at offset 0x10.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i * 13);
  EXPECT_EQ(memdump_text(data, 20),
            "0000: 00 0d 1a 27 34 41 4e 5b 68 75 82 8f 9c a9 b6 c3\n"
            "0010: d0 dd ea f7\n");
  EXPECT_EQ(memdump_text(data, 0), "");
}

TEST(Malloc, CallocClearsAndRefusesOverflow) {
  auto *p = static_cast<unsigned char *>(zor_calloc(10, 7));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(p[i], 0);
  zor_free(p);
  // The product is about 1.5 times SIZE_MAX and does not fit in size_t, so the call must fail
  // instead of allocating a wrapped size.
  EXPECT_EQ(zor_calloc(SIZE_MAX / 2, 3), nullptr);
}

TEST(Malloc, ReallocKeepsContents) {
  auto *p = static_cast<char *>(zor_malloc(4));
  ASSERT_NE(p, nullptr);
  p[0] = 'z';
  p = static_cast<char *>(zor_realloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 'z');
  zor_free(p);
}

TEST(Clrspc, CodesAndHelpers) {
  EXPECT_EQ(zor_clrspc_fam(ZOR_CLRSPC_SRGB), ZOR_CLRSPC_FAM_RGB);
  EXPECT_EQ(zor_clrspc_mbr(ZOR_CLRSPC_SRGB), 1);
  EXPECT_TRUE(zor_clrspc_isgeneric(ZOR_CLRSPC_GENRGB));
  EXPECT_FALSE(zor_clrspc_isgeneric(ZOR_CLRSPC_SRGB));
  EXPECT_TRUE(zor_clrspc_isunknown(ZOR_CLRSPC_UNKNOWN));
  EXPECT_FALSE(zor_clrspc_isunknown(ZOR_CLRSPC_SYCBCR));
  int fam = zor_clrspc_fam(ZOR_CLRSPC_UNKNOWN);
  EXPECT_EQ(fam, 0x40);
  EXPECT_GT(fam, ZOR_CLRSPC_FAM_YCBCR);
  EXPECT_EQ(zor_clrspc_create(ZOR_CLRSPC_FAM_GRAY, 1), ZOR_CLRSPC_SGRAY);
  EXPECT_EQ(ZOR_IMAGE_CT_COLOR(3), 3);
  EXPECT_NE(ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_OPACITY), ZOR_IMAGE_CT_OPACITY);
  EXPECT_NE(ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_UNKNOWN), ZOR_IMAGE_CT_UNKNOWN);
}

// A message sink for the calling thread.
struct Sink {
  std::vector<std::string> got;
  // Copies msg into a string, so the text need not outlive the call; user must point to a live
  // Sink.
  static void take(void *user, const char *msg) { static_cast<Sink *>(user)->got.push_back(msg); }
};

TEST(Debug, SinkTakesMessagesOfItsThreadOnly) {
  Sink sink;
  // Both start out non-null, so the null checks below prove that the call wrote them.
  zor_logfn_t oldfn = Sink::take;
  void *olduser = &sink;
  zor_setlogfn(Sink::take, &sink, &oldfn, &olduser);
  EXPECT_EQ(oldfn, nullptr);
  EXPECT_EQ(olduser, nullptr);
  EXPECT_EQ(zor_eprintf("error: %s %d\n", "code", 7), 14);
  // A long message must reach the sink whole and as one entry.
  const std::string big(3000, 'x');
  zor_eprintf("%s\n", big.c_str());
  // Another thread still prints to standard error.
  testing::internal::CaptureStderr();
  std::thread([] { zor_eprintf("warning: elsewhere\n"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: elsewhere\n");
  // Removing the sink before it goes out of scope keeps this thread from calling into a dead
  // object.
  zor_setlogfn(nullptr, nullptr, &oldfn, &olduser);
  EXPECT_EQ(oldfn, Sink::take);
  EXPECT_EQ(olduser, &sink);
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0], "error: code 7\n");
  EXPECT_EQ(sink.got[1], big + "\n");
  testing::internal::CaptureStderr();
  zor_eprintf("back\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "back\n");
}

// Dumps write lines in pieces; the sink receives each line once it is whole,
// and an unfinished line before the next message or when the sink changes.
TEST(Debug, ErrfileGathersLines) {
  EXPECT_EQ(zor_errfile(), stderr);
  Sink sink;
  zor_setlogfn(Sink::take, &sink, nullptr, nullptr);
  FILE *f = zor_errfile();
  ASSERT_NE(f, stderr);
  fprintf(f, "type = %d;", 1);
  fprintf(f, " len = 2;\nnext");
  // The dump completes the pending "next", so the two arrive as the single line "next0000: 01 02".
  zor_memdump(f, "\x01\x02", 2);
  fprintf(f, "open end ");
  zor_eprintf("warning: after\n");
  fprintf(f, "tail");
  zor_setlogfn(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(zor_errfile(), stderr);
  const std::vector<std::string> want = {"type = 1; len = 2;\n", "next0000: 01 02\n", "open end ",
                                         "warning: after\n", "tail"};
  EXPECT_EQ(sink.got, want);
}

}  // namespace
