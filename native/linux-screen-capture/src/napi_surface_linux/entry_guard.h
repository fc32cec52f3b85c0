/*
 * Runs the body of a Node-API callback and turns a C++ exception into a JavaScript error, so that
 * none unwinds through the C frames of the host that called it.
 */
#pragma once

#include <exception>

#include "napi_surface_linux/entry_points.h"
#include "napi_surface_linux/napi_util.h"
#include "quorvi/assertion.h"

namespace napi_surface_linux {

template <class Body>
napi_value guarded_entry(napi_env env, Body body) {
  try {
    return body();
  } catch (const quorvi::AssertionFailure& failure) {
    throw_js_error(env, generic_error(failure.what()));
  } catch (const std::exception& failure) {
    throw_js_error(env, generic_error(failure.what()));
  } catch (...) {
    throw_js_error(env, generic_error("unexpected failure"));
  }
  return nullptr;
}

}  // namespace napi_surface_linux
