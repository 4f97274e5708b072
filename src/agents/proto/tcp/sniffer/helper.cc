#include "agents/proto/tcp/sniffer/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "core/signals/signals.h"
#include "log/log.h"
#include "platform/exec/exec.h"
#include "platform/gofmt/gofmt.h"
#include "platform/sync/guarded.h"
#include "platform/syserr.h"
#include "platform/task/task.h"

extern char** environ;

namespace zr::agents::proto::tcp::sniffer {

namespace {

using platform::gofmt::Sprintf;
using namespace std::chrono_literals;

// The smallest capture stream header (a pcap file header; a pcapng section header is longer).
constexpr int kHeaderBytes = 24;

// Set only by tests; every new helper reads them at its start.
platform::sync::Guarded<detail::HelperTimings, platform::sync::BlockingMutex> timings;

// Option names of the environment as the configuration reads them: "ZR_API_TOKEN" names
// api-token.
std::string OptionOf(std::string_view name) {
  if (!name.starts_with("ZR_")) return "";
  std::string o(name.substr(3));
  for (char& c : o) {
    if (c == '_')
      c = '-';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

// Waits until the stream holds a header's worth of bytes or the writer has gone; false on time.
bool AwaitHeader(int fd, platform::clock::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) == 0 && avail >= kHeaderBytes) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return true;          // the reader sees what there is
    if (rc > 0 && (p.revents & POLLIN) != 0) std::this_thread::sleep_for(5ms);  // part of a header so far
  }
}

// Copies the helper's standard error, byte for byte, to the log's destination.
void CopyStderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      (void)log::OutputLogger().Write(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}

// Variables the helper never gets: whatever may hold a credential. The helper only captures, so
// it needs none of them.
bool SecretVariable(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.starts_with("AWS_") || upper.starts_with("SOCKS")) return true;
  // Proxies wholesale (HTTPS_PROXY, all_proxy, NO_PROXY…): a proxy URL may carry a password.
  for (std::string_view word : {"PROXY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
    if (upper.find(word) != std::string::npos) return true;
  const std::string option = OptionOf(name);
  return option == "api-token" || option == "proxy-uri" || option.starts_with("secret-");
}

}  // namespace

std::vector<std::string> helperArgs(int64_t bufferLen, int64_t snapLen, const std::string& filter) {
  return {
      "-i", "any", "-B",  std::to_string(bufferLen / 1048576), "-s", std::to_string(snapLen), "-q", "-p", "-n", "-w",
      "-",  "-f",  filter};
}

std::vector<std::string> helperEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (SecretVariable(std::string_view(e).substr(0, e.find('=')))) continue;
    out.push_back(e);
  }
  return out;
}

SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& binding, int64_t bufferLen,
                               int64_t snapLen, bool ipv6, int vlanLevels, int vlanId, bool captureResponses,
                               uint8_t subsampling, SynResponseChan synResponses, TcpConnectionHandlerFactory factory) {
  const detail::HelperTimings t = timings.Load();
  const Netdevice device = DenormalizeBindings(binding, ipv6, true, "any");
  // The helper's capture on "any" is Linux cooked capture.
  auto bpf = composeBPF(ipv6, vlanLevels, vlanId, subsampling, captureResponses, device, 113);
  if (!bpf) return unexpected<SetupError>(bpf.error());

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return unexpected<SetupError>(Error(Sprintf("error creating pipe: %s", "pipe2: " + ErrnoText(errno))));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return unexpected<SetupError>(Error(Sprintf("error creating pipe: %s", "pipe2: " + ErrnoText(e))));
  }

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  platform::exec::Spec spec;
  spec.Path = helperPath;
  spec.Args = helperArgs(bufferLen, snapLen, bpf->Text);
  spec.Env = helperEnv(env);
  spec.Stdout = out[1];
  spec.Stderr = err[1];

  // The waiter starts the helper itself: the helper's death signal is tied to the thread that
  // started it, and this one lives as long as the helper.
  auto started = std::make_shared<std::promise<Result<std::shared_ptr<platform::exec::Process>>>>();
  auto startedF = started->get_future();
  platform::chan::Signal helperEnded;
  const int writeEnd = out[1];
  platform::task::Go("zr-dump waiter", [spec, started, helperEnded, writeEnd]() mutable {
    auto p = platform::exec::Process::Start(spec);
    if (!p) {
      started->set_value(Err(p.error()));
      return;
    }
    std::shared_ptr<platform::exec::Process> proc = std::move(*p);
    started->set_value(proc);
    const platform::exec::ExitStatus st = proc->Wait();
    log::Printf("zr-dump finished with exit code: %v", st.String());
    helperEnded.Close();
    core::signals::SelfInterrupt();
    ::close(writeEnd);
  }).Detach();
  auto proc = startedF.get();
  ::close(err[1]);
  if (!proc) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    return unexpected<SetupError>(Error(Sprintf("Pcap Helper exec %q failed: %s", helperPath, proc.error().Text())));
  }
  platform::task::Go("zr-dump stderr", [fd = err[0]] { CopyStderr(fd); }).Detach();

  auto exitedCh = platform::chan::Make<int>(0);
  platform::task::Go("zr-dump watcher", [exitedCh, helperEnded, helper = *proc] {
    platform::chan::Select sel;
    sel.Recv(exitedCh, [&](std::optional<int>) {
      log::Println("sniffer exited, killing helper");
      helper->Kill();
    });
    sel.Recv(helperEnded, [] { log::Println("zr-dump exited"); });
    sel.Wait();
  }).Detach();

  std::this_thread::sleep_for(t.startPause);

  if (!AwaitHeader(out[0], t.headerWait)) {
    ::close(out[0]);
    return unexpected<SetupError>(
        Error(Sprintf("OpenOffline<%q> failed: %s", helperPath, Sprintf("no capture header within %v", t.headerWait))));
  }
  auto h = pcap::Pcap::OpenOffline("", out[0]);
  if (!h) return unexpected<SetupError>(Error(Sprintf("OpenOffline<%q> failed: %s", helperPath, h.error().Text())));

  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan = std::move(synResponses);
  s->handle = std::make_shared<LibpcapTcpPacketGenerator>(*h);
  s->device = "helper";
  s->handlerFactory = std::move(factory);
  s->supportIPv6 = ipv6;
  s->captureResponses = captureResponses;
  s->bindings = device.Binds;
  s->exitedCh = exitedCh;
  return s;
}

namespace detail {
void SetHelperTimingsForTest(HelperTimings t) { timings.Store(t); }
}  // namespace detail

}  // namespace zr::agents::proto::tcp::sniffer
