package inventory

import (
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// SetParallelMin sets the size from which answers are decoded in pieces and returns the one it
// replaces (tests make small answers go the way of large ones).
func SetParallelMin(n int) int {
	old := parallelMin
	parallelMin = n
	return old
}

// DecodeAnswer is decodeAnswer with the library's type registry.
func DecodeAnswer(b []byte, res soap.HasFault) error { return decodeAnswer(b, res, types.TypeFunc()) }

// ItemSpans is itemSpans.
var ItemSpans = itemSpans

// ReadAll is readAll.
var ReadAll = readAll
