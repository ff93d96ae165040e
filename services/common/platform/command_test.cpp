/*
 * Runs real programs through run and spawn_detached and checks the outcome, exit code and output
 * that come back. The binary also replaces the global operator new: a fork handler registered
 * during static initialization sets a flag in the child, and an allocation there then ends the
 * child at once. Every test that forks therefore runs under that guard, not just the last one.
 */
#include "platform/command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

// The replacement pair below is malloc and free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Set only in the child's copy of memory; the parent's stays false, and exec discards the child's.
bool in_forked_child = false;

const bool fork_watch = [] {
  pthread_atfork(nullptr, nullptr, [] { in_forked_child = true; });
  return true;
}();

}  // namespace

void* operator new(std::size_t size) {
  // _exit skips exit handlers and stdio buffers copied from the parent. 99 matches no exit code
  // expected below.
  if (in_forked_child) _exit(99);
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace quillet::command;
using namespace std::chrono_literals;

TEST(Command, CapturesExitCodeAndBothStreams) {
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(r.outcome, Outcome::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(run({"true"}, 5s).ok());
}

TEST(Command, TimeOutKillsTheChildPromptly) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"sleep", "10"}, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  EXPECT_LT(took, 3s);
}

TEST(Command, TimeOutAlsoKillsGrandchildrenHoldingThePipes) {
  // The background sleep inherits the shell's output pipes, so killing only the shell would leave
  // them open for up to 10 s.
  auto r = run({"sh", "-c", "sleep 10 & sleep 10"}, 1s);
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
}

TEST(Command, MissingProgramIsNotFound) {
  auto r = run({"quillet-no-such-program"}, 5s);
  EXPECT_EQ(r.outcome, Outcome::NotFound);
  EXPECT_NE(r.error.find("quillet-no-such-program"), std::string::npos);
  EXPECT_EQ(run({"/nonexistent/tool"}, 5s).outcome, Outcome::NotFound);
}

TEST(Command, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> hostile = {"a;b", "$(id)", "`id`", "x y", "*", "'\"", ""};
  // printf reuses its format for each remaining argument, so seven arguments give seven lines, the
  // last one empty.
  Argv argv{"printf", "%s\\n"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  auto r = run(argv, 5s);
  ASSERT_TRUE(r.ok()) << r.err;
  std::string expected;
  for (const auto& a : hostile) expected += a + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Command, InputIsFedToStandardInput) {
  auto r = run({"cat"}, 5s, "line one\nline two\n");
  EXPECT_EQ(r.out, "line one\nline two\n");
}

TEST(Command, SignalDeathIsNegativeExitCode) {
  // $$ is the shell's own pid, and SIGTERM is 15, hence -15.
  auto r = run({"sh", "-c", "kill -TERM $$"}, 5s);
  EXPECT_EQ(r.outcome, Outcome::Exited);
  EXPECT_EQ(r.exit_code, -15);
}

TEST(Command, SpawnDetachedRunsOnItsOwn) {
  const std::string marker = "/run/.sandbox/scratch/detached";
  ASSERT_TRUE(spawn_detached({"sh", "-c", "echo $$ > " + marker}));
  // Nothing reports a detached program's end, so poll for its file, 200 times 10 ms or about 2 s
  // at most.
  for (int i = 0; i < 200 && access(marker.c_str(), F_OK) != 0; ++i) usleep(10000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  EXPECT_FALSE(spawn_detached({"quillet-no-such-program"}));
}

// Another thread may hold the allocator's lock at the moment of fork, and
// the child has no thread left to release it: a child that allocates before
// exec can wait forever. This binary's operator new refuses in a forked child.
TEST(Command, AChildAllocatesNothingBeforeExec) {
  EXPECT_TRUE(run({"true"}, 5s).ok());
  // A child that allocated would give 99 here instead of 3.
  EXPECT_EQ(run({"sh", "-c", "exit 3"}, 5s).exit_code, 3);
  const std::string marker = "/run/.sandbox/scratch/detached-after-fork";
  ASSERT_TRUE(spawn_detached({"touch", marker}));
  for (int i = 0; i < 200 && access(marker.c_str(), F_OK) != 0; ++i) usleep(10000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}
