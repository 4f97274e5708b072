/*
 * Serializes each service record into a json::Writer as one JSON object whose keys come in a fixed
 * order, so the bytes match what the Go side writes. Nested records recurse through the other
 * overloads: AgentStatus writes each task with the AgentTaskStatus overload, and ConfigData writes
 * each element with the ConfigElem overload. Some keys are left out when their value is empty,
 * zero or false, while the optionals the Go side keeps are written as null. SizeHint estimates a
 * Query's length so that MarshalList can reserve the writer's buffer once.
 */
#include "api-client/records_json.h"

namespace zr::api_client {

void WriteJSON(json::Writer& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("status").String(v.Status);
  w.Key("event").String(v.Event);
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid").Int(v.Pid);
  w.Key("version").String(v.Version);
  w.Key("started").Uint(v.Started);
  w.Key("sha").String(v.Sha);
  w.Key("ts").Uint(v.Ts);
  // The tasks key is always written, as [] when the list is empty, so the key is never missing.
  w.Key("tasks").BeginArray();
  for (const auto& t : v.Tasks) WriteJSON(w, t);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AgentFeature& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("description").String(v.Description);
  w.Key("state").String(v.State);
  w.Key("severity").String(v.Severity);
  w.Key("extra").String(v.StateExtra);
  // An empty attribute map leaves out the key entirely rather than writing {}; ts still follows,
  // so the key order around it stays the same.
  if (!v.Attributes.empty()) {
    w.Key("attributes").BeginObject();
    for (const auto& [k, val] : v.Attributes) w.Key(k).String(val);
    w.EndObject();
  }
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  // A missing Value is written as null, while a present empty text is written as "", so the two
  // stay distinct.
  if (v.Value) {
    w.String(*v.Value);
  } else {
    w.Null();
  }
  if (!v.Source.empty()) w.Key("source").String(v.Source);
  if (v.Sensitive) w.Key("sensitive").Bool(true);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems").BeginObject();
  for (const auto& [name, elem] : v.Elems) {
    w.Key(name);
    WriteJSON(w, elem);
  }
  w.EndObject();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Event& v) {
  w.BeginObject();
  w.Key("start").Uint(v.Start);
  w.Key("uuid").String(v.UUID);
  w.Key("host").Uint(v.Host);
  w.Key("type").String(v.Type);
  if (!v.Category.empty()) w.Key("category").String(v.Category);
  w.Key("group").String(v.Group);
  w.Key("metric").String(v.Metric);
  w.Key("duration").Float(v.Duration);
  w.Key("level").String(v.Level);
  w.Key("score").Float(v.Score);
  // Digest goes out as a decimal string, so a zero digest is written as "0".
  w.Key("digest").UintString(v.Digest);
  w.Key("message").String(v.Message);
  w.Key("meta").String(v.Meta);
  if (!v.Action.empty()) w.Key("action").String(v.Action);
  if (v.Alert != 0) w.Key("alert").Uint(v.Alert);
  if (v.Internal) w.Key("internal").Bool(true);
  if (v.Resolved) w.Key("resolved").Bool(true);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Query& v) {
  w.BeginObject();
  w.Key("id").UintString(v.Id);
  w.Key("created").Uint(v.Created);
  w.Key("type").String(v.Type);
  w.Key("digest").String(v.Digest);
  // The tags key is always present: an unset Tags is written as null, and a set but empty one as
  // {}.
  w.Key("tags");
  if (v.Tags) {
    w.BeginObject();
    for (const auto& [name, values] : *v.Tags) {
      w.Key(name).BeginArray();
      for (const auto& s : values) w.String(s);
      w.EndArray();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

size_t SizeHint(const Query& v) {
  // The estimate is a constant plus the text lengths, with a fixed amount added per tag and per
  // value. For example, empty type and digest with tags {app:[x,y]} give 96, then 107 after app,
  // then 111 and 115 after x and y.
  size_t n = 96 + v.Type.size() + v.Digest.size();
  if (v.Tags) {
    for (const auto& [name, values] : *v.Tags) {
      n += 8 + name.size();
      for (const auto& s : values) n += 3 + s.size();
    }
  }
  return n;
}

}  // namespace zr::api_client
