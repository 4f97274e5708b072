/*
 * Encodes and decodes the two records of the metrics-agent link in gob. Static type descriptions
 * mirror the peer's Go declarations, and the nested types refer to each other by address. The
 * encoder writes the fields by their index in those descriptions, while the decoder receives each
 * field with its index and fills the record. Because the field order in QuerySampleGobType and the
 * QuerySampleField enum must match, a field added to one has to be added at the same position in
 * the other.
 */
#include "agents/common/link_codec.h"

namespace zr::agents::common {

namespace gob = platform::gob;
using api_client::QuerySample;

namespace {

const gob::Type& RuleResultType() {
  // The field order gives Id index 0 and Message index 1, which are the numbers the encoder and
  // decoder use for each rule.
  static const gob::Type t{.K = gob::Kind::Struct,
                           .Name = "RuleResult",
                           .GoName = "main.RuleResult",
                           .Fields = {{"Id", &gob::StringType()}, {"Message", &gob::StringType()}}};
  return t;
}

const gob::Type& RuleResultsType() {
  // The element type is referenced by address, which stays valid because it is a function-local
  // static.
  static const gob::Type t{
      .K = gob::Kind::Slice, .Name = "[]main.RuleResult", .GoName = "[]main.RuleResult", .Elem = &RuleResultType()};
  return t;
}

const gob::Type& ExplainErrorType() {
  // Code, CodeStr and Message are fields 0, 1 and 2 in both directions.
  static const gob::Type t{
      .K = gob::Kind::Struct,
      .Name = "ExplainError",
      .GoName = "main.ExplainError",
      .Fields = {{"Code", &gob::IntType()}, {"CodeStr", &gob::StringType()}, {"Message", &gob::StringType()}}};
  return t;
}

const gob::Type& InternalType() {
  // A map from string keys to byte-slice values, matching the Internal field's Go type.
  static const gob::Type t{.K = gob::Kind::Map,
                           .Name = "map[string][]uint8",
                           .GoName = "map[string][]uint8",
                           .Elem = &gob::BytesType(),
                           .Key = &gob::StringType()};
  return t;
}

// Each enumerator is the position of its field in QuerySampleGobType's Fields list, so kPlan is 12
// and kTextEmptyReason is 17. The encoder never writes kPlan.
enum QuerySampleField {
  kQuery,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kHost,
  kTs,
  kLatency,
  kText,
  kTruncated,
  kSampleError,
  kSampleWarnings,
  kPlan,
  kFailedRules,
  kExplainError,
  kConnectionId,
  kInternal,
  kTextEmptyReason,
};

}  // namespace

const gob::Type& QuerySampleGobType() {
  // Built once on first use. Its address stays valid for the encoder and decoder to keep, and Kind
  // and the names are what the peer's gob type definitions must match.
  static const gob::Type t{.K = gob::Kind::Struct,
                           .Name = "QuerySample",
                           .GoName = "main.QuerySample",
                           .Fields = {
                               {"Query", &gob::UintType(64)},
                               {"Database", &gob::StringType()},
                               {"User", &gob::StringType()},
                               {"Origin", &gob::StringType()},
                               {"ApplicationName", &gob::StringType()},
                               {"Host", &gob::UintType(64)},
                               {"Ts", &gob::UintType(32)},
                               {"Latency", &gob::FloatType()},
                               {"Text", &gob::BytesType()},
                               {"Truncated", &gob::BoolType()},
                               {"SampleError", &gob::StringType()},
                               {"SampleWarnings", &gob::UintType(32)},
                               {"Plan", &gob::InterfaceType()},
                               {"FailedRules", &RuleResultsType()},
                               {"ExplainError", &ExplainErrorType()},
                               {"ConnectionId", &gob::StringType()},
                               {"Internal", &InternalType()},
                               {"TextEmptyReason", &gob::StringType()},
                           }};
  return t;
}

const gob::Type& MetricAgentDataGobType() {
  // Type, Name and Value are fields 0, 1 and 2, and Type is sent as an 8-bit unsigned integer.
  static const gob::Type t{
      .K = gob::Kind::Struct,
      .Name = "MetricAgentData",
      .GoName = "main.MetricAgentData",
      .Fields = {{"Type", &gob::UintType(8)}, {"Name", &gob::StringType()}, {"Value", &gob::StringType()}}};
  return t;
}

void EncodeQuerySample(gob::Encoder& enc, const QuerySample& s, std::string& out) {
  // Each writer call gets the field's index. Fields left at their zero value are not sent, as the
  // header states.
  enc.Encode(
      QuerySampleGobType(),
      [&](gob::StructWriter& w) {
        w.Uint(kQuery, s.Query);
        w.String(kDatabase, s.Database);
        w.String(kUser, s.User);
        w.String(kOrigin, s.Origin);
        w.String(kApplicationName, s.ApplicationName);
        w.Uint(kHost, s.Host);
        w.Uint(kTs, s.Ts);
        w.Float(kLatency, s.Latency);
        w.String(kText, s.Text);
        w.Bool(kTruncated, s.Truncated);
        w.String(kSampleError, s.SampleError);
        w.Uint(kSampleWarnings, s.SampleWarnings);
        // An empty rule list is not written at all. A non-empty one is written as its element
        // count followed by one struct per rule.
        if (!s.FailedRules.empty()) {
          std::string& b = w.Begin(kFailedRules);
          gob::PutUint(b, s.FailedRules.size());
          for (const auto& r : s.FailedRules) {
            // Every rule is closed with End before the next begins, so the peer can find where
            // each struct stops.
            gob::StructWriter rw(b);
            rw.String(0, r.Id);
            rw.String(1, r.Message);
            rw.End();
          }
        }
        // The error is written only when present, as a nested struct inside the field opened by
        // Begin.
        if (s.ExplainError) {
          gob::StructWriter ew(w.Begin(kExplainError));
          ew.Int(0, s.ExplainError->Code);
          ew.String(1, s.ExplainError->CodeStr);
          ew.String(2, s.ExplainError->Message);
          ew.End();
        }
        w.String(kConnectionId, s.ConnectionId);
        if (!s.Internal.empty()) {
          // The map is written as its entry count, then each key and value as length-prefixed
          // bytes.
          std::string& b = w.Begin(kInternal);
          gob::PutUint(b, s.Internal.size());
          for (const auto& [k, v] : s.Internal) {
            gob::PutBytes(b, k);
            gob::PutBytes(b, v);
          }
        }
        w.String(kTextEmptyReason, s.TextEmptyReason);
      },
      out);
}

void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d, std::string& out) {
  enc.Encode(
      MetricAgentDataGobType(),
      [&](gob::StructWriter& w) {
        w.Uint(0, d.Type);
        w.String(1, d.Name);
        w.String(2, d.Value);
      },
      out);
}

Status DecodeQuerySample(gob::Decoder& dec, QuerySample& s) {
  // The record is reset first, so any field the stream does not carry stays zero.
  s = QuerySample{};
  return dec.Decode(QuerySampleGobType(), [&](int f, gob::FieldValue& v) -> bool {
    uint64_t u = 0;
    switch (f) {
      case kQuery: return v.Uint(s.Query);
      case kDatabase: return v.String(s.Database);
      case kUser: return v.String(s.User);
      case kOrigin: return v.String(s.Origin);
      case kApplicationName: return v.String(s.ApplicationName);
      case kHost: return v.Uint(s.Host);
      // The value is read as 64 bits, then narrowed to 32, which keeps only the low 32 bits.
      case kTs:
        if (!v.Uint(u)) return false;
        s.Ts = static_cast<uint32_t>(u);
        return true;
      case kLatency: return v.Float(s.Latency);
      case kText: return v.String(s.Text);
      case kTruncated: return v.Bool(s.Truncated);
      case kSampleError: return v.String(s.SampleError);
      case kSampleWarnings:
        if (!v.Uint(u)) return false;
        s.SampleWarnings = static_cast<uint32_t>(u);
        return true;
      case kFailedRules:
        // Storage is reserved for the announced count first. Each element is then read as a
        // struct, with field 0 going to Id and any other field to Message.
        return v.Elements(
            [&](size_t n) { s.FailedRules.reserve(n); },
            [&](gob::FieldValue& e) {
              auto& r = s.FailedRules.emplace_back();
              return e.Struct([&](int g, gob::FieldValue& x) { return x.String(g == 0 ? r.Id : r.Message); });
            });
      case kExplainError: {
        // emplace marks the error as present even when the nested struct carries no fields.
        auto& e = s.ExplainError.emplace();
        return v.Struct([&](int g, gob::FieldValue& x) {
          if (g == 0) return x.Int(e.Code);
          return x.String(g == 1 ? e.CodeStr : e.Message);
        });
      }
      case kConnectionId: return v.String(s.ConnectionId);
      case kInternal:
        // The key is read first. A repeated key has its value replaced by the later one.
        return v.Entries([](size_t) {},
                         [&](gob::FieldValue& k, gob::FieldValue& x) {
                           std::string key;
                           if (!k.String(key)) return false;
                           return x.String(s.Internal[key]);
                         });
      case kTextEmptyReason: return v.String(s.TextEmptyReason);
      // Plan, and any index not listed, is read past so that the fields after it stay aligned.
      default:  // Plan: plans are not kept
        return v.Skip();
    }
  });
}

Status DecodeMetricAgentData(gob::Decoder& dec, MetricAgentData& d) {
  d = MetricAgentData{};
  return dec.Decode(MetricAgentDataGobType(), [&](int f, gob::FieldValue& v) -> bool {
    // Field 0 is read as an integer and narrowed to the record's 8-bit type. Field 1 goes to Name
    // and every other index to Value.
    if (f == 0) {
      uint64_t u = 0;
      if (!v.Uint(u)) return false;
      d.Type = static_cast<MetricAgentDataType>(u);
      return true;
    }
    return v.String(f == 1 ? d.Name : d.Value);
  });
}

}  // namespace zr::agents::common
