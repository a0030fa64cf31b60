// The records of the stream between the query agent and the metrics agent, declared as the
// metrics agent declares them, for the Go programs the tests run as its peers (gob, metrics_agent).
// Each program links this file into its own directory: composite types such as []RuleResult go
// on the wire under names qualified by the package ("[]main.RuleResult"), so the records must
// stay in package main rather than in a package of their own.
package main

// MetricAgentDataType says what a MetricAgentData record carries; 0 means nothing.
type MetricAgentDataType uint8

// MetricAgentData is the connection information the metrics agent sends.
type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample is a sampled query the query agent sends.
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
