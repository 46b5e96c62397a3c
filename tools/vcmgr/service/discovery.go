package service

import (
	"context"
	"errors"
	"strings"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

var errNoCloud = errors.New("cloud_uuid is required")

// scope is a request's session and datacenter.
type scope struct {
	s  *vsphere.Session
	dc inventory.Datacenter
}

// open logs in with a request's credentials and finds the datacenter it names (by name,
// reference or uuid of cloud; an empty name is the only datacenter when there is one).
func (s *Service) open(ctx context.Context, admin *pb.VIAdminCredentials, datacenter, cloud string) (*scope, error) {
	sess, err := s.pool.Session(ctx, account(admin))
	if err != nil {
		return nil, err
	}
	if datacenter == "" {
		dcs, err := inventory.Datacenters(ctx, sess)
		if err != nil {
			return nil, err
		}
		if len(dcs) != 1 {
			return nil, inventory.ErrNoDatacenter
		}
		return &scope{s: sess, dc: dcs[0]}, nil
	}
	dc, err := inventory.FindDatacenter(ctx, sess, datacenter, cloud)
	if err != nil {
		return nil, err
	}
	return &scope{s: sess, dc: dc}, nil
}

// listing opens a discovery listing's scope and reads the given kinds.
func (s *Service) listing(ctx context.Context, admin *pb.VIAdminCredentials, datacenter, cloud string, kinds int) (*scope, *inventory.Snapshot, error) {
	if cloud == "" {
		return nil, nil, errNoCloud
	}
	sc, err := s.open(ctx, admin, datacenter, cloud)
	if err != nil {
		return nil, nil, err
	}
	snap, err := inventory.Read(ctx, sc.s, sc.dc.Self, kinds)
	return sc, snap, err
}

func dcRecord(sc *scope, snap *inventory.Snapshot, cloud string) *pb.CorvelDCRuntime {
	var clusters, hosts, pgs []string
	for _, c := range snap.Clusters {
		clusters = append(clusters, c.Self.Value)
	}
	for _, h := range snap.Hosts {
		hosts = append(hosts, h.Self.Value)
	}
	for _, pg := range snap.PortGroups {
		pgs = append(pgs, pg.Ref.Value)
	}
	return records.Datacenter(sc.dc.Self, sc.dc.Name, cloud, clusters, hosts, pgs)
}

func (s *Service) getDCDetails(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetDCDetailsReq)
	rsp := &pb.VIGetDCDetailsRsp{}
	if req.SeVersion != nil {
		rsp.SeVersion = proto.String(req.GetSeVersion())
	}
	sc, snap, err := s.listing(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid(),
		inventory.KindHosts|inventory.KindPortGroups|inventory.KindNamesOnly)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("datacenter details of "+req.GetDatacenter(), err)
	if err == nil {
		rsp.DcInfo = dcRecord(sc, snap, req.GetCloudUuid())
	}
	return rsp
}

func (s *Service) getHosts(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetHostReq)
	rsp := &pb.VIGetHostRsp{}
	_, snap, err := s.listing(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid(), inventory.KindHosts)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("hosts of "+req.GetDatacenter(), err)
	if err == nil {
		for i := range snap.Hosts {
			h := &snap.Hosts[i]
			name := ""
			if h.Parent != nil {
				name = snap.ClusterNames[h.Parent.Value]
			}
			rsp.HostList = append(rsp.HostList, records.Host(h, name, req.GetCloudUuid()))
		}
	}
	return rsp
}

func (s *Service) getClusters(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetClusterReq)
	rsp := &pb.VIGetClusterRsp{}
	sc, snap, err := s.listing(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid(), inventory.KindClusters)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("clusters of "+req.GetDatacenter(), err)
	if err == nil {
		for i := range snap.Clusters {
			rsp.ClusterList = append(rsp.ClusterList, records.Cluster(&snap.Clusters[i], sc.dc.Self.Value, req.GetCloudUuid()))
		}
	}
	return rsp
}

func (s *Service) getPortGroups(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetPGReq)
	rsp := &pb.VIGetPGRsp{}
	sc, snap, err := s.listing(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid(), inventory.KindPortGroups)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("port groups of "+req.GetDatacenter(), err)
	if err == nil {
		for _, pg := range snap.PortGroups {
			rsp.PgList = append(rsp.PgList, records.NW(pg, sc.dc.Self.Value, req.GetCloudUuid()))
		}
	}
	return rsp
}

func (s *Service) getVMs(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIGetVMReq)
	rsp := &pb.VIGetVMRsp{Datacenter: proto.String(req.GetDatacenter())}
	sc, snap, err := s.listing(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid(), inventory.KindVMs)
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	logFailure("VMs of "+req.GetDatacenter(), err)
	if err == nil {
		for i := range snap.VMs {
			rsp.VmList = append(rsp.VmList, records.VM(&snap.VMs[i], sc.dc.Self.Value, req.GetCloudUuid(), snap.NetNames))
		}
	}
	return rsp
}

// folderPaths gives every folder under the datacenter's VM folder its path ("a/b").
func folderPaths(dc inventory.Datacenter, folders []mo.Folder) map[string]string {
	byRef := map[string]*mo.Folder{}
	for i := range folders {
		byRef[folders[i].Self.Value] = &folders[i]
	}
	paths := map[string]string{}
	var path func(ref string, depth int) (string, bool)
	path = func(ref string, depth int) (string, bool) {
		if ref == dc.VmFolder.Value {
			return "", true
		}
		f, ok := byRef[ref]
		if !ok || f.Parent == nil || depth > 64 {
			return "", false
		}
		up, ok := path(f.Parent.Value, depth+1)
		if !ok {
			return "", false
		}
		if up == "" {
			return f.Name, true
		}
		return up + "/" + f.Name, true
	}
	for ref := range byRef {
		if p, ok := path(ref, 0); ok && p != "" {
			paths[ref] = p
		}
	}
	return paths
}

func (s *Service) getSubfolders(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.RetrieveVcenterSubfoldersReq)
	rsp := &pb.RetrieveVcenterSubfoldersRsp{}
	var snap *inventory.Snapshot
	sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
	if err == nil {
		snap, err = inventory.Read(ctx, sc.s, sc.dc.VmFolder, inventory.KindFolders)
	}
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	if err != nil {
		return rsp
	}
	paths := folderPaths(sc.dc, snap.Folders)
	parent := req.GetFolder()
	for _, p := range paths {
		if parent != "" && p != parent && p[strings.LastIndex(p, "/")+1:] == parent {
			parent = p
			break
		}
	}
	info := &pb.VISubfolders{Folder: proto.String(req.GetFolder())}
	for _, f := range snap.Folders {
		p, ok := paths[f.Self.Value]
		if !ok {
			continue
		}
		up := ""
		if i := strings.LastIndex(p, "/"); i >= 0 {
			up = p[:i]
		}
		if up == parent {
			info.Subfolders = append(info.Subfolders, &pb.VIFolder{Name: proto.String(f.Name),
				ManagedObjectId: proto.String(f.Self.Value), Path: proto.String(p)})
		}
	}
	rsp.FolderInfo = info
	return rsp
}

func (s *Service) getDatastores(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.RetrieveVcenterDatastoreReq)
	rsp := &pb.RetrieveVcenterDatastoreRsp{}
	var snap *inventory.Snapshot
	sc, err := s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
	if err == nil {
		snap, err = inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindDatastores)
	}
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	if err != nil {
		return rsp
	}
	rsp.DsInfo = &pb.VIDatastores{}
	for _, ds := range snap.Datastores {
		rsp.DsInfo.Datastores = append(rsp.DsInfo.Datastores, &pb.VcenterDatastore{
			DatastoreName: proto.String(ds.Summary.Name), ManagedObjectId: proto.String(ds.Self.Value),
			Capacity: proto.Int64(ds.Summary.Capacity), FreeSpace: proto.Int64(ds.Summary.FreeSpace),
			Shared: proto.Bool(ds.Summary.MultipleHostAccess != nil && *ds.Summary.MultipleHostAccess)})
	}
	return rsp
}

func (s *Service) checkHostReachability(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.HostReachabilityReq)
	rsp := &pb.HostReachabilityRsp{}
	var snap *inventory.Snapshot
	sc, err := s.open(ctx, req.GetAdmin(), "", "")
	if errors.Is(err, inventory.ErrNoDatacenter) {
		// Several datacenters: the hosts are looked up in each.
		sess, lerr := s.pool.Session(ctx, account(req.GetAdmin()))
		err = lerr
		if lerr == nil {
			snap, err = inventory.Read(ctx, sess, sess.RootFolder(), inventory.KindHosts)
		}
	} else if err == nil {
		snap, err = inventory.Read(ctx, sc.s, sc.dc.Self, inventory.KindHosts)
	}
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	rsp.VcenterAccessOk = proto.Bool(err == nil)
	if err != nil {
		return rsp
	}
	for _, in := range req.GetHosts() {
		out := proto.Clone(in).(*pb.HostAccess)
		var found *mo.HostSystem
		for i := range snap.Hosts {
			h := &snap.Hosts[i]
			if strings.HasPrefix(in.GetHostUuid(), h.Self.Value+"-") || in.GetHostUuid() == h.Self.Value ||
				(in.GetHostname() != "" && in.GetHostname() == h.Name) {
				found = h
			}
		}
		if found != nil && out.GetHostname() == "" {
			out.Hostname = proto.String(found.Name)
		}
		out.Reachable = proto.Bool(found != nil && found.Runtime.ConnectionState == types.HostSystemConnectionStateConnected &&
			found.Runtime.PowerState == types.HostSystemPowerStatePoweredOn)
		rsp.Hosts = append(rsp.Hosts, out)
	}
	return rsp
}

// --- Login ---------------------------------------------------------------------------------------

func (s *Service) validateVcenter(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VIValidateVcenterReq)
	rsp := &pb.VIValidateVcenterRsp{}
	var sc *scope
	err := errNoCloud
	if req.GetCloudUuid() != "" {
		if req.GetDatacenter() == "" {
			err = inventory.ErrNoDatacenter
		} else {
			sc, err = s.open(ctx, req.GetAdmin(), req.GetDatacenter(), req.GetCloudUuid())
		}
	}
	status, text := statusOf(err)
	about := types.AboutInfo{}
	if err == nil {
		about = sc.s.About()
		if about.ApiVersion == "" {
			status, text = pb.CORVEL_STATUS_CORVEL_VCENTER_VERSION, "vCenter reported no API version"
		}
	}
	rsp.Status, rsp.ResponseString = status.Enum(), proto.String(text)
	if status != pb.CORVEL_STATUS_CORVEL_SUCCESS {
		logFailure("validation of cloud "+req.GetCloudUuid(), errors.New(text))
		return rsp
	}
	rsp.VcenterName = proto.String(about.FullName)
	rsp.ApiVersion = proto.String(about.ApiVersion)
	rsp.DiscoveryDcUuid = proto.String(records.UUID(sc.dc.Self.Value, req.GetCloudUuid()))
	if len(req.GetControllerIps()) > 0 || req.GetControllerClusterUuid() != "" {
		s.mu.Lock()
		s.controllers = &pb.VIControllerIps{ControllerClusterUuid: proto.String(req.GetControllerClusterUuid()),
			ControllerIps: req.GetControllerIps()}
		s.mu.Unlock()
	}
	if mor := req.GetControllerVmMor(); mor != "" {
		s.controllerVM(ctx, sc, mor, rsp)
	}
	return rsp
}

// controllerVM fills the controller VM's name and vNICs into a validation answer.
func (s *Service) controllerVM(ctx context.Context, sc *scope, mor string, rsp *pb.VIValidateVcenterRsp) {
	var vm mo.VirtualMachine
	ref := types.ManagedObjectReference{Type: "VirtualMachine", Value: mor}
	err := sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		return readOne(ctx, c, ref, &vm)
	})
	if err != nil {
		logFailure("controller VM "+mor, err)
		return
	}
	rec := records.VM(&vm, sc.dc.Self.Value, "", nil)
	rsp.CtrlName = proto.String(vm.Name)
	for _, nic := range rec.GetGuestNic() {
		v := &pb.VIControllerVnicInfo{Portgroup: proto.String(nic.GetNetworkName())}
		for _, ip := range nic.GetGuestIp() {
			v.VnicIp = append(v.VnicIp, &pb.VIGuestvNicIPAddr{IpAddr: proto.String(ip.GetPrefix().GetIpAddr().GetAddr()),
				Mask: proto.Int32(ip.GetPrefix().GetMask())})
		}
		rsp.CtrlVnics = append(rsp.CtrlVnics, v)
	}
}

func (s *Service) verifyLogin(ctx context.Context, m proto.Message) proto.Message {
	req := m.(*pb.VcenterLogin)
	echo := proto.Clone(req).(*pb.VcenterLogin)
	echo.Password = nil // never sent back
	rsp := &pb.VcenterLoginRsp{Login: echo, StartTs: proto.Uint64(req.GetStartTs())}
	sess, err := s.pool.Session(ctx, vsphere.Account{URL: req.GetVcenterUrl(), User: req.GetUsername(), Password: req.GetPassword()})
	var dcs []inventory.Datacenter
	if err == nil {
		dcs, err = inventory.Datacenters(ctx, sess)
	}
	status, text := statusOf(err)
	rsp.Status, rsp.StatusString = status.Enum(), proto.String(text)
	if err != nil {
		return rsp
	}
	rsp.VcenterName = proto.String(sess.About().FullName)
	for _, dc := range dcs {
		rsp.Datacenters = append(rsp.Datacenters, records.DCInfo(dc.Self, dc.Name, req.GetCloudUuid()))
	}
	return rsp
}
