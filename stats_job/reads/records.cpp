#include "stats_job/reads/records.h"

#include <utility>

#include "pushstats/mongodb/bson.h"
#include "stats_job/reads/bson_walk.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

// One field's value from the walk over the record's bytes.
template <class Record, std::size_t field>
void Take(bson_walk::Element e, FieldValues<Record>& out) {
  out.type[field] = e.type;
  // A field met again (a record with a key twice) takes the last value, text included.
  out.text[field] = e.type == bson_walk::kUtf8 ? bson_walk::TextOf(e) : std::string_view();
  if constexpr (Record::kFields[field].read == FieldRead::kLooseInt) {
    out.number[field] = bson_walk::IntAllOf(e);
  } else if constexpr (Record::kFields[field].read == FieldRead::kUserId) {
    if (e.type == bson_walk::kOid) std::memcpy(out.id.bytes.data(), e.value, out.id.bytes.size());
  }
}

// The same from libbson's walk.
template <class Record>
void Take(std::size_t field, const bson_iter_t& it, FieldValues<Record>& out) {
  const auto type = static_cast<std::uint8_t>(bson_iter_type(&it));
  out.type[field] = type;
  out.text[field] = mongodb::TextFromIter(it).value_or(std::string_view());
  switch (Record::kFields[field].read) {
    case FieldRead::kText:
      break;
    case FieldRead::kLooseInt:
      out.number[field] = mongodb::IntAllFromIter(it);
      break;
    case FieldRead::kUserId:
      if (type == BSON_TYPE_OID) std::memcpy(out.id.bytes.data(), bson_iter_oid(&it)->bytes, out.id.bytes.size());
      break;
  }
}

// The direct walk over the record's declared fields; false when it leaves the record to
// libbson's walk. Each field is taken by a Take of its own, its read known when compiled.
template <class Record, std::size_t... I>
bool QuickFields(const bson_t& record, FieldValues<Record>& out, std::index_sequence<I...>) {
  return bson_walk::QuickWalk<bson_walk::WantedKey<Record::kFields[I].name.size() + 1>(Record::kFields[I].name)...>(
      record, [&](int field, bson_walk::Element e) {
        ((field == static_cast<int>(I) ? Take<Record, I>(e, out) : void()), ...);
      });
}

}  // namespace

template <class Record>
bool ReadFields(const bson_t& record, FieldValues<Record>& out) {
  return QuickFields(record, out, std::make_index_sequence<Record::kCount>()) || ReadFieldsByIter(record, out);
}

template <class Record>
bool ReadFieldsByIter(const bson_t& record, FieldValues<Record>& out) {
  out = FieldValues<Record>();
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
template bool ReadFieldsByIter(const bson_t&, PushFields&);
template bool ReadFieldsByIter(const bson_t&, UserFields&);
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
