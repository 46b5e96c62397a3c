package inventory_test

import (
	"bytes"
	"errors"
	"io"
	"testing"
	"testing/iotest"

	"kyv/vcmgr/inventory"
)

// An answer is read whole whatever its size against the blocks it is read in and however the
// input is cut; a read that fails fails it.
func TestReadAll(t *testing.T) {
	// Blocks of 64 KiB, 128 KiB, ... 4 MiB, 4 MiB, ...: sizes at and around their ends.
	const first = 64 << 10
	for _, n := range []int{0, 1, first - 1, first, first + 1, 3 * first, 3*first + 1, 12<<20 - first, 12<<20 + 5} {
		want := make([]byte, n)
		for i := range want {
			want[i] = byte(i*7 + i/first)
		}
		for how, rd := range map[string]func(io.Reader) io.Reader{"whole": func(r io.Reader) io.Reader { return r },
			"in halves": iotest.HalfReader, "with its last bytes and EOF together": iotest.DataErrReader} {
			got, err := inventory.ReadAll(rd(bytes.NewReader(want)))
			if err != nil || !bytes.Equal(got, want) {
				t.Errorf("%d bytes %s: %d bytes read, equal %v, %v", n, how, len(got), bytes.Equal(got, want), err)
			}
		}
	}
	broken := errors.New("connection reset")
	if _, err := inventory.ReadAll(io.MultiReader(bytes.NewReader(make([]byte, 5*first+3)), iotest.ErrReader(broken))); !errors.Is(err, broken) {
		t.Errorf("a read that fails after some blocks: %v, want %v", err, broken)
	}
}
