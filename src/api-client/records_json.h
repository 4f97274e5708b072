#pragma once
// The JSON form of the service records, as the service's Go side reads and writes them: keys in
// record order, the marked keys left out at their zero value, ids as decimal strings.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/json.h"
#include "api-client/records.h"
#include "platform/error.h"

namespace zr::api_client {

void WriteJSON(json::Writer& w, const AgentTaskStatus& v);
void WriteJSON(json::Writer& w, const AgentStatus& v);
void WriteJSON(json::Writer& w, const AgentFeature& v);
void WriteJSON(json::Writer& w, const ConfigElem& v);
void WriteJSON(json::Writer& w, const ConfigData& v);
void WriteJSON(json::Writer& w, const Event& v);
void WriteJSON(json::Writer& w, const Query& v);

// About how many bytes a record takes as JSON (texts counted once, escapes not).
size_t SizeHint(const Query& v);
template <class T>
size_t SizeHint(const T&) {
  return 256;
}

// A record as one compact JSON document; fails only on a NaN or infinite float.
template <class T>
Result<std::string> Marshal(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return std::move(w).Finish();
}

// A list of records as one JSON array.
template <class T>
Result<std::string> MarshalList(std::span<const T> list) {
  json::Writer w;
  size_t hint = 2;
  for (const T& v : list) hint += SizeHint(v);
  w.Reserve(hint + hint / 8);
  w.BeginArray();
  for (const T& v : list) WriteJSON(w, v);
  w.EndArray();
  return std::move(w).Finish();
}

}  // namespace zr::api_client
