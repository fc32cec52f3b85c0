// Waiting for the Response of one portal request. The subscription is in
// place with the bus daemon before watch_request returns, so the method call
// that follows cannot race its own Response; one listener thread per request
// hands the first well-formed Response back, and both ends have time limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "portal/connection.h"
#include "quorvi/channel.h"

namespace quorvi::portal {

inline constexpr const char* REQUEST_LISTENER_THREAD_NAME = "quorvi-linux-screen-capture-req";

struct ResponseEnvelope {
  std::uint32_t response = 0;
  Variant results;  // a{sv}, every entry as the portal sent it
};

// One watched request, owned by the handshake. Waiting on it or dropping it
// sets the stop flag and joins the listener thread.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) = delete;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest();

  // Consumes the request: the envelope, or PortalTimeout when none came
  // within the response limit or the listener ended without one. The
  // listener has been joined when this returns.
  Result<ResponseEnvelope, PortalError> wait() &&;

 private:
  friend Result<PendingRequest, PortalError> watch_request(const PortalConnection&, const std::string&,
                                                           const PortalLimits&);
  PendingRequest(Receiver<ResponseEnvelope> responses, std::shared_ptr<std::atomic<bool>> stop, std::thread listener,
                 std::chrono::milliseconds response_limit)
      : responses_(std::move(responses)),
        stop_(std::move(stop)),
        listener_(std::move(listener)),
        response_limit_(response_limit) {}
  void stop_and_join();

  Receiver<ResponseEnvelope> responses_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread listener_;
  std::chrono::milliseconds response_limit_;
};

// Subscribes to the Response of the request at `request_path` on
// `connection` (borrowed; the listener keeps its own share while it runs).
// DbusError when the listener cannot start or subscribe in time.
Result<PendingRequest, PortalError> watch_request(const PortalConnection& connection, const std::string& request_path,
                                                  const PortalLimits& limits = PortalLimits{});

}  // namespace quorvi::portal
