package inventory

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/url"
	"strings"
	"time"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"
)

// ReadClient returns the round tripper for property reads and waits, whose answers may run to a
// hundred megabytes: VMs' device lists come with their network adapters only (TrimDevices), and
// large answers are decoded on every core (decodeAnswer). A client whose transport is wrapped
// (tests put hooks there) is used as it is: the records made of either answer are the same.
func ReadClient(c *vim25.Client) soap.RoundTripper {
	if sc, ok := c.RoundTripper.(*soap.Client); ok && sc == c.Client {
		return readClient{sc}
	}
	return c
}

// readClient sends SOAP calls as the library's client does, and reads their answers its own way.
type readClient struct{ sc *soap.Client }

func (t readClient) RoundTrip(ctx context.Context, req, res soap.HasFault) error {
	env := soap.Envelope{Body: req}
	if id, ok := ctx.Value(types.ID{}).(string); ok {
		env.Header = &soap.Header{ID: id}
	}
	body, err := xml.Marshal(env)
	if err != nil {
		return err
	}
	u := t.sc.URL()
	hreq, err := http.NewRequest(http.MethodPost, u.String(), io.MultiReader(strings.NewReader(xml.Header), bytes.NewReader(body)))
	if err != nil {
		return err
	}
	hreq.Header.Set("Content-Type", `text/xml; charset="utf-8"`)
	hreq.Header.Set("SOAPAction", t.sc.Namespace+"/"+t.sc.Version)
	asked := time.Now()
	return t.sc.Do(ctx, hreq, func(hres *http.Response) error {
		answered := time.Now()
		switch hres.StatusCode {
		case http.StatusOK, http.StatusInternalServerError: // a fault comes with 500
		default:
			// As the library reports an answer that is no SOAP answer (a proxy's error page).
			return &url.Error{Op: hreq.Method, URL: u.String(), Err: errors.New(hres.Status)}
		}
		raw := &countingReader{r: hres.Body}
		answer, err := readAll(TrimDevices(raw))
		if err != nil {
			return err
		}
		read := time.Now()
		if err := decodeAnswer(answer, res, t.sc.Types); err != nil {
			return err
		}
		if raw.n >= logMin {
			log.Printf("inventory: %s answer of %d MB: %.1f s until vCenter began it, %.1f s reading it (%d MB without "+
				"devices other than adapters), %.1f s decoding it", strings.TrimSuffix(strings.TrimPrefix(fmt.Sprintf("%T", res),
				"*methods."), "Body"), raw.n>>20, answered.Sub(asked).Seconds(), read.Sub(answered).Seconds(), len(answer)>>20,
				time.Since(read).Seconds())
		}
		if f := res.Fault(); f != nil {
			return soap.WrapSoapFault(f)
		}
		return nil
	})
}

// logMin is the size from which an answer's timings are logged.
const logMin = 16 << 20

type countingReader struct {
	r io.Reader
	n int
}

func (c *countingReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	c.n += n
	return n, err
}

// readAll reads r to its end in blocks (from 64 KiB, doubling up to 4 MiB, so that small answers
// take little), then puts them together once: io.ReadAll grows one slice by a quarter at a time,
// which copies an answer of a hundred megabytes four times its size over (a fifth of vcmgr's CPU
// in a monitor's first answer at 40,000 VMs).
func readAll(r io.Reader) ([]byte, error) {
	const first, most = 64 << 10, 4 << 20
	var blocks [][]byte
	size := 0
	for next := first; ; next = min(2*next, most) {
		b := make([]byte, next)
		n, err := io.ReadFull(r, b)
		if n > 0 {
			blocks = append(blocks, b[:n])
			size += n
		}
		if err == io.EOF || err == io.ErrUnexpectedEOF {
			break
		}
		if err != nil {
			return nil, err
		}
	}
	if len(blocks) == 1 {
		return blocks[0], nil
	}
	out := make([]byte, 0, size)
	for _, b := range blocks {
		out = append(out, b...)
	}
	return out, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}
