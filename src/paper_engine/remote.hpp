#pragma once
// The remote conversion engine: a document-conversion service that takes the PDF as an asynchronous
// task (upload, poll once a second, fetch the result) and answers the converter's document JSON.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "paper_engine/engine_settings.hpp"

namespace vessa::paper_engine::remote {

// How long a conversion waits; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_step{100};  // ten of these between two polls, cancel tested before each
  std::chrono::seconds give_up{1800};
};

struct Endpoint {
  std::string base;  // origin + path ending in "/v1", no trailing slash
  std::string key;   // empty: no X-Api-Key header

  static core::Result<Endpoint> from_settings(const settings::Settings& settings);
  // Adds the time-out, Accept and key headers; the parsed JSON answer or the error text.
  core::Result<core::Json> send(core::http::Request request, int timeout_seconds) const;
  // The document JSON bytes (compact) or the error text.
  core::Result<std::string> convert(std::string_view pdf, const std::function<bool()>& cancelled,
                                    const Timing& timing = {}) const;
};

std::string failure(const core::Json& answer);
std::string result_failure(const core::Json& answer);

}  // namespace vessa::paper_engine::remote
