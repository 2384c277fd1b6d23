#include "stats_job/reads/records.h"

#include <cstring>
#include <utility>

#include "pushstats/mongodb/bson.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

// One field's value at the iterator. A field met again (a record with a key twice) takes
// the last value, text included.
template <class Record>
void Take(std::size_t field, const bson_iter_t& it, FieldValues<Record>& out) {
  const bson_type_t type = bson_iter_type_unsafe(&it);
  out.type[field] = static_cast<std::uint8_t>(type);
  std::string_view text;
  if (type == BSON_TYPE_UTF8) {
    std::size_t length = 0;
    const char* data = bson_iter_utf8_unsafe(&it, &length);
    text = {data, length};
  }
  out.text[field] = text;
  switch (Record::kFields[field].read) {
    case FieldRead::kText:
      break;
    case FieldRead::kLooseInt:
      out.number[field] = mongodb::IntAllFromIter(it);
      break;
    case FieldRead::kUserId:
      if (type == BSON_TYPE_OID) std::memcpy(out.id.bytes.data(), bson_iter_oid_unsafe(&it)->bytes, out.id.bytes.size());
      break;
  }
}

}  // namespace

template <class Record>
bool ReadFields(const bson_t& record, FieldValues<Record>& out) {
  return mongodb::ForEachField(record, [&](std::string_view key, const bson_iter_t& it) {
    for (std::size_t i = 0; i < Record::kCount; ++i) {
      if (key == Record::kFields[i].name) Take(i, it, out);
    }
  });
}

template <class Record>
void ReadFieldFromIter(std::size_t field, const bson_iter_t& value, FieldValues<Record>& out) {
  Take(field, value, out);
}

template <class Record>
Value Projection() {
  auto fields = NewDoc();
  bool id = false;
  for (const FieldSpec& field : Record::kFields) id = id || field.name == "_id";
  // Only the fields that are read travel.
  if (!id) (*fields)["_id"] = Value::Int(0);
  for (const FieldSpec& field : Record::kFields) (*fields)[std::string(field.name)] = Value::Int(1);
  return Value(std::move(fields));
}

template bool ReadFields(const bson_t&, PushFields&);
template bool ReadFields(const bson_t&, UserFields&);
template void ReadFieldFromIter(std::size_t, const bson_iter_t&, PushFields&);
template Value Projection<PushRecord>();
template Value Projection<UserRecord>();

Value SameValueCondition(const bson_iter_t* value) {
  if (!value) return Value(NewDoc({{"$exists", Value(false)}}));
  // Of the same kind, and equal where the value is small: a filter that carries megabytes
  // of text to be compared with every record of a day finds an example no better.
  constexpr std::uint32_t kLargestCompared = 256;
  auto condition = NewDoc({{"$type", Value(std::string(KindName(static_cast<std::uint8_t>(bson_iter_type(value)))))}});
  std::uint32_t bytes = 0;
  const std::uint8_t* data = nullptr;
  switch (bson_iter_type(value)) {
    case BSON_TYPE_UTF8:
      bson_iter_utf8(value, &bytes);
      break;
    case BSON_TYPE_DOCUMENT:
      bson_iter_document(value, &bytes, &data);
      break;
    case BSON_TYPE_ARRAY:
      bson_iter_array(value, &bytes, &data);
      break;
    case BSON_TYPE_BINARY:
      bson_iter_binary(value, nullptr, &bytes, &data);
      break;
    default:
      break;
  }
  if (Value v; bytes <= kLargestCompared && mongodb::ValueFromIter(*value, v).ok()) {
    (*condition)["$eq"] = std::move(v);
  }
  return Value(std::move(condition));
}

Example PushRecordExample(const bson_t& record) {
  auto filter = NewDoc();
  for (const FieldSpec& field : PushRecord::kFields) {
    bson_iter_t it;
    (*filter)[std::string(field.name)] =
        SameValueCondition(bson_iter_init_find(&it, &record, std::string(field.name).c_str()) ? &it : nullptr);
  }
  return {{}, Value(std::move(filter))};
}

std::size_t PushFieldOf(Reason reason) {
  for (std::size_t i = 0; i < PushRecord::kCount; ++i) {
    if (PushRecord::kFields[i].oddKind == reason || PushRecord::kFields[i].empty == reason) return i;
  }
  return PushRecord::kTime;  // no time of the window
}

}  // namespace stats
