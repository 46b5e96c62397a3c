package ova_test

import (
	"archive/tar"
	"context"
	"io/ioutil"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/labtest"
	"kyv/vcmgr/ova"
	"kyv/vcmgr/records"
)

// writeTar writes an archive of the given files (name, content), in order.
func writeTar(t *testing.T, path string, files ...[2]string) {
	t.Helper()
	f, err := os.Create(path)
	if err != nil {
		t.Fatal(err)
	}
	defer f.Close()
	tw := tar.NewWriter(f)
	for _, file := range files {
		if err := tw.WriteHeader(&tar.Header{Name: file[0], Mode: 0o644, Size: int64(len(file[1])), Typeflag: tar.TypeReg}); err != nil {
			t.Fatal(err)
		}
		if _, err := tw.Write([]byte(file[1])); err != nil {
			t.Fatal(err)
		}
	}
	if err := tw.Close(); err != nil {
		t.Fatal(err)
	}
}

// sampleFiles returns the files of the sample archive: descriptor and disk.
func sampleFiles(t *testing.T) (descriptor, disk [2]string) {
	t.Helper()
	p := filepath.Join(t.TempDir(), "sample.ova")
	if err := ova.WriteSample(p, "se"); err != nil {
		t.Fatal(err)
	}
	a, err := ova.Open(p)
	if err != nil {
		t.Fatalf("the sample does not open: %v", err)
	}
	r, size, err := a.File("se-disk1.vmdk")
	if err != nil {
		t.Fatal(err)
	}
	defer r.Close()
	data, err := ioutil.ReadAll(r)
	if err != nil || int64(len(data)) != size {
		t.Fatalf("reading the disk: %v (%d of %d bytes)", err, len(data), size)
	}
	return [2]string{"se.ovf", a.Descriptor}, [2]string{"se-disk1.vmdk", string(data)}
}

func TestOpenRefusesArchivesThatCannotBeImported(t *testing.T) {
	desc, disk := sampleFiles(t)
	dir := t.TempDir()
	notTar := filepath.Join(dir, "plain.ova")
	if err := ioutil.WriteFile(notTar, []byte(strings.Repeat("not a tar archive ", 64)), 0o644); err != nil {
		t.Fatal(err)
	}
	for _, tc := range []struct {
		name  string
		files [][2]string // nil: the path names no archive written here
		path  string
		want  string
	}{
		{"the sample", [][2]string{desc, disk}, "", ""},
		{"no such file", nil, filepath.Join(dir, "missing.ova"), "no such file"},
		{"a directory", nil, dir, "not a file"},
		{"not a tar archive", nil, notTar, "not a readable OVA archive"},
		{"no descriptor", [][2]string{disk}, "", "no OVF descriptor"},
		{"unparsable descriptor", [][2]string{{"se.ovf", "<Envelope><VirtualSystem>"}, disk}, "", "unparsable"},
		{"no virtual system", [][2]string{{"se.ovf", "<Envelope><References/></Envelope>"}}, "", "no virtual system"},
		{"a referenced file missing", [][2]string{desc}, "", `file "se-disk1.vmdk"`},
	} {
		t.Run(tc.name, func(t *testing.T) {
			p := tc.path
			if tc.files != nil {
				p = filepath.Join(t.TempDir(), "image.ova")
				writeTar(t, p, tc.files...)
			}
			a, err := ova.Open(p)
			if tc.want == "" {
				if err != nil {
					t.Fatalf("refused: %v", err)
				}
				if got := a.Networks(); len(got) != 1 || got[0] != ova.SampleNetwork {
					t.Errorf("networks %v, want [%s]", got, ova.SampleNetwork)
				}
				return
			}
			if err == nil || !strings.Contains(err.Error(), tc.want) {
				t.Fatalf("error %v, want one saying %q", err, tc.want)
			}
		})
	}
}

// target returns an import target on the simulator's first host, its network mapped to the
// first distributed port group.
func target(t *testing.T, sim *labtest.Sim, name string) ova.Target {
	t.Helper()
	ctx := context.Background()
	f := find.NewFinder(sim.Admin.Client, true)
	dc, err := f.DefaultDatacenter(ctx)
	if err != nil {
		t.Fatal(err)
	}
	f.SetDatacenter(dc)
	hosts, err := f.HostSystemList(ctx, "*")
	if err != nil {
		t.Fatal(err)
	}
	pool, err := hosts[0].ResourcePool(ctx)
	if err != nil {
		t.Fatal(err)
	}
	var h mo.HostSystem
	if err := hosts[0].Properties(ctx, hosts[0].Reference(), []string{"datastore"}, &h); err != nil {
		t.Fatal(err)
	}
	pg, err := f.Network(ctx, "DC0_DVPG0")
	if err != nil {
		t.Fatal(err)
	}
	folders, err := dc.Folders(ctx)
	if err != nil {
		t.Fatal(err)
	}
	return ova.Target{Name: name, Pool: pool.Reference(), Folder: folders.VmFolder.Reference(), Host: hosts[0].Reference(),
		Datastore: h.Datastore[0], Network: pg.Reference(),
		ExtraConfig: []types.BaseOptionValue{&types.OptionValue{Key: "guestinfo.test", Value: "imported"}}}
}

func vmNamed(t *testing.T, sim *labtest.Sim, name string) *mo.VirtualMachine {
	t.Helper()
	ctx := context.Background()
	vms, err := find.NewFinder(sim.Admin.Client, true).VirtualMachineList(ctx, "/DC0/vm/"+name)
	if err != nil || len(vms) == 0 {
		return nil
	}
	var vm mo.VirtualMachine
	if err := property.DefaultCollector(sim.Admin.Client).RetrieveOne(ctx, vms[0].Reference(), records.VMProps, &vm); err != nil {
		t.Fatal(err)
	}
	return &vm
}

// startWithSample starts the simulator and returns a client of a session to it and the sample
// image, opened.
func startWithSample(t *testing.T) (*labtest.Sim, *vim25.Client, *ova.Archive) {
	t.Helper()
	sim := labtest.Start(t)
	_, s, _ := sim.Session(t)
	c, _ := s.Client()
	p := filepath.Join(t.TempDir(), "se.ova")
	if err := ova.WriteSample(p, "se"); err != nil {
		t.Fatal(err)
	}
	a, err := ova.Open(p)
	if err != nil {
		t.Fatal(err)
	}
	return sim, c, a
}

func TestImportCreatesTheVMOfTheDescriptor(t *testing.T) {
	sim, c, a := startWithSample(t)
	tgt := target(t, sim, "imported-se")
	ref, err := ova.Import(context.Background(), c, a, tgt)
	if err != nil {
		t.Fatalf("import: %v", err)
	}
	vm := vmNamed(t, sim, "imported-se")
	if vm == nil || vm.Self != ref {
		t.Fatalf("the imported VM %s is not in the VM folder", ref.Value)
	}
	if vm.Config.Hardware.NumCPU != 2 || vm.Config.Hardware.MemoryMB != 2048 || vm.Runtime.Host.Value != tgt.Host.Value {
		t.Errorf("VM has %d CPUs, %d MB on %s; want 2, 2048 on %s", vm.Config.Hardware.NumCPU,
			vm.Config.Hardware.MemoryMB, vm.Runtime.Host.Value, tgt.Host.Value)
	}
	if v, _ := records.ExtraConfig(vm, "guestinfo.test"); v != "imported" {
		t.Errorf("extra configuration not set: %q", v)
	}
	nics := records.NICs(vm)
	if len(nics) != 1 {
		t.Fatalf("%d network adapters, want 1", len(nics))
	}
	if mor, _ := records.NICNetwork(nics[0], nil); mor != tgt.Network.Value {
		t.Errorf("adapter on %q, want the mapped %s", mor, tgt.Network.Value)
	}
}

// An archive that changed under the import (here: removed before its disk was uploaded) fails
// the import and leaves no VM behind.
func TestAFailedUploadLeavesNoVM(t *testing.T) {
	sim, c, a := startWithSample(t)
	if err := os.Remove(a.Path); err != nil {
		t.Fatal(err)
	}
	if _, err := ova.Import(context.Background(), c, a, target(t, sim, "half-se")); err == nil {
		t.Fatal("the import of a vanished archive succeeded")
	}
	if vm := vmNamed(t, sim, "half-se"); vm != nil {
		t.Errorf("the failed import left VM %s", vm.Self.Value)
	}
}
