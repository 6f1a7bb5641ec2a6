#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "extract_fixtures.hpp"
#include "lib/bounded_channel.hpp"
#include "lib/child_process.hpp"

using namespace vkcm;
using vkcm::test::TempDir;

namespace {

ExitStatus exited(int code) { return ExitStatus::from_wait_status(code << 8); }

bool process_gone(pid_t pid) {
  // A reaped child is no process at all (not even a zombie of ours).
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

}  // namespace

TEST(ExitStatusText, CodesAndSignals) {
  EXPECT_EQ(exited(0).text(), "exit status: 0");
  EXPECT_TRUE(exited(0).success());
  EXPECT_EQ(exited(3).text(), "exit status: 3");
  EXPECT_FALSE(exited(3).success());
  EXPECT_EQ(ExitStatus::from_wait_status(SIGKILL).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM).text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT | 0x80).text(), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_FALSE(ExitStatus::from_wait_status(SIGKILL).success());
}

TEST(ChildProcess, ArgumentsAreWordsAndStdinIsNull) {
  TempDir dir;
  // `cat` would wait forever on an inherited terminal; from /dev/null it ends.
  auto tool = test::fake_tool(dir.path(), "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat; echo err >&2; exit 4",
                              "tool with space");
  auto child = ChildProcess::spawn(tool, {"-p-", "two words", "$HOME", "a;b", ""});
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->read_both();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "[-p-][two words][$HOME][a;b][]");
  EXPECT_EQ(out->err, "err\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->text(), "exit status: 4");
  EXPECT_EQ(running_children(), 0u);
}

TEST(ChildProcess, BothPipesFullAtOnceDoNotStall) {
  TempDir dir;
  // 1 MiB on each pipe, interleaved: reading one pipe to its end first would deadlock.
  auto tool = test::fake_tool(dir.path(), "i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero; head -c 16384 /dev/zero >&2; i=$((i+1)); done");
  auto child = ChildProcess::spawn(tool, {});
  ASSERT_TRUE(child.ok());
  auto out = child->read_both();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.size(), 1u << 20);
  EXPECT_EQ(out->err.size(), 1u << 20);
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  TempDir dir;
  auto missing = ChildProcess::spawn(dir / "nothing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  test::write_file(dir / "plain", "#!/bin/sh\n");
  auto plain = ChildProcess::spawn(dir / "plain", {});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Permission denied (os error 13)");
  EXPECT_EQ(running_children(), 0u);
}

TEST(ChildProcess, DroppedWhileRunningIsKilledAndReaped) {
  TempDir dir;
  auto tool = test::fake_tool(dir.path(), "exec sleep 600");
  pid_t pid;
  {
    auto child = ChildProcess::spawn(tool, {});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    EXPECT_EQ(running_children(), 1u);
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(running_children(), 0u);
}

// The children get the stop signal first, so that each can take back what
// it was writing; one that ignores it gets the kill signal.
TEST(ChildProcess, KillAllChildrenEndsRunningChildren) {
  TempDir dir;
  auto tool = test::fake_tool(dir.path(), "exec sleep 600");
  auto deaf = test::fake_tool(dir.path(), "trap '' TERM; echo >\"$(dirname \"$0\")/deaf-started\"; exec sleep 600", "deaf");
  auto a = ChildProcess::spawn(tool, {});
  auto b = ChildProcess::spawn(deaf, {});
  ASSERT_TRUE(a.ok() && b.ok());
  while (!std::filesystem::exists(dir / "deaf-started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill_all_children();
  EXPECT_EQ(a->wait()->text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(b->wait()->text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(running_children(), 0u);
}

TEST(BoundedChannel, SenderWaitsAtCapacityAndReceiverDrainsAfterClose) {
  auto [tx, rx] = make_bounded_channel<int>(8);
  std::atomic<int> sent{0};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(tx.send(i));
      ++sent;
    }
  });  // dropping tx closes the channel
  // The producer stops at 8 until something is taken out.
  while (sent.load() < 8) std::this_thread::yield();
  std::vector<int> got;
  while (auto v = rx.receive()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread closer([r = std::move(rx)]() mutable { r.close(); });
  EXPECT_FALSE(tx.send(2));  // would wait forever on a full channel otherwise
  closer.join();
}
