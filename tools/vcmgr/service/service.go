// Package service serves vCenterMgrService: each method of the protocol, by its position, turned
// into vSphere calls on the session of the request's vCenter and user.
package service

import (
	"context"
	"errors"
	"fmt"
	"log"
	"sync"
	"time"

	"google.golang.org/protobuf/proto"
	"google.golang.org/protobuf/reflect/protoreflect"
	"google.golang.org/protobuf/reflect/protoregistry"

	"kyv/pb"
	"kyv/vcmgr/inventory"
	"kyv/vcmgr/monitor"
	"kyv/vcmgr/vsphere"
	"kyv/vcmgr/wire"
)

// Name is the service's full name on the wire.
const Name = "vCenterMgrService"

// method is one served method: the request is decoded into a new message of the method's input
// type; the answer is nil for one-way methods.
type method func(ctx context.Context, req proto.Message) proto.Message

// Deadlines of the calls. The connector gives up on an answer after 60 s for GetDCNetworks and
// after 1200 s for every other method; an answer after that is of no use, and a call still
// waiting for vCenter then holds a connection and a session. Quick calls are bounded by
// CallTimeout; the reads of a whole datacenter, which take minutes at tens of thousands of VMs,
// and the SE VM operations (clone, import, power, delete) by LongCallTimeout.
const (
	DefaultCallTimeout     = 55 * time.Second
	DefaultLongCallTimeout = 1140 * time.Second
)

// long lists the methods bounded by LongCallTimeout.
var long = map[string]bool{"GetDCDetails": true, "GetHosts": true, "GetClusters": true, "GetVMs": true,
	"GetPortGroups": true, "CreateSeOva": true, "CreateSEVM": true, "DeleteSEVM": true, "ChangeVMPowerState": true}

// Options of the service.
type Options struct {
	CallTimeout     time.Duration // deadline of quick calls (0: DefaultCallTimeout)
	LongCallTimeout time.Duration // deadline of long calls (0: DefaultLongCallTimeout)
}

// Service serves the protocol. Safe for concurrent use.
type Service struct {
	opt      Options
	pool     *vsphere.Pool
	monitors *monitor.Manager
	desc     protoreflect.ServiceDescriptor
	methods  map[string]method
	serial   map[string]bool

	mu          sync.Mutex
	perf        map[string]*perfMonitor // by cloud
	perfAcct    vsphere.Account         // account of the last performance monitor started
	progress    []*pb.SEVMCreateProgressInfo
	creating    map[string]creation    // SE VM creations in progress, by host MOR
	imageLocks  map[string]*sync.Mutex // SE image preparations, by vCenter, datacenter and file
	controllers *pb.VIControllerIps
}

type creation struct {
	cpu int32
	mem int64
}

// New returns the service over a session pool and the monitors.
func New(pool *vsphere.Pool, monitors *monitor.Manager, opt Options) *Service {
	if opt.CallTimeout <= 0 {
		opt.CallTimeout = DefaultCallTimeout
	}
	if opt.LongCallTimeout <= 0 {
		opt.LongCallTimeout = DefaultLongCallTimeout
	}
	s := &Service{
		opt:        opt,
		pool:       pool,
		monitors:   monitors,
		desc:       pb.File_proto_vcenter_mgr_proto.Services().ByName(Name),
		perf:       map[string]*perfMonitor{},
		creating:   map[string]creation{},
		imageLocks: map[string]*sync.Mutex{},
	}
	s.methods = map[string]method{
		"GetDCDetails":             s.getDCDetails,
		"GetHosts":                 s.getHosts,
		"GetClusters":              s.getClusters,
		"GetVMs":                   s.getVMs,
		"GetDCNetworks":            s.getPortGroups,
		"GetPortGroups":            s.getPortGroups,
		"CreateSeOva":              s.createSeOva,
		"GetSubfolders":            s.getSubfolders,
		"GetDatastores":            s.getDatastores,
		"CheckHostReachability":    s.checkHostReachability,
		"StartGlobalVMNotif":       s.monitorCall(true, monitor.VM),
		"StopGlobalVMNotif":        s.monitorCall(false, monitor.VM),
		"StartGlobalResourceNotif": s.monitorCall(true, monitor.Resource),
		"StopGlobalResourceNotif":  s.monitorCall(false, monitor.Resource),
		"ValidateVcenter":          s.validateVcenter,
		"VerifyLogin":              s.verifyLogin,
		"CreateSEVM":               s.createSEVM,
		"DeleteSEVM":               s.deleteSEVM,
		"SetMgmtIpSEVM":            s.setMgmtIP(true),
		"ModifyMgmtIpSEVM":         s.setMgmtIP(false),
		"SetvNicNw":                s.setVnicNw,
		"StartPerfMonitor":         s.startPerfMonitor,
		"StopPerfMonitor":          s.stopPerfMonitor,
		"AddPerfMonitorVMs":        s.perfVMs(true),
		"RemovePerfMonitorVMs":     s.perfVMs(false),
		"ChangeVMPowerState":       s.changePower,
		"RestartManager":           s.restartManager,
		"SetControllerIps":         s.setControllerIps,
		"GetInterestedVMs":         s.getInterestedVMs,
		"GetInterestedHosts":       s.getInterestedHosts,
		"GetSupportedCounters":     s.getSupportedCounters,
		"GetEntityCounters":        s.getEntityCounters,
		"GetSEVMCreateProgress":    s.getCreateProgress,
		"QueryHostsCapability":     s.queryHostsCapability,
		"InjectFault":              s.injectFault,
		"DeleteNetwork":            s.deleteNetwork,
	}
	// Monitor starts and stops keep their order on the connection.
	s.serial = map[string]bool{"StartGlobalVMNotif": true, "StopGlobalVMNotif": true,
		"StartGlobalResourceNotif": true, "StopGlobalResourceNotif": true,
		"StartPerfMonitor": true, "StopPerfMonitor": true, "AddPerfMonitorVMs": true,
		"RemovePerfMonitorVMs": true, "SetControllerIps": true, "InjectFault": true}
	return s
}

var _ wire.Handler = (*Service)(nil)

// Service implements wire.Handler.
func (s *Service) Service() string { return Name }

func (s *Service) method(index int32) protoreflect.MethodDescriptor {
	if index < 0 || int(index) >= s.desc.Methods().Len() {
		return nil
	}
	return s.desc.Methods().Get(int(index))
}

// Serial implements wire.Handler.
func (s *Service) Serial(index int32) bool {
	md := s.method(index)
	return md != nil && s.serial[string(md.Name())]
}

// Call implements wire.Handler: decodes the request, serves it and encodes the answer.
func (s *Service) Call(ctx context.Context, index int32, payload []byte, oneWay bool) ([]byte, int32, string) {
	md := s.method(index)
	if md == nil {
		return nil, wire.StatusRPCBadRequest, fmt.Sprintf("unknown method index %d of %s", index, Name)
	}
	fn, ok := s.methods[string(md.Name())]
	if !ok {
		return nil, wire.StatusRPCBadRequest, fmt.Sprintf("method %s is not served", md.Name())
	}
	mt, err := protoregistry.GlobalTypes.FindMessageByName(md.Input().FullName())
	if err != nil {
		return nil, wire.StatusRPCFailure, err.Error()
	}
	req := mt.New().Interface()
	if err := proto.Unmarshal(payload, req); err != nil {
		return nil, wire.StatusRPCBadRequest, fmt.Sprintf("unparsable %s for %s", md.Input().FullName(), md.Name())
	}
	deadline := s.opt.CallTimeout
	if long[string(md.Name())] {
		deadline = s.opt.LongCallTimeout
	}
	ctx, cancel := context.WithTimeout(ctx, deadline)
	defer cancel()
	rsp := fn(ctx, req)
	if oneWay || rsp == nil {
		return nil, 0, ""
	}
	out, err := proto.Marshal(rsp)
	if err != nil {
		return nil, wire.StatusRPCFailure, "answer not serializable"
	}
	return out, 0, ""
}

// account of a request's credentials.
func account(a *pb.VIAdminCredentials) vsphere.Account {
	return vsphere.Account{URL: a.GetVcenterUrl(), User: a.GetName(), Password: a.GetPassword()}
}

const successText = "SUCCESS"

// statusOf maps a failure to the protocol's status and text: a refused login, a datacenter
// vCenter does not have, vCenter out of reach (a transport failure, a lost session, no answer
// before the call's deadline), or any other failure (vCenter's faults, ours, unknown errors).
func statusOf(err error) (pb.CORVEL_STATUS, string) {
	var le *vsphere.LoginError
	switch {
	case err == nil:
		return pb.CORVEL_STATUS_CORVEL_SUCCESS, successText
	case errors.As(err, &le):
		return pb.CORVEL_STATUS_CORVEL_BAD_CREDENTIALS, le.Text
	case errors.Is(err, inventory.ErrNoDatacenter):
		return pb.CORVEL_STATUS_CORVEL_DC_REQUIRED, err.Error()
	case vsphere.Classify(err) == vsphere.ClassTimeout:
		return pb.CORVEL_STATUS_CORVEL_CONN_FAILURE, "no answer from vCenter before the call's deadline: " + err.Error()
	case vsphere.IsConnection(err):
		return pb.CORVEL_STATUS_CORVEL_CONN_FAILURE, err.Error()
	}
	return pb.CORVEL_STATUS_CORVEL_FAILURE, err.Error()
}

func logFailure(what string, err error) {
	if err != nil {
		log.Printf("service: %s: %v", what, err)
	}
}
