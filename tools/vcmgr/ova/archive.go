// Package ova reads SE images packed as OVA archives (a tar of an OVF descriptor and the files it
// references) and imports them into vCenter through ImportVApp and an NFC lease.
package ova

import (
	"archive/tar"
	"bytes"
	"errors"
	"fmt"
	"io"
	"os"
	"path"
	"strings"

	"github.com/vmware/govmomi/ovf"
)

// Error is a failure of the image itself (its file or its descriptor), not of vCenter or of the
// link to it.
type Error struct{ Err error }

func (e *Error) Error() string { return e.Err.Error() }
func (e *Error) Unwrap() error { return e.Err }

// Local marks the error as one of this side (see vsphere.Local).
func (e *Error) Local() bool { return true }

// maxDescriptor bounds the OVF descriptor read into memory; real ones are a few tens of KiB.
const maxDescriptor = 16 << 20

// Archive is an OVA file whose descriptor has been read and checked.
type Archive struct {
	Path       string
	Descriptor string        // the OVF descriptor's XML
	Envelope   *ovf.Envelope // the descriptor parsed
	// Stamp names this version of the file (size and modification time): an image imported from
	// it is reused only while the stamp is the same.
	Stamp string
	sizes map[string]int64 // archive entries by name
}

// Open reads the OVA at p: the first ".ovf" entry is the descriptor; every file it references
// must be in the archive. It fails on a missing or unreadable file, a file that is not a tar
// archive, no or an unparsable descriptor, a descriptor without a virtual system, and missing
// referenced files.
func Open(p string) (*Archive, error) {
	a, err := open(p)
	if err != nil {
		return nil, &Error{err}
	}
	return a, nil
}

func open(p string) (*Archive, error) {
	f, err := os.Open(p)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	st, err := f.Stat()
	if err != nil {
		return nil, err
	}
	if !st.Mode().IsRegular() {
		return nil, fmt.Errorf("%s is not a file", p)
	}
	a := &Archive{Path: p, Stamp: fmt.Sprintf("%d-%d", st.Size(), st.ModTime().UnixNano()), sizes: map[string]int64{}}
	tr := tar.NewReader(f)
	for {
		h, err := tr.Next()
		if err == io.EOF {
			break
		}
		if err != nil {
			return nil, fmt.Errorf("%s is not a readable OVA archive: %w", p, err)
		}
		if h.Typeflag != tar.TypeReg && h.Typeflag != tar.TypeRegA {
			continue
		}
		a.sizes[h.Name] = h.Size
		if a.Descriptor == "" && strings.EqualFold(path.Ext(h.Name), ".ovf") {
			if h.Size > maxDescriptor {
				return nil, fmt.Errorf("%s: descriptor %s is %d bytes, more than %d", p, h.Name, h.Size, maxDescriptor)
			}
			var buf bytes.Buffer
			if _, err := io.CopyN(&buf, tr, h.Size); err != nil {
				return nil, fmt.Errorf("%s: reading descriptor %s: %w", p, h.Name, err)
			}
			a.Descriptor = buf.String()
		}
	}
	if a.Descriptor == "" {
		return nil, fmt.Errorf("%s has no OVF descriptor", p)
	}
	if err := a.check(); err != nil {
		return nil, fmt.Errorf("%s: %w", p, err)
	}
	return a, nil
}

// check parses the descriptor and checks what an import relies on.
func (a *Archive) check() error {
	env, err := ovf.Unmarshal(strings.NewReader(a.Descriptor))
	if err != nil {
		return fmt.Errorf("unparsable OVF descriptor: %w", err)
	}
	if env.VirtualSystem == nil || len(env.VirtualSystem.VirtualHardware) == 0 {
		return errors.New("the OVF descriptor has no virtual system with virtual hardware")
	}
	for _, file := range env.References {
		if _, ok := a.sizes[file.Href]; !ok {
			return fmt.Errorf("file %q of the descriptor is not in the archive", file.Href)
		}
	}
	if env.Disk != nil {
		refs := map[string]bool{}
		for _, file := range env.References {
			refs[file.ID] = true
		}
		for _, d := range env.Disk.Disks {
			if d.FileRef != nil && !refs[*d.FileRef] {
				return fmt.Errorf("disk %q refers to file %q, which the descriptor does not list", d.DiskID, *d.FileRef)
			}
		}
	}
	a.Envelope = env
	return nil
}

// Networks returns the names of the networks the descriptor's adapters connect to.
func (a *Archive) Networks() []string {
	var out []string
	if a.Envelope.Network != nil {
		for _, n := range a.Envelope.Network.Networks {
			out = append(out, n.Name)
		}
	}
	return out
}

// entry is one file of the archive, open for reading.
type entry struct {
	io.Reader
	f *os.File
}

func (e *entry) Close() error { return e.f.Close() }

// File opens the archive's file name for reading and returns its size. The archive is read
// again from its start, so files can be read in any order.
func (a *Archive) File(name string) (io.ReadCloser, int64, error) {
	r, size, err := a.file(name)
	if err != nil {
		return nil, 0, &Error{err}
	}
	return r, size, nil
}

func (a *Archive) file(name string) (io.ReadCloser, int64, error) {
	if _, ok := a.sizes[name]; !ok {
		return nil, 0, fmt.Errorf("%s has no file %q", a.Path, name)
	}
	f, err := os.Open(a.Path)
	if err != nil {
		return nil, 0, err
	}
	tr := tar.NewReader(f)
	for {
		h, err := tr.Next()
		if err != nil {
			f.Close()
			if err == io.EOF {
				err = fmt.Errorf("%s changed: file %q is gone", a.Path, name)
			}
			return nil, 0, err
		}
		if h.Name == name && (h.Typeflag == tar.TypeReg || h.Typeflag == tar.TypeRegA) {
			return &entry{Reader: io.LimitReader(tr, h.Size), f: f}, h.Size, nil
		}
	}
}
