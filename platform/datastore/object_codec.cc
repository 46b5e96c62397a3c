/*
 * Turns a pair of protobuf messages, a config half and a runtime half, into a StoredObject of type
 * names and partially serialized bytes, and back again. Decoding finds each type by its full name
 * among the compiled-in types, so a record whose type this binary lacks fails to decode. The
 * pair's managed_object_id is read through reflection and stored beside the bytes. The field
 * lookup behind it is cached per type and per thread.
 */
#include "platform/datastore/object_codec.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>

#include <unordered_map>

namespace kyv {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

namespace {

// A null half becomes an empty type and empty bytes, which DecodeHalf turns back into a null
// message.
void EncodeHalf(const Message* m, std::string* type, std::string* bytes) {
  type->clear();
  bytes->clear();
  if (m == nullptr) return;
  *type = m->GetDescriptor()->full_name();
  // Partial: a record missing a required field is still stored rather than lost.
  m->SerializePartialToString(bytes);
}

bool DecodeHalf(const DbIndex& index, const std::string& type, const std::string& bytes,
                std::unique_ptr<Message>* out) {
  out->reset();
  // An empty type name stands for an absent half: success with a null message.
  if (type.empty()) return true;
  const Descriptor* desc = DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  const Message* proto = desc ? MessageFactory::generated_factory()->GetPrototype(desc) : nullptr;
  if (proto == nullptr) {
    LOG(ERROR) << "datastore: object " << index.table() << "/" << index.key()
               << " has unknown type " << type;
    return false;
  }
  out->reset(proto->New());
  if (!(*out)->ParsePartialFromString(bytes)) {
    LOG(ERROR) << "datastore: object " << index.table() << "/" << index.key()
               << " holds unparsable " << type << " bytes (" << bytes.size() << " bytes)";
    out->reset();
    return false;
  }
  return true;
}

const FieldDescriptor* FindMorField(const Descriptor* type) {
  const FieldDescriptor* f = type->FindFieldByName(kManagedObjectIdField);
  // Only a singular field of string C++ type (string or bytes) qualifies; a repeated or numeric
  // field of that name counts as none.
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return nullptr;
  }
  return f;
}

// The string field managed_object_id of a message type, or null. Every record written asks:
// the answer is kept per compiled-in type, which lives as long as the process.
const FieldDescriptor* MorFieldOf(const Descriptor* type) {
  // Descriptors from any other pool skip the cache, which keys only on compiled-in types.
  if (type->file()->pool() != DescriptorPool::generated_pool()) return FindMorField(type);
  // thread_local: each thread fills its own map, so no lock is taken.
  thread_local std::unordered_map<const Descriptor*, const FieldDescriptor*> known;
  auto it = known.find(type);
  if (it == known.end()) it = known.emplace(type, FindMorField(type)).first;
  return it->second;
}

// The value of `m`'s string field managed_object_id; false when the type has no such field.
bool ReadMorField(const Message* m, std::string* value) {
  if (m == nullptr) return false;
  const FieldDescriptor* f = MorFieldOf(m->GetDescriptor());
  if (f == nullptr) return false;
  *value = m->GetReflection()->GetString(*m, f);
  return true;
}

}  // namespace

void EncodeObject(const Message* cfg, const Message* rt, StoredObject* out) {
  EncodeHalf(cfg, &out->cfg_type, &out->cfg_bytes);
  EncodeHalf(rt, &out->rt_type, &out->rt_bytes);
  out->managed_object_id = ManagedObjectIdOf(cfg, rt);
}

Syserr DecodeObject(const DbIndex& index, const StoredObject& stored, std::unique_ptr<Message>* cfg,
                    std::unique_ptr<Message>* rt) {
  // If the config half fails, the runtime half is not decoded; either way both outputs are reset
  // on failure, so the caller never gets just one half.
  if (DecodeHalf(index, stored.cfg_type, stored.cfg_bytes, cfg) &&
      DecodeHalf(index, stored.rt_type, stored.rt_bytes, rt)) {
    return SYSERR_SUCCESS;
  }
  cfg->reset();
  rt->reset();
  return SYSERR_DB_PARSE_ERROR;
}

std::string ManagedObjectIdOf(const Message* cfg, const Message* rt) {
  std::string value;
  // The runtime half wins whenever its type has the field, even with an empty value: rt holding ""
  // and cfg holding "x" gives "".
  if (ReadMorField(rt, &value) || ReadMorField(cfg, &value)) return value;
  return std::string();
}

std::unique_ptr<Message> CloneMessage(const Message& m) {
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

}  // namespace kyv
