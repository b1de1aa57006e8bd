/*
 * Provides what the updater tests need to act as a publisher. make_zip() builds a package in
 * memory, MinisignKey signs its bytes, and UpdateHost serves the package with a feed naming it.
 * The key text and signatures come out in the Base64 form the updater takes. The host answers on
 * its own threads, so the feed and packages a test can change are guarded by one mutex.
 */
#pragma once
// Update packages made at test time: a minisign key pair from libsodium, signatures in both forms,
// ZIP packages, and a loopback host serving a feed and packages.
#include <httplib.h>
#include <sodium.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.hpp"

namespace vessa::testing {

// A fresh random key pair per object, so two objects stand for two unrelated signers.
struct MinisignKey {
  unsigned char id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  MinisignKey() {
    // A negative result means failure; a repeated call returns 1, so any number of keys can be
    // made.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // Base64 of the two-line public-key file, as the build setting holds it.
  std::string public_key_setting() const {
    // The raw key is 2 + 8 + 32 = 42 bytes: algorithm mark, key id, public key.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    // Base64 is applied twice: once to the key line, as in a minisign file, and once to the whole
    // file, so that it fits into a single setting.
    return core::base64_encode("untrusted comment: minisign public key\n" + core::base64_encode(raw) + "\n");
  }
  // Base64 of a minisign signature file over `data`; `prehashed` gives the "ED" form. The trusted
  // comment binds the version the package is offered as; by default the one most tests offer.
  std::string sign(const std::string& data, bool prehashed = true,
                   std::string comment = "timestamp:1\tversion:1.0.4") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      // The prehashed form signs the 64-byte BLAKE2b digest instead of the data, so a verifier has
      // to hash in the same way.
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the first one followed by the comment. Without it the comment,
    // and the version in it, could be altered unnoticed.
    std::string global_input = sig_text + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    // The mark tells the verifier which form was signed; with id and signature the line is 2 + 8 +
    // 64 = 74 bytes before Base64.
    std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + sig_text;
    std::string file = "untrusted comment: signature from minisign secret key\n" + core::base64_encode(line) +
                       "\ntrusted comment: " + comment + "\n" +
                       core::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    return core::base64_encode(file);
  }
};

// A ZIP archive in memory: name -> (content, unix mode).
inline std::string make_zip(const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close() gives up the archive's hold on the source, so an extra reference is taken to read
  // the buffer afterwards; zip_source_free() below releases it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content, mode] : entries) {
    // The extra byte keeps the request above zero for an empty file. The last argument of
    // zip_source_buffer() passes the copy to libzip, which frees it.
    auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    // Adding a name twice replaces the first entry, so this function cannot make an archive with
    // duplicate names.
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    // The Unix mode sits in the upper 16 bits. 0100000 marks a regular file; a caller passing
    // 0120777 still gets a symbolic link, because that value already contains the bit.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((0100000 | mode) << 16));
  }
  // The entries are read and the archive is written into the buffer only now.
  zip_close(archive);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// Serves "/feed.json" and packages under "/pkg/NAME"; package answers go out in fixed-size pieces.
class UpdateHost {
 public:
  UpdateHost() {
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = feed_status_;
      res.set_content(feed_, "application/json");
    });
    server_.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = packages_.find(req.matches[1]);
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      std::string body = it->second;
      if (announce_length_) {
        // A body set this way is sent with its length, which gives the client a total for its
        // progress.
        res.set_content(body, "application/octet-stream");
      } else {
        // Without a known length the body goes out chunked. For 2500 bytes the offsets 0, 1000 and
        // 2000 send 1000, 1000 and 500 bytes, and the last call ends the answer because 2000 +
        // 1000 >= 2500. The lambda owns a copy, since it runs after the lock is released.
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
          if (offset + 1000 >= body.size()) sink.done();
          return true;
        });
      }
    });
    // Binding before the thread starts means the port is known, and base() valid, once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateHost() {
    // stop() makes the listening call return; joining without it would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string feed_url() const { return base() + "/feed.json"; }
  void set_feed(std::string feed, int status = 200) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
    feed_status_ = status;
  }
  void put_package(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[name] = std::move(bytes);
  }
  void announce_length(bool on) {
    std::lock_guard lock(mutex_);
    announce_length_ = on;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string feed_ = "{}";
  int feed_status_ = 200;
  std::map<std::string, std::string> packages_;
  bool announce_length_ = true;
};

}  // namespace vessa::testing
