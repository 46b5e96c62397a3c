package service

import (
	"context"
	"errors"
	"fmt"
	"log"
	"strconv"
	"strings"
	"time"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/ova"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

// seVNICs is the number of network adapters of an SE VM: the management vNIC and nine data vNICs.
const seVNICs = 10

// halfMadeTimeout bounds the removal of a VM whose making failed.
const halfMadeTimeout = 2 * time.Minute

// opError is an SE VM operation's failure with its protocol status: a refusal of ours, or, with
// a cause, a failed vSphere call.
type opError struct {
	status pb.VCENTER_MGR_STATUS
	text   string
	cause  error
}

func (e *opError) Error() string { return e.text }
func (e *opError) Unwrap() error { return e.cause }

// Local implements vsphere.Local: a refusal of ours is not a lost link.
func (e *opError) Local() bool { return e.cause == nil }

func fail(status pb.VCENTER_MGR_STATUS, format string, args ...interface{}) error {
	return &opError{status: status, text: fmt.Sprintf(format, args...)}
}

// mgrStatus maps an SE VM operation's failure to its status, fallback for vCenter's own faults.
func mgrStatus(err error, fallback pb.VCENTER_MGR_STATUS) (pb.VCENTER_MGR_STATUS, string) {
	if err == nil {
		return pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, successText
	}
	st, text := statusOf(err)
	switch st {
	case pb.CORVEL_STATUS_CORVEL_BAD_CREDENTIALS:
		return pb.VCENTER_MGR_STATUS_AUTHENTICATION_FAILURE, text
	case pb.CORVEL_STATUS_CORVEL_CONN_FAILURE:
		return pb.VCENTER_MGR_STATUS_SEVM_VCENTER_CONN_FAIL, text
	}
	var oe *opError
	if errors.As(err, &oe) {
		return oe.status, err.Error()
	}
	return fallback, err.Error()
}

func (s *Service) recordProgress(name, cloud, host string, err error) {
	info := &pb.SEVMCreateProgressInfo{SevmName: proto.String(name), CloudUuid: proto.String(cloud), Host: proto.String(host),
		Progress: proto.Int32(100), State: proto.String("completed")}
	if err != nil {
		info.Progress, info.State = proto.Int32(0), proto.String("failed: "+err.Error())
	}
	s.mu.Lock()
	s.progress = append(s.progress, info)
	if len(s.progress) > 64 {
		s.progress = s.progress[len(s.progress)-64:]
	}
	s.mu.Unlock()
}

func (s *Service) createSEVM(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VICreateSEVMReq)
	p := req.GetSevmParams()
	rsp := &pb.VICreateSEVMRsp{SevmName: proto.String(p.GetSevmName()), CloudUuid: proto.String(req.GetCloudUuid()),
		VcenterUrl: proto.String(req.GetAdmin().GetVcenterUrl())}
	s.mu.Lock()
	s.creating[p.GetVcenterHost()] = creation{cpu: p.GetVcenterNumSeCores(), mem: int64(p.GetVcenterNumMem())}
	s.mu.Unlock()
	mac, err := s.createSE(ctx, req)
	s.mu.Lock()
	delete(s.creating, p.GetVcenterHost())
	s.mu.Unlock()
	s.recordProgress(p.GetSevmName(), req.GetCloudUuid(), p.GetVcenterHost(), err)
	status, text := mgrStatus(err, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE)
	rsp.Details, rsp.StatusString = status.Enum(), proto.String(text)
	if mac != "" {
		// Also on a failure to power on: the VM is there, and the connector names it.
		rsp.SevmUuid = proto.String(mac)
	}
	if err != nil {
		logFailure("SE VM "+p.GetSevmName()+" not created", err)
		rsp.Status = pb.CORVEL_STATUS_CORVEL_SE_CREATE_FAILURE.Enum()
		return rsp
	}
	rsp.Status = pb.CORVEL_STATUS_CORVEL_SUCCESS.Enum()
	return rsp
}

// createSE makes the SE VM on the requested host with its management vNIC and data vNICs, by
// cloning the template VM or the SE image or by importing the SE image's OVA, and powers it on
// when asked. It returns the MAC address of its first vNIC (the SE's identity). Nothing that
// changes vCenter is run twice. A VM whose configuration fails is removed (or, when that fails
// too, named in the error); one that is complete but was not powered on is kept, and its MAC
// returned with the error.
func (s *Service) createSE(ctx context.Context, req *pb.VICreateSEVMReq) (string, error) {
	p := req.GetSevmParams()
	if p.GetSevmName() == "" || req.GetCloudUuid() == "" {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_INVALID_DATA, "SE VM name and cloud_uuid are required")
	}
	if len(req.GetVnicPortgroups()) > seVNICs-1 {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_INVALID_DATA, "more data port groups than the %d data vNICs", seVNICs-1)
	}
	sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
	if err != nil {
		return "", err
	}
	src, err := seSource(ctx, sc, req)
	if err != nil {
		return "", err
	}
	host, nets, err := seHost(ctx, sc, req)
	if err != nil {
		return "", err
	}
	var ref types.ManagedObjectReference
	var mac string
	err = sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
		var err error
		if src.image != nil {
			ref, err = importSE(ctx, c, sc.dc, src.image, host, nets, req)
		} else {
			ref, err = cloneSE(ctx, c, sc.dc, src.vm, host, nets, req)
		}
		if err == nil {
			mac, err = firstMAC(ctx, c, ref)
		}
		return err
	})
	if err != nil {
		if ref.Value != "" {
			err = removeHalfMade(sc.s, ref, p.GetSevmName(), err)
		}
		return "", err
	}
	if !req.GetPoweronSevm() {
		return mac, nil
	}
	err = sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
		return power(ctx, object.NewVirtualMachine(c, ref), "poweron")
	})
	if err != nil {
		text := fmt.Sprintf("SE VM %s (%s) was made but not powered on: %s", p.GetSevmName(), ref.Value, vsphere.FaultText(err))
		if vsphere.IsConnection(err) {
			return mac, fmt.Errorf("SE VM %s (%s) was made but not powered on: %w", p.GetSevmName(), ref.Value, err)
		}
		return mac, &opError{status: pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_POWER_ON, text: text, cause: err}
	}
	return mac, nil
}

// source is what an SE VM is made from: a VM to clone (the template VM or the SE image of the
// OVA's current version), or the OVA to import.
type source struct {
	vm    *mo.VirtualMachine
	image *ova.Archive
}

// seSource checks that the name is free and finds the source of the request's SE VM.
func seSource(ctx context.Context, sc *scope, req *pb.VICreateSEVMReq) (*source, error) {
	p := req.GetSevmParams()
	list, err := vmNames(ctx, sc)
	if err != nil {
		return nil, err
	}
	if _, dup := named(list, p.GetSevmName()); dup {
		return nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_DUPLICATE_NAME, "a VM named %s already exists", p.GetSevmName())
	}
	switch {
	case req.GetVcenterSevmName() != "":
		ref, ok := named(list, req.GetVcenterSevmName())
		var vm *mo.VirtualMachine
		if ok {
			if vm, err = readVM(ctx, sc.s, ref); err != nil {
				return nil, err
			}
		}
		if vm == nil {
			return nil, fail(pb.VCENTER_MGR_STATUS_SEVM_NO_SOURCE_CLONE, "no template VM '%s'", req.GetVcenterSevmName())
		}
		return &source{vm: vm}, nil
	case p.GetVcenterOvfPath() == "":
		return nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "no SE template VM and no SE image path")
	}
	// Without an SE template VM the SE comes from the SE image: the datacenter's image of the
	// OVA file is cloned, or, when there is none of the file's current version, the OVA imported.
	a, err := ova.Open(p.GetVcenterOvfPath())
	if err != nil {
		return nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "SE image: %v", err)
	}
	tpls, err := templates(ctx, sc, list)
	if err != nil {
		return nil, err
	}
	img := findImage(tpls, a)
	if img == nil {
		return &source{image: a}, nil
	}
	vm, err := readVM(ctx, sc.s, img.Self)
	if err != nil {
		return nil, err
	}
	if vm == nil {
		return &source{image: a}, nil
	}
	return &source{vm: vm}, nil
}

// seHost reads the requested host, checks that it can take the SE VM, and returns it with the
// SE VM's networks: the management network first, then the data port groups.
func seHost(ctx context.Context, sc *scope, req *pb.VICreateSEVMReq) (*mo.HostSystem, []types.ManagedObjectReference, error) {
	p := req.GetSevmParams()
	host, err := readHost(ctx, sc, p.GetVcenterHost())
	if err != nil {
		return nil, nil, err
	}
	if host == nil {
		return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_HOST, "no host '%s'", p.GetVcenterHost())
	}
	if !usable(host) {
		return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "host %s is %s, %s%s", host.Name, host.Runtime.ConnectionState,
			host.Runtime.PowerState, map[bool]string{true: ", in maintenance mode"}[host.Runtime.InMaintenanceMode])
	}
	onHost, err := networkNames(ctx, sc.s, host.Network) // port groups of the host: reference -> name
	if err != nil {
		return nil, nil, err
	}
	pickNet := func(id string) (types.ManagedObjectReference, bool) {
		for _, n := range host.Network {
			if n.Value == id || onHost[n.Value] == id || records.MOR(id, req.GetCloudUuid()) == n.Value {
				return n, true
			}
		}
		return types.ManagedObjectReference{}, false
	}
	mgmt, ok := pickNet(p.GetVcenterSeMgmtNw())
	if !ok {
		return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_MGMT_NW, "no management network '%s' on host %s", p.GetVcenterSeMgmtNw(), host.Name)
	}
	nets := []types.ManagedObjectReference{mgmt}
	for _, id := range req.GetVnicPortgroups() {
		n, ok := pickNet(id)
		if !ok {
			return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_HOST_VM_NETWORK, "host %s is not on port group '%s'", host.Name, id)
		}
		nets = append(nets, n)
	}
	if hw := host.Summary.Hardware; hw != nil {
		if p.GetVcenterNumSeCores() > int32(hw.NumCpuThreads) {
			return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_CPU, "%d vCPUs exceed the %d threads of host %s", p.GetVcenterNumSeCores(), hw.NumCpuThreads, host.Name)
		}
		if int64(p.GetVcenterNumMem()) > hw.MemorySize>>20 {
			return nil, nil, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_MEM, "%d MB exceed the memory of host %s", p.GetVcenterNumMem(), host.Name)
		}
	}
	return host, nets, nil
}

// removeHalfMade removes a VM whose making failed with cause, under a deadline of its own (the
// request's may be what ran out). The error names the VM, and says whether it stays.
func removeHalfMade(sess *vsphere.Session, ref types.ManagedObjectReference, name string, cause error) error {
	ctx, cancel := context.WithTimeout(context.Background(), halfMadeTimeout)
	defer cancel()
	err := sess.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
		return destroy(ctx, object.NewVirtualMachine(c, ref))
	})
	if err != nil {
		log.Printf("service: the half-made VM %s (%s) stays: %v", name, ref.Value, err)
		return fmt.Errorf("%w; the half-made VM %s (%s) could not be removed and stays: %v", cause, name, ref.Value, err)
	}
	log.Printf("service: the half-made VM %s (%s) was removed", name, ref.Value)
	return fmt.Errorf("%w; the half-made VM %s (%s) was removed", cause, name, ref.Value)
}

// hostPool returns the root resource pool of a host's compute resource.
func hostPool(ctx context.Context, c *vim25.Client, host *mo.HostSystem) (types.ManagedObjectReference, error) {
	var parent mo.ComputeResource
	if err := property.DefaultCollector(c).RetrieveOne(ctx, *host.Parent, []string{"resourcePool"}, &parent); err != nil {
		return types.ManagedObjectReference{}, fmt.Errorf("reading the resource pool of host %s: %w", host.Name, err)
	}
	return *parent.ResourcePool, nil
}

// identity is the extra configuration that makes a VM the SE of a request.
func identity(p *pb.VISeVmOvaParams, dataVNICs int) []types.BaseOptionValue {
	return []types.BaseOptionValue{
		&types.OptionValue{Key: records.KeyInternal, Value: p.GetVcenterInternal()},
		&types.OptionValue{Key: records.KeyControllerIP, Value: p.GetControllerIpAddr()},
		&types.OptionValue{Key: records.KeyControllerCluster, Value: p.GetControllerClusterUuid()},
		&types.OptionValue{Key: records.KeyInitVnics, Value: strconv.Itoa(dataVNICs)},
	}
}

// seConfig is the configuration that turns a copy of source into the SE: the CPUs and memory
// asked for, and source's network adapters replaced by fresh ones (new MAC addresses): the first
// on the management network, then one per data port group, the rest not connected.
func seConfig(ctx context.Context, c *vim25.Client, source *mo.VirtualMachine, nets []types.ManagedObjectReference,
	p *pb.VISeVmOvaParams) (*types.VirtualMachineConfigSpec, error) {
	cfg := &types.VirtualMachineConfigSpec{}
	if n := p.GetVcenterNumSeCores(); n > 0 {
		cfg.NumCPUs = n
	}
	if mem := p.GetVcenterNumMem(); mem > 0 {
		cfg.MemoryMB = int64(mem)
	}
	for _, card := range records.NICs(source) {
		cfg.DeviceChange = append(cfg.DeviceChange, &types.VirtualDeviceConfigSpec{
			Operation: types.VirtualDeviceConfigSpecOperationRemove, Device: card})
	}
	for i := 0; i < seVNICs; i++ {
		net := nets[0]
		if i < len(nets) {
			net = nets[i]
		}
		backing, err := object.NewReference(c, net).(object.NetworkReference).EthernetCardBackingInfo(ctx)
		if err != nil {
			return nil, fmt.Errorf("backing of port group %s: %w", net.Value, err)
		}
		dev, err := object.EthernetCardTypes().CreateEthernetCard("vmxnet3", backing)
		if err != nil {
			return nil, err
		}
		card := dev.(types.BaseVirtualEthernetCard).GetVirtualEthernetCard()
		card.Key = int32(-100 - i)
		card.AddressType = string(types.VirtualEthernetCardMacTypeGenerated)
		card.DeviceInfo = &types.Description{Label: fmt.Sprintf("Network adapter %d", i+1), Summary: net.Value}
		connected := i < len(nets)
		card.Connectable = &types.VirtualDeviceConnectInfo{StartConnected: connected, Connected: connected, AllowGuestControl: true}
		cfg.DeviceChange = append(cfg.DeviceChange, &types.VirtualDeviceConfigSpec{
			Operation: types.VirtualDeviceConfigSpecOperationAdd, Device: dev})
	}
	return cfg, nil
}

// importSE imports the SE image as the new SE VM on the host, with its identity, then gives it
// the SE's vNICs, CPUs and memory. The reference is returned as soon as the VM exists.
func importSE(ctx context.Context, c *vim25.Client, dc inventory.Datacenter, image *ova.Archive,
	host *mo.HostSystem, nets []types.ManagedObjectReference, req *pb.VICreateSEVMReq) (types.ManagedObjectReference, error) {
	p := req.GetSevmParams()
	var none types.ManagedObjectReference
	pool, err := hostPool(ctx, c, host)
	if err != nil {
		return none, err
	}
	if len(host.Datastore) == 0 {
		return none, fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "host %s has no datastore", host.Name)
	}
	ref, err := ova.Import(ctx, c, image, ova.Target{Name: p.GetSevmName(), Pool: pool, Folder: dc.VmFolder, Host: host.Self,
		Datastore: host.Datastore[0], Network: nets[0], ExtraConfig: identity(p, len(nets)-1)})
	if err != nil {
		return none, err
	}
	var imported mo.VirtualMachine
	if err := readOne(ctx, c, ref, &imported); err != nil {
		return ref, fmt.Errorf("reading the imported VM %s: %w", ref.Value, err)
	}
	cfg, err := seConfig(ctx, c, &imported, nets, p)
	if err != nil {
		return ref, err
	}
	if err := reconfigure(ctx, c, ref, *cfg); err != nil {
		return ref, fmt.Errorf("configuring the imported VM %s: %w", ref.Value, err)
	}
	return ref, nil
}

// cloneSE clones the source VM into the new SE VM on the host, moves and sizes it where vCenter
// did not. The reference is returned as soon as the VM exists.
func cloneSE(ctx context.Context, c *vim25.Client, dc inventory.Datacenter, template *mo.VirtualMachine,
	host *mo.HostSystem, nets []types.ManagedObjectReference, req *pb.VICreateSEVMReq) (types.ManagedObjectReference, error) {
	p := req.GetSevmParams()
	var none types.ManagedObjectReference
	poolRef, err := hostPool(ctx, c, host)
	if err != nil {
		return none, err
	}
	cfg, err := seConfig(ctx, c, template, nets, p)
	if err != nil {
		return none, err
	}
	cfg.ExtraConfig = identity(p, len(nets)-1)
	if _, isImage := records.ExtraConfig(template, records.KeySeImage); isImage {
		cfg.ExtraConfig = append(cfg.ExtraConfig, imageKeysCleared()...)
	}
	hostRef := host.Self
	clone := types.VirtualMachineCloneSpec{Location: types.VirtualMachineRelocateSpec{Host: &hostRef, Pool: &poolRef},
		Config: cfg, PowerOn: false}
	if len(host.Datastore) > 0 {
		clone.Location.Datastore = &host.Datastore[0]
	}
	folder := object.NewFolder(c, dc.VmFolder)
	task, err := object.NewVirtualMachine(c, template.Self).Clone(ctx, folder, p.GetSevmName(), clone)
	if err != nil {
		return none, fmt.Errorf("cloning %s: %w", template.Name, err)
	}
	info, err := vsphere.WaitTask(ctx, c, task)
	if err != nil {
		return none, fmt.Errorf("cloning %s: %w", template.Name, err)
	}
	ref, ok := info.Result.(types.ManagedObjectReference)
	if !ok {
		return none, errors.New("clone task returned no VM")
	}
	var created mo.VirtualMachine
	if err := readOne(ctx, c, ref, &created); err != nil {
		return ref, fmt.Errorf("reading the new VM %s: %w", ref.Value, err)
	}
	// A vCenter that placed the clone elsewhere is asked to move it to the chosen host.
	if created.Runtime.Host == nil || created.Runtime.Host.Value != hostRef.Value {
		t, err := object.NewVirtualMachine(c, ref).Relocate(ctx, types.VirtualMachineRelocateSpec{Host: &hostRef, Pool: &poolRef},
			types.VirtualMachineMovePriorityDefaultPriority)
		if err == nil {
			_, err = vsphere.WaitTask(ctx, c, t)
		}
		if err != nil {
			return ref, fmt.Errorf("moving %s to host %s: %w", ref.Value, host.Name, err)
		}
	}
	// One that kept the source's size (govmomi's simulator does) is asked for the size wanted.
	if hw := created.Config; hw != nil && ((cfg.NumCPUs > 0 && hw.Hardware.NumCPU != cfg.NumCPUs) ||
		(cfg.MemoryMB > 0 && int64(hw.Hardware.MemoryMB) != cfg.MemoryMB)) {
		size := types.VirtualMachineConfigSpec{NumCPUs: cfg.NumCPUs, MemoryMB: cfg.MemoryMB}
		if err := reconfigure(ctx, c, ref, size); err != nil {
			return ref, fmt.Errorf("sizing %s: %w", ref.Value, err)
		}
	}
	return ref, nil
}

// firstMAC returns the MAC address of the new SE VM's "Network adapter 1".
func firstMAC(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference) (string, error) {
	var vm mo.VirtualMachine
	if err := property.DefaultCollector(c).RetrieveOne(ctx, ref, []string{"config.hardware.device"}, &vm); err != nil {
		return "", fmt.Errorf("reading the new VM %s: %w", ref.Value, err)
	}
	for _, card := range records.NICs(&vm) {
		if card.DeviceInfo != nil && card.DeviceInfo.GetDescription().Label == "Network adapter 1" {
			return card.MacAddress, nil
		}
	}
	return "", errors.New("the new VM has no first network adapter")
}

// destroy powers a VM off and destroys it.
func destroy(ctx context.Context, vm *object.VirtualMachine) error {
	if err := power(ctx, vm, "off"); err != nil {
		return err
	}
	task, err := vm.Destroy(ctx)
	if err != nil {
		return err
	}
	_, err = vsphere.WaitTask(ctx, vm.Client(), task)
	return err
}

// power applies a power action; a VM already in the wanted state is left as it is.
func power(ctx context.Context, vm *object.VirtualMachine, action string) error {
	var (
		task *object.Task
		want types.VirtualMachinePowerState
	)
	state, err := vm.PowerState(ctx)
	if err != nil {
		return err
	}
	switch strings.ToLower(action) {
	case "poweron", "on", "power_on":
		want = types.VirtualMachinePowerStatePoweredOn
		if state != want {
			task, err = vm.PowerOn(ctx)
		}
	case "poweroff", "off", "power_off", "shutdown":
		want = types.VirtualMachinePowerStatePoweredOff
		if state != want {
			task, err = vm.PowerOff(ctx)
		}
	case "suspend":
		want = types.VirtualMachinePowerStateSuspended
		if state != want {
			task, err = vm.Suspend(ctx)
		}
	case "reset", "reboot":
		if state != types.VirtualMachinePowerStatePoweredOn {
			task, err = vm.PowerOn(ctx)
		} else {
			task, err = vm.Reset(ctx)
		}
	default:
		return fail(pb.VCENTER_MGR_STATUS_SEVM_INVALID_DATA, "unknown power action '%s'", action)
	}
	if err != nil || task == nil {
		return err
	}
	_, err = vsphere.WaitTask(ctx, vm.Client(), task)
	return err
}

// reconfigure applies a configuration change to a VM and waits for it.
func reconfigure(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference, change types.VirtualMachineConfigSpec) error {
	task, err := object.NewVirtualMachine(c, ref).Reconfigure(ctx, change)
	if err != nil {
		return err
	}
	_, err = vsphere.WaitTask(ctx, c, task)
	return err
}
