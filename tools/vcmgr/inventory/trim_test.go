package inventory_test

import (
	"context"
	"io"
	"reflect"
	"strings"
	"testing"
	"testing/iotest"

	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/vcmgr/inventory"
	"kyv/vcmgr/labtest"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

// Device lists lose every element that is not a network adapter, whatever the attribute's prefix,
// the quoting, or how the input is cut into reads; nothing else is touched.
func TestTrimDevices(t *testing.T) {
	const nic = `<VirtualDevice xsi:type="VirtualE1000"><key>4000</key><macAddress>00:50:56:aa:00:01</macAddress></VirtualDevice>`
	for _, tc := range []struct {
		name, in, want string
	}{
		{"other devices dropped, adapters kept",
			`<val xsi:type="ArrayOfVirtualDevice"><VirtualDevice xsi:type="VirtualIDEController"><key>200</key><device>3000</device></VirtualDevice>` +
				nic + `<VirtualDevice xsi:type="VirtualDisk"><key>2000</key><backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>[ds] a&lt;b&gt;.vmdk</fileName></backing></VirtualDevice>` +
				`<VirtualDevice xsi:type="VirtualVmxnet3"><key>4001</key></VirtualDevice></val>`,
			`<val xsi:type="ArrayOfVirtualDevice">` + nic + `<VirtualDevice xsi:type="VirtualVmxnet3"><key>4001</key></VirtualDevice></val>`},
		{"the simulator's attribute prefix and a prefixed type",
			`<VirtualDevice XMLSchema-instance:type="VirtualKeyboard"><key>600</key></VirtualDevice><VirtualDevice XMLSchema-instance:type="vim25:VirtualVmxnet3"><key>4000</key></VirtualDevice>`,
			`<VirtualDevice XMLSchema-instance:type="vim25:VirtualVmxnet3"><key>4000</key></VirtualDevice>`},
		{"single quotes, other attributes, '>' in a value, an end tag with a space",
			`<VirtualDevice a='x>y' xsi:type='VirtualCdrom' subtype="VirtualE1000"><key>3000</key></VirtualDevice >` + nic,
			nic},
		{"an empty element", `<VirtualDevice xsi:type="VirtualPCIController"/>` + nic, nic},
		{"types the library does not know are kept",
			`<VirtualDevice xsi:type="VirtualFutureThing"><key>9</key></VirtualDevice>`,
			`<VirtualDevice xsi:type="VirtualFutureThing"><key>9</key></VirtualDevice>`},
		{"elements whose names only start the same are not devices",
			`<VirtualDeviceConfigSpec><device xsi:type="VirtualDisk"><key>1</key></device></VirtualDeviceConfigSpec>`,
			`<VirtualDeviceConfigSpec><device xsi:type="VirtualDisk"><key>1</key></device></VirtualDeviceConfigSpec>`},
		{"a single device by key (a nested change) is not a list item",
			`<val xsi:type="VirtualDisk"><key>2000</key></val>`, `<val xsi:type="VirtualDisk"><key>2000</key></val>`},
		{"input that ends inside a start tag is passed on", `<a/><VirtualDevice xsi:type="Virt`, `<a/><VirtualDevice xsi:type="Virt`},
	} {
		t.Run(tc.name, func(t *testing.T) {
			for _, r := range []struct {
				how string
				rd  func(io.Reader) io.Reader
			}{{"whole", func(r io.Reader) io.Reader { return r }}, {"byte by byte", iotest.OneByteReader},
				{"in halves", iotest.HalfReader}} {
				got, err := io.ReadAll(inventory.TrimDevices(r.rd(strings.NewReader(tc.in))))
				if err != nil || string(got) != tc.want {
					t.Errorf("%s: got %q, %v\nwant %q", r.how, got, err, tc.want)
				}
			}
		})
	}
	// Long input goes through the buffer many times over.
	long := strings.Repeat(`<VirtualDevice xsi:type="VirtualDisk"><key>2000</key><x>`+strings.Repeat("z", 5000)+`</x></VirtualDevice>`+nic, 200)
	got, err := io.ReadAll(inventory.TrimDevices(iotest.HalfReader(strings.NewReader(long))))
	if err != nil || string(got) != strings.Repeat(nic, 200) {
		t.Errorf("long input: %d bytes, %v; want %d", len(got), err, 200*len(nic))
	}
}

// A read of the simulator's VMs through ReadClient gives the records that an untrimmed read
// gives, with the adapters as the only devices; its failures are those of the library's client.
func TestReadClientReadsTheSameRecords(t *testing.T) {
	sim := labtest.Start(t)
	ctx := context.Background()
	pool := vsphere.NewPool(vsphere.Options{}, nil)
	defer pool.Close()
	sess, err := pool.Session(ctx, sim.Account())
	if err != nil {
		t.Fatal(err)
	}
	c, _ := sess.Client()
	v, err := view.NewManager(c).CreateContainerView(ctx, c.ServiceContent.RootFolder, []string{"VirtualMachine"}, true)
	if err != nil {
		t.Fatal(err)
	}
	req := &types.RetrievePropertiesEx{This: c.ServiceContent.PropertyCollector, SpecSet: []types.PropertyFilterSpec{{
		ObjectSet: []types.ObjectSpec{{Obj: v.Reference(), Skip: types.NewBool(true),
			SelectSet: []types.BaseSelectionSpec{&types.TraversalSpec{Type: "ContainerView", Path: "view"}}}},
		PropSet: []types.PropertySpec{{Type: "VirtualMachine", PathSet: records.VMProps}},
	}}}
	full := vms(t, ctx, c, req, false)
	trimmed := vms(t, ctx, c, req, true)
	old := inventory.SetParallelMin(1) // the simulator's small answer decoded in pieces
	inPieces := vms(t, ctx, c, req, true)
	inventory.SetParallelMin(old)
	if len(full) == 0 || len(full) != len(trimmed) || !reflect.DeepEqual(inPieces, trimmed) {
		t.Fatalf("%d VMs read whole, %d trimmed, %d trimmed and decoded in pieces (the same: %v)", len(full), len(trimmed),
			len(inPieces), reflect.DeepEqual(inPieces, trimmed))
	}
	for ref, vm := range full {
		tv := trimmed[ref]
		if len(records.NICs(&tv)) == 0 || len(tv.Config.Hardware.Device) != len(records.NICs(&tv)) ||
			len(vm.Config.Hardware.Device) <= len(tv.Config.Hardware.Device) {
			t.Errorf("%s: %d devices read whole, %d trimmed with %d adapters", ref, len(vm.Config.Hardware.Device),
				len(tv.Config.Hardware.Device), len(records.NICs(&tv)))
		}
		want, got := records.VM(&vm, "datacenter-2", "c1", nil), records.VM(&tv, "datacenter-2", "c1", nil)
		if !proto.Equal(want, got) {
			t.Errorf("%s: record %v\nwant %v", ref, got, want)
		}
	}

	// Failures come as the library's client gives them: a fault, a lost session.
	gone := types.ManagedObjectReference{Type: "VirtualMachine", Value: "vm-gone"}
	_, err = methods.RetrievePropertiesEx(ctx, inventory.ReadClient(c), &types.RetrievePropertiesEx{
		This: c.ServiceContent.PropertyCollector, SpecSet: []types.PropertyFilterSpec{{
			ObjectSet: []types.ObjectSpec{{Obj: gone}}, PropSet: []types.PropertySpec{{Type: "VirtualMachine", PathSet: []string{"name"}}}}}})
	if !vsphere.IsObjectGone(err) {
		t.Errorf("a read of a VM that is not there: %v (%s), want ManagedObjectNotFound", err, vsphere.Classify(err))
	}
	sim.TerminateOthers(t)
	_, err = methods.CreateContainerView(ctx, inventory.ReadClient(c), &types.CreateContainerView{
		This: *c.ServiceContent.ViewManager, Container: c.ServiceContent.RootFolder, Type: []string{"VirtualMachine"}})
	if !vsphere.IsNotAuthenticated(err) {
		t.Errorf("a read of an ended session: %v (%s), want a lost session", err, vsphere.Classify(err))
	}
}

// vms reads the VMs that req selects, whole or through ReadClient.
func vms(t *testing.T, ctx context.Context, c *vim25.Client, req *types.RetrievePropertiesEx, trim bool) map[string]mo.VirtualMachine {
	t.Helper()
	var res *types.RetrievePropertiesExResponse
	var err error
	if trim {
		res, err = methods.RetrievePropertiesEx(ctx, inventory.ReadClient(c), req)
	} else {
		res, err = methods.RetrievePropertiesEx(ctx, c, req)
	}
	if err != nil {
		t.Fatalf("reading VMs (trimmed %v): %v", trim, err)
	}
	out := map[string]mo.VirtualMachine{}
	for _, o := range res.Returnval.Objects {
		var vm mo.VirtualMachine
		if err := mo.LoadObjectContent([]types.ObjectContent{o}, &vm); err != nil {
			t.Fatal(err)
		}
		out[o.Obj.Value] = vm
	}
	return out
}
