// The indexing loop of IndexWorker: reading records, rendering documents, posting batches.

#include "infrastructure/common/log_renderer/index_formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>

#include "infrastructure/common/log_renderer/bulk_answer.h"
#include "infrastructure/common/log_renderer/doc_id.h"
#include "infrastructure/common/log_renderer/event_desc_func.h"
#include "infrastructure/common/log_renderer/field_value.h"
#include "infrastructure/common/log_renderer/held_output.h"
#include "infrastructure/common/log_renderer/number_text.h"
#include "infrastructure/common/log_renderer/text_buffer.h"
#include "infrastructure/common/log_renderer/trailsift.h"
#include "platform/log_renderer/elastic_search_writer.h"
#include "platform/log_renderer/es_renderer.h"
#include "proto/event_id.pb.h"
#include "proto/events.pb.h"
#include "proto/options.pb.h"

namespace kyv::infra::log {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::EnumValueOptions;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// The furthest position a run can report (read_pos is 32-bit).
constexpr uint64_t kMaxReadPos = 0xFFFFFFFFu;
// Bytes rendered between two pushes of the batch in flight to the connection: often enough that
// the endpoint always has some to read, seldom enough that each send is worth its system call.
constexpr size_t kBytesPerPump = 64 << 10;

// Adds the page name only when it is absent, so the callers below may name a page twice and it is
// still stored once.
void AddPage(EventLog* event, EventPage page) {
  const std::string& name = EventPage_Name(page);
  const auto& pages = event->event_pages();
  if (std::find(pages.begin(), pages.end(), name) == pages.end()) event->add_event_pages(name);
}

// ,"helper1":"S<service_engine>S<vcpu_id>S<adf>S<udf and not adf>"
template <typename L>
void AppendHelper(const L& log, std::string* out, TextBuffer* text) {
  // The buffered text is flushed before the escaped engine name goes straight into `out`, which
  // keeps the pieces in order.
  text->Add(",\"helper1\":\"S");
  text->Flush();
  ElasticSearchWriter::AppendEscaped(out, log.service_engine());
  text->Add('S');
  text->AddNumber(log.vcpu_id());
  text->Add(log.adf() ? "S1" : "S0");
  // The udf slot reads S1 only when adf is clear: adf=1 with udf=1 gives "S1S0".
  text->Add((log.udf() && !log.adf()) ? "S1\"" : "S0\"");
}

}  // namespace

void InheritTenantAndDrift(const LogMessage& message, EventLog* event) {
  if (event->tenant().empty() && !message.tenant().empty()) event->set_tenant(message.tenant());
  if (event->tenant_name().empty() && !message.tenant_name().empty()) {
    event->set_tenant_name(message.tenant_name());
  }
  if (event->has_event_details() &&
      event->event_details().has_se_discontinuous_time_change_event_details()) {
    const int64_t drift =
        event->event_details().se_discontinuous_time_change_event_details().drift_time();
    const uint64_t ts = event->report_timestamp();
    // Wrapping 32-bit arithmetic on the seconds, as the field holds them.
    const uint32_t secs = static_cast<uint32_t>(ts >> 32) - static_cast<uint32_t>(drift / 1000000);
    event->set_report_timestamp((uint64_t{secs} << 32) | (ts & 0xFFFFFFFFull));
  }
}

void AddEventFlagsAndPages(EventLog* event, std::unordered_set<int>* internal_ids) {
  const auto* ids = EventId_descriptor();
  // The set is filled from the enum options on first use and reused by later calls through the
  // shared state.
  if (internal_ids->empty()) {
    for (int i = 0; i < ids->value_count(); ++i) {
      const EnumValueOptions& options = ids->value(i)->options();
      if (options.HasExtension(event_internal) && options.GetExtension(event_internal)) {
        internal_ids->insert(ids->value(i)->number());
      }
    }
  }
  // Ids not marked internal, unknown ones included, are external.
  event->set_internal(internal_ids->count(event->event_id()) ? EVENT_INTERNAL : EVENT_EXTERNAL);

  const EnumValueDescriptor* value = ids->FindValueByNumber(event->event_id());
  // An id missing from the enum reads default options, so it gets no option-driven pages or flags.
  const EnumValueOptions& options =
      value != nullptr ? value->options() : EnumValueOptions::default_instance();
  if (options.HasExtension(event_page_se)) AddPage(event, EVENT_PAGE_SE);
  if (options.HasExtension(event_page_pool)) AddPage(event, EVENT_PAGE_POOL);
  if (options.HasExtension(event_page_vs)) AddPage(event, EVENT_PAGE_VS);
  if (options.HasExtension(event_page_cntlr)) AddPage(event, EVENT_PAGE_CNTLR);
  if (options.HasExtension(event_page_audit_trail)) AddPage(event, EVENT_PAGE_AUDIT);
  if (options.HasExtension(ignore_event_details)) event->set_ignore_event_details_display(true);
  if (options.HasExtension(is_security_event)) {
    event->set_is_security_event(options.GetExtension(is_security_event));
  }
  // Every event goes on the ALL page.
  AddPage(event, EVENT_PAGE_ALL);
  // Generic events also go on the VS, POOL and SE pages; AddPage skips any page already present.
  if (options.HasExtension(generic_event)) {
    AddPage(event, EVENT_PAGE_VS);
    AddPage(event, EVENT_PAGE_POOL);
    AddPage(event, EVENT_PAGE_SE);
  }
  // Config create, update and delete events go on the audit page whatever their options say.
  if (event->event_id() == CONFIG_CREATE || event->event_id() == CONFIG_UPDATE ||
      event->event_id() == CONFIG_DELETE) {
    AddPage(event, EVENT_PAGE_AUDIT);
  }
}

// Renders records into two alternating batch buffers. Each batch except the run's last is started
// with Start. Its answer is read with Finish only after the next batch has rendered, so one
// batch's upload overlaps the next one's rendering.
IndexRet IndexWorker::run() {
  SharedState& state = shared();
  index_file_->seekg(file_pos_);
  uint64_t pos = file_pos_;  // where the stream stands
  LogMessage message;        // reused: parsing keeps its allocations
  // A batch is sent, then the next one renders while the index works on it, and only then is its
  // answer read. What the batch in flight must give back when it never reaches the index:
  bool in_flight = false;
  Undo flight_undo;
  uint32_t flight_count = 0;
  // Reads the answer to the batch in flight and counts it; false, with the state given back to
  // before that batch, when it never reached the index.
  const auto settle = [&]() {
    // Clearing in_flight first turns a second call, such as the one from SettleOnExit, into a
    // no-op.
    if (!in_flight) return true;
    in_flight = false;
    if (CountAnswer(state.es_client_.Finish(), flight_count)) return true;
    // Rolls back past the failed batch, so read_pos points at its first record and the next run
    // reads it again.
    Restore(flight_undo);
    return false;
  };
  // Whatever ends the run, the batch in flight is settled (its answer read) first.
  struct SettleOnExit {
    const decltype(settle)& run_settle;
    ~SettleOnExit() {
      // Exceptions are swallowed, because a destructor must not throw while another exception may
      // be unwinding.
      try {
        run_settle();
      } catch (...) {
      }
    }
  } settle_on_exit{settle};
  // Index of the buffer the next batch renders into. The other buffer may still be in flight, and
  // its bytes must stay unchanged until Finish.
  int next_buffer = 0;
  for (;;) {
    if (!index_file_->good()) {
      // The in-flight answer is settled before the error message is printed, so output keeps its
      // order.
      if (!settle()) return response_;
      std::cerr << "Invalid file name " << std::endl;
      return response_;
    }
    // Snapshot of the state before this batch, for Restore if the batch fails.
    const Undo undo = UndoPoint(pos);
    std::string& batch = state.batch_buffers[next_buffer];
    batch.clear();
    // This batch's messages follow the answer to the one in flight.
    HeldOutput held(in_flight);
    uint32_t count = 0;
    // Batch size after the last fully rendered record, used to cut back a record whose rendering
    // threw.
    size_t last_good = 0;
    size_t next_pump = kBytesPerPump;
    BatchEnd end = BatchEnd::kMore;
    while (end == BatchEnd::kMore) {
      // Position and timestamps before this record, used to undo it if reading or rendering
      // throws.
      const uint64_t record_pos = pos;
      const uint64_t ts_max = max_ts;
      const uint64_t ts_min = min_ts;
      try {
        RecordRead record;
        SelectedLog selected;
        end = get_log_from_file(pos, &record, &message, &selected);
        // pos takes record.next even when the batch ends, so read_pos shows where reading stopped.
        pos = record.next;
        if (end != BatchEnd::kMore) break;
        process_alog(batch, selected, static_cast<uint32_t>(record.pos), record.length);
      } catch (const std::exception& e) {
        if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
          std::cerr << "stopped as bad_alloc" << std::endl;
        } else {
          std::cerr << "stopped as exception: " << e.what() << std::endl;
          std::cout << "exception happened for file " << file_name_ << std::endl;
        }
        // Undo the record: the next batch starts at it again.
        max_ts = ts_max;
        min_ts = ts_min;
        // clear resets the stream's error flags so the seek can take effect.
        index_file_->clear();
        index_file_->seekg(static_cast<std::streamoff>(record_pos));
        pos = record_pos;
        batch.resize(last_good);
        end = BatchEnd::kStop;
        break;
      }
      ++count;
      ++total_read_;
      last_good = batch.size();
      // The batch in flight goes out while this one renders.
      if (in_flight && batch.size() >= next_pump) {
        state.es_client_.Pump();
        next_pump = batch.size() + kBytesPerPump;
      }
      // With limit_ 0 the batch ends after one record, and the check below makes that batch the
      // run's last.
      if (limit_ == 0 || total_read_ >= limit_ || count == maxlogs_per_insert_) break;
    }

    // Set before settling; a failed settle overwrites them with the in-flight batch's undo point.
    response_.max_ts = max_ts;
    response_.min_ts = min_ts;
    response_.read_pos = static_cast<uint32_t>(pos);
    if (in_flight) {
      // Stopped before Finish so that the answer's own messages print now, ahead of what this
      // batch held.
      held.Stop();
      if (!settle()) {
        held.Drop();  // the next run reads these records again
        return response_;
      }
      held.WriteOut();
    }
    // Nothing was read and any in-flight batch is already settled, so the run ends here.
    if (count == 0) return response_;

    // A stop of the whole run, or a reached limit, posts synchronously; on failure the state
    // returns to before this batch.
    if (end == BatchEnd::kStopRun || limit_ == 0 || total_read_ >= limit_) {
      // The last batch of the run: nothing to render while it is answered.
      if (!PostBatch(batch.data(), batch.size(), count)) Restore(undo);
      return response_;
    }
    // This batch stays in flight, and its buffer is not rendered into again until it has been
    // settled.
    state.es_client_.Start(batch.data(), batch.size());
    in_flight = true;
    flight_undo = undo;
    flight_count = count;
    next_buffer ^= 1;
  }
}

IndexWorker::BatchEnd IndexWorker::get_log_from_file(uint64_t pos, RecordRead* record,
                                                     LogMessage* message, SelectedLog* selected) {
  SharedState& state = shared();
  *record = ReadRecord(*index_file_, pos, filesize_, &state.scratch);
  // A record that ends past the 32-bit limit is left unread. next is reset to the record's start,
  // so read_pos stays reportable, and the run stops.
  if (record->next > kMaxReadPos) {
    // Positions are 32-bit to the caller: stop where the next run can still start.
    std::cerr << "Log file " << file_name_ << ": the record at " << record->pos
              << " ends past offset " << kMaxReadPos << "; indexing stops before it" << std::endl;
    record->next = record->pos;
    return BatchEnd::kStopRun;
  }
  switch (record->status) {
    // End of file or an oversized record ends the batch; a short read ends the whole run.
    case RecordStatus::kEnd:
    case RecordStatus::kTooLarge:
      return BatchEnd::kStop;
    case RecordStatus::kShort:
      std::cerr << "Error reading a log at location: " << record->pos
                << " from logfile:" << file_name_ << ". Tried reading " << record->length
                << " bytes But got " << record->got << " bytes" << std::endl;
      return BatchEnd::kStopRun;
    case RecordStatus::kOk:
      break;
  }
  // A record that fails to parse ends the batch, and pos has already moved past it.
  if (!message->ParseFromArray(state.scratch.data(), static_cast<int>(state.scratch.size()))) {
    std::cout << "Find invalid UTF8 data at " << file_name_
              << ". So ignore the task to index the file" << std::endl;
    return BatchEnd::kStop;
  }
  // Only the first entry of the first non-empty list is indexed, checked in the order application,
  // connection, event.
  if (message->applogs_size() > 0) {
    *selected = {LogKind::kApplication, message->mutable_applogs(0)};
  } else if (message->connlogs_size() > 0) {
    *selected = {LogKind::kConnection, message->mutable_connlogs(0)};
  } else if (message->eventlogs_size() > 0) {
    *selected = {LogKind::kEvent, message->mutable_eventlogs(0)};
  }
  // A log of another kind than the worker indexes counts as no log.
  if (selected->log == nullptr || selected->kind != kind_) {
    std::cerr << "Bad log message in file" << file_name_ << std::endl;
    return BatchEnd::kStop;
  }
  // Events take the message's tenant and the drift correction before their id is computed.
  if (selected->kind == LogKind::kEvent) {
    InheritTenantAndDrift(*message, static_cast<EventLog*>(selected->log));
  }
  return BatchEnd::kMore;
}

// Appends two newline-ended lines for one record: the bulk action naming the document id, then the
// document. Ids are computed before the log is changed, so they depend on the record as read.
void IndexWorker::process_alog(std::string& batch, const SelectedLog& selected, uint32_t file_pos,
                               uint32_t record_size) {
  SharedState& state = shared();
  uint64_t ts = 0;
  uint64_t doc_id = 0;
  switch (selected.kind) {
    case LogKind::kApplication: {
      auto* log = static_cast<ApplicationLog*>(selected.log);
      doc_id = LogDocumentId(log->report_timestamp(), log->adf(), log->udf(), log->vcpu_id(),
                          log->log_id(), log->service_engine());
      fill_special_fields_log(log);
      ts = log->report_timestamp();
      break;
    }
    case LogKind::kConnection: {
      auto* log = static_cast<ConnectionLog*>(selected.log);
      doc_id = LogDocumentId(log->report_timestamp(), log->adf(), log->udf(), log->vcpu_id(),
                          log->log_id(), log->service_engine());
      fill_special_fields_log(log);
      ts = log->report_timestamp();
      break;
    }
    case LogKind::kEvent: {
      auto* event = static_cast<EventLog*>(selected.log);
      // Serialized before the description, context and pages are added, so the event id does not
      // depend on them.
      event->SerializeToString(&state.serialized);
      doc_id = EventDocumentId(event->report_timestamp(), state.serialized);
      // Stored only when absent, so a description the event already carries is kept.
      if (event->event_description().empty() && event->has_event_details()) {
        event->set_event_description(event_description_string(*event));
      }
      retrieve_event_context(event);
      AddEventFlagsAndPages(event, &state.internal_events_list);
      ts = event->report_timestamp();
      break;
    }
  }
  UpdateTimestamps(ts);

  // A render fault armed for this file position throws bad_alloc or a runtime error after the
  // timestamps were widened. run() undoes both through its saved state.
  if (state.render_fault.armed && state.render_fault.file_pos == file_pos) {
    if (state.render_fault.bad_alloc) throw std::bad_alloc();
    throw std::runtime_error("injected render failure");
  }

  TextBuffer action(&batch);
  action.Add(action_prefix_);
  action.AddNumber(doc_id);
  action.Add("\"}}\n");
  action.Flush();

  // The log as it now stands, serialized once: the document and its number text are read from
  // it.
  if (!selected.log->SerializePartialToString(&state.serialized)) state.serialized.clear();
  static const std::set<std::string> kAllFields;
  ProtoParser parser(*selected.log, kAllFields);
  ElasticSearchWriter writer(&batch);
  ESRenderer renderer(parser, writer);
  // The parser excludes no field: the number text can take its digits from the document.
  renderer.set_integer_texts(&state.integer_texts);
  // `wrote` tells whether any field was written, which decides whether the id field needs a
  // leading comma. The object is left open for the extra fields.
  const bool wrote = renderer.render_open(state.serialized);
  // The number text comes from the integers collected during rendering when the renderer walked
  // the log, otherwise from the serialized bytes.
  AppendExtraFields(selected, wrote, renderer.walked() ? &state.integer_texts : nullptr, doc_id,
                    file_pos, record_size, &batch);
  // Closes the document and ends its line.
  batch.append("}\n");
}

void IndexWorker::AppendExtraFields(const SelectedLog& selected, bool after_field,
                                    const std::vector<ESRenderer::IntegerText>* integer_texts,
                                    uint64_t id, uint32_t file_pos, uint32_t record_size,
                                    std::string* out) {
  TextBuffer text(out);
  // No comma is written when the renderer wrote no field before these.
  text.Add(after_field ? ",\"id\":" : "\"id\":");
  text.AddNumber(id);
  text.Add(",\"file_pos\":");
  text.AddNumber(file_pos);
  text.Add(",\"record_size\":");
  text.AddNumber(record_size);
  text.Add(",\"everything\":\"");
  text.Flush();
  if (integer_texts != nullptr) {
    AppendNumberText(*selected.log, *integer_texts, out);
  } else {
    AppendNumberText(*selected.log, shared().serialized, out);
  }
  text.Add("\",\"file_name\":");
  text.Add(quoted_file_name_);
  text.Add(",\"file_name_crc32\":");
  text.Add(quoted_file_name_crc32_);
  // The virtual service of the log decides (ProtoParser::getVSFromALog): events are all
  // "ALL-EVENTS", and so is a log of a virtual service of that name.
  switch (selected.kind) {
    case LogKind::kApplication: {
      const auto& log = *static_cast<const ApplicationLog*>(selected.log);
      if (log.virtualservice() == ProtoParser::kAllEvents) break;
      // Logs of a named virtual service get helper1 and no stime.
      AppendHelper(log, out, &text);
      text.Flush();
      return;
    }
    case LogKind::kConnection: {
      const auto& log = *static_cast<const ConnectionLog*>(selected.log);
      if (log.virtualservice() == ProtoParser::kAllEvents) break;
      AppendHelper(log, out, &text);
      text.Flush();
      return;
    }
    case LogKind::kEvent:
      break;
  }
  text.Add(",\"stime\":");
  text.Add(stime_text_);
  text.Flush();
}

// Rolls counters and positions back to an undo point. response_.total is left alone because only a
// successful answer adds to it.
void IndexWorker::Restore(const Undo& undo) {
  total_read_ = undo.total_read;
  max_ts = undo.max_ts;
  min_ts = undo.min_ts;
  response_.max_ts = undo.response.max_ts;
  response_.min_ts = undo.response.min_ts;
  response_.read_pos = static_cast<uint32_t>(undo.pos);
}

bool IndexWorker::PostBatch(const char* data, size_t size, uint32_t documents) {
  return CountAnswer(shared().es_client_.PostBulk(data, size), documents);
}

// Judges one bulk answer. Transport failures, bad statuses, unparsed answers, retryable items and
// missing items all return false so the batch is sent again. Refused items are only reported, and
// the batch counts as done.
bool IndexWorker::CountAnswer(const HttpResult& http, uint32_t documents) {
  SharedState& state = shared();
  const std::string where = fmt::format("{}:{}/_bulk", state.es_client_.host(),
                                        state.es_client_.port());
  if (!http.transport_ok) {
    std::cerr << "Bulk request to " << where << " failed: " << http.error << std::endl;
    return false;
  }
  if (http.status < 200 || http.status > 299) {
    std::cerr << "Bulk request to " << where << " answered HTTP " << http.status << std::endl;
    return false;
  }
  const BulkTally tally = ReadBulkAnswer(http.body);
  if (!tally.parsed) {
    std::cerr << "Bulk request to " << where << ": " << tally.error << std::endl;
    return false;
  }
  // The documents' ids are fixed by their content: sending the batch again cannot duplicate.
  if (tally.retryable > 0) {
    std::cerr << "Bulk request to " << where << ": " << tally.retryable << " of " << documents
              << " items answered " << tally.first_retryable
              << " or another status that may succeed later; the batch is sent again"
              << std::endl;
    return false;
  }
  if (tally.items < documents) {
    std::cerr << "Bulk request to " << where << ": the answer holds " << tally.items
              << " items for " << documents << " documents; the batch is sent again"
              << std::endl;
    return false;
  }
  if (tally.refused > 0) {
    std::cerr << "Bulk request to " << where << ": " << tally.refused << " of " << documents
              << " items refused with " << tally.first_refused
              << " or another client error; they are not sent again" << std::endl;
  }
  // Only accepted items count: 100 documents with 98 accepted and 2 refused add 98.
  response_.total += tally.accepted;
  // A not-found item sets the response's exception flag without failing the batch.
  if (tally.not_found) response_.exception = true;
  return true;
}

void IndexWorker::UpdateTimestamps(uint64_t ts) {
  max_ts = std::max(max_ts, ts);
  min_ts = std::min(min_ts, ts);
}

std::string IndexWorker::convert_number_to_text(const Message& message) {
  std::string out;
  AppendNumberText(message, &out);
  return out;
}

}  // namespace kyv::infra::log
