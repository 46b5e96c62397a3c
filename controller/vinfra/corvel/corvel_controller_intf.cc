#include "controller/vinfra/corvel/corvel_controller_intf.h"

#include <boost/asio/ip/tcp.hpp>
#include <glog/logging.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/events/event_api.h"
#include "platform/svc/rpc_status_controller.h"
#include "platform/svc/svc_timer.h"
#include "platform/svc/tcp/tcp_client.h"
#include "platform/svc/tcp/tcp_client_rpc_controller.h"
#include "platform/svc/tcp/tcp_rpc_channel.h"
#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/tcp/tcp_rpc_resp_processor.h"
#include "platform/svc/tcp/tcp_server.h"
#include "proto/vcenter_mgr.pb.h"

DEFINE_bool(enable_vcmgr_notif, false,
            "Enable vCenter_Mgr Java process to send notifications to this controller");
DEFINE_string(vcmgr_host, "127.0.0.1", "Address of the vCenter manager (loopback)");
DEFINE_string(vcmgr_port, "5007", "Port of the vCenter manager");
DEFINE_int32(vcmgr_notif_port, 5008, "Port on which the vCenter manager's notifications arrive");

boost::asio::io_context* CorvelWorker::io_service_ = nullptr;

namespace {
constexpr int kReconnectPeriodMs = 1000;

void FailCall(google::protobuf::RpcController* controller, Syserr code, const std::string& text) {
  if (auto* status = dynamic_cast<kyv::RpcStatusController*>(controller)) {
    status->SetFailed(code, text);
  } else if (controller != nullptr) {
    controller->SetFailed(text);
  }
}
}  // namespace

// The response processor of the link. While the worker closes the link it fails nothing: the
// worker completes the pending calls itself, and the calls this processor still holds are
// dropped, untouched, when it is destroyed.
class CorvelWorker::LinkProcessor : public TcpRpcRespProcessor {
 public:
  explicit LinkProcessor(std::function<void()> before_failing)
      : before_failing_(std::move(before_failing)) {}
  void ConnectionDown(TcpClient* client) override {
    if (closing_) return;
    before_failing_();
    TcpRpcRespProcessor::ConnectionDown(client);
  }
  void set_closing() { closing_ = true; }

 private:
  std::function<void()> before_failing_;  // the processor is about to post the calls' failures
  bool closing_ = false;
};

// The vCenter manager stub's channel. A two-way call goes to the TCP channel with a controller,
// a response and a closure of its own (the call record); the caller's stay here until the call
// completes, when the result is handed over and the caller's closure runs. So the worker can
// complete every pending call now (FailAll), and whatever the platform still holds (a failure
// it posted for later) points into a record of this class, never into the caller's freed
// objects. One-way calls pass straight through.
class CorvelWorker::PendingCalls : public google::protobuf::RpcChannel {
 public:
  PendingCalls(TcpRpcChannel* channel, const TcpRpcRespProcessor* processor)
      : channel_(channel), processor_(processor) {}
  // Runs after FailAll, once the response processor is gone. Records of calls whose failure
  // the platform posted are left to that task, which frees them if it ever runs.
  ~PendingCalls() override;

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  // The processor is about to post the failures of every call it holds.
  void LinkLost();
  // Completes every call not completed yet as failed, now, in the order they were made; calls
  // made by their closures are completed in turn. No call is sent afterwards.
  void FailAll();
  // Calls whose caller's closure has not run.
  size_t pending() const { return pending_; }

 private:
  struct Call : public google::protobuf::Closure {
    // Run by the platform when the call completes; once the worker is gone it only frees the
    // record.
    void Run() override {
      if (owner != nullptr) {
        owner->Finished(this);
      } else {
        delete this;
      }
    }
    PendingCalls* owner = nullptr;
    uint64_t id = 0;
    google::protobuf::RpcController* controller = nullptr;  // the caller's
    google::protobuf::Message* response = nullptr;          // the caller's, may be null
    google::protobuf::Closure* done = nullptr;              // the caller's, may be null
    std::unique_ptr<TcpClientRpcController> tcp_controller;
    std::unique_ptr<google::protobuf::Message> tcp_response;
    bool completed = false;         // the caller has its result
    bool held_by_platform = false;  // a task the platform posted will run this record
  };

  // The platform ran `call`: hands its result to the caller, frees it, runs the caller's closure.
  void Finished(Call* call);
  // Hands `call` to the caller as failed and runs the caller's closure; the record stays.
  void Fail(Call* call);

  TcpRpcChannel* channel_;
  const TcpRpcRespProcessor* processor_;
  std::map<uint64_t, std::unique_ptr<Call>> calls_;
  uint64_t next_id_ = 0;
  size_t pending_ = 0;
  bool closed_ = false;
};

CorvelWorker::PendingCalls::~PendingCalls() {
  for (auto& [id, call] : calls_) {
    if (!call->completed) {
      LOG(ERROR) << "call to the vCenter manager made while the connector was being destroyed: "
                    "its closure will not run";
    }
    if (call->held_by_platform) {
      call->owner = nullptr;
      call.release();  // freed by its Run()
    }
  }
}

void CorvelWorker::PendingCalls::CallMethod(const google::protobuf::MethodDescriptor* method,
                                            google::protobuf::RpcController* controller,
                                            const google::protobuf::Message* request,
                                            google::protobuf::Message* response,
                                            google::protobuf::Closure* done) {
  auto* tcp_controller = dynamic_cast<TcpClientRpcController*>(controller);
  if ((response == nullptr && done == nullptr) || tcp_controller == nullptr) {
    // One-way, or refused by the TCP channel.
    channel_->CallMethod(method, controller, request, response, done);
    return;
  }
  auto owned = std::make_unique<Call>();
  Call* call = owned.get();
  call->owner = this;
  call->id = next_id_++;
  call->controller = controller;
  call->response = response;
  call->done = done;
  call->tcp_controller = std::make_unique<TcpClientRpcController>(
      tcp_controller->service(), tcp_controller->timeout_in_sec());
  if (response != nullptr) call->tcp_response.reset(response->New());
  calls_.emplace(call->id, std::move(owned));
  ++pending_;
  if (closed_) return;  // FailAll completes it
  const size_t held = processor_->pending_calls();
  channel_->CallMethod(method, call->tcp_controller.get(), request, call->tcp_response.get(),
                       call);
  // Not taken by the processor: the channel posted the call's failure.
  if (processor_->pending_calls() == held) call->held_by_platform = true;
}

void CorvelWorker::PendingCalls::LinkLost() {
  for (auto& [id, call] : calls_) {
    if (!call->completed) call->held_by_platform = true;
  }
}

void CorvelWorker::PendingCalls::Finished(Call* call) {
  auto it = calls_.find(call->id);
  std::unique_ptr<Call> owned = std::move(it->second);
  calls_.erase(it);
  if (call->completed) return;
  --pending_;
  if (call->tcp_controller->Failed()) {
    FailCall(call->controller, call->tcp_controller->error_code(),
             call->tcp_controller->ErrorText());
  } else if (call->response != nullptr) {
    call->response->GetReflection()->Swap(call->response, call->tcp_response.get());
  }
  google::protobuf::Closure* done = call->done;
  owned.reset();
  if (done != nullptr) done->Run();
}

void CorvelWorker::PendingCalls::Fail(Call* call) {
  call->completed = true;
  --pending_;
  FailCall(call->controller, SYSERR_RPC_CONN_DOWN, "connection down");
  google::protobuf::Closure* done = call->done;
  call->controller = nullptr;
  call->response = nullptr;
  call->done = nullptr;
  if (done != nullptr) done->Run();
}

void CorvelWorker::PendingCalls::FailAll() {
  closed_ = true;
  uint64_t next = 0;
  for (auto it = calls_.lower_bound(next); it != calls_.end(); it = calls_.lower_bound(next)) {
    next = it->first + 1;
    if (!it->second->completed) Fail(it->second.get());
  }
}

CorvelWorker::CorvelWorker(ControllerServicesId svc_id, boost::asio::io_context& ios,
                           TaskQueue* p_global_taskq, Datastore* p_db, bool discovery)
    : p_taskq_(p_global_taskq),
      p_datastore_(p_db),
      initiate_vcenter_discovery_(discovery),
      svc_id_(svc_id),
      vcenter_mgr_connect_timer_(std::make_shared<SvcTimer>(kReconnectPeriodMs)) {
  set_io_service(&ios);
  CorvelGlobals::SetGlobalWorkerInstance(this);
}

CorvelWorker::~CorvelWorker() {
  vcenter_mgr_connect_timer_->Stop();
  // Nothing new reaches the service: no notification, no task-queue request.
  if (p_tcp_server_ != nullptr) p_tcp_server_->stop();
  Terminate();
  // The link goes; the calls pending on it complete as failed while their handlers' service
  // and inventories still exist.
  if (resp_processor_) resp_processor_->set_closing();
  if (vcenter_mgr_tcp_client_) vcenter_mgr_tcp_client_->stop();
  if (pending_calls_) {
    if (pending_calls_->pending() > 0) {
      LOG(INFO) << "Closing the link to the vCenter manager: " << pending_calls_->pending()
                << " calls pending complete as failed";
    }
    pending_calls_->FailAll();
  }
  delete p_tcp_server_;
  delete tcp_req_processor_;
  delete p_cli_message_handler_;
  delete p_message_handlers_;
  delete vcenter_mgr_stub_;
  delete vcenter_mgr_rpc_channel_;
  delete p_event_api_;
  vcenter_mgr_tcp_client_.reset();
  // The processor drops the calls it held without touching them; then their records go.
  resp_processor_.reset();
  pending_calls_.reset();
  vcenter_mgr_connect_timer_.reset();
  ReleaseGlobals();
}

void CorvelWorker::set_io_service(boost::asio::io_context* ios) {
  CHECK(io_service_ == nullptr) << "the connector runs on one I/O context";
  io_service_ = ios;
}

void CorvelWorker::ReleaseGlobals() {
  io_service_ = nullptr;
  CorvelGlobals::ResetForTest();
}

void CorvelWorker::ResetGlobalsForTest() { ReleaseGlobals(); }

Syserr CorvelWorker::Initialize() {
  host_ = FLAGS_vcmgr_host;
  port_ = FLAGS_vcmgr_port;

  resp_processor_ = std::make_unique<LinkProcessor>([this] { pending_calls_->LinkLost(); });
  vcenter_mgr_tcp_client_ =
      std::make_shared<TcpClient>(*io_service_, host_, port_, resp_processor_.get(), "");
  vcenter_mgr_rpc_channel_ = new TcpRpcChannel(vcenter_mgr_tcp_client_.get());
  pending_calls_ = std::make_unique<PendingCalls>(vcenter_mgr_rpc_channel_, resp_processor_.get());
  StartConnect();

  vcenter_mgr_stub_ = new vCenterMgrService_Stub(pending_calls_.get());

  p_message_handlers_ = new CorvelServiceImpl(initiate_vcenter_discovery_);
  p_message_handlers_->Initialize(io_service_, RedisClientPtr(), p_taskq_, vcenter_mgr_stub_,
                                  p_datastore_);

  p_cli_message_handler_ = new CorvelCliServiceImpl(p_message_handlers_);
  p_cli_message_handler_->Initialize(io_service_, RedisClientPtr(), p_taskq_, p_datastore_);

  if (FLAGS_enable_vcmgr_notif) {
    LOG(INFO) << "Starting TCP Server to listen to Corvel notifications";
    tcp_req_processor_ = new TcpRpcReqProcessor();
    tcp_req_processor_->register_service(p_message_handlers_);
    // Notifications change the inventory without authentication: loopback only.
    p_tcp_server_ = new TcpServer(*io_service_, static_cast<uint16_t>(FLAGS_vcmgr_notif_port),
                                  tcp_req_processor_, "127.0.0.1");
    p_tcp_server_->start_server(nullptr);
  }

  LOG(INFO) << "New Corvel Worked initialized ";
  p_event_api_ = new EventApi(svc_id_);

  p_message_handlers_->RetrieveControllerUUIDOrExit();
  return SYSERR_SUCCESS;
}

Syserr CorvelWorker::Terminate() {
  if (p_message_handlers_ != nullptr) p_message_handlers_->Terminate();
  return SYSERR_SUCCESS;
}

Syserr CorvelWorker::Shutdown() { return Terminate(); }

void CorvelWorker::StartConnect() {
  boost::asio::ip::tcp::resolver resolver(*io_service_);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host_, port_, boost::asio::ip::tcp::resolver::address_configured, ec);
  if (ec || endpoints.empty()) {
    LOG(WARNING) << "Could not resolve the vCenter manager at " << host_ << ":" << port_ << ": "
                 << ec.message();
    TcpConnectionFailedCb();
    return;
  }
  vcenter_mgr_tcp_client_->start(
      endpoints, [this](TcpClient*) { TcpConnectionSuccessCb(); },
      [this](TcpClient*) { TcpConnectionFailedCb(); });
}

bool CorvelWorker::link_up() const {
  return vcenter_mgr_tcp_client_ && vcenter_mgr_tcp_client_->connected();
}

size_t CorvelWorker::pending_vcmgr_calls() const {
  return pending_calls_ ? pending_calls_->pending() : 0;
}

void CorvelWorker::TcpConnectionSuccessCb() {
  LOG(INFO) << "Tcp Connection Success Callback";
  failed_attempts_ = 0;
  vcenter_mgr_connect_timer_->Stop();
  p_message_handlers_->HandleTcpUp();
}

void CorvelWorker::TcpConnectionFailedCb() {
  // One line when the link goes (or stays) down, then one per attempt at verbose level 1.
  if (failed_attempts_++ == 0) {
    LOG(INFO) << "vCenter manager at " << host_ << ":" << port_
              << " not reachable; retrying every second";
  } else {
    VLOG(1) << "vCenter manager still not reachable (attempt " << failed_attempts_ << ")";
  }
  StartTCPReconnectTimer();
}

void CorvelWorker::StartTCPReconnectTimer() {
  vcenter_mgr_connect_timer_->Start(*io_service_, [this] { VCMgrTCPReconnectTimerExpiryCb(); });
}

void CorvelWorker::VCMgrTCPReconnectTimerExpiryCb() { StartConnect(); }
