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

  auto fail = r.Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(fail.err, base::Error("exit status 3"));
  EXPECT_EQ(fail.value.output, "out\nerr\n");

  EXPECT_TRUE(r.Run({"/nonexistent/tool"}, 5s).err);
  EXPECT_TRUE(r.Run({}, 5s).err);
}

TEST(ProcessRunner, KillsAChildPastItsLimit) {
  ProcessRunner r;
  auto start = std::chrono::steady_clock::now();
  auto res = r.Run({"sleep", "10"}, 200ms);
  EXPECT_TRUE(res.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace platform
