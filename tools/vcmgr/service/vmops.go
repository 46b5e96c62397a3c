package service

import (
	"context"
	"strconv"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/records"
)

// Operations on one existing VM: each reads that VM alone, then changes it once.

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
		return sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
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
		err = sess.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
			return power(ctx, object.NewVirtualMachine(c, vmRef(req.GetVmMor())), req.GetPowerChangeAction())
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

// setMgmtIP records the management address in the SE VM's extra configuration (guestinfo keys),
// where the SE reads it at boot: vCenter has no operation that sets a guest's address.
func (s *Service) setMgmtIP(first bool) method {
	return func(ctx context.Context, m proto.Message) proto.Message {
		req := m.(*pb.VISetMgmtIpSEVMReq)
		rsp := &pb.VISetMgmtIpSEVMRsp{SevmUuid: proto.String(req.GetSevmUuid()), HostUuid: proto.String(req.GetHostUuid())}
		err := func() error {
			sess, err := s.pool.Session(ctx, account(req.GetAdmin()))
			if err != nil {
				return err
			}
			vm, err := readVM(ctx, sess, vmRef(req.GetSevmMor()))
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
			return sess.Once(ctx, func(ctx context.Context, c *vim25.Client) error { return reconfigure(ctx, c, vm.Self, change) })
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
		vm, err := readVM(ctx, sc.s, vmRef(req.GetVcenterSevmMor()))
		if err != nil {
			return err
		}
		if vm == nil {
			return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_NO_VM, "no VM '%s'", req.GetVcenterSevmMor())
		}
		cards := map[string]*types.VirtualEthernetCard{}
		for _, card := range records.NICs(vm) {
			cards[strings.ToLower(card.MacAddress)] = card
		}
		var snap *inventory.Snapshot
		for _, info := range req.GetVcenterVnicInfo() {
			if _, ok := cards[strings.ToLower(info.GetMacAddr())]; !ok {
				return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_MAC_ADDR_ERROR, "%s has no vNIC %s", vm.Name, info.GetMacAddr())
			}
			if info.GetConnected() && snap == nil {
				if snap, err = inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindPortGroups); err != nil {
					return err
				}
			}
		}
		nets := map[string]types.ManagedObjectReference{}
		for _, info := range req.GetVcenterVnicInfo() {
			if !info.GetConnected() {
				continue
			}
			ref, ok := findNet(snap, req.GetCloudUuid(), info)
			if !ok {
				return fail(pb.VCENTER_MGR_STATUS_SEVM_VNIC_FAILURE, "no port group for vNIC %s", info.GetMacAddr())
			}
			nets[info.GetMacAddr()] = ref
		}
		return sc.s.Once(ctx, func(ctx context.Context, c *vim25.Client) error {
			var change types.VirtualMachineConfigSpec
			for _, info := range req.GetVcenterVnicInfo() {
				card := cards[strings.ToLower(info.GetMacAddr())]
				if ref, ok := nets[info.GetMacAddr()]; ok {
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
