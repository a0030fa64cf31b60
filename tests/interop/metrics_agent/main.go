// A stand-in for the metrics agent, for the tests of the query agent's link to it. It listens on
// the Unix socket the query agent dials, decodes the query samples that arrive with encoding/gob
// and prints every event as one JSON line on standard output. Commands on standard input, one a
// line, act on the current connection:
//
//	send TYPE NAME VALUE   encode one MetricAgentData record
//	raw HEX                write these bytes as they are
//	drop                   close the connection
//
// The program ends when its standard input ends.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
)

// The printed form of a sample: byte fields as text, so that tests compare them directly.
type printedSample struct {
	Query           string // decimal, as JSON numbers lose 64-bit precision
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            string
	Ts              uint32
	Latency         float64
	Text            string
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	HasPlan         bool
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string]string
	TextEmptyReason string
}

type event struct {
	Event  string         `json:"event"`
	Conn   int            `json:"conn,omitempty"`
	Error  string         `json:"error,omitempty"`
	Sample *printedSample `json:"sample,omitempty"`
}

var (
	outMu sync.Mutex
	out   = json.NewEncoder(os.Stdout)
)

func emit(e event) {
	outMu.Lock()
	defer outMu.Unlock()
	out.Encode(e)
}

type current struct {
	mu   sync.Mutex
	conn net.Conn
	enc  *gob.Encoder
	n    int
}

func (c *current) replace(conn net.Conn) int {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.conn != nil {
		c.conn.Close()
	}
	c.n++
	c.conn, c.enc = conn, gob.NewEncoder(conn)
	return c.n
}

func (c *current) do(f func(conn net.Conn, enc *gob.Encoder, n int) error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.conn == nil {
		emit(event{Event: "error", Error: "no connection"})
		return
	}
	if err := f(c.conn, c.enc, c.n); err != nil {
		emit(event{Event: "error", Conn: c.n, Error: err.Error()})
	}
}

func serve(conn net.Conn, n int) {
	dec := gob.NewDecoder(conn)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			emit(event{Event: "closed", Conn: n, Error: err.Error()})
			conn.Close()
			return
		}
		p := printedSample{
			Query: strconv.FormatUint(s.Query, 10), Database: s.Database, User: s.User,
			Origin: s.Origin, ApplicationName: s.ApplicationName, Host: strconv.FormatUint(s.Host, 10),
			Ts: s.Ts, Latency: s.Latency, Text: string(s.Text), Truncated: s.Truncated,
			SampleError: s.SampleError, SampleWarnings: s.SampleWarnings, HasPlan: s.Plan != nil,
			FailedRules: s.FailedRules, ExplainError: s.ExplainError, ConnectionId: s.ConnectionId,
			TextEmptyReason: s.TextEmptyReason,
		}
		if s.Internal != nil {
			p.Internal = map[string]string{}
			for k, v := range s.Internal {
				p.Internal[k] = string(v)
			}
		}
		emit(event{Event: "sample", Conn: n, Sample: &p})
	}
}

func main() {
	socket := flag.String("socket", "", "the Unix socket path to listen on")
	flag.Parse()
	os.Remove(*socket)
	if err := os.MkdirAll(filepath.Dir(*socket), 0755); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emit(event{Event: "listening"})

	var cur current
	go func() {
		for {
			conn, err := ln.Accept()
			if err != nil {
				return
			}
			n := cur.replace(conn)
			emit(event{Event: "accepted", Conn: n})
			go serve(conn, n)
		}
	}()

	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fields := strings.Fields(in.Text())
		if len(fields) == 0 {
			continue
		}
		switch fields[0] {
		case "send":
			if len(fields) != 4 {
				emit(event{Event: "error", Error: "usage: send TYPE NAME VALUE"})
				continue
			}
			t, err := strconv.ParseUint(fields[1], 10, 8)
			if err != nil {
				emit(event{Event: "error", Error: err.Error()})
				continue
			}
			cur.do(func(_ net.Conn, enc *gob.Encoder, n int) error {
				if err := enc.Encode(MetricAgentData{Type: MetricAgentDataType(t), Name: fields[2], Value: fields[3]}); err != nil {
					return err
				}
				emit(event{Event: "sent", Conn: n})
				return nil
			})
		case "raw":
			b, err := hex.DecodeString(strings.Join(fields[1:], ""))
			if err != nil {
				emit(event{Event: "error", Error: err.Error()})
				continue
			}
			cur.do(func(conn net.Conn, _ *gob.Encoder, n int) error {
				if _, err := conn.Write(b); err != nil {
					return err
				}
				emit(event{Event: "wrote", Conn: n})
				return nil
			})
		case "drop":
			cur.do(func(conn net.Conn, _ *gob.Encoder, n int) error {
				emit(event{Event: "dropped", Conn: n})
				return conn.Close()
			})
		default:
			emit(event{Event: "error", Error: "unknown command " + fields[0]})
		}
	}
	ln.Close()
}
