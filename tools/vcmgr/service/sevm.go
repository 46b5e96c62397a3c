package service

import (
	"context"
	"errors"
	"fmt"
	"log"
	"strconv"
	"strings"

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
)

// seVNICs is the number of network adapters of an SE VM: the management vNIC and nine data vNICs.
const seVNICs = 10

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
	var oe *opError
	switch {
	case err == nil:
		return pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, successText
	case errors.As(err, &oe):
		return oe.status, oe.text
	}
	if st, text := statusOf(err); st == pb.CORVEL_STATUS_CORVEL_BAD_CREDENTIALS {
		return pb.VCENTER_MGR_STATUS_AUTHENTICATION_FAILURE, text
	} else if st == pb.CORVEL_STATUS_CORVEL_CONN_FAILURE {
		return pb.VCENTER_MGR_STATUS_SEVM_VCENTER_CONN_FAIL, text
	}
	return fallback, err.Error()
}

func readOne(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference, dst interface{}) error {
	props := inventory.Props[ref.Type]
	if ref.Type == "Network" || ref.Type == "DistributedVirtualPortgroup" {
		props = []string{"name", "host"}
	}
	return property.DefaultCollector(c).RetrieveOne(ctx, ref, props, dst)
}

// findVM finds a VM of the scope's datacenter by reference or, when that is empty, by name.
func findVM(ctx context.Context, sc *scope, mor, name string) (*mo.VirtualMachine, error) {
	snap, err := inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindVMs)
	if err != nil {
		return nil, err
	}
	for i := range snap.VMs {
		vm := &snap.VMs[i]
		if (mor != "" && vm.Self.Value == mor) || (mor == "" && name != "" && vm.Name == name) {
			return vm, nil
		}
	}
	return nil, nil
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
	if err != nil {
		logFailure("SE VM "+p.GetSevmName()+" not created", err)
		rsp.Status = pb.CORVEL_STATUS_CORVEL_SE_CREATE_FAILURE.Enum()
		return rsp
	}
	rsp.Status = pb.CORVEL_STATUS_CORVEL_SUCCESS.Enum()
	rsp.SevmUuid = proto.String(mac)
	return rsp
}

// createSE clones the template VM into a new SE VM on the requested host with its management
// vNIC and data vNICs, and returns the MAC address of its first vNIC (the SE's identity).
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
	snap, err := inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindHosts|inventory.KindVMs)
	if err != nil {
		return "", err
	}
	var template *mo.VirtualMachine
	for i := range snap.VMs {
		vm := &snap.VMs[i]
		if vm.Name == p.GetSevmName() {
			return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_DUPLICATE_NAME, "a VM named %s already exists", vm.Name)
		}
		if req.GetVcenterSevmName() != "" && vm.Name == req.GetVcenterSevmName() {
			template = vm
		}
	}
	// Without an SE template VM the SE comes from the SE image: the datacenter's image of the
	// OVA file is cloned, or, when there is none of the file's current version, the OVA imported.
	var image *ova.Archive
	switch {
	case req.GetVcenterSevmName() != "" && template == nil:
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_NO_SOURCE_CLONE, "no template VM '%s'", req.GetVcenterSevmName())
	case req.GetVcenterSevmName() == "" && p.GetVcenterOvfPath() == "":
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "no SE template VM and no SE image path")
	case req.GetVcenterSevmName() == "":
		a, err := ova.Open(p.GetVcenterOvfPath())
		if err != nil {
			return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_IMAGE, "SE image: %v", err)
		}
		if template = findImage(snap.VMs, a); template == nil {
			image = a
		}
	}
	var host *mo.HostSystem
	for i := range snap.Hosts {
		if snap.Hosts[i].Self.Value == p.GetVcenterHost() {
			host = &snap.Hosts[i]
		}
	}
	if host == nil {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_HOST, "no host '%s'", p.GetVcenterHost())
	}
	if !usable(host) {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "host %s is %s, %s%s", host.Name, host.Runtime.ConnectionState,
			host.Runtime.PowerState, map[bool]string{true: ", in maintenance mode"}[host.Runtime.InMaintenanceMode])
	}
	onHost := map[string]string{} // port groups of the host: reference -> name
	for _, n := range host.Network {
		onHost[n.Value] = snap.NetNames[n.Value]
	}
	pickNet := func(id string) (types.ManagedObjectReference, bool) {
		for ref, name := range onHost {
			if ref == id || name == id || records.MOR(id, req.GetCloudUuid()) == ref {
				t := "Network"
				if strings.HasPrefix(ref, "dvportgroup-") {
					t = "DistributedVirtualPortgroup"
				}
				return types.ManagedObjectReference{Type: t, Value: ref}, true
			}
		}
		return types.ManagedObjectReference{}, false
	}
	mgmt, ok := pickNet(p.GetVcenterSeMgmtNw())
	if !ok {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_MGMT_NW, "no management network '%s' on host %s", p.GetVcenterSeMgmtNw(), host.Name)
	}
	nets := []types.ManagedObjectReference{mgmt}
	for _, id := range req.GetVnicPortgroups() {
		n, ok := pickNet(id)
		if !ok {
			return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_NO_HOST_VM_NETWORK, "host %s is not on port group '%s'", host.Name, id)
		}
		nets = append(nets, n)
	}
	if hw := host.Summary.Hardware; hw != nil {
		if p.GetVcenterNumSeCores() > int32(hw.NumCpuThreads) {
			return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_CPU, "%d vCPUs exceed the %d threads of host %s", p.GetVcenterNumSeCores(), hw.NumCpuThreads, host.Name)
		}
		if int64(p.GetVcenterNumMem()) > hw.MemorySize>>20 {
			return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_NO_MEM, "%d MB exceed the memory of host %s", p.GetVcenterNumMem(), host.Name)
		}
	}
	var mac string
	err = sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		var err error
		if image != nil {
			mac, err = importSE(ctx, c, sc.dc, image, host, nets, req)
		} else {
			mac, err = cloneSE(ctx, c, sc.dc, template, host, nets, req)
		}
		return err
	})
	return mac, err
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
// the SE's vNICs, CPUs and memory. A VM left half-made by a later failure is removed.
func importSE(ctx context.Context, c *vim25.Client, dc inventory.Datacenter, image *ova.Archive,
	host *mo.HostSystem, nets []types.ManagedObjectReference, req *pb.VICreateSEVMReq) (string, error) {
	p := req.GetSevmParams()
	pool, err := hostPool(ctx, c, host)
	if err != nil {
		return "", err
	}
	if len(host.Datastore) == 0 {
		return "", fail(pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, "host %s has no datastore", host.Name)
	}
	ref, err := ova.Import(ctx, c, image, ova.Target{Name: p.GetSevmName(), Pool: pool, Folder: dc.VmFolder, Host: host.Self,
		Datastore: host.Datastore[0], Network: nets[0], ExtraConfig: identity(p, len(nets)-1)})
	if err != nil {
		return "", err
	}
	mac, err := func() (string, error) {
		var imported mo.VirtualMachine
		if err := readOne(ctx, c, ref, &imported); err != nil {
			return "", fmt.Errorf("reading the imported VM %s: %w", ref.Value, err)
		}
		cfg, err := seConfig(ctx, c, &imported, nets, p)
		if err != nil {
			return "", err
		}
		if err := reconfigure(ctx, c, ref, *cfg); err != nil {
			return "", fmt.Errorf("configuring the imported VM %s: %w", ref.Value, err)
		}
		return finishSE(ctx, c, ref, req)
	}()
	if err != nil {
		if derr := destroy(ctx, object.NewVirtualMachine(c, ref)); derr != nil {
			log.Printf("service: the half-made SE VM %s stays: %v", ref.Value, derr)
		}
	}
	return mac, err
}

func cloneSE(ctx context.Context, c *vim25.Client, dc inventory.Datacenter, template *mo.VirtualMachine,
	host *mo.HostSystem, nets []types.ManagedObjectReference, req *pb.VICreateSEVMReq) (string, error) {
	p := req.GetSevmParams()
	poolRef, err := hostPool(ctx, c, host)
	if err != nil {
		return "", err
	}
	cfg, err := seConfig(ctx, c, template, nets, p)
	if err != nil {
		return "", err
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
		return "", fmt.Errorf("cloning %s: %w", template.Name, err)
	}
	info, err := task.WaitForResult(ctx, nil)
	if err != nil {
		return "", fmt.Errorf("cloning %s: %w", template.Name, err)
	}
	ref, ok := info.Result.(types.ManagedObjectReference)
	if !ok {
		return "", errors.New("clone task returned no VM")
	}
	var created mo.VirtualMachine
	if err := readOne(ctx, c, ref, &created); err != nil {
		return "", fmt.Errorf("reading the new VM %s: %w", ref.Value, err)
	}
	// A vCenter that placed the clone elsewhere is asked to move it to the chosen host.
	if created.Runtime.Host == nil || created.Runtime.Host.Value != hostRef.Value {
		t, err := object.NewVirtualMachine(c, ref).Relocate(ctx, types.VirtualMachineRelocateSpec{Host: &hostRef, Pool: &poolRef},
			types.VirtualMachineMovePriorityDefaultPriority)
		if err == nil {
			err = t.Wait(ctx)
		}
		if err != nil {
			return "", fmt.Errorf("moving %s to host %s: %w", ref.Value, host.Name, err)
		}
	}
	// One that kept the source's size (govmomi's simulator does) is asked for the size wanted.
	if hw := created.Config; hw != nil && ((cfg.NumCPUs > 0 && hw.Hardware.NumCPU != cfg.NumCPUs) ||
		(cfg.MemoryMB > 0 && int64(hw.Hardware.MemoryMB) != cfg.MemoryMB)) {
		size := types.VirtualMachineConfigSpec{NumCPUs: cfg.NumCPUs, MemoryMB: cfg.MemoryMB}
		if err := reconfigure(ctx, c, ref, size); err != nil {
			return "", fmt.Errorf("sizing %s: %w", ref.Value, err)
		}
	}
	return finishSE(ctx, c, ref, req)
}

// finishSE powers the new SE VM on when asked and returns the MAC address of its first vNIC.
func finishSE(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference, req *pb.VICreateSEVMReq) (string, error) {
	if req.GetPoweronSevm() {
		if err := power(ctx, object.NewVirtualMachine(c, ref), "poweron"); err != nil {
			return "", &opError{status: pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_POWER_ON, text: err.Error(), cause: err}
		}
	}
	var vm mo.VirtualMachine
	if err := readOne(ctx, c, ref, &vm); err != nil {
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
	return task.Wait(ctx)
}

// power applies a power action; a VM already in the wanted state is left as it is.
func power(ctx context.Context, vm *object.VirtualMachine, action string) error {
	var (
		task *object.Task
		err  error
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
	return task.Wait(ctx)
}

func (s *Service) deleteSEVM(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIDeleteSEVMReq)
	rsp := &pb.VIDeleteSEVMRsp{SevmName: proto.String(req.GetSevmName())}
	err := func() error {
		sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
		if err != nil {
			return err
		}
		vm, err := findVM(ctx, sc, req.GetSevmMor(), req.GetSevmName())
		if err != nil {
			return err
		}
		if vm == nil {
			return fail(pb.VCENTER_MGR_STATUS_SEVM_DELETE_FAILURE, "no VM '%s%s'", req.GetSevmMor(), req.GetSevmName())
		}
		if _, ok := records.ExtraConfig(vm, records.KeyInternal); !ok {
			return fail(pb.VCENTER_MGR_STATUS_SEVM_DELETE_FAILURE, "%s is not an SE VM", vm.Name)
		}
		rsp.SevmName = proto.String(vm.Name)
		return sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			return destroy(ctx, object.NewVirtualMachine(c, vm.Self))
		})
	}()
	status, text := mgrStatus(err, pb.VCENTER_MGR_STATUS_SEVM_DELETE_FAILURE)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("SE VM "+req.GetSevmMor()+" not deleted", err)
	return rsp
}

func (s *Service) changePower(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIVMPowerChangeReq)
	rsp := &pb.VIVMPowerChangeRsp{VmMor: proto.String(req.GetVmMor())}
	sess, err := s.pool.Session(ctx, account(req.GetAdmin()))
	if err == nil {
		err = sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			return power(ctx, object.NewVirtualMachine(c, types.ManagedObjectReference{Type: "VirtualMachine", Value: req.GetVmMor()}),
				req.GetPowerChangeAction())
		})
	}
	status, _ := statusOf(err)
	if status != pb.CORVEL_STATUS_CORVEL_SUCCESS {
		status = pb.CORVEL_STATUS_CORVEL_FAILURE
	}
	rsp.Status = status.Enum()
	logFailure("power change of "+req.GetVmMor(), err)
	return rsp
}

// reconfigure applies a configuration change to a VM and waits for it.
func reconfigure(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference, change types.VirtualMachineConfigSpec) error {
	task, err := object.NewVirtualMachine(c, ref).Reconfigure(ctx, change)
	if err != nil {
		return err
	}
	return task.Wait(ctx)
}

// setMgmtIP records the management address in the SE VM's extra configuration (guestinfo keys),
// where the SE reads it at boot: vCenter has no operation that sets a guest's address.
func (s *Service) setMgmtIP(first bool) method {
	return func(ctx context.Context, m proto.Message) proto.Message {
		req := m.(*pb.VISetMgmtIpSEVMReq)
		rsp := &pb.VISetMgmtIpSEVMRsp{SevmUuid: proto.String(req.GetSevmUuid()), HostUuid: proto.String(req.GetHostUuid())}
		err := func() error {
			sc, err := s.open(ctx, req.GetAdmin(), "", "")
			if err != nil {
				return err
			}
			vm, err := findVM(ctx, sc, req.GetSevmMor(), "")
			if err != nil {
				return err
			}
			if vm == nil {
				return fail(pb.VCENTER_MGR_STATUS_SEVM_SET_MGMT_IP_FAILED, "no VM '%s'", req.GetSevmMor())
			}
			if first {
				macs := map[string]bool{}
				for _, card := range records.NICs(vm) {
					macs[strings.ToLower(card.MacAddress)] = true
				}
				for _, mac := range req.GetVnicMacs() {
					if !macs[strings.ToLower(mac)] {
						return fail(pb.VCENTER_MGR_STATUS_SEVM_SET_MGMT_IP_FAILED, "%s has no vNIC %s", vm.Name, mac)
					}
				}
			}
			ip := req.GetIpParams()
			prefix := func(p *pb.IpAddrPrefix) string {
				if p.GetIpAddr().GetAddr() == "" {
					return ""
				}
				return p.GetIpAddr().GetAddr() + "/" + strconv.Itoa(int(p.GetMask()))
			}
			var dns []string
			for _, d := range ip.GetDnsServers() {
				dns = append(dns, d.GetAddr())
			}
			values := map[string]string{
				records.KeyMgmtDHCP: strconv.FormatBool(ip.GetDhcpEnabled()), records.KeyMgmtIP: prefix(ip.GetMgmtIp()),
				records.KeyMgmtGateway: ip.GetDefaultGateway().GetAddr(), records.KeyMgmtIP6: prefix(ip.GetMgmtIp6()),
				records.KeyMgmtGateway6: ip.GetDefaultGateway6().GetAddr(), records.KeyDNS: strings.Join(dns, ","),
			}
			if first {
				values[records.KeyMgmtMACs] = strings.Join(req.GetVnicMacs(), ",")
			}
			var change types.VirtualMachineConfigSpec
			for k, v := range values {
				change.ExtraConfig = append(change.ExtraConfig, &types.OptionValue{Key: k, Value: v})
			}
			return sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error { return reconfigure(ctx, c, vm.Self, change) })
		}()
		status, text := mgrStatus(err, pb.VCENTER_MGR_STATUS_SEVM_SET_MGMT_IP_FAILED)
		rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
		logFailure("management address of "+req.GetSevmMor(), err)
		return rsp
	}
}

// setVnicNw connects (or disconnects) an SE VM's vNICs, named by MAC address, to port groups
// named by reference, uuid or name: all in one reconfiguration, or none.
func (s *Service) setVnicNw(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VISetvNicNwReq)
	rsp := &pb.VISetvNicNwRsp{SevmUuid: proto.String(req.GetSevmUuid())}
	err := func() error {
		sc, err := s.open(ctx, req.GetVcenterAdmin(), req.GetDcUuid(), req.GetCloudUuid())
		if err != nil {
			return err
		}
		snap, err := inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindVMs)
		if err != nil {
			return err
		}
		var vm *mo.VirtualMachine
		for i := range snap.VMs {
			if snap.VMs[i].Self.Value == req.GetVcenterSevmMor() {
				vm = &snap.VMs[i]
			}
		}
		if vm == nil {
			return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_NO_VM, "no VM '%s'", req.GetVcenterSevmMor())
		}
		cards := map[string]*types.VirtualEthernetCard{}
		for _, card := range records.NICs(vm) {
			cards[strings.ToLower(card.MacAddress)] = card
		}
		var change types.VirtualMachineConfigSpec
		return sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			change.DeviceChange = nil
			for _, info := range req.GetVcenterVnicInfo() {
				card, ok := cards[strings.ToLower(info.GetMacAddr())]
				if !ok {
					return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_MAC_ADDR_ERROR, "%s has no vNIC %s", vm.Name, info.GetMacAddr())
				}
				if info.GetConnected() {
					ref, ok := findNet(snap, req.GetCloudUuid(), info)
					if !ok {
						return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_FAILURE, "no port group for vNIC %s", info.GetMacAddr())
					}
					backing, err := object.NewReference(c, ref).(object.NetworkReference).EthernetCardBackingInfo(ctx)
					if err != nil {
						return err
					}
					card.Backing = backing
				}
				card.Connectable = &types.VirtualDeviceConnectInfo{StartConnected: info.GetConnected(),
					Connected: info.GetConnected() && vm.Runtime.PowerState == types.VirtualMachinePowerStatePoweredOn, AllowGuestControl: true}
				change.DeviceChange = append(change.DeviceChange, &types.VirtualDeviceConfigSpec{
					Operation: types.VirtualDeviceConfigSpecOperationEdit, Device: card})
			}
			return reconfigure(ctx, c, vm.Self, change)
		})
	}()
	status, text := mgrStatus(err, pb.VCENTER_MGR_STATUS_SEVM_VNIC_FAILURE)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("vNICs of "+req.GetVcenterSevmMor(), err)
	return rsp
}

func findNet(snap *inventory.Snapshot, cloud string, info *pb.VIvNicNetworkInfo) (types.ManagedObjectReference, bool) {
	for _, pg := range snap.PortGroups {
		if (info.GetNetworkMor() != "" && pg.Ref.Value == info.GetNetworkMor()) ||
			(info.GetNetworkUuid() != "" && pg.Ref.Value == records.MOR(info.GetNetworkUuid(), cloud)) ||
			(info.GetNetworkName() != "" && pg.Name == info.GetNetworkName()) {
			return pg.Ref, true
		}
	}
	return types.ManagedObjectReference{}, false
}
