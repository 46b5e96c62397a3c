package inventory

import (
	"bytes"
	"io"
	"runtime"
	"sync"

	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"
)

// The library decodes an answer on one core at some 20 MB/s, and the first answer of a monitor
// of 40,000 VMs is a hundred megabytes. Large answers of property reads and waits are therefore
// cut at their objects into pieces that are valid answers of their own (the text before the first
// object, some objects, the text after the last one) and decoded side by side; the objects are
// then put back together in their order. Answers of any other shape are decoded as a whole.

// parallelMin is the size from which an answer is decoded in pieces (a variable for tests).
var parallelMin = 1 << 20

// listAnswer says where the objects of an answer are and how to put pieces back together.
type listAnswer struct {
	item  string // element name of the objects
	depth int    // their depth: Envelope is 1
	merge func(dst, src soap.HasFault)
}

func listOf(res soap.HasFault) (listAnswer, bool) {
	switch res.(type) {
	case *methods.RetrievePropertiesExBody:
		return listAnswer{"objects", 5, func(dst, src soap.HasFault) {
			d, s := dst.(*methods.RetrievePropertiesExBody), src.(*methods.RetrievePropertiesExBody)
			d.Res.Returnval.Objects = append(d.Res.Returnval.Objects, s.Res.Returnval.Objects...)
		}}, true
	case *methods.ContinueRetrievePropertiesExBody:
		return listAnswer{"objects", 5, func(dst, src soap.HasFault) {
			d, s := dst.(*methods.ContinueRetrievePropertiesExBody), src.(*methods.ContinueRetrievePropertiesExBody)
			d.Res.Returnval.Objects = append(d.Res.Returnval.Objects, s.Res.Returnval.Objects...)
		}}, true
	case *methods.WaitForUpdatesExBody:
		return listAnswer{"objectSet", 6, func(dst, src soap.HasFault) {
			d, s := dst.(*methods.WaitForUpdatesExBody), src.(*methods.WaitForUpdatesExBody)
			d.Res.Returnval.FilterSet[0].ObjectSet = append(d.Res.Returnval.FilterSet[0].ObjectSet,
				s.Res.Returnval.FilterSet[0].ObjectSet...)
		}}, true
	}
	return listAnswer{}, false
}

// decodeAnswer decodes the SOAP answer b into res, with the type registry tf.
func decodeAnswer(b []byte, res soap.HasFault, tf types.Func) error {
	list, ok := listOf(res)
	var spans [][2]int
	if ok && len(b) >= parallelMin {
		spans = itemSpans(b, list.item, list.depth)
	}
	workers := runtime.GOMAXPROCS(0)
	if len(spans) < 2*workers {
		return decodeAll(bytes.NewReader(b), res, tf)
	}
	// Pieces of about equal size, a few per core so that none waits long for the last.
	n := 4 * workers
	prefix, suffix := b[:spans[0][0]], b[spans[len(spans)-1][1]:]
	var cuts []int // index of the first span of each piece
	per := (spans[len(spans)-1][1] - spans[0][0]) / n
	for i, next := 0, spans[0][0]; i < len(spans); i++ {
		if spans[i][0] >= next {
			cuts = append(cuts, i)
			next = spans[i][0] + per
		}
	}
	cuts = append(cuts, len(spans))
	pieces := make([]soap.HasFault, len(cuts)-1)
	errs := make([]error, len(pieces))
	pieces[0] = res
	for i := 1; i < len(pieces); i++ {
		pieces[i] = newLike(res)
	}
	var wg sync.WaitGroup
	next := make(chan int)
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := range next {
				body := b[spans[cuts[i]][0]:spans[cuts[i+1]-1][1]]
				errs[i] = decodeAll(io.MultiReader(bytes.NewReader(prefix), bytes.NewReader(body), bytes.NewReader(suffix)), pieces[i], tf)
			}
		}()
	}
	for i := range pieces {
		next <- i
	}
	close(next)
	wg.Wait()
	for _, err := range errs {
		if err != nil {
			return err
		}
	}
	for _, p := range pieces[1:] {
		list.merge(res, p)
	}
	return nil
}

func decodeAll(r io.Reader, res soap.HasFault, tf types.Func) error {
	dec := xml.NewDecoder(r)
	dec.TypeFunc = tf
	return dec.Decode(&soap.Envelope{Body: res})
}

// newLike returns a new, empty answer of res's type.
func newLike(res soap.HasFault) soap.HasFault {
	switch res.(type) {
	case *methods.RetrievePropertiesExBody:
		return new(methods.RetrievePropertiesExBody)
	case *methods.ContinueRetrievePropertiesExBody:
		return new(methods.ContinueRetrievePropertiesExBody)
	default:
		return new(methods.WaitForUpdatesExBody)
	}
}

// itemSpans returns the byte ranges of the elements named item at depth in the XML document b,
// or nil when the document is not plain enough to be cut: comments or CDATA, a declaration past
// the start, items that do not follow one another with nothing but white space between them.
func itemSpans(b []byte, item string, depth int) [][2]int {
	var spans [][2]int
	level, start := 0, -1 // start: of the item being read
	after := false        // something other than items came after the first item
	for i := 0; i < len(b); {
		lt := bytes.IndexByte(b[i:], '<')
		if lt < 0 {
			break
		}
		lt += i
		between := start < 0 && len(spans) > 0
		if between && len(bytes.TrimSpace(b[i:lt])) > 0 {
			after = true
		}
		end := tagEnd(b[lt:])
		if end < 0 {
			return nil
		}
		end += lt
		tag := b[lt : end+1]
		switch {
		case len(tag) > 1 && tag[1] == '?':
			if level != 0 {
				return nil
			}
		case len(tag) > 1 && tag[1] == '!':
			return nil // comments and CDATA are not expected in answers
		case len(tag) > 1 && tag[1] == '/':
			if level == depth && start >= 0 {
				spans = append(spans, [2]int{start, end + 1})
				start = -1
			} else if between {
				after = true
			}
			level--
		default:
			selfClosing := tag[len(tag)-2] == '/'
			switch {
			case level == depth-1 && localName(tag[1:]) == item:
				if after {
					return nil
				}
				if selfClosing {
					spans = append(spans, [2]int{lt, end + 1})
				} else {
					start = lt
				}
			case between:
				after = true
			}
			if !selfClosing {
				level++
			}
		}
		i = end + 1
	}
	if start >= 0 || level != 0 {
		return nil
	}
	return spans
}

// localName returns the element name at the start of b, without its namespace prefix.
func localName(b []byte) string {
	end := bytes.IndexAny(b, " \t\r\n/>")
	if end < 0 {
		end = len(b)
	}
	name := b[:end]
	if c := bytes.LastIndexByte(name, ':'); c >= 0 {
		name = name[c+1:]
	}
	return string(name)
}
