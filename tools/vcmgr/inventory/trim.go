package inventory

import (
	"bytes"
	"io"
	"reflect"
	"strings"
	"sync"

	"github.com/vmware/govmomi/vim25/types"
)

// A VM has a dozen devices (controllers, disks, CD-ROM, keyboard, video card, ...) and the records
// need only its network adapters: decoding the others is three quarters of the work of reading a
// datacenter's VMs. ReadClient's answers are therefore trimmed as they arrive: every element of a
// device list whose type is not a network adapter is dropped before the XML decoder sees it. The
// decoder is by far the slowest part of a read; skipping bytes is not.

const (
	deviceOpen  = "<VirtualDevice"
	deviceClose = "</VirtualDevice"
)

// TrimDevices returns a reader of r's XML without the device list elements (<VirtualDevice
// xsi:type="T">...</VirtualDevice>, the items of an ArrayOfVirtualDevice) whose type T is not a
// network adapter. Elements of unknown types are kept.
func TrimDevices(r io.Reader) io.Reader {
	return &deviceTrimmer{r: r, buf: make([]byte, 64<<10)}
}

type deviceTrimmer struct {
	r          io.Reader
	buf        []byte
	start, end int    // buf[start:end] is read and not yet passed on or dropped
	out        []byte // to be passed on (a slice of buf)
	err        error  // of r, returned once buf is drained
	skip       bool   // inside a dropped element: dropping up to its end tag
}

func (t *deviceTrimmer) Read(p []byte) (int, error) {
	for len(t.out) == 0 {
		if !t.step() {
			if t.start < t.end { // input that ends inside a tag is passed on as it is
				t.out = t.buf[t.start:t.end]
				t.start = t.end
				break
			}
			return 0, t.err
		}
	}
	n := copy(p, t.out)
	t.out = t.out[n:]
	return n, nil
}

// fill reads more input after what is held (moved to the front of the buffer, which grows when it
// is full); false once there is no more.
func (t *deviceTrimmer) fill() bool {
	if t.err != nil {
		return false
	}
	if t.start > 0 {
		t.end = copy(t.buf, t.buf[t.start:t.end])
		t.start = 0
	}
	if t.end == len(t.buf) {
		grown := make([]byte, 2*len(t.buf))
		copy(grown, t.buf[:t.end])
		t.buf = grown
	}
	n, err := t.r.Read(t.buf[t.end:])
	t.end += n
	if err != nil {
		t.err = err
	}
	return n > 0 || err == nil
}

// pass passes the next n bytes of input on (keep) or drops them.
func (t *deviceTrimmer) pass(n int, keep bool) {
	if keep {
		t.out = t.buf[t.start : t.start+n]
	}
	t.start += n
}

// step makes progress: some input passed on or dropped, or more input read. False when the input
// is exhausted.
func (t *deviceTrimmer) step() bool {
	in := t.buf[t.start:t.end]
	if t.skip {
		i := bytes.Index(in, []byte(deviceClose))
		if i < 0 {
			// Drop what cannot hold the end tag's start; keep a possible partial match.
			if keep := len(deviceClose) - 1; len(in) > keep {
				t.pass(len(in)-keep, false)
			}
			return t.fill()
		}
		end := bytes.IndexByte(in[i:], '>')
		if end < 0 {
			t.pass(i, false)
			return t.fill()
		}
		t.pass(i+end+1, false)
		t.skip = false
		return true
	}
	i := bytes.Index(in, []byte(deviceOpen))
	switch {
	case i > 0:
		t.pass(i, true)
		return true
	case i < 0:
		if keep := len(deviceOpen) - 1; len(in) > keep {
			t.pass(len(in)-keep, true)
			return true
		}
		return t.fill()
	}
	end := tagEnd(in)
	if end < 0 {
		return t.fill() // the start tag is not all there yet
	}
	tag := in[:end+1]
	if next := tag[len(deviceOpen)]; next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '>' && next != '/' {
		t.pass(1, true) // another element whose name starts the same
		return true
	}
	if keepDevice(typeAttr(tag)) {
		t.pass(len(tag), true)
		return true
	}
	t.pass(len(tag), false)
	t.skip = !bytes.HasSuffix(tag, []byte("/>"))
	return true
}

// tagEnd returns the position of the '>' that ends the tag at the start of b (quoted attribute
// values may hold '>'), or -1 when b does not hold all of it.
func tagEnd(b []byte) int {
	var quote byte
	for i := 1; i < len(b); i++ {
		switch c := b[i]; {
		case quote != 0:
			if c == quote {
				quote = 0
			}
		case c == '"' || c == '\'':
			quote = c
		case c == '>':
			return i
		}
	}
	return -1
}

// typeAttr returns the value of a start tag's type attribute (xsi:type, whatever its prefix),
// without a namespace prefix of the value.
func typeAttr(tag []byte) string {
	const attr = "type="
	for from := 0; ; {
		i := bytes.Index(tag[from:], []byte(attr))
		if i < 0 {
			return ""
		}
		i += from
		from = i + len(attr)
		if c := tag[i-1]; c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r' {
			continue // another attribute whose name ends the same
		}
		if from >= len(tag) || (tag[from] != '"' && tag[from] != '\'') {
			return ""
		}
		end := bytes.IndexByte(tag[from+1:], tag[from])
		if end < 0 {
			return ""
		}
		v := string(tag[from+1 : from+1+end])
		if c := strings.LastIndexByte(v, ':'); c >= 0 {
			v = v[c+1:]
		}
		return v
	}
}

var (
	adapterType = reflect.TypeOf((*types.BaseVirtualEthernetCard)(nil)).Elem()
	keepCache   sync.Map // type name -> bool
)

// keepDevice reports whether a device of the named type is kept: network adapters, and types
// the library does not know (left to the decoder, as before).
func keepDevice(name string) bool {
	if v, ok := keepCache.Load(name); ok {
		return v.(bool)
	}
	t, ok := types.TypeFunc()(name)
	keep := !ok || reflect.PtrTo(t).Implements(adapterType)
	keepCache.Store(name, keep)
	return keep
}
