package service

import (
	"context"
	"fmt"
	"log"
	"strings"
	"sync"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/ova"
	"kyv/vcmgr/records"
)

// SE images. The connector names an SE version's package (".../se.pkg"); the OVA made from it lies
// beside it with the same name and the extension "ova". CreateSeOva imports that OVA once per
// datacenter as a template VM marked with the file's path and stamp; SE VMs created without an SE
// template VM clone it, or import the OVA themselves when the datacenter has no current image.

// ovaPath is the OVA of an SE package: its last three characters replaced by "ova", as the
// connector derives the path it sends in CreateSEVM.
func ovaPath(pkg string) string {
	if len(pkg) < 3 || strings.HasSuffix(pkg, "ova") {
		return pkg
	}
	return pkg[:len(pkg)-3] + "ova"
}

// imageName is the name of the template VM of an SE version's image.
func imageName(version string) string {
	return "kyv-se-image-" + strings.NewReplacer("/", "-", "\\", "-", "%", "-").Replace(version)
}

// findImage returns the template VM imported from the archive's current file, or nil.
func findImage(vms []mo.VirtualMachine, a *ova.Archive) *mo.VirtualMachine {
	for i := range vms {
		vm := &vms[i]
		if vm.Config == nil || !vm.Config.Template {
			continue
		}
		path, _ := records.ExtraConfig(vm, records.KeySeImage)
		stamp, _ := records.ExtraConfig(vm, records.KeySeImageStamp)
		if path == a.Path && stamp == a.Stamp {
			return vm
		}
	}
	return nil
}

// usable reports whether a host can take a new VM: connected, powered on, not in maintenance.
func usable(h *mo.HostSystem) bool {
	return h.Runtime.ConnectionState == types.HostSystemConnectionStateConnected &&
		h.Runtime.PowerState == types.HostSystemPowerStatePoweredOn && !h.Runtime.InMaintenanceMode
}

// imageHost picks the host an image is imported on: the usable host with a datastore and a
// network that comes first by reference.
func imageHost(hosts []mo.HostSystem) *mo.HostSystem {
	var best *mo.HostSystem
	for i := range hosts {
		h := &hosts[i]
		if usable(h) && len(h.Datastore) > 0 && len(h.Network) > 0 && (best == nil || h.Self.Value < best.Self.Value) {
			best = h
		}
	}
	return best
}

// lockImage serializes the preparation of one image (key: vCenter, datacenter and file), so
// that two clouds on one datacenter do not import it twice.
func (s *Service) lockImage(key string) func() {
	s.mu.Lock()
	mu, ok := s.imageLocks[key]
	if !ok {
		mu = new(sync.Mutex)
		s.imageLocks[key] = mu
	}
	s.mu.Unlock()
	mu.Lock()
	return mu.Unlock
}

func (s *Service) createSeOva(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetDCDetailsReq)
	rsp := &pb.VIGetDCDetailsRsp{SeVersion: proto.String(req.GetSeVersion())}
	err := s.prepareImage(ctx, req)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("SE image of version "+req.GetSeVersion(), err)
	return rsp
}

// prepareImage makes sure the datacenter holds the image of the request's SE version, made from
// the current OVA file: kept when it is there, imported (replacing an older one) when it is not.
func (s *Service) prepareImage(ctx context.Context, req *pb.VIGetDCDetailsReq) error {
	sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
	if err != nil {
		return err
	}
	if req.GetSeImagePath() == "" {
		return fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "no SE image path given")
	}
	a, err := ova.Open(ovaPath(req.GetSeImagePath()))
	if err != nil {
		return fmt.Errorf("SE image of version %s: %w", req.GetSeVersion(), err)
	}
	defer s.lockImage(sc.s.Key().URL + "|" + sc.dc.Self.Value + "|" + a.Path)()
	list, err := vmNames(ctx, sc)
	if err != nil {
		return err
	}
	tpls, err := templates(ctx, sc, list)
	if err != nil {
		return err
	}
	if img := findImage(tpls, a); img != nil {
		log.Printf("service: SE image %s of version %s is in %s as %s", a.Path, req.GetSeVersion(), sc.dc.Name, img.Name)
		return nil
	}
	name := imageName(req.GetSeVersion())
	var stale *mo.VirtualMachine
	if ref, ok := named(list, name); ok {
		if stale, err = readVM(ctx, sc.s, ref); err != nil {
			return err
		}
	}
	if stale != nil {
		if _, ours := records.ExtraConfig(stale, records.KeySeImage); !ours {
			return fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "VM %s (%s) is in the way of the SE image and is not one", name, stale.Self.Value)
		}
	}
	snap, err := inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindHosts)
	if err != nil {
		return err
	}
	host := imageHost(snap.Hosts)
	if host == nil {
		return fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "no usable host with a datastore in %s for the SE image", sc.dc.Name)
	}
	if stale != nil {
		err := sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
			return destroy(ctx, object.NewVirtualMachine(c, stale.Self))
		})
		if err != nil {
			return fmt.Errorf("removing the older SE image %s: %w", stale.Self.Value, err)
		}
	}
	var ref types.ManagedObjectReference
	err = sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
		pool, err := hostPool(ctx, c, host)
		if err != nil {
			return err
		}
		ref, err = ova.Import(ctx, c, a, ova.Target{Name: name, Pool: pool, Folder: sc.dc.VmFolder, Host: host.Self,
			Datastore: host.Datastore[0], Network: host.Network[0], ExtraConfig: []types.BaseOptionValue{
				&types.OptionValue{Key: records.KeySeImage, Value: a.Path},
				&types.OptionValue{Key: records.KeySeImageStamp, Value: a.Stamp},
				&types.OptionValue{Key: records.KeySeImageVersion, Value: req.GetSeVersion()},
			}})
		if err != nil {
			return err
		}
		if err := object.NewVirtualMachine(c, ref).MarkAsTemplate(ctx); err != nil {
			return fmt.Errorf("marking the SE image %s as a template: %w", ref.Value, err)
		}
		return nil
	})
	if err != nil {
		if ref.Value != "" {
			err = removeHalfMade(sc.s, ref, name, err)
		}
		return err
	}
	log.Printf("service: SE image of version %s imported from %s into %s as %s (%s)", req.GetSeVersion(), a.Path, sc.dc.Name, name, ref.Value)
	return nil
}

// imageKeysCleared removes the image marks from a VM cloned from an image (an empty value
// removes a key).
func imageKeysCleared() []types.BaseOptionValue {
	var out []types.BaseOptionValue
	for _, k := range []string{records.KeySeImage, records.KeySeImageStamp, records.KeySeImageVersion} {
		out = append(out, &types.OptionValue{Key: k, Value: ""})
	}
	return out
}
