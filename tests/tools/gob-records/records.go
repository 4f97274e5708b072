// The link's records between the query agent and the metrics agent, field for field, for the
// Go programs that speak it with encoding/gob: the golden streams (tests/tools/gob-golden), the
// metrics agent's peer (tests/tools/metrics-peer) and the gob benchmark (bench/gob/go). Each of
// them links this file as its own records.go: gob names a slice of records by its package
// ("[]main.RuleResult"), so the types must be in each program's package main.
package main

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample goes from the query agent to the metrics agent.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// MetricAgentData goes from the metrics agent to the query agent.
type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}
