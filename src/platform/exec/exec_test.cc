/*
 * Runs /bin/sh through Process::Start to check argument and environment passing, which descriptors
 * the child inherits, standard input, wait statuses in Go's wording, repeated Wait and Kill, and
 * the failure texts of Start. Output goes through pipes whose write ends the test closes after
 * Start, so reading them ends when the child exits.
 */
#include "platform/exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace zr::platform::exec {
namespace {

// Reads what the child wrote to the pipe until its end.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Hands a descriptor over and marks its slot -1, so the destructor does not close it a second
  // time.
  int Release(int i) {
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
  int fds[2];
};

Result<std::unique_ptr<Process>> Shell(const std::string& script, Pipe& out, Pipe& err,
                                       std::vector<std::string> env = {"A=1"}) {
  Spec s;
  s.Path = "/bin/sh";
  // The word after the script becomes $0, and the default environment sets only A, so echoing "$0
  // $A $B" prints "zr-test 1 ".
  s.Args = {"-c", script, "zr-test"};
  s.Env = std::move(env);
  s.Stdout = out.fds[1];
  s.Stderr = err.fds[1];
  auto p = Process::Start(s);
  ::close(out.Release(1));
  ::close(err.Release(1));
  return p;
}

TEST(Exec, ArgumentsEnvironmentAndDescriptors) {
  Pipe out, err;
  // Descriptor 9 of ours is not passed on; standard input is the null device.
  const int leaked = ::dup2(out.fds[0], 9);
  auto p = Shell("echo \"$0 $A $B\"; ls /proc/self/fd | sort -n | tr '\\n' ' '; read x; echo \"in=$?\" >&2", out, err);
  ::close(leaked);
  ASSERT_TRUE(p) << p.error().Text();
  const std::string o = Drain(out.Release(0));
  EXPECT_EQ(o.substr(0, o.find('\n')), "zr-test 1 ");
  // 0, 1, 2 and the listing's own descriptor.
  EXPECT_EQ(o.substr(o.find('\n') + 1), "0 1 2 3 ");
  // read from the null device meets end of file at once and fails with status 1.
  EXPECT_EQ(Drain(err.Release(0)), "in=1\n");
  EXPECT_EQ((*p)->Wait().String(), "<nil>");
  EXPECT_EQ((*p)->Wait().String(), "<nil>");  // once reaped, the same answer
  (*p)->Kill();                               // and no signal to a reaped pid
}

TEST(Exec, ExitStatusesAndKill) {
  const struct {
    const char* script;
    const char* status;
  } cases[] = {
      {"exit 0", "<nil>"},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  // kill $$ signals the shell itself, so the status names the signal instead of giving an exit
  // code.
  for (const auto& c : cases) {
    Pipe out, err;
    auto p = Shell(c.script, out, err);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Wait().String(), c.status) << c.script;
  }
  Pipe out, err;
  // exec replaces the shell with sleep, so SIGKILL reaches the sleeping program under the pid that
  // Start returned.
  auto p = Shell("exec sleep 60", out, err);
  ASSERT_TRUE(p);
  (*p)->Kill();
  (*p)->Kill();
  auto st = (*p)->Wait();
  EXPECT_EQ(st.String(), "signal: killed");
  EXPECT_FALSE(st.Success());
}

TEST(Exec, StartFailures) {
  Pipe out, err;
  Spec s;
  s.Path = "/nonexistent/helper";
  s.Stdout = out.fds[1];
  s.Stderr = err.fds[1];
  auto p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/helper: no such file or directory");
  // mkstemp creates the file with mode 0600, without execute permission, so execve fails with
  // EACCES.
  char plain[] = "/tmp/exec_test.XXXXXX";
  const int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  s.Path = plain;
  p = Process::Start(s);
  ::unlink(plain);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), std::string("fork/exec ") + plain + ": permission denied");
}

TEST(Exec, SignalNames) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(SignalName(99), "signal 99");
}

}  // namespace
}  // namespace zr::platform::exec
