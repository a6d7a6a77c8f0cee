#include "bindings/schema_objects.h"

#include <cmath>

#include "bindings/conversion.h"
#include "bindings/frame.h"
#include "core/schema_write.h"

namespace vessa::bindings {
namespace {

using core::JsonValue;
using core::MergeRule;

// The keys of schema documents and the type codes, made once per process and
// kept. Made under the interpreter lock, which nothing here hands back.
struct SchemaNames {
  PyObject* decoded_type;
  PyObject* encoding;
  PyObject* items;
  PyObject* match_importance;
  PyObject* properties;
  PyObject* type;
  PyObject* type_codes[8];
};

PyObject* interned_key(const char* name) {
  PyObject* s = checked_result(PyUnicode_FromString(name)).release();
  PyUnicode_InternInPlace(&s);
  return s;
}

SchemaNames make_schema_names() {
  SchemaNames n{};
  n.decoded_type = interned_key("decoded_type");
  n.encoding = interned_key("encoding");
  n.items = interned_key("items");
  n.match_importance = interned_key("match_importance");
  n.properties = interned_key("properties");
  n.type = interned_key("type");
  for (long code = 0; code < 8; ++code) {
    n.type_codes[code] = checked_result(PyLong_FromLong(code)).release();
  }
  return n;
}

const SchemaNames& schema_names() {
  static const SchemaNames names = make_schema_names();
  return names;
}

bool store(PyObject* dict, PyObject* key, PyObject* value) {
  return PyDict_SetItem(dict, key, value) == 0;
}

// Walks one value, building its Python object into `value_out` and its schema
// document into `schema_out`; either may be null when not wanted. `rule`
// annotates the schema document. False when a dict store failed.
class Builder {
 public:
  Builder() : names_(schema_names()) {}

  bool node(const JsonValue& v, PyRef* value_out, PyRef* schema_out, const MergeRule* rule) {
    PyRef items_schema;
    PyRef properties;
    switch (v.kind()) {
      case JsonValue::Kind::Array: {
        const auto& items = v.as_array();
        if (value_out != nullptr) {
          PyRef list = checked_result(PyList_New(static_cast<Py_ssize_t>(items.size())));
          for (std::size_t i = 0; i < items.size(); ++i) {
            PyRef item;
            // The first item also gives the array's "items" document.
            if (!node(items[i], &item, i == 0 && schema_out != nullptr ? &items_schema : nullptr,
                      nullptr)) {
              return false;
            }
            // Steals the item; cannot fail for an index inside a fresh list.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
          }
          *value_out = std::move(list);
        } else if (!items.empty() && !node(items.front(), nullptr, &items_schema, nullptr)) {
          return false;
        }
        break;
      }
      case JsonValue::Kind::Object: {
        PyRef dict;
        if (value_out != nullptr) dict = checked_result(PyDict_New());
        if (schema_out != nullptr) properties = checked_result(PyDict_New());
        for (const auto& [name, member] : v.as_object()) {
          PyRef key = to_py_str(name);
          PyRef member_value;
          PyRef member_schema;
          if (!node(member, value_out != nullptr ? &member_value : nullptr,
                    schema_out != nullptr ? &member_schema : nullptr, nullptr)) {
            return false;
          }
          if (dict && !store(dict.get(), key.get(), member_value.get())) return false;
          if (properties && !store(properties.get(), key.get(), member_schema.get())) return false;
        }
        if (value_out != nullptr) *value_out = std::move(dict);
        break;
      }
      default:
        if (value_out != nullptr) {
          auto scalar = json_value_to_py(v);
          if (!scalar) return false;
          *value_out = std::move(scalar).value();
        }
        break;
    }
    if (schema_out == nullptr) return true;
    return document(v.kind(), rule, std::move(items_schema), std::move(properties), *schema_out);
  }

  // A schema document's dict, keys inserted in byte order as the document's
  // object holds them: decoded_type, encoding, items, match_importance,
  // properties, type.
  bool document(JsonValue::Kind kind, const MergeRule* rule, PyRef items, PyRef properties,
                PyRef& out) {
    PyRef doc = checked_result(PyDict_New());
    if (rule != nullptr && rule->decoded_type) {
      PyRef code = checked_result(PyLong_FromLong(*rule->decoded_type));
      if (!store(doc.get(), names_.decoded_type, code.get())) return false;
    }
    if (rule != nullptr && rule->encoding) {
      PyRef code = checked_result(PyLong_FromLong(*rule->encoding));
      if (!store(doc.get(), names_.encoding, code.get())) return false;
    }
    if (items && !store(doc.get(), names_.items, items.get())) return false;
    if (rule != nullptr && rule->match_importance && std::isfinite(*rule->match_importance)) {
      PyRef weight = checked_result(PyFloat_FromDouble(*rule->match_importance));
      if (!store(doc.get(), names_.match_importance, weight.get())) return false;
    }
    if (!properties) properties = checked_result(PyDict_New());
    if (!store(doc.get(), names_.properties, properties.get())) return false;
    if (!store(doc.get(), names_.type, names_.type_codes[core::schema_type_code(kind)])) {
      return false;
    }
    out = std::move(doc);
    return true;
  }

  // The top-level object under rules: each member's document carries its rule,
  // and describes the member's decoded value where one replaces it.
  bool annotated_object(const core::ExportPayloadObjects& r, PayloadObjects& out) {
    PyRef dict = checked_result(PyDict_New());
    PyRef properties = checked_result(PyDict_New());
    auto decoded = r.decoded_members.begin();
    std::size_t index = 0;
    for (const auto& [name, member] : r.normalized_value.as_object()) {
      PyRef key = to_py_str(name);
      const MergeRule* rule = core::find_merge_rule(r.schema_merges, name);
      PyRef member_value;
      PyRef member_schema;
      if (decoded != r.decoded_members.end() && decoded->index == index) {
        if (!node(member, &member_value, nullptr, nullptr) ||
            !node(decoded->value, nullptr, &member_schema, rule)) {
          return false;
        }
        ++decoded;
      } else if (!node(member, &member_value, &member_schema, rule)) {
        return false;
      }
      if (!store(dict.get(), key.get(), member_value.get()) ||
          !store(properties.get(), key.get(), member_schema.get())) {
        return false;
      }
      ++index;
    }
    out.value = std::move(dict);
    return document(JsonValue::Kind::Object, nullptr, PyRef(), std::move(properties), out.schema);
  }

 private:
  const SchemaNames& names_;
};

}  // namespace

PyResult<PayloadObjects> payload_objects_to_py(const core::ExportPayloadObjects& r) {
  Builder builder;
  PayloadObjects out;
  if (!r.schema_merges.empty() && r.normalized_value.is_object()) {
    if (!builder.annotated_object(r, out)) return take_error();
    return out;
  }
  if (!builder.node(r.normalized_value, &out.value, &out.schema, nullptr)) return take_error();
  return out;
}

}  // namespace vessa::bindings
