package inventory

import (
	"bytes"
	"context"
	"errors"
	"io"
	"net/http"
	"net/url"
	"strings"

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
	return t.sc.Do(ctx, hreq, func(hres *http.Response) error {
		switch hres.StatusCode {
		case http.StatusOK, http.StatusInternalServerError: // a fault comes with 500
		default:
			// As the library reports an answer that is no SOAP answer (a proxy's error page).
			return &url.Error{Op: hreq.Method, URL: u.String(), Err: errors.New(hres.Status)}
		}
		answer, err := io.ReadAll(TrimDevices(hres.Body))
		if err != nil {
			return err
		}
		if err := decodeAnswer(answer, res, t.sc.Types); err != nil {
			return err
		}
		if f := res.Fault(); f != nil {
			return soap.WrapSoapFault(f)
		}
		return nil
	})
}
