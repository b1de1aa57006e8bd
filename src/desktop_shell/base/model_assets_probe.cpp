// Local model probe: which loopback model server answers and which local assets the finders locate,
// recorded as the settings' local model entry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "desktop_shell/base/model_assets_paths.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace text = core::text;

namespace {
// Finds out which of two local model servers accepts a connection and which model assets are
// present, then stores that as one settings entry. Findings are collected first, and a separate
// step turns them into flags, labels and defaults without probing anything. The servers are tried
// in a fixed order, and the second is skipped once the first has answered. The entry is returned
// only after it has been saved.
std::string base_url_from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && !text::is_blank(value)) return std::string(text::trim(value));
  return std::string(fallback);
}

// A path without a usable UTF-8 name yields the bare label; otherwise "ORT Embedding Asset" and
// "m.onnx" give "ORT Embedding Asset · m.onnx".
std::string labelled(const char* label, const fs::path& path) {
  if (auto name = utf8_file_name(path)) return std::string(label) + " · " + *name;
  return label;
}
}  // namespace

std::string ollama_base_url() { return base_url_from_env("VESSA_OLLAMA_BASE_URL", kOllamaBaseUrl); }
std::string lmstudio_base_url() { return base_url_from_env("VESSA_LMSTUDIO_BASE_URL", kLmStudioBaseUrl); }

// Tests whether a TCP connection is accepted and sends no request, so any listener on that port
// counts. The port has to be in the address: no default is assumed, and without one the result is
// false.
bool loopback_port_answers(std::string_view base_url, int timeout_ms) {
  std::string_view rest = base_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:1234" splits into
  // "[::1]" and "1234".
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(rest.substr(0, colon));
  std::string port(rest.substr(colon + 1));
  // getaddrinfo expects an IPv6 address without its brackets.
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // loopback addresses only; no name lookups
  addrinfo* found = nullptr;
  // With the numeric flags a name such as "localhost" fails here, and the server counts as not
  // answering.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  bool connected = false;
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    // A non-blocking socket makes connect return at once, so the wait is bounded by timeout_ms and
    // not by the system's much longer limit. The timeout applies to each address tried.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // Writable means the attempt has ended, not that it succeeded: a refused connection ends up
      // here too, and SO_ERROR tells the two apart. A timeout gives 0 and leaves connected false.
      if (poll(&pfd, 1, timeout_ms) == 1) {
        int error = 0;
        socklen_t len = sizeof(error);
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

// Paths are filled in whenever an asset was found, even if it is not ready for use, so the labels
// can name what is there.
DesktopLocalModelConfig build_local_model_config(const LocalModelProbeFindings& found, std::string checked_at) {
  using Server = LocalModelProbeFindings::Server;
  DesktopLocalModelConfig config;
  config.sqlite_vec_path = found.sqlite_vec ? std::optional(text::path_text(*found.sqlite_vec)) : std::nullopt;
  config.sqlite_vec_ready = found.sqlite_vec.has_value();
  config.sqlite_vec_label =
      found.sqlite_vec ? labelled("sqlite-vec Asset", *found.sqlite_vec) : "当前未检测到 sqlite-vec 扩展";

  config.ort_model_path = found.model ? std::optional(text::path_text(*found.model)) : std::nullopt;
  // A model without the runtime is not ready; it keeps its path and gets the label about the
  // missing runtime below.
  config.ort_model_ready = found.model.has_value() && found.runtime.has_value();
  if (!found.model) {
    config.ort_model_label = "当前未检测到本地 ORT 模型";
  } else if (found.runtime) {
    config.ort_model_label = labelled("ORT Embedding Asset", *found.model);
  } else {
    config.ort_model_label = labelled("ORT 模型已就绪，缺少 runtime", *found.model);
  }

  config.ort_tokenizer_path = found.tokenizer ? std::optional(text::path_text(*found.tokenizer)) : std::nullopt;
  config.ort_tokenizer_ready = found.tokenizer.has_value();
  config.ort_tokenizer_label =
      found.tokenizer ? labelled("ORT Tokenizer Asset", *found.tokenizer) : "当前未检测到本地 ORT tokenizer";

  const bool answered = found.server != Server::None;
  config.enabled = answered;
  config.detected = answered;
  switch (found.server) {
    case Server::Ollama:
      config.endpoint = ollama_base_url();
      config.model = "ollama-local";
      config.embedding_model = "nomic-embed-text";
      config.provider = "ollama";
      config.provider_label = "Ollama";
      break;
    case Server::LmStudio:
      config.endpoint = lmstudio_base_url();
      config.model = "lm-studio-local";
      config.embedding_model = "text-embedding-3-small";
      config.provider = "lm-studio";
      config.provider_label = "LM Studio";
      break;
    case Server::None:
      // With no server the entry still gets an endpoint and model names as defaults, while enabled
      // and detected stay false.
      config.endpoint = ollama_base_url();
      config.model = "qwen2.5:7b-instruct";
      config.embedding_model = "nomic-embed-text";
      config.provider = std::nullopt;
      config.provider_label = "未探测到本地模型服务";
      break;
  }
  // Either source is enough: a server that answered, or a model together with its runtime.
  config.supports_embeddings = answered || config.ort_model_ready;
  // The order sets the priority, with ORT ahead of a server. Model, runtime and tokenizer without
  // a server give "ORT Embeddings"; Ollama with a model but no runtime gives "Ollama Embeddings".
  if (config.ort_model_ready && config.ort_tokenizer_ready && answered) {
    config.embedding_provider_label = "ORT Embeddings + Tokenizer";
  } else if (config.ort_model_ready) {
    config.embedding_provider_label = "ORT Embeddings";
  } else if (found.server == Server::Ollama) {
    config.embedding_provider_label = "Ollama Embeddings";
  } else if (found.server == Server::LmStudio) {
    config.embedding_provider_label = "LM Studio Embeddings";
  } else {
    config.embedding_provider_label = "当前未检测到本地 embedding";
  }
  config.last_checked_at = std::move(checked_at);
  config.is_checking = false;
  return config;
}

core::Result<DesktopLocalModelConfig> desktop_probe_local_models() {
  // Settings that cannot be read reject the call before anything is probed.
  if (auto state = read_shell_state(); !state) return core::fail(state.error());
  // Taken before the probes, so the stored time marks their start.
  std::string checked_at = core::current_timestamp();
  LocalModelProbeFindings found;
  found.sqlite_vec = detect_sqlite_vec_path();
  found.model = detect_ort_model_path();
  found.runtime = detect_ort_runtime_dylib_path();
  found.tokenizer = detect_ort_tokenizer_path();
  constexpr int kConnectTimeoutMs = 250;
  // LM Studio is tried only if this fails, so with both listening Ollama is recorded. With one
  // address each, two silent servers cost about 2 × 250 = 500 ms.
  if (loopback_port_answers(ollama_base_url(), kConnectTimeoutMs)) {
    found.server = LocalModelProbeFindings::Server::Ollama;
  } else if (loopback_port_answers(lmstudio_base_url(), kConnectTimeoutMs)) {
    found.server = LocalModelProbeFindings::Server::LmStudio;
  }
  DesktopLocalModelConfig config = build_local_model_config(found, std::move(checked_at));
  // Replacing only the local entry under the settings lock keeps other writers' changes.
  auto written = update_shell_state([&](DesktopShellState& state) { state.ai_providers.local = config; });
  // If saving fails the caller gets the error and not the findings, so a returned entry is one
  // that was stored.
  if (!written) return core::fail(written.error());
  return config;
}

}  // namespace vessa::desktop_shell
