// Reading the venue records of the streams: a record comes as an object
// (fields by name) or as an array of exactly its fields in order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zv::feeds::streaming::detail {

class Record {
 public:
  Record(const boost::json::value& v, std::size_t field_count) {
    if (v.is_object()) {
      obj_ = &v.get_object();
    } else if (v.is_array() && v.get_array().size() == field_count) {
      arr_ = &v.get_array();
    }
  }
  bool ok() const { return obj_ || arr_; }
  // nullptr when absent.
  const boost::json::value* at(const char* name, std::size_t index) const {
    if (obj_) return obj_->if_contains(name);
    if (arr_) return &(*arr_)[index];
    return nullptr;
  }

 private:
  const boost::json::object* obj_ = nullptr;
  const boost::json::array* arr_ = nullptr;
};

inline std::optional<double> json_number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

inline std::optional<std::string> json_string(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

inline std::string_view view_of(const boost::json::string& s) { return {s.data(), s.size()}; }

}  // namespace zv::feeds::streaming::detail
