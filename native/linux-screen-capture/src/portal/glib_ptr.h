// Owners of the GLib handles the portal client holds. Each wrapper adopts a
// reference (the caller's, or a floating one it sinks) and drops it once.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace quorvi::portal {

// One owned reference to a GVariant. Values built inline (floating) and
// values GLib returns (a full reference) are adopted the same way.
class Variant {
 public:
  Variant() = default;
  // Takes over `value`: a full reference as it is, a floating one sunk.
  static Variant adopt(GVariant* value) {
    Variant v;
    v.value_ = value != nullptr ? g_variant_take_ref(value) : nullptr;
    return v;
  }
  // Takes a new reference to a value someone else keeps.
  static Variant borrow(GVariant* value) { return adopt(value != nullptr ? g_variant_ref(value) : nullptr); }

  Variant(const Variant& other) : value_(other.value_ != nullptr ? g_variant_ref(other.value_) : nullptr) {}
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Variant() {
    if (value_ != nullptr) g_variant_unref(value_);
  }

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  bool is_of_type(const char* type) const {
    return value_ != nullptr && g_variant_is_of_type(value_, G_VARIANT_TYPE(type));
  }

 private:
  GVariant* value_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Collects a GError out-parameter: `call(..., err.out())`.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

}  // namespace quorvi::portal
