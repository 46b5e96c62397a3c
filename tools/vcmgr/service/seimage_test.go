package service

import (
	"context"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25/mo"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/labtest"
	"kyv/vcmgr/monitor"
	"kyv/vcmgr/ova"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

type nopSink struct{}

func (nopSink) Enqueue(string, int32, proto.Message) error { return nil }
func (nopSink) Drop(string)                                {}

// imageLab is a service on the simulator, with the hook of its session and the link-down
// reports of its pool, and an SE package whose OVA is the sample image.
type imageLab struct {
	sim    *labtest.Sim
	svc    *Service
	hook   *labtest.Hook
	pkg    string // the SE package; its OVA lies beside it
	writes int    // versions of the OVA written
	mu     sync.Mutex
	downs  []string
}

func startImageLab(t *testing.T) *imageLab {
	return startLab(t, Options{})
}

func startLab(t *testing.T, opt Options) *imageLab {
	t.Helper()
	sim := labtest.Start(t)
	l := &imageLab{sim: sim}
	pool, _, hook := sim.SessionWith(t, vsphere.Options{}, func(_ vsphere.Key, up bool, reason string) {
		l.mu.Lock()
		defer l.mu.Unlock()
		if !up {
			l.downs = append(l.downs, reason)
		}
	})
	dir := filepath.Join(t.TempDir(), "images", "1.0")
	if err := os.MkdirAll(dir, 0o755); err != nil {
		t.Fatal(err)
	}
	l.svc, l.hook, l.pkg = New(pool, monitor.NewManager(pool, nopSink{}, monitor.Options{}), opt), hook, filepath.Join(dir, "se.pkg")
	l.writeOVA(t)
	return l
}

// linkDowns returns the link-down reports so far.
func (l *imageLab) linkDowns() []string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return append([]string(nil), l.downs...)
}

// writeOVA (re)writes the sample OVA beside the package, as a new version of the file.
func (l *imageLab) writeOVA(t *testing.T) {
	t.Helper()
	p := ovaPath(l.pkg)
	if err := ova.WriteSample(p, "se"); err != nil {
		t.Fatal(err)
	}
	l.writes++
	later := time.Now().Add(time.Duration(l.writes) * time.Hour) // a stamp of its own
	if err := os.Chtimes(p, later, later); err != nil {
		t.Fatal(err)
	}
}

func (l *imageLab) admin() *pb.VIAdminCredentials {
	return &pb.VIAdminCredentials{VcenterUrl: proto.String(l.sim.URL), Name: proto.String(labtest.User), Password: proto.String(labtest.Password)}
}

func (l *imageLab) prepare(t *testing.T, version, pkg string) *pb.VIGetDCDetailsRsp {
	t.Helper()
	return l.svc.createSeOva(context.Background(), &pb.VIGetDCDetailsReq{Admin: l.admin(), CloudUuid: proto.String("c1"),
		Datacenter: proto.String("DC0"), SeImagePath: proto.String(pkg), SeVersion: proto.String(version)}).(*pb.VIGetDCDetailsRsp)
}

// create asks for SE VM name on the first host from the image at ovf (no SE template VM), with
// DC0_DVPG0 as management network and DC0_DVPG1 as data port group.
func (l *imageLab) create(t *testing.T, name, ovf string) *pb.VICreateSEVMRsp {
	t.Helper()
	return l.svc.createSEVM(context.Background(), l.request(t, name, ovf)).(*pb.VICreateSEVMRsp)
}

func (l *imageLab) request(t *testing.T, name, ovf string) *pb.VICreateSEVMReq {
	t.Helper()
	host := l.vms(t)["DC0_C0_RP0_VM0"].Runtime.Host.Value
	return &pb.VICreateSEVMReq{Admin: l.admin(), CloudUuid: proto.String("c1"),
		Datacenter: proto.String("DC0"), PoweronSevm: proto.Bool(true), VnicPortgroups: []string{"DC0_DVPG1"},
		SevmParams: &pb.VISeVmOvaParams{SevmName: proto.String(name), VcenterHost: proto.String(host),
			VcenterOvfPath: proto.String(ovf), VcenterSeMgmtNw: proto.String("DC0_DVPG0"), VcenterNumSeCores: proto.Int32(1),
			VcenterNumMem: proto.Uint64(1024), VcenterInternal: proto.String("identity:cookie-1")}}
}

// vms reads the datacenter's VMs by name.
func (l *imageLab) vms(t *testing.T) map[string]*mo.VirtualMachine {
	t.Helper()
	ctx := context.Background()
	list, err := find.NewFinder(l.sim.Admin.Client, true).VirtualMachineList(ctx, "/DC0/vm/*")
	if err != nil {
		t.Fatal(err)
	}
	out := map[string]*mo.VirtualMachine{}
	for _, o := range list {
		var vm mo.VirtualMachine
		if err := property.DefaultCollector(l.sim.Admin.Client).RetrieveOne(ctx, o.Reference(), records.VMProps, &vm); err != nil {
			t.Fatal(err)
		}
		out[vm.Name] = &vm
	}
	return out
}

// checkSE checks that vm is the SE VM of create: its identity, 10 vNICs with the first on the
// management network and the answer's uuid as MAC, the size asked for, powered on, no image marks.
func checkSE(t *testing.T, vm *mo.VirtualMachine, rsp *pb.VICreateSEVMRsp) {
	t.Helper()
	if rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SUCCESS {
		t.Fatalf("creation failed: %v %s", rsp.GetDetails(), rsp.GetStatusString())
	}
	if vm == nil {
		t.Fatal("no SE VM")
	}
	if v, _ := records.ExtraConfig(vm, records.KeyInternal); v != "identity:cookie-1" {
		t.Errorf("identity %q", v)
	}
	if v, _ := records.ExtraConfig(vm, records.KeySeImage); v != "" || vm.Config.Template {
		t.Errorf("the SE VM is marked as an image (%q, template %v)", v, vm.Config.Template)
	}
	nics := records.NICs(vm)
	if len(nics) != seVNICs || nics[0].MacAddress != rsp.GetSevmUuid() {
		t.Fatalf("%d vNICs, first %v; want %d, the first with MAC %s", len(nics), nics[0].MacAddress, seVNICs, rsp.GetSevmUuid())
	}
	if _, name := records.NICNetwork(nics[0], nil); name != "" && name != "DC0_DVPG0" {
		t.Errorf("management vNIC on %q", name)
	}
	if vm.Config.Hardware.NumCPU != 1 || vm.Config.Hardware.MemoryMB != 1024 || vm.Runtime.PowerState != "poweredOn" {
		t.Errorf("%d CPUs, %d MB, %s; want 1, 1024, poweredOn", vm.Config.Hardware.NumCPU, vm.Config.Hardware.MemoryMB, vm.Runtime.PowerState)
	}
}

// An SE version's image is imported once into the datacenter as a template, kept while the OVA
// file is the same, replaced when it changes, and cloned for SE VMs.
func TestSEImageIsPreparedOnceAndCloned(t *testing.T) {
	l := startImageLab(t)
	name := imageName("1.0-1")
	if rsp := l.prepare(t, "1.0-1", l.pkg); rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SUCCESS || rsp.GetSeVersion() != "1.0-1" {
		t.Fatalf("preparing the image: %v %s (version %q)", rsp.GetStatus(), rsp.GetStatusString(), rsp.GetSeVersion())
	}
	img := l.vms(t)[name]
	if img == nil || !img.Config.Template {
		t.Fatalf("no template %s", name)
	}
	if v, _ := records.ExtraConfig(img, records.KeySeImageVersion); v != "1.0-1" {
		t.Errorf("image marked for version %q", v)
	}
	count := len(l.vms(t))
	if rsp := l.prepare(t, "1.0-1", l.pkg); rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SUCCESS {
		t.Fatalf("preparing again: %s", rsp.GetStatusString())
	}
	if again := l.vms(t); len(again) != count || again[name].Self != img.Self {
		t.Errorf("preparing the same file again imported it again")
	}

	rsp := l.create(t, "se-from-image", ovaPath(l.pkg))
	checkSE(t, l.vms(t)["se-from-image"], rsp)
	if len(l.vms(t)) != count+1 {
		t.Errorf("the SE VM was not cloned alone")
	}

	l.writeOVA(t)
	if rsp := l.prepare(t, "1.0-1", l.pkg); rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SUCCESS {
		t.Fatalf("preparing the changed file: %s", rsp.GetStatusString())
	}
	if now := l.vms(t)[name]; now == nil || now.Self == img.Self || len(l.vms(t)) != count+1 {
		t.Errorf("the changed file did not replace the image")
	}
}

// Without an image of the file's current version in the datacenter, the SE VM is imported from
// the OVA itself.
func TestSEVMIsImportedWithoutAnImage(t *testing.T) {
	l := startImageLab(t)
	count := len(l.vms(t))
	rsp := l.create(t, "se-imported", ovaPath(l.pkg))
	checkSE(t, l.vms(t)["se-imported"], rsp)
	if len(l.vms(t)) != count+1 {
		t.Errorf("%d VMs, want %d: an image was made on the way", len(l.vms(t)), count+1)
	}
}

func TestSEImageFailures(t *testing.T) {
	l := startImageLab(t)
	missing := filepath.Join(filepath.Dir(l.pkg), "missing.ova")
	t.Run("SE VM", func(t *testing.T) {
		for _, tc := range []struct {
			name, ovf string
			want      pb.VCENTER_MGR_STATUS
			text      string
		}{
			{"no image path", "", pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "no SE image path"},
			{"no such file", missing, pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "no such file"},
			{"not an OVA", l.pkg + ".txt", pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "not a readable OVA"},
		} {
			t.Run(tc.name, func(t *testing.T) {
				if tc.ovf != "" && tc.ovf != missing {
					if err := os.WriteFile(tc.ovf, []byte(strings.Repeat("x", 2048)), 0o644); err != nil {
						t.Fatal(err)
					}
				}
				rsp := l.create(t, "se-"+strings.ReplaceAll(tc.name, " ", "-"), tc.ovf)
				if rsp.GetStatus() == pb.CORVEL_STATUS_CORVEL_SUCCESS || rsp.GetDetails() != tc.want || !strings.Contains(rsp.GetStatusString(), tc.text) {
					t.Errorf("answer %v %v %q, want %v saying %q", rsp.GetStatus(), rsp.GetDetails(), rsp.GetStatusString(), tc.want, tc.text)
				}
			})
		}
	})
	t.Run("image", func(t *testing.T) {
		// A VM that is not an image but bears the image's name is left alone.
		if rsp := l.create(t, imageName("2.0"), ovaPath(l.pkg)); rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SUCCESS {
			t.Fatalf("making the VM in the way: %s", rsp.GetStatusString())
		}
		for _, tc := range []struct{ name, version, pkg, text string }{
			{"no such file", "1.0", filepath.Join(filepath.Dir(l.pkg), "none.pkg"), "no such file"},
			{"no path", "1.0", "", "no SE image path"},
			{"a VM in the way", "2.0", l.pkg, "in the way"},
		} {
			t.Run(tc.name, func(t *testing.T) {
				rsp := l.prepare(t, tc.version, tc.pkg)
				if rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_FAILURE || !strings.Contains(rsp.GetStatusString(), tc.text) {
					t.Errorf("answer %v %q, want a failure saying %q", rsp.GetStatus(), rsp.GetStatusString(), tc.text)
				}
			})
		}
		if vm := l.vms(t)[imageName("2.0")]; vm == nil || vm.Config.Template {
			t.Errorf("the VM in the way was replaced")
		}
	})
}
