package service

import (
	"context"
	"log"
	"sort"

	"github.com/vmware/govmomi/performance"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/monitor"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
	"kyv/vcmgr/wire"
)

// --- Monitors --------------------------------------------------------------------------------

// monitorCall starts or stops a VM or resource monitor; the start logs in inside the monitor, so
// the connection's reader is never held up by vCenter.
func (s *Service) monitorCall(start bool, kind monitor.Kind) method {
	return func(ctx context.Context, m proto.Message) proto.Message {
		req := m.(*pb.VIVcenterMonitorReq)
		if !start {
			s.monitors.Stop(kind, req.GetCloudUuid())
			return &pb.VoidResponse{}
		}
		if req.GetCloudUuid() == "" {
			log.Printf("service: %s monitor without a cloud refused", kind)
			return &pb.VoidResponse{}
		}
		// The monitor outlives the call; it stops with its connector (wire.Peer).
		s.monitors.Start(context.Background(), kind, req, wire.Peer(ctx))
		return &pb.VoidResponse{}
	}
}

// --- Performance monitor ---------------------------------------------------------------------

type perfMonitor struct {
	started bool
	vms     map[string]string // VM reference -> uuid as sent
	hosts   map[string]bool   // host references
}

func (s *Service) perfOf(cloud string) *perfMonitor {
	p, ok := s.perf[cloud]
	if !ok {
		p = &perfMonitor{vms: map[string]string{}, hosts: map[string]bool{}}
		s.perf[cloud] = p
	}
	return p
}

func (s *Service) startPerfMonitor(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIPerformanceMonitorInfo)
	s.mu.Lock()
	s.perfOf(req.GetCloudUuid()).started = true
	s.perfAcct = account(req.GetAdmin())
	s.mu.Unlock()
	log.Printf("service: performance monitor started for cloud %s", req.GetCloudUuid())
	return &pb.VoidResponse{}
}

func (s *Service) stopPerfMonitor(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIPerformanceMonitorInfo)
	s.mu.Lock()
	s.perfOf(req.GetCloudUuid()).started = false
	s.mu.Unlock()
	return &pb.VoidResponse{}
}

func (s *Service) perfVMs(add bool) method {
	return func(ctx context.Context, m proto.Message) proto.Message {
		req := m.(*pb.VIPerformanceMonitorVM)
		s.mu.Lock()
		defer s.mu.Unlock()
		p := s.perfOf(req.GetCloudUuid())
		for _, vm := range req.GetInterestedVms() {
			if add {
				p.vms[vm.GetVmMor()] = vm.GetVmUuid()
			} else {
				delete(p.vms, vm.GetVmMor())
			}
		}
		for _, h := range req.GetInterestedHosts() {
			// Hosts arrive as references or as uuids of the cloud.
			h = records.MOR(h, req.GetCloudUuid())
			if add {
				p.hosts[h] = true
			} else {
				delete(p.hosts, h)
			}
		}
		return &pb.VoidResponse{}
	}
}

func (s *Service) getInterestedVMs(ctx context.Context, m proto.Message) proto.Message {
	rsp := &pb.InterestedVMs{}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, p := range s.perf {
		for mor, uuid := range p.vms {
			rsp.Vms = append(rsp.Vms, &pb.InterestedVM{VmMor: proto.String(mor), VmUuid: proto.String(uuid)})
		}
	}
	sort.Slice(rsp.Vms, func(i, j int) bool { return rsp.Vms[i].GetVmMor() < rsp.Vms[j].GetVmMor() })
	return rsp
}

func (s *Service) getInterestedHosts(ctx context.Context, m proto.Message) proto.Message {
	rsp := &pb.InterestedHosts{}
	s.mu.Lock()
	defer s.mu.Unlock()
	for cloud, p := range s.perf {
		for mor := range p.hosts {
			rsp.Hosts = append(rsp.Hosts, &pb.InterestedHost{HostMor: proto.String(mor), HostUuid: proto.String(records.UUID(mor, cloud))})
		}
	}
	sort.Slice(rsp.Hosts, func(i, j int) bool { return rsp.Hosts[i].GetHostMor() < rsp.Hosts[j].GetHostMor() })
	return rsp
}

// perfSession is the session of the performance monitor's vCenter: the diagnostic queries carry
// no usable credentials of their own.
func (s *Service) perfSession(ctx context.Context, admin *pb.VIAdminCredentials) (*vsphere.Session, error) {
	s.mu.Lock()
	acct := s.perfAcct
	s.mu.Unlock()
	if admin.GetVcenterUrl() != "" && admin.GetName() != "" {
		acct = account(admin)
	}
	return s.pool.Session(ctx, acct)
}

func (s *Service) getSupportedCounters(ctx context.Context, m proto.Message) proto.Message {
	rsp := &pb.VcenterSupportedCounters{}
	sess, err := s.perfSession(ctx, m.(*pb.VIAdminCredentials))
	if err == nil {
		err = sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			counters, err := performance.NewManager(c).CounterInfo(ctx)
			if err != nil {
				return err
			}
			rsp.Counters = nil
			for _, ci := range counters {
				rsp.Counters = append(rsp.Counters, &pb.VcenterCounter{CounterId: proto.Int32(ci.Key),
					Name: proto.String(ci.NameInfo.GetElementDescription().Key), Group: proto.String(ci.GroupInfo.GetElementDescription().Key),
					Unit: proto.String(ci.UnitInfo.GetElementDescription().Key), Rollup: proto.String(string(ci.RollupType)),
					Level: proto.Int32(ci.Level)})
			}
			return nil
		})
	}
	logFailure("supported counters", err)
	return rsp
}

func (s *Service) getEntityCounters(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIRetrieveEntityCounterReq)
	rsp := &pb.EntityCounters{Mor: proto.String(req.GetMor())}
	kind := "VirtualMachine"
	if len(req.GetMor()) > 5 && req.GetMor()[:5] == "host-" {
		kind = "HostSystem"
	}
	ref := types.ManagedObjectReference{Type: kind, Value: req.GetMor()}
	sess, err := s.perfSession(ctx, nil)
	if err == nil {
		err = sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			pm := performance.NewManager(c)
			metrics, err := pm.AvailableMetric(ctx, ref, 20)
			if err != nil {
				return err
			}
			query := types.PerfQuerySpec{Entity: ref, MaxSample: 1, MetricId: metrics, IntervalId: 20}
			sample, err := pm.Query(ctx, []types.PerfQuerySpec{query})
			if err != nil {
				return err
			}
			series, err := pm.ToMetricSeries(ctx, sample)
			if err != nil {
				return err
			}
			rsp.Counters = nil
			for _, em := range series {
				for _, v := range em.Value {
					val := int64(0)
					if len(v.Value) > 0 {
						val = v.Value[len(v.Value)-1]
					}
					rsp.Counters = append(rsp.Counters, &pb.EntityCounter{Name: proto.String(v.Name),
						Instance: proto.String(v.Instance), Value: proto.Int64(val)})
				}
			}
			return nil
		})
	}
	logFailure("counters of "+req.GetMor(), err)
	return rsp
}

func (s *Service) getCreateProgress(ctx context.Context, m proto.Message) proto.Message {
	rsp := &pb.SEVMCreateProgress{}
	s.mu.Lock()
	for _, p := range s.progress {
		rsp.Sevms = append(rsp.Sevms, proto.Clone(p).(*pb.SEVMCreateProgressInfo))
	}
	s.mu.Unlock()
	return rsp
}

// --- Capacity ----------------------------------------------------------------------------------

// seDiskBytes is the datastore space one SE VM takes.
const seDiskBytes = 20 << 30

func (s *Service) queryHostsCapability(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.QueryHostsCapabilityReq)
	rsp := &pb.VcenterHostsCapabilityRsp{SeMgmtNw: proto.String(req.GetSeMgmtNw())}
	var snap *inventory.Snapshot
	sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
	if err == nil {
		snap, err = inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindHosts|inventory.KindPortGroups|inventory.KindDatastores)
	}
	if err != nil {
		st, text := statusOf(err)
		rsp.Status = proto.Int32(1)
		if st == pb.CORVEL_STATUS_CORVEL_CONN_FAILURE {
			rsp.Status = proto.Int32(7)
		}
		rsp.StatusString = proto.String(text)
		logFailure("capacity query", err)
		return rsp
	}
	rsp.Status, rsp.StatusString = proto.Int32(0), proto.String(successText)
	free := map[string]int64{}
	for _, ds := range snap.Datastores {
		if ds.Summary.Accessible {
			free[ds.Self.Value] = ds.Summary.FreeSpace
		}
	}
	mgmt := records.MOR(req.GetSeMgmtNw(), req.GetCloudUuid())
	s.mu.Lock()
	creating := map[string]creation{}
	for k, v := range s.creating {
		creating[k] = v
	}
	s.mu.Unlock()
	for _, want := range req.GetHostList() {
		for i := range snap.Hosts {
			h := &snap.Hosts[i]
			if want.GetUuid() != records.UUID(h.Self.Value, req.GetCloudUuid()) && want.GetUuid() != h.Self.Value {
				continue
			}
			var space int64
			for _, ds := range h.Datastore {
				space += free[ds.Value]
			}
			disks := space / seDiskBytes
			if disks > 64 {
				disks = 64
			}
			onMgmt := false
			for _, n := range h.Network {
				if n.Value == mgmt || snap.NetNames[n.Value] == req.GetSeMgmtNw() {
					onMgmt = true
				}
			}
			c := creating[h.Self.Value]
			rsp.HostList = append(rsp.HostList, &pb.VcenterHostCapabilityInfo{Name: proto.String(h.Name),
				Uuid: proto.String(want.GetUuid()), MgmtNwUuid: proto.String(req.GetSeMgmtNw()),
				CpuUsed: proto.Int32(c.cpu), MemUsed: proto.Int64(c.mem), NumSeDisk: proto.Int32(int32(disks)),
				DiskOk: proto.Bool(disks > 0), SeMgmtOk: proto.Bool(onMgmt)})
		}
	}
	return rsp
}

// --- Manager-wide calls -----------------------------------------------------------------------

func (s *Service) restartManager(ctx context.Context, m proto.Message) proto.Message {
	log.Printf("service: restart requested: every monitor is stopped; the connector starts them again")
	s.monitors.StopAll()
	return &pb.VoidResponse{}
}

func (s *Service) setControllerIps(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIControllerIps)
	s.mu.Lock()
	s.controllers = proto.Clone(req).(*pb.VIControllerIps)
	s.mu.Unlock()
	log.Printf("service: controller cluster %s has %d addresses", req.GetControllerClusterUuid(), len(req.GetControllerIps()))
	return &pb.VoidResponse{}
}

// injectFault: test faults belong to the simulator; a real vCenter manager logs and ignores them.
func (s *Service) injectFault(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIFaultInjection)
	log.Printf("service: fault %v ignored: faults are injected into the simulator only", req.GetApi())
	return &pb.VoidResponse{}
}

// deleteNetwork: port groups are not deleted from vCenter on the connector's behalf.
func (s *Service) deleteNetwork(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIDeleteNetworkFilter)
	log.Printf("service: deletion of port group %s not done: port groups are managed in vCenter", req.GetNetworkUuid())
	return &pb.VoidResponse{}
}
