/*
 * Runs real child processes through ProcessRunner and checks what comes back: arguments passed on
 * unexpanded, exit codes turned into errors, the output bound and the time limit. The result
 * carries an error and a value side by side, so captured output can be read even when the run
 * failed.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, RunsWithoutAShell) {
  ProcessRunner r;
  auto ok = r.Run({"echo", "a b", "$HOME;", "|x"}, 5s);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value.exitStatus, 0);
  EXPECT_EQ(ok.value.output, "a b $HOME; |x\n");

  // A non-zero exit is an error, yet both streams are still handed over, so a caller can report
  // what the tool printed.
  auto fail = r.Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(fail.err, base::Error("exit status 3"));
  EXPECT_EQ(fail.value.output, "out\n");
  EXPECT_EQ(fail.value.errors, "err\n");

  EXPECT_TRUE(r.Run({"/nonexistent/tool"}, 5s).err);
  EXPECT_TRUE(r.Run({}, 5s).err);
}

// Standard output comes whole or not at all; standard error apart, bounded, its excess counted.
TEST(ProcessRunner, OutputIsWholeOrAnErrorAndErrorsApart) {
  ProcessRunner r;
  // 3 MB on each stream, written in turns, so neither pipe may be left unread.
  const std::string script =
      "i=0; while [ $i -lt 3 ]; do head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done";
  auto whole = r.RunBounded({"sh", "-c", script}, 30s, 4000000);
  ASSERT_FALSE(whole.err) << whole.err.Text();
  EXPECT_EQ(whole.value.output, std::string(3000000, 'o'));
  EXPECT_FALSE(whole.value.outputExceeded);
  EXPECT_EQ(whole.value.errors, std::string(kMaxErrorOutput, 'e'));
  EXPECT_EQ(whole.value.errorsDropped, 3000000 - kMaxErrorOutput);

  auto over = r.RunBounded({"sh", "-c", script}, 30s, 2000000);
  EXPECT_EQ(over.err.Text(), "exec: sh: output exceeds 2000000 bytes, killed");
  EXPECT_TRUE(over.value.outputExceeded);
  EXPECT_EQ(over.value.output, "");
}

TEST(ProcessRunner, KillsAChildPastItsLimit) {
  ProcessRunner r;
  auto start = std::chrono::steady_clock::now();
  // The 5 s checked below lie between the 200 ms limit and the 10 s sleep: passing shows that the
  // runner did not wait for the child to end by itself.
  auto res = r.Run({"sleep", "10"}, 200ms);
  EXPECT_TRUE(res.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace platform
