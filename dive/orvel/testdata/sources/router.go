// Package router matches request paths against patterns with named
// segments ("/users/:id/posts/:post") and a trailing wildcard ("/static/*").
package router

import (
	"errors"
	"fmt"
	"net/http"
	"sort"
	"strings"
	"sync"
)

// ErrNoRoute is returned when no pattern matches a path.
var ErrNoRoute = errors.New("router: no route")

// Params holds the values of the named segments of a match.
type Params map[string]string

// Handler serves a matched request.
type Handler func(w http.ResponseWriter, r *http.Request, p Params)

type route struct {
	method   string
	segments []string
	wildcard bool
	handler  Handler
}

// Router is safe for concurrent use; routes may be added while serving.
type Router struct {
	mu     sync.RWMutex
	routes []route
}

// New returns an empty router.
func New() *Router { return &Router{} }

// Handle adds a route. Patterns must start with a slash.
func (rt *Router) Handle(method, pattern string, h Handler) error {
	if !strings.HasPrefix(pattern, "/") {
		return fmt.Errorf("router: pattern %q must start with /", pattern)
	}
	segs := split(pattern)
	wild := false
	if n := len(segs); n > 0 && segs[n-1] == "*" {
		wild = true
		segs = segs[:n-1]
	}
	for i, s := range segs {
		if s == "*" {
			return fmt.Errorf("router: wildcard only at the end (segment %d of %q)", i, pattern)
		}
	}
	rt.mu.Lock()
	defer rt.mu.Unlock()
	rt.routes = append(rt.routes, route{method, segs, wild, h})
	// More literal segments first, so "/users/me" wins over "/users/:id".
	sort.SliceStable(rt.routes, func(i, j int) bool {
		return literals(rt.routes[i].segments) > literals(rt.routes[j].segments)
	})
	return nil
}

// Match finds the handler for a method and path.
func (rt *Router) Match(method, path string) (Handler, Params, error) {
	segs := split(path)
	rt.mu.RLock()
	defer rt.mu.RUnlock()
	for _, r := range rt.routes {
		if r.method != method {
			continue
		}
		if p, ok := match(r, segs); ok {
			return r.handler, p, nil
		}
	}
	return nil, nil, ErrNoRoute
}

// ServeHTTP makes the router an http.Handler.
func (rt *Router) ServeHTTP(w http.ResponseWriter, req *http.Request) {
	h, p, err := rt.Match(req.Method, req.URL.Path)
	if err != nil {
		http.NotFound(w, req)
		return
	}
	h(w, req, p)
}

func match(r route, segs []string) (Params, bool) {
	if len(segs) < len(r.segments) || (!r.wildcard && len(segs) != len(r.segments)) {
		return nil, false
	}
	p := Params{}
	for i, s := range r.segments {
		switch {
		case strings.HasPrefix(s, ":"):
			p[s[1:]] = segs[i]
		case s != segs[i]:
			return nil, false
		}
	}
	if r.wildcard {
		p["*"] = strings.Join(segs[len(r.segments):], "/")
	}
	return p, true
}

func split(path string) []string {
	var out []string
	for _, s := range strings.Split(path, "/") {
		if s != "" {
			out = append(out, s)
		}
	}
	return out
}

func literals(segs []string) int {
	n := 0
	for _, s := range segs {
		if !strings.HasPrefix(s, ":") {
			n++
		}
	}
	return n
}
