// Package apiclient holds the records as the service declares them (its name is the one Go's %#v
// prints).
package apiclient

type AgentTaskStatus struct {
	Name   string `json:"name"`
	Status string `json:"status"`
	Event  string `json:"event"`
	Ts     uint32 `json:"ts"`
}

type AgentStatus struct {
	Pid     int               `json:"pid"`
	Version string            `json:"version"`
	Started uint32            `json:"started"`
	Sha     string            `json:"sha"`
	Ts      uint32            `json:"ts"`
	Tasks   []AgentTaskStatus `json:"tasks"`
}

type AgentFeature struct {
	Name        string            `json:"name"`
	Description string            `json:"description"`
	State       string            `json:"state"`
	Severity    string            `json:"severity"`
	StateExtra  string            `json:"extra"`
	Attributes  map[string]string `json:"attributes,omitempty"`
	Ts          uint32            `json:"ts"`
}

type ConfigElem struct {
	Value     *string `json:"value"`
	Source    string  `json:"source,omitempty"`
	Sensitive bool    `json:"sensitive,omitempty"`
}

type ConfigData struct {
	Elems map[string]*ConfigElem
}

type Event struct {
	Start    uint32  `json:"start"`
	UUID     string  `json:"uuid"`
	Host     uint64  `json:"host"`
	Type     string  `json:"type"`
	Category string  `json:"category,omitempty"`
	Group    string  `json:"group"`
	Metric   string  `json:"metric"`
	Duration float64 `json:"duration"`
	Level    string  `json:"level"`
	Score    float64 `json:"score"`
	Digest   uint64  `json:"digest,string"`
	Message  string  `json:"message"`
	Meta     string  `json:"meta"`
	Action   string  `json:"action,omitempty"`
	Alert    uint32  `json:"alert,omitempty"`
	Internal bool    `json:"internal,omitempty"`
	Resolved bool    `json:"resolved,omitempty"`
}

type Query struct {
	Id      uint64              `json:"id,string"`
	Created uint32              `json:"created"`
	Type    string              `json:"type"`
	Digest  string              `json:"digest"`
	Tags    map[string][]string `json:"tags"`
}
