// The reference peer of the record stream: Go's own encoding/gob with the metrics agent's record
// declarations. Tests run it to check the C++ codec against it.
//
//	gobpeer encode TYPE   JSON lines on stdin, one gob stream of those records on stdout
//	gobpeer decode TYPE   a gob stream on stdin, one JSON line per record on stdout
//	gobpeer golden DIR    writes the golden streams (decoded by the C++ tests, seeds of the fuzzer)
//
// TYPE is QuerySample or MetricAgentData.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"path/filepath"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobpeer:", err)
	os.Exit(1)
}

// newRecord returns a pointer to a zero record of the named type.
func newRecord(typ string) interface{} {
	switch typ {
	case "QuerySample":
		return &QuerySample{}
	case "MetricAgentData":
		return &MetricAgentData{}
	}
	fail(fmt.Errorf("unknown record type %q", typ))
	return nil
}

// normalised gives absent lists and maps as empty ones, so the JSON does not tell nil from empty
// (the wire does not either).
func normalised(rec interface{}) interface{} {
	if s, ok := rec.(*QuerySample); ok {
		if s.FailedRules == nil {
			s.FailedRules = []RuleResult{}
		}
		if s.Internal == nil {
			s.Internal = map[string][]byte{}
		}
		for k, v := range s.Internal {
			if v == nil {
				s.Internal[k] = []byte{}
			}
		}
		if s.Text == nil {
			s.Text = []byte{}
		}
	}
	return rec
}

func encode(typ string) {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	for in.Scan() {
		rec := newRecord(typ)
		if err := json.Unmarshal(in.Bytes(), rec); err != nil {
			fail(err)
		}
		if err := enc.Encode(rec); err != nil {
			fail(err)
		}
	}
	if err := in.Err(); err != nil {
		fail(err)
	}
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func decode(typ string) {
	dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
	out := json.NewEncoder(os.Stdout)
	for {
		rec := newRecord(typ)
		err := dec.Decode(rec)
		if err == io.EOF {
			return
		}
		if err != nil {
			fail(err)
		}
		if err := out.Encode(normalised(rec)); err != nil {
			fail(err)
		}
	}
}

// Declarations a newer or older peer might have: the C++ decoder matches fields by name and
// skips what it does not know.
type Node struct {
	Label string
	Kids  []Node
	Attrs map[string]int
}

type PlanStep struct {
	Op   string
	Cost float64
}

type WideSample struct {
	Extra1          [3]int16
	Query           uint64
	Nested          Node
	Database        string
	Plan            interface{}
	Steps           []*PlanStep
	Complex         complex128
	Text            []byte
	Empty           struct{}
	Matrix          map[string][]PlanStep
	TextEmptyReason string
}

type NarrowMetricAgentData struct {
	Name string
}

func writeStream(dir, name string, values ...interface{}) {
	f, err := os.Create(filepath.Join(dir, name+".gob"))
	if err != nil {
		fail(err)
	}
	enc := gob.NewEncoder(f)
	for _, v := range values {
		if err := enc.Encode(v); err != nil {
			fail(err)
		}
	}
	if err := f.Close(); err != nil {
		fail(err)
	}
}

// golden writes the fixed streams the C++ tests expect; every file is one stream of its own.
func golden(dir string) {
	gob.Register(PlanStep{})
	gob.Register(map[string]interface{}{})
	full := QuerySample{
		Query: 0xfedcba9876543210, Database: "db1", User: "alice", Origin: "10.0.0.1:9200",
		ApplicationName: "app", Host: 1234, Ts: 1700000000, Latency: 0.25,
		Text: []byte("GET /idx/_search"), Truncated: true, SampleError: "err", SampleWarnings: 3,
		FailedRules:  []RuleResult{{Id: "r1", Message: "m1"}, {Id: "r2"}},
		ExplainError: &ExplainError{Code: -7, CodeStr: "E7", Message: "bad"},
		ConnectionId: "c-1", Internal: map[string][]byte{"k": {0, 1, 2}}, TextEmptyReason: "none",
	}
	writeStream(dir, "sample_full", full)
	// Value messages alone, as they follow the descriptions on a stream. QuerySample was the first
	// type described in this process, so its ids are those a fresh C++ encoder gives.
	var values bytes.Buffer
	enc := gob.NewEncoder(&values)
	for i, v := range []QuerySample{full, full, {}, {Query: 2, Text: []byte{0xff}, ExplainError: &ExplainError{}}} {
		if err := enc.Encode(v); err != nil {
			fail(err)
		}
		if i == 0 {
			values.Reset()
		}
	}
	if err := os.WriteFile(filepath.Join(dir, "sample_values.gob"), values.Bytes(), 0o644); err != nil {
		fail(err)
	}
	writeStream(dir, "sample_zero", QuerySample{})
	second := QuerySample{Query: 2, Text: []byte{0xff}, ExplainError: &ExplainError{}}
	writeStream(dir, "sample_three", full, QuerySample{}, second)
	withPlan := full
	withPlan.Plan = PlanStep{Op: "scan", Cost: 1.5}
	withMap := second
	withMap.Plan = map[string]interface{}{"a": PlanStep{Op: "x"}, "b": "text"}
	// The interface values carry type definitions of their own in the middle of the stream.
	writeStream(dir, "sample_plan", withPlan, withMap, full)
	writeStream(dir, "agent_data", MetricAgentData{Type: 1, Name: "version", Value: "8.11.1"},
		MetricAgentData{}, MetricAgentData{Type: 255, Name: "n", Value: ""})
	wide := WideSample{
		Extra1: [3]int16{-1, 0, 1}, Query: 42,
		Nested:   Node{Label: "root", Kids: []Node{{Label: "kid", Attrs: map[string]int{"x": 1}}}},
		Database: "db", Plan: &PlanStep{Op: "p"}, Steps: []*PlanStep{{Op: "a", Cost: 2}},
		Complex: complex(1, -2), Text: []byte("t"), Matrix: map[string][]PlanStep{"m": {{Op: "b"}}},
		TextEmptyReason: "r",
	}
	writeStream(dir, "sample_wide", wide, WideSample{Query: 7})
	writeStream(dir, "agent_data_narrow", NarrowMetricAgentData{Name: "only"})
}

func main() {
	if len(os.Args) != 3 {
		fail(fmt.Errorf("usage: gobpeer encode|decode TYPE | gobpeer golden DIR"))
	}
	switch os.Args[1] {
	case "encode":
		encode(os.Args[2])
	case "decode":
		decode(os.Args[2])
	case "golden":
		golden(os.Args[2])
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
