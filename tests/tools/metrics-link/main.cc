// metrics-link: the metrics-agent link and its gob records from the command line.
//
//   metrics-link --socket=PATH     runs the link to PATH: stdin's QuerySample JSON lines go out,
//                                  received records of Type != 0 are printed as JSON lines; it
//                                  ends when stdin ends (after sending what was read)
//   metrics-link --encode-samples  QuerySample JSON lines on stdin -> one gob stream on stdout
//   metrics-link --decode-vars     a gob stream of MetricAgentData on stdin -> JSON lines; a decode
//                                  error prints "error: <text>" and exits 1
//
// QuerySample JSON is what Go's encoding/json writes for the record (bytes in base 64).
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agents/common/link.h"
#include "agents/common/link_codec.h"
#include "log/log.h"
#include "platform/chan/chan.h"
#include "platform/io/io.h"
#include "platform/task/task.h"

namespace {

using zr::agents::common::MetricAgentData;
using zr::api_client::QuerySample;
using json = nlohmann::json;

// Decodes standard base 64, which is Go's encoding for byte fields. Input whose length is not a
// multiple of 4 is rejected.
std::optional<std::string> Unbase64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the buffer is
  // sized exactly for that.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  // The zero bytes that padding added are trimmed: "YQ==" decodes to n = 3, pad = 2, leaving the
  // one byte "a". Empty input gives an empty string.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<QuerySample> ParseSample(const std::string& line) {
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // such a line gives nullopt.
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  QuerySample s;
  // A string field is copied only when present and a string; otherwise the field keeps its
  // default.
  auto str = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  auto bytes = [&](const json& v, std::string& out) {
    // A value that does not decode leaves the field unchanged.
    if (v.is_string())
      if (auto b = Unbase64(v.get<std::string>())) out = *b;
  };
  if (j.contains("Query")) s.Query = j["Query"].get<uint64_t>();
  str("Database", s.Database);
  str("User", s.User);
  str("Origin", s.Origin);
  str("ApplicationName", s.ApplicationName);
  if (j.contains("Host")) s.Host = j["Host"].get<uint64_t>();
  if (j.contains("Ts")) s.Ts = j["Ts"].get<uint32_t>();
  if (j.contains("Latency")) s.Latency = j["Latency"].get<double>();
  if (j.contains("Text")) bytes(j["Text"], s.Text);
  if (j.contains("Truncated")) s.Truncated = j["Truncated"].get<bool>();
  str("SampleError", s.SampleError);
  if (j.contains("SampleWarnings")) s.SampleWarnings = j["SampleWarnings"].get<uint32_t>();
  // Each rule's Id and Message default to empty strings when missing.
  if (j.contains("FailedRules") && j["FailedRules"].is_array())
    for (const auto& r : j["FailedRules"])
      s.FailedRules.push_back({r.value("Id", std::string()), r.value("Message", std::string())});
  if (j.contains("ExplainError") && j["ExplainError"].is_object()) {
    const auto& e = j["ExplainError"];
    s.ExplainError = zr::api_client::ExplainError{e.value("Code", int64_t{0}), e.value("CodeStr", std::string()),
                                                  e.value("Message", std::string())};
  }
  str("ConnectionId", s.ConnectionId);
  if (j.contains("Internal") && j["Internal"].is_object())
    for (auto it = j["Internal"].begin(); it != j["Internal"].end(); ++it) bytes(it.value(), s.Internal[it.key()]);
  str("TextEmptyReason", s.TextEmptyReason);
  return s;
}

std::string VarJson(const MetricAgentData& d) {
  // Keys are written in this fixed order. Invalid UTF-8 in Name or Value is written as U+FFFD
  // instead of throwing.
  nlohmann::ordered_json j = {{"Type", d.Type}, {"Name", d.Name}, {"Value", d.Value}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Repeats write until every byte is out, since write may take only part. A zero or negative return
// ends it as a failure.
bool WriteAll(const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(1, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int EncodeSamples() {
  // One encoder serves every line, so all samples form a single gob stream on standard output.
  zr::platform::gob::Encoder enc;
  std::string line, out;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto s = ParseSample(line);
    if (!s) {
      std::fprintf(stderr, "error: bad sample line\n");
      // Samples before the bad line have already been written, so the output holds them when the
      // program exits with 1.
      return 1;
    }
    out.clear();
    zr::agents::common::EncodeQuerySample(enc, *s, out);
    if (!WriteAll(out)) return 1;
  }
  return 0;
}

int DecodeVars() {
  // The reader returns 0 at end of input, and the decoder reports that as end of data.
  zr::platform::gob::Decoder dec([](std::span<uint8_t> buf) -> zr::Result<size_t> {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0) return zr::Err("read stdin failed");
    return static_cast<size_t>(n);
  });
  for (;;) {
    MetricAgentData d;
    zr::Status st = zr::agents::common::DecodeMetricAgentData(dec, d);
    if (!st) {
      // End of data means a clean end, with status 0. Any other decode error is printed on
      // standard output and gives status 1.
      if (zr::platform::io::IsEndOfData(st.error())) return 0;
      std::printf("error: %s\n", st.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", VarJson(d).c_str());
    // Flushing after each record lets a reader on a pipe see records as they are decoded.
    std::fflush(stdout);
  }
}

int RunLink(const std::string& path) {
  namespace chan = zr::platform::chan;
  namespace common = zr::agents::common;
  // A buffered channel that carries samples from standard input to the forwarding function.
  auto samples = chan::Make<QuerySample>(102);
  zr::platform::task::Go("stdin", [samples] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // Unlike --encode-samples, a line that does not parse is skipped here without a message.
      if (auto s = ParseSample(line)) samples->Send(std::move(*s));
    }
    // Closing the channel at end of input is what makes forward return CommFuncExit.
    samples->Close();
  });
  common::CommFunc collect = [](common::Conn c, chan::Signal) -> common::CommFuncExitcode {
    common::MetricAgentDataReader r(c);
    for (;;) {
      MetricAgentData d;
      zr::Status st = r.Read(d);
      // Any read error returns CommFuncRestart.
      if (!st) {
        zr::log::Warnln("error reading server vars:", st.error().Text());
        return common::CommFuncRestart;
      }
      if (d.Type != 0) {
        std::printf("%s\n", VarJson(d).c_str());
        std::fflush(stdout);
      }
    }
  };
  // The outer optional records that the samples branch fired. The inner one is empty when the
  // channel was closed and drained.
  common::CommFunc forward = [samples](common::Conn c, chan::Signal restart) -> common::CommFuncExitcode {
    common::QuerySampleWriter w(c);
    for (;;) {
      std::optional<std::optional<QuerySample>> got;
      bool restarted = false;
      chan::Select sel;
      sel.Recv(restart, [&] { restarted = true; });
      sel.Recv(samples, [&](std::optional<QuerySample> s) { got = std::move(s); });
      sel.Wait();
      // A restart signal wins over a sample in the same round, since it is checked first.
      if (restarted) return common::CommFuncRestart;
      if (!*got) return common::CommFuncExit;
      if (zr::Status st = w.Write(**got); !st) {
        zr::log::Warnln("error encoding sample:", st.error().Text());
        return common::CommFuncRestart;
      }
    }
  };
  // Both functions are handed to ConnectAgents for the link at path. The returned ExitCompleted is
  // waited on before returning.
  common::LinkChannels ch = common::ConnectAgents(path, "", true, nullptr, {collect, forward});
  ch.ExitCompleted.Wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, socket;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The last mode flag given wins. A mode flag takes precedence over --socket, which is needed
    // only when no mode is given.
    if (a.rfind("--socket=", 0) == 0)
      socket = a.substr(9);
    else if (a == "--encode-samples" || a == "--decode-vars")
      mode = a;
    else {
      std::fprintf(stderr, "usage: metrics-link --socket=PATH | --encode-samples | --decode-vars\n");
      return 2;
    }
  }
  if (mode == "--encode-samples") return EncodeSamples();
  if (mode == "--decode-vars") return DecodeVars();
  if (socket.empty()) {
    std::fprintf(stderr, "usage: metrics-link --socket=PATH | --encode-samples | --decode-vars\n");
    return 2;
  }
  int rc = RunLink(socket);
  // Standard output is flushed before the task platform's Exit is handed the return code.
  std::fflush(stdout);
  zr::platform::task::Exit(rc);
}
