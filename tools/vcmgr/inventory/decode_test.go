package inventory_test

import (
	"bytes"
	"reflect"
	"strings"
	"testing"

	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"

	"kyv/vcmgr/inventory"
)

// vmContent is an object of a read: a VM with nested, typed and array values.
func vmContent(i int) types.ObjectContent {
	ref := types.ManagedObjectReference{Type: "VirtualMachine", Value: "vm-" + strings.Repeat("1", i%7+1)}
	nic := &types.VirtualVmxnet3{VirtualVmxnet: types.VirtualVmxnet{VirtualEthernetCard: types.VirtualEthernetCard{
		VirtualDevice: types.VirtualDevice{Key: int32(4000 + i), DeviceInfo: &types.Description{Label: "Network adapter 1"},
			Backing: &types.VirtualEthernetCardDistributedVirtualPortBackingInfo{
				Port: types.DistributedVirtualSwitchPortConnection{PortgroupKey: "dvportgroup-7"}}},
		MacAddress: "00:50:56:aa:00:01"}}}
	return types.ObjectContent{Obj: ref, PropSet: []types.DynamicProperty{
		{Name: "name", Val: "vm <&> " + strings.Repeat("x", i%13)},
		{Name: "config.hardware.numCPU", Val: int32(i % 8)},
		{Name: "config.hardware.device", Val: types.ArrayOfVirtualDevice{VirtualDevice: []types.BaseVirtualDevice{nic}}},
		{Name: "config.extraConfig", Val: types.ArrayOfOptionValue{OptionValue: []types.BaseOptionValue{
			&types.OptionValue{Key: "guestinfo.kyv.internal", Value: "KYVSETYPE:X"}}}},
	}, MissingSet: []types.MissingProperty{{Path: "guest.net", Fault: types.LocalizedMethodFault{Fault: &types.InvalidProperty{Name: "guest.net"}}}}}
}

// answer encodes a SOAP answer as vCenter (and the simulator) send it.
func answer(t *testing.T, body interface{}) []byte {
	t.Helper()
	var b bytes.Buffer
	b.WriteString(xml.Header)
	if err := xml.NewEncoder(&b).Encode(soap.Envelope{Body: body}); err != nil {
		t.Fatal(err)
	}
	return b.Bytes()
}

func decode(t *testing.T, b []byte, res soap.HasFault) {
	t.Helper()
	if err := inventory.DecodeAnswer(b, res); err != nil {
		t.Fatalf("decoding: %v", err)
	}
}

// Large answers decoded in pieces are what a decoding of the whole gives, objects in their order;
// answers that cannot be cut safely are decoded whole.
func TestDecodeInPieces(t *testing.T) {
	defer inventory.SetParallelMin(inventory.SetParallelMin(1))
	var objs []types.ObjectContent
	var updates []types.ObjectUpdate
	for i := 0; i < 300; i++ {
		objs = append(objs, vmContent(i))
		c := vmContent(i)
		u := types.ObjectUpdate{Obj: c.Obj, Kind: types.ObjectUpdateKindEnter}
		for _, p := range c.PropSet {
			u.ChangeSet = append(u.ChangeSet, types.PropertyChange{Name: p.Name, Op: types.PropertyChangeOpAssign, Val: p.Val})
		}
		updates = append(updates, u)
	}
	truncated := true
	filter := types.ManagedObjectReference{Type: "PropertyFilter", Value: "f-1"}
	gone := []types.MissingObject{{Obj: types.ManagedObjectReference{Type: "VirtualMachine", Value: "vm-9"},
		Fault: types.LocalizedMethodFault{Fault: &types.ManagedObjectNotFound{}}}}

	for _, tc := range []struct {
		name       string
		answer     interface{}
		got, whole soap.HasFault
	}{
		{"a read", &methods.RetrievePropertiesExBody{Res: &types.RetrievePropertiesExResponse{
			Returnval: &types.RetrieveResult{Token: "t-1", Objects: objs}}},
			new(methods.RetrievePropertiesExBody), new(methods.RetrievePropertiesExBody)},
		{"a next page", &methods.ContinueRetrievePropertiesExBody{Res: &types.ContinueRetrievePropertiesExResponse{
			Returnval: types.RetrieveResult{Objects: objs}}},
			new(methods.ContinueRetrievePropertiesExBody), new(methods.ContinueRetrievePropertiesExBody)},
		{"a wait, with missing objects after the updates", &methods.WaitForUpdatesExBody{Res: &types.WaitForUpdatesExResponse{
			Returnval: &types.UpdateSet{Version: "3", Truncated: &truncated, FilterSet: []types.PropertyFilterUpdate{
				{Filter: filter, ObjectSet: updates, MissingSet: gone}}}}},
			new(methods.WaitForUpdatesExBody), new(methods.WaitForUpdatesExBody)},
		{"a wait of two filters (decoded whole)", &methods.WaitForUpdatesExBody{Res: &types.WaitForUpdatesExResponse{
			Returnval: &types.UpdateSet{Version: "4", FilterSet: []types.PropertyFilterUpdate{
				{Filter: filter, ObjectSet: updates[:150]}, {Filter: filter, ObjectSet: updates[150:]}}}}},
			new(methods.WaitForUpdatesExBody), new(methods.WaitForUpdatesExBody)},
	} {
		t.Run(tc.name, func(t *testing.T) {
			b := answer(t, tc.answer)
			decode(t, b, tc.got)
			defer inventory.SetParallelMin(inventory.SetParallelMin(len(b) + 1))
			decode(t, b, tc.whole)
			if !reflect.DeepEqual(tc.got, tc.whole) {
				t.Errorf("decoded in pieces:\n%+v\nwhole:\n%+v", tc.got, tc.whole)
			}
		})
	}

	// Where pieces are cut: the objects at their depth only, and only when they follow one another.
	for _, tc := range []struct {
		name, doc string
		want      int // spans; -1 for none
	}{
		{"objects", `<?xml version="1.0"?><E><B><R><r><objects><a/></objects> <objects/><objects><objects>deeper</objects></objects></r></R></B></E>`, 3},
		{"prefixed names", `<s:E><s:B><R><r><x:objects>1</x:objects><x:objects>2</x:objects></r></R></s:B></s:E>`, 2},
		{"another element between", `<E><B><R><r><objects/><token>t</token><objects/></r></R></B></E>`, -1},
		{"text between", `<E><B><R><r><objects/>text<objects/></r></R></B></E>`, -1},
		{"a comment", `<E><B><R><r><!-- c --><objects/></r></R></B></E>`, -1},
		{"'>' in an attribute", `<E><B><R><r><objects a="x>y"/><objects/></r></R></B></E>`, 2},
		{"unbalanced", `<E><B><R><r><objects>`, -1},
	} {
		t.Run(tc.name, func(t *testing.T) {
			spans := inventory.ItemSpans([]byte(tc.doc), "objects", 5)
			if got := len(spans); (tc.want < 0 && spans != nil) || (tc.want >= 0 && got != tc.want) {
				t.Errorf("%d spans %v, want %d", got, spans, tc.want)
			}
		})
	}
}
