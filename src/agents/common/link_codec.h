#pragma once
// The two records of the metrics-agent link in gob: QuerySample goes out, MetricAgentData comes in.
// Their types and field names are what the peer (a Go program) declares, so the bytes are what its
// encoding/gob writes and reads.
#include <string>

#include "agents/common/common.h"
#include "api-client/records.h"
#include "platform/error.h"
#include "platform/gob/gob.h"

namespace zr::agents::common {

// The local types: QuerySample with RuleResult, ExplainError and the Internal map, MetricAgentData.
const platform::gob::Type& QuerySampleGobType();
const platform::gob::Type& MetricAgentDataGobType();

// Appends to out the definitions this encoder has not sent yet, then the record. Zero fields are
// left out, an absent ExplainError and an empty Internal are not sent, Plan is never sent.
void EncodeQuerySample(platform::gob::Encoder& enc, const api_client::QuerySample& s, std::string& out);
void EncodeMetricAgentData(platform::gob::Encoder& enc, const MetricAgentData& d, std::string& out);

// Decodes the next record (fields missing from the stream stay zero). End of input between
// records is io::EndOfData().
Status DecodeQuerySample(platform::gob::Decoder& dec, api_client::QuerySample& s);
Status DecodeMetricAgentData(platform::gob::Decoder& dec, MetricAgentData& d);

}  // namespace zr::agents::common
